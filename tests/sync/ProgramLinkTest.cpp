// The real program and Ableton Link, inside a private network namespace that has nothing but
// loopback: the test runs itself again under `unshare -n`, after `ip link set lo up`, and fails
// when it cannot. Beside it a private JACK server (the program's sound and its timebase, which
// shows the program's tempo to the test), and a Link peer built from the same headers.
//
// Without --link the program opens no network socket at all; with it, the peer's tempo reaches
// the program within a second, a tempo typed in the program's Clock window reaches the peer, and
// the beats of a following loop, heard at the program's output, fall on the peer's beats.

#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <ableton/Link.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/sync/JackHarness.h"
#include "tests/sync/LoopbackNamespace.h"
#include "tests/sync/Within.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kInsideMark = "LARKSPIN_PROGRAM_LINK_TEST_NAMESPACE";

using synctest::Within;

// The network (UDP or TCP, IPv4 or IPv6) sockets a process holds: its socket descriptors whose
// inodes its namespace's tables list. Unix sockets (the JACK client's) are not among them.
int NetworkSocketsOf(pid_t pid) {
  std::set<std::string> inodes;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = opendir(fds.c_str());
  if (dir == nullptr) return -1;
  while (dirent* entry = readdir(dir)) {
    char target[256] = {};
    const ssize_t n = readlink((fds + "/" + entry->d_name).c_str(), target, sizeof target - 1);
    const std::string link(target, n > 0 ? static_cast<std::size_t>(n) : 0);
    if (link.rfind("socket:[", 0) == 0) inodes.insert(link.substr(8, link.size() - 9));
  }
  closedir(dir);
  int found = 0;
  for (const char* table : {"udp", "udp6", "tcp", "tcp6"}) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string field;
      // sl, local and remote address, st, queues, timer, retransmits, uid, timeout: then inode
      for (int i = 0; i < 9 && fields >> field; ++i) {
      }
      if (fields >> field && inodes.count(field) != 0) ++found;
    }
  }
  return found;
}

class ProgramLink : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = synctest::WhyNotLoopbackOnly(kInsideMark);
    ASSERT_TRUE(why.empty()) << why << ": Link is not turned on outside such a namespace";
    const std::string jack = synctest::NeedJack();
    ASSERT_TRUE(jack.empty()) << jack;
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    const std::string config = ::testing::TempDir() + "larkspin-program-link-config";
    std::system(("mkdir -p '" + config + "'").c_str());
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    set_ = ::testing::TempDir() + "larkspin-link.larkspin";
    // The clock runs at 97 and publishes its tempo as timebase master, for the probe to read.
    std::ofstream(set_) << R"({"format": "larkspin-set", "version": 2, "modules": [],
        "clock": {"bpm": 97, "beatsPerBar": 4, "running": true, "timebaseMaster": true}})";
  }

  std::unique_ptr<synctest::ExampleClient> StartProgram(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {LARKSPIN_PROGRAM};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    auto program = std::make_unique<synctest::ExampleClient>(
        argv, ::testing::TempDir() + "larkspin-program-link.log");
    EXPECT_TRUE(Within(
        10s,
        [] { return synctest::RunTool("jack_lsp 2>/dev/null | grep -q '^Larkspin:clock out$'"); }))
        << "the program's JACK client never came up: " << program->Output();
    return program;
  }

  std::string set_;
};

TEST_F(ProgramLink, WithoutTheOptionTheProgramOpensNoNetworkSocket) {
  synctest::Probe probe;
  ASSERT_TRUE(probe.Open());
  auto program = StartProgram({set_});
  ASSERT_TRUE(Within(3s, [&] { return probe.Query().rolling; }))
      << "the program's clock did not roll the transport: " << program->Output();
  std::this_thread::sleep_for(1s);
  const int sockets = NetworkSocketsOf(program->Pid());
  ASSERT_GE(sockets, 0) << "the program's descriptors could not be read";
  EXPECT_EQ(sockets, 0) << "a network socket is open with Link off";
}

