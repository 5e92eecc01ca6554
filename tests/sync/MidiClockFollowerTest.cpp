#include "sync/MidiClockFollower.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "tests/sync/ClockSpans.h"

namespace {

using timesync::MidiClockFollower;

constexpr uint32_t kRate = 48000;
constexpr uint32_t kBlock = 256;

// A drum machine's clock: 24 a beat at a tempo that may change, each sent with a random jitter,
// and Start / Stop / Continue / Song Position at chosen times. Its clocks are fed to the
// follower by the render they fall in; the follower drives a test clock.
class Rig {
 public:
  explicit Rig(double jitterMs, uint32_t seed = 7) : jitter_(-jitterMs, jitterMs), random_(seed) {}

  void Send(uint64_t frame, std::vector<uint8_t> bytes) { queue_.push_back({frame, bytes}); }
  // Clocks at `bpm` from `beat` for `beats` beats, starting at frame `from`; returns the frame
  // after the last.
  double Clocks(double from, double bpm, int count, int64_t firstIndex) {
    const double perClock = 60.0 * kRate / (24.0 * bpm);
    for (int i = 0; i < count; ++i) {
      const double ideal = from + i * perClock;
      const double sent = ideal + jitter_(random_) * kRate / 1000.0;
      Send(static_cast<uint64_t>(std::llround(sent)), {0xF8});
      ideals_.push_back({ideal, static_cast<double>(firstIndex + i) / 24.0});
    }
    return from + count * perClock;
  }

  // Renders until `frame`; after each, `each` looks at the rig.
  template <typename Each>
  void RunTo(uint64_t frame, Each each) {
    while (clock_.Frame() < frame) {
      const uint64_t first = clock_.Frame();
      const auto firstAt = static_cast<double>(first);
      for (std::size_t i = sent_; i < queue_.size() && queue_[i].frame < first + kBlock; ++i) {
        follower_.Message(queue_[i].frame, queue_[i].bytes.data(),
                          static_cast<uint32_t>(queue_[i].bytes.size()));
        sent_ = i + 1;
      }
      const sound::ClockDrive drive = follower_.Drive(first);
      int64_t start = -1, stop = -1;
      clock_.Apply(drive, &start, &stop);
      const sound::ClockSpan span = clock_.Next(kBlock, start, stop, clock_.Beat());
      follower_.Heard(span);
      // How far the clock is from the ideal beat of each clock that fell in this render.
      for (; checked_ < ideals_.size() && ideals_[checked_].frame < firstAt + kBlock; ++checked_) {
        const double at = ideals_[checked_].frame;
        if (at < firstAt || !span.running) continue;
        const double beat = span.beatAtFirstFrame + (at - firstAt) * span.bpm / 60.0 / kRate;
        lastErrorMs_ = (beat - ideals_[checked_].beat) * 60000.0 / span.bpm;
      }
      each();
    }
  }
  void RunTo(uint64_t frame) {
    RunTo(frame, [] {});
  }

  MidiClockFollower& Follower() { return follower_; }
  synctest::TestClock& Clock() { return clock_; }
  double LastErrorMs() const { return lastErrorMs_; }

