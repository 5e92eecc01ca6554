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
#include "tests/support/SettledCapture.h"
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

// One second of a steadily playing sine, once a half-scale one sounds, taken once the output has
// settled on its latency.
testsupport::ToneCapture HearSteadyTone(const engine::SampleEngine& engine, double toneHz) {
  HearSecond([](const std::vector<float>& l, const std::vector<float>&) {
    return testsupport::PeakAbs(l) > 0.25f;  // a half-scale sine sounds
  });
  testsupport::ToneCapture capture = testsupport::CaptureSettledTone(
      1.0, toneHz, [&engine] { return testsupport::SettlingEvents(engine.SoundDevice->Status()); });
  EXPECT_EQ(capture.samples.size(), 96000u) << "the capture could not be made";
  EXPECT_TRUE(capture.settled) << capture.Describe();
  return capture;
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
  const testsupport::ToneCapture heard = HearSteadyTone(engine, 1000.0);
  EXPECT_TRUE(heard.Continuous()) << heard.Describe();
  const std::vector<float>& playing = heard.left;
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
    const testsupport::ToneCapture heard = HearSteadyTone(engine, enginetest::WriterToneHz);
    // No silence in the loop: the output ran on. (Skips are not looked for here: a lossy file's
    // loop point and an 8-bit file's own noise would pass for them; the exact loops above are
    // checked for those.)
    if (f.frameSlack == 0) {
      for (const testsupport::Continuity* c : {&heard.leftBreaks, &heard.rightBreaks}) {
        EXPECT_EQ(c->silentSamples, 0u) << heard.Describe();
      }
    }
    const std::vector<float>& left = heard.left;
    ASSERT_FALSE(left.empty());
    EXPECT_NEAR(testsupport::DominantFrequency(left, CaptureRate), enginetest::WriterToneHz, 4.0);
    // The level of the tone: the median of its 10 ms stretches.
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
