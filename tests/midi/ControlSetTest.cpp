// Learning and working the windows' controls by MIDI messages, in-process: the messages are handed
// to the MIDI control as its input port hands them over, on the UI thread. Whether or not this
// machine has MIDI ports, learning and bindings work the same; the ports themselves are tested on
// JACK (MidiJackTest).
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>
#include <QTest>
#include <string_view>
#include <vector>

#include "app/ClockForm.h"
#include "app/SetMidiBindings.h"
#include "app/SetSession.h"
#include "midi/ControlRules.h"
#include "midi/ControlSet.h"
#include "midi/MidiControl.h"
#include "setwindow/SetWindow.h"
#include "tests/app/ShellFixture.h"
#include "tests/midi/MidiTestKit.h"
#include "widgets/Form.h"

namespace {

using namespace miditest;

// Counts the times a file is written whole (to a fresh name beside it, which then replaces it)
// from the watcher's start until Count is asked: the renames away from those fresh names. The
// arrivals under the file's own name cannot be counted, as the kernel folds repeated ones into one.
class FileReplacements {
 public:
  FileReplacements(const std::string& folder, std::string name)
      : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), name_(std::move(name)) {
    EXPECT_GE(fd_, 0) << "no inotify";
    EXPECT_GE(inotify_add_watch(fd_, folder.c_str(), IN_MOVED_FROM), 0) << folder;
  }
  ~FileReplacements() { ::close(fd_); }
  FileReplacements(const FileReplacements&) = delete;
  FileReplacements& operator=(const FileReplacements&) = delete;

  int Count() const {
    int count = 0;
    alignas(inotify_event) char buffer[8192];
    for (;;) {
      const ssize_t got = ::read(fd_, buffer, sizeof buffer);
      if (got <= 0) return count;
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len > 0 && std::string_view(event->name).find(name_) != std::string_view::npos)
          ++count;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

 private:
  int fd_;
  std::string name_;
};

class MidiControls : public apptest::ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(config_.Path()));
    Start(apptest::Mixer::InProcess);
  }
  void TearDown() override {
    ShellTest::TearDown();
    qunsetenv("XDG_CONFIG_HOME");
  }

  void Restart() {
    shell_.reset();
    apptest::RunPendingEvents();
    Start(apptest::Mixer::InProcess);
  }

  module::TModuleForm* Open(const std::string& name) {
    const std::string path = files_.File(name);
    if (!QFile::exists(QString::fromStdString(path))) WriteWav(name);
    shell_->OpenModuleWindow(path, name);
    return shell_->ModuleList.back().data();
  }

  void Take(std::vector<uint8_t> bytes) { shell_->Midi()->Take(bytes.data(), bytes.size()); }
  void Cc(int number, int value, int channel = 0) {
    Take({static_cast<uint8_t>(0xB0 | channel), static_cast<uint8_t>(number),
          static_cast<uint8_t>(value)});
  }
  void NoteOn(int note, int channel = 0) {
    Take({static_cast<uint8_t>(0x90 | channel), static_cast<uint8_t>(note), 100});
  }
  void NoteOff(int note, int channel = 0) {
    Take({static_cast<uint8_t>(0x80 | channel), static_cast<uint8_t>(note), 0});
  }

  // Learns from the context menu; `message` is what the controller sends.
  void Learn(QWidget* control, const std::function<void()>& message) {
    ASSERT_TRUE(ChooseFromMenu(control, QStringLiteral("Learn MIDI")));
    ASSERT_TRUE(shell_->Midi()->Learning());
    message();
    ASSERT_FALSE(shell_->Midi()->Learning());
  }

  QJsonObject Stored(const QString& file) {
    if (shell_ && shell_->Midi() != nullptr) shell_->Midi()->WritePending();
    QFile f(QString::fromStdString(config_.Path()) + "/larkspin/" + file);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QJsonDocument::fromJson(f.readAll()).object();
  }

  testsupport::TempDir config_;
};

