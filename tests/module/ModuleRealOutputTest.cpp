// A module window on the real sound output: a loaded file, played and re-pitched, is heard on the
// test sound server's sink at the rate the window set.

#include <gtest/gtest.h>

#include <QTest>
#include <memory>

#include "engine/SampleEngine.h"
#include "module/ModuleForm.h"
#include "tests/support/SettledCapture.h"
#include "tests/support/SoundServer.h"
#include "tests/support/ToneAnalysis.h"
#include "tests/support/WavWriter.h"
#include "widgets/ErrorBox.h"
#include "widgets/OpenFileDialog.h"

namespace {

using namespace testsupport;

TEST(ModuleRealOutput, APlayedFileIsHeardAtThePitchOfTheWindow) {
  ASSERT_FALSE(TestSinkName().empty()) << kNoTestSoundServer;
  TempDir dir;
  const std::string path = dir.File("tone.wav");
  // One second of 441 Hz at half scale, 44100 Hz stereo: a seamless loop.
  ASSERT_TRUE(WriteFileBytes(path, CanonicalWav({}, SineStereo16(441.0, 44100, 44100, 0.5))));

  widgets::ErrorCollector errors;
  widgets::OpenDialogAnswers answers;
  engine::SampleEngine engine;  // the default device: the real output
  engine.StartSampleEngine(nullptr);
  ASSERT_NE(engine.SoundDevice, nullptr);
  ASSERT_TRUE(engine.SoundDevice->HasOutput()) << "no output device reached the sound server";
  auto form = std::make_unique<module::TModuleForm>(engine);
  form->show();
  answers.Answer(QString::fromStdString(path));
  QTest::mouseClick(form->Load, Qt::LeftButton);
  ASSERT_TRUE(errors.Texts().empty());
  QTest::mouseClick(form->Play, Qt::LeftButton);
  // 66150 Hz is one and a half times the file's rate: the tone rises to 661.5 Hz.
  form->PitchE->SetText("66150");
  EXPECT_TRUE(WaitForTestSink([](const std::vector<float>& left, const std::vector<float>&) {
    return PeakAbs(left) > 0.25f && DominantFrequency(left, 48000) > 600.0;
  })) << "the raised tone was never heard";

  // Once the output has settled on its latency, the tone has no break at all.
  const ToneCapture capture = CaptureSettledTone(
      1.0, 661.5, [&engine] { return testsupport::SettlingEvents(engine.SoundDevice->Status()); });
  ASSERT_EQ(capture.samples.size(), 2u * 48000u);
  EXPECT_TRUE(capture.settled && capture.Continuous()) << capture.Describe();
  const std::vector<float>& left = capture.left;
  const std::vector<float>& right = capture.right;
  EXPECT_NEAR(DominantFrequency(left, 48000), 661.5, 1.0);
  EXPECT_NEAR(DominantFrequency(right, 48000), 661.5, 1.0);
  EXPECT_NEAR(RmsDbfs(left), -9.03, 1.0);

  // PAUSE silences it.
  QTest::mouseClick(form->Pause, Qt::LeftButton);
  EXPECT_TRUE(WaitForTestSink([](const std::vector<float>& paused, const std::vector<float>&) {
    return PeakAbs(paused) < 0.001f;
  })) << "the tone went on after PAUSE";
  form.reset();
}

}  // namespace