// The output of a command run to its end (xdotool), trimmed.
std::string Output(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    pclose(pipe);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out.substr(0, out.find('\n'));
}

// A window by its caption on the test's display, once it is there.
std::string WaitForWindow(const std::string& caption) {
  std::string window;
  Within(10s, [&] {
    window = Output("xdotool search --onlyvisible --name '" + caption + "' 2>/dev/null");
    return !window.empty();
  });
  return window;
}

// The peer's tempo reaches the program; a tempo typed into the program's Clock window reaches
// the peer. The program runs on a private X server for the typing.
TEST_F(ProgramLink, TheTempoGoesBothWaysWithinASecond) {
  const std::string xFile = ::testing::TempDir() + "larkspin-link-xvfb.txt";
  synctest::ExampleClient x(
      {"Xvfb", "-displayfd", "1", "-noreset", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"},
      xFile);
  std::string display;
  ASSERT_TRUE(Within(10s,
                     [&] {
                       std::istringstream in(x.Output());
                       in >> display;
                       return !display.empty() &&
                              std::isdigit(static_cast<unsigned char>(display[0]));
                     }))
      << "the display is missing: Xvfb, the private X server, did not start: " << x.Output();
  setenv("DISPLAY", (":" + display).c_str(), 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);

  synctest::Probe probe;
  ASSERT_TRUE(probe.Open());
  auto program = StartProgram({"--link", set_});
  ASSERT_TRUE(Within(3s, [&] { return probe.Query().rolling; }))
      << "the program's clock did not roll the transport: " << program->Output();

  ableton::Link other(120.0);
  other.enable(true);
  ASSERT_TRUE(Within(5s, [&] { return other.numPeers() >= 1; }))
      << "the test's peer never found the program";
  EXPECT_GT(NetworkSocketsOf(program->Pid()), 0) << "the count of sockets misses Link's";
  // Met, the two agree on one session's tempo (either's, as Link settles it).
  ASSERT_TRUE(Within(
      2s,
      [&] { return std::fabs(probe.Query().bpm - other.captureAppSessionState().tempo()) < 0.5; }))
      << "program " << probe.Query().bpm << ", peer " << other.captureAppSessionState().tempo();

  auto state = other.captureAppSessionState();
  state.setTempo(133.0, other.clock().micros());
  other.commitAppSessionState(state);
  const auto set = std::chrono::steady_clock::now();
  // The clock's tempo as published moves a little about the session's while it pulls the phase.
  EXPECT_TRUE(Within(1s, [&] { return std::fabs(probe.Query().bpm - 133.0) < 0.5; }))
      << "the peer's tempo did not reach the program: " << probe.Query().bpm;
  const double toProgramMs =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - set).count();

  // The user types 104 into the Clock window's TEMPO.
  const std::string master = WaitForWindow("^Larkspin$");
  ASSERT_FALSE(master.empty()) << "the master window never showed: " << program->Output();
  std::system(("xdotool windowfocus --sync " + master + " key --clearmodifiers ctrl+k").c_str());
  const std::string clock = WaitForWindow("^Clock$");
  ASSERT_FALSE(clock.empty()) << "Ctrl+K showed no Clock window";
  std::system(("xdotool mousemove --window " + clock + " 30 32 click 1").c_str());
  std::system("xdotool key --clearmodifiers ctrl+a");
  std::system("xdotool type 104");
  const auto typed = std::chrono::steady_clock::now();
  EXPECT_TRUE(
      Within(1s, [&] { return std::fabs(other.captureAppSessionState().tempo() - 104.0) < 0.01; }))
      << "the tempo typed did not reach the peer: " << other.captureAppSessionState().tempo();
  const double toPeerMs =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - typed).count();
  EXPECT_TRUE(Within(1s, [&] { return std::fabs(probe.Query().bpm - 104.0) < 0.5; }))
      << "the program's clock did not keep the tempo typed: " << probe.Query().bpm;
  std::printf(
      "Link with the real program: the peer's tempo published by the program %.0f ms after it "
      "was set; a tempo typed in the Clock window at the peer %.0f ms after the typing\n",
      toProgramMs, toPeerMs);
  other.enable(false);
}

