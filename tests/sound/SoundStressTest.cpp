// A UI thread that creates, plays, changes, stops and releases thousands of buffers while an audio
// thread renders the same device without pause: every change fades in the mixer, and released
// buffers are freed only once their fade is over. A flood of volume, pan and rate changes handed
// over as newest-wins state. Built also with the thread and address sanitizers: a data race, a use
// of freed memory or a leak fails those builds.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "sound/surface/SoundDevice.h"
#include "tests/sound/SoundTestKit.h"

namespace {

using namespace sound;
using soundtest::Format;

// The audio thread: renders periods until told to stop, and keeps what the last period held.
class Renderer {
 public:
  explicit Renderer(SoundDevice& device) : device_(device), thread_([this] { Run(); }) {}
  ~Renderer() { Stop(); }

  void Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  void Pause(bool paused) { paused_.store(paused); }

  uint64_t Periods() const { return periods_.load(); }
  bool SawBadSample() const { return bad_.load(); }

  // Waits (up to a generous limit, not a timing check) until a whole period rendered after this
  // call holds `value` on the left in every frame. False if that never happens.
  bool WaitForLeft(float value) {
    const uint64_t from = periods_.load();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (periods_.load() > from + 1 && uniform_.load() && lastLeft_.load() == value) return true;
      std::this_thread::yield();
    }
    return false;
  }

 private:
  void Run() {
    std::vector<float> out(256 * 2);
    while (!stop_.load()) {
      if (paused_.load()) {
        std::this_thread::yield();
        continue;
      }
      device_.Render(out.data(), 256);
      bool uniform = true;
      for (std::size_t i = 0; i < out.size(); ++i) {
        if (!(std::fabs(out[i]) <= 1.0f)) bad_.store(true);
        if (i % 2 == 0 && out[i] != out[0]) uniform = false;
      }
      lastLeft_.store(out[0]);
      uniform_.store(uniform);
      periods_.fetch_add(1);
    }
  }

  SoundDevice& device_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> paused_{false};
  std::atomic<bool> bad_{false};
  std::atomic<bool> uniform_{false};
  std::atomic<float> lastLeft_{0.0f};
  std::atomic<uint64_t> periods_{0};
  std::thread thread_;
};

// 32-bit draws.
class Random {
 public:
  explicit Random(uint32_t seed) : engine_(seed) {}
  uint32_t operator()() { return static_cast<uint32_t>(engine_()); }

 private:
  std::mt19937 engine_;
};

struct Kind {
  uint16_t tag;
  uint16_t bits;
  uint16_t channels;
};
constexpr Kind kKinds[] = {{1, 8, 1}, {1, 16, 2}, {1, 16, 1}, {1, 24, 2}, {1, 32, 1}, {3, 32, 2}};

soundtest::BufferPtr RandomBuffer(SoundDevice& device, Random& random) {
  const Kind& k = kKinds[random() % std::size(kKinds)];
  const uint32_t rate = 8000 + random() % 90000;
  const uint32_t frames = 1 + random() % 3000;
  const WaveFormatEx format = Format(k.tag, k.bits, k.channels, rate);
  std::vector<uint8_t> bytes(std::size_t{frames} * format.nBlockAlign);
  for (auto& b : bytes) b = static_cast<uint8_t>(random());
  if (k.tag == WAVE_FORMAT_IEEE_FLOAT) {
    for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
      const float v = static_cast<float>(static_cast<int>(random() % 2001) - 1000) / 1000.0f;
      std::memcpy(&bytes[i], &v, 4);
    }
  }
  return soundtest::Filled(device, format, bytes);
}

// A 16-bit stereo buffer whose every frame holds the same value on both sides.
soundtest::BufferPtr ConstantBuffer(SoundDevice& device, int16_t value) {
  const std::vector<int16_t> samples(64 * 2, value);
  return soundtest::Filled(device, Format(WAVE_FORMAT_PCM, 16, 2, 48000),
                           soundtest::Pcm16(samples));
}

