// The output's buffer comes back down: a 5 s freeze of the test server grows it, and after the
// quiet that follows it steps down, one step at a time, to within one step of where it started,
// all within 2 minutes, while the looped tone captured from the sink over the whole descent has
// no break at all.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "sound/surface/SoundDevice.h"
#include "tests/realoutput/ToneBuffer.h"
#include "tests/support/SoundServer.h"
#include "tests/support/ToneAnalysis.h"
#include "tests/support/ToneContinuity.h"

namespace {

using Clock = std::chrono::steady_clock;
using sound::OutputStatus;
using sound::SoundDevice;

void Wait(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Thaws the test server however the test ends: a server left frozen stops every later test.
struct ThawAtEnd {
  bool frozen = false;
  ~ThawAtEnd() {
    std::string error;
    if (frozen) testsupport::ControlTestServer("thaw", &error);
  }
};

// Waits until the output has had no growth, reopen or underrun for `quietMs`.
OutputStatus Settled(const SoundDevice& device, int quietMs, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  OutputStatus last = device.Status();
  auto quietSince = Clock::now();
  while (Clock::now() < deadline &&
         Clock::now() - quietSince < std::chrono::milliseconds(quietMs)) {
    Wait(100);
    const OutputStatus now = device.Status();
    if (now.adaptations != last.adaptations || now.underruns != last.underruns ||
        now.reopens != last.reopens)
      quietSince = Clock::now();
    last = now;
  }
  return last;
}

TEST(LatencyStepDown, AFreezeGrowsTheBufferAndTheQuietBringsItBackWithoutABreak) {
  ASSERT_FALSE(testsupport::TestSinkName().empty()) << testsupport::kNoTestSoundServer;
  SoundDevice* device = nullptr;
  ASSERT_EQ(SoundDevice::Create(&device), sound::DS_OK);
  ASSERT_NE(device, nullptr);
  struct Release {
    SoundDevice* device;
    sound::SoundBuffer* buffer = nullptr;
    ~Release() {
      if (buffer != nullptr) buffer->Release();
      device->Release();
    }
  } release{device};
  ASSERT_TRUE(device->HasOutput()) << "the sound device found no output on the "
                                   << testsupport::TestServerKind() << " test server";
  ASSERT_EQ(device->Status().api, "PulseAudio")
      << "the output did not go through the server's PulseAudio stream";
  device->SetCooperativeLevel(nullptr, sound::DSSCL_EXCLUSIVE);
  release.buffer = realoutputtest::MakeToneBuffer(device);
  ASSERT_NE(release.buffer, nullptr);
  ASSERT_EQ(release.buffer->Play(0, 0, sound::DSBPLAY_LOOPING), sound::DS_OK);
  ASSERT_TRUE(testsupport::WaitForTestSink([](const std::vector<float>& left, const auto&) {
    return testsupport::PeakAbs(left) > 0.25f;
  })) << "the tone never reached the sink";
  const OutputStatus start = Settled(*device, 2000, 20000);
  const uint32_t oneStepUp = 2 * start.bufferFrames;

  // Five seconds of a server that answers nothing: the stream runs dry at the thaw and grows.
  {
    ThawAtEnd thaw;
    std::string error;
    ASSERT_TRUE(testsupport::ControlTestServer("freeze", &error)) << error;
    thaw.frozen = true;
    Wait(5000);
    ASSERT_TRUE(testsupport::ControlTestServer("thaw", &error)) << error;
    thaw.frozen = false;
  }
  const OutputStatus grown = Settled(*device, 2000, 20000);
  std::printf(
      "buffer at start %u frames (%.1f ms); after the freeze %u frames (%.1f ms), %llu "
      "growths\n",
      start.bufferFrames, 1000.0 * start.bufferFrames / start.rate, grown.bufferFrames,
      1000.0 * grown.bufferFrames / grown.rate,
      static_cast<unsigned long long>(grown.adaptations - start.adaptations));
  ASSERT_GT(grown.bufferFrames, oneStepUp) << "the freeze did not grow the buffer past one step";

  // The descent, captured whole from the sink while the steps are watched.
  const auto quietFrom = Clock::now();
  constexpr double kCaptureSeconds = 110.0;
  std::vector<int16_t> captured;
  std::thread capture([&captured] { captured = testsupport::CaptureTestSink(kCaptureSeconds); });
  double backAfterS = -1.0;
  uint32_t least = grown.bufferFrames;
  while (Clock::now() - quietFrom < std::chrono::seconds(120)) {
    Wait(250);
    const OutputStatus now = device->Status();
    if (now.bufferFrames < least) {
      least = now.bufferFrames;
      std::printf("%5.1f s: stepped down to %u frames (%.1f ms)\n",
                  std::chrono::duration<double>(Clock::now() - quietFrom).count(), least,
                  1000.0 * least / now.rate);
    }
    if (backAfterS < 0.0 && now.bufferFrames <= oneStepUp)
      backAfterS = std::chrono::duration<double>(Clock::now() - quietFrom).count();
  }
  capture.join();
  const OutputStatus end = device->Status();
  std::printf(
      "back within one step after %.1f s; %llu steps down, %llu growths and %llu "
      "underruns in the quiet\n",
      backAfterS, static_cast<unsigned long long>(end.stepsDown - grown.stepsDown),
      static_cast<unsigned long long>(end.adaptations - grown.adaptations),
      static_cast<unsigned long long>(end.underruns - grown.underruns));
  EXPECT_GE(backAfterS, 0.0) << "the buffer was still at " << end.bufferFrames
                             << " frames 2 minutes after the freeze (started at "
                             << start.bufferFrames << ")";
  EXPECT_GE(end.stepsDown - grown.stepsDown, 2u);

  ASSERT_GE(captured.size(), static_cast<std::size_t>(2 * 48000 * (kCaptureSeconds - 1)))
      << "the capture of the test sink could not be made";
  const testsupport::Continuity left = testsupport::FindToneBreaks(
      testsupport::Channel(captured, 0), 48000.0, realoutputtest::kToneHz);
  EXPECT_TRUE(left.Continuous()) << left.Describe(48000.0)
                                 << " (underruns in the quiet: " << end.underruns - grown.underruns
                                 << ")";
  EXPECT_GT(left.lastSound - left.firstSound, static_cast<std::size_t>(48000 * 100))
      << "the tone did not sound through the capture";
}

}  // namespace
