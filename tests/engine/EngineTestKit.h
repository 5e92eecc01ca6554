#pragma once

// What the engine tests share: an engine on an offline device that records every release, and
// small helpers to write fixture files and hear a slot.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/SampleEngine.h"
#include "sound/surface/SoundDevice.h"
#include "tests/support/WavWriter.h"

namespace enginetest {

inline constexpr uint32_t DeviceRate = 44100;

// An engine started on an offline device at 44100 Hz. Every buffer and device release is
// appended to `released`, in order.
class EngineFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    engine = std::make_unique<engine::SampleEngine>([this]() {
      sound::SoundDevice* device = sound::SoundDevice::CreateOffline(DeviceRate);
      device->SetReleaseObserver([this](const void* what) { released.push_back(what); });
      return device;
    });
    int window = 0;
    engine->StartSampleEngine(&window);
  }

  // Writes a file into the test's own folder and gives its path.
  std::string Write(const std::string& name, const std::vector<uint8_t>& bytes) {
    std::string path = dir.File(name);
    EXPECT_TRUE(testsupport::WriteFileBytes(path, bytes)) << path;
    return path;
  }

  // A canonical 16-bit stereo 44100 Hz file holding a sine, loaded into the slot.
  sound::SoundBuffer* LoadTone(int32_t slot, double frequency, uint32_t frames,
                               const std::string& name) {
    const auto bytes =
        testsupport::CanonicalWav({}, testsupport::SineStereo16(frequency, 44100, frames, 0.5));
    engine->LoadWaveIntoSlot(Write(name, bytes), slot);
    return engine->SlotBuffer(slot);
  }

  // The left channel of `frames` frames of the device's output.
  std::vector<float> RenderLeft(uint32_t frames) {
    std::vector<float> stereo(static_cast<size_t>(frames) * 2);
    engine->SoundDevice->Render(stereo.data(), frames);
    std::vector<float> left(frames);
    for (uint32_t i = 0; i < frames; ++i) left[i] = stereo[2 * static_cast<size_t>(i)];
    return left;
  }

  testsupport::TempDir dir;
  std::vector<const void*> released;
  std::unique_ptr<engine::SampleEngine> engine;
};

}  // namespace enginetest
