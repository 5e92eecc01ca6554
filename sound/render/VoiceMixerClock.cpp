// The clock inside the mixer: its start, stop and tempo, the events on its beats (launches and
// stops of following voices, the metronome's clicks, the end of a count-in), the positions of the
// voices that follow it, and its peers driving it before a render and told after.
//
// Thread rule: as Mixer, the holder of the render token only. Nothing here locks, allocates,
// frees, logs or makes a system call: the clock is a few numbers, its events visit the list of
// linked voices, and the peers are called through atomic pointers the UI thread set.

#include <algorithm>
#include <cmath>
#include <numbers>

#include "sound/render/VoiceMixer.h"

namespace sound::detail {
namespace {

// The metronome's click: a short decaying tone, higher and louder on a bar's first beat.
constexpr double kClickMilliseconds = 30.0;
constexpr double kAccentHz = 1760.0;
constexpr double kBeatHz = 1320.0;
constexpr float kAccentAmplitude = 0.8f;
constexpr float kBeatAmplitude = 0.5f;

// More beats than this due at once only follow a locate far ahead: the rest are passed over.
constexpr int kMostBeatsAtOnce = 64;

double FloorMod(double value, double modulus) {
  return value - std::floor(value / modulus) * modulus;
}

}  // namespace

void VoiceMixer::TellWait(Voice& v) {
  v.toldWaitBeat.store(v.waitBeat, std::memory_order_relaxed);
  v.toldWait.store(static_cast<uint8_t>(v.wait), std::memory_order_relaxed);
  v.sounding.store(v.playing, std::memory_order_relaxed);
  if (v.playing) v.sounded.store(true, std::memory_order_relaxed);
}

void VoiceMixer::TellClock() {
  toldRunning.store(clockRunning_, std::memory_order_relaxed);
  toldCountingIn.store(countingIn_, std::memory_order_relaxed);
  toldPlaced.store(!clockRunning_ && stoppedPlaced_, std::memory_order_relaxed);
  toldBeat.store(clockRunning_ ? timeline_.BeatAt(clockFrame_) : stoppedBeat_,
                 std::memory_order_relaxed);
  toldBpm.store(timeline_.bpm, std::memory_order_relaxed);
  toldBeatsPerBar.store(beatsPerBar_, std::memory_order_relaxed);
  toldQuantize.store(quantize_, std::memory_order_relaxed);
  toldFrame.store(clockFrame_, std::memory_order_release);
}

uint32_t VoiceMixer::GridBeats() const {
  return QuantizeBeats(quantize_, beatsPerBar_);
}

void VoiceMixer::SetStep(Voice& v, uint64_t step) {
  v.step = step;
  const SincFilter* filter = &SincFilterFor(step);
  if (filter != v.filter) v.sinc = nullptr;
  v.filter = filter;
}

void VoiceMixer::ApplyClock(const Command& c) {
  if (c.op == CommandOp::ClockStart) {
    StartClock(std::min(c.frame, kClockMaxCountInBars));
  } else {
    StopClock();
  }
  TellClock();
}

// From bar 1, after `countInBars` bars of clicks. Voices waiting for the start launch on bar 1.
void VoiceMixer::StartClock(uint32_t countInBars) {
  if (clockRunning_) return;
  clockRunning_ = true;
  stoppedPlaced_ = false;
  const double first = -static_cast<double>(countInBars) * beatsPerBar_;
  timeline_.Anchor(clockFrame_, first);
  nextBeat_ = first;
  countingIn_ = first < 0.0;
  if (!countingIn_) {
    startPending_ = true;
    startedAt_ = clockFrame_;
  }
  for (Voice* v = playing_; v != nullptr; v = v->next) {
    if (v->wait != ClockWait::Start) continue;
    v->wait = ClockWait::Launch;
    v->waitFromStart = true;
    v->waitBeat = 0.0;
    TellWait(*v);
  }
}

// Every follower falls silent with its fade; those that played, or were about to, wait for the
// next start, to come in together on its bar 1.
void VoiceMixer::StopClock() {
  if (!clockRunning_) return;
  stoppedBeat_ = timeline_.BeatAt(clockFrame_);
  clockRunning_ = false;
  countingIn_ = false;
  stopPending_ = true;
  stoppedAt_ = clockFrame_;
  for (Voice* v = playing_; v != nullptr;) {
    Voice* next = v->next;
    v->followSteps = v->askedSteps.load(std::memory_order_relaxed);
    if (v->followSteps > 0 && v->wait != ClockWait::Start) {
      const bool waitedToStop = v->wait == ClockWait::Stop;
      const bool wouldPlay = !waitedToStop && (v->playing || v->wait == ClockWait::Launch);
      if (v->playing) StopNow(*v);
      v->wait = wouldPlay ? ClockWait::Start : ClockWait::None;
      v->hasOrigin = false;
      TellWait(*v);
      LetGoIfQuiet(*v);
    }
    v = next;
  }
}

void VoiceMixer::Locate(double beat) {
  // Followers that sound cross over to their new place as a move does, rather than jump: a peer
  // that relocates the clock (a transport moved, a song position) would otherwise click.
  const double moved = (beat - timeline_.BeatAt(clockFrame_)) * timeline_.FramesPerBeat();
  if (clockRunning_ && !countingIn_ && std::fabs(moved) >= 0.5) {
    for (Voice* v = playing_; v != nullptr; v = v->next) {
      if (!v->playing || !v->locked) continue;
      StartTail(*v, fadeFrames_ / 2);
      StartMain(*v, fadeFrames_ / 2);
    }
  }
  timeline_.Anchor(clockFrame_, beat);
  nextBeat_ = std::ceil(beat);
  const bool wasCountingIn = countingIn_;
  countingIn_ = beat < 0.0;
  if (wasCountingIn && !countingIn_) {
    startPending_ = true;
    startedAt_ = clockFrame_;
  }
}

void VoiceMixer::StopNow(Voice& v) {
  if (v.playing) {
    v.playing = false;
    StartTail(v, fadeFrames_);
  }
  v.wait = ClockWait::None;
}

// Starts a follower at `beat`: from its frame 0 there, or on in phase with where its loop has
// run since its origin (as if it had played on unheard), with the mixer's fade in. A voice that
// already plays crosses over to its new place as a move does.
void VoiceMixer::LaunchNow(Voice& v, bool fromStart, double beat) {
  const uint32_t steps = std::max<uint32_t>(1, v.followSteps);
  if (fromStart) {
    v.origin = beat;
    v.hasOrigin = true;
  } else if (!v.hasOrigin) {
    v.origin = LoopOriginFor(beat, v.main.position, steps, v.frames);
    v.hasOrigin = true;
  }
  if (v.playing) {
    if (fromStart) {
      StartTail(v, fadeFrames_ / 2);
      StartMain(v, fadeFrames_ / 2);
    }
  } else {
    StartMain(v, 0);
    UnpackGains(v.askedGains.load(std::memory_order_relaxed), &v.gainLeft, &v.gainRight);
  }
  if (fromStart) v.main.position = 0;
  // Follow places it at this block's start, which is the launch's frame.
  v.locked = false;
  v.wait = ClockWait::None;
}

void VoiceMixer::ApplyFollow(const Command& c) {
  Voice& v = *c.voice;
  v.followSteps = v.askedSteps.load(std::memory_order_relaxed);
  if (!v.linked) Link(&v);
  switch (c.op) {
    case CommandOp::Launch: {
      const bool fromStart = c.frame != 0;
      if (v.followSteps == 0) {
        // Free: plays at once, as PLAY or a resume always did.
        if (fromStart) {
          v.hasOrigin = false;
          if (v.playing) {
            StartTail(v, fadeFrames_ / 2);
            StartMain(v, fadeFrames_ / 2);
          }
          v.main.position = 0;
        }
        if (!v.playing) {
          StartMain(v, 0);
          UnpackGains(v.askedGains.load(std::memory_order_relaxed), &v.gainLeft, &v.gainRight);
        }
        v.wait = ClockWait::None;
      } else if (!clockRunning_) {
        if (v.playing) StopNow(v);
        v.wait = ClockWait::Start;
        v.waitFromStart = true;
        v.waitBeat = 0.0;
      } else {
        const uint32_t grid = GridBeats();
        if (grid == 0 && !countingIn_) {
          LaunchNow(v, fromStart, timeline_.BeatAt(clockFrame_));
        } else {
          double at = grid == 0 ? nextBeat_ : NextBoundary(nextBeat_, grid);
          if (at < 0.0) at = 0.0;  // counting in: bar 1 is the first boundary
          v.wait = ClockWait::Launch;
          v.waitFromStart = fromStart;
          v.waitBeat = at;
        }
      }
      break;
    }
    case CommandOp::Halt: {
      const uint32_t grid = GridBeats();
      if (!v.playing) {
        v.wait = ClockWait::None;  // calls off a launch that was waiting, too
      } else if (v.followSteps == 0 || !clockRunning_ || countingIn_ || grid == 0) {
        StopNow(v);
      } else {
        v.wait = ClockWait::Stop;
        v.waitBeat = NextBoundary(nextBeat_, grid);
      }
      break;
    }
    case CommandOp::Cancel: {
      // frame: whether it should sound once the wait is called off. When its boundary came
      // before the call did, that state is brought back at once.
      const bool shouldPlay = c.frame != 0;
      v.wait = ClockWait::None;
      if (shouldPlay && !v.playing) {
        if (v.followSteps > 0 && !clockRunning_) {
          v.wait = ClockWait::Start;
          v.waitFromStart = true;
          v.waitBeat = 0.0;
        } else {
          LaunchNow(v, false, timeline_.BeatAt(clockFrame_));
        }
      } else if (!shouldPlay && v.playing) {
        StopNow(v);
      }
      break;
    }
    default:
      break;
  }
  v.waitAcknowledged.store(c.sequence, std::memory_order_release);
  TellWait(v);
}

// Takes the asked settings and what the first peer that speaks says, at the render's first frame.
void VoiceMixer::BeginClockRender(uint32_t frames) {
  renderFirst_ = clockFrame_;
  double bpm = ClampBpm(askedBpm.load(std::memory_order_relaxed));
  uint32_t beatsPerBar = ClampBeatsPerBar(askedBeatsPerBar.load(std::memory_order_relaxed));
  quantize_ = askedQuantize.load(std::memory_order_relaxed);
  ClockDrive drive;
  // The peers of this render are taken once: each that drove it is told of it, and only those,
  // however the list changes meanwhile. Loaded sequentially consistent, as the token was taken:
  // a peer taken off before this render began is not seen (MixerHandOff::WaitOutRender).
  for (uint32_t i = 0; i < kMaxClockPeers; ++i) {
    ClockPeer* peer = peers[i].load(std::memory_order_seq_cst);
    renderPeers_[i] = peer;
    if (peer == nullptr) continue;
    const ClockDrive said = peer->Drive(clockFrame_, frames, rate_);
    if (said.speaks && !drive.speaks) drive = said;
  }
  if (drive.speaks) {
    bpm = ClampBpm(drive.bpm);
    beatsPerBar = ClampBeatsPerBar(drive.beatsPerBar);
  }
  timeline_.Retempo(clockFrame_, bpm);
  beatsPerBar_ = beatsPerBar;
  if (drive.speaks) {
    if (drive.running && !clockRunning_) {
      StartClock(0);
      if (drive.locates) Locate(drive.beat);
    } else if (!drive.running && clockRunning_) {
      StopClock();
    } else if (drive.locates && clockRunning_) {
      Locate(drive.beat);
    } else if (drive.locates) {
      // A source located while stopped: the clock stays stopped and shows where it now stands.
      stoppedBeat_ = drive.beat;
      stoppedPlaced_ = true;
    }
  }
}

void VoiceMixer::EndClockRender(uint32_t frames) {
  ClockSpan span;
  span.frames = frames;
  span.sampleRate = rate_;
  span.firstFrame = renderFirst_;
  span.running = clockRunning_ && !countingIn_;
  span.bpm = timeline_.bpm;
  span.beatsPerBar = beatsPerBar_;
  span.beatAtFirstFrame = clockRunning_ || stopPending_ ? timeline_.BeatAt(renderFirst_) : 0.0;
  if (startPending_) {
    span.started = true;
    span.startFrame = static_cast<uint32_t>(startedAt_ - renderFirst_);
    startPending_ = false;
  }
  if (stopPending_) {
    span.stopped = true;
    span.stopFrame = static_cast<uint32_t>(stoppedAt_ - renderFirst_);
    stopPending_ = false;
  }
  span_ = span;
  for (ClockPeer*& peer : renderPeers_) {
    if (peer != nullptr) peer->Told(span_);
    peer = nullptr;
  }
  TellClock();
}

// Fires what is due at the block's first frame and cuts the block at the next beat.
uint32_t VoiceMixer::ClockBlock(uint32_t n) {
  if (clockRunning_) {
    const uint64_t now = clockFrame_;
    uint64_t due = timeline_.FrameOf(nextBeat_);
    for (int fired = 0; due <= now; ++fired) {
      if (fired < kMostBeatsAtOnce) FireBeat(nextBeat_);
      nextBeat_ += 1.0;
      due = timeline_.FrameOf(nextBeat_);
    }
    if (due < now + n) n = static_cast<uint32_t>(due - now);
  }
  BeginFollowing();
  return n;
}

void VoiceMixer::FireBeat(double beat) {
  if (countingIn_ && beat >= 0.0) {
    countingIn_ = false;
    startPending_ = true;
    startedAt_ = clockFrame_;
  }
  if (beat < 0.0 || metronomeOn.load(std::memory_order_relaxed)) {
    StartClick(FloorMod(beat, beatsPerBar_) == 0.0);
  }
  for (Voice* v = playing_; v != nullptr;) {
    Voice* next = v->next;
    if ((v->wait == ClockWait::Launch || v->wait == ClockWait::Stop) && v->waitBeat <= beat) {
      if (v->wait == ClockWait::Launch) {
        v->followSteps = v->askedSteps.load(std::memory_order_relaxed);
        // On its own beat, or later when a locate passed over it (a peer that starts the clock
        // mid-bar, a transport moved on while the launch waited): it keeps its place on the grid
        // and comes in now, in phase, as if it had launched on its beat. Launched on the beat
        // it happens to come in on, it would stay off the bar for good.
        LaunchNow(*v, v->waitFromStart, v->waitBeat);
      } else {
        StopNow(*v);
      }
      TellWait(*v);
      LetGoIfQuiet(*v);
    }
    v = next;
  }
}

// Where the clock stands at the block's first frame, which places every follower this block.
void VoiceMixer::BeginFollowing() {
  followLive_ = clockRunning_ && !countingIn_;
  followBeat_ = followLive_ ? timeline_.BeatAt(clockFrame_) : 0.0;
}

// Places a follower where the clock says its loop stands at the block's first frame, with the
// step that makes its frames last its beats at the clock's tempo. Worked out afresh each block
// from the clock's position: the 32.32 step's rounding never adds up. Called for each voice just
// before the block mixes it (MixBlock): every voice is placed from the same block-start beat, so
// this is what a walk of its own over the voices would give, without a second trip through every
// voice's state.
void VoiceMixer::Follow(Voice& v) {
  const bool live = followLive_;
  const double beat = followBeat_;
  const uint32_t steps = v.askedSteps.load(std::memory_order_relaxed);
  if (steps != v.followSteps) {
    // A new step count keeps the loop where it stands; none lets it play on free from there.
    if (v.locked && steps > 0) v.origin = LoopOriginFor(beat, v.main.position, steps, v.frames);
    if (steps == 0) v.hasOrigin = false;
    v.followSteps = steps;
  }
  // A loop that would need a rate beyond what a buffer may play (100 to 200000 Hz) plays free.
  const uint64_t step = steps > 0 ? FollowStep(v.frames, steps, timeline_.BeatsPerFrame()) : 0;
  const bool playable = step >= minFollowStep_ && step <= maxFollowStep_;
  if (live && steps > 0 && v.playing && playable) {
    if (!v.hasOrigin) {
      v.origin = LoopOriginFor(beat, v.main.position, steps, v.frames);
      v.hasOrigin = true;
    }
    SetStep(v, step);
    v.main.position = LoopPositionAt(beat, v.origin, steps, v.frames);
    v.locked = true;
  } else if (v.locked) {
    v.locked = false;
    v.stepRate = 0;  // the step is worked out from the asked rate again
  }
}

void VoiceMixer::StartClick(bool accent) {
  clickLeft_ = static_cast<uint32_t>(kClickMilliseconds * rate_ / 1000.0);
  clickStep_ = 2.0 * std::numbers::pi * (accent ? kAccentHz : kBeatHz) / rate_;
  // A quarter period in: the click is heard from its beat's own frame.
  clickPhase_ = 0.5 * std::numbers::pi;
  clickEnvelope_ = accent ? kAccentAmplitude : kBeatAmplitude;
  // Down by 60 dB over the click's length.
  clickDecay_ = static_cast<float>(std::pow(0.001, 1.0 / std::max<uint32_t>(1, clickLeft_)));
}

void VoiceMixer::MixClick(float* out, float* clickStereo, uint32_t n) {
  const uint32_t sounding = std::min(n, clickLeft_);
  const float level = static_cast<float>(metronomeLevel.load(std::memory_order_relaxed)) / 65535.0f;
  for (uint32_t i = 0; i < sounding; ++i) {
    click_[i] = static_cast<float>(std::sin(clickPhase_)) * clickEnvelope_ * level;
    clickPhase_ += clickStep_;
    clickEnvelope_ *= clickDecay_;
  }
  clickLeft_ -= sounding;
  if (clickStereo != nullptr) {
    for (uint32_t i = 0; i < n; ++i) {
      const float c = i < sounding ? click_[i] : 0.0f;
      clickStereo[2 * i] = c;
      clickStereo[2 * i + 1] = c;
    }
    return;
  }
  for (uint32_t i = 0; i < sounding; ++i) {
    out[2 * i] = std::clamp(out[2 * i] + click_[i], -1.0f, 1.0f);
    out[2 * i + 1] = std::clamp(out[2 * i + 1] + click_[i], -1.0f, 1.0f);
  }
}

}  // namespace sound::detail
