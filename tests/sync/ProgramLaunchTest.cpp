// Launches on the bar, to the frame, on the real program beside a private JACK server. One JACK
// client of the test's own hears everything on one frame timeline: the program's two output
// ports, its MIDI clock out (where the bars are), and it sends the controller's note that presses
// a window's PLAY, 0.77 s after a bar. The program runs without a display (Qt's offscreen
// platform) from a set on its command line.

#include <gtest/gtest.h>
#include <jack/jack.h>
#include <jack/midiport.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "tests/support/WavWriter.h"
#include "tests/sync/JackHarness.h"
#include "tests/sync/Within.h"

namespace {

using namespace std::chrono_literals;

using synctest::Within;

// The test's client: "left" and "right" record what the program plays, "clock" what its clock
// out sends, each at its absolute frame; "launch" sends one note-on at the frame asked for.
class LaunchProbe {
 public:
  static constexpr std::size_t kMaxFrames = 48000 * 40;
  static constexpr std::size_t kMaxMessages = 48 * 40 + 16;
  static constexpr std::size_t kMaxCycles = kMaxFrames / 16;
  struct Message {
    int64_t frame;
    int status;
  };

  LaunchProbe()
      : left_(kMaxFrames, 0.0f),
        right_(kMaxFrames, 0.0f),
        messages_(kMaxMessages),
        cycles_(kMaxCycles) {
    client_ = jack_client_open("larkspin-launch-probe", JackNoStartServer, nullptr);
    if (client_ == nullptr) return;
    left_port_ = jack_port_register(client_, "left", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    right_port_ = jack_port_register(client_, "right", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    clock_port_ = jack_port_register(client_, "clock", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    launch_port_ =
        jack_port_register(client_, "launch", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    jack_set_process_callback(client_, &LaunchProbe::Process, this);
    if (left_port_ == nullptr || right_port_ == nullptr || clock_port_ == nullptr ||
        launch_port_ == nullptr || jack_activate(client_) != 0) {
      jack_client_close(client_);
      client_ = nullptr;
    }
  }
  ~LaunchProbe() {
    if (client_ != nullptr) jack_client_close(client_);
  }
  LaunchProbe(const LaunchProbe&) = delete;
  LaunchProbe& operator=(const LaunchProbe&) = delete;

  bool Open() const { return client_ != nullptr; }
  uint32_t Rate() const { return jack_get_sample_rate(client_); }

  // From the next period on, every frame of the two ports and every clock-out message is kept.
  void Record() { recording_.store(true); }
  // The note goes out at this absolute frame (a later one, if that period has passed).
  void LaunchAt(int64_t frame) { launch_at_.store(frame); }
  int64_t Now() const { return now_.load(); }
  std::size_t Frames() const { return frames_.load(); }
  // The absolute frame of a kept frame. The periods kept are not always one after another: a
  // server that runs late skips frames (an xrun).
  int64_t FrameOf(std::size_t index) const {
    const std::size_t count = cycle_count_.load();
    std::size_t c = 0;
    while (c + 1 < count && cycles_[c + 1].index <= index) ++c;
    return cycles_[c].frame + static_cast<int64_t>(index - cycles_[c].index);
  }
  // The kept index of an absolute frame (the first kept frame at or after it).
  std::size_t IndexOf(int64_t frame) const {
    const std::size_t count = cycle_count_.load();
    for (std::size_t c = 0; c < count; ++c) {
      const std::size_t end = c + 1 < count ? cycles_[c + 1].index : frames_.load();
      const int64_t last = cycles_[c].frame + static_cast<int64_t>(end - cycles_[c].index);
      if (frame < last)
        return cycles_[c].index +
               static_cast<std::size_t>(std::max<int64_t>(frame - cycles_[c].frame, 0));
    }
    return frames_.load();
  }
  const std::vector<float>& Left() const { return left_; }
  const std::vector<float>& Right() const { return right_; }
  std::vector<Message> Messages() const {
    return {messages_.begin(), messages_.begin() + static_cast<std::ptrdiff_t>(count_.load())};
  }

 private:
  // The process thread writes the buffers and publishes their lengths with release stores; the
  // test thread reads them after an acquire load. Nothing here allocates or blocks.
  static int Process(jack_nframes_t frames, void* self) {
    auto* p = static_cast<LaunchProbe*>(self);
    const int64_t at = jack_last_frame_time(p->client_);
    p->now_.store(at);
    void* out = jack_port_get_buffer(p->launch_port_, frames);
    jack_midi_clear_buffer(out);
    const int64_t launch = p->launch_at_.load();
    if (launch >= 0 && launch < at + frames) {
      const uint8_t on[3] = {0x90, 60, 100};
      jack_midi_event_write(out, static_cast<jack_nframes_t>(std::max<int64_t>(launch - at, 0)), on,
                            3);
      p->launch_at_.store(-1);
    }
    if (!p->recording_.load()) return 0;
    std::size_t kept = p->frames_.load(std::memory_order_relaxed);
    const std::size_t cycle = p->cycle_count_.load(std::memory_order_relaxed);
    if (cycle == kMaxCycles || kept == kMaxFrames) return 0;
    p->cycles_[cycle] = {at, kept};
    p->cycle_count_.store(cycle + 1, std::memory_order_release);
    const auto* l = static_cast<const float*>(jack_port_get_buffer(p->left_port_, frames));
    const auto* r = static_cast<const float*>(jack_port_get_buffer(p->right_port_, frames));
    for (jack_nframes_t i = 0; i < frames && kept < kMaxFrames; ++i, ++kept) {
      p->left_[kept] = l[i];
      p->right_[kept] = r[i];
    }
    p->frames_.store(kept, std::memory_order_release);
    void* in = jack_port_get_buffer(p->clock_port_, frames);
    std::size_t count = p->count_.load(std::memory_order_relaxed);
    const uint32_t events = jack_midi_get_event_count(in);
    for (uint32_t e = 0; e < events && count < kMaxMessages; ++e) {
      jack_midi_event_t event;
      if (jack_midi_event_get(&event, in, e) != 0 || event.size == 0) continue;
      p->messages_[count++] = {at + event.time, event.buffer[0]};
    }
    p->count_.store(count, std::memory_order_release);
    return 0;
  }

  jack_client_t* client_ = nullptr;
  jack_port_t* left_port_ = nullptr;
  jack_port_t* right_port_ = nullptr;
  jack_port_t* clock_port_ = nullptr;
  jack_port_t* launch_port_ = nullptr;
  std::vector<float> left_;
  std::vector<float> right_;
  std::vector<Message> messages_;
  struct Cycle {
    int64_t frame;      // absolute, of the period's first frame
    std::size_t index;  // where it was kept
  };
  std::vector<Cycle> cycles_;
  std::atomic<std::size_t> cycle_count_{0};
  std::atomic<bool> recording_{false};
  std::atomic<int64_t> launch_at_{-1};
  std::atomic<int64_t> now_{0};
  std::atomic<std::size_t> frames_{0};
  std::atomic<std::size_t> count_{0};
};

// A 16-bit stereo 44100 Hz loop of `frames` frames, silent but for a full-scale impulse on its
// first frame: whatever the resampler does, the output is exactly 0 until the voice's first frame.
std::vector<uint8_t> ImpulseLoop(uint32_t frames) {
  std::vector<uint8_t> data(std::size_t{frames} * 4, 0);
  for (std::size_t byte : {0u, 2u}) {
    data[byte] = 0xFF;
    data[byte + 1] = 0x7F;
  }
  return testsupport::CanonicalWav({}, data);
}

// The kept frames (from `from`) where a channel is no longer exactly silent after at least
// `quiet` frames of silence: each pass's first sounding frame.
std::vector<std::size_t> FirstSounds(const std::vector<float>& x, std::size_t from, std::size_t to,
                                     std::size_t quiet) {
  std::vector<std::size_t> found;
  std::size_t silent = quiet;
  for (std::size_t i = from; i < to; ++i) {
    if (x[i] == 0.0f) {
      ++silent;
      continue;
    }
    if (silent >= quiet) found.push_back(i);
    silent = 0;
  }
  return found;
}

// Two following loops of one bar each at 120 BPM, 4/4, quantized to the bar, the clock counted in
// for two bars: the first (left) plays from the set, so it starts on bar 1; the second (right)
// waits for its PLAY, which a controller's note presses 0.77 s after a later bar. Each starts on
// a bar's frame, as clock out marks the bars (every 96th clock from Start), to the frame: at the
// boundary, or the frame after it where the fade's first frame is silent.
TEST(ProgramLaunch, LoopsLaunchedFromTheSetAndByAControllerStartOnTheBarsFrame) {
  const std::string why = synctest::NeedJack();
  ASSERT_TRUE(why.empty()) << why;
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  testsupport::TempDir files;
  setenv("XDG_CONFIG_HOME", files.File("config").c_str(), 1);
  ASSERT_TRUE(testsupport::WriteFileBytes(files.File("bar.wav"), ImpulseLoop(88200)));
  ASSERT_TRUE(testsupport::WriteFileBytes(files.File("odd.wav"), ImpulseLoop(54441)));
  const std::string set = files.File("launch.larkspin");
  std::ofstream(set) << R"({"format": "larkspin-set", "version": 2,
      "clock": {"bpm": 120, "beatsPerBar": 4, "quantize": "bar", "running": true,
                "metronome": false, "countIn": 2},
      "modules": [
        {"sample": "bar.wav", "steps": "4", "bpm": "120", "pan": "-10000", "playing": true,
         "followsClock": true},
        {"sample": "odd.wav", "steps": "4", "bpm": "120", "pan": "10000", "playing": false,
         "followsClock": true,
         "midi": {"Play": {"type": "note", "channel": 1, "number": 60, "pickup": true}}}]})";

  synctest::ExampleClient program({LARKSPIN_PROGRAM, set}, files.File("program.log"));
  ASSERT_TRUE(Within(10s,
                     [] {
                       return synctest::RunTool(
                           "jack_lsp 2>/dev/null | grep -q '^Larkspin MIDI in:control in$'");
                     }))
      << "the program's ports never came up: " << program.Output();
  LaunchProbe probe;
  ASSERT_TRUE(probe.Open()) << "the test's JACK client could not open";
  const uint32_t rate = probe.Rate();
  for (const char* connect :
       {"jack_connect 'Larkspin:outport 0' larkspin-launch-probe:left",
        "jack_connect 'Larkspin:outport 1' larkspin-launch-probe:right",
        "jack_connect 'Larkspin:clock out' larkspin-launch-probe:clock",
        "jack_connect larkspin-launch-probe:launch 'Larkspin MIDI in:control in'"}) {
    ASSERT_TRUE(synctest::RunTool(std::string(connect) + " >/dev/null 2>&1")) << connect;
  }
  probe.Record();

  // Bar 1 comes after the count-in's two bars (4 s): clock out's Start marks it.
  int64_t barOne = -1;
  ASSERT_TRUE(Within(8s,
                     [&] {
                       for (const auto& m : probe.Messages())
                         if (m.status == 0xFA) barOne = m.frame;
                       return barOne >= 0;
                     }))
      << "no Start on clock out: the count-in ended before the test's client was connected? "
      << program.Output();
  const int64_t bar = 2 * rate;  // 4 beats at 120 BPM
  int64_t next = barOne;
  while (next < probe.Now() + rate / 2) next += bar;
  const int64_t pressedAt = next + (77 * static_cast<int64_t>(rate)) / 100;
  probe.LaunchAt(pressedAt);
  const int64_t until = pressedAt + 3 * bar;
  ASSERT_TRUE(Within(20s, [&] { return probe.Now() > until; })) << "the server stopped";
  const std::size_t kept = probe.Frames();

  // The bars, from clock out: every 96th clock from Start.
  std::vector<int64_t> bars;
  int64_t clocks = 0;
  bool started = false;
  for (const auto& m : probe.Messages()) {
    if (m.status == 0xFA) started = true;
    if (!started || m.status != 0xF8) continue;
    if (clocks++ % 96 == 0) bars.push_back(m.frame);
  }
  ASSERT_GE(bars.size(), 4u) << "too few bars on clock out";
  EXPECT_EQ(bars.front(), barOne) << "the first clock is not at Start";
  const auto boundaryAfter = [&bars](int64_t frame) {
    for (int64_t b : bars)
      if (b >= frame) return b;
    return int64_t{-1};
  };

  const std::size_t quiet = rate / 2;
  const std::vector<std::size_t> left = FirstSounds(probe.Left(), 0, kept, quiet);
  const std::vector<std::size_t> right = FirstSounds(probe.Right(), 0, kept, quiet);
  ASSERT_GE(left.size(), 4u) << "the first loop was not heard on 'outport 0'";
  ASSERT_GE(right.size(), 2u) << "the second loop was not heard on 'outport 1' after its note";
  EXPECT_GE(left.front(), probe.IndexOf(barOne)) << "the first loop sounded during the count-in";
  const int64_t leftStart = probe.FrameOf(left.front());
  const int64_t rightStart = probe.FrameOf(right.front());
  EXPECT_GT(rightStart, pressedAt) << "the second loop sounded before its PLAY";
  const int64_t leftLate = leftStart - barOne;
  const int64_t rightLate = rightStart - boundaryAfter(pressedAt);
  std::printf(
      "[ figure ] JACK, %u Hz: the loop started by the set sounds %lld frames after bar 1, the "
      "loop launched 0.77 s after a bar %lld frames after the next bar (a %.1f ms wait)\n",
      rate, static_cast<long long>(leftLate), static_cast<long long>(rightLate),
      static_cast<double>(boundaryAfter(pressedAt) - pressedAt) * 1000.0 / rate);
  EXPECT_TRUE(leftLate == 0 || leftLate == 1)
      << "the set's loop started " << leftLate << " frames from bar 1";
  EXPECT_TRUE(rightLate == 0 || rightLate == 1)
      << "the launched loop started " << rightLate << " frames from its bar";
  // Each later pass: the loop's first frame, its impulse, is the pass's loudest frame (the
  // filter's ringing comes a little before and after it), and it lies on a bar's frame.
  for (const auto& [channel, samples, starts] :
       {std::tuple{"left", &probe.Left(), &left}, std::tuple{"right", &probe.Right(), &right}}) {
    for (std::size_t pass = 1; pass < starts->size(); ++pass) {
      std::size_t peak = (*starts)[pass];
      const std::size_t end = std::min(kept, peak + 256);
      for (std::size_t i = peak; i < end; ++i)
        if (std::fabs((*samples)[i]) > std::fabs((*samples)[peak])) peak = i;
      const int64_t at = probe.FrameOf(peak);
      EXPECT_EQ(at, boundaryAfter(at - 128)) << channel << " pass " << pass << " off its bar";
    }
  }
}

}  // namespace
