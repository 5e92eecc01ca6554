// Element callbacks say which element changed; comparing its values with the ones last seen tells
// a volume change from a switch change.
#include "mixerdev/AlsaCard.h"

#include <algorithm>

#include "mixerdev/LevelScale.h"

namespace mixerdev {

std::unique_ptr<AlsaCard> AlsaCard::Open() {
  snd_mixer_t* mixer = nullptr;
  if (snd_mixer_open(&mixer, 0) < 0) return nullptr;
  if (snd_mixer_attach(mixer, "default") < 0 ||
      snd_mixer_selem_register(mixer, nullptr, nullptr) < 0) {
    snd_mixer_close(mixer);
    return nullptr;
  }
  // From here the card owns the mixer: a failed load below closes it through the destructor, while
  // the failures above must close it by hand.
  std::unique_ptr<AlsaCard> card(new AlsaCard(mixer));
  // The callbacks are in place before loading, so every element is watched from the start.
  snd_mixer_set_callback_private(mixer, card.get());
  snd_mixer_set_callback(mixer, &AlsaCard::MixerCallback);
  if (snd_mixer_load(mixer) < 0) return nullptr;
  return card;
}

// Closing removes the elements, which can still call ElementCallback; in the destructor's body
// seen_ and joined_ still exist for it to erase from.
AlsaCard::~AlsaCard() {
  if (mixer_ != nullptr) snd_mixer_close(mixer_);
}

snd_mixer_elem_t* AlsaCard::Find(const char* name) const {
  snd_mixer_selem_id_t* id = nullptr;
  snd_mixer_selem_id_alloca(&id);
  snd_mixer_selem_id_set_index(id, 0);
  snd_mixer_selem_id_set_name(id, name);
  return snd_mixer_find_selem(mixer_, id);
}

// An element without a playback volume is passed over, so a "Master" that is only a switch lets
// "Speaker" be used. The search runs afresh on each call, so the answer follows elements that come
// and go.
snd_mixer_elem_t* AlsaCard::SpeakerElement() const {
  for (const char* name : {"Master", "Speaker"}) {
    snd_mixer_elem_t* elem = Find(name);
    if (elem != nullptr && snd_mixer_selem_has_playback_volume(elem)) return elem;
  }
  return nullptr;
}

snd_mixer_elem_t* AlsaCard::ToneElement(bool bass) const {
  const char* names[2] = {bass ? "Tone Control - Bass" : "Tone Control - Treble",
                          bass ? "Bass" : "Treble"};
  for (const char* name : names) {
    snd_mixer_elem_t* elem = Find(name);
    if (elem != nullptr && snd_mixer_selem_has_playback_volume(elem)) return elem;
  }
  return nullptr;
}

snd_mixer_elem_t* AlsaCard::PcmElement() const {
  snd_mixer_elem_t* elem = Find("PCM");
  return elem != nullptr && snd_mixer_selem_has_playback_volume(elem) ? elem : nullptr;
}

// The list is never empty, which lets callers use its first entry unchecked. A channel's place in
// it is also its index in the value arrays of the read and write methods.
std::vector<snd_mixer_selem_channel_id_t> AlsaCard::PlaybackChannels(snd_mixer_elem_t* elem) {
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

AlsaCard::SeenValues AlsaCard::Current(snd_mixer_elem_t* elem) {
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

bool AlsaCard::ReadVolume(snd_mixer_elem_t* elem, uint32_t channels, int32_t* values) {
  const auto list = PlaybackChannels(elem);
  if (channels != 1 && channels != list.size()) return false;
  long rawMin = 0;
  long rawMax = 0;
  if (snd_mixer_selem_get_playback_volume_range(elem, &rawMin, &rawMax) < 0) return false;
  // Values are gathered here first, so a channel that fails halfway leaves the caller's buffer
  // untouched. With a count of 1 only the first channel is read and stands for the rest.
  std::vector<int32_t> read(channels);
  for (uint32_t i = 0; i < channels; ++i) {
    long raw = 0;
    if (snd_mixer_selem_get_playback_volume(elem, list[i], &raw) < 0) return false;
    read[i] = LevelFromRaw(raw, rawMin, rawMax);
  }
  // Joined channels hold one value: the balance last written stands while that value does.
  if (auto joined = joined_.find(elem); joined != joined_.end()) {
    // If the raw value differs from the one written, something else moved the volume, so the kept
    // levels are dropped and the card's own values are returned.
    long raw = 0;
    if (snd_mixer_selem_get_playback_volume(elem, list[0], &raw) >= 0 &&
        raw == joined->second.raw && joined->second.levels.size() == channels) {
      read = joined->second.levels;
    } else {
      joined_.erase(joined);
    }
  }
  std::copy(read.begin(), read.end(), values);
  return true;
}

bool AlsaCard::WriteVolume(snd_mixer_elem_t* elem, uint32_t channels, const int32_t* values) {
  const auto list = PlaybackChannels(elem);
  if (channels != 1 && channels != list.size()) return false;
  long rawMin = 0;
  long rawMax = 0;
  if (snd_mixer_selem_get_playback_volume_range(elem, &rawMin, &rawMax) < 0) return false;
  if (list.size() > 1 && snd_mixer_selem_has_playback_volume_joined(elem)) {
    // One volume for all channels: each channel's write would overwrite the one before, so the
    // element takes the loudest of the levels (the line's level stays where the user set it).
    const int32_t loudest = std::clamp(*std::max_element(values, values + channels), 0, 65535);
    const long raw = static_cast<long>(RawFromLevel(loudest, rawMin, rawMax));
    if (snd_mixer_selem_set_playback_volume_all(elem, raw) < 0) return false;
    // Kept only after the card took the value. Levels 65535 and 30000 are written as the one raw
    // value for 65535; without this record ReadVolume would return the same level for both
    // channels and the balance would be lost.
    JoinedWrite& kept = joined_[elem];
    kept.raw = raw;
    kept.levels.assign(values, values + channels);
    for (int32_t& level : kept.levels) level = std::clamp(level, 0, 65535);
    return true;
  }
  // Channels written one by one hold their own values, so levels kept from an earlier joined write
  // must not hide them in ReadVolume.
  joined_.erase(elem);
  bool ok = true;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const int32_t level = values[channels == 1 ? 0 : i];
    const long raw = static_cast<long>(RawFromLevel(level, rawMin, rawMax));
    // The call stands before "&& ok" so that the remaining channels are still written after one
    // fails; the other way round, the first failure would skip them. The result is true only if
    // every write succeeded.
    ok = snd_mixer_selem_set_playback_volume(elem, list[i], raw) >= 0 && ok;
  }
  return ok;
}

bool AlsaCard::ReadMute(snd_mixer_elem_t* elem, uint32_t channels, int32_t* values) {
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

bool AlsaCard::WriteMute(snd_mixer_elem_t* elem, uint32_t channels, const int32_t* values) {
  const auto list = PlaybackChannels(elem);
  if (channels != 1 && channels != list.size()) return false;
  // One call sets all channels here, and the first value decides: 1 turns the switch off, 0 turns
  // it on.
  if (channels == 1 || snd_mixer_selem_has_playback_switch_joined(elem)) {
    return snd_mixer_selem_set_playback_switch_all(elem, values[0] ? 0 : 1) >= 0;
  }
  bool ok = true;
  for (std::size_t i = 0; i < list.size(); ++i) {
    ok = snd_mixer_selem_set_playback_switch(elem, list[i], values[i] ? 0 : 1) >= 0 && ok;
  }
  return ok;
}

std::vector<pollfd> AlsaCard::Descriptors() const {
  std::vector<pollfd> fds;
  const int count = snd_mixer_poll_descriptors_count(mixer_);
  if (count <= 0) return fds;
  fds.resize(static_cast<std::size_t>(count));
  const int filled = snd_mixer_poll_descriptors(mixer_, fds.data(), static_cast<unsigned>(count));
  // The count may shrink between the two calls, and a negative result is an error; both end in a
  // list holding just the filled entries, possibly none.
  fds.resize(static_cast<std::size_t>(std::max(filled, 0)));
  return fds;
}

unsigned short AlsaCard::Revents(pollfd* fds, unsigned count) const {
  unsigned short revents = 0;
  if (count == 0) return 0;
  // A failed translation is reported as POLLERR, so the caller handles it the same way as a device
  // that reports an error itself.
  if (snd_mixer_poll_descriptors_revents(mixer_, fds, count, &revents) < 0) return POLLERR;
  return revents;
}

bool AlsaCard::HungUp() const {
  std::vector<pollfd> fds = Descriptors();
  if (fds.empty()) return false;
  // With a timeout of 0 this returns at once. Nothing pending and a failed poll both count as not
  // hung up, and pending input alone does not pass the mask below.
  if (poll(fds.data(), fds.size(), 0) <= 0) return false;
  return (Revents(fds.data(), static_cast<unsigned>(fds.size())) &
          (POLLERR | POLLHUP | POLLNVAL)) != 0;
}

bool AlsaCard::HandleEvents(std::vector<uint32_t>* changed) {
  // The callbacks run inside snd_mixer_handle_events and reach the caller's list through this
  // member. It is cleared afterwards, so no pointer to the list outlives the call and Note ignores
  // anything told at other times.
  changed_ = changed;
  const bool ok = snd_mixer_handle_events(mixer_) >= 0;
  changed_ = nullptr;
  return ok;
}

void AlsaCard::Watch(snd_mixer_elem_t* elem) {
  if (snd_mixer_elem_get_type(elem) != SND_MIXER_ELEM_SIMPLE) return;
  snd_mixer_elem_set_callback_private(elem, this);
  snd_mixer_elem_set_callback(elem, &AlsaCard::ElementCallback);
  // The starting values for ElementChanged to compare with; without them the first event would
  // look like a change of everything the element has.
  seen_[elem] = Current(elem);
}

// Only additions are handled here; removals arrive through ElementCallback. Watch has just stored
// the current values, so ElementChanged normally finds no difference and notes all of the
// element's controls. During loading changed_ is null and nothing is told.
int AlsaCard::MixerCallback(snd_mixer_t* mixer, unsigned int mask, snd_mixer_elem_t* elem) {
  auto* self = static_cast<AlsaCard*>(snd_mixer_get_callback_private(mixer));
  if (self != nullptr && (mask & SND_CTL_EVENT_MASK_ADD) != 0 && elem != nullptr) {
    self->Watch(elem);
    // A control that appears is told of as a change, so its value reaches the window.
    if (self->changed_ != nullptr) self->ElementChanged(elem, SND_CTL_EVENT_MASK_VALUE);
  }
  return 0;
}

int AlsaCard::ElementCallback(snd_mixer_elem_t* elem, unsigned int mask) {
  auto* self = static_cast<AlsaCard*>(snd_mixer_elem_get_callback_private(elem));
  if (self != nullptr) self->ElementChanged(elem, mask);
  return 0;
}

void AlsaCard::ElementChanged(snd_mixer_elem_t* elem, unsigned int mask) {
  // Compared for equality because ALSA's remove mask has all bits set, so a bit test would also
  // match ordinary value events. The entries are erased because the element's address may be used
  // again by a later one.
  if (mask == SND_CTL_EVENT_MASK_REMOVE) {
    seen_.erase(elem);
    joined_.erase(elem);
    return;
  }
  if ((mask & SND_CTL_EVENT_MASK_VALUE) == 0) return;
  const SeenValues now = Current(elem);
  const SeenValues before = seen_[elem];
  seen_[elem] = now;

  // If only the volume moved, the speaker element yields its volume identifier and not its mute
  // identifier; a flipped switch alone yields the reverse.
  const bool volumeMoved = now.volumes != before.volumes;
  const bool switchMoved = now.switches != before.switches;
  // An event whose change is already undone again is told as a change of all the element's
  // controls, so that no change goes untold.
  const bool unknown = !volumeMoved && !switchMoved;
  // The element is compared with the ones in use now, so a change of "Speaker" goes untold while
  // "Master" serves as the speaker element.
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

// Several events taken in by one HandleEvents call may touch the same control; it is listed once,
// at the place of its first change.
void AlsaCard::Note(uint32_t controlId) {
  if (changed_ == nullptr) return;
  if (std::find(changed_->begin(), changed_->end(), controlId) == changed_->end()) {
    changed_->push_back(controlId);
  }
}

}  // namespace mixerdev