TEST_F(MidiControls, EveryControlsMenuBeginsWithLearnAndForget) {
  module::TModuleForm* form = Open("a.wav");
  app::TMasterForm& m = Master();
  const std::vector<std::pair<const char*, QWidget*>> controls = {
      {"module slider", form->VolumeF}, {"module field", form->PitchE},
      {"module button", form->Play},    {"bend button", form->PitchUP},
      {"master slider", m.EQLoF},       {"master field", m.VolumeSpeakerE},
      {"MUTE", m.MasterMute},           {"NEW", m.New},
  };
  for (const auto& [what, control] : controls) {
    SCOPED_TRACE(what);
    QMenu* menu = OpenContextMenu(control);
    ASSERT_NE(menu, nullptr);
    const QList<QAction*> actions = menu->actions();
    ASSERT_GE(actions.size(), 2);
    EXPECT_EQ(actions[0]->text(), "Learn MIDI");
    EXPECT_TRUE(actions[0]->isEnabled());
    EXPECT_TRUE(actions[1]->text().startsWith("Forget MIDI"));
    EXPECT_FALSE(actions[1]->isEnabled()) << "nothing to forget yet";
    menu->close();
  }
  // An edit field keeps its own editing actions below them.
  QMenu* menu = OpenContextMenu(form->PitchE);
  ASSERT_NE(menu, nullptr);
  EXPECT_NE(ActionStartingWith(menu, "&Copy"), nullptr);
  menu->close();
}

TEST_F(MidiControls, LearningShowsAndEndsByEscapeByASecondLearnOrByAMessage) {
  module::TModuleForm* form = Open("a.wav");
  ASSERT_TRUE(ChooseFromMenu(form->VolumeF, "Learn MIDI"));
  EXPECT_TRUE(form->VolumeF->property("midiLearning").toBool());
  EXPECT_FALSE(form->VolumeF->styleSheet().isEmpty()) << "the control does not look different";
  QTest::keyClick(form->VolumeF, Qt::Key_Escape);
  EXPECT_FALSE(shell_->Midi()->Learning());
  EXPECT_FALSE(form->VolumeF->property("midiLearning").toBool());
  EXPECT_TRUE(form->VolumeF->styleSheet().isEmpty());

  ASSERT_TRUE(ChooseFromMenu(form->VolumeF, "Learn MIDI"));
  QMenu* menu = OpenContextMenu(form->VolumeF);
  EXPECT_TRUE(ActionStartingWith(menu, "Learn MIDI")->isChecked());
  menu->close();
  ASSERT_TRUE(ChooseFromMenu(form->VolumeF, "Learn MIDI"));
  EXPECT_FALSE(shell_->Midi()->Learning());

  // Learning another control moves learning there; a note does not bind a slider, a controller
  // does, with its channel.
  ASSERT_TRUE(ChooseFromMenu(form->PitchF, "Learn MIDI"));
  ASSERT_TRUE(ChooseFromMenu(form->VolumeF, "Learn MIDI"));
  EXPECT_FALSE(form->PitchF->property("midiLearning").toBool());
  NoteOn(60);
  EXPECT_TRUE(shell_->Midi()->Learning());
  Cc(7, 30, 4);
  EXPECT_FALSE(shell_->Midi()->Learning());
  EXPECT_EQ(form->VolumeF->Position(), 0) << "the message that binds works nothing";
  const midi::BindingMap bound = midi::ControlSet::Of(form)->Bindings();
  ASSERT_EQ(bound.size(), 1u);
  EXPECT_EQ(bound.at("VolumeF"), (midi::Binding{midi::Binding::Kind::Controller, 4, 7, true}));

  // Forget, from the menu that names what it forgets.
  menu = OpenContextMenu(form->VolumeF);
  EXPECT_EQ(ActionStartingWith(menu, "Forget MIDI")->text(), "Forget MIDI (CC 7, channel 5)");
  menu->close();
  ASSERT_TRUE(ChooseFromMenu(form->VolumeF, "Forget MIDI"));
  EXPECT_TRUE(midi::ControlSet::Of(form)->Bindings().empty());
  Cc(7, 0, 4);
  EXPECT_EQ(form->VolumeF->Position(), 0);
}

