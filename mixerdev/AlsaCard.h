#pragma once

#include <alsa/asoundlib.h>

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace mixerdev {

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
// Every call may block for as long as the control device's plugin likes (a plugin whose sound
// server died may wait for ever), so one thread of its own makes all of them; see AlsaMixerDevice.
class AlsaCard {
 public:
  // Null when the control device cannot be opened.
  static std::unique_ptr<AlsaCard> Open();
  ~AlsaCard();
  AlsaCard(const AlsaCard&) = delete;
  AlsaCard& operator=(const AlsaCard&) = delete;

  snd_mixer_elem_t* SpeakerElement() const;
  snd_mixer_elem_t* ToneElement(bool bass) const;
  snd_mixer_elem_t* PcmElement() const;

  static std::vector<snd_mixer_selem_channel_id_t> PlaybackChannels(snd_mixer_elem_t* elem);
  // Volumes on the 0 to 65535 scale; a count of 1 stands for all channels alike, otherwise the
  // count must be the element's own.
  bool ReadVolume(snd_mixer_elem_t* elem, uint32_t channels, int32_t* values);
  bool WriteVolume(snd_mixer_elem_t* elem, uint32_t channels, const int32_t* values);
  // Mute 1 is the switch off.
  static bool ReadMute(snd_mixer_elem_t* elem, uint32_t channels, int32_t* values);
  static bool WriteMute(snd_mixer_elem_t* elem, uint32_t channels, const int32_t* values);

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
  // On an element whose channels share one volume, the levels last written per channel, kept
  // while the element still holds the raw value they were written as.
  struct JoinedWrite {
    long raw = 0;
    std::vector<int32_t> levels;
  };

  explicit AlsaCard(snd_mixer_t* mixer) : mixer_(mixer) {}
  snd_mixer_elem_t* Find(const char* name) const;
  static SeenValues Current(snd_mixer_elem_t* elem);
  void Watch(snd_mixer_elem_t* elem);
  void ElementChanged(snd_mixer_elem_t* elem, unsigned int mask);
  void Note(uint32_t controlId);
  static int MixerCallback(snd_mixer_t* mixer, unsigned int mask, snd_mixer_elem_t* elem);
  static int ElementCallback(snd_mixer_elem_t* elem, unsigned int mask);

  snd_mixer_t* mixer_;
  std::map<snd_mixer_elem_t*, SeenValues> seen_;
  std::map<snd_mixer_elem_t*, JoinedWrite> joined_;
  std::vector<uint32_t>* changed_ = nullptr;
};

}  // namespace mixerdev
