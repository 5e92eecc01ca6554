// The clock inside the mixer, rendered offline: quantized launches land on the boundary's exact
// frame, following loops keep to the clock's position for ten minutes and through tempo changes,
// a stop and resume comes back in phase, a loop of three steps runs its own cycle against 4/4,
// and the count-in and metronome click on the beats.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <vector>

#include "sound/render/ClockTimeline.h"
#include "tests/sound/SoundTestKit.h"

namespace {

using sound::Quantize;
using soundtest::BufferPtr;
using soundtest::DevicePtr;

constexpr uint32_t kRate = 44100;
constexpr double kFramesPerBeatAt120 = 22050.0;

// A mono 16-bit loop of `frames` frames: full scale at the frames given, silence elsewhere.
std::vector<int16_t> Impulses(uint32_t frames, std::initializer_list<uint32_t> at) {
  std::vector<int16_t> samples(frames, 0);
  for (uint32_t frame : at) samples[frame] = 32767;
  return samples;
}

std::vector<int16_t> Constant(uint32_t frames) {
  return std::vector<int16_t>(frames, 16384);
}

// An offline device at 44100 Hz with loops on it, rendered in periods of a chosen length.
class ClockRig {
 public:
  ClockRig() : device_(soundtest::Offline(kRate)) {}

  sound::SoundDevice& Device() { return *device_; }

  // A loop panned hard to one side (0 left, 1 right), following the clock with `steps`.
  sound::SoundBuffer& Loop(const std::vector<int16_t>& samples, int side, uint32_t steps) {
    const sound::WaveFormatEx format = soundtest::Format(sound::WAVE_FORMAT_PCM, 16, 1, kRate);
    buffers_.push_back(soundtest::Filled(*device_, format, soundtest::Pcm16(samples)));
    sound::SoundBuffer& buffer = *buffers_.back();
    buffer.SetPan(side == 0 ? sound::DSBPAN_LEFT : sound::DSBPAN_RIGHT);
    buffer.Port()->Follow(steps);
    return buffer;
  }

  uint64_t Frame() const { return frame_; }

  // Renders up to `until` in periods of `period` frames; `before` runs before each period with
  // its first frame, `heard` after it with the period's stereo frames.
  void RenderUntil(uint64_t until, uint32_t period,
                   const std::function<void(uint64_t)>& before = {},
                   const std::function<void(uint64_t, const float*, uint32_t)>& heard = {}) {
    std::vector<float> out(std::size_t{period} * 2);
    while (frame_ < until) {
      const auto n = static_cast<uint32_t>(std::min<uint64_t>(period, until - frame_));
      if (before) before(frame_);
      device_->Render(out.data(), n);
      if (heard) heard(frame_, out.data(), n);
      frame_ += n;
    }
  }

  // Renders and keeps every frame.
  std::vector<float> Record(uint64_t until, uint32_t period,
                            const std::function<void(uint64_t)>& before = {}) {
    std::vector<float> all;
    RenderUntil(until, period, before, [&all](uint64_t, const float* out, uint32_t n) {
      all.insert(all.end(), out, out + std::size_t{n} * 2);
    });
    return all;
  }

