// Sets in the running shell: saving the open module windows, opening a set through the same
// steps as NEW, samples that cannot be opened, refused set files, a failed save, the master
// window's commands, and the shape it takes under a session manager.
#include <sys/stat.h>
#include <unistd.h>
#include <QAction>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeySequence>
#include <QMenu>

#include "app/SetDialogs.h"
#include "app/SetSession.h"
#include "sync/SyncModel.h"
#include "tests/app/ReadOnlyFolder.h"
#include "tests/app/ShellFixture.h"
#include "tests/support/SmallFileSystem.h"

namespace apptest {
namespace {

// Sets are saved and opened here in a shell running on an offline device with no mixer, with file
// dialogs and error boxes answered or collected by the test. A typical test opens windows with NEW
// or OpenFiles, saves through SetSession, changes or reopens something, then compares captured
// contents, window fields, engine slots and error texts. SetSession works on the shell the fixture
// owns, so it is created after the shell and dropped before it. Window order matters throughout,
// because the tests take a window by its place in OpenModuleWindows.
QString Q(const std::string& text) {
  return QString::fromStdString(text);
}

// A file that cannot be opened reads as empty bytes, the same as an empty file.
QByteArray ReadAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class SetSessionTest : public ShellTest {
 protected:
  void StartWithSets() {
    Start(Mixer::None);
    sets_ = std::make_unique<app::SetSession>(*shell_);
  }
  // The session refers to the shell, and the base TearDown destroys the shell, so the session has
  // to go first.
  void TearDown() override {
    sets_.reset();
    ShellTest::TearDown();
  }

  std::vector<module::TModuleForm*> Windows() const { return sets_->OpenModuleWindows(); }

  // Two windows by NEW: a.wav playing at a new pitch, volume and pan with a tempo worked out;
  // b.wav stopped with its pitch range changed.
  void OpenTwoTunedWindows() {
    // 44100 frames at 44100 Hz last 1000 ms, the length the tempo below is worked out from: 4
    // steps of 250 ms each, and 60000 / 250 = 240.
    PressNew(WriteWav("a.wav", 44100));
    PressNew(WriteWav("b.wav", 22050));
    ASSERT_EQ(Windows().size(), 2u);
    module::TModuleForm& a = *Windows()[0];
    a.VolumeE->SetText("1600");
    a.PanE->SetText("-2500");
    a.StepE->SetText("4");  // 1000 ms at 44100 Hz: 240 BPM, which writes BPM
    a.PitchE->SetText("50000");
    QTest::mouseClick(a.Play, Qt::LeftButton);
    module::TModuleForm& b = *Windows()[1];
    b.PitchRE->SetText("500");
    a.move(310, 40);
    b.move(520, 60);
  }

  // Closed windows may wait in the event queue for deletion, so the queue is run before the caller
  // looks at the windows again.
  void Trigger(QAction* action) {
    action->trigger();
    RunPendingEvents();
  }

  std::unique_ptr<app::SetSession> sets_;
};

TEST_F(SetSessionTest, MasterWindowCommandsAreItsShortcutsAndItsContextMenu) {
  StartWithSets();
  const struct {
    QAction* action;
    QKeySequence keys;
  } commands[] = {{sets_->SaveAction, QKeySequence("Ctrl+S")},
                  {sets_->SaveAsAction, QKeySequence("Ctrl+Shift+S")},
                  {sets_->OpenAction, QKeySequence("Ctrl+O")}};
  for (const auto& command : commands) {
    SCOPED_TRACE(command.keys.toString().toStdString());
    EXPECT_EQ(command.action->shortcut(), command.keys);
    EXPECT_TRUE(Master().actions().contains(command.action));
    EXPECT_TRUE(command.action->isEnabled());
  }
  // The window's context menu: Set, Clock, the three, then what else the window's menu is given.
  Master().OnMenu = [](QMenu& menu) { menu.addAction(QStringLiteral("MIDI Inputs")); };
  QMenu menu;
  Master().FillContextMenu(menu);
  QStringList texts;
  for (QAction* action : menu.actions()) texts << (action->isSeparator() ? "|" : action->text());
  EXPECT_EQ(texts.join(", ").toStdString(),
            "Set, Clock, Save set, Save set as..., Open set..., |, MIDI Inputs");
}

TEST_F(SetSessionTest, ASavedSetOpensTheSameWindowsWithTheirSettingsOnNewSlots) {
  StartWithSets();
  OpenTwoTunedWindows();
  Master().move(20, 30);
  const app::SetContents before = sets_->Capture();
  const std::string setPath = files_.File("gig.larkspin");
  {
    app::SetDialogAnswers answers;
    answers.Answer(Q(setPath));
    Trigger(sets_->SaveAction);  // no name yet: asks for one
    EXPECT_EQ(answers.TimesAsked(), 1);
  }
  ASSERT_TRUE(errors_.Texts().empty()) << errors_.Texts()[0].toStdString();
  EXPECT_EQ(sets_->CurrentPath(), Q(setPath));
  EXPECT_FALSE(sets_->IsDirty());
  {
    app::SetDialogAnswers answers;  // a second save asks nothing
    Trigger(sets_->SaveAction);
    EXPECT_EQ(answers.TimesAsked(), 0);
  }

  // Something else opened meanwhile; then the set again.
  PressNew(WriteWav("c.wav"));
  Master().move(200, 300);
  ASSERT_EQ(Windows().size(), 3u);
  // Watched, not held: closed windows are freed while the set opens, and a new window may take
  // a freed one's address.
  std::vector<QPointer<module::TModuleForm>> old;
  for (module::TModuleForm* form : Windows()) old.emplace_back(form);
  EXPECT_TRUE(sets_->IsDirty());
  {
    app::SetDialogAnswers answers;
    answers.Answer(Q(setPath));
    Trigger(sets_->OpenAction);
  }
  shell_->FinishOpenings();  // the set's windows open through the event loop
  ASSERT_TRUE(errors_.Texts().empty()) << errors_.Texts()[0].toStdString();

  // The old windows closed and released their slots as a close does; the set's took the next
  // slots, in order, as NEW gives them.
  for (int slot = 0; slot < 3; ++slot) EXPECT_EQ(shell_->Engine.SlotBuffer(slot), nullptr) << slot;
  const std::vector<module::TModuleForm*> reopened = Windows();
  ASSERT_EQ(reopened.size(), 2u);
  for (const QPointer<module::TModuleForm>& form : old) {
    EXPECT_TRUE(form == nullptr || !form->isVisible()) << "an old window stayed open";
  }
  EXPECT_EQ(reopened[0]->SlotIndex, 3);
  EXPECT_EQ(reopened[1]->SlotIndex, 4);
  EXPECT_EQ(shell_->Engine.ModuleCount, 5);
  EXPECT_EQ(reopened[0]->windowTitle(), "a.wav");
  EXPECT_EQ(reopened[1]->windowTitle(), "b.wav");
  const app::SetContents after = sets_->Capture();
  ASSERT_EQ(after.modules.size(), before.modules.size());
  for (std::size_t i = 0; i < after.modules.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(after.modules[i], before.modules[i]);
  }
  // The fields reached the sliders and the sample, as typing does.
  module::TModuleForm& a = *reopened[0];
  EXPECT_EQ(a.VolumeE->Text(), "1600");
  EXPECT_EQ(a.VolumeF->Position(), 1600);
  EXPECT_EQ(a.PanF->Position(), -2500);
  EXPECT_EQ(a.PitchF->Position(), 50000);
  EXPECT_EQ(a.StepE->Text(), "4");
  EXPECT_EQ(a.BpmE->Text(), before.modules[0].bpm);
  EXPECT_NE(before.modules[0].bpm, "NONE");
  sound::SoundBuffer* buffer = shell_->Engine.SlotBuffer(a.SlotIndex);
  ASSERT_NE(buffer, nullptr);
  uint32_t frequency = 0;
  int32_t volume = 0;
  int32_t pan = 0;
  uint32_t status = 0;
  buffer->GetFrequency(&frequency);
  buffer->GetVolume(&volume);
  buffer->GetPan(&pan);
  buffer->GetStatus(&status);
  EXPECT_EQ(frequency, 50000u);
  EXPECT_EQ(volume, -1600);
  EXPECT_EQ(pan, -2500);
  EXPECT_TRUE(status & sound::DSBSTATUS_PLAYING);
  EXPECT_TRUE(a.Playing);
  EXPECT_FALSE(reopened[1]->Playing);
  EXPECT_EQ(reopened[1]->PitchRE->Text(), "500");
  EXPECT_EQ(reopened[0]->pos(), QPoint(310, 40));
  EXPECT_EQ(reopened[1]->pos(), QPoint(520, 60));
  EXPECT_EQ(Master().pos(), QPoint(20, 30));
  EXPECT_FALSE(sets_->IsDirty());
}

TEST_F(SetSessionTest, MissingSamplesAreNamedInOneBoxAfterTheRestOpenedAndKeepTheirWindows) {
  StartWithSets();
  const std::string first = WriteWav("first.wav");
  const std::string last = WriteWav("last.wav");
  const std::string setPath = files_.File("holes.larkspin");
  {
    QFile file(Q(setPath));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(R"({"format": "larkspin-set", "version": 1, "modules": [
      {"sample": "first.wav"},
      {"sample": "gone.wav", "volume": "100", "pitch": "30000", "steps": "8", "bpm": "120"},
      {"sample": "not-a-sample.larkspin"},
      {"sample": "last.wav", "playing": true}]})");
  }
  {
    QFile notASample(Q(files_.File("not-a-sample.larkspin")));
    ASSERT_TRUE(notASample.open(QIODevice::WriteOnly));
    notASample.write("{}");
  }
  sets_->OpenFiles({Q(setPath)});
  shell_->FinishOpenings();
  RunPendingEvents();

