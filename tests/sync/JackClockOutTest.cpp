// MIDI clock out on the program's own JACK client, read by jackd2's jack_midi_dump.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sync/JackSync.h"
#include "tests/sync/JackHarness.h"
#include "tests/sync/ToolOutput.h"

namespace {

using namespace std::chrono_literals;

class JackClockOut : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = synctest::NeedJack();
    ASSERT_TRUE(why.empty()) << why;
  }
};

// 120 BPM at 48 kHz: a clock every 1000 frames, 48 a second; Start before the first, Stop after
// the last; an offset moves the clocks after it by exactly its frames.
TEST_F(JackClockOut, ClocksAtTheirFramesReadByJackMidiDump) {
  timesync::JackSync sync;
  synctest::JackHarness harness(sync, 120.0);
  ASSERT_TRUE(harness.Error().empty()) << harness.Error();
  ASSERT_EQ(harness.Rate(), 48000u);
  ASSERT_TRUE(sync.Attached());

  const std::string file = ::testing::TempDir() + "larkspin-clock-out-dump.txt";
  synctest::ExampleClient dump({"jack_midi_dump", "-a", "larkspin-dump"}, file);
  bool connected = false;
  for (int i = 0; i < 100 && !connected; ++i) {
    std::this_thread::sleep_for(50ms);
    connected = synctest::RunTool(
        "jack_connect 'Larkspin:clock out' larkspin-dump:input "
        ">/dev/null 2>&1");
  }
  ASSERT_TRUE(connected) << "jack_midi_dump's port could not be connected to 'Larkspin:clock out'";
  std::this_thread::sleep_for(200ms);

  harness.Start();
  std::this_thread::sleep_for(2s);
  sync.SetClockOutOffsetMs(10.0);  // 480 frames later
  std::this_thread::sleep_for(1s);
  sync.SetClockOutOffsetMs(-5.0);  // 720 frames earlier than that
  std::this_thread::sleep_for(1s);
  harness.Stop();
  std::this_thread::sleep_for(500ms);

  const std::vector<synctest::Dumped> got = synctest::ParseDump(dump.Output());
  ASSERT_GE(got.size(), 150u) << dump.Output().substr(0, 2000);
  EXPECT_EQ(got.front().status, 0xFA);
  EXPECT_EQ(got.back().status, 0xFC);
  ASSERT_EQ(got[1].status, 0xF8);
  EXPECT_EQ(got[1].frame, got.front().frame) << "the first clock goes with Start";

  // The spacing of the clocks: 1000 frames, but for one gap of +480 and one of -720.
  std::vector<int64_t> gaps;
  int64_t clocksInFirstSecond = 0;
  for (std::size_t i = 1; i + 1 < got.size(); ++i) {
    ASSERT_EQ(got[i].status, 0xF8) << "message " << i;
    if (got[i].frame - got[1].frame < 48000) ++clocksInFirstSecond;
    if (i > 1) gaps.push_back(got[i].frame - got[i - 1].frame);
  }
  EXPECT_EQ(clocksInFirstSecond, 48);
  int64_t worst = 0;
  int later = 0;
  int earlier = 0;
  for (std::size_t i = 0; i < gaps.size(); ++i) {
    if (gaps[i] == 1480) {
      ++later;
    } else if (gaps[i] == 280) {
      ++earlier;
    } else if (gaps[i] < 1000 && i + 1 < gaps.size() && gaps[i] + gaps[i + 1] == 1280) {
      // Made earlier, the next clock's new frame had passed already: it went at once, and the
      // one after it at its new frame.
      ++earlier;
      ++i;
    } else {
      worst = std::max<int64_t>(worst, std::llabs(gaps[i] - 1000));
    }
  }
  std::printf(
      "clock out on JACK: %zu clocks, 48 in the first second: %lld; worst deviation %lld "
      "frames; offset steps +480: %d, -720: %d\n",
      gaps.size() + 1, static_cast<long long>(clocksInFirstSecond), static_cast<long long>(worst),
      later, earlier);
  EXPECT_EQ(worst, 0);
  EXPECT_EQ(later, 1);
  EXPECT_EQ(earlier, 1);
  EXPECT_EQ(sync.ClockOutDropped(), 0u);
}

}  // namespace
