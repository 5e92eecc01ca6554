// Opening module windows with NEW and by dropping files onto the master window.
#include <QDir>
#include <QTest>

#include "tests/app/ShellFixture.h"

namespace apptest {
namespace {

using module::TModuleForm;

// Each test starts with the master window already shown, then drives it by clicks and drops and
// reads the results straight from the shell's ModuleList, its Engine and the error texts in
// errors_. ModuleCount serves throughout as the number of the next slot to hand out.
class OpeningTest : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    Start(Mixer::None);
    shell_->Show();
  }

  // The index is a position in ModuleList, not a slot number: after a failed opening the two drift
  // apart. The result is null both for a window that is gone and for an index past the end, so the
  // tests check the size of the list before they read a null as "gone".
  TModuleForm* Window(qsizetype entry) { return shell_->ModuleList.value(entry).data(); }

  // Every window of the module list that is still there and shown.
  int VisibleModuleWindows() {
    int count = 0;
    // Entries of deleted windows stay in the list as null, so its size cannot stand for the number
    // of windows on screen.
    for (const auto& window : shell_->ModuleList) count += (window && window->isVisible()) ? 1 : 0;
    return count;
  }
};

// Slots come from a counter that only rises. Opening two files gives slots 0 and 1; after the
// first window closes, the third file still gets slot 2 and ModuleCount ends at 3, although only
// two windows remain.
TEST_F(OpeningTest, NewHandsOutSlotsInRisingOrderAndNeverTwice) {
  const std::string first = WriteWav("first.wav");
  const std::string second = WriteWav("second.wav");
  const std::string third = WriteWav("third.wav");

  PressNew(first);
  PressNew(second);
  ASSERT_EQ(shell_->ModuleList.size(), 2);
  EXPECT_EQ(Window(0)->SlotIndex, 0);
  EXPECT_EQ(Window(1)->SlotIndex, 1);
  EXPECT_EQ(Window(0)->windowTitle(), "first.wav");
  EXPECT_EQ(Window(1)->windowTitle(), "second.wav");
  EXPECT_TRUE(Window(0)->isVisible());
  EXPECT_TRUE(Window(1)->isVisible());
  EXPECT_EQ(Window(0)->parent(), nullptr);  // a window of its own, not kept above the master
  EXPECT_NE(shell_->Engine.SoundBuffers[0], nullptr);
  EXPECT_NE(shell_->Engine.SoundBuffers[1], nullptr);
  EXPECT_EQ(shell_->Engine.ModuleCount, 2);
  EXPECT_EQ(shell_->Engine.LastFilePath, second);
  EXPECT_EQ(shell_->Engine.LastFileName, "second.wav");

  // Closing the first window does not give its slot back.
  Window(0)->close();
  // The entry is read only after pending events have run, so that a deletion left to the event
  // loop has happened by then. The list keeps the dead entry, which is why the next window is
  // entry 2.
  RunPendingEvents();
  EXPECT_EQ(Window(0), nullptr);
  EXPECT_EQ(shell_->Engine.SoundBuffers[0], nullptr);
  PressNew(third);
  ASSERT_EQ(shell_->ModuleList.size(), 3);
  EXPECT_EQ(Window(2)->SlotIndex, 2);
  EXPECT_EQ(Window(2)->windowTitle(), "third.wav");
  EXPECT_EQ(shell_->Engine.ModuleCount, 3);
  EXPECT_TRUE(errors_.Texts().empty());
}

TEST_F(OpeningTest, CancelledNewChangesNothing) {
  const std::string path = WriteWav("kept.wav");
  PressNew(path);
  ASSERT_EQ(shell_->Engine.ModuleCount, 1);

  widgets::OpenDialogAnswers answers;
  answers.Cancel();
  QTest::mouseClick(Master().New, Qt::LeftButton);
  RunPendingEvents();
  // One question asked proves that the click reached NEW, so the unchanged state below comes from
  // the cancel and not from a click that missed.
  EXPECT_EQ(answers.TimesAsked(), 1);
  EXPECT_EQ(shell_->Engine.ModuleCount, 1);
  EXPECT_EQ(shell_->ModuleList.size(), 1);
  EXPECT_EQ(shell_->Engine.LastFilePath, path);
  EXPECT_EQ(shell_->Engine.LastFileName, "kept.wav");
  EXPECT_TRUE(errors_.Texts().empty());
}

TEST_F(OpeningTest, ADroppedFileOfOneSecondOpensAWindowCaptionedWithItsNameShowing1000) {
  // 44100 stereo 16-bit frames: 176400 data bytes.
  const std::string path = WriteWav("kick.wav", 44100);
  // Planted values that no file here has, so any write to them by the drop would show.
  shell_->Engine.LastFilePath = "/earlier/choice.wav";
  shell_->Engine.LastFileName = "choice.wav";

  EXPECT_TRUE(DropOn(&Master(), {FileUrl(path)}));
  ASSERT_EQ(shell_->ModuleList.size(), 1);
  TModuleForm* window = Window(0);
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(window->windowTitle(), "kick.wav");
  // 44100 frames at 44100 per second make 1000 ms; the window's field and the engine's own length
  // are checked separately.
  EXPECT_EQ(window->TimeE->Text(), "1000");
  EXPECT_EQ(window->SlotIndex, 0);
  EXPECT_EQ(shell_->Engine.SampleLengthMs[0], 1000);
  EXPECT_EQ(shell_->Engine.ModuleCount, 1);
  // A drop leaves the last chosen file as it was.
  EXPECT_EQ(shell_->Engine.LastFilePath, "/earlier/choice.wav");
  EXPECT_EQ(shell_->Engine.LastFileName, "choice.wav");
  EXPECT_TRUE(errors_.Texts().empty());
}