 private:
  DevicePtr device_;
  std::vector<BufferPtr> buffers_;
  uint64_t frame_ = 0;
};

// The first frame of one side at or after `from` that is not silent; -1 when none is.
int64_t FirstSound(const std::vector<float>& stereo, int side, std::size_t from = 0) {
  for (std::size_t i = from; i < stereo.size() / 2; ++i) {
    if (std::fabs(stereo[2 * i + side]) > 1e-7f) return static_cast<int64_t>(i);
  }
  return -1;
}

// Where a resampled impulse peaks on one side near `expected`: the largest sample within
// `reach` frames, placed between its neighbours by a parabola. NaN when nothing sounds there.
double PeakNear(const std::vector<float>& stereo, uint64_t firstFrame, int side, double expected,
                int reach = 48) {
  const auto frames = static_cast<int64_t>(stereo.size() / 2);
  const auto centre =
      static_cast<int64_t>(std::llround(expected)) - static_cast<int64_t>(firstFrame);
  int64_t best = -1;
  float bestValue = 0.05f;
  for (int64_t i = std::max<int64_t>(1, centre - reach);
       i <= std::min<int64_t>(frames - 2, centre + reach); ++i) {
    const float v = stereo[2 * i + side];
    if (v > bestValue) {
      bestValue = v;
      best = i;
    }
  }
  if (best < 0) return std::nan("");
  const double a = stereo[2 * (best - 1) + side];
  const double b = stereo[2 * best + side];
  const double c = stereo[2 * (best + 1) + side];
  const double denominator = a - 2.0 * b + c;
  const double offset = denominator != 0.0 ? 0.5 * (a - c) / denominator : 0.0;
  return static_cast<double>(firstFrame) + static_cast<double>(best) + offset;
}

TEST(ClockTimeline, PositionStaysAcrossATempoChangeAndFramesOfBeatsInvertIt) {
  sound::detail::ClockTimeline t;
  t.rate = kRate;
  t.Anchor(1000, -4.0);
  EXPECT_EQ(t.FrameOf(0.0), 1000u + 88200u);
  EXPECT_DOUBLE_EQ(t.BeatAt(1000 + 88200), 0.0);
  t.Retempo(123457, 97.3);
  const double at = (123457.0 - 1000.0) / kFramesPerBeatAt120 - 4.0;
  EXPECT_NEAR(t.BeatAt(123457), at, 1e-12);
  const uint64_t frame = t.FrameOf(8.0);
  EXPECT_GE(t.BeatAt(frame), 8.0 - 1e-9);
  EXPECT_LT(t.BeatAt(frame - 1), 8.0);
}

struct LaunchCase {
  Quantize quantize;
  uint64_t boundary;  // the frame of the first boundary after frame 1028
};

class QuantizedLaunch : public ::testing::TestWithParam<LaunchCase> {};

// The clock starts at frame 0; one loop is asked to launch early, in the period at frame 1028,
// the other in the last period before the boundary: both begin on the boundary's frame, which no
// period starts on.
TEST_P(QuantizedLaunch, LaunchesAskedInDifferentBlocksStartOnTheSameBoundaryFrame) {
  const LaunchCase c = GetParam();
  constexpr uint32_t kPeriod = 257;
  ClockRig rig;
  rig.Device().Port().SetClockQuantize(c.quantize);
  sound::SoundBuffer& early = rig.Loop(Constant(88200), 0, 4);
  sound::SoundBuffer& late = rig.Loop(Constant(88200), 1, 4);
  const uint64_t lastPeriod = (c.boundary - 1) / kPeriod * kPeriod;
  ASSERT_NE(c.boundary % kPeriod, 0u);
  rig.Device().Port().StartClock(0);
  const std::vector<float> out = rig.Record(c.boundary + 2000, kPeriod, [&](uint64_t frame) {
    if (frame == 1028) early.Port()->PlayOnBoundary(true);
    if (frame == lastPeriod) late.Port()->PlayOnBoundary(true);
  });
  EXPECT_EQ(FirstSound(out, 0), static_cast<int64_t>(c.boundary));
  EXPECT_EQ(FirstSound(out, 1), static_cast<int64_t>(c.boundary));
}

INSTANTIATE_TEST_SUITE_P(Grid, QuantizedLaunch,
                         ::testing::Values(LaunchCase{Quantize::Beat, 22050},
                                           LaunchCase{Quantize::Bar, 88200},
                                           LaunchCase{Quantize::TwoBars, 176400},
                                           LaunchCase{Quantize::FourBars, 352800}));

TEST(QuantizedLaunchOff, StartsAtOnceAndStopsAtOnce) {
  ClockRig rig;
  rig.Device().Port().SetClockQuantize(Quantize::Off);
  sound::SoundBuffer& loop = rig.Loop(Constant(88200), 0, 4);
  rig.Device().Port().StartClock(0);
  const std::vector<float> out = rig.Record(30000, 300, [&](uint64_t frame) {
    if (frame == 3000) loop.Port()->PlayOnBoundary(true);
    if (frame == 20100) loop.Port()->StopOnBoundary();
  });
  EXPECT_EQ(FirstSound(out, 0), 3000);
  // The stop fades out over the mixer's 5 ms from the frame it was asked at.
  EXPECT_GT(std::fabs(out[2 * 20100]), 0.0f);
  EXPECT_EQ(FirstSound(out, 0, 20100 + soundtest::FadeFrames(kRate) + 1), -1);
}

TEST(QuantizedLaunchWaits, ASecondPressCallsOffAWaitingLaunchAndStop) {
  ClockRig rig;
  sound::SoundBuffer& loop = rig.Loop(Constant(88200), 0, 4);
  rig.Device().Port().StartClock(0);
  std::vector<float> out = rig.Record(200000, 500, [&](uint64_t frame) {
    if (frame == 1000) loop.Port()->PlayOnBoundary(true);
    if (frame == 2000) {
      EXPECT_EQ(loop.Port()->Following().wait, sound::ClockWait::Launch);
      EXPECT_TRUE(loop.Port()->Following().placed);
      EXPECT_DOUBLE_EQ(loop.Port()->Following().waitBeat, 4.0);
      loop.Port()->CancelWait(false);
    }
  });
  EXPECT_EQ(FirstSound(out, 0), -1) << "a called-off launch still played";
  EXPECT_EQ(loop.Port()->Following().wait, sound::ClockWait::None);

  // Launched at bar 3, asked to stop, called off: it plays on through bar 4's boundary.
  out = rig.Record(rig.Frame() + 200000, 500, [&](uint64_t frame) {
    if (frame == 200000) loop.Port()->PlayOnBoundary(true);
    if (frame == 270000) loop.Port()->StopOnBoundary();
    if (frame == 280000) loop.Port()->CancelWait(true);
  });
  EXPECT_EQ(FirstSound(out, 0), 264600 - 200000);
  EXPECT_GT(std::fabs(out[2 * (352800 + 1000 - 200000)]), 0.1f) << "a called-off stop stopped";
  EXPECT_TRUE(loop.Port()->Following().sounding);
}

// Two impulse loops of 88200 and 54441 frames, each following at 4 steps and 120 BPM, launched
// together on bar 1: every onset of each over ten minutes lies within a frame of k x 2 s.
TEST(ClockFollowing, TwoLoopsStayWithinAFrameOfTheirIdealStartsOverTenMinutes) {
  ClockRig rig;
  sound::SoundBuffer& two = rig.Loop(Impulses(88200, {0}), 0, 4);
  sound::SoundBuffer& odd = rig.Loop(Impulses(54441, {0}), 1, 4);
  two.Port()->PlayOnBoundary(true);
  odd.Port()->PlayOnBoundary(true);
  rig.Device().Port().StartClock(0);
  constexpr uint64_t kTenMinutes = uint64_t{kRate} * 600;
  double worst[2] = {0.0, 0.0};
  double last[2] = {0.0, 0.0};
  int onsets = 0;
  std::vector<float> window;
  uint64_t windowFirst = 0;
  // Keeps the 256 frames around each ideal onset (every 88200 frames, the first faded in).
  rig.RenderUntil(kTenMinutes + 1000, 256, {}, [&](uint64_t first, const float* out, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
      const uint64_t frame = first + i;
      const uint64_t k = (frame + 128) / 88200;
      if (k == 0) continue;
      const uint64_t ideal = k * 88200;
      if (frame + 128 == ideal) {
        window.clear();
        windowFirst = frame;
      }
      window.push_back(out[2 * i]);
      window.push_back(out[2 * i + 1]);
      if (frame == ideal + 127) {
        for (int side = 0; side < 2; ++side) {
          const double peak = PeakNear(window, windowFirst, side, static_cast<double>(ideal));
          ASSERT_FALSE(std::isnan(peak)) << "no onset near frame " << ideal << " side " << side;
          last[side] = peak - static_cast<double>(ideal);
          worst[side] = std::max(worst[side], std::fabs(last[side]));
        }
        ++onsets;
      }
    }
  });
  std::printf(
      "[ figure ] after 10 min of rendering (%d onsets each): 88200-frame loop %.3f "
      "frames, 54441-frame loop %.3f frames from ideal; between them %.3f frames; worst "
      "%.3f and %.3f\n",
      onsets, last[0], last[1], last[1] - last[0], worst[0], worst[1]);
  EXPECT_EQ(onsets, 300);
  EXPECT_LT(worst[0], 1.0);
  EXPECT_LT(worst[1], 1.0);
}