// JACK's clock (jack_get_time) minus Link's (the host clock Link's times are on), in
// microseconds, read between two readings of Link's clock as close together as 50 tries give.
// The two need not be one clock: on Linux Link reads CLOCK_MONOTONIC_RAW.
struct ClockOffset {
  double jackUsecs = 0.0;  // when it was read, on JACK's clock
  double jackMinusLink = 0.0;
};
ClockOffset ReadClockOffset(const synctest::Capture& capture, ableton::Link& link) {
  ClockOffset best;
  int64_t closest = std::numeric_limits<int64_t>::max();
  for (int i = 0; i < 50; ++i) {
    const int64_t before = link.clock().micros().count();
    const auto jack = static_cast<double>(capture.Now());
    const int64_t after = link.clock().micros().count();
    if (after - before >= closest) continue;
    closest = after - before;
    best.jackUsecs = jack;
    best.jackMinusLink = jack - static_cast<double>(before + after) / 2.0;
  }
  return best;
}

// The signed distance in beats from `phase` (0 to quantum) to the nearest multiple of `every`.
double FromNearest(double phase, double every) {
  const double off = std::fmod(phase, every);
  return off > every / 2 ? off - every : off;
}

// A following loop of one bar in the program, a loud burst on its downbeat and a softer one on
// each other beat, recorded from the program's port by a JACK client of the test's. The moment
// each burst is heard is its period's start on JACK's clock, plus its place in the period, plus
// the playback latency the program's port reports (what the server says lies between the port
// and the speaker), moved onto Link's clock by the two clocks' measured offset. The peer's
// timeline at that moment must have a beat within 2 ms of every burst, and its bar (the quantum,
// the program's 4 beats a bar) within 2 ms of every loud one.
TEST_F(ProgramLink, TheBeatsHeardAtTheOutputFallOnThePeersBeatsWithin2Ms) {
  // 4 beats at 120 BPM of a 44100 Hz sample, a burst at each.
  synctest::WriteBurstWav(::testing::TempDir() + "link-bar.wav", 88200, {0, 22050, 44100, 66150},
                          {0.9, 0.45, 0.45, 0.45});
  const std::string set = ::testing::TempDir() + "larkspin-link-loop.larkspin";
  std::ofstream(set) << R"({"format": "larkspin-set", "version": 2, "modules": [
      {"sample": "link-bar.wav", "steps": "4", "bpm": "120", "playing": true,
       "followsClock": true}],
      "clock": {"bpm": 120, "beatsPerBar": 4, "quantize": "bar", "running": true}})";
  ableton::Link other(120.0);
  other.enable(true);
  synctest::Capture capture(48000 * 12);
  ASSERT_TRUE(capture.Open()) << "the test's capture client could not open";
  auto program = StartProgram({"--link", set});
  ASSERT_TRUE(Within(3s, [] {
    return synctest::RunTool(
        "jack_connect 'Larkspin:outport 0' larkspin-capture:in >/dev/null 2>&1");
  })) << "the capture could not be connected to 'Larkspin:outport 0'";
  ASSERT_TRUE(Within(5s, [&] { return other.numPeers() >= 1; }))
      << "the test's peer never found the program: " << program->Output();
  // One tempo for the whole recording: the peer's timeline is then one line.
  auto tempo = other.captureAppSessionState();
  tempo.setTempo(120.0, other.clock().micros());
  other.commitAppSessionState(tempo);
  std::this_thread::sleep_for(3s);  // locked on, the loop launched on a bar

  const ClockOffset before = ReadClockOffset(capture, other);
  capture.Record(true);
  std::this_thread::sleep_for(8s);
  capture.Record(false);
  const ClockOffset after = ReadClockOffset(capture, other);
  const int64_t latency = capture.PlaybackLatencyOf("Larkspin:outport 0");
  ASSERT_GE(latency, 0) << "the program's port was not there to read its latency";
  const auto session = other.captureAppSessionState();
  ASSERT_NEAR(session.tempo(), 120.0, 1e-6) << "the session's tempo moved while recording";

  const std::vector<float> samples = capture.Samples();
  // Periods the capture was not run for (the server skips a client that is late): the samples
  // around them are still placed by their own period's times.
  std::size_t missed = 0;
  const std::vector<synctest::Capture::Period> periods = capture.Periods();
  for (std::size_t i = 1; i < periods.size(); ++i)
    missed += (periods[i].frame - periods[i - 1].frame) / periods[i - 1].frames - 1;
  const float loudest = synctest::PeakFrom(samples, 0, samples.size());
  ASSERT_GT(loudest, 0.05f) << "the loop was not heard on the port: " << program->Output();
  const std::vector<std::size_t> onsets = synctest::Onsets(samples, loudest / 4, 4800);
  ASSERT_GE(onsets.size(), 12u) << "too few bursts heard";
  double worstMs = 0.0, sumMs = 0.0, worstBarMs = 0.0;
  std::size_t bars = 0;
  for (std::size_t onset : onsets) {
    const double jackUsecs = capture.UsecsOf(onset, static_cast<double>(latency));
    ASSERT_GT(jackUsecs, 0.0) << "no recorded period holds sample " << onset;
    // The clocks' offset where the burst is heard, from the readings on either side.
    const double along =
        (jackUsecs - before.jackUsecs) / std::max(1.0, after.jackUsecs - before.jackUsecs);
    const double offset =
        before.jackMinusLink + along * (after.jackMinusLink - before.jackMinusLink);
    const std::chrono::microseconds heard(std::llround(jackUsecs - offset));
    const double msPerBeat = 60000.0 / session.tempo();
    const double beatMs = FromNearest(session.phaseAtTime(heard, 4.0), 1.0) * msPerBeat;
    worstMs = std::max(worstMs, std::fabs(beatMs));
    sumMs += std::fabs(beatMs);
    EXPECT_LE(std::fabs(beatMs), 2.0) << "a burst heard " << beatMs << " ms off the peer's beat";
    if (synctest::PeakFrom(samples, onset, 64) > 0.75f * loudest) {
      ++bars;
      const double barMs = FromNearest(session.phaseAtTime(heard, 4.0), 4.0) * msPerBeat;
      worstBarMs = std::max(worstBarMs, std::fabs(barMs));
      EXPECT_LE(std::fabs(barMs), 2.0) << "a downbeat heard " << barMs << " ms off the peer's bar";
    }
  }
  EXPECT_GE(bars, 3u) << "the loud downbeats were not told from the other beats";
  EXPECT_LE(bars * 2, onsets.size()) << "the loud downbeats were not told from the other beats";
  std::printf(
      "Link phase at the program's output: %zu bursts, worst %.3f ms, mean %.3f ms off the "
      "peer's beats; %zu downbeats, worst %.3f ms off its bars; playback latency %lld frames, "
      "JACK's clock %.0f us from Link's (drift %.1f us); %zu periods not recorded\n",
      onsets.size(), worstMs, sumMs / static_cast<double>(onsets.size()), bars, worstBarMs,
      static_cast<long long>(latency), before.jackMinusLink,
      after.jackMinusLink - before.jackMinusLink, missed);
  other.enable(false);
}

}  // namespace

// Runs the tests inside a private network namespace with loopback alone: the process runs itself
// again under `unshare -n` after `ip link set lo up`. The JACK server's sockets are files: they
// are reached from the namespace as from outside it.
int main(int argc, char** argv) {
  if (const int failed = synctest::EnterLoopbackNamespace(argc, argv, kInsideMark)) return failed;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
