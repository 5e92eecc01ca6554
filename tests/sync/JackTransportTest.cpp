// The JACK transport with jackd2's own example clients as the peers: jack_transport as the
// master the program follows, jack_showtime printing what the program publishes as master.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sync/JackSync.h"
#include "tests/sync/JackHarness.h"
#include "tests/sync/ToolOutput.h"
#include "tests/sync/Within.h"

namespace {

using namespace std::chrono_literals;

class JackTransport : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = synctest::NeedJack();
    ASSERT_TRUE(why.empty()) << why;
  }
};

using synctest::Within;

// jack_transport is master at 140: the clock takes its tempo (as its bar and beat advance),
// starts and stops with it, stays on its beat, and moves with a locate.
TEST_F(JackTransport, FollowsJackTransport) {
  timesync::JackSync sync;
  sync.SetFollow(timesync::JackSync::Follow::Transport);
  synctest::JackHarness harness(sync, 120.0);
  ASSERT_TRUE(harness.Error().empty()) << harness.Error();
  synctest::Probe probe;
  ASSERT_TRUE(probe.Open()) << "the test's probe client could not open";

  const std::string file = ::testing::TempDir() + "larkspin-jack-transport.txt";
  synctest::ExampleClient master({"jack_transport"}, file, true);
  master.Type("master");
  master.Type("tempo 140");
  ASSERT_TRUE(Within(2s, [&] { return probe.Query().bbt; }))
      << "jack_transport did not become master: " << master.Output();
  EXPECT_FALSE(harness.Running());

  master.Type("play");
  ASSERT_TRUE(Within(1s, [&] { return harness.Running(); }))
      << "the clock did not start with the transport";
  std::this_thread::sleep_for(1500ms);
  // The tempo the master's beats advance at: jack_transport's own arithmetic makes it 2 to 4 %
  // slower than the 140 it states.
  const double bpm = harness.Bpm();
  EXPECT_GT(bpm, 140.0 * 0.95);
  EXPECT_LE(bpm, 140.0 * 1.001);
  double worstMs = 0.0;
  double worstProbe = 0.0;
  for (int i = 0; i < 100; ++i) {
    worstMs = std::max(worstMs, std::fabs(sync.FollowErrorMs()));
    const synctest::Probe::Now now = probe.Query();
    const double ours = harness.Beat();
    // Read a moment apart; within a period of each other.
    worstProbe = std::max(worstProbe, std::fabs(now.beat - ours));
    std::this_thread::sleep_for(10ms);
  }
  std::printf(
      "following jack_transport at 'tempo 140': %.3f BPM; worst error %.3f ms; clock "
      "against the master's bar and beat read apart: %.4f beats\n",
      bpm, worstMs, worstProbe);
  EXPECT_LT(worstMs, 1.0);
  EXPECT_LT(worstProbe, 0.03);  // a 256-frame period is 0.0125 beats at 140

  master.Type("stop");
  ASSERT_TRUE(Within(1s, [&] { return !harness.Running(); }))
      << "the clock did not stop with the transport";

  // A locate while stopped moves the bar: 10 s in at the master's tempo.
  master.Type("locate 480000");
  ASSERT_TRUE(Within(1s,
                     [&] {
                       const synctest::Probe::Now now = probe.Query();
                       return now.frame == 480000 && std::fabs(now.beat - harness.Beat()) < 1e-6;
                     }))
      << "after the locate the master is at beat " << probe.Query().beat << ", the clock at "
      << harness.Beat();
  EXPECT_GT(harness.Beat(), 20.0);
  EXPECT_FALSE(harness.Running());

  master.Type("play");
  ASSERT_TRUE(Within(1s, [&] { return harness.Running(); }));

  // The user's stop and start of a following clock stop and roll the transport.
  ASSERT_TRUE(sync.RollTransport(false));
  EXPECT_TRUE(Within(1s, [&] { return !probe.Query().rolling && !harness.Running(); }));
  ASSERT_TRUE(sync.RollTransport(true));
  EXPECT_TRUE(Within(1s, [&] { return probe.Query().rolling && harness.Running(); }));
  master.Type("quit");
}