// A tempo change at a period that starts inside a mixer block: both loops keep their onsets
// together and on the beats the clock's position gives after the change.
TEST(ClockFollowing, TempoChangeInsideABlockKeepsBothInPhase) {
  ClockRig rig;
  sound::SoundBuffer& two = rig.Loop(Impulses(88200, {0}), 0, 4);
  sound::SoundBuffer& odd = rig.Loop(Impulses(54441, {0}), 1, 4);
  two.Port()->PlayOnBoundary(true);
  odd.Port()->PlayOnBoundary(true);
  rig.Device().Port().StartClock(0);
  constexpr uint64_t kChange = 269500;  // a period's start, 189 frames into a mixer block
  constexpr double kNewBpm = 97.3;
  const std::vector<float> out = rig.Record(kChange + 30 * kRate, 700, [&](uint64_t frame) {
    if (frame == kChange) rig.Device().Port().SetClockTempo(kNewBpm);
  });
  const double beatAtChange = kChange / kFramesPerBeatAt120;
  const double framesPerBeat = 60.0 * kRate / kNewBpm;
  int checked = 0;
  for (double beat = 16.0;; beat += 4.0) {
    const double ideal = kChange + (beat - beatAtChange) * framesPerBeat;
    if (ideal + 100 > static_cast<double>(out.size() / 2)) break;
    const double left = PeakNear(out, 0, 0, ideal);
    const double right = PeakNear(out, 0, 1, ideal);
    EXPECT_NEAR(left, ideal, 1.0) << "beat " << beat;
    EXPECT_NEAR(right, ideal, 1.0) << "beat " << beat;
    EXPECT_NEAR(right, left, 1.0) << "beat " << beat;
    ++checked;
  }
  EXPECT_GE(checked, 7);
}