struct DropCase {
  const char* name;
  std::vector<const char*> files;  // relative to the test's folder; "http:" marks a remote url
  // Also decides whether the drop itself should be taken: null expects DropOn to return false.
  const char* opened;              // caption of the one window opened, or null for none
};

TEST_F(OpeningTest, ADropOpensOneWindowForItsFirstLocalFile) {
  const std::vector<DropCase> cases = {
      {"three files", {"one.wav", "two.wav", "three.wav"}, "one.wav"},
      {"a remote url before a file", {"http:", "two.wav"}, "two.wav"},
      {"only a remote url", {"http:"}, nullptr},
  };
  for (const DropCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one shell, so results are measured against the state before each drop: the
    // count goes from 0 to 1, then to 2, and the remote url leaves it at 2.
    const int32_t countBefore = shell_->Engine.ModuleCount;
    const qsizetype listBefore = shell_->ModuleList.size();
    QList<QUrl> urls;
    for (const char* file : c.files) {
      // Every local name is really written, so the second and third files could be opened too;
      // that they are not is down to the choice of the first.
      urls.append(std::string(file) == "http:" ? QUrl("http://example.invalid/loop.wav")
                                               : FileUrl(WriteWav(file)));
    }
    const bool taken = DropOn(&Master(), urls);
    EXPECT_EQ(taken, c.opened != nullptr);
    if (c.opened != nullptr) {
      ASSERT_EQ(shell_->ModuleList.size(), listBefore + 1);
      EXPECT_EQ(Window(listBefore)->windowTitle(), c.opened);
      EXPECT_EQ(Window(listBefore)->SlotIndex, countBefore);
      EXPECT_EQ(shell_->Engine.ModuleCount, countBefore + 1);
    } else {
      EXPECT_EQ(shell_->ModuleList.size(), listBefore);
      EXPECT_EQ(shell_->Engine.ModuleCount, countBefore);
    }
  }
  EXPECT_TRUE(errors_.Texts().empty());
}

TEST_F(OpeningTest, ADroppedPathLongerThan254CharactersIsTakenWhole) {
  // A folder path of well over 254 characters, with a file in it.
  QString folder = QString::fromStdString(files_.Path());
  while (folder.size() < 300) folder += "/deeper-and-deeper-folder";
  ASSERT_TRUE(QDir().mkpath(folder));
  const std::string path = (folder + "/long.wav").toStdString();
  ASSERT_TRUE(testsupport::WriteFileBytes(
      path, testsupport::CanonicalWav({}, testsupport::SineStereo16(440, 44100, 88200, 0.5))));

  EXPECT_TRUE(DropOn(&Master(), {FileUrl(path)}));
  ASSERT_EQ(shell_->ModuleList.size(), 1);
  EXPECT_EQ(Window(0)->windowTitle(), "long.wav");
  // 88200 frames at 44100 per second are 2000 ms, which shows that the file was read through the
  // long path and not merely named in the caption.
  EXPECT_EQ(Window(0)->TimeE->Text(), "2000");
  EXPECT_TRUE(errors_.Texts().empty());
}

// The ways an opening fails; each leaves no window shown and the slot for the next opening.
struct FailureCase {
  const char* name;
  bool byDrop;
  // A function, because the temporary folder exists only once the test runs; the text file cases
  // also write their file when called.
  std::function<std::string(const testsupport::TempDir&)> path;
  // When set, the whole message must be this text, the path and a full stop. When null, the
  // message only has to contain the path.
  const char* errorStart;
};

