#pragma once

#include <alsa/asoundlib.h>

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <vector>

#include "card/ControlState.h"

namespace card {

// Control identifiers of the system mixer.
inline constexpr uint32_t kSpeakerVolumeId = 0x101;
inline constexpr uint32_t kSpeakerMuteId = 0x102;
inline constexpr uint32_t kBassId = 0x103;
inline constexpr uint32_t kTrebleId = 0x104;
inline constexpr uint32_t kWaveVolumeId = 0x201;
inline constexpr uint32_t kWavePeakId = 0x202;

// The ALSA simple mixer of the "default" control device, as the system mixer sees it:
//
//   speakers line:  "Master" playback volume (else "Speaker"), its playback switch as the mute,
//                   "Tone Control - Bass"/"Bass" and "Tone Control - Treble"/"Treble" where present
//   wave-out line:  "PCM" playback volume where present
//
// Which element stands for which control is looked up once, and again only after the card's
// layout has moved (an element added, removed or reshaped). Every call that reaches the control
// device may block for as long as its plugin likes (a plugin whose sound server died may wait for
// ever), so one thread of its own makes all of them; see AlsaMixerDevice.
class AlsaCard {
 public:
  // Null when the control device cannot be opened.
  static std::unique_ptr<AlsaCard> Open();
  ~AlsaCard();
  AlsaCard(const AlsaCard&) = delete;
  AlsaCard& operator=(const AlsaCard&) = delete;

  // A control as the card holds it (not present where the card has no element for it). alsa-lib
  // keeps the values of the elements it has loaded up to date from the events taken in, so this
  // asks the control device nothing.
  ControlState State(uint32_t controlId) const;
  // Writes values on the 0 to 65535 scale (mute 1: the switch off; one value: every channel
  // alike), as ApplyWrite has them. False when the card has no such control, the count fits
  // neither 1 nor the element, or the element refused.
  bool Write(uint32_t controlId, uint32_t channels, const int32_t* values);

  // The control device's poll descriptors, and what their returned events mean.
  std::vector<pollfd> Descriptors() const;
  unsigned short Revents(pollfd* fds, unsigned count) const;
  // Whether the control device has hung up or failed, looked at without waiting.
  bool HungUp() const;
  // Takes in the pending events; false when the device failed. The identifiers of the controls
  // whose values changed are added to *changed, each once.
  bool HandleEvents(std::vector<uint32_t>* changed);

 private:
  struct SeenValues {
    std::vector<long> volumes;
    std::vector<int> switches;
    bool operator==(const SeenValues&) const = default;
  };
  // The elements standing for the controls; null where the card has none.
  struct Elements {
    snd_mixer_elem_t* speaker = nullptr;
    snd_mixer_elem_t* bass = nullptr;
    snd_mixer_elem_t* treble = nullptr;
    snd_mixer_elem_t* pcm = nullptr;
  };

  explicit AlsaCard(snd_mixer_t* mixer) : mixer_(mixer) {}
  snd_mixer_elem_t* Find(const char* name) const;
  snd_mixer_elem_t* FindWithVolume(std::initializer_list<const char*> names) const;
  const Elements& Resolved() const;
  snd_mixer_elem_t* ElementOf(uint32_t controlId) const;
  static std::vector<snd_mixer_selem_channel_id_t> PlaybackChannels(snd_mixer_elem_t* elem);
  static SeenValues Current(snd_mixer_elem_t* elem);
  void Watch(snd_mixer_elem_t* elem);
  void ElementChanged(snd_mixer_elem_t* elem, unsigned int mask);
  void Note(uint32_t controlId);
  static int MixerCallback(snd_mixer_t* mixer, unsigned int mask, snd_mixer_elem_t* elem);
  static int ElementCallback(snd_mixer_elem_t* elem, unsigned int mask);

  snd_mixer_t* mixer_;
  std::map<snd_mixer_elem_t*, SeenValues> seen_;
  std::vector<uint32_t>* changed_ = nullptr;
  mutable Elements elements_;
  mutable bool layoutMoved_ = true;  // the elements are to be looked up again before use
  bool layoutMovedInEvents_ = false;
};

}  // namespace card