// Stopped on a bar and resumed two bars later, the loop comes back where it would have been had
// it played on unheard: its onsets (a quarter into the loop) stay on k bars + one beat.
TEST(ClockFollowing, StopAndResumeComeBackInPhase) {
  ClockRig rig;
  sound::SoundBuffer& loop = rig.Loop(Impulses(88200, {22050}), 0, 4);
  loop.Port()->PlayOnBoundary(true);
  rig.Device().Port().StartClock(0);
  const std::vector<float> out = rig.Record(10 * 88200, 500, [&](uint64_t frame) {
    if (frame == 100000) loop.Port()->StopOnBoundary();       // stops at bar 3 (frame 176400)
    if (frame == 300000) loop.Port()->PlayOnBoundary(false);  // resumes at bar 5 (frame 352800)
  });
  for (double bar : {0.0, 1.0}) {
    EXPECT_NEAR(PeakNear(out, 0, 0, bar * 88200.0 + 22050), bar * 88200.0 + 22050, 1.0);
  }
  EXPECT_GE(FirstSound(out, 0, 176400 + soundtest::FadeFrames(kRate) + 1), 352800)
      << "silent from the stop's fade to the resume's boundary";
  for (int bar = 4; bar < 10; ++bar) {
    const double ideal = bar * 88200.0 + 22050;
    EXPECT_NEAR(PeakNear(out, 0, 0, ideal), ideal, 1.0) << "bar " << bar;
  }
}

// Three steps against 4/4: launched on bar 2, the loop comes round every three beats from there,
// through the bars' own boundaries.
TEST(ClockFollowing, ThreeStepsInFourFourRunTheirOwnCycle) {
  ClockRig rig;
  // 50000 frames stretched over three beats; the impulse a fifth into it.
  sound::SoundBuffer& three = rig.Loop(Impulses(50000, {10000}), 0, 3);
  sound::SoundBuffer& bar = rig.Loop(Impulses(88200, {0}), 1, 4);
  bar.Port()->PlayOnBoundary(true);
  rig.Device().Port().StartClock(0);
  const std::vector<float> out = rig.Record(12 * 88200, 512, [&](uint64_t frame) {
    if (frame == 1024) three.Port()->PlayOnBoundary(true);
  });
  for (int k = 0; k < 14; ++k) {
    const double beat = 4.0 + 3.0 * k + 3.0 * 10000 / 50000;
    const double ideal = beat * kFramesPerBeatAt120;
    EXPECT_NEAR(PeakNear(out, 0, 0, ideal), ideal, 1.0) << "cycle " << k;
  }
  for (int k = 1; k < 12; ++k) {
    EXPECT_NEAR(PeakNear(out, 0, 1, k * 88200.0), k * 88200.0, 1.0) << "bar " << k;
  }
}