TEST(SoundStress, UiThreadChurnsBuffersWhileTheAudioThreadRenders) {
  soundtest::DevicePtr device = soundtest::Offline(48000);
  Renderer renderer(*device);
  Random random(20261215);
  std::vector<soundtest::BufferPtr> live;
  constexpr int kRounds = 20000;
  constexpr std::size_t kMostLive = 48;
  int checkpoints = 0;

  for (int round = 0; round < kRounds; ++round) {
    if (live.size() < kMostLive && random() % 3 != 0) {
      soundtest::BufferPtr b = RandomBuffer(*device, random);
      ASSERT_NE(b, nullptr);
      live.push_back(std::move(b));
    }
    for (int changes = 0; changes < 4 && !live.empty(); ++changes) {
      SoundBuffer* b = live[random() % live.size()];
      switch (random() % 7) {
        case 0:
          b->SetCurrentPosition(0);
          b->Play(0, 0, DSBPLAY_LOOPING);
          break;
        case 1:
          b->Stop();
          break;
        case 2:
          b->SetVolume(-static_cast<int32_t>(random() % 10001));
          break;
        case 3:
          b->SetPan(static_cast<int32_t>(random() % 20001) - 10000);
          break;
        case 4:
          b->SetFrequency(100 + random() % 199901);
          break;
        case 5: {
          WaveFormatEx format{};
          b->GetFormat(&format);
          const uint32_t frames = b->Size() / format.nBlockAlign;
          ASSERT_EQ(b->SetCurrentPosition(random() % frames * format.nBlockAlign), DS_OK);
          b->Play(0, 0, DSBPLAY_LOOPING);
          break;
        }
        default: {
          uint32_t play = 0;
          b->GetCurrentPosition(&play, nullptr);
          ASSERT_LT(play, b->Size());
        }
      }
    }
    if (!live.empty() && random() % 3 == 0) {
      const std::size_t i = random() % live.size();
      live[i].Reset();
      live[i] = std::move(live.back());
      live.pop_back();
    }
    // Now and then: everything stopped but one buffer of a known value, which must be what the
    // audio thread renders next - every command arrived, in order.
    if (round % 500 == 499) {
      for (SoundBuffer* b : live) b->Stop();
      const auto value = static_cast<int16_t>(1000 + 100 * checkpoints);
      soundtest::BufferPtr probe = ConstantBuffer(*device, value);
      probe->Play(0, 0, DSBPLAY_LOOPING);
      ASSERT_TRUE(renderer.WaitForLeft(static_cast<float>(value) / 32768.0f)) << round;
      probe.Reset();
      ++checkpoints;
    }
  }
  live.clear();
  // Nothing plays any more.
  ASSERT_TRUE(renderer.WaitForLeft(0.0f));
  renderer.Stop();
  EXPECT_FALSE(renderer.SawBadSample());
  EXPECT_GT(renderer.Periods(), 0u);
  EXPECT_EQ(checkpoints, kRounds / 500);
}

// A clock peer that checks what it is told: one span after each drive, for the drive's frames,
// none beginning before the last one ended (it may be taken off the list and put back between).
// It drives the clock now and then (a tempo, a locate).
class CheckingPeer : public ClockPeer {
 public:
  ClockDrive Drive(uint64_t firstFrame, uint32_t frames, uint32_t /*sampleRate*/) override {
    if (driven_) bad_.store(true);
    driven_ = true;
    drivenFirst_ = firstFrame;
    drivenFrames_ = frames;
    ClockDrive drive;
    if (++drives_ % 97 == 0) {
      drive.speaks = true;
      drive.running = true;
      drive.bpm = 60.0 + static_cast<double>(drives_ % 200);
      drive.locates = drives_ % 2 == 0;
      drive.beat = static_cast<double>(drives_ % 64);
    }
    return drive;
  }
  void Told(const ClockSpan& span) override {
    if (!driven_ || span.firstFrame != drivenFirst_ || span.frames != drivenFrames_ ||
        span.firstFrame < nextFirst_ || !(span.bpm >= 20.0 && span.bpm <= 300.0) ||
        !std::isfinite(span.beatAtFirstFrame)) {
      bad_.store(true);
    }
    driven_ = false;
    nextFirst_ = span.firstFrame + span.frames;
    told_.fetch_add(1);
  }
  bool Bad() const { return bad_.load(); }
  uint64_t Told() const { return told_.load(); }

