// The real program on a private JACK server, keeping time with jackd2's own example clients: as
// timebase master read by jack_showtime, its MIDI clock out read by jack_midi_dump, and following
// jack_transport. The program runs without a display (Qt's offscreen platform), set up by a set
// file on its command line, and is ended as a session manager ends it (SIGTERM).

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/sync/JackHarness.h"
#include "tests/sync/ToolOutput.h"
#include "tests/sync/Within.h"

namespace {

using namespace std::chrono_literals;

using synctest::Dumped;
using synctest::ParseDump;
using synctest::ParseShowtime;
using synctest::Within;

class ProgramSync : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = synctest::NeedJack();
    ASSERT_TRUE(why.empty()) << why;
    // No display: the program's windows are drawn offscreen. Its MIDI bindings go to a
    // folder of the test's own.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    config_ = ::testing::TempDir() + "larkspin-program-sync-config";
    std::system(("mkdir -p '" + config_ + "'").c_str());
    setenv("XDG_CONFIG_HOME", config_.c_str(), 1);
  }

  // One probe client for the whole run: libjack's own thread of a second client opened in the
  // same process after the first closed was seen to crash.
  static synctest::Probe& Probe() {
    static synctest::Probe probe;
    return probe;
  }

  std::string WriteSet(const std::string& name, const std::string& json) {
    const std::string path = ::testing::TempDir() + name;
    std::ofstream(path) << json;
    return path;
  }

  // The program, until its client's clock port is there.
  std::unique_ptr<synctest::ExampleClient> StartProgram(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {LARKSPIN_PROGRAM};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    log_ = ::testing::TempDir() + "larkspin-program-sync.log";
    auto program = std::make_unique<synctest::ExampleClient>(argv, log_);
    const bool up = Within(10s, [] {
      return synctest::RunTool("jack_lsp 2>/dev/null | grep -q '^Larkspin:clock out$'");
    });
    EXPECT_TRUE(up) << "the program's 'Larkspin:clock out' never came up: " << program->Output();
    return program;
  }

  // jack_midi_dump on the program's clock out.
  std::unique_ptr<synctest::ExampleClient> DumpClockOut(const std::string& file) {
    auto dump = std::make_unique<synctest::ExampleClient>(
        std::vector<std::string>{"jack_midi_dump", "-a", "larkspin-dump"}, file);
    const bool connected = Within(5s, [] {
      return synctest::RunTool(
          "jack_connect 'Larkspin:clock out' larkspin-dump:input >/dev/null 2>&1");
    });
    EXPECT_TRUE(connected) << "jack_midi_dump could not be connected to 'Larkspin:clock out'";
    return dump;
  }

  std::string config_;
  std::string log_;
};

