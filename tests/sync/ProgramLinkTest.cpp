// The real program and Ableton Link, inside a private network namespace that has nothing but
// loopback: the test runs itself again under `unshare -n`, after `ip link set lo up`, and fails
// when it cannot. Beside it a private JACK server (the program's sound and its timebase, which
// shows the program's tempo to the test), and a Link peer built from the same headers.
//
// Without --link the program opens no network socket at all; with it, the peer's tempo reaches
// the program within a second, and a tempo typed in the program's Clock window reaches the peer.

#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <ableton/Link.hpp>

#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/sync/JackHarness.h"
#include "tests/sync/LoopbackNamespace.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kInsideMark = "LARKSPIN_PROGRAM_LINK_TEST_NAMESPACE";

template <typename Condition>
bool Within(std::chrono::milliseconds limit, Condition condition) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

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

}  // namespace

// Runs the tests inside a private network namespace with loopback alone: the process runs itself
// again under `unshare -n` after `ip link set lo up`. The JACK server's sockets are files: they
// are reached from the namespace as from outside it.
int main(int argc, char** argv) {
  if (const int failed = synctest::EnterLoopbackNamespace(argc, argv, kInsideMark)) return failed;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
