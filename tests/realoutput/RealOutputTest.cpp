// Playback through the real output: a looped tone played by a sound buffer reaches the test
// sound server's sink at the frequency, level and balance the buffer was set to; a high tone
// pitched up arrives clean (band-limited resampling); PAUSE fades out without a click.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "sound/surface/BufferDescription.h"
#include "sound/surface/SoundBuffer.h"
#include "sound/surface/SoundDevice.h"
#include "tests/support/SettledCapture.h"
#include "tests/support/SoundServer.h"
#include "tests/support/ToneAnalysis.h"
#include "tests/support/ToneContinuity.h"
#include "tests/support/WavWriter.h"

namespace {

using namespace sound;
using namespace testsupport;

constexpr uint32_t kSourceRate = 44100;
constexpr double kTone = 1000.0;
// 1000 periods of 1 kHz at 44100 Hz: 44100 frames, so the loop joins without a seam.
constexpr uint32_t kFrames = 44100;
constexpr double kAmplitude = 0.5;
constexpr double kCaptureRate = 48000.0;

// The level of the sine in the buffer, as written (SineStereo16 scales by 32767).
double SourceRmsDb() {
  return 20.0 * std::log10(kAmplitude * 32767.0 / 32768.0 / std::sqrt(2.0));
}

// Frequency and level of a captured channel, each the median over its four quarters.
struct Measured {
  double frequency;
  double rmsDb;
};

Measured Measure(const std::vector<float>& signal) {
  const std::size_t quarter = signal.size() / 4;
  std::vector<double> frequencies, levels;
  for (std::size_t q = 0; q < 4; ++q) {
    const std::vector<float> part = Slice(signal, q * quarter, quarter);
    frequencies.push_back(DominantFrequency(part, kCaptureRate));
    levels.push_back(RmsDbfs(part));
  }
  std::sort(frequencies.begin(), frequencies.end());
  std::sort(levels.begin(), levels.end());
  return {(frequencies[1] + frequencies[2]) / 2, (levels[1] + levels[2]) / 2};
}

// The sink plays the tone at the given levels (within 1 dB, relative to the sine in the buffer).
SinkCondition AtLevels(double leftDb, double rightDb) {
  return [=](const std::vector<float>& left, const std::vector<float>& right) {
    return std::abs(RmsDbfs(left) - (SourceRmsDb() + leftDb)) < 1.0 &&
           std::abs(RmsDbfs(right) - (SourceRmsDb() + rightDb)) < 1.0;
  };
}

bool Silent(const std::vector<float>& left, const std::vector<float>& right) {
  return PeakAbs(left) == 0.0f && PeakAbs(right) == 0.0f;
}

float MaxStep(const std::vector<float>& x) {
  float m = 0.0f;
  for (std::size_t i = 1; i < x.size(); ++i) m = std::max(m, std::fabs(x[i] - x[i - 1]));
  return m;
}

// The pause must fall inside a running capture: a moment of the capture's own time, not a wait
// for a condition.
void Wait(int milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

class RealOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(TestSinkName().empty()) << kNoTestSoundServer;
    ASSERT_EQ(SoundDevice::Create(&device_), DS_OK);
    ASSERT_NE(device_, nullptr);
    ASSERT_TRUE(device_->HasOutput()) << "the sound device found no output on the test server";
    device_->SetCooperativeLevel(nullptr, DSSCL_EXCLUSIVE);

    format_ = {WAVE_FORMAT_PCM, 2, kSourceRate, kSourceRate * 4, 4, 16, 0};
    const BufferDesc desc = SlotBufferDesc(&format_, kFrames * 4);
    ASSERT_EQ(device_->CreateSoundBuffer(&desc, &buffer_, nullptr), DS_OK);
    ASSERT_NE(buffer_, nullptr);
    const std::vector<uint8_t> pcm = SineStereo16(kTone, kSourceRate, kFrames, kAmplitude);
    void* region1 = nullptr;
    void* region2 = nullptr;
    uint32_t bytes1 = 0, bytes2 = 0;
    ASSERT_EQ(buffer_->Lock(0, kFrames * 4, &region1, &bytes1, &region2, &bytes2, 0), DS_OK);
    ASSERT_EQ(bytes1, pcm.size());
    ASSERT_EQ(bytes2, 0u);
    std::memcpy(region1, pcm.data(), pcm.size());
    ASSERT_EQ(buffer_->Unlock(region1, bytes1, region2, bytes2), DS_OK);
  }