 private:
  // The rendering thread's own.
  bool driven_ = false;
  uint64_t drivenFirst_ = 0;
  uint32_t drivenFrames_ = 0;
  uint64_t nextFirst_ = 0;
  uint64_t drives_ = 0;
  // Read by the test's thread.
  std::atomic<bool> bad_{false};
  std::atomic<uint64_t> told_{0};
};

// Following buffers launched, stopped, called off, re-stepped and released, the clock started,
// stopped and retempoed, and a peer put on and taken off, while the audio thread renders.
TEST(SoundStress, FollowersAndTheClockChurnWhileTheAudioThreadRenders) {
  soundtest::DevicePtr device = soundtest::Offline(48000);
  Renderer renderer(*device);
  Random random(20270103);
  std::vector<soundtest::BufferPtr> live;
  CheckingPeer peer;
  bool peerOn = false;
  constexpr int kRounds = 6000;
  for (int round = 0; round < kRounds; ++round) {
    if (live.size() < 24 && random() % 2 == 0) {
      soundtest::BufferPtr b = RandomBuffer(*device, random);
      ASSERT_NE(b, nullptr);
      b->Port()->Follow(random() % 9);
      live.push_back(std::move(b));
    }
    for (int changes = 0; changes < 4 && !live.empty(); ++changes) {
      SoundBuffer* b = live[random() % live.size()];
      switch (random() % 6) {
        case 0:
          b->Port()->PlayOnBoundary(random() % 2 == 0);
          break;
        case 1:
          b->Port()->StopOnBoundary();
          break;
        case 2:
          b->Port()->CancelWait(random() % 2 == 0);
          break;
        case 3:
          b->Port()->Follow(random() % 9);
          break;
        case 4:
          b->Play(0, 0, DSBPLAY_LOOPING);
          break;
        default: {
          const FollowStatus status = b->Port()->Following();
          ASSERT_LE(static_cast<int>(status.wait), static_cast<int>(ClockWait::Start));
        }
      }
    }
    switch (random() % 8) {
      case 0:
        device->Port().StartClock(random() % 3);
        break;
      case 1:
        device->Port().StopClock();
        break;
      case 2:
        device->Port().SetClockTempo(20.0 + random() % 281);
        break;
      case 3:
        device->Port().SetClockQuantize(static_cast<Quantize>(random() % 5));
        device->Port().SetClockBeatsPerBar(1 + random() % 16);
        break;
      case 4:
        device->Port().SetMetronome(random() % 2 == 0, static_cast<uint16_t>(random()));
        break;
      case 5:
        if (peerOn) {
          device->Port().RemoveClockPeer(&peer);
        } else {
          ASSERT_TRUE(device->Port().AddClockPeer(&peer));
        }
        peerOn = !peerOn;
        break;
      default: {
        const ClockReading reading = device->Port().ReadClock();
        ASSERT_TRUE(std::isfinite(reading.beat));
      }
    }
    if (!live.empty() && random() % 4 == 0) {
      const std::size_t i = random() % live.size();
      live[i].Reset();
      live[i] = std::move(live.back());
      live.pop_back();
    }
  }
  if (peerOn) device->Port().RemoveClockPeer(&peer);
  live.clear();
  device->Port().SetMetronome(false, 0);
  device->Port().StopClock();
  ASSERT_TRUE(renderer.WaitForLeft(0.0f));
  renderer.Stop();
  EXPECT_FALSE(renderer.SawBadSample());
  EXPECT_FALSE(peer.Bad()) << "a span that did not follow its drive or the span before";
  EXPECT_GT(peer.Told(), 0u);
}