// A set with the clock at 120, counted in for two bars, and the timebase role: jack_showtime prints
// 120 BPM and the program's bar and beat; its clock out gives Start and then 48 clocks a second,
// each 1000 frames (48 kHz) after the one before; the role is free again once it quit.
TEST_F(ProgramSync, AsTimebaseMasterAt120ItsTempoAndClocksAreWhatTheToolsRead) {
  synctest::Probe& probe = Probe();
  ASSERT_TRUE(probe.Open()) << "the test's probe client could not open";
  const std::string set = WriteSet("master.larkspin", R"({"format": "larkspin-set", "version": 2,
      "modules": [], "clock": {"bpm": 120, "beatsPerBar": 4, "running": true, "countIn": 2,
      "timebaseMaster": true, "source": "internal"}})");
  const std::string dumpFile = ::testing::TempDir() + "larkspin-program-dump.txt";
  std::vector<Dumped> got;
  std::vector<std::pair<double, double>> shown;
  {
    auto program = StartProgram({set});
    // The count-in leaves the time to connect the dump before bar 1.
    auto dump = DumpClockOut(dumpFile);
    ASSERT_TRUE(Within(3s, [&] { return probe.TryTimebase() != 0; }))
        << "the program did not take the timebase role: " << program->Output();
    ASSERT_TRUE(Within(6s, [&] { return probe.Query().rolling; }))
        << "the master's clock did not roll the transport: " << program->Output();
    std::this_thread::sleep_for(500ms);
    const std::string showFile = ::testing::TempDir() + "larkspin-program-showtime.txt";
    {
      synctest::ExampleClient show({"jack_showtime"}, showFile);
      std::this_thread::sleep_for(2500ms);
    }
    shown = ParseShowtime(showFile);
    got = ParseDump(dump->Output());
  }
  // The program has quit (SIGTERM, as a session manager ends it): its clock stopped with it, and
  // so did the transport that clock rolled (seen before the probe tries the role, whose taking and
  // giving up the server may answer with a stop of its own).
  EXPECT_TRUE(Within(2s, [&] { return !probe.Query().rolling; }))
      << "the transport the program's clock rolled as master was left rolling at quit";
  EXPECT_TRUE(Within(5s, [&] { return probe.TryTimebase() == 0; }))
      << "the timebase role was not given up at quit";

  ASSERT_GE(shown.size(), 50u) << "jack_showtime printed no bar and beat while rolling";
  const double shownBpm = (shown.back().second - shown.front().second) /
                          (shown.back().first - shown.front().first) * 48000.0 * 60.0;
  double worstTicks = 0.0;
  for (const auto& [frame, beat] : shown) {
    const double expected =
        shown.front().second + (frame - shown.front().first) * 120.0 / 60.0 / 48000.0;
    worstTicks = std::max(worstTicks, std::fabs(beat - expected) * 1920.0);
  }
  EXPECT_NEAR(shownBpm, 120.0, 0.05);
  EXPECT_LE(worstTicks, 1.0 + 1e-6);  // a tick is what BBT resolves

  ASSERT_GE(got.size(), 100u) << "too few messages on clock out";
  ASSERT_GE(got.back().frame - got[1].frame, 48000) << "less than a second of clocks";
  EXPECT_EQ(got.front().status, 0xFA) << "Start comes before the first clock";
  int64_t clocksInFirstSecond = 0;
  int64_t worst = 0;
  std::size_t clocks = 0;
  for (std::size_t i = 1; i < got.size(); ++i) {
    if (got[i].status != 0xF8) continue;  // a Stop as the program quits
    ++clocks;
    if (got[i].frame - got[1].frame < 48000) ++clocksInFirstSecond;
    if (i > 1 && got[i - 1].status == 0xF8)
      worst = std::max<int64_t>(worst, std::llabs(got[i].frame - got[i - 1].frame - 1000));
  }
  std::printf(
      "the program as master at 120 BPM: jack_showtime %.3f BPM over %zu positions (worst %.1f "
      "ticks); clock out %zu clocks, %lld in the first second, worst deviation %lld frames\n",
      shownBpm, shown.size(), worstTicks, clocks, static_cast<long long>(clocksInFirstSecond),
      static_cast<long long>(worst));
  EXPECT_EQ(clocksInFirstSecond, 48);
  EXPECT_EQ(worst, 0);
}