// With no other master the program takes the role: jack_showtime prints its 120 BPM (as its bar
// and beat advance) and its position; starting and stopping the clock rolls and stops the
// transport; the role is given up when turned off and at quit, and not taken from another master.
TEST_F(JackTransport, TimebaseMasterSeenByJackShowtime) {
  synctest::Probe probe;
  ASSERT_TRUE(probe.Open()) << "the test's probe client could not open";
  std::vector<std::vector<double>> runs;
  {
    timesync::JackSync sync;
    synctest::JackHarness harness(sync, 120.0);
    ASSERT_TRUE(harness.Error().empty()) << harness.Error();
    ASSERT_TRUE(sync.SetTimebaseMaster(true));
    EXPECT_TRUE(sync.TimebaseMaster());
    EXPECT_NE(probe.TryTimebase(), 0) << "another client took the role while the program held it";

    harness.Start(0.0);
    ASSERT_TRUE(Within(1s, [&] { return probe.Query().rolling; }))
        << "starting the clock did not roll the transport";
    std::this_thread::sleep_for(300ms);
    const std::string file = ::testing::TempDir() + "larkspin-showtime.txt";
    {
      synctest::ExampleClient show({"jack_showtime"}, file);
      std::this_thread::sleep_for(1200ms);
    }
    const std::vector<std::pair<double, double>> points = synctest::ParseShowtime(file);
    ASSERT_GE(points.size(), 50u) << "jack_showtime printed no bar and beat while rolling";
    const double spanFrames = points.back().first - points.front().first;
    const double spanBeats = points.back().second - points.front().second;
    const double shownBpm = spanBeats / spanFrames * 48000.0 * 60.0;
    double worstTicks = 0.0;
    for (const auto& [frame, beat] : points) {
      const double expected =
          points.front().second + (frame - points.front().first) * 120.0 / 60.0 / 48000.0;
      worstTicks = std::max(worstTicks, std::fabs(beat - expected) * 1920.0);
    }
    std::printf(
        "as master at 120 BPM, jack_showtime printed %zu positions: %.3f BPM, worst %.1f "
        "ticks off the 120 BPM line\n",
        points.size(), shownBpm, worstTicks);
    EXPECT_NEAR(shownBpm, 120.0, 0.05);
    EXPECT_LE(worstTicks, 1.0);
    // And it is the clock's own position: the probe's reading against the clock's.
    EXPECT_NEAR(probe.Query().beat, harness.Beat(), 0.03);

    harness.Stop();
    ASSERT_TRUE(Within(1s, [&] { return !probe.Query().rolling; }))
        << "stopping the clock did not stop the transport";

    ASSERT_TRUE(sync.SetTimebaseMaster(false));
    EXPECT_FALSE(sync.TimebaseMaster());
    EXPECT_EQ(probe.TryTimebase(), 0) << "the role was not given up when turned off";
    ASSERT_TRUE(sync.SetTimebaseMaster(true));
    EXPECT_NE(probe.TryTimebase(), 0);
  }
  // The program quit (its client closed): the role is free.
  EXPECT_EQ(probe.TryTimebase(), 0) << "the role was not given up at quit";

  // Another master holds it: the program does not take it, and takes it once it is free.
  const std::string file = ::testing::TempDir() + "larkspin-jack-transport-2.txt";
  synctest::ExampleClient other({"jack_transport"}, file, true);
  other.Type("master");
  ASSERT_TRUE(Within(2s, [&] { return probe.TryTimebase() != 0; }));
  timesync::JackSync sync;
  synctest::JackHarness harness(sync, 120.0);
  ASSERT_TRUE(harness.Error().empty()) << harness.Error();
  EXPECT_FALSE(sync.SetTimebaseMaster(true));
  EXPECT_FALSE(sync.TimebaseMaster());
  other.Type("release");
  ASSERT_TRUE(Within(2s, [&] {
    sync.Maintain();
    return sync.TimebaseMaster();
  })) << "the role was not taken once it was free";
  other.Type("quit");
}

}  // namespace

namespace {

// The server goes away under a master: the role goes with it, and the program says so.
TEST_F(JackTransport, RoleGoesWithTheServer) {
  const char* control = std::getenv("LARKSPIN_SOUND_SERVER_CONTROL");
  ASSERT_NE(control, nullptr) << "LARKSPIN_SOUND_SERVER_CONTROL is not set: run under "
                                 "scripts/with-jack.sh";
  {
    timesync::JackSync sync;
    synctest::JackHarness harness(sync, 120.0);
    ASSERT_TRUE(harness.Error().empty()) << harness.Error();
    ASSERT_TRUE(sync.SetTimebaseMaster(true));
    ASSERT_TRUE(synctest::RunTool(std::string(control) + " stop"));
    EXPECT_TRUE(Within(3s, [&] { return !sync.TimebaseMaster(); }))
        << "the program still says it is master of a server that went away";
    sync.Maintain();  // wanted, but no server: nothing to take, nothing to crash on
    EXPECT_FALSE(sync.TimebaseMaster());
    EXPECT_TRUE(sync.TimebaseMasterWanted());
  }
  ASSERT_TRUE(synctest::RunTool(std::string(control) + " start"));
  synctest::Probe probe;
  ASSERT_TRUE(probe.Open());
  EXPECT_EQ(probe.TryTimebase(), 0);
}

}  // namespace
