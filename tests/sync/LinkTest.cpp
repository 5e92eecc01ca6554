// Ableton Link with a peer built from the same headers, inside a private network namespace that
// has nothing but loopback. The test makes the namespace itself: it runs itself again under
// `unshare -n`, after `ip link set lo up`, and fails when it cannot. Link is never turned on
// outside one.

#include <dirent.h>
#include <unistd.h>
#include <ableton/Link.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sync/LinkPeer.h"
#include "tests/sync/ClockSpans.h"
#include "tests/sync/LoopbackNamespace.h"
#include "tests/sync/Within.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kInsideMark = "LARKSPIN_LINK_TEST_NAMESPACE";
constexpr uint32_t kRate = 48000;
constexpr uint32_t kBlock = 256;

int SocketsOpen() {
  int sockets = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (dirent* entry = readdir(dir)) {
    char target[256] = {};
    const std::string path = std::string("/proc/self/fd/") + entry->d_name;
    const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, static_cast<std::size_t>(n)).rfind("socket:", 0) == 0)
      ++sockets;
  }
  closedir(dir);
  return sockets;
}

// A renderer in real time: renders of 256 frames paced by the clock, the peer driving a test
// clock; the frame-0 host time kept so the test knows when each frame is heard. It may lose
// frames as an output that missed periods does (time goes on, its frame count does not), and, as
// the JACK output does, tell the peer when each render is due.
class Renderer : public timesync::FrameTimes {
 public:
  Renderer(timesync::LinkPeer& peer, int64_t startMicros, bool tellsTimes = false)
      : peer_(peer),
        startMicros_(startMicros),
        tellsTimes_(tellsTimes),
        thread_([this] { Run(); }) {}
  ~Renderer() {
    stop_.store(true);
    thread_.join();
  }
  void SetUserBpm(double bpm) { userBpm_.store(bpm); }
  // The renders stop for `frames` frames' time, once.
  void LoseFrames(uint64_t frames) { loseAsked_.store(frames); }
  // FrameTimes, on the render thread: render `firstFrame` is due `lost_` frames after its frame.
  bool MicrosSinceDue(uint64_t firstFrame, double* micros) const override {
    const auto due = begin_ + std::chrono::microseconds((firstFrame + lost_) * 1000000 / kRate);
    *micros =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - due).count();
    return true;
  }
  // As the window does: the user's start or stop goes to the renderer's clock and is told to
  // the peer.
  void StartClock() {
    peer_.SetClockRunning(true);
    startAsked_.store(true);
  }
  void StopClock() {
    peer_.SetClockRunning(false);
    stopAsked_.store(true);
  }
  double Bpm() const { return bpm_.load(); }
  bool Running() const { return running_.load(); }
  // The clock's beat at frame `frame`, heard at startMicros + frame / rate (from the last render
  // that was at or before it).
  struct Sample {
    uint64_t frame;
    double beat;
    double bpm;
    uint64_t lost;  // frames lost before it: it is heard that much later
  };
  Sample Last() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return last_;
  }

 private:
  void Run() {
    begin_ = std::chrono::steady_clock::now();
    if (tellsTimes_) peer_.SetFrameTimes(this);
    synctest::TestClock clock(120.0, kRate);
    while (!stop_.load()) {
      const uint64_t first = clock.Frame();
      lost_ += loseAsked_.exchange(0);
      std::this_thread::sleep_until(begin_ +
                                    std::chrono::microseconds((first + lost_) * 1000000 / kRate));
      // The renderer takes the user's start or stop first, then asks its peers, whose word on
      // running wins.
      bool running = clock.Running();
      if (startAsked_.exchange(false)) running = true;
      if (stopAsked_.exchange(false)) running = false;
      const sound::ClockDrive drive = peer_.Drive(first, kBlock, kRate);
      if (drive.speaks) running = drive.running;
      int64_t start = -1, stop = -1;
      clock.Apply(drive, &start, &stop);
      if (running && !clock.Running()) start = 0;
      if (!running && clock.Running()) stop = 0;
      const double user = userBpm_.exchange(0.0);
      if (user > 0.0) clock.SetBpm(user);
      const sound::ClockSpan span = clock.Next(kBlock, start, stop, clock.Beat());
      peer_.Told(span);
      bpm_.store(span.bpm);
      running_.store(span.running);
      const std::lock_guard<std::mutex> lock(mutex_);
      last_ = {span.firstFrame, span.beatAtFirstFrame, span.bpm, lost_};
    }
  }

  timesync::LinkPeer& peer_;
  int64_t startMicros_;
  std::atomic<bool> stop_{false};
  bool tellsTimes_;
  std::chrono::steady_clock::time_point begin_;  // the render thread's
  uint64_t lost_ = 0;                            // the render thread's
  std::atomic<uint64_t> loseAsked_{0};
  std::atomic<double> userBpm_{0.0};
  std::atomic<bool> startAsked_{false};
  std::atomic<bool> stopAsked_{false};
  std::atomic<double> bpm_{0.0};
  std::atomic<bool> running_{false};
  mutable std::mutex mutex_;
  Sample last_{};
  std::thread thread_;
};

