// Element callbacks say which element changed; comparing its values with the ones last seen tells
// a volume change from a switch change.
#include "card/AlsaCard.h"

#include <algorithm>
#include <optional>

namespace card {

std::unique_ptr<AlsaCard> AlsaCard::Open() {
  snd_mixer_t* mixer = nullptr;
  if (snd_mixer_open(&mixer, 0) < 0) return nullptr;
  if (snd_mixer_attach(mixer, "default") < 0 ||
      snd_mixer_selem_register(mixer, nullptr, nullptr) < 0) {
    snd_mixer_close(mixer);
    return nullptr;
  }
  // From here the card owns the handle, so a failed load closes it through the destructor; the
  // earlier failures have to close it by hand.
  std::unique_ptr<AlsaCard> card(new AlsaCard(mixer));
  // The callbacks are in place before loading, so every element is watched from the start.
  snd_mixer_set_callback_private(mixer, card.get());
  snd_mixer_set_callback(mixer, &AlsaCard::MixerCallback);
  // Loading runs MixerCallback for the elements it finds. changed_ is still null then, so seen_
  // gets its first values and nothing is reported.
  if (snd_mixer_load(mixer) < 0) return nullptr;
  return card;
}

// The mixer is closed in the destructor's body, while seen_ and the other members still exist for
// a callback that the closing may set off.
AlsaCard::~AlsaCard() {
  if (mixer_ != nullptr) snd_mixer_close(mixer_);
}

// Matches the exact name at index 0 only, and gives null when the card has no such element. The id
// lives on this call's stack and needs no free.
snd_mixer_elem_t* AlsaCard::Find(const char* name) const {
  snd_mixer_selem_id_t* id = nullptr;
  snd_mixer_selem_id_alloca(&id);
  snd_mixer_selem_id_set_index(id, 0);
  snd_mixer_selem_id_set_name(id, name);
  return snd_mixer_find_selem(mixer_, id);
}

// The order of the names is their priority. An element without a playback volume is passed over: a
// "Master" with only a switch leaves the speakers to "Speaker".
snd_mixer_elem_t* AlsaCard::FindWithVolume(std::initializer_list<const char*> names) const {
  for (const char* name : names) {
    snd_mixer_elem_t* elem = Find(name);
    if (elem != nullptr && snd_mixer_selem_has_playback_volume(elem)) return elem;
  }
  return nullptr;
}

// The cached pointers belong to the mixer and hold only until the layout moves. Absent elements
// are cached as null too, so they are not searched for on each call.
const AlsaCard::Elements& AlsaCard::Resolved() const {
  if (layoutMoved_) {
    elements_.speaker = FindWithVolume({"Master", "Speaker"});
    elements_.bass = FindWithVolume({"Tone Control - Bass", "Bass"});
    elements_.treble = FindWithVolume({"Tone Control - Treble", "Treble"});
    elements_.pcm = FindWithVolume({"PCM"});
    layoutMoved_ = false;
  }
  return elements_;
}

// The mute is the speakers' element where it has a playback switch.
snd_mixer_elem_t* AlsaCard::ElementOf(uint32_t controlId) const {
  const Elements& e = Resolved();
  switch (controlId) {
    case kSpeakerVolumeId:
      return e.speaker;
    case kSpeakerMuteId:
      return e.speaker != nullptr && snd_mixer_selem_has_playback_switch(e.speaker) ? e.speaker
                                                                                    : nullptr;
    case kBassId:
      return e.bass;
    case kTrebleId:
      return e.treble;
    case kWaveVolumeId:
      return e.pcm;
    default:
      return nullptr;
  }
}

// The list is never empty, and its order is the order of ControlState::raw: State fills raw by it
// and Write pairs list[i] with raw[i].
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

// A missing volume or switch leaves its list empty, so an element that gains or loses one also
// compares as changed.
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

ControlState AlsaCard::State(uint32_t controlId) const {
  ControlState state;
  snd_mixer_elem_t* elem = ElementOf(controlId);
  if (elem == nullptr) return state;
  const auto list = PlaybackChannels(elem);
  state.present = true;
  state.isSwitch = controlId == kSpeakerMuteId;
  // A switch has no raw range to ask for, so rawMin and rawMax keep their defaults.
  if (state.isSwitch) {
    state.joined = snd_mixer_selem_has_playback_switch_joined(elem);
    for (auto channel : list) {
      int on = 0;
      snd_mixer_selem_get_playback_switch(elem, channel, &on);
      state.raw.push_back(on);
    }
    return state;
  }
  // A single channel is not counted as joined, since there is nothing for it to share.
  state.joined = list.size() > 1 && snd_mixer_selem_has_playback_volume_joined(elem);
  snd_mixer_selem_get_playback_volume_range(elem, &state.rawMin, &state.rawMax);
  for (auto channel : list) {
    long raw = 0;
    snd_mixer_selem_get_playback_volume(elem, channel, &raw);
    state.raw.push_back(raw);
  }
  return state;
}

// Starts from the card's present state, lets ApplyWrite work the new values into state.raw, then
// sends raw to the element. Nothing is sent when ApplyWrite refuses.
bool AlsaCard::Write(uint32_t controlId, uint32_t channels, const int32_t* values) {
  snd_mixer_elem_t* elem = ElementOf(controlId);
  if (elem == nullptr) return false;
  ControlState state = State(controlId);
  std::optional<JoinedWrite> kept;  // the window keeps the joined levels; the card, only the raw
  if (!ApplyWrite(state, kept, channels, values)) return false;
  const auto list = PlaybackChannels(elem);
  if (state.isSwitch) {
    if (channels == 1 || state.joined) {
      return snd_mixer_selem_set_playback_switch_all(elem, static_cast<int>(state.raw[0])) >= 0;
    }
    bool ok = true;
    for (std::size_t i = 0; i < list.size(); ++i) {
      // The call stands before "&& ok", so a channel that fails does not keep the later ones from
      // being written; the result is still false.
      ok =
          snd_mixer_selem_set_playback_switch(elem, list[i], static_cast<int>(state.raw[i])) >= 0 &&
          ok;
    }
    return ok;
  }
  // Each channel's write on a joined volume would overwrite the one before: one write for all.
  if (state.joined) return snd_mixer_selem_set_playback_volume_all(elem, state.raw[0]) >= 0;
  bool ok = true;
  for (std::size_t i = 0; i < list.size(); ++i) {
    ok = snd_mixer_selem_set_playback_volume(elem, list[i], state.raw[i]) >= 0 && ok;
  }
  return ok;
}

std::vector<pollfd> AlsaCard::Descriptors() const {
  std::vector<pollfd> fds;
  const int count = snd_mixer_poll_descriptors_count(mixer_);
  if (count <= 0) return fds;
  fds.resize(static_cast<std::size_t>(count));
  const int filled = snd_mixer_poll_descriptors(mixer_, fds.data(), static_cast<unsigned>(count));
  // The descriptors filled may be fewer than counted, or a negative error; the list is cut to what
  // is real, down to empty.
  fds.resize(static_cast<std::size_t>(std::max(filled, 0)));
  return fds;
}

unsigned short AlsaCard::Revents(pollfd* fds, unsigned count) const {
  unsigned short revents = 0;
  if (count == 0) return 0;
  // A failed translation is reported as POLLERR, so the caller treats it like a failed device.
  if (snd_mixer_poll_descriptors_revents(mixer_, fds, count, &revents) < 0) return POLLERR;
  return revents;
}

bool AlsaCard::HungUp() const {
  std::vector<pollfd> fds = Descriptors();
  if (fds.empty()) return false;
  // The zero timeout makes this a glance. Nothing ready, or a failed poll, counts as not hung up,
  // and so do events that are merely waiting to be read.
  if (poll(fds.data(), fds.size(), 0) <= 0) return false;
  return (Revents(fds.data(), static_cast<unsigned>(fds.size())) &
          (POLLERR | POLLHUP | POLLNVAL)) != 0;
}

// The callbacks run inside snd_mixer_handle_events and reach the caller's list through changed_,
// which is set for that call alone so that no later callback writes to a list that is gone.
bool AlsaCard::HandleEvents(std::vector<uint32_t>* changed) {
  changed_ = changed;
  // Resolved may clear layoutMoved_ halfway through the events, so the move is remembered here
  // separately.
  layoutMovedInEvents_ = false;
  const bool ok = snd_mixer_handle_events(mixer_) >= 0;
  changed_ = nullptr;
  // A removed element is told of while it is still listed: the lookups are made again once the
  // events are all in.
  if (layoutMovedInEvents_) layoutMoved_ = true;
  return ok;
}

void AlsaCard::Watch(snd_mixer_elem_t* elem) {
  // The snd_mixer_selem calls in Current work on simple elements only.
  if (snd_mixer_elem_get_type(elem) != SND_MIXER_ELEM_SIMPLE) return;
  snd_mixer_elem_set_callback_private(elem, this);
  snd_mixer_elem_set_callback(elem, &AlsaCard::ElementCallback);
  // These values are the baseline for the element's first event.
  seen_[elem] = Current(elem);
}

int AlsaCard::MixerCallback(snd_mixer_t* mixer, unsigned int mask, snd_mixer_elem_t* elem) {
  auto* self = static_cast<AlsaCard*>(snd_mixer_get_callback_private(mixer));
  if (self != nullptr && (mask & SND_CTL_EVENT_MASK_ADD) != 0 && elem != nullptr) {
    self->layoutMoved_ = true;
    self->layoutMovedInEvents_ = true;
    // Watch has just stored the current values, so ElementChanged finds no difference and reports
    // every control the element stands for.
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
  // The remove mask has all bits set, so it must be compared whole and first: the bit tests below
  // would match it too and read an element that is going away.
  if (mask == SND_CTL_EVENT_MASK_REMOVE) {
    seen_.erase(elem);
    layoutMoved_ = true;
    layoutMovedInEvents_ = true;
    return;
  }
  // An element that gained or lost a volume or a switch may stand for other controls now.
  if ((mask & SND_CTL_EVENT_MASK_INFO) != 0) {
    layoutMoved_ = true;
    layoutMovedInEvents_ = true;
  }
  if ((mask & SND_CTL_EVENT_MASK_VALUE) == 0) return;
  const SeenValues now = Current(elem);
  // An element not seen before gets an empty record here, so whatever it has counts as moved.
  const SeenValues before = seen_[elem];
  seen_[elem] = now;

  // If the speakers go from 40 to 50 with the switch untouched, only the volume is noted; if both
  // lists are equal, volume and mute are.
  const bool volumeMoved = now.volumes != before.volumes;
  const bool switchMoved = now.switches != before.switches;
  // An event whose change is already undone again is told as a change of all the element's
  // controls, so that no change goes untold.
  const bool unknown = !volumeMoved && !switchMoved;
  const Elements& e = Resolved();
  if (elem == e.speaker) {
    if (volumeMoved || unknown) Note(kSpeakerVolumeId);
    // Without a playback switch the element has no mute, even when the change is unknown.
    if ((switchMoved || unknown) && snd_mixer_selem_has_playback_switch(elem)) {
      Note(kSpeakerMuteId);
    }
  }
  if (elem == e.bass && (volumeMoved || unknown)) Note(kBassId);
  if (elem == e.treble && (volumeMoved || unknown)) Note(kTrebleId);
  if (elem == e.pcm && (volumeMoved || unknown)) Note(kWaveVolumeId);
}

// Does nothing outside HandleEvents. Within it, several events for one control leave a single
// entry, at the place of the first.
void AlsaCard::Note(uint32_t controlId) {
  if (changed_ == nullptr) return;
  if (std::find(changed_->begin(), changed_->end(), controlId) == changed_->end()) {
    changed_->push_back(controlId);
  }
}

}  // namespace card
