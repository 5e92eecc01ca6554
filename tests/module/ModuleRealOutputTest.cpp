// A module window on the real sound output: a loaded file, played and re-pitched, is heard on the
// test sound server's sink at the rate the window set.

#include <gtest/gtest.h>

#include <QTest>
#include <memory>

#include "engine/SampleEngine.h"
#include "module/ModuleForm.h"
#include "tests/support/SoundServer.h"
#include "tests/support/ToneAnalysis.h"
#include "tests/support/WavWriter.h"
#include "widgets/ErrorBox.h"
#include "widgets/OpenFileDialog.h"

namespace {

using namespace testsupport;

TEST(ModuleRealOutput, APlayedFileIsHeardAtThePitchOfTheWindow) {
  if (TestSinkName().empty())
    FAIL() << "no test sound server: run this test as scripts/with-sound-server.sh ctest -L "
              "realoutput (it sets LARKSPIN_TEST_SINK)";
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

  const std::vector<int16_t> capture = CaptureTestSink(1.5);
  ASSERT_EQ(capture.size(), 2u * 72000u);
  // Judge the last second, well after the output started.
  const std::vector<float> left = Slice(Channel(capture, 0), 24000, 48000);
  const std::vector<float> right = Slice(Channel(capture, 1), 24000, 48000);
  EXPECT_NEAR(DominantFrequency(left, 48000), 661.5, 1.0);
  EXPECT_NEAR(DominantFrequency(right, 48000), 661.5, 1.0);
  EXPECT_NEAR(RmsDbfs(left), -9.03, 1.0);

  // PAUSE silences it.
  QTest::mouseClick(form->Pause, Qt::LeftButton);
  const std::vector<int16_t> after = CaptureTestSink(0.5);
  ASSERT_FALSE(after.empty());
  EXPECT_LT(PeakAbs(Slice(Channel(after, 0), 12000, 12000)), 0.001f);
  form.reset();
}

}  // namespace