 private:
  struct Queued {
    uint64_t frame;
    std::vector<uint8_t> bytes;
  };
  struct Ideal {
    double frame;
    double beat;
  };
  std::uniform_real_distribution<double> jitter_;
  std::mt19937 random_;
  std::vector<Queued> queue_;
  std::size_t sent_ = 0;
  std::vector<Ideal> ideals_;
  std::size_t checked_ = 0;
  double lastErrorMs_ = 0.0;
  MidiClockFollower follower_{kRate};
  synctest::TestClock clock_{120.0, kRate};
};

// 100 BPM with ±1 ms of jitter: 100 ± 0.1 within two beats, and the clock within 2 ms of the
// clocks' beats; a change to 130 followed within a beat; one late clock moves nothing.
TEST(MidiClockIn, TempoFromJitteredClocks) {
  for (const uint32_t seed : {1u, 2u, 3u, 4u, 5u}) {
    Rig rig(1.0, seed);
    const double start = 1000.0;
    rig.Send(static_cast<uint64_t>(start) - 10, {0xFA});
    const double changeAt = rig.Clocks(start, 100.0, 24 * 8, 0);  // 8 beats at 100
    const double end = rig.Clocks(changeAt, 130.0, 24 * 8, 24 * 8);
    const double twoBeats = start + 2 * 60.0 / 100.0 * kRate;
    double worstAfterTwoBeats = 0.0;
    double worstErrorMs = 0.0;
    rig.RunTo(static_cast<uint64_t>(changeAt), [&] {
      const double frame = static_cast<double>(rig.Clock().Frame());
      if (frame >= twoBeats) {
        worstAfterTwoBeats = std::max(worstAfterTwoBeats, std::fabs(rig.Follower().Bpm() - 100.0));
        worstErrorMs = std::max(worstErrorMs, std::fabs(rig.LastErrorMs()));
      }
    });
    EXPECT_TRUE(rig.Clock().Running());
    EXPECT_LE(worstAfterTwoBeats, 0.1) << "seed " << seed;
    EXPECT_LE(worstErrorMs, 2.0) << "seed " << seed;

    const double oneBeat = changeAt + 60.0 / 130.0 * kRate;
    double worstAfterChange = 0.0;
    double worstChangeErrorMs = 0.0;
    rig.RunTo(static_cast<uint64_t>(end), [&] {
      const auto frame = static_cast<double>(rig.Clock().Frame());
      if (frame >= oneBeat)
        worstAfterChange = std::max(worstAfterChange, std::fabs(rig.Follower().Bpm() - 130.0));
      // The clock's phase settles over the beat after that.
      if (frame >= oneBeat + 60.0 / 130.0 * kRate)
        worstChangeErrorMs = std::max(worstChangeErrorMs, std::fabs(rig.LastErrorMs()));
    });
    std::printf(
        "seed %u: after two beats at 100 within %.3f BPM, clock within %.2f ms; a beat "
        "after the change to 130 within %.3f BPM, two beats after it the clock within "
        "%.2f ms\n",
        seed, worstAfterTwoBeats, worstErrorMs, worstAfterChange, worstChangeErrorMs);
    EXPECT_LE(worstAfterChange, 0.5) << "seed " << seed;
    EXPECT_LE(worstChangeErrorMs, 2.0) << "seed " << seed;
  }
}

TEST(MidiClockIn, OneLateClockMovesNothing) {
  Rig rig(0.0);
  rig.Send(0, {0xFA});
  const double perClock = 60.0 * kRate / (24.0 * 100.0);
  double at = rig.Clocks(100.0, 100.0, 72, 0);
  rig.Send(static_cast<uint64_t>(at + 10.0 * kRate / 1000), {0xF8});  // 10 ms late
  at = rig.Clocks(at + perClock, 100.0, 48, 73);
  double worst = 0.0;
  rig.RunTo(static_cast<uint64_t>(100.0 + 72 * perClock) - 300);
  rig.RunTo(static_cast<uint64_t>(at),
            [&] { worst = std::max(worst, std::fabs(rig.Follower().Bpm() - 100.0)); });
  EXPECT_LE(worst, 0.01);
}

// Start at the first clock after it, Stop where it is, Song Position then Continue from there.
TEST(MidiClockIn, StartStopContinueAndSongPosition) {
  Rig rig(0.0);
  const double perClock = 60.0 * kRate / (24.0 * 120.0);  // 1000 frames
  double at = rig.Clocks(0.0, 120.0, 48, 0);              // clocks while stopped: tempo only
  rig.RunTo(static_cast<uint64_t>(at));
  EXPECT_FALSE(rig.Clock().Running());
  EXPECT_NEAR(rig.Follower().Bpm(), 120.0, 1e-6);
  rig.Send(static_cast<uint64_t>(at) - 500, {0xFA});
  at = rig.Clocks(at, 120.0, 96, 0);
  rig.RunTo(static_cast<uint64_t>(at) - 200);
  EXPECT_TRUE(rig.Clock().Running());
  EXPECT_NEAR(rig.Clock().Beat(), 95.0 / 24 + 800.0 / perClock / 24, 0.01);

  rig.Send(static_cast<uint64_t>(at), {0xFC});
  at = rig.Clocks(at, 120.0, 24, 0);
  rig.RunTo(static_cast<uint64_t>(at));
  EXPECT_FALSE(rig.Clock().Running());
  rig.Send(static_cast<uint64_t>(at), {0xF2, 32, 0});  // sixteenth 32: beat 8
  at = rig.Clocks(at + 100, 120.0, 12, 0);
  rig.RunTo(static_cast<uint64_t>(at));
  EXPECT_FALSE(rig.Clock().Running());
  EXPECT_DOUBLE_EQ(rig.Clock().Beat(), 8.0);
  rig.Send(static_cast<uint64_t>(at), {0xFB});
  at = rig.Clocks(at + 100, 120.0, 48, 192);
  rig.RunTo(static_cast<uint64_t>(at) - 200);
  EXPECT_TRUE(rig.Clock().Running());
  EXPECT_NEAR(rig.Clock().Beat(), 8.0 + 47.0 / 24 + 800.0 / perClock / 24, 0.01);
}

// Clocks that stop for more than a second: the follower falls silent and the clock runs on at
// its last tempo; when they come back the clock is joined where it is, without a jump.
TEST(MidiClockIn, SilenceHoldsTheTempo) {
  Rig rig(0.0);
  rig.Send(0, {0xFA});
  double at = rig.Clocks(100.0, 90.0, 96, 0);
  rig.RunTo(static_cast<uint64_t>(at));
  EXPECT_FALSE(rig.Follower().Silent());
  rig.RunTo(static_cast<uint64_t>(at + 1.2 * kRate));
  EXPECT_TRUE(rig.Follower().Silent());
  EXPECT_FALSE(rig.Follower().Drive(rig.Clock().Frame()).speaks);
  EXPECT_TRUE(rig.Clock().Running());
  const double held = rig.Clock().Beat();
  rig.RunTo(static_cast<uint64_t>(at + 2.0 * kRate));
  EXPECT_NEAR(rig.Clock().Beat() - held, 0.8 * 1.5, 0.01);  // ran on at 90
  const double before = rig.Clock().Beat();
  const uint64_t back = rig.Clock().Frame() + 10;
  at = rig.Clocks(static_cast<double>(back), 90.0, 48, 0);
  bool jumped = false;
  double last = before;
  rig.RunTo(static_cast<uint64_t>(at), [&] {
    jumped = jumped || std::fabs(rig.Clock().Beat() - last) > 0.02;
    last = rig.Clock().Beat();
  });
  EXPECT_FALSE(rig.Follower().Silent());
  EXPECT_FALSE(jumped) << "the clock jumped when the clocks came back";
}

}  // namespace
