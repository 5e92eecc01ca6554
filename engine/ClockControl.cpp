/*
 * Keeps the user's clock settings, hands them to the mixer, and turns what the mixer reports into
 * values for display. Each setter stores its value before looking for a mixer, so settings survive
 * having no device and PushSettings can give them to a new one. Start and Stop note what was asked
 * and at which clock frame; Running answers from that note until the clock moves on, and Read,
 * Launch, Resume and Loop rely on its answer. Slot operations fetch the voice from the engine on
 * every call.
 */
#include "engine/ClockControl.h"

#include <algorithm>
#include <cmath>

#include "engine/SampleEngine.h"

namespace engine {

void BarAndBeat(double beat, uint32_t beatsPerBar, int64_t* bar, uint32_t* beatInBar) {
  const double perBar = std::max<uint32_t>(1, beatsPerBar);
  // The small addition lets a beat a rounding error short of a whole number, such as 3.9999999999,
  // count as 4. Floor, unlike truncation, keeps the count-in right: at 4 beats per bar, beat -0.5
  // gives whole -1 and bar index -1, so bar 0, beat 4.
  const double whole = std::floor(beat + 1e-9);
  const double barIndex = std::floor(whole / perBar);
  *bar = static_cast<int64_t>(barIndex) + 1;
  *beatInBar = static_cast<uint32_t>(whole - barIndex * perBar) + 1;
}

void ClockControl::SetTempo(double bpm, bool byUser) {
  // The mixer and OnTempoSet get the clamped value, not the one passed in.
  settings_.bpm = sound::ClampBpm(bpm);
  if (sound::MixerPort* mixer = engine_.Mixer()) mixer->SetClockTempo(settings_.bpm);
  if (byUser && OnTempoSet) OnTempoSet(settings_.bpm);
}

void ClockControl::SetBeatsPerBar(uint32_t beatsPerBar) {
  settings_.beatsPerBar = sound::ClampBeatsPerBar(beatsPerBar);
  if (sound::MixerPort* mixer = engine_.Mixer()) mixer->SetClockBeatsPerBar(settings_.beatsPerBar);
}

void ClockControl::SetQuantize(Quantize quantize) {
  settings_.quantize = quantize;
  if (sound::MixerPort* mixer = engine_.Mixer()) mixer->SetClockQuantize(quantize);
}

void ClockControl::SetMetronome(bool on) {
  settings_.metronome = on;
  // The mixer takes the switch and the level in one call, so both metronome setters send the whole
  // set again.
  PushSettings();
}

void ClockControl::SetMetronomeLevel(uint16_t level) {
  settings_.metronomeLevel = level;
  PushSettings();
}

void ClockControl::SetCountIn(uint32_t bars) {
  // Not sent to the mixer here: Start passes it along, so a change during a count-in waits for the
  // next start.
  settings_.countInBars = std::min(bars, sound::kClockMaxCountInBars);
}

void ClockControl::PushSettings() {
  sound::MixerPort* mixer = engine_.Mixer();
  if (mixer == nullptr) return;
  mixer->SetClockTempo(settings_.bpm);
  mixer->SetClockBeatsPerBar(settings_.beatsPerBar);
  mixer->SetClockQuantize(settings_.quantize);
  mixer->SetMetronome(settings_.metronome, settings_.metronomeLevel);
}

void ClockControl::Start() {
  sound::MixerPort* mixer = engine_.Mixer();
  if (mixer == nullptr) return;
  askedRunning_ = true;
  // Asked at frame 48000, the start is taken as true while the clock still reads 48000; at any
  // other frame Running goes by the clock's own word.
  askedAtFrame_ = mixer->ReadClock().frame;
  mixer->StartClock(settings_.countInBars);
  if (OnStartStop) OnStartStop(true);
}

void ClockControl::Stop() {
  sound::MixerPort* mixer = engine_.Mixer();
  if (mixer == nullptr) return;
  askedRunning_ = false;
  askedAtFrame_ = mixer->ReadClock().frame;
  mixer->StopClock();
  if (OnStartStop) OnStartStop(false);
}

bool ClockControl::Running() const {
  const sound::MixerPort* mixer = engine_.Mixer();
  if (mixer == nullptr) return false;
  const sound::ClockReading reading = mixer->ReadClock();
  // The clock has not rendered since the last start or stop was asked: that is what it does.
  if (reading.frame == askedAtFrame_) return askedRunning_;
  return reading.running;
}

ClockView ClockControl::Read() const {
  ClockView view;
  view.bpm = settings_.bpm;
  view.beatsPerBar = settings_.beatsPerBar;
  view.quantize = settings_.quantize;
  const sound::MixerPort* mixer = engine_.Mixer();
  if (mixer != nullptr) {
    const sound::ClockReading r = mixer->ReadClock();
    view.running = Running();
    // After a stop is asked, the last reading may still say it counts in; the asked state
    // overrides that.
    view.countingIn = r.countingIn && view.running;
    // The mixer's values replace the stored ones, since a peer may have changed the tempo.
    view.bpm = r.bpm;
    view.beatsPerBar = r.beatsPerBar;
    view.quantize = r.quantize;
    // Stopped, it shows bar 1 (where a start begins) unless a peer placed it elsewhere.
    view.beat = view.running || r.placed ? r.beat : 0.0;
    view.frame = r.frame;
    view.sampleRate = r.sampleRate;
  }
  BarAndBeat(view.beat, view.beatsPerBar, &view.bar, &view.beatInBar);
  return view;
}

SlotResult ClockControl::Follow(int32_t slot, uint32_t steps) {
  sound::VoicePort* voice = engine_.SlotVoice(slot);
  if (voice == nullptr) return SlotResult::NoSample;
  voice->Follow(steps);
  return SlotResult::Done;
}

SlotResult ClockControl::Launch(int32_t slot) {
  sound::VoicePort* voice = engine_.SlotVoice(slot);
  if (voice == nullptr) return SlotResult::NoSample;
  // The voice is set waiting before the clock is started, so that it is ready for bar 1. Further
  // launches find Running true from the asked state and do not start the clock again.
  voice->PlayOnBoundary(true);
  // A follower launched with the clock stopped waits for its bar 1: the clock starts for it.
  if (voice->Following().steps > 0 && !holdStarts_ && !Running()) Start();
  return SlotResult::Done;
}

SlotResult ClockControl::Resume(int32_t slot) {
  sound::VoicePort* voice = engine_.SlotVoice(slot);
  if (voice == nullptr) return SlotResult::NoSample;
  voice->PlayOnBoundary(false);
  if (voice->Following().steps > 0 && !holdStarts_ && !Running()) Start();
  return SlotResult::Done;
}

SlotResult ClockControl::StopOnBoundary(int32_t slot) {
  sound::VoicePort* voice = engine_.SlotVoice(slot);
  if (voice == nullptr) return SlotResult::NoSample;
  voice->StopOnBoundary();
  return SlotResult::Done;
}

SlotResult ClockControl::Cancel(int32_t slot, bool playing) {
  sound::VoicePort* voice = engine_.SlotVoice(slot);
  if (voice == nullptr) return SlotResult::NoSample;
  voice->CancelWait(playing);
  return SlotResult::Done;
}

LoopView ClockControl::Loop(int32_t slot) const {
  LoopView view;
  const sound::VoicePort* voice = engine_.SlotVoice(slot);
  if (voice == nullptr) return view;
  const sound::FollowStatus follow = voice->Following();
  view.steps = follow.steps;
  view.following = follow.steps > 0;
  view.frames = voice->Frames();
  view.positionFrame = voice->PositionFrame();
  const bool playing = voice->Playing();
  // The wait is looked at before the playing state: a loop about to stop still plays, yet shows
  // WaitingStop.
  switch (follow.wait) {
    case sound::ClockWait::Launch:
    case sound::ClockWait::Start:
      view.state = LoopState::WaitingLaunch;
      break;
    case sound::ClockWait::Stop:
      view.state = LoopState::WaitingStop;
      break;
    case sound::ClockWait::None:
      if (playing) {
        view.state = LoopState::Playing;
      } else {
        view.state = follow.everPlayed ? LoopState::Paused : LoopState::Stopped;
      }
      break;
  }
  const bool waiting = follow.wait != sound::ClockWait::None;
  if (waiting && (follow.placed || follow.wait == sound::ClockWait::Start)) {
    view.boundaryKnown = true;
    view.boundaryBeat = follow.wait == sound::ClockWait::Start ? 0.0 : follow.waitBeat;
    const ClockView clock = Read();
    // A stopped clock is measured from where its count-in would begin: 2 bars of 4 beats give -8,
    // so a launch at beat 0 has 8 beats left.
    const double from = clock.running
                            ? clock.beat
                            : -static_cast<double>(settings_.countInBars) * settings_.beatsPerBar;
    view.beatsLeft = std::max(0.0, view.boundaryBeat - from);
    // At 48000 Hz and 120 bpm a beat is 24000 frames, so 2.5 beats left puts the boundary 60000
    // frames on. With no sample rate yet, the boundary frame is the clock's present frame.
    const double framesPerBeat = clock.sampleRate > 0 ? 60.0 * clock.sampleRate / clock.bpm : 0.0;
    view.boundaryFrame =
        clock.frame + static_cast<uint64_t>(std::llround(view.beatsLeft * framesPerBeat));
  }
  return view;
}

}  // namespace engine