using synctest::Within;

class Link : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = synctest::WhyNotLoopbackOnly(kInsideMark);
    ASSERT_TRUE(why.empty()) << why << ": Link is not turned on outside such a namespace";
  }
};

// Off: no socket, no session, nothing said to the clock.
TEST_F(Link, OffOpensNoSocket) {
  const int before = SocketsOpen();
  ASSERT_GE(before, 0);
  {
    timesync::LinkPeer peer;
    EXPECT_FALSE(peer.Enabled());
    EXPECT_EQ(peer.Peers(), 0u);
    EXPECT_FALSE(peer.Drive(0, kBlock, kRate).speaks);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(SocketsOpen(), before) << "a socket was opened with Link off";
  }
  // And on, it does (so the count above can see one).
  timesync::LinkPeer peer;
  peer.SetEnabled(true);
  EXPECT_TRUE(Within(2s, [&] { return SocketsOpen() > before; }));
  peer.SetEnabled(false);
}

// A tempo the peer sets reaches the clock within a second, and the clock's tempo the peer; the
// clock's beat phase agrees with the peer's at the time each frame is heard.
TEST_F(Link, TempoBothWaysAndPhase) {
  ableton::Link other(90.0);
  other.enable(true);
  timesync::LinkPeer peer;
  const uint32_t latencyFrames = 1024;
  peer.SetOutputLatencyFrames(latencyFrames);
  peer.SetEnabled(true, 120.0);
  ASSERT_TRUE(Within(5s, [&] { return peer.Peers() >= 1 && other.numPeers() >= 1; }))
      << "the two Link peers did not find each other over loopback";

  const int64_t startMicros = other.clock().micros().count();
  Renderer renderer(peer, startMicros);
  renderer.StartClock();

  {
    auto state = other.captureAppSessionState();
    state.setTempo(133.0, other.clock().micros());
    other.commitAppSessionState(state);
  }
  const auto set = std::chrono::steady_clock::now();
  ASSERT_TRUE(Within(1s, [&] { return std::fabs(renderer.Bpm() - 133.0) < 133.0 * 0.04; }))
      << "the peer's tempo did not reach the clock within a second: " << renderer.Bpm();
  const double reachedMs =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - set).count();
  EXPECT_NEAR(peer.SessionBpm(), 133.0, 0.01);  // Link keeps a tempo as microseconds a beat

  // Locked: the clock's phase within a bar against the peer's, at the time each render's first
  // frame is heard.
  std::this_thread::sleep_for(1500ms);
  double worstMs = 0.0;
  for (int i = 0; i < 50; ++i) {
    const Renderer::Sample s = renderer.Last();
    const auto heard = std::chrono::microseconds(
        startMicros + static_cast<int64_t>((s.frame + latencyFrames) * 1000000 / kRate));
    const double theirs = other.captureAppSessionState().phaseAtTime(heard, 4.0);
    double diff = std::fmod(s.beat, 4.0) - theirs;
    if (diff > 2.0) diff -= 4.0;
    if (diff < -2.0) diff += 4.0;
    worstMs = std::max(worstMs, std::fabs(diff) * 60000.0 / 133.0);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_LE(worstMs, 2.0);

  renderer.SetUserBpm(101.0);
  const auto changed = std::chrono::steady_clock::now();
  ASSERT_TRUE(Within(1s, [&] {
    return std::fabs(other.captureAppSessionState().tempo() - 101.0) < 0.01;
  })) << "the clock's tempo did not reach the peer within a second";
  const double backMs =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - changed).count();
  std::printf(
      "Link over loopback: the peer's 133 reached the clock in %.0f ms; phase against "
      "the peer's within %.3f ms; the clock's 101 reached the peer in %.0f ms; peers %zu\n",
      reachedMs, worstMs, backMs, peer.Peers());
  other.enable(false);
  peer.SetEnabled(false);
}

