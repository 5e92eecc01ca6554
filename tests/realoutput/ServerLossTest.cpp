// The sound device outlives its sound server: the server is killed under a playing buffer, the
// program goes on working its buffers, then releases everything, without a crash or a hang.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "sound/surface/BufferDescription.h"
#include "sound/surface/SoundBuffer.h"
#include "sound/surface/SoundDevice.h"
#include "tests/realoutput/ToneBuffer.h"
#include "tests/support/SettledCapture.h"
#include "tests/support/SoundServer.h"
#include "tests/support/ToneAnalysis.h"
#include "tests/support/WavWriter.h"

namespace {

using namespace sound;
using namespace testsupport;
using realoutputtest::MakeToneBuffer;

// Ends the process with the name of the step that did not finish in time, so a hang is reported
// as where it happened rather than as a bare ctest timeout.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds perStep)
      : perStep_(perStep), thread_([this] { Watch(); }) {}
  ~Watchdog() {
    done_ = true;
    thread_.join();
  }
  void Step(const char* name) {
    step_ = name;
    started_ = std::chrono::steady_clock::now().time_since_epoch().count();
  }

 private:
  void Watch() {
    while (!done_) {
      const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
      if (now - started_.load() >
          std::chrono::duration_cast<std::chrono::steady_clock::duration>(perStep_).count()) {
        std::fprintf(stderr, "hung in: %s\n", step_.load());
        std::_Exit(3);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  std::chrono::seconds perStep_;
  std::atomic<const char*> step_{"start"};
  std::atomic<long long> started_{std::chrono::steady_clock::now().time_since_epoch().count()};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

TEST(ServerLoss, DeviceKeepsWorkingAndReleasesCleanlyAfterItsServerIsKilled) {
  Watchdog watchdog(std::chrono::seconds(15));
  watchdog.Step("starting a private sound server");
  PrivateSoundServer server("larkspin_loss_sink");
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;
  server.UseInThisProcess();
  // Captures now come from the private server's sink.
  setenv("LARKSPIN_TEST_SINK", server.SinkName().c_str(), 1);

  watchdog.Step("opening the device");
  SoundDevice* device = nullptr;
  ASSERT_EQ(SoundDevice::Create(&device), DS_OK);
  ASSERT_NE(device, nullptr);
  ASSERT_TRUE(device->HasOutput()) << "no output on the private sound server";
  device->SetCooperativeLevel(nullptr, DSSCL_EXCLUSIVE);

  SoundBuffer* buffer = MakeToneBuffer(device);
  ASSERT_NE(buffer, nullptr);
  ASSERT_EQ(buffer->Play(0, 0, DSBPLAY_LOOPING), DS_OK);

  // The device really plays into the server that is about to go.
  watchdog.Step("capturing the private server's sink");
  ASSERT_TRUE(WaitForTestSink([](const std::vector<float>& left, const std::vector<float>&) {
    return PeakAbs(left) > 0.25f;  // the half-scale sine has started
  })) << "the private server's sink never played the tone";
  const ToneCapture capture =
      CaptureSettledTone(0.5, 1000.0, [device] { return SettlingEvents(device->Status()); });
  ASSERT_EQ(capture.samples.size(), 48000u);
  EXPECT_NEAR(DominantFrequency(capture.left, 48000), 1000.0, 5.0);
  EXPECT_TRUE(capture.settled && capture.Continuous()) << capture.Describe();

  watchdog.Step("killing the server");
  server.Kill();

  // A moment of ordinary work on a device whose output has gone: buffers keep their state.
  watchdog.Step("working buffers after the server went");
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  int round = 0;
  while (std::chrono::steady_clock::now() < until) {
    const int32_t volume = -(round % 20) * 100;
    const int32_t pan = (round % 2 ? 1 : -1) * (round % 10) * 100;
    const uint32_t rate = 22050 + static_cast<uint32_t>(round % 50) * 1000;
    EXPECT_EQ(buffer->SetVolume(volume), DS_OK);
    EXPECT_EQ(buffer->SetPan(pan), DS_OK);
    EXPECT_EQ(buffer->SetFrequency(rate), DS_OK);
    int32_t gotVolume = 1, gotPan = 1;
    uint32_t gotRate = 0, status = 0;
    buffer->GetVolume(&gotVolume);
    buffer->GetPan(&gotPan);
    buffer->GetFrequency(&gotRate);
    EXPECT_EQ(gotVolume, volume);
    EXPECT_EQ(gotPan, pan);
    EXPECT_EQ(gotRate, rate);

    if (round % 3 == 0) {
      EXPECT_EQ(buffer->Stop(), DS_OK);
      buffer->GetStatus(&status);
      EXPECT_EQ(status & DSBSTATUS_PLAYING, 0u);
      EXPECT_EQ(buffer->SetCurrentPosition(400), DS_OK);
      EXPECT_EQ(buffer->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
      buffer->GetStatus(&status);
      EXPECT_EQ(status & (DSBSTATUS_PLAYING | DSBSTATUS_LOOPING),
                DSBSTATUS_PLAYING | DSBSTATUS_LOOPING);
    }
    uint32_t play = 0, write = 0;
    EXPECT_EQ(buffer->GetCurrentPosition(&play, &write), DS_OK);
    EXPECT_LT(play, buffer->Size());

    // A new buffer filled, played and released while the output is gone.
    if (round % 5 == 0) {
      SoundBuffer* extra = MakeToneBuffer(device);
      ASSERT_NE(extra, nullptr);
      EXPECT_EQ(extra->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
      EXPECT_EQ(extra->Release(), 0u);
    }
    int32_t peakLeft = -1, peakRight = -1;
    device->Port().Output().SetOutputLevel(static_cast<uint16_t>(65535 - round % 100));
    device->Port().Output().TakePeak(&peakLeft, &peakRight);
    EXPECT_GE(peakLeft, 0);
    EXPECT_LE(peakLeft, 32768);
    EXPECT_GE(peakRight, 0);
    EXPECT_LE(peakRight, 32768);
    ++round;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GT(round, 10);
  std::printf("after the server went: %d rounds, device has output: %s\n", round,
              device->HasOutput() ? "yes" : "no");

  watchdog.Step("releasing the buffer");
  EXPECT_EQ(buffer->Release(), 0u);
  watchdog.Step("releasing the device");
  // What the program's quit does: within a second, whatever became of the server.
  const auto releaseStart = std::chrono::steady_clock::now();
  EXPECT_EQ(device->Release(), 0u);
  const double releaseMs =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - releaseStart)
          .count();
  std::printf("the device closed %.1f ms after it was told to, its server killed\n", releaseMs);
  EXPECT_LT(releaseMs, 1000.0);
  watchdog.Step("done");
}

}  // namespace
