#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace sound {
class OutputTap;
}

namespace card {

// Component types of the two lines the program uses, and the control types it seeks.
inline constexpr uint32_t MIXERLINE_COMPONENTTYPE_DST_SPEAKERS = 4;
inline constexpr uint32_t MIXERLINE_COMPONENTTYPE_SRC_WAVEOUT = 0x1008;
inline constexpr uint32_t MIXERCONTROL_CONTROLTYPE_VOLUME = 0x50030001;
inline constexpr uint32_t MIXERCONTROL_CONTROLTYPE_BASS = 0x50030002;
inline constexpr uint32_t MIXERCONTROL_CONTROLTYPE_TREBLE = 0x50030003;
inline constexpr uint32_t MIXERCONTROL_CONTROLTYPE_MUTE = 0x20010002;
inline constexpr uint32_t MIXERCONTROL_CONTROLTYPE_PEAKMETER = 0x10020001;

// What a line lookup gives.
struct LineInfo {
  uint32_t lineId = 0;
  uint32_t channels = 0;
  uint32_t controls = 0;
};

// A mixer device in the manner of the multimedia mixer service: lines found by component type,
// controls found by line and type, values read and written per channel (volume-like controls
// span 0 to 65535; mute is 0 or 1; a peak meter gives -32768 to 32767). Each call says whether it
// succeeded; a device may take a write and make it later, as long as a read that follows shows
// the written value. A change of any control, made by anyone, is told to the change listener from
// the UI thread's event loop, with the changed control's identifier.
class MixerDevice {
 public:
  virtual ~MixerDevice() = default;

  virtual bool Open() = 0;
  virtual void Close() = 0;
  virtual bool FindLine(uint32_t componentType, LineInfo* line) = 0;
  virtual bool FindControl(uint32_t lineId, uint32_t controlType, uint32_t* controlId) = 0;
  virtual bool ReadValues(uint32_t controlId, uint32_t channels, int32_t* values) = 0;
  virtual bool WriteValues(uint32_t controlId, uint32_t channels, const int32_t* values) = 0;

  std::function<void(uint32_t controlId)> OnControlChange;
};

// The first mixer device of the system: the ALSA simple mixer of the "default" control device,
// with the program's own output standing in for what ALSA lacks. Null when there is none.
std::unique_ptr<MixerDevice> OpenSystemMixerDevice(sound::OutputTap* programOutput);

}  // namespace card