// The renders stop for 100 ms once while time goes on, as an output's that lost periods: its
// frame count is then 4800 frames behind the time. The output saying when each render is due, the
// clock is back on the session's beats at once; by the renders' own timing alone it would be
// misled for seconds, while its estimate learns the jump.
TEST_F(Link, AfterTheOutputLostFramesItsTimesKeepThePhase) {
  ableton::Link other(120.0);
  other.enable(true);
  timesync::LinkPeer peer;
  const uint32_t latencyFrames = 1024;
  peer.SetOutputLatencyFrames(latencyFrames);
  peer.SetEnabled(true, 120.0);
  ASSERT_TRUE(Within(5s, [&] { return peer.Peers() >= 1 && other.numPeers() >= 1; }))
      << "the two Link peers did not find each other over loopback";
  const int64_t startMicros = other.clock().micros().count();
  Renderer renderer(peer, startMicros, true);
  renderer.StartClock();
  std::this_thread::sleep_for(1500ms);
  renderer.LoseFrames(4800);
  std::this_thread::sleep_for(300ms);
  double worstMs = 0.0;
  uint64_t lost = 0;
  for (int i = 0; i < 50; ++i) {
    const Renderer::Sample s = renderer.Last();
    lost = s.lost;
    const auto heard = std::chrono::microseconds(
        startMicros + static_cast<int64_t>((s.frame + s.lost + latencyFrames) * 1000000 / kRate));
    const double theirs = other.captureAppSessionState().phaseAtTime(heard, 4.0);
    double diff = std::fmod(s.beat, 4.0) - theirs;
    if (diff > 2.0) diff -= 4.0;
    if (diff < -2.0) diff += 4.0;
    worstMs = std::max(worstMs, std::fabs(diff) * 60000.0 / 120.0);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(lost, 4800u) << "the renders did not lose their frames";
  EXPECT_LE(worstMs, 2.0);
  std::printf(
      "Link after the output lost 100 ms of frames: phase against the peer's within %.3f ms from "
      "0.3 s after\n",
      worstMs);
  other.enable(false);
  peer.SetEnabled(false);
}

// With start/stop sync ticked, the session's start and stop start and stop the clock, and the
// clock's reach the session; without it, the clock keeps its own.
TEST_F(Link, StartStopSync) {
  ableton::Link other(120.0);
  other.enable(true);
  other.enableStartStopSync(true);
  timesync::LinkPeer peer;
  peer.SetEnabled(true, 120.0);
  ASSERT_TRUE(Within(5s, [&] { return peer.Peers() >= 1; }))
      << "the two Link peers did not find each other over loopback";
  Renderer renderer(peer, other.clock().micros().count());
  const auto play = [&](bool on) {
    auto state = other.captureAppSessionState();
    state.setIsPlaying(on, other.clock().micros());
    other.commitAppSessionState(state);
  };
  const auto playing = [&] { return other.captureAppSessionState().isPlaying(); };

  play(true);  // not shared yet: the clock stays stopped
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(renderer.Running());
  play(false);

  peer.SetStartStopSync(true);
  play(true);
  EXPECT_TRUE(Within(1s, [&] { return renderer.Running(); })) << "the session's start";
  play(false);
  EXPECT_TRUE(Within(1s, [&] { return !renderer.Running(); })) << "the session's stop";
  renderer.StartClock();
  EXPECT_TRUE(Within(1s, playing)) << "the clock's start did not reach the session";
  EXPECT_TRUE(renderer.Running());
  renderer.StopClock();
  EXPECT_TRUE(Within(1s, [&] { return !playing(); })) << "the clock's stop";
  EXPECT_FALSE(renderer.Running());
  other.enable(false);
  peer.SetEnabled(false);
}

}  // namespace

// Runs the tests inside a private network namespace with loopback alone: the process runs itself
// again under `unshare -n` after `ip link set lo up`.
int main(int argc, char** argv) {
  if (const int failed = synctest::EnterLoopbackNamespace(argc, argv, kInsideMark)) return failed;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