TEST_F(MidiControls, BoundMessagesWorkTheControlsThroughTheirHandlers) {
  module::TModuleForm* form = Open("a.wav");
  Learn(form->PitchF, [&] { Cc(1, 0); });
  ASSERT_TRUE(ChooseFromMenu(form->PitchF, "Pickup"));  // off: every value moves it
  Learn(form->VolumeE, [&] { Cc(2, 0); });
  Learn(form->Play, [&] { NoteOn(36); });
  Learn(form->Pause, [&] { Cc(64, 127); });
  Learn(form->PitchUP, [&] { NoteOn(40, 2); });

  // Slider: the whole range, and its change handler ran (the field follows, the tempo with it).
  Cc(1, 127);
  EXPECT_EQ(form->PitchF->Position(), 100) << "fader up is the top of the slider";
  EXPECT_EQ(form->PitchE->Text(), "100");
  Cc(1, 0);
  EXPECT_EQ(form->PitchE->Text(), "88200");
  // A 14-bit pair (1 and 33): the coarse part waits for its fine part once one has been seen.
  Cc(33, 0);
  Cc(1, 64);
  EXPECT_EQ(form->PitchE->Text(), "88200");
  Cc(33, 0);
  // 64 * 128 of 16383, seen from the top: 100 + 8191 * 88100 / 16383 = 44147.3.
  EXPECT_EQ(form->PitchE->Text(), "44147");
  // Edit field: the value scaled to its range, as text; its handler moves the slider.
  Cc(2, 127);
  EXPECT_EQ(form->VolumeE->Text(), "3200");
  EXPECT_EQ(form->VolumeF->Position(), 0);
  Cc(2, 32);
  EXPECT_EQ(form->VolumeE->Text(), "806");
  EXPECT_EQ(form->VolumeF->Position(), 3200 - 806);
  // Buttons act on the press: the note's, or a controller's 64 and above.
  NoteOn(36);
  EXPECT_TRUE(form->Playing);
  NoteOff(36);
  Cc(64, 100);
  EXPECT_FALSE(form->Playing);
  Cc(64, 10);
  Cc(64, 64);
  EXPECT_TRUE(form->Playing) << "PAUSE again resumes";
  // The bend buttons are momentary: held while the note is.
  form->PitchE->SetText("44100");
  NoteOn(40, 2);
  EXPECT_EQ(form->PitchE->Text(), "46305");
  EXPECT_TRUE(form->PitchUP->isDown());
  NoteOn(40, 2);  // a second press while held does not bend twice
  EXPECT_EQ(form->PitchE->Text(), "46305");
  NoteOff(40, 1);  // another channel: not this binding
  EXPECT_EQ(form->PitchE->Text(), "46305");
  NoteOff(40, 2);
  EXPECT_EQ(form->PitchE->Text(), "44100");
  EXPECT_FALSE(form->PitchUP->isDown());
  EXPECT_TRUE(errors_.Texts().empty());
}

// A controller's travel over a field is exactly the range the field keeps: its ends are the values
// the field corrects a typed value beyond either end into, and the values between are scaled onto
// that range (a wider or narrower range for MIDI would show at the ends or in between).
TEST_F(MidiControls, AControllerTravelsOverTheRangeEachFieldKeeps) {
  module::TModuleForm* form = Open("a.wav");
  app::TMasterForm& m = Master();
  shell_->AppActivate();  // the speaker level and balance fields act only then
  const std::pair<const char*, widgets::EditField*> fields[] = {
      {"VolumeE", form->VolumeE},
      {"PitchE", form->PitchE},
      {"PanE", form->PanE},
      {"PitchRE", form->PitchRE},
      {"StepE", form->StepE},
      {"BpmE", form->BpmE},  // BPM acts once STEP holds steps
      {"EQLoE", m.EQLoE},
      {"EQHiE", m.EQHiE},
      {"master PanE", m.PanE},
      {"VolumeWaveE", m.VolumeWaveE},
      {"VolumeSpeakerE", m.VolumeSpeakerE},
  };
  int number = 20;
  for (const auto& [name, field] : fields) {
    SCOPED_TRACE(name);
    field->SetText("9999999");
    const int64_t top = field->Text().toLongLong();
    field->SetText("-9999999");
    const int64_t bottom = field->Text().toLongLong();
    ASSERT_LT(bottom, top) << "the field keeps no range";
    Learn(field, [&] { Cc(number, 0); });
    Cc(number, 127);
    EXPECT_EQ(field->Text().toLongLong(), top);
    Cc(number, 0);
    EXPECT_EQ(field->Text().toLongLong(), bottom);
    Cc(number, 100);
    EXPECT_EQ(field->Text().toLongLong(), midi::ScaleToRange(100, 127, bottom, top));
    ++number;
  }
}