// Each case fails once and then opens a good file, so a round adds one slot but two list entries.
// The first round starts at slot 0 with an empty list and the second at slot 1 with two entries,
// the first of them null.
TEST_F(OpeningTest, AFailedOpeningShowsItsErrorAndTheNextOpeningTakesTheSameSlot) {
  const std::vector<FailureCase> cases = {
      {"dropped folder", true, [](const testsupport::TempDir& d) { return d.Path(); },
       "Cannot open file "},
      {"missing file by NEW", false,
       [](const testsupport::TempDir& d) { return d.File("missing.wav"); }, "Cannot open file "},
      {"text file by NEW", false,
       [](const testsupport::TempDir& d) {
         std::string path = d.File("notes.wav");
         testsupport::WriteFileBytes(path, std::vector<uint8_t>(100, 'x'));
         return path;
       },
       nullptr},
      {"text file dropped", true,
       [](const testsupport::TempDir& d) {
         std::string path = d.File("notes2.wav");
         testsupport::WriteFileBytes(path, std::vector<uint8_t>(100, 'x'));
         return path;
       },
       nullptr},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    errors_.Clear();
    const int32_t slot = shell_->Engine.ModuleCount;
    const qsizetype listBefore = shell_->ModuleList.size();
    const int visibleBefore = VisibleModuleWindows();
    const std::string path = c.path(files_);

    if (c.byDrop) {
      // The drop counts as taken even though the opening fails, since it carries a local file url;
      // the failure shows only as an error text.
      EXPECT_TRUE(DropOn(&Master(), {FileUrl(path)}));
    } else {
      PressNew(path);
    }
    ASSERT_EQ(errors_.Texts().size(), 1u);
    const std::string error = errors_.Texts()[0].toStdString();
    if (c.errorStart != nullptr) {
      EXPECT_EQ(error, c.errorStart + path + ".");
    } else {
      EXPECT_NE(error.find(path), std::string::npos) << error;  // the reason names the file
    }
    EXPECT_EQ(shell_->Engine.ModuleCount, slot);
    // The slot must be empty as well as uncounted, because the next opening loads into it.
    EXPECT_EQ(shell_->Engine.SoundBuffers[slot], nullptr);
    EXPECT_EQ(VisibleModuleWindows(), visibleBefore);
    // The window made for the failed opening was discarded at once.
    ASSERT_EQ(shell_->ModuleList.size(), listBefore + 1);
    EXPECT_EQ(Window(listBefore), nullptr);

    // The next NEW shows the window it has just made, on the slot it has just loaded.
    errors_.Clear();
    PressNew(WriteWav("after.wav"));
    EXPECT_TRUE(errors_.Texts().empty());
    ASSERT_EQ(shell_->ModuleList.size(), listBefore + 2);
    TModuleForm* opened = Window(listBefore + 1);
    ASSERT_NE(opened, nullptr);
    EXPECT_TRUE(opened->isVisible());
    EXPECT_EQ(opened->SlotIndex, slot);
    EXPECT_NE(shell_->Engine.SoundBuffers[slot], nullptr);
    EXPECT_EQ(shell_->Engine.ModuleCount, slot + 1);
  }
}

TEST_F(OpeningTest, ModuleWindowsTakeNoDrops) {
  PressNew(WriteWav("target.wav"));
  ASSERT_EQ(shell_->ModuleList.size(), 1);
  const std::string dropped = WriteWav("dropped.wav");
  std::vector<QWidget*> targets = {Window(0), shell_->ModuleForm.data()};
  for (QWidget* target : targets) {
    SCOPED_TRACE(target->windowTitle().toStdString());
    // Both the widget's setting and its answer to an actual drop are checked.
    EXPECT_FALSE(target->acceptDrops());
    EXPECT_FALSE(DropOn(target, {FileUrl(dropped)}));
  }
  EXPECT_EQ(shell_->Engine.ModuleCount, 1);
  EXPECT_EQ(shell_->ModuleList.size(), 1);
}

TEST_F(OpeningTest, OnceEverySlotIsHandedOutNewAndDropsSaySoAndChangeNothing) {
  const std::string path = WriteWav("late.wav");
  // The last slot still opens.
  shell_->Engine.ModuleCount = engine::SampleEngine::MaxSlots - 1;
  PressNew(path);
  ASSERT_EQ(shell_->ModuleList.size(), 1);
  EXPECT_EQ(Window(0)->SlotIndex, engine::SampleEngine::MaxSlots - 1);
  EXPECT_EQ(shell_->Engine.ModuleCount, engine::SampleEngine::MaxSlots);
  EXPECT_TRUE(errors_.Texts().empty());

  for (const bool byDrop : {false, true}) {
    SCOPED_TRACE(byDrop ? "drop" : "NEW");
    errors_.Clear();
    shell_->Engine.LastFilePath = "/before.wav";
    widgets::OpenDialogAnswers answers;
    // A usable answer is kept ready, so a NEW that did ask would be counted in TimesAsked. The
    // object is made afresh in each pass, which starts that count at zero.
    answers.Answer(QString::fromStdString(path));
    if (byDrop) {
      // A drop with no slot left is still taken, and the refusal comes as the error text.
      EXPECT_TRUE(DropOn(&Master(), {FileUrl(path)}));
    } else {
      QTest::mouseClick(Master().New, Qt::LeftButton);
      RunPendingEvents();
    }
    EXPECT_EQ(answers.TimesAsked(), 0);  // NEW does not even ask
    ASSERT_EQ(errors_.Texts().size(), 1u);
    EXPECT_TRUE(errors_.Texts()[0].startsWith("No sample slot is left"))
        << errors_.Texts()[0].toStdString();
    EXPECT_EQ(shell_->Engine.ModuleCount, engine::SampleEngine::MaxSlots);
    EXPECT_EQ(shell_->ModuleList.size(), 1);
    EXPECT_EQ(shell_->Engine.LastFilePath, "/before.wav");
  }
}

}  // namespace
}  // namespace apptest
