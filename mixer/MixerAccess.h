#pragma once

#include <cstdint>
#include <functional>

#include "card/MixerDevice.h"

namespace mixer {

// The room of each multi-channel value buffer; a line with more channels counts as not found.
inline constexpr uint32_t kMaxChannels = 1025;

// A line as last looked up. `found` is false until a lookup succeeds and again after one fails,
// so that no identifier of an earlier lookup outlives a failed one.
struct MixerLineRecord {
  uint32_t dwDestination = 0;
  uint32_t dwComponentType = 0;
  uint32_t dwLineID = 0;
  uint32_t cChannels = 0;
  uint32_t cControls = 0;
  bool found = false;
};

// The one query record of every control lookup.
struct LineControlsRecord {
  uint32_t dwLineID = 0;
  uint32_t dwControlType = 0;
  uint32_t cControls = 0;
};

// The control found by the latest lookup; `found` is false after a failed one.
struct MixerControlRecord {
  uint32_t fdwControl = 0;
  uint32_t dwControlID = 0;
  bool found = false;
};

// The one query record of every read and write.
struct ControlDetailsRecord {
  uint32_t dwControlID = 0;
  uint32_t cChannels = 0;
  uint32_t cMultipleItems = 0;
  int32_t* paDetails = nullptr;
};

inline constexpr uint32_t MIXERCONTROL_CONTROLF_UNIFORM = 1;

// The six mixer operations over one device, with the shared records and value buffers they work
// on. Nothing is cached beyond these records: every use looks its line and control up again (the
// system mixer answers lookups from its own snapshot of the card, so that costs no card call).
// Results of the device are not handed on; a failed lookup marks its record not found and the
// read or write that follows it is skipped, leaving the value buffer as it was.
class MixerAccess {
 public:
  explicit MixerAccess(card::MixerDevice* device) : device_(device) {}
  // A mixer left open tells its notices to no one once this is gone (the device outlives it).
  ~MixerAccess() {
    if (opened_) device_->OnControlChange = nullptr;
  }
  MixerAccess(const MixerAccess&) = delete;
  MixerAccess& operator=(const MixerAccess&) = delete;

  // False when there is no mixer device. Otherwise opens it and directs its change notices to
  // onControlChange.
  bool OpenMixer(std::function<void(uint32_t controlId)> onControlChange);
  void FindMixerLine(MixerLineRecord& line, uint32_t componentType);
  void FindLineControl(const MixerLineRecord& line, uint32_t controlType);
  void ReadControlValues(uint32_t channels, int32_t* values);
  void WriteControlValues(uint32_t channels, int32_t* values);
  void CloseMixer();

  // Whether a notified control is the one the latest lookup found.
  bool MatchesFoundControl(uint32_t controlId) const {
    return MixerControl.found && MixerControl.dwControlID == controlId;
  }
  bool IsOpen() const { return opened_; }

  MixerLineRecord SpeakerLine;
  MixerLineRecord WaveLine;
  LineControlsRecord LineControls;
  MixerControlRecord MixerControl;
  ControlDetailsRecord ControlDetails;

  int32_t ChannelValues[kMaxChannels] = {};
  int32_t MeterValues[kMaxChannels] = {};
  int32_t BassValue = 0;
  int32_t TrebleValue = 0;
  int32_t WaveLevel = 0;
  int32_t MuteValue = 0;

 private:
  void FillDetails(uint32_t channels, int32_t* values);

  card::MixerDevice* device_;
  int32_t scratch_[kMaxChannels] = {};
  bool opened_ = false;  // the mixer handle: set once the device has opened
};

}  // namespace mixer