  void TearDown() override {
    if (buffer_ != nullptr) {
      EXPECT_EQ(buffer_->Release(), 0u);
    }
    if (device_ != nullptr) {
      EXPECT_EQ(device_->Release(), 0u);
    }
  }

  // One second of what the sink plays, once it plays what the condition asks for, taken again (up
  // to `attempts` times) while the output still adapts. An underrun the output reports during the
  // capture (the machine stalled past even the ceiling) means it had not settled either; a break
  // it does not report fails.
  ToneCapture CaptureTone(const SinkCondition& settled, double toneHz, int attempts = 6) {
    EXPECT_TRUE(WaitForTestSink(settled)) << "the sink never played what was awaited";
    return CaptureSettledTone(
        1.0, toneHz, [this] { return SettlingEvents(device_->Status()); }, attempts);
  }

  // The capture by channel. The tone in it has no break at all once the output has settled on
  // its latency.
  std::vector<std::vector<float>> Checked(const ToneCapture& capture) {
    if (capture.samples.size() != 96000) {
      ADD_FAILURE() << "the capture could not be made (" << capture.samples.size() << " samples)";
      return {std::vector<float>(), std::vector<float>()};
    }
    const bool sounding = PeakAbs(capture.left) > 0.0f || PeakAbs(capture.right) > 0.0f;
    if (sounding) {
      EXPECT_TRUE(capture.settled) << "no capture after the output settled: " << capture.Describe();
      EXPECT_TRUE(capture.Continuous()) << capture.Describe();
    }
    return {capture.left, capture.right};
  }

  std::vector<std::vector<float>> CaptureSecond(const SinkCondition& settled, double toneHz) {
    return Checked(CaptureTone(settled, toneHz));
  }

  SoundDevice* device_ = nullptr;
  SoundBuffer* buffer_ = nullptr;
  WaveFormatEx format_{};
};

TEST_F(RealOutput, LoopedToneReachesTheSinkAtItsRateLevelAndBalance) {
  struct Step {
    const char* name;
    int32_t volume;
    int32_t pan;
    uint32_t rate;
    double frequency;
    double leftDb;  // relative to the sine in the buffer
    double rightDb;
  };
  // Volume and pan are in hundredths of a dB; a negative pan lowers the right channel, a positive
  // one the left. The rate scales the tone: 1 kHz at the buffer's own 44100 Hz.
  const std::vector<Step> steps = {
      {"own rate, full level", 0, 0, 44100, 1000.0, 0.0, 0.0},
      {"volume -6 dB, 1.5 times the rate", -600, 0, 66150, 1500.0, -6.0, -6.0},
      {"volume -3 dB, right lowered 9 dB, half the rate", -300, -900, 22050, 500.0, -3.0, -12.0},
      {"volume -10 dB, left lowered 4 dB, odd rate", -1000, 400, 31337, 1000.0 * 31337 / 44100,
       -14.0, -10.0},
  };
  ASSERT_EQ(buffer_->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    ASSERT_EQ(buffer_->SetVolume(s.volume), DS_OK);
    ASSERT_EQ(buffer_->SetPan(s.pan), DS_OK);
    ASSERT_EQ(buffer_->SetFrequency(s.rate), DS_OK);
    const auto channels = CaptureSecond(AtLevels(s.leftDb, s.rightDb), s.frequency);
    const std::vector<float>& left = channels[0];
    const std::vector<float>& right = channels[1];
    if (left.empty()) continue;
    const Measured l = Measure(left);
    const Measured r = Measure(right);
    std::printf("%s: left %.2f Hz %.2f dBFS, right %.2f Hz %.2f dBFS\n", s.name, l.frequency,
                l.rmsDb, r.frequency, r.rmsDb);
    EXPECT_NEAR(l.frequency, s.frequency, s.frequency * 0.005);
    EXPECT_NEAR(r.frequency, s.frequency, s.frequency * 0.005);
    EXPECT_NEAR(l.rmsDb, SourceRmsDb() + s.leftDb, 0.5);
    EXPECT_NEAR(r.rmsDb, SourceRmsDb() + s.rightDb, 0.5);
  }
}

