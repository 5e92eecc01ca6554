// The Clock window on the shell with an offline sound device: how it opens, its controls worked
// as the user works them, Space, and the position at display rate.

#include <QAction>
#include <QMenu>
#include <map>

#include "app/ClockForm.h"
#include "engine/ClockControl.h"
#include "sync/SyncModel.h"
#include "tests/app/ShellFixture.h"

namespace apptest {
namespace {

// Works the shell's windows through simulated keys, clicks and menu actions, then compares the
// engine's clock settings with what the window's own fields and labels show. Most tests get the
// form from OpenClock(), type into it with TypeOver() and read the result back through Clock() or
// the form's SyncModel. Musical time is moved on by pulling frames through the device with
// Render(); the tests then call Refresh() themselves before they read the position, so no test
// waits on a timer.
class ClockWindowTest : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    Start(Mixer::None);
  }

  // Checks with EXPECT because the ASSERT macros return without a value and cannot stand in a
  // function that returns a reference.
  app::ClockForm& OpenClock() {
    shell_->OpenClockWindow();
    EXPECT_NE(shell_->Clock(), nullptr);
    return *shell_->Clock();
  }

  engine::ClockControl& Clock() { return shell_->Engine.Clock; }

  // The samples are thrown away: rendering is done to move the clock on. The buffer holds two
  // floats a frame, and frames is widened before the multiplication so that a large count cannot
  // wrap in 32 bits.
  void Render(uint32_t frames) {
    std::vector<float> out(std::size_t{frames} * 2);
    shell_->Engine.SoundDevice->Render(out.data(), frames);
  }

  // Selecting everything first makes the first key replace the old text. The keys arrive one by
  // one and no Return follows, so callers see what the field takes while it is being typed into,
  // prefixes included.
  static void TypeOver(widgets::EditField* field, const QString& text) {
    field->setFocus();
    field->selectAll();
    QTest::keyClicks(field, text);
  }
};

TEST_F(ClockWindowTest, OpensFromTheMasterWindowsMenuAndCtrlKInAnyWindow) {
  QMenu menu;
  Master().FillContextMenu(menu);
  QAction* clock = nullptr;
  for (QAction* action : menu.actions()) {
    if (action->text() == QStringLiteral("Clock")) clock = action;
  }
  ASSERT_NE(clock, nullptr);
  EXPECT_EQ(clock->shortcut(), QKeySequence(QStringLiteral("Ctrl+K")));
  clock->trigger();
  ASSERT_NE(shell_->Clock(), nullptr);
  EXPECT_TRUE(shell_->Clock()->isVisible());
  EXPECT_EQ(shell_->Clock()->windowTitle(), QStringLiteral("Clock"));
  EXPECT_EQ(shell_->Clock()->minimumSize(), shell_->Clock()->maximumSize()) << "fixed size";
  // Hidden again so that the visibility check at the end proves the module window's action brought
  // it back.
  shell_->Clock()->hide();

  PressNew(WriteWav("a.wav"));
  ASSERT_EQ(shell_->ModuleList.size(), 1);
  module::TModuleForm* window = shell_->ModuleList[0];
  bool found = false;
  for (QAction* action : window->actions()) {
    if (action->shortcut() == QKeySequence(QStringLiteral("Ctrl+K"))) {
      found = true;
      action->trigger();
    }
  }
  EXPECT_TRUE(found);
  EXPECT_TRUE(shell_->Clock()->isVisible());
}