// Renders with the metronome apart and tells the frames at which a click starts.
std::vector<int64_t> ClickStarts(sound::SoundDevice& device, uint64_t frames,
                                 const std::function<void(uint64_t)>& after = {}) {
  std::vector<float> mix(512 * 2);
  std::vector<float> click(512 * 2);
  std::vector<int64_t> starts;
  bool sounding = false;
  int64_t quiet = 0;
  for (uint64_t done = 0; done < frames; done += 512) {
    device.Render(mix.data(), click.data(), 512);
    for (uint32_t i = 0; i < 512; ++i) {
      const bool loud = std::fabs(click[2 * i]) > 1e-6f;
      if (loud && !sounding && quiet > 100) starts.push_back(static_cast<int64_t>(done + i));
      if (loud && starts.empty()) starts.push_back(static_cast<int64_t>(done + i));
      sounding = loud || (sounding && quiet < 100);
      quiet = loud ? 0 : quiet + 1;
    }
    if (after) after(done + 512);
  }
  return starts;
}

TEST(ClockCountIn, ABarCountedInClicksEachBeatBeforeBarOneAndTheLoopStartsOnIt) {
  ClockRig rig;
  sound::SoundBuffer& loop = rig.Loop(Constant(88200), 0, 4);
  loop.Port()->PlayOnBoundary(true);
  rig.Device().Port().StartClock(1);
  const std::vector<int64_t> clicks = ClickStarts(rig.Device(), 512 * 512, [&](uint64_t frame) {
    if (frame != 512) return;
    EXPECT_TRUE(rig.Device().Port().ReadClock().countingIn);
    EXPECT_EQ(loop.Port()->Following().wait, sound::ClockWait::Launch);
    EXPECT_DOUBLE_EQ(loop.Port()->Following().waitBeat, 0.0);
    EXPECT_FALSE(loop.Port()->Following().sounding);
  });
  // The metronome is off: only the count-in clicks.
  EXPECT_EQ(clicks, (std::vector<int64_t>{0, 22050, 44100, 66150}));
  const sound::ClockReading reading = rig.Device().Port().ReadClock();
  EXPECT_TRUE(reading.running);
  EXPECT_FALSE(reading.countingIn);
  EXPECT_NEAR(reading.beat, (512.0 * 512) / kFramesPerBeatAt120 - 4.0, 1e-9);
  EXPECT_TRUE(loop.Port()->Following().sounding);
}

TEST(ClockMetronome, ClicksOnEveryBeatWhenOnAndNotWhenOff) {
  ClockRig rig;
  rig.Device().Port().SetMetronome(true, 65535);
  rig.Device().Port().StartClock(0);
  EXPECT_EQ(ClickStarts(rig.Device(), 4 * 22050 + 100),
            (std::vector<int64_t>{0, 22050, 44100, 66150, 88200}));
  rig.Device().Port().SetMetronome(false, 65535);
  ClickStarts(rig.Device(), 2048);  // the click of the last beat dies away
  EXPECT_TRUE(ClickStarts(rig.Device(), 4 * 22050).empty());
}

// The clock's stop silences its followers; its next start brings them in together on bar 1.
TEST(ClockStop, FollowersFallSilentAndComeBackTogetherOnTheNextStart) {
  ClockRig rig;
  sound::SoundBuffer& a = rig.Loop(Impulses(88200, {22050}), 0, 4);
  sound::SoundBuffer& b = rig.Loop(Impulses(54441, {0}), 1, 3);
  a.Port()->PlayOnBoundary(true);
  rig.Device().Port().StartClock(0);
  std::vector<float> out = rig.Record(100000, 500, [&](uint64_t frame) {
    if (frame == 30000) b.Port()->PlayOnBoundary(true);  // at bar 2
  });
  rig.Device().Port().StopClock();
  out = rig.Record(rig.Frame() + 20000, 500);
  EXPECT_EQ(a.Port()->Following().wait, sound::ClockWait::Start);
  EXPECT_EQ(b.Port()->Following().wait, sound::ClockWait::Start);
  EXPECT_FALSE(rig.Device().Port().ReadClock().running);
  EXPECT_EQ(FirstSound(out, 0, soundtest::FadeFrames(kRate) + 1), -1);
  EXPECT_EQ(FirstSound(out, 1, soundtest::FadeFrames(kRate) + 1), -1);
  rig.Device().Port().SetClockTempo(90.0);
  rig.Device().Port().StartClock(0);
  const uint64_t first = rig.Frame();
  out = rig.Record(first + 2 * kRate * 8 / 3, 500);
  const auto start = static_cast<double>(first);
  const double framesPerBeat = 60.0 * kRate / 90.0;
  EXPECT_NEAR(PeakNear(out, first, 0, start + framesPerBeat), start + framesPerBeat, 1.0);
  EXPECT_NEAR(PeakNear(out, first, 1, start + 3 * framesPerBeat), start + 3 * framesPerBeat, 1.0);
}