  ASSERT_EQ(errors_.Texts().size(), 1u) << "one box for the set";
  const QString box = errors_.Texts()[0];
  EXPECT_TRUE(box.contains(Q(files_.File("gone.wav")))) << box.toStdString();
  EXPECT_TRUE(box.contains(Q(files_.File("not-a-sample.larkspin")))) << box.toStdString();
  EXPECT_FALSE(box.contains(Q(first))) << box.toStdString();
  const std::vector<module::TModuleForm*> windows = Windows();
  ASSERT_EQ(windows.size(), 4u);
  EXPECT_EQ(windows[1]->windowTitle(), "gone.wav");
  EXPECT_EQ(shell_->Engine.SlotBuffer(windows[1]->SlotIndex), nullptr);
  EXPECT_EQ(windows[1]->VolumeE->Text(), "100");
  EXPECT_EQ(windows[1]->PitchE->Text(), "30000");
  EXPECT_EQ(windows[1]->StepE->Text(), "8");
  EXPECT_EQ(windows[1]->BpmE->Text(), "120");
  EXPECT_NE(shell_->Engine.SlotBuffer(windows[3]->SlotIndex), nullptr);
  EXPECT_TRUE(windows[3]->Playing);
  EXPECT_EQ(shell_->Engine.ModuleCount, 4);
  // Saved again, the set still names the missing sample.
  sets_->SaveSetTo(Q(setPath));
  EXPECT_EQ(app::ReadSetFile(Q(setPath)).modules[1].samplePath, Q(files_.File("gone.wav")));
}