TEST_F(RealOutput, StoppedAndReleasedBuffersFallSilent) {
  ASSERT_EQ(buffer_->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
  auto channels = CaptureSecond(AtLevels(0.0, 0.0), kTone);
  ASSERT_FALSE(channels[0].empty());
  EXPECT_NEAR(Measure(channels[0]).rmsDb, SourceRmsDb(), 0.5);

  ASSERT_EQ(buffer_->Stop(), DS_OK);
  channels = CaptureSecond(Silent, kTone);
  ASSERT_FALSE(channels[0].empty());
  EXPECT_EQ(PeakAbs(channels[0]), 0.0f);
  EXPECT_EQ(PeakAbs(channels[1]), 0.0f);

  ASSERT_EQ(buffer_->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
  channels = CaptureSecond(AtLevels(0.0, 0.0), kTone);
  ASSERT_FALSE(channels[0].empty());
  EXPECT_NEAR(Measure(channels[1]).rmsDb, SourceRmsDb(), 0.5);

  EXPECT_EQ(buffer_->Release(), 0u);
  buffer_ = nullptr;
  channels = CaptureSecond(Silent, kTone);
  ASSERT_FALSE(channels[0].empty());
  EXPECT_EQ(PeakAbs(channels[0]), 0.0f);
  EXPECT_EQ(PeakAbs(channels[1]), 0.0f);
}

// A high tone pitched up by half: 10 kHz at 44100 Hz played at 66150 Hz sounds at 15 kHz. The
// band-limited resampler leaves nothing else above the 16-bit capture's own floor; the cubic would
// leave images some 26 dB down.
TEST_F(RealOutput, HighTonePitchedUpReachesTheSinkCleanAtItsLevel) {
  SoundBuffer* high = nullptr;
  const BufferDesc desc = SlotBufferDesc(&format_, kFrames * 4);
  ASSERT_EQ(device_->CreateSoundBuffer(&desc, &high, nullptr), DS_OK);
  const std::vector<uint8_t> pcm = SineStereo16(10000.0, kSourceRate, kFrames, kAmplitude);
  void* region1 = nullptr;
  void* region2 = nullptr;
  uint32_t bytes1 = 0, bytes2 = 0;
  ASSERT_EQ(high->Lock(0, kFrames * 4, &region1, &bytes1, &region2, &bytes2, 0), DS_OK);
  std::memcpy(region1, pcm.data(), pcm.size());
  ASSERT_EQ(high->Unlock(region1, bytes1, region2, bytes2), DS_OK);
  ASSERT_EQ(high->SetFrequency(66150), DS_OK);
  ASSERT_EQ(high->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
  // After an underrun the mixer resamples with the cubic for some seconds: what is measured here
  // is the band-limited filter, so the capture waits until the mixer is back on it, and is made
  // again (up to three times) if an underrun put it back on the cubic meanwhile; each time it may
  // be made twice while the output or the server's graph has not settled, as everywhere.
  ToneCapture capture;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (device_->Status().steppedDown && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_FALSE(device_->Status().steppedDown) << "the mixer never went back to band-limited";
    capture = CaptureTone(AtLevels(0.0, 0.0), 15000.0, 2);
    if (capture.settled && !device_->Status().steppedDown) break;
  }
  EXPECT_FALSE(device_->Status().steppedDown) << "an underrun during each of three captures";
  const auto channels = Checked(capture);
  EXPECT_EQ(high->Release(), 0u);
  ASSERT_FALSE(channels[0].empty());
  const Measured l = Measure(channels[0]);
  std::vector<double> outside;
  // Four overlapping stretches of 16384 samples of the second; the cleanest of them: a dropout of
  // the stream (a busy machine) spoils a stretch, images of the resampler would be in all.
  for (std::size_t q = 0; q < 4; ++q) {
    outside.push_back(
        EnergyOutsideToneDb(Slice(channels[0], q * 10000, 16384), kCaptureRate, 15000.0));
  }
  std::sort(outside.begin(), outside.end());
  std::printf("15 kHz: %.2f Hz %.2f dBFS, outside the tone %.2f dB (cleanest stretch)\n",
              l.frequency, l.rmsDb, outside[0]);
  EXPECT_NEAR(l.frequency, 15000.0, 15000.0 * 0.005);
  EXPECT_NEAR(l.rmsDb, SourceRmsDb(), 0.5);
  EXPECT_LE(outside[0], -60.0);
}

// PAUSE in the middle of a capture: the sound fades out within a few milliseconds and no step
// between two captured samples is larger than the tone's own largest step (a cut at the wave's
// peak would step by its whole amplitude).
TEST_F(RealOutput, PauseFadesOutWithoutAClick) {
  const double ownStep = kAmplitude * 2.0 * M_PI * kTone / kCaptureRate;
  std::string failures;
  bool retakenUnheard = false;
  for (int attempt = 0; attempt < 5; ++attempt) {
    ASSERT_EQ(buffer_->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
    ASSERT_TRUE(WaitForTestSink(AtLevels(0.0, 0.0))) << "the tone never reached the sink";
    std::vector<int16_t> capture;
    const auto adaptations = [this] { return SettlingEvents(device_->Status()); };
    const uint64_t adaptationsBefore = adaptations();
    const ServerLateCycleWatch late;
    // Three seconds of capture, the pause after 1.5 s: the recorder takes a moment to start.
    std::thread recorder([&capture] { capture = CaptureTestSink(3.0); });
    Wait(1500);
    ASSERT_EQ(buffer_->Stop(), DS_OK);
    recorder.join();
    const bool settled = adaptations() == adaptationsBefore && late.Count() == 0;
    ASSERT_EQ(capture.size(), 288000u) << "the capture could not be made";
    // The recording may begin with silence before the sink's stream reaches it: from the first
    // sound on, to where the fade ends.
    const std::vector<float> captured = Channel(capture, 0);
    const Continuity breaks = FindToneBreaks(captured, kCaptureRate, kTone);
    const std::vector<float> left = Slice(captured, breaks.firstSound, captured.size());
    const std::size_t lastSound = breaks.lastSound - breaks.firstSound;
    const float step = MaxStep(left);
    std::printf(
        "attempt %d: sound until sample %zu of 144000, largest step %.4f (the tone's own "
        "%.4f), %s\n",
        attempt, lastSound, step, ownStep, breaks.Describe(kCaptureRate).c_str());
    if (lastSound < 4800 || lastSound > 138000) {
      failures += "the pause did not fall inside the capture; ";
      continue;
    }
    if (!breaks.Continuous() && !settled) {
      failures += "the output was still settling, or the server's graph was late; ";
      continue;
    }
    // A break the output heard nothing of: the server dropped a period itself. Once.
    if (!breaks.Continuous() && !retakenUnheard) {
      retakenUnheard = true;
      failures += "a break the output was told nothing of; ";
      continue;
    }
    EXPECT_TRUE(breaks.Continuous()) << breaks.Describe(kCaptureRate);
    EXPECT_LE(step, ownStep + 2.0 / 32768.0);
    // The fade's last samples may round to one step of the capture (below the detector's 1.5):
    // within the fade's 5 ms of the last sound that is still the fade; after it, nothing at all.
    const std::size_t fadeEnd = std::min(left.size(), lastSound + 1 + 240);
    EXPECT_EQ(PeakAbs(Slice(left, fadeEnd, left.size() - fadeEnd)), 0.0f);
    return;
  }
  FAIL() << "no clean capture around the pause in five attempts: " << failures;
}

}  // namespace
