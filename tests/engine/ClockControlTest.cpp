// The clock in the program's units: bar and beat, the state of a following loop as a window
// shows it (waiting for its launch or stop, where it falls and the beats left), and the clock
// started for a loop launched while it is stopped.

#include <gtest/gtest.h>

#include "engine/ClockControl.h"
#include "sound/render/ClockSync.h"
#include "sound/surface/SoundDevice.h"
#include "tests/engine/EngineTestKit.h"

namespace {

using engine::LoopState;
using engine::Quantize;

struct BarCase {
  double beat;
  uint32_t beatsPerBar;
  int64_t bar;
  uint32_t beatInBar;
};

class BarAndBeatTable : public ::testing::TestWithParam<BarCase> {};

TEST_P(BarAndBeatTable, CountsBarsFromOneAndBeatsInTheBarFromOne) {
  const BarCase c = GetParam();
  int64_t bar = 0;
  uint32_t beat = 0;
  engine::BarAndBeat(c.beat, c.beatsPerBar, &bar, &beat);
  EXPECT_EQ(bar, c.bar);
  EXPECT_EQ(beat, c.beatInBar);
}

INSTANTIATE_TEST_SUITE_P(Table, BarAndBeatTable,
                         ::testing::Values(BarCase{0.0, 4, 1, 1}, BarCase{0.99, 4, 1, 1},
                                           BarCase{3.5, 4, 1, 4}, BarCase{4.0, 4, 2, 1},
                                           BarCase{13.0, 3, 5, 2}, BarCase{-4.0, 4, 0, 1},
                                           BarCase{-0.5, 4, 0, 4}, BarCase{-8.0, 4, -1, 1},
                                           BarCase{7.0, 1, 8, 1}));

class ClockControlTest : public enginetest::EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    LoadTone(0, 441.0, 88200, "loop.wav");
  }
  engine::ClockControl& Clock() { return engine->Clock; }
};

TEST_F(ClockControlTest, SettingsAreClampedAndReachTheClock) {
  Clock().SetTempo(500.0);
  Clock().SetBeatsPerBar(0);
  Clock().SetCountIn(7);
  EXPECT_DOUBLE_EQ(Clock().Settings().bpm, 300.0);
  EXPECT_EQ(Clock().Settings().beatsPerBar, 1u);
  EXPECT_EQ(Clock().Settings().countInBars, 2u);
  Clock().SetTempo(93.5);
  Clock().SetBeatsPerBar(7);
  Clock().SetQuantize(Quantize::TwoBars);
  RenderLeft(256);
  const engine::ClockView view = Clock().Read();
  EXPECT_DOUBLE_EQ(view.bpm, 93.5);
  EXPECT_EQ(view.beatsPerBar, 7u);
  EXPECT_EQ(view.quantize, Quantize::TwoBars);
  EXPECT_FALSE(view.running);
}

// With the clock stopped a following loop's launch starts it: the loop waits through the bar
// counted in, its boundary bar 1, and plays from there.
TEST_F(ClockControlTest, ALaunchWithTheClockStoppedStartsItAfterTheCountIn) {
  Clock().SetCountIn(1);
  ASSERT_EQ(Clock().Follow(0, 4), engine::SlotResult::Done);
  ASSERT_EQ(Clock().Launch(0), engine::SlotResult::Done);
  EXPECT_TRUE(Clock().Running()) << "asked to start, before any render";
  engine::LoopView loop = Clock().Loop(0);
  EXPECT_EQ(loop.state, LoopState::WaitingLaunch);
  EXPECT_TRUE(loop.following);
  EXPECT_EQ(loop.steps, 4u);
  RenderLeft(22050);  // one beat of the count-in
  loop = Clock().Loop(0);
  EXPECT_EQ(loop.state, LoopState::WaitingLaunch);
  ASSERT_TRUE(loop.boundaryKnown);
  EXPECT_DOUBLE_EQ(loop.boundaryBeat, 0.0);
  EXPECT_NEAR(loop.beatsLeft, 3.0, 1e-9);
  EXPECT_EQ(loop.boundaryFrame, 88200u);
  engine::ClockView clock = Clock().Read();
  EXPECT_TRUE(clock.countingIn);
  EXPECT_EQ(clock.bar, 0);
  EXPECT_EQ(clock.beatInBar, 2u);
  RenderLeft(66150 + 100);
  EXPECT_EQ(Clock().Loop(0).state, LoopState::Playing);
  clock = Clock().Read();
  EXPECT_FALSE(clock.countingIn);
  EXPECT_EQ(clock.bar, 1);
  EXPECT_EQ(clock.beatInBar, 1u);
}

