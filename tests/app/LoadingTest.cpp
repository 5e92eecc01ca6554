// NEW, drops and the program's close while files are read on the loads' worker: the openings keep
// the order in which they were asked for, failures take no slot, and closing the program during a
// load gives it up at once.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTest>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "module/SampleLoads.h"
#include "tests/app/ShellFixture.h"

namespace apptest {
namespace {

class LoadingTest : public ShellTest {
 protected:
  void StartLoadingThroughTheEventLoop() {
    Start(Mixer::None);
    shell_->Loads().SetInPlaceWait(std::chrono::milliseconds(0));
  }
  // A canonical WAV header declaring `bytes` of data, which the file holds as a hole: quick to
  // write, and as long to read as real data.
  std::string WriteHollowWav(const std::string& name, uint32_t bytes) {
    const std::string path = files_.File(name);
    EXPECT_TRUE(testsupport::WriteFileBytes(path, testsupport::CanonicalWav({}, {}, bytes)));
    std::filesystem::resize_file(path, 44 + uint64_t{bytes});
    return path;
  }
  std::vector<module::TModuleForm*> OpenWindows() const {
    std::vector<module::TModuleForm*> forms;
    for (const auto& form : shell_->ModuleList) {
      if (form != nullptr && form->isVisible()) forms.push_back(form.data());
    }
    return forms;
  }
};

// Openings asked for while files are still read run their steps in the order asked, each on the
// next slot; one that fails is reported in its turn and takes no slot.
TEST_F(LoadingTest, OpeningsRunInTheOrderAskedWhateverTheirReadsTake) {
  StartLoadingThroughTheEventLoop();
  const std::string big = WriteHollowWav("big.wav", 64u << 20);
  const std::string small = WriteWav("small.wav");
  const std::string missing = files_.File("missing.wav");
  const std::string last = WriteWav("last.wav", 44100);

  {
    widgets::OpenDialogAnswers answers;
    answers.Answer(QString::fromStdString(big));
    answers.Answer(QString::fromStdString(small));
    answers.Answer(QString::fromStdString(missing));
    QTest::mouseClick(Master().New, Qt::LeftButton);
    EXPECT_EQ(shell_->PendingOpenings(), 1);
    EXPECT_EQ(shell_->Engine.ModuleCount, 0) << "a slot was taken before its file was read";
    EXPECT_TRUE(OpenWindows().empty());
    QTest::mouseClick(Master().New, Qt::LeftButton);
    QTest::mouseClick(Master().New, Qt::LeftButton);
  }
  // A drop while they wait is an opening like the others.
  ASSERT_TRUE(DropOn(&Master(), {FileUrl(last)}));
  shell_->FinishOpenings();

  ASSERT_EQ(errors_.Texts().size(), 1u);
  EXPECT_EQ(errors_.Texts()[0].toStdString(), "Cannot open file " + missing + ".");
  const std::vector<module::TModuleForm*> windows = OpenWindows();
  ASSERT_EQ(windows.size(), 3u);
  const char* captions[] = {"big.wav", "small.wav", "last.wav"};
  const char* times[] = {"380430", "100", "1000"};  // 64 MiB: 16777216 frames
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(captions[i]);
    EXPECT_EQ(windows[static_cast<size_t>(i)]->windowTitle(), captions[i]);
    EXPECT_EQ(windows[static_cast<size_t>(i)]->SlotIndex, i);
    EXPECT_EQ(windows[static_cast<size_t>(i)]->TimeE->Text(), times[i]);
    EXPECT_NE(shell_->Engine.SlotBuffer(i), nullptr);
  }
  EXPECT_EQ(shell_->Engine.ModuleCount, 3);
  EXPECT_EQ(shell_->Engine.LastFileName, "missing.wav");  // NEW's dialog set it; the drop did not
  EXPECT_FALSE(shell_->OpeningProgress().has_value());
}

// Closing the master window while a file is read gives the read up at once: nothing opens, no
// box, and the program is gone within a second.
TEST_F(LoadingTest, ClosingTheProgramDuringALoadGivesItUpAtOnce) {
  StartLoadingThroughTheEventLoop();
  const std::string big = WriteHollowWav("big.wav", 0xFFFFFFF0u);  // nearly 4 GiB to read
  PressNew(big);
  ASSERT_TRUE(QTest::qWaitFor([this] { return shell_->OpeningProgress().value_or(0) > 0; }, 10000))
      << "the read never began";
  ASSERT_LT(*shell_->OpeningProgress(), 1.0);

  QElapsedTimer closing;
  closing.start();
  Master().close();
  shell_.reset();
  const qint64 ms = closing.elapsed();
  EXPECT_LT(ms, 1000) << "the program took " << ms << " ms to close during a load";
  EXPECT_TRUE(errors_.Texts().empty());
}

}  // namespace
}  // namespace apptest