// A loop that stops following plays on from where it stands at its own rate.
TEST(ClockFollowingEnds, ALoopThatStopsFollowingPlaysOnAtItsOwnRate) {
  ClockRig rig;
  sound::SoundBuffer& loop = rig.Loop(Impulses(44100, {0}), 0, 4);  // at 120 BPM: half speed
  loop.SetFrequency(kRate);
  loop.Port()->PlayOnBoundary(true);
  rig.Device().Port().StartClock(0);
  rig.RenderUntil(88200 + 10000, 500);  // one pass, 10000 frames into the second
  loop.Port()->Follow(0);
  // At its own rate it is 5000 source frames into the pass: the next onset 39100 frames on.
  const uint64_t from = rig.Frame();
  const std::vector<float> out = rig.Record(from + 50000, 500);
  const double onset = static_cast<double>(from) + 39100.0;
  EXPECT_NEAR(PeakNear(out, from, 0, onset), onset, 1.0);
}

// A loop that would have to play faster than any buffer may (10 s in one beat at 300 BPM: over
// 2 MHz) is launched on its boundary and plays free at its own rate, rather than jumping.
TEST(ClockFollowingOutOfRange, ALoopBeyondTheRatesABufferMayPlayPlaysFree) {
  ClockRig rig;
  sound::SoundBuffer& loop = rig.Loop(Impulses(441000, {1000}), 0, 1);
  rig.Device().Port().SetClockTempo(300.0);
  rig.Device().Port().SetClockQuantize(Quantize::Beat);
  rig.Device().Port().StartClock(0);
  const std::vector<float> out = rig.Record(40000, 500, [&](uint64_t frame) {
    if (frame == 1000) loop.Port()->PlayOnBoundary(true);  // the next beat: frame 8820
  });
  // Following, its impulse would come 20 frames after the beat.
  EXPECT_NEAR(PeakNear(out, 0, 0, 8820.0 + 1000.0), 8820.0 + 1000.0, 0.01);
  EXPECT_TRUE(std::isnan(PeakNear(out, 0, 0, 8840.0, 10)));
}

// A peer that locates the clock once, at a render it is told of, by a given number of beats.
class LocatingPeer : public sound::ClockPeer {
 public:
  LocatingPeer(uint64_t atFrame, double byBeats) : atFrame_(atFrame), byBeats_(byBeats) {}
  sound::ClockDrive Drive(uint64_t firstFrame, uint32_t, uint32_t) override {
    sound::ClockDrive drive;
    if (firstFrame != atFrame_) return drive;
    drive.speaks = true;
    drive.running = true;
    drive.bpm = 120.0;
    drive.locates = true;
    drive.beat = static_cast<double>(firstFrame) / kFramesPerBeatAt120 + byBeats_;
    return drive;
  }
  void Told(const sound::ClockSpan& span) override { spans.push_back(span); }
  std::vector<sound::ClockSpan> spans;

 private:
  uint64_t atFrame_;
  double byBeats_;
};

