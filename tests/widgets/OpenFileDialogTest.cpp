// The open-file dialog: its answering seam, and the real dialog driven by typing a path.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "tests/widgets/QtPrinters.h"
#include "widgets/OpenFileDialog.h"

namespace {

TEST(OpenFileDialog, AnswersAreGivenInOrderAndCancelGivesNothing) {
  widgets::OpenDialogAnswers answers;
  answers.Answer("/tmp/one.wav");
  answers.Cancel();
  answers.Answer("/tmp/two.wav");
  EXPECT_EQ(widgets::AskOpenFileName(nullptr), QString("/tmp/one.wav"));
  EXPECT_EQ(widgets::AskOpenFileName(nullptr), std::nullopt);
  EXPECT_EQ(widgets::AskOpenFileName(nullptr), QString("/tmp/two.wav"));
  EXPECT_EQ(answers.TimesAsked(), 3);
  EXPECT_EQ(answers.UnansweredQuestions(), 0);

  EXPECT_EQ(widgets::AskOpenFileName(nullptr), std::nullopt);  // nothing left: cancel
  EXPECT_EQ(answers.TimesAsked(), 4);
  EXPECT_EQ(answers.UnansweredQuestions(), 1);
}

TEST(OpenFileDialog, TheInnermostAnswersAreUsed) {
  widgets::OpenDialogAnswers outer;
  outer.Answer("/outer.wav");
  {
    widgets::OpenDialogAnswers inner;
    inner.Answer("/inner.wav");
    EXPECT_EQ(widgets::AskOpenFileName(nullptr), QString("/inner.wav"));
  }
  EXPECT_EQ(widgets::AskOpenFileName(nullptr), QString("/outer.wav"));
  EXPECT_EQ(outer.TimesAsked(), 1);
}

// Runs `answer` on the real dialog once it is up, from inside its own event loop.
class RealDialog : public ::testing::Test {
 protected:
  std::optional<QString> Ask(std::function<void(QFileDialog&)> answer) {
    QTimer poll;
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, [&] {
      auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
      if (dialog == nullptr) return;
      poll.stop();
      seen = true;
      fileMode = dialog->fileMode();
      acceptMode = dialog->acceptMode();
      native = !dialog->testOption(QFileDialog::DontUseNativeDialog);
      answer(*dialog);
    });
    poll.start();
    auto result = widgets::AskOpenFileName(nullptr);
    EXPECT_TRUE(seen) << "no dialog came up";
    return result;
  }

  // Types into the file-name field as a user does, once the dialog has the keyboard. A dialog
  // that ignores the Return is closed as cancelled, so the test fails instead of hanging.
  static void TypeAndReturn(QFileDialog& dialog, const QString& typed) {
    auto* nameField = dialog.findChild<QLineEdit*>("fileNameEdit");
    const bool ready = nameField != nullptr && QTest::qWaitForWindowActive(&dialog);
    if (ready) {
      nameField->clear();
      QTest::keyClicks(nameField, typed);
      QTest::keyClick(nameField, Qt::Key_Return);
    }
    if (!ready || !QTest::qWaitFor([&] { return !dialog.isVisible(); }, 2000)) {
      ADD_FAILURE() << "the dialog did not take the typed name";
      dialog.reject();
    }
  }

  bool seen = false;
  QFileDialog::FileMode fileMode = QFileDialog::Directory;
  QFileDialog::AcceptMode acceptMode = QFileDialog::AcceptSave;
  bool native = true;
};

TEST_F(RealDialog, ATypedNameOfAMissingFileIsAcceptedAsAnAbsolutePath) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString missing = QDir(dir.path()).filePath("not-there.wav");
  const auto chosen = Ask([&](QFileDialog& dialog) { TypeAndReturn(dialog, missing); });
  EXPECT_EQ(chosen, missing);
  EXPECT_EQ(fileMode, QFileDialog::AnyFile);
  EXPECT_EQ(acceptMode, QFileDialog::AcceptOpen);
  EXPECT_FALSE(native);

  // The next dialog starts where that one ended: a bare name is taken from there.
  const auto again = Ask([&](QFileDialog& dialog) { TypeAndReturn(dialog, "other.wav"); });
  EXPECT_EQ(again, QDir(dir.path()).filePath("other.wav"));
}

// The folder watches this process holds (every inotify instance's, as the kernel lists them).
int FolderWatchesHeld() {
  int watches = 0;
  std::error_code error;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    std::error_code unreadable;
    if (std::filesystem::read_symlink(fd.path(), unreadable) != "anon_inode:inotify") continue;
    std::ifstream info("/proc/self/fdinfo/" + fd.path().filename().string());
    for (std::string line; std::getline(info, line);) watches += line.starts_with("inotify wd:");
  }
  return watches;
}

TEST_F(RealDialog, AFolderIsListedWithoutBeingWatched) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  QFile sample(QDir(dir.path()).filePath("loop.wav"));
  ASSERT_TRUE(sample.open(QIODevice::WriteOnly));
  sample.close();
  bool listed = false;
  int watches = -1;
  Ask([&](QFileDialog& dialog) {
    dialog.setDirectory(dir.path());
    auto* model = dialog.findChild<QFileSystemModel*>();
    listed = model != nullptr && QTest::qWaitFor([&] {
               return model->index(QDir(dir.path()).filePath("loop.wav")).isValid();
             });
    watches = FolderWatchesHeld();
    dialog.reject();
  });
  EXPECT_TRUE(listed) << "the dialog never listed the folder's file";
  EXPECT_EQ(watches, 0) << "the dialog watches the folders it lists";
}

TEST_F(RealDialog, CancellingGivesNothing) {
  const auto chosen = Ask([](QFileDialog& dialog) { dialog.reject(); });
  EXPECT_EQ(chosen, std::nullopt);
}

}  // namespace