TEST_F(ClockControlTest, AStopWaitsForTheNextBarAndThenTheLoopIsPaused) {
  Clock().Follow(0, 4);
  Clock().Launch(0);
  RenderLeft(100000);  // into bar 2
  Clock().StopOnBoundary(0);
  EXPECT_EQ(Clock().Loop(0).state, LoopState::WaitingStop);
  EXPECT_FALSE(Clock().Loop(0).boundaryKnown) << "placed only once the mixer has it";
  RenderLeft(1000);
  engine::LoopView loop = Clock().Loop(0);
  EXPECT_EQ(loop.state, LoopState::WaitingStop);
  ASSERT_TRUE(loop.boundaryKnown);
  EXPECT_DOUBLE_EQ(loop.boundaryBeat, 8.0);
  EXPECT_EQ(loop.boundaryFrame, 176400u);
  RenderLeft(80000);
  loop = Clock().Loop(0);
  EXPECT_EQ(loop.state, LoopState::Paused);
  EXPECT_EQ(loop.positionFrame, 0u) << "stopped on the bar: the loop's start";
  // A second stop of the clock's own: nothing plays, nothing waits.
  Clock().Stop();
  RenderLeft(256);
  EXPECT_FALSE(Clock().Running());
  EXPECT_FALSE(Clock().Read().running);
}

// A source that the clock follows, stopped: each render it says where it stands.
class StoppedSource final : public sound::ClockPeer {
 public:
  double beat = 0.0;
  bool speaks = true;
  sound::ClockDrive Drive(uint64_t, uint32_t, uint32_t) override {
    sound::ClockDrive drive;
    drive.speaks = speaks;
    drive.running = false;
    drive.locates = true;
    drive.beat = beat;
    return drive;
  }
  void Told(const sound::ClockSpan&) override {}
};

// A transport located while stopped moves the bar shown, and the clock stays stopped; a user's
// start afterwards is from bar 1 again as always (with no source speaking).
TEST_F(ClockControlTest, ASourceLocatedWhileStoppedMovesTheBarShown) {
  StoppedSource source;
  ASSERT_TRUE(engine->Mixer()->AddClockPeer(&source));
  RenderLeft(256);
  EXPECT_EQ(Clock().Read().bar, 1);
  source.beat = 9.5;  // bar 3, beat 2 in 4/4
  RenderLeft(256);
  engine::ClockView view = Clock().Read();
  EXPECT_FALSE(view.running);
  EXPECT_EQ(view.bar, 3);
  EXPECT_EQ(view.beatInBar, 2u);
  source.beat = 0.0;
  RenderLeft(256);
  EXPECT_EQ(Clock().Read().bar, 1) << "located back to the start";

  source.beat = 9.5;
  RenderLeft(256);
  source.speaks = false;
  Clock().Start();
  RenderLeft(256);
  Clock().Stop();
  RenderLeft(256);
  view = Clock().Read();
  EXPECT_EQ(view.bar, 1) << "a stop of the clock's own shows bar 1, where the next start begins";
  engine->Mixer()->RemoveClockPeer(&source);
}

TEST_F(ClockControlTest, AnEmptySlotIsToldAsSuch) {
  EXPECT_EQ(Clock().Follow(5, 4), engine::SlotResult::NoSample);
  EXPECT_EQ(Clock().Launch(5), engine::SlotResult::NoSample);
  EXPECT_EQ(Clock().Loop(5).state, LoopState::Empty);
  EXPECT_FALSE(Clock().Running()) << "no launch, no start";
}

}  // namespace