// A locate by a peer moves a following loop to where the new position says, crossing over to it
// with the mixer's fade instead of jumping: no step larger than the tone's own.
TEST(ClockPeers, ALocateMovesFollowersThereWithoutAClick) {
  ClockRig rig;
  const std::vector<int16_t> tone = soundtest::Cosine16(100.0, 88200, 0.5);  // 441 Hz
  sound::SoundBuffer& loop = rig.Loop(tone, 0, 4);
  loop.Port()->PlayOnBoundary(true);
  LocatingPeer peer(50000, 0.37);
  ASSERT_TRUE(rig.Device().Port().AddClockPeer(&peer));
  rig.Device().Port().StartClock(0);
  const std::vector<float> out = rig.Record(100000, 500);
  rig.Device().Port().RemoveClockPeer(&peer);
  const std::vector<float> left = soundtest::Side(out, 0);
  const float toneStep = 2.0f * static_cast<float>(M_PI) / 100.0f * 0.5f;
  const std::vector<float> around(left.begin() + 49000, left.begin() + 52000);
  EXPECT_LT(soundtest::MaxStep(around), toneStep * 1.5f) << "a click at the locate";
  // After the locate the loop stands 0.37 beats further on: its phase there says so.
  const double shift = 0.37 * kFramesPerBeatAt120;  // source frames (a frame a frame at 4 steps)
  for (std::size_t frame : {60000u, 80000u}) {
    const double expected =
        0.5 * std::cos(2.0 * M_PI * (static_cast<double>(frame) + shift) / 100.0);
    EXPECT_NEAR(left[frame], expected, 0.01) << frame;
  }
  ASSERT_FALSE(peer.spans.empty());
  EXPECT_EQ(peer.spans.back().firstFrame + peer.spans.back().frames, 100000u);
}

// A launch waiting for its boundary when a peer moves the clock past it keeps its place on the
// grid: the loop's downbeat is heard on the clock's bars afterwards, not on whatever beat came
// first after the move. Cases: a peer that starts the clock and places it mid-bar at once (a
// Link session joined mid-bar), and one that moves a running clock on by 6.5 beats while the
// launch waits for the next bar.
TEST(ClockPeers, ALaunchPassedOverByALocateKeepsToTheBars) {
  struct Case {
    const char* what;
    bool clockStartedHere;  // else the peer's drive starts it
    uint64_t playAt;        // the frame PLAY is pressed at
    uint64_t locateAt;
    double byBeats;  // the peer's beat there: the frame's beat at 120 BPM from 0, plus this
  };
  const Case cases[] = {
      {"a peer starting the clock at beat 1.3", false, 0, 0, 1.3},
      {"a locate 6.5 beats on while the launch waits", true, 30000, 50000, 6.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ClockRig rig;
    sound::SoundBuffer& loop = rig.Loop(Impulses(88200, {0}), 0, 4);
    LocatingPeer peer(c.locateAt, c.byBeats);
    ASSERT_TRUE(rig.Device().Port().AddClockPeer(&peer));
    if (c.playAt == 0) loop.Port()->PlayOnBoundary(true);
    if (c.clockStartedHere) rig.Device().Port().StartClock(0);
    const std::vector<float> out = rig.Record(500000, 500, [&](uint64_t frame) {
      if (frame == c.playAt && c.playAt != 0) loop.Port()->PlayOnBoundary(true);
    });
    rig.Device().Port().RemoveClockPeer(&peer);
    // The clock's beat at a frame after the locate, and the frames of its bars from there.
    const auto beatAt = [&](double frame) { return frame / kFramesPerBeatAt120 + c.byBeats; };
    std::vector<double> bars;
    for (double bar = 4.0 * std::ceil(beatAt(static_cast<double>(c.locateAt)) / 4.0);; bar += 4.0) {
      const double frame = (bar - c.byBeats) * kFramesPerBeatAt120;
      if (frame > 490000.0) break;
      bars.push_back(frame);
    }
    ASSERT_GE(bars.size(), 4u);
    // Every impulse heard lies on one of those bars, and each bar has its impulse.
    std::size_t heard = 0;
    for (std::size_t i = 0; i < out.size() / 2; ++i) {
      if (out[2 * i] < 0.3f) continue;
      const double peak = PeakNear(out, 0, 0, static_cast<double>(i), 16);
      double nearest = 1e9;
      for (double bar : bars) nearest = std::min(nearest, std::fabs(peak - bar));
      EXPECT_LT(nearest, 1.0) << "an impulse at frame " << peak << ", beat " << beatAt(peak)
                              << ", off the clock's bars";
      ++heard;
      i += 1000;
    }
    EXPECT_EQ(heard, bars.size());
  }
}

}  // namespace
