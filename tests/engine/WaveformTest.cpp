// The waveform of a slot's sample (made once, off the UI thread, reduced to pixel columns) and
// the slot's own peak and play position as the mixer publishes them.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <thread>

#include "engine/Waveform.h"
#include "tests/engine/EngineTestKit.h"

namespace {

using engine::PeakSpan;
using engine::SampleEngine;
using enginetest::EngineFixture;

// A fixture file: its format and the value of each sample, frame by frame, channel by channel.
struct SampleFile {
  const char* name;
  uint16_t channels;
  uint16_t bits;
  uint32_t frames;
  std::function<double(uint32_t frame, uint16_t channel)> value;  // -1 to 1
};

std::vector<uint8_t> Encode(const SampleFile& f) {
  std::vector<uint8_t> data;
  for (uint32_t i = 0; i < f.frames; ++i) {
    for (uint16_t c = 0; c < f.channels; ++c) {
      const double v = f.value(i, c);
      if (f.bits == 8) {
        data.push_back(static_cast<uint8_t>(std::lround(128.0 + v * 127.0)));
      } else {
        const auto s = static_cast<int32_t>(std::lround(v * 32767.0));
        testsupport::PutLe(data, static_cast<uint32_t>(s), 2);
      }
    }
  }
  return data;
}

// What the file's sample values are once read back, on the scale -1 to 1.
double Stored(const SampleFile& f, uint32_t frame, uint16_t channel) {
  const double v = f.value(frame, channel);
  if (f.bits == 8) return (static_cast<double>(std::lround(128.0 + v * 127.0)) - 128.0) / 128.0;
  return static_cast<double>(std::lround(v * 32767.0)) / 32768.0;
}

// The span of each column straight from the sample values, over the frames the column covers
// widened to the waveform's stretches.
std::vector<PeakSpan> ExpectedColumns(const SampleFile& f, int columns, uint32_t binFrames) {
  std::vector<PeakSpan> out;
  for (int c = 0; c < columns; ++c) {
    const uint64_t first = uint64_t(c) * f.frames / columns;
    const uint64_t end = uint64_t(c + 1) * f.frames / columns;
    const uint64_t from = first / binFrames * binFrames;
    const uint64_t last = end > first ? (end - 1) / binFrames : first / binFrames;
    const uint64_t to = std::min<uint64_t>((last + 1) * binFrames, f.frames);
    double low = 2.0, high = -2.0;
    for (uint64_t i = from; i < to; ++i) {
      for (uint16_t ch = 0; ch < f.channels; ++ch) {
        low = std::min(low, Stored(f, static_cast<uint32_t>(i), ch));
        high = std::max(high, Stored(f, static_cast<uint32_t>(i), ch));
      }
    }
    out.push_back({static_cast<float>(low), static_cast<float>(high)});
  }
  return out;
}

class WaveformOfASlot : public EngineFixture {
 protected:
  // Waits for the waveform that the engine makes on its own thread.
  std::shared_ptr<const engine::Waveform> WaitForWaveform(int32_t slot) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto made = engine->SampleWaveform(slot)) return made;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return nullptr;
  }
};

TEST_F(WaveformOfASlot, PixelColumnsHoldTheLowestAndHighestSamplesTheyCover) {
  const SampleFile files[] = {
      {"silence", 2, 16, 44100, [](uint32_t, uint16_t) { return 0.0; }},
      {"square wave", 2, 16, 44100,
       [](uint32_t i, uint16_t) { return (i / 441) % 2 == 0 ? 0.75 : -0.75; }},
      {"rising ramp", 1, 16, 30000, [](uint32_t i, uint16_t) { return -1.0 + 2.0 * i / 30000; }},
      {"mono 8-bit", 1, 8, 12345, [](uint32_t i, uint16_t) { return std::sin(i * 0.001) * 0.9; }},
      {"stereo, channels apart", 2, 16, 20000,
       [](uint32_t i, uint16_t c) { return c == 0 ? 0.5 * i / 20000 : -0.25 * i / 20000; }},
  };
  for (const SampleFile& f : files) {
    SCOPED_TRACE(f.name);
    const testsupport::WavSpec spec{1, f.channels, 44100, f.bits};
    engine->LoadWaveIntoSlot(
        Write(std::string(f.name) + ".wav", testsupport::CanonicalWav(spec, Encode(f))), 0);
    const auto waveform = WaitForWaveform(0);
    ASSERT_NE(waveform, nullptr) << "no waveform was made";
    EXPECT_EQ(waveform->Frames(), f.frames);
    for (int columns : {1, 7, 100, 640, 2000}) {
      SCOPED_TRACE(columns);
      const std::vector<PeakSpan> got = waveform->Columns(columns);
      const std::vector<PeakSpan> want = ExpectedColumns(f, columns, waveform->BinFrames());
      ASSERT_EQ(got.size(), want.size());
      for (std::size_t c = 0; c < got.size(); ++c) {
        ASSERT_NEAR(got[c].low, want[c].low, 1e-6) << "column " << c;
        ASSERT_NEAR(got[c].high, want[c].high, 1e-6) << "column " << c;
      }
    }
  }
}