TEST_F(ClockWindowTest, ItsControlsSetTheClock) {
  app::ClockForm& form = OpenClock();
  TypeOver(form.TempoE, QStringLiteral("97.5"));
  EXPECT_DOUBLE_EQ(Clock().Settings().bpm, 97.5);
  // The whole text is "1" here, and the tempo must stay at the 97.5 set before.
  TypeOver(form.TempoE, QStringLiteral("1"));  // on the way to another tempo: not taken
  EXPECT_DOUBLE_EQ(Clock().Settings().bpm, 97.5);
  TypeOver(form.BeatsE, QStringLiteral("7"));
  EXPECT_EQ(Clock().Settings().beatsPerBar, 7u);
  TypeOver(form.CountInE, QStringLiteral("2"));
  EXPECT_EQ(Clock().Settings().countInBars, 2u);
  form.QuantizeF->setFocus();
  QTest::keyClick(form.QuantizeF, Qt::Key_Right);
  EXPECT_EQ(Clock().Settings().quantize, engine::Quantize::TwoBars);
  EXPECT_EQ(form.QuantizeName->text(), QStringLiteral("2 BARS"));
  QTest::mouseClick(form.Click, Qt::LeftButton);
  EXPECT_TRUE(Clock().Settings().metronome);
  EXPECT_EQ(form.ClickState->text(), QStringLiteral("ON"));
  TypeOver(form.LevelE, QStringLiteral("100"));
  // The field counts in percent and the setting in 16 bits: 100 is full scale, 65535. The slider
  // beside it must follow the typed value.
  EXPECT_EQ(Clock().Settings().metronomeLevel, 65535);
  EXPECT_EQ(form.LevelF->Position(), 100);

  // TAP: three taps half a second apart.
  double now = 10.0;
  // The clock reads the local variable by reference, so each step of the loop is the time of the
  // next tap: 10.0, 10.5 and 11.0 s. Intervals of 0.5 s give 60 / 0.5 = 120 BPM, whatever the real
  // speed of the test.
  form.Now = [&now] { return now; };
  for (int i = 0; i < 3; ++i, now += 0.5) QTest::mouseClick(form.Tap, Qt::LeftButton);
  EXPECT_DOUBLE_EQ(Clock().Settings().bpm, 120.0);
  EXPECT_EQ(form.TempoE->Text(), QStringLiteral("120"));
}

TEST_F(ClockWindowTest, SpaceStartsAndStopsAndThePositionShowsBarDotBeat) {
  app::ClockForm& form = OpenClock();
  form.activateWindow();
  form.StartStop->setFocus();
  // Sent to the form itself, not to the button that has the focus; further down the same key goes
  // to a field.
  QTest::keyClick(&form, Qt::Key_Space);
  EXPECT_TRUE(Clock().Running());
  // A beat is 22050 frames here, so 44200 frames are two whole beats and 100 frames more. The
  // extra 100 keep every reading clear of a beat's edge.
  Render(22050 * 2 + 100);  // into the third beat at 120 BPM
  form.Refresh();
  EXPECT_EQ(form.StartStop->text(), QStringLiteral("STOP"));
  EXPECT_EQ(form.Position->text(), QStringLiteral("1.3"));
  // 110350 frames in all: five whole beats have gone, four of them fill bar 1, and the sixth is
  // bar 2, beat 2.
  Render(22050 * 3);
  form.Refresh();
  EXPECT_EQ(form.Position->text(), QStringLiteral("2.2"));
  QTest::keyClick(form.TempoE, Qt::Key_Space);
  EXPECT_FALSE(Clock().Running()) << "Space in a field stops it too";
  // Running() is already false before this block; the button's caption is checked after one more
  // block and a refresh.
  Render(256);
  form.Refresh();
  EXPECT_EQ(form.StartStop->text(), QStringLiteral("START"));
}

TEST_F(ClockWindowTest, ACountInShowsTheBeatsLeftBeforeBarOne) {
  app::ClockForm& form = OpenClock();
  TypeOver(form.CountInE, QStringLiteral("1"));
  QTest::mouseClick(form.StartStop, Qt::LeftButton);
  Render(100);
  form.Refresh();
  EXPECT_EQ(form.Position->text(), QStringLiteral("-4"));
  // 66250 frames are three whole beats of the four counted in, which leaves one. The next 22050
  // use up the count-in and land on bar 1, beat 1.
  Render(22050 * 3);
  form.Refresh();
  EXPECT_EQ(form.Position->text(), QStringLiteral("-1"));
  Render(22050);
  form.Refresh();
  EXPECT_EQ(form.Position->text(), QStringLiteral("1.1"));
}

