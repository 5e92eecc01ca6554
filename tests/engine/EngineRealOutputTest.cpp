// The engine on the real output: a file loaded into a slot is heard on the test sound server's
// sink, and closing the engine silences it.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/SampleEngine.h"
#include "tests/engine/WriterFiles.h"
#include "tests/support/SoundServer.h"
#include "tests/support/ToneAnalysis.h"
#include "tests/support/WavWriter.h"

namespace {

constexpr double CaptureRate = 48000.0;

// The left channel of one second of the sink, once the sink plays what the condition asks for.
std::vector<float> HearSecond(const testsupport::SinkCondition& settled) {
  EXPECT_TRUE(testsupport::WaitForTestSink(settled)) << "the sink never played what was awaited";
  const std::vector<int16_t> capture = testsupport::CaptureTestSink(1.0);
  EXPECT_EQ(capture.size(), 96000u) << "the capture could not be made";
  return testsupport::Channel(capture, 0);
}

// A run of exact zeros between sounds: the sound server dropped the stream for a moment (a busy
// machine), which says nothing of the file that plays.
bool HasDropout(const std::vector<float>& left) {
  std::size_t first = 0;
  while (first < left.size() && left[first] == 0.0f) ++first;
  std::size_t last = left.size();
  while (last > first && left[last - 1] == 0.0f) --last;
  std::size_t run = 0;
  for (std::size_t i = first; i < last; ++i) {
    run = left[i] == 0.0f ? run + 1 : 0;
    if (run == 32) return true;
  }
  return false;
}

// One second of a steadily playing half-scale sine; captured again (up to three times) when the
// server dropped out during the capture.
std::vector<float> HearSteadyTone() {
  std::vector<float> left;
  for (int attempt = 0; attempt < 3; ++attempt) {
    left = HearSecond([](const std::vector<float>& l, const std::vector<float>&) {
      return testsupport::PeakAbs(l) > 0.25f && !HasDropout(l);  // a half-scale sine sounds
    });
    if (!left.empty() && !HasDropout(left)) break;
  }
  return left;
}

TEST(EngineRealOutput, ALoadedFilePlaysOnTheDefaultOutputUntilTheEngineCloses) {
  ASSERT_FALSE(testsupport::TestSinkName().empty()) << testsupport::kNoTestSoundServer;
  testsupport::TempDir dir;
  const std::string path = dir.File("tone.wav");
  // 1000 periods of 1 kHz: the loop joins without a seam.
  ASSERT_TRUE(testsupport::WriteFileBytes(
      path, testsupport::CanonicalWav({}, testsupport::SineStereo16(1000, 44100, 44100, 0.5))));

  engine::SampleEngine engine;  // the default device: the real output
  int window = 0;
  engine.StartSampleEngine(&window);
  ASSERT_NE(engine.SoundDevice, nullptr);
  ASSERT_TRUE(engine.SoundDevice->HasOutput()) << "no output found on the test server";

  engine.LoadWaveIntoSlot(path, 0);
  sound::SoundBuffer* buffer = engine.SlotBuffer(0);
  ASSERT_NE(buffer, nullptr);
  buffer->Play(0, 0, sound::DSBPLAY_LOOPING);
  const std::vector<float> playing =
      HearSecond([](const std::vector<float>& left, const std::vector<float>&) {
        return testsupport::PeakAbs(left) > 0.25f;  // the half-scale sine has started
      });
  ASSERT_FALSE(playing.empty());
  EXPECT_NEAR(testsupport::DominantFrequency(playing, CaptureRate), 1000.0, 2.0);
  EXPECT_NEAR(testsupport::RmsDbfs(playing), -9.03, 1.0);  // a sine at half of full scale

  engine.CloseSampleEngine();
  EXPECT_EQ(engine.SoundDevice, nullptr);
  const std::vector<float> closed =
      HearSecond([](const std::vector<float>& left, const std::vector<float>&) {
        return testsupport::PeakAbs(left) < 1e-3f;
      });
  ASSERT_FALSE(closed.empty());
  EXPECT_LT(testsupport::PeakAbs(closed), 1e-3f) << "the sample still sounds after the close";
}

// Files written by other programs and in other layouts, each loaded into the playing slot in
// turn: its tone is heard on the sink at its frequency and level.
TEST(EngineRealOutput, FilesOfEveryWriterSoundOnTheDefaultOutput) {
  ASSERT_FALSE(testsupport::TestSinkName().empty()) << testsupport::kNoTestSoundServer;
  testsupport::TempDir dir;
  const std::vector<enginetest::WriterFile> files = enginetest::WriteWriterFiles(dir.Path());

  engine::SampleEngine engine;
  int window = 0;
  engine.StartSampleEngine(&window);
  ASSERT_NE(engine.SoundDevice, nullptr);
  ASSERT_TRUE(engine.SoundDevice->HasOutput()) << "no output found on the test server";
  for (const enginetest::WriterFile& f : files) {
    SCOPED_TRACE(f.name);
    ASSERT_FALSE(f.path.empty()) << f.error;
    engine.LoadWaveIntoSlot(f.path, 0);
    sound::SoundBuffer* buffer = engine.SlotBuffer(0);
    ASSERT_NE(buffer, nullptr);
    buffer->Play(0, 0, sound::DSBPLAY_LOOPING);
    const std::vector<float> left = HearSteadyTone();
    ASSERT_FALSE(left.empty());
    EXPECT_NEAR(testsupport::DominantFrequency(left, CaptureRate), enginetest::WriterToneHz, 4.0);
    // The level of the tone: the median of its 10 ms stretches, so that a stretch the loaded
    // machine's sound server dropped does not count as a quieter file.
    std::vector<double> levels;
    for (size_t i = 0; i + 480 <= left.size(); i += 480) {
      levels.push_back(testsupport::RmsDbfs(testsupport::Slice(left, i, 480)));
    }
    ASSERT_FALSE(levels.empty());
    std::nth_element(levels.begin(),
                     levels.begin() + static_cast<std::ptrdiff_t>(levels.size() / 2), levels.end());
    EXPECT_NEAR(levels[levels.size() / 2], enginetest::WriterToneDbfs, f.levelSlackDb + 0.5);
  }
}

}  // namespace