TEST_F(WaveformOfASlot, IsMadeAgainForANewSampleAndGoesWithItsSlot) {
  const testsupport::WavSpec spec;
  const auto loud = testsupport::SineStereo16(441, 44100, 44100, 0.9);
  const auto quiet = testsupport::SineStereo16(441, 44100, 22050, 0.1);
  engine->LoadWaveIntoSlot(Write("loud.wav", testsupport::CanonicalWav(spec, loud)), 3);
  const auto first = WaitForWaveform(3);
  ASSERT_NE(first, nullptr);
  EXPECT_NEAR(first->Columns(1)[0].high, 0.9, 0.001);
  engine->LoadWaveIntoSlot(Write("quiet.wav", testsupport::CanonicalWav(spec, quiet)), 3);
  const auto second = WaitForWaveform(3);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->Frames(), 22050u);
  EXPECT_NEAR(second->Columns(1)[0].high, 0.1, 0.001) << "the old sample's waveform was kept";
  engine->ReleaseSlot(3);
  EXPECT_EQ(engine->SampleWaveform(3), nullptr);
}

TEST_F(WaveformOfASlot, ASampleReleasedWhileItIsSummarisedIsNeverReadAgain) {
  // A long sample, released at once and again and again while its summary runs (memory tools
  // tell a read of released memory).
  const testsupport::WavSpec spec;
  const auto path = Write(
      "long.wav",
      testsupport::CanonicalWav(spec, testsupport::SineStereo16(100, 44100, 44100 * 60, 0.5)));
  for (int round = 0; round < 5; ++round) {
    engine->LoadWaveIntoSlot(path, 1);
    EXPECT_EQ(engine->SampleWaveform(1), nullptr) << "a minute of sound summarised at once";
    engine->ReleaseSlot(1);
  }
  engine->LoadWaveIntoSlot(path, 1);
  const auto made = WaitForWaveform(1);
  ASSERT_NE(made, nullptr);
  EXPECT_NEAR(made->Columns(1)[0].high, 0.5, 0.001);
}

TEST_F(WaveformOfASlot, TheSlotsPeakIsItsOwnAfterItsVolumeAndPan) {
  LoadTone(0, 441, 44100, "a.wav");
  LoadTone(1, 441, 44100, "b.wav");
  engine->SetLevelDb(0, -6.0);
  engine->SetPanDb(0, -10.0);  // the right side 10 dB down
  engine->Play(0);
  engine->Play(1);
  // Nobody has read them yet: nothing is metered until the first reading.
  RenderLeft(4410);
  EXPECT_EQ(engine->TakePeak(0)->left, 0.0f);
  EXPECT_EQ(engine->TakePeak(1)->left, 0.0f);
  RenderLeft(4410);
  const auto first = engine->TakePeak(0);
  const auto second = engine->TakePeak(1);
  ASSERT_TRUE(first && second);
  const double amplitude = 0.5 * 32767.0 / 32768.0;
  EXPECT_NEAR(first->left, amplitude * std::pow(10.0, -6.0 / 20.0), 0.005);
  EXPECT_NEAR(first->right, amplitude * std::pow(10.0, -16.0 / 20.0), 0.005);
  EXPECT_NEAR(second->left, amplitude, 0.005);
  EXPECT_NEAR(second->right, amplitude, 0.005);
  // Taken: nothing until the next render, and a stopped slot adds nothing once it has faded.
  EXPECT_EQ(engine->TakePeak(0)->left, 0.0f);
  engine->Stop(0);
  RenderLeft(4410);
  engine->TakePeak(0);
  RenderLeft(1024);
  EXPECT_EQ(engine->TakePeak(0)->left, 0.0f);
  EXPECT_GT(engine->TakePeak(1)->left, 0.4f);
  EXPECT_FALSE(engine->TakePeak(7).has_value()) << "an empty slot has no peak";
}

TEST_F(WaveformOfASlot, ThePlayPositionIsPublishedEveryBlock) {
  LoadTone(0, 441, 44100, "a.wav");
  engine->Play(0);
  // Renders as an output's periods: each one moves the published frame on by its length.
  uint32_t rendered = 0;
  for (uint32_t period : {256u, 256u, 1000u, 3000u, 44100u}) {
    RenderLeft(period);
    rendered = (rendered + period) % 44100;
    EXPECT_EQ(engine->State(0)->positionFrame, rendered) << "after a period of " << period;
  }
}

}  // namespace
