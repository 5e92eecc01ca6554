// MIDI clock in on the program's own JACK client, from a test client that plays a drum
// machine's clock with jitter.

#include <jack/jack.h>
#include <jack/midiport.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "sync/JackSync.h"
#include "tests/sync/JackHarness.h"

namespace {

using namespace std::chrono_literals;

// Sends Start, then 24 clocks a beat at the tempo asked, each at a frame moved by a random
// jitter, from its own process callback; stops sending when told.
class ClockSender {
 public:
  // The generator's seed is fixed, and all 4096 offsets are drawn before activation, so the
  // process callback has no random numbers to make. A client that does not open leaves both
  // pointers null, which Open() reports.
  explicit ClockSender(double jitterMs) {
    std::mt19937 random(11);
    std::uniform_real_distribution<double> jitter(-jitterMs, jitterMs);
    for (double& j : jitters_) j = jitter(random);
    client_ = jack_client_open("larkspin-clock-sender", JackNoStartServer, nullptr);
    if (client_ == nullptr) return;
    port_ = jack_port_register(client_, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    jack_set_process_callback(client_, &ClockSender::Process, this);
    jack_activate(client_);
  }
  ~ClockSender() {
    if (client_ != nullptr) jack_client_close(client_);
  }
  bool Open() const { return client_ != nullptr && port_ != nullptr; }
  // Read once a period by the process callback. A clock already due keeps its frame; the new
  // spacing counts from it on.
  void Play(double bpm) { bpm_.store(bpm); }
  void Silence() { silent_.store(true); }
  uint64_t Sent() const { return sent_.load(); }

 private:
  static int Process(jack_nframes_t frames, void* context) {
    auto* self = static_cast<ClockSender*>(context);
    void* buffer = jack_port_get_buffer(self->port_, frames);
    // Cleared ahead of the early return, so that a silent period does not leave old events in the
    // port's buffer.
    jack_midi_clear_buffer(buffer);
    const double bpm = self->bpm_.load();
    if (bpm <= 0.0 || self->silent_.load()) return 0;
    // The frame time of the period's start. next_ is kept on the same scale, so at - now is an
    // offset into this buffer.
    const auto now = static_cast<double>(jack_last_frame_time(self->client_));
    const double rate = jack_get_sample_rate(self->client_);
    // Only the first period after Play comes here. The first clock is due 10 frames on; a jitter
    // that puts it before the period is held at offset 0, where it still follows Start in write
    // order.
    if (self->next_ < 0.0) {
      const uint8_t start = 0xFA;
      jack_midi_event_write(buffer, 0, &start, 1);
      self->next_ = now + 10.0;
    }
    // Sends each clock whose jittered frame lies before the period's end. A later one leaves next_
    // and index_ alone, so the next period works out the same frame for it.
    for (;;) {
      const double jitter = self->jitters_[self->index_ % self->jitters_.size()] * rate / 1000.0;
      const double at = std::round(self->next_ + jitter);
      if (at >= now + frames) break;
      const uint8_t clock = 0xF8;
      jack_midi_event_write(buffer, static_cast<jack_nframes_t>(std::max(at - now, 0.0)), &clock,
                            1);
      // The step has no jitter in it, so the offsets never add up: at 48 kHz and 100 BPM it is
      // 1200 frames, and 1 ms of jitter moves a clock by at most 48 of them.
      self->next_ += 60.0 * rate / (24.0 * bpm);
      ++self->index_;
      self->sent_.fetch_add(1);
    }
    return 0;
  }

  jack_client_t* client_ = nullptr;
  jack_port_t* port_ = nullptr;
  std::vector<double> jitters_ = std::vector<double>(4096);
  // Zero keeps the sender quiet until Play, which leaves time to connect the ports first.
  std::atomic<double> bpm_{0.0};
  std::atomic<bool> silent_{false};
  std::atomic<uint64_t> sent_{0};
  // The frame of the next clock before jitter, used by the process callback alone; negative until
  // Start has gone out.
  double next_ = -1.0;
  std::size_t index_ = 0;
};

TEST(JackClockIn, FollowsAJitteryClock) {
  const std::string why = synctest::NeedJack();
  ASSERT_TRUE(why.empty()) << why;
  timesync::JackSync sync;
  sync.SetFollow(timesync::JackSync::Follow::MidiClock);
  synctest::JackHarness harness(sync, 120.0);
  ASSERT_TRUE(harness.Error().empty()) << harness.Error();
  ClockSender sender(1.0);
  ASSERT_TRUE(sender.Open()) << "the test's clock sender could not open";
  // Connected before Play, or Start and the first clocks would go nowhere.
  ASSERT_TRUE(synctest::RunTool(
      "jack_connect larkspin-clock-sender:out 'Larkspin:clock in' >/dev/null 2>&1"));

  sender.Play(100.0);
  // Two beats at 100 are 1.2 s; then the reading holds within 0.1.
  std::this_thread::sleep_for(1300ms);
  EXPECT_TRUE(harness.Running());
  double worstBpm = 0.0;
  double worstMs = 0.0;
  for (int i = 0; i < 100; ++i) {
    worstBpm = std::max(worstBpm, std::fabs(sync.ClockInBpm() - 100.0));
    worstMs = std::max(worstMs, std::fabs(sync.FollowErrorMs()));
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_LE(worstBpm, 0.1);
  EXPECT_LE(worstMs, 2.0);

  sender.Play(130.0);
  std::this_thread::sleep_for(470ms);  // a beat at 130, and a period or two
  const double afterBeat = sync.ClockInBpm();
  EXPECT_NEAR(afterBeat, 130.0, 0.5);
  std::this_thread::sleep_for(1s);
  EXPECT_NEAR(sync.ClockInBpm(), 130.0, 0.1);
  EXPECT_NEAR(harness.Bpm(), 130.0, 130.0 * timesync::PhaseLock::kMaxPull);
  const double lockedMs = sync.FollowErrorMs();
  EXPECT_LE(std::fabs(lockedMs), 2.0);
  std::printf(
      "clock in on JACK, ±1 ms jitter: at 100 within %.3f BPM and %.2f ms; a beat after "
      "the change to 130: %.3f BPM; then %.3f BPM, clock %.2f ms off\n",
      worstBpm, worstMs, afterBeat, sync.ClockInBpm(), lockedMs);

  // The clocks end with no Stop message, so only the time without them can tell the follower.
  sender.Silence();
  std::this_thread::sleep_for(1300ms);
  EXPECT_TRUE(sync.ClockInSilent());
  EXPECT_TRUE(harness.Running()) << "the clock should run on at its last tempo";
  EXPECT_NEAR(harness.Bpm(), 130.0, 130.0 * timesync::PhaseLock::kMaxPull);
}

}  // namespace