// Slider floods: hundreds of thousands of volume, pan and rate steps while the audio thread
// renders. The level only ever falls, so a period may never sound louder than the one before (no
// older step wins over a newer one), and the last step is what sounds in the end.
TEST(SoundStress, NewestParameterWinsAndNoOlderOneComesBack) {
  soundtest::DevicePtr device = soundtest::Offline(48000);
  soundtest::BufferPtr probe = ConstantBuffer(*device, 16384);
  std::vector<soundtest::BufferPtr> others;
  for (int i = 0; i < 8; ++i) {
    others.push_back(ConstantBuffer(*device, 0));
    others.back()->Play(0, 0, DSBPLAY_LOOPING);
  }
  probe->Play(0, 0, DSBPLAY_LOOPING);
  std::atomic<bool> stop{false};
  std::atomic<bool> rose{false};
  std::atomic<float> last{1.0f};
  std::atomic<uint64_t> periods{0};
  std::thread audio([&] {
    std::vector<float> out(256 * 2);
    float previous = 1.0f;
    while (!stop.load()) {
      device->Render(out.data(), 256);
      for (std::size_t i = 0; i < out.size(); i += 2) {
        // Past the fade-in (a rise from silence), every frame is at most the one before.
        if (periods.load() > 2 && out[i] > previous + 1e-6f) rose.store(true);
        previous = out[i];
      }
      last.store(out[out.size() - 2]);
      periods.fetch_add(1);
    }
  });
  while (periods.load() < 3) std::this_thread::yield();
  constexpr int kSteps = 200000;
  for (int i = 0; i < kSteps; ++i) {
    probe->SetVolume(-(i * 6000 / kSteps));
    probe->SetFrequency(100 + static_cast<uint32_t>(i % 199900));
    SoundBuffer* other = others[static_cast<std::size_t>(i) % others.size()];
    other->SetPan((i % 20001) - 10000);
    other->SetVolume(-(i % 10001));
    other->SetFrequency(100 + static_cast<uint32_t>((i * 7) % 199900));
  }
  probe->SetVolume(-6000);
  const float expected = 0.5f * static_cast<float>(std::pow(10.0, -6000 / 2000.0));
  const uint64_t from = periods.load();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((periods.load() < from + 3 || std::fabs(last.load() - expected) > 1e-6f) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  stop.store(true);
  audio.join();
  EXPECT_NEAR(last.load(), expected, 1e-6f);
  EXPECT_FALSE(rose.load());
}

TEST(SoundStress, FullCommandRingIsAppliedByTheUiThreadWhileNoRenderRuns) {
  soundtest::DevicePtr device = soundtest::Offline(48000);
  Renderer renderer(*device);
  soundtest::BufferPtr probe = ConstantBuffer(*device, 16384);
  probe->Play(0, 0, DSBPLAY_LOOPING);
  ASSERT_TRUE(renderer.WaitForLeft(0.5f));
  renderer.Pause(true);
  // Far more commands than the ring holds, and buffers made and released, with nobody rendering.
  for (int i = 0; i < 60000; ++i) probe->SetVolume(-(i % 5000));
  for (int i = 0; i < 2000; ++i) {
    soundtest::BufferPtr b = ConstantBuffer(*device, 1);
    b->Play(0, 0, DSBPLAY_LOOPING);
  }
  probe->SetVolume(-2000);
  renderer.Pause(false);
  // The last volume won, and none of the released buffers sounds.
  ASSERT_TRUE(renderer.WaitForLeft(0.05f));
  probe.Reset();
  ASSERT_TRUE(renderer.WaitForLeft(0.0f));
}

}  // namespace