TEST_F(MidiControls, MuteIsMomentaryAndAFailingHandlerShowsItsErrorAsTheMouseWould) {
  Learn(Master().MasterMute, [&] { NoteOn(50); });
  ASSERT_NE(mixerDevice_, nullptr);
  NoteOn(50);
  EXPECT_EQ(mixerDevice_->Values(apptest::SpeakerMuteId), (std::vector<int32_t>{0, 0}))
      << "the speakers sound while the note is held";
  NoteOff(50);
  EXPECT_EQ(mixerDevice_->Values(apptest::SpeakerMuteId), (std::vector<int32_t>{1, 1}));

  // A bend with a range that does not convert: the handler's error box, as for the mouse.
  module::TModuleForm* form = Open("a.wav");
  Learn(form->PitchDOWN, [&] { NoteOn(41); });
  form->PitchRE->SetText("x");
  errors_.Clear();
  NoteOn(41);
  EXPECT_EQ(errors_.Texts().size(), 1u);
  EXPECT_EQ(form->PitchE->Text(), "44100");
}

TEST_F(MidiControls, BindingsAreKeptForTheMasterWindowAndByTheFileAModuleWindowPlays) {
  module::TModuleForm* a = Open("a.wav");
  Learn(a->VolumeF, [&] { Cc(7, 127); });
  Learn(Master().PanF, [&] { Cc(10, 64, 1); });
  EXPECT_EQ(Stored("midi.json")
                .value("master")
                .toObject()
                .value("PanF")
                .toObject()
                .value("number")
                .toInt(),
            10);
  const QString fileA = QString::fromStdString(files_.File("a.wav"));
  EXPECT_TRUE(Stored("module-midi.json").value("files").toObject().contains(fileA));

  Restart();
  // The master window's come back at start-up; a window on the same file gets its own back,
  // a window on another file none.
  EXPECT_EQ(midi::ControlSet::Of(&Master())->Bindings().count("PanF"), 1u);
  module::TModuleForm* again = Open("a.wav");
  module::TModuleForm* other = Open("b.wav");
  EXPECT_EQ(midi::ControlSet::Of(again)->Bindings().count("VolumeF"), 1u);
  EXPECT_TRUE(midi::ControlSet::Of(other)->Bindings().empty());
  Cc(7, 127);
  Cc(7, 0);
  EXPECT_EQ(again->VolumeF->Position(), 3200);
  EXPECT_EQ(other->VolumeF->Position(), 0);

  // What sets carry: the bindings as JSON, restored onto another window (and kept for its file).
  const QJsonValue exported = midi::ExportBindings(*again);
  ASSERT_TRUE(exported.isObject());
  ASSERT_TRUE(midi::RestoreBindings(*other, exported));
  EXPECT_EQ(midi::ControlSet::Of(other)->Bindings(), midi::ControlSet::Of(again)->Bindings());
  const QString fileB = QString::fromStdString(files_.File("b.wav"));
  EXPECT_TRUE(Stored("module-midi.json")
                  .value("files")
                  .toObject()
                  .value(fileB)
                  .toObject()
                  .contains("VolumeF"));
  EXPECT_FALSE(midi::RestoreBindings(*other, QJsonValue(42)));
}