TEST_F(SetSessionTest, ARefusedSetChangesNothingOfTheOpenOne) {
  StartWithSets();
  PressNew(WriteWav("a.wav"));
  const app::SetContents before = sets_->Capture();
  const std::string newer = files_.File("newer.larkspin");
  {
    QFile file(Q(newer));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(R"({"format": "larkspin-set", "version": 7, "modules": []})");
  }
  sets_->OpenFiles({Q(newer)});
  shell_->FinishOpenings();
  ASSERT_EQ(errors_.Texts().size(), 1u);
  EXPECT_TRUE(errors_.Texts()[0].contains(Q(newer)));
  EXPECT_TRUE(errors_.Texts()[0].contains("newer"));
  EXPECT_EQ(sets_->Capture(), before);
  EXPECT_EQ(sets_->CurrentPath(), QString());
}

TEST_F(SetSessionTest, AFailedSaveKeepsTheOldSetAndSaysWhy) {
  StartWithSets();
  PressNew(WriteWav("a.wav"));
  const std::string folder = files_.File("gigs");
  ASSERT_TRUE(QDir().mkpath(Q(folder)));
  const QString setPath = Q(folder + "/gig.larkspin");
  sets_->SaveSetTo(setPath);
  const QByteArray old = ReadAll(setPath);
  // The second window makes the set differ from what is on disk, so a save that went through would
  // change the file's bytes.
  PressNew(WriteWav("b.wav"));
  ReadOnlyFolder readOnly(folder);
  // If the folder could not be made read-only the save might succeed, so the test stops here in
  // that case.
  ASSERT_EQ(readOnly.Fault(), "");
  // SaveSetTo already gave the set its path, so this save goes straight there without a dialog.
  Trigger(sets_->SaveAction);
  ASSERT_EQ(errors_.Texts().size(), 1u);
  EXPECT_TRUE(errors_.Texts()[0].contains(setPath)) << errors_.Texts()[0].toStdString();
  EXPECT_TRUE(errors_.Texts()[0].contains("Cannot save")) << errors_.Texts()[0].toStdString();
  EXPECT_EQ(ReadAll(setPath), old);
  EXPECT_TRUE(sets_->IsDirty());
}

