// The system mixer on ALSA's simple-mixer API, on the "default" control device.
//
//   speakers line:  "Master" playback volume (else "Speaker"), its playback switch as the mute,
//                   "Tone Control - Bass"/"Bass" and "Tone Control - Treble"/"Treble" where present
//   wave-out line:  "PCM" playback volume, else the program's own output level; the peak meter is
//                   always the program's own output peak (ALSA has no meter)
//
// Changes arrive as ALSA events on the mixer's poll descriptors, watched by socket notifiers in the
// Qt event loop. Element callbacks say which element changed; comparing its values with the ones
// last seen tells a volume change from a switch change.

#include <alsa/asoundlib.h>

#include <QMetaObject>
#include <QObject>
#include <QSocketNotifier>
#include <algorithm>
#include <map>
#include <memory>
#include <vector>

#include "mixerdev/LevelScale.h"
#include "mixerdev/MixerDevice.h"
#include "sound/SoundDevice.h"

namespace mixerdev {
namespace {

constexpr uint32_t kSpeakersLineId = 1;
constexpr uint32_t kWaveLineId = 2;

constexpr uint32_t kSpeakerVolumeId = 0x101;
constexpr uint32_t kSpeakerMuteId = 0x102;
constexpr uint32_t kBassId = 0x103;
constexpr uint32_t kTrebleId = 0x104;
constexpr uint32_t kWaveVolumeId = 0x201;
constexpr uint32_t kWavePeakId = 0x202;

// The program's output is stereo.
constexpr uint32_t kProgramOutputChannels = 2;

struct SeenValues {
  std::vector<long> volumes;
  std::vector<int> switches;
  bool operator==(const SeenValues&) const = default;
};

class AlsaMixerDevice final : public MixerDevice {
 public:
  AlsaMixerDevice(snd_mixer_t* mixer, sound::OutputTap* output) : mixer_(mixer), output_(output) {}
  ~AlsaMixerDevice() override { Close(); }

  bool Open() override;
  void Close() override;
  bool FindLine(uint32_t componentType, LineInfo* line) override;
  bool FindControl(uint32_t lineId, uint32_t controlType, uint32_t* controlId) override;
  bool ReadValues(uint32_t controlId, uint32_t channels, int32_t* values) override;
  bool WriteValues(uint32_t controlId, uint32_t channels, const int32_t* values) override;

 private:
  snd_mixer_elem_t* Find(const char* name) const;
  snd_mixer_elem_t* SpeakerElement() const;
  snd_mixer_elem_t* ToneElement(bool bass) const;
  snd_mixer_elem_t* PcmElement() const;
  bool HasWaveLine() const { return PcmElement() != nullptr || output_ != nullptr; }
  uint32_t WaveChannels() const;

  static std::vector<snd_mixer_selem_channel_id_t> PlaybackChannels(snd_mixer_elem_t* elem);
  static SeenValues Current(snd_mixer_elem_t* elem);
  static bool ReadVolume(snd_mixer_elem_t* elem, uint32_t channels, int32_t* values);
  static bool WriteVolume(snd_mixer_elem_t* elem, uint32_t channels, const int32_t* values);
  static bool ReadMute(snd_mixer_elem_t* elem, uint32_t channels, int32_t* values);
  static bool WriteMute(snd_mixer_elem_t* elem, uint32_t channels, const int32_t* values);

  void Watch(snd_mixer_elem_t* elem);
  void ElementChanged(snd_mixer_elem_t* elem, unsigned int mask);
  void Note(uint32_t controlId);
  void HandleEvents();
  void DropNotifiers();
  void Deliver(const std::vector<uint32_t>& ids);

  static int MixerCallback(snd_mixer_t* mixer, unsigned int mask, snd_mixer_elem_t* elem);
  static int ElementCallback(snd_mixer_elem_t* elem, unsigned int mask);