// At quit the program stops the transport only when its clock rolled it as master, as the clock
// stops with the program; a transport it did not roll is left rolling: rolled by another program
// while the program was master with its clock stopped, or rolled by jack_transport as master
// while the program followed it.
TEST_F(ProgramSync, AtQuitTheTransportStopsOnlyWhenTheProgramsClockRolledIt) {
  synctest::Probe& probe = Probe();
  ASSERT_TRUE(probe.Open()) << "the test's probe client could not open";
  struct Case {
    const char* what;
    const char* clock;                // the set's "clock" object
    std::vector<std::string> before;  // typed into jack_transport before the program starts
    std::vector<std::string> after;   // and once it is up
    bool programIsMaster;
    bool toolPlays;  // jack_transport rolls the transport once the program is up
    bool rollingAfterQuit;
  };
  const Case cases[] = {
      {"master whose clock rolled the transport",
       R"({"bpm": 120, "beatsPerBar": 4, "running": true, "timebaseMaster": true})",
       {"stop"},
       {},
       true,
       false,
       false},
      {"master with its clock stopped, the transport rolled by another program",
       R"({"bpm": 120, "beatsPerBar": 4, "running": false, "timebaseMaster": true})",
       {"stop"},
       {},
       true,
       true,
       true},
      {"following jack_transport as master",
       R"({"bpm": 120, "beatsPerBar": 4, "running": false, "source": "jack"})",
       {"stop"},
       {"master", "tempo 140", "stop"},
       false,
       true,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string set =
        WriteSet(
            "quit.larkspin", std::string(R"({"format": "larkspin-set", "version": 2, "modules": [],
        "clock": )") + c.clock + "}");
    const std::string toolFile = ::testing::TempDir() + "larkspin-program-quit-transport.txt";
    synctest::ExampleClient tool({"jack_transport"}, toolFile, true);
    // Which includes a stop: a transport left rolling by an earlier test.
    for (const std::string& command : c.before) tool.Type(command);
    ASSERT_TRUE(Within(3s, [&] { return !probe.Query().rolling; })) << tool.Output();
    {
      auto program = StartProgram({set});
      for (const std::string& command : c.after) tool.Type(command);
      // The program, or jack_transport, holds the role.
      ASSERT_TRUE(Within(3s, [&] { return probe.TryTimebase() != 0; }))
          << "the timebase role was not taken: " << tool.Output() << program->Output();
      std::this_thread::sleep_for(300ms);
      if (c.toolPlays) tool.Type("play");
      ASSERT_TRUE(Within(3s, [&] { return probe.Query().rolling; }))
          << "the transport did not roll: " << tool.Output() << program->Output();
      std::this_thread::sleep_for(1s);
      ASSERT_TRUE(probe.Query().rolling) << "the transport stopped while the program ran";
    }
    // The program has quit (SIGTERM). A stop reaches the transport at the next period; one that
    // is not there after a second and a half never came.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(probe.Query().rolling, c.rollingAfterQuit)
        << (c.rollingAfterQuit ? "the program stopped a transport it did not roll"
                               : "the transport the program's clock rolled was left rolling");
    tool.Type("stop");
    ASSERT_TRUE(Within(3s, [&] { return !probe.Query().rolling; })) << tool.Output();
    tool.Type("quit");
  }
}

// A set that follows the JACK transport: jack_transport as master at 140 starts the program's
// clock, which clocks out at the master's beat (jack_transport's bar and beat run 2 to 4 % slower
// than its stated 140), and its stop stops it: Start first, Stop last.
TEST_F(ProgramSync, FollowingJackTransportAt140ItsClockOutRunsAtTheMastersBeatAndStops) {
  synctest::Probe& probe = Probe();
  ASSERT_TRUE(probe.Open()) << "the test's probe client could not open";
  const std::string set = WriteSet("follow.larkspin", R"({"format": "larkspin-set", "version": 2,
      "modules": [], "clock": {"bpm": 120, "beatsPerBar": 4, "running": false,
      "source": "jack"}})");
  auto program = StartProgram({set});
  const std::string masterFile = ::testing::TempDir() + "larkspin-program-transport.txt";
  synctest::ExampleClient master({"jack_transport"}, masterFile, true);
  master.Type("master");
  master.Type("tempo 140");
  master.Type("stop");  // a transport left rolling by an earlier master
  ASSERT_TRUE(Within(3s, [&] { return probe.TryTimebase() != 0 && !probe.Query().rolling; }))
      << "jack_transport did not become master of a stopped transport (bbt " << probe.Query().bbt
      << ", rolling " << probe.Query().rolling << "): " << master.Output();
  const std::string dumpFile = ::testing::TempDir() + "larkspin-program-follow-dump.txt";
  auto dump = DumpClockOut(dumpFile);
  std::this_thread::sleep_for(300ms);
  master.Type("play");
  std::this_thread::sleep_for(3s);
  master.Type("stop");
  std::this_thread::sleep_for(700ms);
  const std::vector<Dumped> got = ParseDump(dump->Output());
  master.Type("quit");

  ASSERT_GE(got.size(), 100u) << "too few messages on clock out: " << program->Output();
  // Start, or (the transport left elsewhere by an earlier run) Song Position and Continue.
  const std::size_t opening = got.front().status == 0xF2 ? 1 : 0;
  EXPECT_TRUE(got[opening].status == 0xFA || (opening == 1 && got[opening].status == 0xFB))
      << "the transport's play starts the clock: first " << got.front().status;
  EXPECT_EQ(got.back().status, 0xFC) << "the transport's stop stops the clock";
  std::size_t first = 0, last = 0, clocks = 0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (got[i].status != 0xF8) continue;
    if (clocks++ == 0) first = i;
    last = i;
  }
  ASSERT_GE(clocks, 100u);
  const double bpm = static_cast<double>(clocks - 1) /
                     static_cast<double>(got[last].frame - got[first].frame) * 48000.0 * 60.0 /
                     24.0;
  std::printf("following jack_transport at 'tempo 140': %zu clocks out at %.3f BPM\n", clocks, bpm);
  EXPECT_GT(bpm, 133.0);
  EXPECT_LT(bpm, 140.5);
}