TEST_F(SetSessionTest, CommandLineFilesOpenInOrderAndARefusedOneIsReportedAsNewReportsIt) {
  StartWithSets();
  const std::string a = WriteWav("a.wav");
  const std::string b = WriteWav("b.wav");
  sets_->OpenFiles({Q(a), Q(files_.File("missing.wav")), Q(b)});
  shell_->FinishOpenings();
  const std::vector<module::TModuleForm*> windows = Windows();
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_EQ(windows[0]->windowTitle(), "a.wav");
  EXPECT_EQ(windows[1]->windowTitle(), "b.wav");
  EXPECT_EQ(windows[0]->SlotIndex, 0);
  EXPECT_EQ(windows[1]->SlotIndex, 1);
  ASSERT_EQ(errors_.Texts().size(), 1u);
  EXPECT_EQ(errors_.Texts()[0], "Cannot open file " + Q(files_.File("missing.wav")) + ".");
}

TEST_F(SetSessionTest, UnderASessionManagerSaveGoesToTheSessionAndSaveAsAndOpenAreOff) {
  StartWithSets();
  int sessionSaves = 0;
  // The callback refers to a local variable, while the session lives until TearDown. The
  // SetManaged call with an empty function at the end drops it in time.
  sets_->SetManaged([&sessionSaves] { ++sessionSaves; });
  EXPECT_FALSE(sets_->SaveAsAction->isEnabled());
  EXPECT_FALSE(sets_->OpenAction->isEnabled());
  app::SetDialogAnswers answers;
  Trigger(sets_->SaveAction);
  // A disabled action ignores trigger(), so the methods are called directly to show that they
  // refuse by themselves.
  sets_->SaveAs();
  sets_->Open();
  EXPECT_EQ(sessionSaves, 1);
  EXPECT_EQ(answers.TimesAsked(), 0);
  sets_->SetManaged({});
  EXPECT_TRUE(sets_->OpenAction->isEnabled());
}

TEST_F(SetSessionTest, SavingIntoASessionFolderBringsTheSamplesIn) {
  StartWithSets();
  testsupport::TempDir elsewhere;
  const std::string outside = elsewhere.File("kick.wav");
  ASSERT_TRUE(QFile::copy(Q(WriteWav("kick.wav")), Q(outside)));
  const std::string session = files_.File("session");
  ASSERT_TRUE(QDir().mkpath(Q(session + "/samples")));
  // A different file of the same name is there already; one inside the folder stays put.
  ASSERT_TRUE(QFile::copy(Q(WriteWav("other.wav", 100)), Q(session + "/samples/kick.wav")));
  const std::string inside = session + "/own.wav";
  ASSERT_TRUE(QFile::copy(Q(WriteWav("own.wav")), Q(inside)));
  // The same outside file in a second window; a third plays it through a relative symbolic link.
  const std::string link = elsewhere.File("link.wav");
  ASSERT_EQ(::symlink("kick.wav", link.c_str()), 0);
  sets_->OpenFiles({Q(outside), Q(inside), Q(outside), Q(link)});
  shell_->FinishOpenings();
  ASSERT_EQ(Windows().size(), 4u);

  sets_->SaveSetTo(Q(session + "/larkspin.larkspin"), Q(session));
  const QString brought = Q(session + "/samples/kick-2.wav");
  EXPECT_EQ(ReadAll(brought), ReadAll(Q(outside)));
  EXPECT_FALSE(QFileInfo(brought).isSymLink());
  EXPECT_EQ(Windows()[0]->SamplePath, brought.toStdString());
  EXPECT_EQ(Windows()[1]->SamplePath, inside);
  EXPECT_EQ(Windows()[2]->SamplePath, brought.toStdString()) << "one file, brought in once";
  EXPECT_EQ(Windows()[3]->SamplePath, brought.toStdString()) << "the link's file, brought in once";
  EXPECT_EQ(QDir(Q(session + "/samples")).entryList(QDir::Files).size(), 2);
  const QByteArray json = ReadAll(Q(session + "/larkspin.larkspin"));
  EXPECT_TRUE(json.contains("\"samples/kick-2.wav\"")) << json.toStdString();
  EXPECT_TRUE(json.contains("\"own.wav\"")) << json.toStdString();
  EXPECT_FALSE(json.contains(QByteArray::fromStdString(elsewhere.Path()))) << json.toStdString();
}