// The Set window's rows learn as every control does, and keep their bindings by row number: a pad
// bound to row 2's PLAY plays whichever loop row 2 shows, in this run and the next.
TEST_F(MidiControls, SetWindowRowsLearnAndKeepTheirBindingsByRowNumber) {
  module::TModuleForm* a = Open("a.wav");
  module::TModuleForm* b = Open("b.wav");
  shell_->ShowSetWindow();
  apptest::RunPendingEvents();
  setwindow::SetWindow& window = shell_->SetWindow();
  ASSERT_EQ(window.Rows().size(), 2u);
  Learn(window.Rows()[1]->Play, [&] { NoteOn(40, 9); });
  NoteOff(40, 9);
  EXPECT_FALSE(b->Playing) << "the message that binds works nothing";
  const QJsonObject rows = Stored("midi.json").value("setRows").toObject();
  EXPECT_EQ(rows.value("2").toObject().value("Play").toObject().value("number").toInt(), 40);
  NoteOn(40, 9);
  NoteOff(40, 9);
  EXPECT_TRUE(b->Playing) << "row 2's PLAY is b's PLAY";
  EXPECT_FALSE(a->Playing);

  // Row 2 goes to another loop when the first window closes and a third opens.
  a->close();
  apptest::RunPendingEvents();
  window.Refresh();
  module::TModuleForm* c = Open("c.wav");
  window.Refresh();
  ASSERT_EQ(window.Rows()[1]->Form(), c);
  QTest::mouseClick(b->Pause, Qt::LeftButton);  // b stops
  NoteOn(40, 9);
  NoteOff(40, 9);
  EXPECT_TRUE(c->Playing);
  EXPECT_FALSE(b->Playing) << "row 1 took row 1's bindings: none";

  Restart();
  module::TModuleForm* first = Open("a.wav");
  module::TModuleForm* second = Open("b.wav");
  shell_->ShowSetWindow();
  apptest::RunPendingEvents();
  NoteOn(40, 9);
  NoteOff(40, 9);
  EXPECT_TRUE(second->Playing) << "row 2's binding came back";
  EXPECT_FALSE(first->Playing);
}

// The Clock window's controls learn and work like the others; their bindings are kept beside the
// master window's and come back in the next run, and a bound PLAY of a following window lights and
// blinks as its launch waits.
TEST_F(MidiControls, TheClockWindowsControlsLearnWorkAndAreKept) {
  shell_->OpenClockWindow();
  app::ClockForm* clock = shell_->Clock();
  ASSERT_NE(clock, nullptr);
  Learn(clock->StartStop, [&] { NoteOn(60); });
  NoteOff(60);
  Learn(clock->TempoE, [&] { Cc(20, 0); });
  Cc(20, 127);
  EXPECT_EQ(clock->TempoE->Text(), QStringLiteral("300"));
  EXPECT_DOUBLE_EQ(shell_->Engine.Clock.Settings().bpm, 300.0);
  NoteOn(60);
  NoteOff(60);
  EXPECT_TRUE(shell_->Engine.Clock.Running()) << "START/STOP by its note";
  EXPECT_TRUE(Stored("midi.json").value("clock").toObject().contains("StartStop"));
  EXPECT_TRUE(Stored("midi.json").value("master").isObject()) << "the master's are kept too";

  Restart();
  shell_->OpenClockWindow();
  EXPECT_EQ(midi::ControlSet::Of(shell_->Clock())->Bindings().count("StartStop"), 1u);
  EXPECT_EQ(midi::ControlSet::Of(shell_->Clock())->Bindings().count("TempoE"), 1u);
}

TEST_F(MidiControls, ABoundPlayOfAFollowingWindowBlinksWhileItsLaunchWaits) {
  module::TModuleForm* a = Open("a.wav");
  a->StepE->SetText(QStringLiteral("4"));
  a->FollowAction->trigger();
  shell_->Engine.Clock.Start();
  std::vector<float> out(2 * 256);
  shell_->Engine.SoundDevice->Render(out.data(), 256);
  Learn(a->Play, [&] { NoteOn(61); });
  NoteOff(61);
  NoteOn(61);  // PLAY by its note: the launch waits for bar 2
  NoteOff(61);
  const midi::Control& play = midi::ControlSet::Of(a)->Controls()[1];
  ASSERT_EQ(play.name, QStringLiteral("Play"));
  EXPECT_EQ(shell_->Engine.Clock.Loop(a->SlotIndex).state, engine::LoopState::WaitingLaunch);
  bool lit = false;
  bool dark = false;
  auto* timer = a->findChild<widgets::Timer*>();
  ASSERT_NE(timer, nullptr);
  for (int i = 0; i < 10; ++i) {
    timer->OnTimer();
    (play.lit() ? lit : dark) = true;
  }
  EXPECT_TRUE(lit && dark) << "the light blinks while the launch waits";
  shell_->Engine.SoundDevice->Render(out.data(), 256);
  for (int i = 0; i < 88200 / 256 + 1; ++i) shell_->Engine.SoundDevice->Render(out.data(), 256);
  timer->OnTimer();
  EXPECT_EQ(shell_->Engine.Clock.Loop(a->SlotIndex).state, engine::LoopState::Playing);
  EXPECT_TRUE(play.lit()) << "lit, steady, once it plays";
}

