#include "sync/MidiClockScheduler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "tests/sync/ClockSpans.h"

namespace {

using timesync::MidiBlock;
using timesync::MidiClockScheduler;

struct Sent {
  int64_t frame;  // on the output's frame count
  uint8_t status;
  uint8_t data1;
  uint8_t data2;
};

struct Case {
  double bpm;
  uint32_t rate;
  uint32_t block;
  double offsetMs;
};

// Runs the clock from `startAt` (a frame of the output) to `stopAt`, in renders of `block`
// frames, and collects what the scheduler sends.
std::vector<Sent> RunClock(const Case& c, int64_t startAt, int64_t stopAt, int64_t until) {
  synctest::TestClock clock(c.bpm, c.rate);
  MidiClockScheduler scheduler;
  MidiBlock block;
  const auto offset = static_cast<int32_t>(std::lround(c.offsetMs * c.rate / 1000.0));
  std::vector<Sent> sent;
  while (static_cast<int64_t>(clock.Frame()) < until) {
    const auto first = static_cast<int64_t>(clock.Frame());
    const int64_t end = first + c.block;
    const int64_t start = startAt >= first && startAt < end ? startAt - first : -1;
    const int64_t stop = stopAt >= first && stopAt < end ? stopAt - first : -1;
    const sound::ClockSpan span = clock.Next(c.block, start, stop);
    scheduler.Schedule(span, offset, block);
    uint32_t last = 0;
    for (uint32_t i = 0; i < block.count; ++i) {
      const timesync::MidiMessage& m = block.messages[i];
      EXPECT_LT(m.frame, c.block);
      EXPECT_GE(m.frame, last) << "messages out of order";
      last = m.frame;
      sent.push_back({first + m.frame, m.bytes[0], m.bytes[1], m.bytes[2]});
    }
  }
  EXPECT_EQ(scheduler.Dropped(), 0u);
  return sent;
}

class ClockOutTable : public ::testing::TestWithParam<Case> {};

// Every clock at the frame the tempo puts it, moved by the offset; Start before the first, Stop
// after the last; nothing lost or doubled across renders of any size.
TEST_P(ClockOutTable, ClocksLieWhereTheTempoPutsThem) {
  const Case c = GetParam();
  const int64_t startAt = 1237;
  const int64_t stopAt = startAt + 3 * c.rate + 517;
  const double perClock = 60.0 * c.rate / (24.0 * c.bpm);
  const auto offset = std::llround(c.offsetMs * c.rate / 1000.0);
  const std::vector<Sent> sent = RunClock(c, startAt, stopAt, stopAt + c.rate);
  ASSERT_GE(sent.size(), 3u);

  EXPECT_EQ(sent.front().status, MidiClockScheduler::kStart);
  // Nothing goes out before the render in which the clock started.
  const int64_t startRender = startAt / c.block * c.block;
  const int64_t startSent = std::max<int64_t>(startAt + offset, startRender);
  EXPECT_EQ(sent.front().frame, startSent);
  EXPECT_EQ(sent.back().status, MidiClockScheduler::kStop);
  // Sent early, clocks due after the stop may have gone before it was known; the Stop follows
  // them at once.
  const int64_t stopRender = stopAt / c.block * c.block;
  EXPECT_EQ(sent.back().frame,
            std::max<int64_t>({stopAt + offset, stopRender, sent[sent.size() - 2].frame}));

  int64_t clocks = 0;
  double worst = 0.0;
  for (std::size_t i = 1; i + 1 < sent.size(); ++i) {
    ASSERT_EQ(sent[i].status, MidiClockScheduler::kClock) << "at message " << i;
    const double due =
        static_cast<double>(startAt + offset) + static_cast<double>(clocks) * perClock;
    // Clocks due before the start was known go out with the start, in order.
    const double expected = std::max<double>(due, static_cast<double>(startSent));
    worst = std::max(worst, std::fabs(static_cast<double>(sent[i].frame) - expected));
    ++clocks;
  }
  const auto expectedClocks =
      static_cast<int64_t>(std::floor((static_cast<double>(stopAt - startAt) - 1e-9) / perClock)) +
      1;
  if (offset >= 0) {
    EXPECT_EQ(clocks, expectedClocks);
  } else {
    // No more of those than the offset and one render hold.
    const auto ahead =
        static_cast<int64_t>(std::ceil(static_cast<double>(c.block - offset) / perClock));
    EXPECT_GE(clocks, expectedClocks);
    EXPECT_LE(clocks, expectedClocks + ahead);
  }
  EXPECT_LE(worst, 0.5);
  std::printf("%.2f BPM, %u Hz, renders of %u, offset %+.1f ms: %lld clocks, worst %.2f frames\n",
              c.bpm, c.rate, c.block, c.offsetMs, static_cast<long long>(clocks), worst);
}

INSTANTIATE_TEST_SUITE_P(
    Tempos, ClockOutTable,
    ::testing::Values(Case{120.0, 48000, 256, 0.0}, Case{120.0, 48000, 64, 0.0},
                      Case{120.0, 48000, 4096, 0.0}, Case{97.3, 44100, 1000, 0.0},
                      Case{300.0, 48000, 128, 0.0}, Case{20.0, 48000, 512, 0.0},
                      Case{120.0, 48000, 256, 12.5}, Case{120.0, 48000, 256, 250.0},
                      Case{133.0, 48000, 333, -7.0}, Case{120.0, 48000, 256, -100.0},
                      Case{174.0, 96000, 2048, -30.0}));

// Resuming anywhere but bar 1: the sixteenth as a song position, Continue, then the clocks from
// that sixteenth on (those before the exact place at once), so the receiver lands where the
// clock is.
TEST(ClockOut, ResumeSendsSongPositionThenContinue) {
  synctest::TestClock clock(120.0, 48000);
  MidiClockScheduler scheduler;
  MidiBlock block;
  // 5.5 beats = 22 sixteenths exactly; 5.6 beats lies 2.4 clocks past sixteenth 22.
  for (const double beat : {5.5, 5.6}) {
    const sound::ClockSpan span = clock.Next(1024, 100, -1, beat);
    scheduler.Schedule(span, 0, block);
    ASSERT_GE(block.count, 3u);
    EXPECT_EQ(block.messages[0].bytes[0], MidiClockScheduler::kSongPosition);
    EXPECT_EQ(block.messages[0].bytes[1], 22);
    EXPECT_EQ(block.messages[0].bytes[2], 0);
    EXPECT_EQ(block.messages[1].bytes[0], MidiClockScheduler::kContinue);
    EXPECT_EQ(block.messages[1].frame, 100u);
    EXPECT_EQ(block.messages[2].bytes[0], MidiClockScheduler::kClock);
    EXPECT_EQ(block.messages[2].frame, 100u);
    if (beat == 5.6) {
      // Clocks 132, 133 and 134 lie before 5.6 beats: they go at once; 135 at its own frame.
      ASSERT_GE(block.count, 6u);
      EXPECT_EQ(block.messages[4].frame, 100u);
      EXPECT_EQ(block.messages[5].frame,
                100u + static_cast<uint32_t>(std::lround((135.0 / 24 - 5.6) * 24000)));
    }
    const sound::ClockSpan stop = clock.Next(1024, -1, 10);
    scheduler.Schedule(stop, 0, block);
    ASSERT_GE(block.count, 1u);
    EXPECT_EQ(block.messages[block.count - 1].bytes[0], MidiClockScheduler::kStop);
  }
}

// A clock that jumps while it runs: Stop, the new song position, Continue, then clocks again
// from there; a tempo change moves the clocks' spacing at once.
TEST(ClockOut, JumpAndTempoChangeWhileRunning) {
  synctest::TestClock clock(120.0, 48000);
  MidiClockScheduler scheduler;
  MidiBlock block;
  scheduler.Schedule(clock.Next(1000, 0), 0, block);
  for (int i = 0; i < 10; ++i) scheduler.Schedule(clock.Next(1000), 0, block);
  clock.Locate(16.0);  // bar 5
  scheduler.Schedule(clock.Next(1000), 0, block);
  ASSERT_GE(block.count, 4u);
  EXPECT_EQ(block.messages[0].bytes[0], MidiClockScheduler::kStop);
  EXPECT_EQ(block.messages[1].bytes[0], MidiClockScheduler::kSongPosition);
  EXPECT_EQ(block.messages[1].bytes[1], 64);
  EXPECT_EQ(block.messages[2].bytes[0], MidiClockScheduler::kContinue);
  EXPECT_EQ(block.messages[3].bytes[0], MidiClockScheduler::kClock);

  clock.SetBpm(150.0);  // 800 frames a clock
  std::vector<int64_t> frames;
  for (int i = 0; i < 8; ++i) {
    const sound::ClockSpan span = clock.Next(1000);
    scheduler.Schedule(span, 0, block);
    for (uint32_t m = 0; m < block.count; ++m)
      if (block.messages[m].bytes[0] == MidiClockScheduler::kClock)
        frames.push_back(static_cast<int64_t>(span.firstFrame) + block.messages[m].frame);
  }
  ASSERT_GE(frames.size(), 5u);
  for (std::size_t i = 1; i < frames.size(); ++i) EXPECT_EQ(frames[i] - frames[i - 1], 800);
}

// A stopped clock sends nothing.
TEST(ClockOut, StoppedClockIsSilent) {
  synctest::TestClock clock(120.0, 48000);
  MidiClockScheduler scheduler;
  MidiBlock block;
  for (int i = 0; i < 100; ++i) {
    scheduler.Schedule(clock.Next(256), 0, block);
    EXPECT_EQ(block.count, 0u);
  }
}

}  // namespace