  snd_mixer_t* mixer_;
  sound::OutputTap* output_;
  bool open_ = false;
  std::vector<std::unique_ptr<QSocketNotifier>> notifiers_;
  std::map<snd_mixer_elem_t*, SeenValues> seen_;
  std::vector<uint32_t> changed_;
  std::unique_ptr<QObject> context_ = std::make_unique<QObject>();
};

snd_mixer_elem_t* AlsaMixerDevice::Find(const char* name) const {
  if (mixer_ == nullptr) return nullptr;
  snd_mixer_selem_id_t* id = nullptr;
  snd_mixer_selem_id_alloca(&id);
  snd_mixer_selem_id_set_index(id, 0);
  snd_mixer_selem_id_set_name(id, name);
  return snd_mixer_find_selem(mixer_, id);
}

snd_mixer_elem_t* AlsaMixerDevice::SpeakerElement() const {
  for (const char* name : {"Master", "Speaker"}) {
    snd_mixer_elem_t* elem = Find(name);
    if (elem != nullptr && snd_mixer_selem_has_playback_volume(elem)) return elem;
  }
  return nullptr;
}

snd_mixer_elem_t* AlsaMixerDevice::ToneElement(bool bass) const {
  const char* names[2] = {bass ? "Tone Control - Bass" : "Tone Control - Treble",
                          bass ? "Bass" : "Treble"};
  for (const char* name : names) {
    snd_mixer_elem_t* elem = Find(name);
    if (elem != nullptr && snd_mixer_selem_has_playback_volume(elem)) return elem;
  }
  return nullptr;
}

snd_mixer_elem_t* AlsaMixerDevice::PcmElement() const {
  snd_mixer_elem_t* elem = Find("PCM");
  return elem != nullptr && snd_mixer_selem_has_playback_volume(elem) ? elem : nullptr;
}

uint32_t AlsaMixerDevice::WaveChannels() const {
  if (snd_mixer_elem_t* pcm = PcmElement()) {
    return static_cast<uint32_t>(PlaybackChannels(pcm).size());
  }
  return kProgramOutputChannels;
}

std::vector<snd_mixer_selem_channel_id_t> AlsaMixerDevice::PlaybackChannels(
    snd_mixer_elem_t* elem) {
  std::vector<snd_mixer_selem_channel_id_t> channels;
  if (snd_mixer_selem_is_playback_mono(elem)) {
    channels.push_back(SND_MIXER_SCHN_MONO);
    return channels;
  }
  for (int c = 0; c <= SND_MIXER_SCHN_LAST; ++c) {
    const auto channel = static_cast<snd_mixer_selem_channel_id_t>(c);
    if (snd_mixer_selem_has_playback_channel(elem, channel)) channels.push_back(channel);
  }
  if (channels.empty()) channels.push_back(SND_MIXER_SCHN_MONO);
  return channels;
}

SeenValues AlsaMixerDevice::Current(snd_mixer_elem_t* elem) {
  SeenValues seen;
  const bool hasVolume = snd_mixer_selem_has_playback_volume(elem);
  const bool hasSwitch = snd_mixer_selem_has_playback_switch(elem);
  for (auto channel : PlaybackChannels(elem)) {
    long volume = 0;
    int on = 0;
    if (hasVolume) {
      snd_mixer_selem_get_playback_volume(elem, channel, &volume);
      seen.volumes.push_back(volume);
    }
    if (hasSwitch) {
      snd_mixer_selem_get_playback_switch(elem, channel, &on);
      seen.switches.push_back(on);
    }
  }
  return seen;
}

// A count of 1 stands for all channels alike (channel 0 is read); otherwise the count must be the
// element's own.
bool AlsaMixerDevice::ReadVolume(snd_mixer_elem_t* elem, uint32_t channels, int32_t* values) {
  const auto list = PlaybackChannels(elem);
  if (channels != 1 && channels != list.size()) return false;
  long rawMin = 0;
  long rawMax = 0;
  if (snd_mixer_selem_get_playback_volume_range(elem, &rawMin, &rawMax) < 0) return false;
  std::vector<int32_t> read(channels);
  for (uint32_t i = 0; i < channels; ++i) {
    long raw = 0;
    if (snd_mixer_selem_get_playback_volume(elem, list[i], &raw) < 0) return false;
    read[i] = LevelFromRaw(raw, rawMin, rawMax);
  }
  std::copy(read.begin(), read.end(), values);
  return true;
}

bool AlsaMixerDevice::WriteVolume(snd_mixer_elem_t* elem, uint32_t channels,
                                  const int32_t* values) {
  const auto list = PlaybackChannels(elem);
  if (channels != 1 && channels != list.size()) return false;
  long rawMin = 0;
  long rawMax = 0;
  if (snd_mixer_selem_get_playback_volume_range(elem, &rawMin, &rawMax) < 0) return false;
  bool ok = true;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const int32_t level = values[channels == 1 ? 0 : i];
    const long raw = static_cast<long>(RawFromLevel(level, rawMin, rawMax));
    ok = snd_mixer_selem_set_playback_volume(elem, list[i], raw) >= 0 && ok;
  }
  return ok;
}

// Mute 1 is the switch off.
bool AlsaMixerDevice::ReadMute(snd_mixer_elem_t* elem, uint32_t channels, int32_t* values) {
  const auto list = PlaybackChannels(elem);
  if (channels != 1 && channels != list.size()) return false;
  std::vector<int32_t> read(channels);
  for (uint32_t i = 0; i < channels; ++i) {
    int on = 0;
    if (snd_mixer_selem_get_playback_switch(elem, list[i], &on) < 0) return false;
    read[i] = on ? 0 : 1;
  }
  std::copy(read.begin(), read.end(), values);
  return true;
}

bool AlsaMixerDevice::WriteMute(snd_mixer_elem_t* elem, uint32_t channels, const int32_t* values) {
  const auto list = PlaybackChannels(elem);
  if (channels != 1 && channels != list.size()) return false;
  if (channels == 1) return snd_mixer_selem_set_playback_switch_all(elem, values[0] ? 0 : 1) >= 0;
  bool ok = true;
  for (std::size_t i = 0; i < list.size(); ++i) {
    ok = snd_mixer_selem_set_playback_switch(elem, list[i], values[i] ? 0 : 1) >= 0 && ok;
  }
  return ok;
}

bool AlsaMixerDevice::Open() {
  if (mixer_ == nullptr) return false;
  if (open_) return true;
  snd_mixer_set_callback_private(mixer_, this);
  snd_mixer_set_callback(mixer_, &AlsaMixerDevice::MixerCallback);
  for (snd_mixer_elem_t* elem = snd_mixer_first_elem(mixer_); elem != nullptr;
       elem = snd_mixer_elem_next(elem)) {
    Watch(elem);
  }
  const int count = snd_mixer_poll_descriptors_count(mixer_);
  if (count > 0) {
    std::vector<pollfd> fds(static_cast<std::size_t>(count));
    const int filled = snd_mixer_poll_descriptors(mixer_, fds.data(), static_cast<unsigned>(count));
    for (int i = 0; i < filled; ++i) {
      if ((fds[static_cast<std::size_t>(i)].events & POLLIN) == 0) continue;
      auto notifier = std::make_unique<QSocketNotifier>(fds[static_cast<std::size_t>(i)].fd,
                                                        QSocketNotifier::Read);
      QObject::connect(notifier.get(), &QSocketNotifier::activated, context_.get(),
                       [this] { HandleEvents(); });
      notifiers_.push_back(std::move(notifier));
    }
  }
  open_ = true;
  return true;
}

// The notifiers may be dropped from within their own signal (a listener that closes the mixer,
// a device that went away), so they go through the event loop.
void AlsaMixerDevice::DropNotifiers() {
  for (auto& notifier : notifiers_) {
    notifier->setEnabled(false);
    notifier.release()->deleteLater();
  }
  notifiers_.clear();
}

void AlsaMixerDevice::Close() {
  DropNotifiers();
  seen_.clear();
  changed_.clear();
  open_ = false;
  if (mixer_ != nullptr) {
    snd_mixer_close(mixer_);
    mixer_ = nullptr;
  }
}

bool AlsaMixerDevice::FindLine(uint32_t componentType, LineInfo* line) {
  if (!open_) return false;
  if (componentType == MIXERLINE_COMPONENTTYPE_DST_SPEAKERS) {
    snd_mixer_elem_t* speaker = SpeakerElement();
    if (speaker == nullptr) return false;
    uint32_t controls = 1;
    if (snd_mixer_selem_has_playback_switch(speaker)) ++controls;
    if (ToneElement(true) != nullptr) ++controls;
    if (ToneElement(false) != nullptr) ++controls;
    line->lineId = kSpeakersLineId;
    line->channels = static_cast<uint32_t>(PlaybackChannels(speaker).size());
    line->controls = controls;
    return true;
  }
  if (componentType == MIXERLINE_COMPONENTTYPE_SRC_WAVEOUT) {
    if (!HasWaveLine()) return false;
    line->lineId = kWaveLineId;
    line->channels = WaveChannels();
    line->controls = output_ != nullptr ? 2 : 1;
    return true;
  }
  return false;
}

bool AlsaMixerDevice::FindControl(uint32_t lineId, uint32_t controlType, uint32_t* controlId) {
  if (!open_) return false;
  uint32_t found = 0;
  if (lineId == kSpeakersLineId) {
    snd_mixer_elem_t* speaker = SpeakerElement();
    if (speaker == nullptr) return false;
    if (controlType == MIXERCONTROL_CONTROLTYPE_VOLUME) {
      found = kSpeakerVolumeId;
    } else if (controlType == MIXERCONTROL_CONTROLTYPE_MUTE &&
               snd_mixer_selem_has_playback_switch(speaker)) {
      found = kSpeakerMuteId;
    } else if (controlType == MIXERCONTROL_CONTROLTYPE_BASS && ToneElement(true) != nullptr) {
      found = kBassId;
    } else if (controlType == MIXERCONTROL_CONTROLTYPE_TREBLE && ToneElement(false) != nullptr) {
      found = kTrebleId;
    }
  } else if (lineId == kWaveLineId && HasWaveLine()) {
    if (controlType == MIXERCONTROL_CONTROLTYPE_VOLUME) {
      found = kWaveVolumeId;
    } else if (controlType == MIXERCONTROL_CONTROLTYPE_PEAKMETER && output_ != nullptr) {
      found = kWavePeakId;
    }
  }
  if (found == 0) return false;
  *controlId = found;
  return true;
}

bool AlsaMixerDevice::ReadValues(uint32_t controlId, uint32_t channels, int32_t* values) {
  if (!open_ || channels == 0) return false;
  switch (controlId) {
    case kSpeakerVolumeId:
      if (auto* e = SpeakerElement()) return ReadVolume(e, channels, values);
      return false;
    case kSpeakerMuteId:
      if (auto* e = SpeakerElement(); e && snd_mixer_selem_has_playback_switch(e)) {
        return ReadMute(e, channels, values);
      }
      return false;
    case kBassId:
    case kTrebleId:
      if (auto* e = ToneElement(controlId == kBassId)) return ReadVolume(e, channels, values);
      return false;
    case kWaveVolumeId:
      if (auto* e = PcmElement()) return ReadVolume(e, channels, values);
      if (output_ == nullptr || (channels != 1 && channels != kProgramOutputChannels)) {
        return false;
      }
      std::fill(values, values + channels, static_cast<int32_t>(output_->OutputLevel()));
      return true;
    case kWavePeakId: {
      if (output_ == nullptr || (channels != 1 && channels != WaveChannels())) return false;
      int32_t left = 0;
      int32_t right = 0;
      output_->TakePeak(&left, &right);
      // The meter's scale ends at 32767; the output's full scale is 32768.
      left = std::min(left, 32767);
      right = std::min(right, 32767);
      if (channels == 1) {
        values[0] = std::max(left, right);
        return true;
      }
      std::fill(values, values + channels, 0);
      values[0] = left;
      values[1] = right;
      return true;
    }
    default:
      return false;
  }
}

bool AlsaMixerDevice::WriteValues(uint32_t controlId, uint32_t channels, const int32_t* values) {
  if (!open_ || channels == 0) return false;
  switch (controlId) {
    case kSpeakerVolumeId:
      if (auto* e = SpeakerElement()) return WriteVolume(e, channels, values);
      return false;
    case kSpeakerMuteId:
      if (auto* e = SpeakerElement(); e && snd_mixer_selem_has_playback_switch(e)) {
        return WriteMute(e, channels, values);
      }
      return false;
    case kBassId:
    case kTrebleId:
      if (auto* e = ToneElement(controlId == kBassId)) return WriteVolume(e, channels, values);
      return false;
    case kWaveVolumeId: {
      if (auto* e = PcmElement()) return WriteVolume(e, channels, values);
      if (output_ == nullptr || (channels != 1 && channels != kProgramOutputChannels)) {
        return false;
      }
      // One level for the whole output: the loudest of the values given.
      const int32_t level = std::clamp(*std::max_element(values, values + channels), 0, 65535);
      if (level != output_->OutputLevel()) {
        output_->SetOutputLevel(static_cast<uint16_t>(level));
        // The program's own level has no ALSA event; tell of it through the event loop alike.
        QMetaObject::invokeMethod(
            context_.get(), [this] { Deliver({kWaveVolumeId}); }, Qt::QueuedConnection);
      }
      return true;
    }
    default:
      return false;  // the peak meter cannot be written
  }
}

void AlsaMixerDevice::Watch(snd_mixer_elem_t* elem) {
  if (snd_mixer_elem_get_type(elem) != SND_MIXER_ELEM_SIMPLE) return;
  snd_mixer_elem_set_callback_private(elem, this);
  snd_mixer_elem_set_callback(elem, &AlsaMixerDevice::ElementCallback);
  seen_[elem] = Current(elem);
}

int AlsaMixerDevice::MixerCallback(snd_mixer_t* mixer, unsigned int mask, snd_mixer_elem_t* elem) {
  auto* self = static_cast<AlsaMixerDevice*>(snd_mixer_get_callback_private(mixer));
  if (self != nullptr && (mask & SND_CTL_EVENT_MASK_ADD) != 0 && elem != nullptr) {
    self->Watch(elem);
  }
  return 0;
}

int AlsaMixerDevice::ElementCallback(snd_mixer_elem_t* elem, unsigned int mask) {
  auto* self = static_cast<AlsaMixerDevice*>(snd_mixer_elem_get_callback_private(elem));
  if (self != nullptr) self->ElementChanged(elem, mask);
  return 0;
}

void AlsaMixerDevice::ElementChanged(snd_mixer_elem_t* elem, unsigned int mask) {
  if (mask == SND_CTL_EVENT_MASK_REMOVE) {
    seen_.erase(elem);
    return;
  }
  if ((mask & SND_CTL_EVENT_MASK_VALUE) == 0) return;
  const SeenValues now = Current(elem);
  const SeenValues before = seen_[elem];
  seen_[elem] = now;

  const bool volumeMoved = now.volumes != before.volumes;
  const bool switchMoved = now.switches != before.switches;
  // An event whose change is already undone again is told as a change of all the element's
  // controls, so that no change goes untold.
  const bool unknown = !volumeMoved && !switchMoved;
  if (elem == SpeakerElement()) {
    if (volumeMoved || unknown) Note(kSpeakerVolumeId);
    if ((switchMoved || unknown) && snd_mixer_selem_has_playback_switch(elem)) {
      Note(kSpeakerMuteId);
    }
  }
  if (elem == ToneElement(true) && (volumeMoved || unknown)) Note(kBassId);
  if (elem == ToneElement(false) && (volumeMoved || unknown)) Note(kTrebleId);
  if (elem == PcmElement() && (volumeMoved || unknown)) Note(kWaveVolumeId);
}

void AlsaMixerDevice::Note(uint32_t controlId) {
  if (std::find(changed_.begin(), changed_.end(), controlId) == changed_.end()) {
    changed_.push_back(controlId);
  }
}

void AlsaMixerDevice::HandleEvents() {
  if (!open_ || mixer_ == nullptr) return;
  if (snd_mixer_handle_events(mixer_) < 0) {
    // The control device is gone (its sound server ended, say): its descriptors would stay
    // readable for ever. Stop watching them; no more notices come.
    DropNotifiers();
    changed_.clear();
    return;
  }
  std::vector<uint32_t> ids;
  ids.swap(changed_);
  // Told after ALSA's event handling has returned: the listener may read and write the mixer.
  Deliver(ids);
}

void AlsaMixerDevice::Deliver(const std::vector<uint32_t>& ids) {
  for (uint32_t id : ids) {
    if (!open_) return;
    if (OnControlChange) OnControlChange(id);
  }
}

}  // namespace

namespace {
// alsa-lib prints its own errors to stderr; a missing mixer is an expected state for this
// program (it then runs without one), not something to tell the user on the terminal.
void IgnoreAlsaError(const char*, int, const char*, int, const char*, ...) {}
}  // namespace

std::unique_ptr<MixerDevice> OpenSystemMixerDevice(sound::OutputTap* programOutput) {
  snd_lib_error_set_handler(&IgnoreAlsaError);
  snd_mixer_t* mixer = nullptr;
  if (snd_mixer_open(&mixer, 0) < 0) return nullptr;
  if (snd_mixer_attach(mixer, "default") < 0 ||
      snd_mixer_selem_register(mixer, nullptr, nullptr) < 0 || snd_mixer_load(mixer) < 0) {
    snd_mixer_close(mixer);
    return nullptr;
  }
  return std::make_unique<AlsaMixerDevice>(mixer, programOutput);
}

}  // namespace mixerdev