// A set carries a window's bindings: saved with the set, they come back with it even where the
// window's file has none of its own (another machine, a forgotten binding), and a window with no
// bindings adds nothing to the set.
TEST_F(MidiControls, ASetCarriesEachWindowsBindingsAndBringsThemBack) {
  app::SetSession sets(*shell_);
  app::CarryMidiBindingsInSets(sets);
  module::TModuleForm* bound = Open("a.wav");
  Open("b.wav");
  Learn(bound->VolumeF, [&] { Cc(7, 127); });
  const std::string setPath = files_.File("gig.larkspin");
  sets.SaveSetTo(QString::fromStdString(setPath));
  const app::SetContents saved = sets.Capture();
  ASSERT_EQ(saved.modules.size(), 2u);
  EXPECT_TRUE(saved.modules[0].midi.isObject());
  EXPECT_TRUE(saved.modules[1].midi.isUndefined()) << "a window without bindings added some";

  // The binding forgotten on the window (and so for its file), then the set opened again.
  ASSERT_TRUE(ChooseFromMenu(bound->VolumeF, QStringLiteral("Forget MIDI")));
  ASSERT_TRUE(midi::ControlSet::Of(bound)->Bindings().empty());
  sets.OpenSet(QString::fromStdString(setPath));
  shell_->FinishOpenings();  // the set's windows open through the event loop
  const std::vector<module::TModuleForm*> windows = sets.OpenModuleWindows();
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_EQ(midi::ControlSet::Of(windows[0])->Bindings().count("VolumeF"), 1u);
  EXPECT_TRUE(midi::ControlSet::Of(windows[1])->Bindings().empty());
  Cc(7, 127);  // where the slider stands: picked up
  Cc(7, 0);
  EXPECT_EQ(windows[0]->VolumeF->Position(), 3200) << "the binding came back but does not work";
}

// The module windows' bindings file holds the bindings of every file kept: a set whose windows
// all bring theirs back writes it once for the lot, not once a window.
TEST_F(MidiControls, ASetBringingBackManyWindowsBindingsWritesTheirFileOnceForTheLot) {
  constexpr int kWindows = 30;
  app::SetSession sets(*shell_);
  app::CarryMidiBindingsInSets(sets);
  module::TModuleForm* first = Open("loop-0.wav");
  Learn(first->VolumeF, [&] { Cc(7, 127); });
  const QJsonValue bindings = midi::ExportBindings(*first);
  for (int i = 1; i < kWindows; ++i) {
    ASSERT_TRUE(midi::RestoreBindings(*Open("loop-" + std::to_string(i) + ".wav"), bindings));
  }
  const std::string setPath = files_.File("gig.larkspin");
  sets.SaveSetTo(QString::fromStdString(setPath));
  shell_->Midi()->WritePending();

  const FileReplacements writes(config_.Path() + "/larkspin", "module-midi.json");
  sets.OpenSet(QString::fromStdString(setPath));
  shell_->FinishOpenings();
  shell_->Midi()->WritePending();
  const std::vector<module::TModuleForm*> windows = sets.OpenModuleWindows();
  ASSERT_EQ(windows.size(), static_cast<std::size_t>(kWindows));
  for (module::TModuleForm* window : windows) {
    EXPECT_EQ(midi::ControlSet::Of(window)->Bindings().count("VolumeF"), 1u);
  }
  const int written = writes.Count();
  EXPECT_GE(written, 1) << "the bindings brought back were never written";
  EXPECT_LT(written, kWindows / 3)
      << "written " << written << " times for " << kWindows << " windows";
  const QJsonObject files = Stored("module-midi.json").value("files").toObject();
  for (int i = 0; i < kWindows; ++i) {
    const QString path = QString::fromStdString(files_.File("loop-" + std::to_string(i) + ".wav"));
    EXPECT_TRUE(files.value(path).toObject().contains("VolumeF")) << path.toStdString();
  }
}

