// The waveform maker's hand-off under load: samples are asked for, forgotten and their memory
// freed at once while the worker summarises them. Built with the thread sanitizer (races) and with
// the address sanitizer (a read of freed sample memory after Forget returned).
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "engine/WaveformMaker.h"

namespace {

// A sample of its own allocation, 16-bit stereo, holding a constant so that its waveform tells
// which sample it was made from.
struct OwnSample {
  std::unique_ptr<int16_t[]> data;
  engine::SampleView view;
  int16_t value = 0;

  OwnSample(uint32_t frames, int16_t constant) : data(new int16_t[frames * 2]), value(constant) {
    for (uint32_t i = 0; i < frames * 2; ++i) data[i] = constant;
    view.data = reinterpret_cast<const uint8_t*>(data.get());
    view.frames = frames;
    view.writtenFrames = frames;
    view.channels = 2;
    view.bitsPerSample = 16;
  }
};

TEST(WaveformMakerStress, ForgottenSamplesAreNeverReadAndEveryWaveformIsItsOwnSamples) {
  engine::WaveformMaker maker;
  constexpr int32_t kSlots = 8;
  std::vector<std::unique_ptr<OwnSample>> samples(kSlots);
  std::mt19937 random(7);
  int made = 0;
  int16_t next = 1;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < end) {
    const auto slot = static_cast<int32_t>(random() % kSlots);
    std::unique_ptr<OwnSample>& sample = samples[static_cast<std::size_t>(slot)];
    if (sample == nullptr || random() % 4 == 0) {
      // The slot's sample goes: forgotten, then its memory freed at once, as a release does.
      maker.Forget(slot);
      sample = std::make_unique<OwnSample>(20000 + static_cast<uint32_t>(random() % 200000), next);
      next = static_cast<int16_t>(next % 30000 + 1);
    }
    const std::shared_ptr<const engine::Waveform> waveform =
        maker.Get(slot, sample.get(), sample->view);
    if (waveform != nullptr) {
      ++made;
      ASSERT_EQ(waveform->Frames(), sample->view.frames);
      const engine::PeakSpan span = waveform->Columns(1)[0];
      ASSERT_FLOAT_EQ(span.high, static_cast<float>(sample->value) / 32768.0f)
          << "a waveform of another sample";
    }
    if (random() % 16 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  for (int32_t slot = 0; slot < kSlots; ++slot) maker.Forget(slot);
  EXPECT_GT(made, 0) << "no waveform was ever made";
}

}  // namespace