// Where the sound does not go through JACK: the JACK choices are refused with the reason and the
// clock stays internal; the offset and start/stop sync are taken; each control learns MIDI and
// lights as it stands. (Link itself is tried only inside a private network namespace.)
TEST_F(ClockWindowTest, TheSyncControlsRefuseJackWithoutItAndTakeTheRest) {
  app::ClockForm& form = OpenClock();
  ASSERT_NE(form.Sync(), nullptr);
  timesync::SyncModel& sync = *form.Sync();
  EXPECT_EQ(form.SourceName->text(), QStringLiteral("INTERNAL"));
  EXPECT_EQ(form.SyncStatus->text(), QStringLiteral("Internal clock"));
  EXPECT_EQ(form.Peers->text(), QStringLiteral("0 PEERS"));

  form.SourceF->WorkTo(1);  // JACK
  // The error list is never cleared in this test, so its size counts the refusals so far. ASSERT
  // guards the indexing on the next line.
  ASSERT_EQ(errors_.Texts().size(), 1u);
  EXPECT_TRUE(errors_.Texts()[0].contains("does not go through JACK"));
  EXPECT_EQ(sync.Source(), timesync::ClockSource::Internal);
  EXPECT_EQ(form.SourceF->Position(), 0) << "the slider goes back to the source kept";
  EXPECT_EQ(form.SourceName->text(), QStringLiteral("INTERNAL"));
  form.SourceF->WorkTo(2);  // MIDI clock in is read on JACK only
  ASSERT_EQ(errors_.Texts().size(), 2u);
  EXPECT_EQ(sync.Source(), timesync::ClockSource::Internal);

  QTest::mouseClick(form.Master, Qt::LeftButton);
  ASSERT_EQ(errors_.Texts().size(), 3u);
  EXPECT_TRUE(errors_.Texts()[2].contains("timebase master"));
  EXPECT_FALSE(sync.TimebaseMasterWanted());
  EXPECT_EQ(form.MasterState->text(), QStringLiteral("OFF"));

  TypeOver(form.OffsetE, QStringLiteral("-40"));
  EXPECT_DOUBLE_EQ(sync.ClockOutOffsetMs(), -40.0);
  TypeOver(form.OffsetE, QStringLiteral("900"));
  EXPECT_EQ(form.OffsetE->Text(), QStringLiteral("500")) << "held within the offset's range";
  EXPECT_DOUBLE_EQ(sync.ClockOutOffsetMs(), 500.0);

  QTest::mouseClick(form.StartStopSync, Qt::LeftButton);
  EXPECT_TRUE(sync.StartStopSync());
  EXPECT_EQ(form.StartStopSyncState->text(), QStringLiteral("ON"));
  EXPECT_FALSE(sync.Link()) << "nothing but the Link tick turns Link on";
  // Still the three refusals from above: the offset and the start/stop sync raised no error.
  EXPECT_EQ(errors_.Texts().size(), 3u);

  std::map<QString, const midi::Control*> controls;
  // The map holds pointers into this vector, so the vector must be kept in a variable that
  // outlives the lookups.
  const std::vector<midi::Control> list = app::ClockWindowControls(form, shell_->Engine);
  for (const midi::Control& c : list) controls[c.name] = &c;
  // Checked before the lookups below, since operator[] on a missing name would insert a null
  // pointer and hand it back.
  for (const char* name : {"SourceF", "Master", "OffsetE", "Link", "StartStopSync"})
    ASSERT_TRUE(controls.count(QString::fromLatin1(name))) << name;
  EXPECT_EQ(controls[QStringLiteral("OffsetE")]->minimum, -500);
  EXPECT_EQ(controls[QStringLiteral("OffsetE")]->maximum, 500);
  EXPECT_TRUE(controls[QStringLiteral("StartStopSync")]->lit());
  EXPECT_FALSE(controls[QStringLiteral("Master")]->lit());
  EXPECT_FALSE(controls[QStringLiteral("Link")]->lit());
}

// The window grew to hold them: every control lies inside it and none covers another.
TEST_F(ClockWindowTest, EveryControlFitsTheWindowAndNoneCoversAnother) {
  app::ClockForm& form = OpenClock();
  // rect() and the geometry() of direct children share the panel's coordinates. Deeper descendants
  // are left out because theirs are relative to another parent.
  const QRect inside = form.Panel1->rect();
  const QList<QWidget*> children = form.Panel1->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
  // Keeps the loops from passing on an empty or nearly empty list.
  ASSERT_GE(children.size(), 30);
  for (QWidget* a : children) {
    EXPECT_TRUE(inside.contains(a->geometry())) << a->metaObject()->className();
    for (QWidget* b : children) {
      // Takes each pair once and never sets a widget against itself, which would count as an
      // overlap. Controls that merely touch pass, as intersects() needs a shared pixel.
      if (a < b) {
        EXPECT_FALSE(a->geometry().intersects(b->geometry()))
            << a->metaObject()->className() << " " << b->metaObject()->className() << " at "
            << a->x() << "," << a->y() << " and " << b->x() << "," << b->y();
      }
    }
  }
}

}  // namespace
}  // namespace apptest