// A session save whose disk fills up: while the samples are copied in, or after, at the set file.
// The box gives the system's reason; the samples folder is as it was (not even there, when the
// save made it), the set file whole, the windows on their own files. With room again, the next
// save takes the same names: nothing of the failed one is left to take the room.
struct FullSessionDisk {
  const char* where;
  bool samplesFolderThere;
  std::size_t freePages;  // of 4 KB; each sample takes 74 of them
};

void PrintTo(const FullSessionDisk& disk, std::ostream* out) {
  *out << disk.where;
}

class SessionSaveIntoAFullDisk : public SetSessionTest,
                                 public ::testing::WithParamInterface<FullSessionDisk> {};

TEST_P(SessionSaveIntoAFullDisk, LeavesTheSamplesFolderAsItWas) {
  const FullSessionDisk& disk = GetParam();
  StartWithSets();
  const std::string session = files_.File("session");
  testsupport::SmallFileSystem small(session, 2 * 1024 * 1024);
  ASSERT_EQ(small.Fault(), "");
  const QString samples = Q(session + "/samples");
  const QString setPath = Q(session + "/larkspin.larkspin");
  app::WriteSetFile(setPath, {});
  const QByteArray oldSet = ReadAll(setPath);
  QStringList before;
  if (disk.samplesFolderThere) {
    ASSERT_TRUE(QDir().mkpath(samples));
    ASSERT_TRUE(QFile::copy(Q(WriteWav("old.wav")), samples + "/old.wav"));
    before << "old.wav";
  }
  // Three samples outside the session, on another file system: each is copied, 300 KB apiece.
  const QStringList outside = {Q(WriteWav("a.wav", 75000)), Q(WriteWav("b.wav", 75000)),
                               Q(WriteWav("c.wav", 75000))};
  sets_->OpenFiles(outside);
  ASSERT_EQ(Windows().size(), 3u);
  sets_->SetManaged([this, &setPath, &session] { sets_->SaveSetTo(setPath, Q(session)); });

  ASSERT_EQ(small.FillLeaving(disk.freePages * 4096), "");
  Trigger(sets_->SaveAction);
  ASSERT_EQ(errors_.Texts().size(), 1u) << "the save did not fail";
  EXPECT_TRUE(errors_.Texts()[0].contains("No space left on device"))
      << errors_.Texts()[0].toStdString();
  EXPECT_EQ(QDir(samples).exists(), disk.samplesFolderThere);
  EXPECT_EQ(QDir(samples).entryList(QDir::Files | QDir::Hidden).join(' ').toStdString(),
            before.join(' ').toStdString());
  EXPECT_EQ(ReadAll(setPath), oldSet);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(Windows()[i]->SamplePath, outside[static_cast<qsizetype>(i)].toStdString());
  }
  EXPECT_TRUE(sets_->IsDirty());

  small.Free();
  Trigger(sets_->SaveAction);
  ASSERT_EQ(errors_.Texts().size(), 1u) << errors_.Texts().back().toStdString();
  QStringList after = before + QStringList({"a.wav", "b.wav", "c.wav"});
  after.sort();
  EXPECT_EQ(QDir(samples).entryList(QDir::Files).join(' ').toStdString(),
            after.join(' ').toStdString());
  EXPECT_EQ(Windows()[1]->SamplePath, (samples + "/b.wav").toStdString());
  EXPECT_EQ(ReadAll(samples + "/c.wav"), ReadAll(outside[2]));
  EXPECT_FALSE(sets_->IsDirty());
}

