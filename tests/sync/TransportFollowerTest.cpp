#include "sync/TransportFollower.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/sync/ClockSpans.h"

namespace {

using timesync::BarBeatTickOf;
using timesync::TransportFollower;
using timesync::TransportSample;

constexpr uint32_t kRate = 48000;
constexpr uint32_t kPeriod = 256;

// A timebase master: its position advances `beatsPerSecond` while it rolls, and it states `bpm`.
struct Master {
  double bpm = 120.0;
  double beatsPerSecond = 2.0;
  bool rolling = false;
  uint64_t frame = 0;
  double beat = 0.0;
  bool bbt = true;

  TransportSample Sample() const {
    TransportSample s;
    s.rolling = rolling;
    s.frameRate = kRate;
    s.frame = frame;
    s.bbtValid = bbt;
    const timesync::BarBeatTick t = BarBeatTickOf(beat, 4, 1920.0);
    s.bar = t.bar;
    s.beat = t.beat;
    s.tick = t.tick;
    s.beatsPerBar = 4.0;
    s.bpm = bpm;
    return s;
  }
  void Advance() {
    if (!rolling) return;
    frame += kPeriod;
    beat += beatsPerSecond * kPeriod / kRate;
  }
};

// One period: the follower drives the test clock, the clock renders and is heard.
struct Rig {
  TransportFollower follower;
  synctest::TestClock clock{100.0, kRate};
  sound::ClockDrive last;

  void Period(Master& master) {
    last = follower.Drive(master.Sample(), clock.Frame(), kPeriod);
    int64_t start = -1, stop = -1;
    clock.Apply(last, &start, &stop);
    follower.Heard(clock.Next(kPeriod, start, stop, clock.Beat()));
    master.Advance();
  }
};

struct FollowCase {
  const char* name;
  double statedBpm;
  double beatsPerSecond;  // what its position really does
  double expectedBpm;
};

class FollowTable : public ::testing::TestWithParam<FollowCase> {};

// The clock runs where the master's beats are, at the rate they advance, a tick or less apart.
TEST_P(FollowTable, ClockStaysOnTheMastersBeat) {
  const FollowCase c = GetParam();
  Master master;
  master.bpm = c.statedBpm;
  master.beatsPerSecond = c.beatsPerSecond;
  master.beat = 7.25;
  Rig rig;
  rig.Period(master);
  EXPECT_FALSE(rig.clock.Running());
  EXPECT_DOUBLE_EQ(rig.clock.Beat(), master.beat);  // placed where the stopped master stands
  master.rolling = true;
  double worst = 0.0;
  for (int i = 0; i < 1000; ++i) {
    rig.Period(master);
    if (i > 100) worst = std::max(worst, std::fabs(rig.clock.Beat() - master.beat));
  }
  EXPECT_TRUE(rig.clock.Running());
  EXPECT_NEAR(rig.follower.MeasuredBpm(), c.expectedBpm, 0.01) << c.name;
  EXPECT_NEAR(rig.last.bpm, c.expectedBpm, 0.1) << c.name;  // with the phase lock's pull
  // The master publishes whole ticks: its own position is up to one tick behind its beat.
  EXPECT_LT(worst, 2.0 / 1920) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Masters, FollowTable,
                         ::testing::Values(FollowCase{"exact", 140.0, 140.0 / 60, 140.0},
                                           FollowCase{"slow arithmetic", 140.0, 2.25, 135.0},
                                           FollowCase{"fractional", 97.31, 97.31 / 60, 97.31}),
                         [](const ::testing::TestParamInfo<FollowCase>& param) {
                           std::string n = param.param.name;
                           for (char& ch : n)
                             if (ch == ' ') ch = '_';
                           return n;
                         });

// A relocation while rolling moves the clock at once; stopping stops it where it is.
TEST(TransportFollow, RelocationAndStop) {
  Master master;
  master.rolling = true;
  Rig rig;
  for (int i = 0; i < 100; ++i) rig.Period(master);
  master.frame += 48000 * 10;
  master.beat = 33.0;
  rig.Period(master);
  EXPECT_TRUE(rig.last.locates);
  EXPECT_DOUBLE_EQ(rig.last.beat, 33.0);
  for (int i = 0; i < 10; ++i) {
    rig.Period(master);
    EXPECT_FALSE(rig.last.locates);
  }
  master.rolling = false;
  rig.Period(master);
  EXPECT_FALSE(rig.clock.Running());
  EXPECT_NEAR(rig.clock.Beat(), master.beat, 1.0 / 1920);  // its published whole ticks
}

// A transport without bar and beat: the clock is placed by its frame at the last tempo known.
TEST(TransportFollow, FrameOnlyTransport) {
  Master master;
  master.bbt = false;
  master.frame = 48000 * 3;
  Rig rig;
  rig.Period(master);
  EXPECT_DOUBLE_EQ(rig.clock.Beat(), 6.0);  // 3 s at 120
}

TEST(BarBeatTick, OfPosition) {
  const struct {
    double beat;
    uint32_t perBar;
    int32_t bar, beatInBar, tick;
  } cases[] = {{0.0, 4, 1, 1, 0}, {3.5, 4, 1, 4, 960}, {4.0, 4, 2, 1, 0}, {10.25, 3, 4, 2, 480}};
  for (const auto& c : cases) {
    const timesync::BarBeatTick t = BarBeatTickOf(c.beat, c.perBar, 1920.0);
    EXPECT_EQ(t.bar, c.bar) << c.beat;
    EXPECT_EQ(t.beat, c.beatInBar) << c.beat;
    EXPECT_EQ(t.tick, c.tick) << c.beat;
    EXPECT_DOUBLE_EQ(t.barStartTick, (c.bar - 1) * c.perBar * 1920.0);
  }
}

}  // namespace