// A loop that follows the clock, 4 beats a pass, in a set that follows the JACK transport:
// jack_transport at "tempo 140" plays it at the master's beat, heard on the program's port as a
// burst every pass; the passes last what 4 of the master's beats last, not 4 at the set's 120;
// the transport's stop silences it.
TEST_F(ProgramSync, AFollowingLoopHeardOnThePortsTakesTheTransportsTempo) {
  synctest::Probe& probe = Probe();
  ASSERT_TRUE(probe.Open()) << "the test's probe client could not open";
  synctest::WriteBurstWav(::testing::TempDir() + "burst.wav", 44100, {0}, {30000.0 / 32767.0});
  const std::string set = WriteSet("follow-loop.larkspin", R"({"format": "larkspin-set",
      "version": 2, "modules": [{"sample": "burst.wav", "steps": "4", "bpm": "120",
      "playing": true, "followsClock": true}],
      "clock": {"bpm": 120, "beatsPerBar": 4, "quantize": "bar", "running": false,
      "source": "jack"}})");
  const std::string masterFile = ::testing::TempDir() + "larkspin-program-loop-transport.txt";
  synctest::ExampleClient master({"jack_transport"}, masterFile, true);
  master.Type("master");
  master.Type("stop");
  master.Type("locate 0");
  master.Type("tempo 140");
  auto program = StartProgram({set});
  ASSERT_TRUE(Within(3s, [&] { return probe.TryTimebase() != 0 && !probe.Query().rolling; }))
      << "jack_transport did not become master of a stopped transport: " << master.Output();
  synctest::Capture capture(48000 * 10);
  ASSERT_TRUE(capture.Open()) << "the test's capture client could not open";
  ASSERT_TRUE(Within(3s, [] {
    return synctest::RunTool(
        "jack_connect 'Larkspin:outport 0' larkspin-capture:in >/dev/null 2>&1");
  })) << "the capture could not be connected to 'Larkspin:outport 0'";
  std::this_thread::sleep_for(500ms);
  capture.Record(true);
  master.Type("play");
  std::this_thread::sleep_for(6500ms);
  const double masterBpm = probe.Query().bpm;
  master.Type("stop");
  const std::size_t stoppedAt = capture.Samples().size();
  std::this_thread::sleep_for(2500ms);  // longer than a pass: a loop still going is heard
  capture.Record(false);
  master.Type("quit");

  const std::vector<float> all = capture.Samples();
  const std::vector<float> heard(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(stoppedAt));
  const std::vector<std::size_t> onsets = synctest::Onsets(heard, 0.2f, 24000);
  // The transport's stop stops the clock, and the loop that follows it (a period's grace for
  // the stop to reach the server).
  for (std::size_t at : synctest::Onsets(all, 0.2f, 24000))
    EXPECT_LT(at, stoppedAt + 4800)
        << "a burst heard " << (at - stoppedAt) << " frames after the stop";
  ASSERT_GE(onsets.size(), 3u) << "the loop's bursts were not heard on the port (" << onsets.size()
                               << " in " << heard.size() << " frames)";
  // The passes after the first (which the clock's lock-on may stretch).
  std::vector<double> periods;
  for (std::size_t i = 2; i < onsets.size(); ++i)
    periods.push_back(static_cast<double>(onsets[i] - onsets[i - 1]));
  double mean = 0.0;
  for (double p : periods) mean += p;
  mean /= static_cast<double>(periods.size());
  const double bpmHeard = 4.0 * 60.0 * 48000.0 / mean;
  std::printf(
      "a following loop of 4 beats under jack_transport at 'tempo 140' (stated %.1f): %zu "
      "passes heard, %.0f frames a pass: %.2f BPM (4 beats at 120 would be 96000 frames)\n",
      masterBpm, onsets.size(), mean, bpmHeard);
  EXPECT_GT(bpmHeard, 133.0);
  EXPECT_LT(bpmHeard, 140.5);
}

}  // namespace