INSTANTIATE_TEST_SUITE_P(
    AtEachStep, SessionSaveIntoAFullDisk,
    ::testing::Values(FullSessionDisk{"AtTheSecondCopy", true, 74 + 20},
                      FullSessionDisk{"AtTheSetFileAfterEveryCopy", true, 3 * 74},
                      FullSessionDisk{"AtTheSecondCopyIntoAFolderItMade", false, 74 + 20}),
    [](const ::testing::TestParamInfo<FullSessionDisk>& param) {
      return std::string(param.param.where);
    });

TEST_F(SetSessionTest, ControllerBindingsPassThroughTheirSeamUntouched) {
  StartWithSets();
  QJsonValue bindings = QJsonObject{{"PitchF", QJsonArray{176, 1}}};
  QList<QJsonValue> applied;
  sets_->CaptureMidiBindings = [&bindings](module::TModuleForm&) { return bindings; };
  sets_->ApplyMidiBindings = [&applied](module::TModuleForm&, const QJsonValue& value) {
    applied << value;
  };
  PressNew(WriteWav("a.wav"));
  const QString setPath = Q(files_.File("midi.larkspin"));
  sets_->SaveSetTo(setPath);
  EXPECT_EQ(app::ReadSetFile(setPath).modules.at(0).midi, bindings);
  sets_->OpenSet(setPath);
  shell_->FinishOpenings();
  ASSERT_EQ(applied.size(), 1);
  EXPECT_EQ(applied[0], bindings);
}

// However a window is opened, its 48 kHz sample plays at the 44100 Hz its PITCH shows, as after
// LOAD: the tempo calculator's pitches hold for it.
TEST_F(SetSessionTest, AWindowOpenedAnyWayPlaysAtTheRateItsPitchShows) {
  StartWithSets();
  const std::string path = files_.File("fast.wav");
  testsupport::WavSpec spec;
  spec.sampleRate = 48000;
  ASSERT_TRUE(testsupport::WriteFileBytes(
      path, testsupport::CanonicalWav(spec, testsupport::SineStereo16(440, 48000, 4800, 0.5))));
  const std::string setPath = files_.File("one.larkspin");
  const auto rateOfLast = [this] {
    const module::TModuleForm& form = *Windows().back();
    EXPECT_EQ(form.PitchE->Text(), QStringLiteral("44100"));
    return shell_->Engine.State(form.SlotIndex)->rateHz;
  };
  PressNew(path);
  EXPECT_EQ(rateOfLast(), 44100u) << "NEW";
  EXPECT_TRUE(DropOn(&Master(), {FileUrl(path)}));
  EXPECT_EQ(rateOfLast(), 44100u) << "a drop";
  sets_->OpenFiles({Q(path)});
  shell_->FinishOpenings();
  EXPECT_EQ(rateOfLast(), 44100u) << "the command line";
  sets_->SaveSetTo(Q(setPath));
  sets_->OpenFiles({Q(setPath)});
  shell_->FinishOpenings();
  ASSERT_EQ(Windows().size(), 3u);
  EXPECT_EQ(rateOfLast(), 44100u) << "a set";
  EXPECT_TRUE(errors_.Texts().empty());
}