TEST_F(MidiControls, NewAndLoadActOnThePressAndBindingsFollowTheLoadedFile) {
  const std::string b = WriteWav("b.wav");
  const std::string c = WriteWav("c.wav");
  widgets::OpenDialogAnswers answers;
  Learn(Master().New, [&] { NoteOn(20); });
  answers.Answer(QString::fromStdString(b));
  NoteOn(20);  // NEW, on the note-on: a module window on b.wav
  EXPECT_EQ(answers.TimesAsked(), 1);
  ASSERT_EQ(shell_->ModuleList.size(), 1);
  module::TModuleForm* form = shell_->ModuleList.back().data();
  EXPECT_EQ(form->windowTitle(), "b.wav");
  NoteOff(20);
  EXPECT_EQ(answers.TimesAsked(), 1) << "the release acted too";

  Learn(form->Load, [&] { NoteOn(21); });
  Learn(form->VolumeF, [&] { Cc(7, 127); });
  answers.Answer(QString::fromStdString(c));
  NoteOn(21);  // LOAD: c.wav into the same window, which keeps its bindings for c.wav too
  EXPECT_EQ(answers.TimesAsked(), 2);
  EXPECT_EQ(form->windowTitle(), "c.wav");
  const QJsonObject files = Stored("module-midi.json").value("files").toObject();
  EXPECT_TRUE(files.value(QString::fromStdString(c)).toObject().contains("VolumeF"));
  EXPECT_TRUE(files.value(QString::fromStdString(b)).toObject().contains("VolumeF"));

  // Back to b.wav after forgetting VolumeF for c.wav: b.wav's own bindings come back.
  ASSERT_TRUE(ChooseFromMenu(form->VolumeF, "Forget MIDI"));
  NoteOff(21);
  answers.Answer(QString::fromStdString(b));
  NoteOn(21);
  EXPECT_EQ(form->windowTitle(), "b.wav");
  EXPECT_EQ(midi::ControlSet::Of(form)->Bindings().count("VolumeF"), 1u);
  EXPECT_TRUE(errors_.Texts().empty());
}

TEST_F(MidiControls, AClosedWindowTakesItsBindingsAwayAndTheOthersPlayOn) {
  module::TModuleForm* a = Open("a.wav");
  module::TModuleForm* b = Open("b.wav");
  Learn(a->Play, [&] { NoteOn(36); });
  Learn(b->Play, [&] { NoteOn(37); });
  const QPointer<module::TModuleForm> closing(a);
  a->close();  // by the user: the window is freed
  apptest::RunPendingEvents();
  ASSERT_TRUE(closing.isNull());
  NoteOn(36);
  NoteOn(37);
  EXPECT_TRUE(b->Playing);
  // Its bindings stay with its file for the next window on it.
  module::TModuleForm* again = Open("a.wav");
  NoteOn(36);
  EXPECT_TRUE(again->Playing);
}

TEST_F(MidiControls, ModalDialogsKeepControllersOutButLetHeldButtonsGo) {
  module::TModuleForm* form = Open("a.wav");
  Learn(form->Play, [&] { NoteOn(36); });
  Learn(form->VolumeF, [&] { Cc(7, 127); });
  Learn(form->PitchUP, [&] { Cc(20, 127); });
  NoteOff(36);
  form->PitchE->SetText("44100");
  Cc(20, 127);  // held before the dialog opens
  ASSERT_EQ(form->PitchE->Text(), "46305");
  QWidget dialog;
  dialog.setWindowModality(Qt::ApplicationModal);
  dialog.show();
  ASSERT_EQ(QApplication::activeModalWidget(), &dialog);
  NoteOn(36);
  EXPECT_FALSE(form->Playing);
  Cc(7, 127);
  Cc(7, 0);
  EXPECT_EQ(form->VolumeF->Position(), 0);
  Cc(20, 0);  // its release goes through: the bend ends and the button is up
  EXPECT_EQ(form->PitchE->Text(), "44100");
  EXPECT_FALSE(form->PitchUP->isDown());
  NoteOff(36);
  dialog.close();
  NoteOn(36);
  EXPECT_TRUE(form->Playing);
  Cc(20, 127);
  EXPECT_EQ(form->PitchE->Text(), "46305") << "the button did not stay held";
}

}  // namespace