// A set written by hand or by another program may leave fields out. Those left out keep what
// the window gives a loaded sample, as NEW does: TIME shows the sample's length at its pitch, not
// 0.
TEST_F(SetSessionTest, FieldsASetLeavesOutShowWhatTheLoadedSampleGives) {
  StartWithSets();
  WriteWav("second.wav", 44100);  // 1000 ms at 44100 Hz
  const std::string setPath = files_.File("short.larkspin");
  ASSERT_TRUE(testsupport::WriteFileBytes(setPath, [] {
    const std::string json = R"({"format": "larkspin-set", "version": 2,
            "modules": [{"sample": "second.wav"}, {"sample": "second.wav", "pitch": "22050"}]})";
    return std::vector<uint8_t>(json.begin(), json.end());
  }()));
  sets_->OpenFiles({Q(setPath)});
  shell_->FinishOpenings();
  ASSERT_EQ(Windows().size(), 2u);
  PressNew(files_.File("second.wav"));
  ASSERT_EQ(Windows().size(), 3u);
  const module::TModuleForm& byNew = *Windows()[2];
  EXPECT_EQ(Windows()[0]->TimeE->Text(), byNew.TimeE->Text());
  EXPECT_EQ(Windows()[0]->TimeE->Text(), QStringLiteral("1000"));
  EXPECT_EQ(Windows()[1]->TimeE->Text(), QStringLiteral("1000"))
      << "the length, whatever the pitch";
  EXPECT_EQ(shell_->Engine.State(Windows()[1]->SlotIndex)->rateHz, 22050u);
  EXPECT_TRUE(errors_.Texts().empty());
}

// A set opened with its clock running starts it once every window is open: its playing, following
// loops come in together on bar 1, after the count-in; a loop that does not follow plays at once.
TEST_F(SetSessionTest, ASetWithARunningClockLaunchesItsFollowingLoopsTogetherOnBarOne) {
  StartWithSets();
  WriteWav("a.wav", 88200);
  WriteWav("b.wav", 44100);
  WriteWav("free.wav", 44100);
  const std::string setPath = files_.File("timed.larkspin");
  const std::string json = R"({"format": "larkspin-set",
      "version": 2, "clock": {"bpm": 120, "beatsPerBar": 4, "quantize": "bar", "running": true,
      "metronome": false, "metronomeLevel": 50, "countIn": 1}, "modules": [
      {"sample": "a.wav", "steps": "4", "bpm": "120", "playing": true, "followsClock": true},
      {"sample": "b.wav", "steps": "4", "bpm": "120", "playing": true, "followsClock": true},
      {"sample": "free.wav", "playing": true}]})";
  ASSERT_TRUE(testsupport::WriteFileBytes(setPath, std::vector<uint8_t>(json.begin(), json.end())));
  sets_->OpenFiles({Q(setPath)});
  shell_->FinishOpenings();
  ASSERT_TRUE(errors_.Texts().empty()) << errors_.Texts()[0].toStdString();
  ASSERT_EQ(Windows().size(), 3u);
  EXPECT_TRUE(Windows()[0]->FollowsClock);
  EXPECT_FALSE(Windows()[2]->FollowsClock);
  engine::ClockControl& clock = shell_->Engine.Clock;
  EXPECT_TRUE(clock.Running());
  EXPECT_EQ(clock.Settings().countInBars, 1u);
  std::vector<float> out(2 * 1000);
  const auto render = [this, &out](uint32_t frames) {
    for (uint32_t done = 0; done < frames; done += 1000) {
      shell_->Engine.SoundDevice->Render(out.data(), std::min(1000u, frames - done));
    }
  };
  render(44100);  // half the bar counted in
  EXPECT_EQ(clock.Loop(Windows()[0]->SlotIndex).state, engine::LoopState::WaitingLaunch);
  EXPECT_EQ(clock.Loop(Windows()[1]->SlotIndex).state, engine::LoopState::WaitingLaunch);
  EXPECT_EQ(clock.Loop(Windows()[2]->SlotIndex).state, engine::LoopState::Playing);
  render(44100 + 1000);  // bar 1 and 1000 frames
  // 1000 frames into bar 1: a's 88200 frames last 4 beats (1.0 a frame), b's 44100 (0.5).
  EXPECT_EQ(shell_->Engine.State(Windows()[0]->SlotIndex)->positionFrame, 1000u);
  EXPECT_EQ(shell_->Engine.State(Windows()[1]->SlotIndex)->positionFrame, 500u);
  EXPECT_EQ(clock.Loop(Windows()[1]->SlotIndex).state, engine::LoopState::Playing);

  // Saved again, the set keeps its clock and its followers.
  sets_->SaveSetTo(Q(setPath));
  const app::SetContents saved = app::ReadSetFile(Q(setPath));
  ASSERT_TRUE(saved.clock.has_value());
  EXPECT_TRUE(saved.clock->running);
  EXPECT_EQ(saved.clock->countIn, 1);
  EXPECT_TRUE(saved.modules[0].followsClock);
  EXPECT_FALSE(saved.modules[2].followsClock);
}

// A set naming two thousand missing samples opens their windows and names them all in one box
// whose text is short: the list is in its details, so the box fits the screen.
TEST_F(SetSessionTest, ThousandsOfMissingSamplesAreListedInTheBoxsDetails) {
  StartWithSets();
  constexpr int Missing = 2000;
  QJsonArray modules;
  for (int i = 0; i < Missing; ++i) {
    modules.append(QJsonObject{{"sample", QStringLiteral("gone-%1.wav").arg(i)}});
  }
  const std::string setPath = files_.File("holes.larkspin");
  {
    QFile file(Q(setPath));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(
        QJsonDocument(QJsonObject{{"format", "larkspin-set"}, {"version", 1}, {"modules", modules}})
            .toJson());
  }
  sets_->OpenFiles({Q(setPath)});
  shell_->FinishOpenings();
  RunPendingEvents();

  ASSERT_EQ(errors_.Texts().size(), 1u) << "one box for the set";
  const QString details = errors_.Details()[0];
  const QString text = errors_.Texts()[0].left(errors_.Texts()[0].size() - details.size());
  EXPECT_LE(text.count(QLatin1Char('\n')), 1) << text.toStdString();
  EXPECT_TRUE(text.contains(QStringLiteral("%1 samples").arg(Missing))) << text.toStdString();
  const QStringList listed = details.split(QLatin1Char('\n'));
  ASSERT_EQ(listed.size(), Missing);
  for (int i : {0, 1, Missing / 2, Missing - 1}) {
    EXPECT_EQ(listed[i], "Cannot open file " + Q(files_.File("gone-" + std::to_string(i) + ".wav")))
        << i;
  }
  EXPECT_EQ(Windows().size(), static_cast<size_t>(Missing));
  EXPECT_EQ(shell_->Engine.ModuleCount, Missing);
}

// A set that asks for the JACK transport and the timebase role, opened where the sound does not
// go through JACK: the user is told why, the clock stays internal, the offset is taken, and a
// save keeps what the clock really does.
TEST_F(SetSessionTest,
       JackChoicesOfASetWithoutJackAreRefusedWithTheReasonAndTheClockStaysInternal) {
  StartWithSets();
  ASSERT_NE(shell_->Engine.OutputApi(), "JACK");
  const std::string setPath = files_.File("jack.larkspin");
  const std::string json = R"({"format": "larkspin-set", "version": 2, "modules": [],
      "clock": {"bpm": 100, "source": "jack", "timebaseMaster": true, "clockOutOffsetMs": 25}})";
  ASSERT_TRUE(testsupport::WriteFileBytes(setPath, std::vector<uint8_t>(json.begin(), json.end())));
  sets_->OpenFiles({Q(setPath)});
  shell_->FinishOpenings();
  ASSERT_EQ(errors_.Texts().size(), 1u);
  const QString text = errors_.Texts()[0];
  EXPECT_TRUE(text.contains("does not go through JACK")) << text.toStdString();
  EXPECT_TRUE(text.contains("JACK transport")) << text.toStdString();
  EXPECT_TRUE(text.contains("timebase master")) << text.toStdString();
  EXPECT_FALSE(text.contains("sample")) << "no sample failed: " << text.toStdString();
  timesync::SyncModel& sync = shell_->Sync();
  EXPECT_EQ(sync.Source(), timesync::ClockSource::Internal);
  EXPECT_FALSE(sync.TimebaseMasterWanted());
  EXPECT_DOUBLE_EQ(sync.ClockOutOffsetMs(), 25.0);
  EXPECT_EQ(shell_->Engine.Clock.Settings().bpm, 100.0);

  sets_->SaveSetTo(Q(setPath));
  const app::SetContents saved = app::ReadSetFile(Q(setPath));
  ASSERT_TRUE(saved.clock.has_value());
  EXPECT_EQ(saved.clock->sync,
            (timesync::SyncSettings{timesync::ClockSource::Internal, false, 25.0}));
  EXPECT_FALSE(sets_->IsDirty());
}

}  // namespace
}  // namespace apptest
