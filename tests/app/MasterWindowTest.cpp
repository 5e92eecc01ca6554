// The master window's layout, its start-up and activation, and the order of the program's close.
#include <QFontInfo>
#include <QGuiApplication>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>
#include <functional>
#include <set>

#include "mixer/MasterMixer.h"
#include "tests/app/ShellFixture.h"

namespace apptest {
namespace {

using app::TMasterForm;

// ---------------------------------------------------------------------------------------------
// Layout

struct Place {
  const char* name;
  // The table holds accessors rather than widget pointers because it is built once, while every
  // test starts with a master window of its own.
  std::function<QWidget*(TMasterForm&)> widget;
  std::function<QWidget*(TMasterForm&)> parent;
  // Relative to the parent widget, as QWidget::geometry() reports it. New at {14, 205, 40, 25}
  // lies in EQP, which itself starts at (2, 2), so its corner is at (16, 207) in the window. The
  // end-to-end test clicks near its middle, at (36, 219), so moving a control here means moving
  // its clicks there.
  QRect geometry;
};

// Expands to two initializers, the member's name as a string and an accessor for it, so a row
// cannot carry the name of one control and check another. It fits any struct that begins with a
// name and a widget accessor, such as Place and FontCase.
#define CONTROL(member) #member, [](TMasterForm & f) -> QWidget* { return f.member; }
// Only the accessor, for the parent column, where no name is wanted.
#define IN(member) ([](TMasterForm& f) -> QWidget* { return f.member; })

// The three panels come first and their widths add up to the client area: 2 + 115 = 117, then a
// one-pixel gap to 118; 118 + 103 = 221, a gap to 222; 222 + 116 = 338, which leaves 2 of the 340
// pixels. Widening one panel shifts the ones to its right.
const std::vector<Place>& Places() {
  static const std::vector<Place> places = {
      {CONTROL(EQP), [](TMasterForm& f) -> QWidget* { return &f; }, {2, 2, 115, 247}},
      {CONTROL(MaterP), [](TMasterForm& f) -> QWidget* { return &f; }, {118, 2, 103, 247}},
      {CONTROL(VolumeP), [](TMasterForm& f) -> QWidget* { return &f; }, {222, 2, 116, 247}},
      {CONTROL(EQLP), IN(EQP), {2, 2, 111, 20}},
      {CONTROL(MeterLP), IN(MaterP), {2, 2, 99, 20}},
      {CONTROL(VolumeLP), IN(VolumeP), {2, 2, 112, 20}},
      {CONTROL(EQL), IN(EQLP), {22, 4, 67, 12}},
      {CONTROL(MeterL), IN(MeterLP), {4, 4, 90, 12}},
      {CONTROL(VolumeL), IN(VolumeLP), {7, 4, 98, 12}},
      {CONTROL(EQLoL), IN(EQP), {25, 28, 12, 11}},
      {CONTROL(EQHiL), IN(EQP), {75, 28, 12, 11}},
      {CONTROL(EQLoE), IN(EQP), {11, 42, 42, 20}},
      {CONTROL(EQHiE), IN(EQP), {62, 42, 42, 20}},
      {CONTROL(EQLoF), IN(EQP), {10, 66, 45, 133}},
      {CONTROL(EQHiF), IN(EQP), {60, 66, 45, 133}},
      {CONTROL(New), IN(EQP), {14, 205, 40, 25}},
      {CONTROL(MasterMute), IN(EQP), {60, 205, 40, 25}},
      {CONTROL(MeterLL), IN(MaterP), {17, 28, 24, 11}},
      {CONTROL(MeterRL), IN(MaterP), {61, 28, 30, 11}},
      {CONTROL(MeterLE), IN(MaterP), {7, 42, 42, 20}},
      {CONTROL(MeterRE), IN(MaterP), {54, 42, 42, 20}},
      {CONTROL(MeterLG), IN(MaterP), {28, 72, 15, 105}},
      {CONTROL(MeterRG), IN(MaterP), {60, 72, 15, 105}},
      {CONTROL(PanF), IN(MaterP), {2, 180, 99, 45}},
      {CONTROL(PanE), IN(MaterP), {43, 220, 42, 20}},
      {CONTROL(PanL), IN(MaterP), {13, 225, 21, 11}},
      {CONTROL(VolumeWaveL), IN(VolumeP), {20, 28, 24, 11}},
      {CONTROL(VolumeSpeakerL), IN(VolumeP), {60, 28, 42, 11}},
      {CONTROL(VolumeWaveE), IN(VolumeP), {12, 42, 40, 20}},
      {CONTROL(VolumeSpeakerE), IN(VolumeP), {63, 42, 40, 20}},
      {CONTROL(VolumeWaveF), IN(VolumeP), {10, 66, 45, 169}},
      {CONTROL(VolumeSpeakerF), IN(VolumeP), {60, 66, 45, 169}},
  };
  return places;
}

TEST_F(ShellTest, WindowHasItsCaptionFixedClientAreaAndIcon) {
  Start(Mixer::None);
  EXPECT_EQ(Master().windowTitle(), "Larkspin");
  EXPECT_EQ(Master().size(), QSize(340, 250));
  // Equal minimum and maximum sizes are what fix the window; the current size alone would also
  // pass for a window the user can resize.
  EXPECT_EQ(Master().minimumSize(), QSize(340, 250));
  EXPECT_EQ(Master().maximumSize(), QSize(340, 250));
  EXPECT_FALSE(Master().windowIcon().isNull());
}

TEST_F(ShellTest, EveryControlSitsAtItsPlaceInItsPanel) {
  Start(Mixer::None);
  for (const Place& place : Places()) {
    SCOPED_TRACE(place.name);
    QWidget* widget = place.widget(Master());
    // Ends the test on a control that was not created, since the next checks dereference it.
    ASSERT_NE(widget, nullptr);
    // The parent is checked along with the rectangle because the rectangle counts from the
    // parent's corner: the right numbers in the wrong panel would put the control somewhere else
    // in the window.
    EXPECT_EQ(widget->parentWidget(), place.parent(Master()));
    EXPECT_EQ(widget->geometry(), place.geometry);
  }
}

struct TextCase {
  const char* name;
  // Each row calls text() on its own member, so the members need share no base class that offers
  // it.
  std::function<QString(TMasterForm&)> text;
  QString expected;
};

TEST_F(ShellTest, CaptionsAndTitlesReadAsDesigned) {
  Start(Mixer::None);
  const std::vector<TextCase> cases = {
      {"EQL", [](TMasterForm& f) { return f.EQL->text(); }, "EQ SECTION"},
      {"MeterL", [](TMasterForm& f) { return f.MeterL->text(); }, "METER SECTION"},
      {"VolumeL", [](TMasterForm& f) { return f.VolumeL->text(); }, "VOLUME SECTION"},
      {"EQLoL", [](TMasterForm& f) { return f.EQLoL->text(); }, "Lo"},
      {"EQHiL", [](TMasterForm& f) { return f.EQHiL->text(); }, "Hi"},
      {"MeterLL", [](TMasterForm& f) { return f.MeterLL->text(); }, "LEFT"},
      {"MeterRL", [](TMasterForm& f) { return f.MeterRL->text(); }, "RIGHT"},
      {"PanL", [](TMasterForm& f) { return f.PanL->text(); }, "PAN"},
      {"VolumeWaveL", [](TMasterForm& f) { return f.VolumeWaveL->text(); }, "WAVE"},
      {"VolumeSpeakerL", [](TMasterForm& f) { return f.VolumeSpeakerL->text(); }, "SPEAKER"},
      {"New", [](TMasterForm& f) { return f.New->text(); }, "NEW"},
      {"MasterMute", [](TMasterForm& f) { return f.MasterMute->text(); }, "MUTE"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.text(Master()), c.expected);
  }
}

struct FieldCase {
  const char* name;
  std::function<widgets::EditField*(TMasterForm&)> field;
  QString text;
  int typingLimit;  // 0: none
};

// The volume fields read 65535 here although their sliders stand at 0 in the slider test below:
// with no device no level is read, so field and slider each keep their own starting value. A limit
// of 6 leaves room for "-32768", the lowest tone level with its sign; 5 is enough for "65535".
TEST_F(ShellTest, WithoutMixerDeviceTheFieldsKeepTheirDesignedTextsAndTypingLimits) {
  Start(Mixer::None);
  const std::vector<FieldCase> cases = {
      {"EQLoE", [](TMasterForm& f) { return f.EQLoE; }, "0", 6},
      {"EQHiE", [](TMasterForm& f) { return f.EQHiE; }, "0", 6},
      {"MeterLE", [](TMasterForm& f) { return f.MeterLE; }, "0", 0},
      {"MeterRE", [](TMasterForm& f) { return f.MeterRE; }, "0", 0},
      {"PanE", [](TMasterForm& f) { return f.PanE; }, "0", 5},
      {"VolumeWaveE", [](TMasterForm& f) { return f.VolumeWaveE; }, "65535", 5},
      {"VolumeSpeakerE", [](TMasterForm& f) { return f.VolumeSpeakerE; }, "65535", 5},
  };
  for (const FieldCase& c : cases) {
    SCOPED_TRACE(c.name);
    widgets::EditField* field = c.field(Master());
    EXPECT_EQ(field->Text(), c.text);
    EXPECT_EQ(field->TypingLimit(), c.typingLimit);
  }
}

struct SliderCase {
  const char* name;
  std::function<widgets::TrackBar*(TMasterForm&)> slider;
  Qt::Orientation orientation;
  // The tick step is about a twentieth of the range: the tone and volume sliders span 65535, and
  // 20 steps of 3276 cover 65520; the pan slider spans 131070, and 20 steps of 6554 cover 131080.
  // A changed range needs a new step to keep the same number of ticks.
  int minimum, maximum, tickStep;
};

TEST_F(ShellTest, WithoutMixerDeviceTheSlidersStandAtZeroInTheirRanges) {
  Start(Mixer::None);
  const std::vector<SliderCase> cases = {
      {"EQLoF", [](TMasterForm& f) { return f.EQLoF; }, Qt::Vertical, -32768, 32767, 3276},
      {"EQHiF", [](TMasterForm& f) { return f.EQHiF; }, Qt::Vertical, -32768, 32767, 3276},
      {"PanF", [](TMasterForm& f) { return f.PanF; }, Qt::Horizontal, -65535, 65535, 6554},
      {"VolumeWaveF", [](TMasterForm& f) { return f.VolumeWaveF; }, Qt::Vertical, 0, 65535, 3276},
      {"VolumeSpeakerF", [](TMasterForm& f) { return f.VolumeSpeakerF; }, Qt::Vertical, 0, 65535,
       3276},
  };
  for (const SliderCase& c : cases) {
    SCOPED_TRACE(c.name);
    widgets::TrackBar* slider = c.slider(Master());
    EXPECT_EQ(slider->orientation(), c.orientation);
    EXPECT_EQ(slider->minimum(), c.minimum);
    EXPECT_EQ(slider->maximum(), c.maximum);
    EXPECT_EQ(slider->tickInterval(), c.tickStep);
    // Zero is about the middle of the tone and pan ranges but the lower end of the volume ranges,
    // so one expected value fits all the rows.
    EXPECT_EQ(slider->Position(), 0);
  }
  for (widgets::Gauge* gauge : {Master().MeterLG, Master().MeterRG}) {
    EXPECT_EQ(gauge->Minimum(), 0);
    // The meters show magnitudes, so a peak of -32768 needs a full scale of 32768, one more than
    // the largest positive 16-bit value.
    EXPECT_EQ(gauge->Maximum(), 32768);
    EXPECT_EQ(gauge->Progress(), 0);
    EXPECT_EQ(gauge->ShownPercent(), 0);
  }
  EXPECT_EQ(Master().MeterT->Interval(), 64);
  // The meter timer runs even though there is no mixer device to read peaks from.
  EXPECT_TRUE(Master().MeterT->IsActive());
}

struct FontCase {
  const char* name;
  std::function<QWidget*(TMasterForm&)> widget;
  const char* family;
  int pixelSize;
};

TEST_F(ShellTest, ControlsUseTheirGothicFacesAtTheirPixelSizes) {
  Start(Mixer::None);
  const char* fixed = "IPAGothic";
  const char* proportional = "IPAPGothic";
  const std::vector<FontCase> cases = {
      {CONTROL(EQLoL), fixed, 11},
      {CONTROL(EQHiL), fixed, 11},
      {CONTROL(MeterLL), fixed, 11},
      {CONTROL(MeterRL), fixed, 11},
      {CONTROL(VolumeWaveL), fixed, 11},
      {CONTROL(VolumeSpeakerL), fixed, 11},
      {CONTROL(New), fixed, 11},
      {CONTROL(MasterMute), fixed, 11},
      {CONTROL(PanL), proportional, 11},
      {CONTROL(EQL), proportional, 12},
      {CONTROL(MeterL), proportional, 12},
      {CONTROL(VolumeL), proportional, 12},
      {CONTROL(EQLoE), proportional, 12},
      {CONTROL(PanE), proportional, 12},
      {CONTROL(MeterRE), proportional, 12},
      {CONTROL(VolumeSpeakerE), proportional, 12},
      {CONTROL(EQHiF), proportional, 12},
      {CONTROL(PanF), proportional, 12},
      {CONTROL(VolumeWaveF), proportional, 12},
  };
  for (const FontCase& c : cases) {
    SCOPED_TRACE(c.name);
    const QFont font = c.widget(Master())->font();
    // QFontInfo tells which font was really found, while QFont::family() only repeats the name
    // asked for and would pass on a machine that substitutes another face. The two Gothic fonts
    // must therefore be available where this test runs.
    EXPECT_EQ(QFontInfo(font).family(), c.family);
    // QFont::pixelSize() is -1 for a font sized in points, so this also fixes that the size was
    // set in pixels and does not follow the screen's resolution.
    EXPECT_EQ(font.pixelSize(), c.pixelSize);
  }
}

TEST_F(ShellTest, LabelsGaugesAndPanelsTakeNoFocus) {
  Start(Mixer::None);
  TMasterForm& f = Master();
  const std::vector<QWidget*> unfocusable = {
      f.EQP,     f.MaterP, f.VolumeP,     f.EQLP,           f.MeterLP, f.VolumeLP,
      f.EQL,     f.MeterL, f.VolumeL,     f.EQLoL,          f.EQHiL,   f.MeterLL,
      f.MeterRL, f.PanL,   f.VolumeWaveL, f.VolumeSpeakerL, f.MeterLG, f.MeterRG};
  for (QWidget* widget : unfocusable) {
    SCOPED_TRACE(widget->metaObject()->className());
    // NoFocus rules out focus by click as well as by Tab, so clicking a label or a gauge does not
    // take the focus from the field being edited.
    EXPECT_EQ(widget->focusPolicy(), Qt::NoFocus);
  }
}

TEST_F(ShellTest, NewHasTheFocusWhenShownAndTabGoesThroughTheSectionsInOrder) {
  Start(Mixer::None);
  shell_->Show();
  // QApplication::focusWidget() is null while no window of the program is active, so the focus
  // checks have to wait for the activation.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&Master()));
  TMasterForm& f = Master();
  EXPECT_EQ(QApplication::focusWidget(), f.New);

  // EQ section, meter section, volume section, then round to NEW again.
  const std::vector<std::pair<const char*, QWidget*>> path = {
      {"EQLoF", f.EQLoF},
      {"EQHiF", f.EQHiF},
      {"EQLoE", f.EQLoE},
      {"EQHiE", f.EQHiE},
      {"MasterMute", f.MasterMute},
      {"PanF", f.PanF},
      {"PanE", f.PanE},
      {"MeterLE", f.MeterLE},
      {"MeterRE", f.MeterRE},
      {"VolumeWaveF", f.VolumeWaveF},
      {"VolumeSpeakerF", f.VolumeSpeakerF},
      {"VolumeWaveE", f.VolumeWaveE},
      {"VolumeSpeakerE", f.VolumeSpeakerE},
      {"New", f.New},
  };
  for (const auto& [name, expected] : path) {
    SCOPED_TRACE(name);
    // The key goes to whatever has the focus now, so each step builds on the one before and a
    // wrong turn usually fails the rows after it too. The path ends at NEW, where it began, which
    // proves that the 14 controls form a closed ring.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), expected);
  }
  // Shift+Tab walks the same path backwards.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
  EXPECT_EQ(QApplication::focusWidget(), f.VolumeSpeakerE);
}

TEST_F(ShellTest, TypingIntoPanEStopsAfterFiveCharacters) {
  Start(Mixer::None);
  shell_->Show();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&Master()));
  Master().PanE->setFocus();
  // The typed text must replace the "0" the field starts with. Left in place, that character would
  // use up one of the five and only "-999" would still fit.
  Master().PanE->selectAll();
  QTest::keyClicks(Master().PanE, "-99999");
  // Six characters are typed and the limit is five, so the last 9 is dropped while the text before
  // it stays.
  EXPECT_EQ(Master().PanE->Text(), "-9999");
  // What the program writes is not cut.
  Master().PanE->SetText("-65535");
  // The lower end of the pan range has six characters, one more than a user may type, so SetText
  // has to go past the typing limit for the field to show it.
  EXPECT_EQ(Master().PanE->Text(), "-65535");
}

// ---------------------------------------------------------------------------------------------
// Start-up

TEST_F(ShellTest, StartUpLeavesNoModuleOpenTheProgramInactiveAndTheHiddenModuleOnSlotZero) {
  Start(Mixer::None);
  shell_->Show();
  EXPECT_EQ(shell_->Engine.ModuleCount, 0);
  // A report of activation reaches the flag only on a later event loop pass, and none is run here
  // after Show. Running pending events before this line could let the window's own activation
  // through.
  EXPECT_EQ(shell_->AppActive, 0);
  // The hidden module window is not in this list; it is reached through ModuleForm alone.
  EXPECT_TRUE(shell_->ModuleList.isEmpty());
  // The lines below dereference the hidden window, so the test stops here if it does not exist.
  ASSERT_FALSE(shell_->ModuleForm.isNull());
  EXPECT_EQ(shell_->ModuleForm->SlotIndex, 0);
  EXPECT_FALSE(shell_->ModuleForm->isVisible());
  // No Qt parent deletes this window, so the application object has to; the closing test below
  // checks that it is gone afterwards.
  EXPECT_EQ(shell_->ModuleForm->parent(), nullptr);
  EXPECT_TRUE(Master().isVisible());
  EXPECT_NE(shell_->Engine.SoundDevice, nullptr);
  EXPECT_NE(shell_->Engine.PrimaryBuffer, nullptr);
  // The master window alone takes dropped files; its fields do not take them either.
  EXPECT_TRUE(Master().acceptDrops());
  EXPECT_FALSE(shell_->ModuleForm->acceptDrops());
  // findChildren searches all levels by default, so it finds the fields although they sit inside
  // the panels and not directly in the window.
  for (widgets::EditField* field : Master().findChildren<widgets::EditField*>()) {
    EXPECT_FALSE(field->acceptDrops());
  }
}

TEST_F(ShellTest, StartUpOpensTheMixerAndReadsSpeakerBassTrebleAndWaveInThatOrder) {
  Start(Mixer::InProcess);
  ASSERT_NE(mixerDevice_, nullptr);
  EXPECT_TRUE(mixerDevice_->IsOpen());
  using Kind = testsupport::InProcessMixerDevice::CallKind;
  const auto& calls = mixerDevice_->Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front().kind, Kind::Open);
  std::vector<uint32_t> reads;
  for (const auto& call : mixerDevice_->CallsOf(Kind::Read)) reads.push_back(call.a);
  // Comparing the whole list fixes the order and also that each control is read just once during
  // start-up.
  EXPECT_EQ(reads, (std::vector<uint32_t>{SpeakerVolumeId, BassId, TrebleId, WaveVolumeId}));
  // AppActive is 0 all through the start-up: the speaker read is not written back.
  for (const auto& call : mixerDevice_->CallsOf(Kind::Write)) {
    EXPECT_NE(call.a, SpeakerVolumeId);
  }
  // The reads reached the controls: the speaker level is the louder channel's.
  EXPECT_EQ(Master().VolumeSpeakerE->Text(), "30000");
  EXPECT_EQ(Master().VolumeWaveE->Text(), "50000");
  // Only shows that the bass reading replaced the starting "0"; the converted value is not fixed
  // here.
  EXPECT_NE(Master().EQLoE->Text(), "0");
}

// ---------------------------------------------------------------------------------------------
// The mixer sections' handlers, as the window binds them

TEST_F(ShellTest, EachControlWorksItsOwnMixerControl) {
  Start(Mixer::InProcess);
  shell_->Show();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&Master()));
  // The speaker handlers act only while the program is active.
  emit qGuiApp->applicationStateChanged(Qt::ApplicationActive);
  // The handler of the signal takes effect one event loop pass later, so without this the flag
  // would still be 0 and the speaker rows would write nothing.
  RunPendingEvents();
  ASSERT_EQ(shell_->AppActive, 1);

  auto press = [](QWidget* widget, Qt::Key key) {
    widget->setFocus();
    QTest::keyClick(widget, key);
  };
  // The characters arrive one at a time, so a handler that acts on each change sees "1", "10",
  // "100" and "1000".
  auto type = [](widgets::EditField* field, const char* text) {
    field->setFocus();
    field->selectAll();
    QTest::keyClicks(field, text);
  };
  struct Case {
    const char* name;
    std::function<void(TMasterForm&)> work;
    // A set, because one row may write the same control several times while a text is typed. The
    // comparison is exact, so a row also fails when its control writes to a neighbour's, for
    // instance through a slider and a field that update each other. Pan expects the speaker
    // volume: it is the balance of that control's two channels and has no control of its own.
    std::set<uint32_t> written;
  };
  // The rows share one window and run in order: the last one lets go of the button that the row
  // before it pressed, so these two must stay together and in this sequence.
  const std::vector<Case> cases = {
      {"EQLoF", [&](TMasterForm& f) { press(f.EQLoF, Qt::Key_Down); }, {BassId}},
      {"EQHiF", [&](TMasterForm& f) { press(f.EQHiF, Qt::Key_Down); }, {TrebleId}},
      {"EQLoE", [&](TMasterForm& f) { type(f.EQLoE, "1000"); }, {BassId}},
      {"EQHiE", [&](TMasterForm& f) { type(f.EQHiE, "1000"); }, {TrebleId}},
      {"VolumeWaveF", [&](TMasterForm& f) { press(f.VolumeWaveF, Qt::Key_Down); }, {WaveVolumeId}},
      {"VolumeWaveE", [&](TMasterForm& f) { type(f.VolumeWaveE, "1000"); }, {WaveVolumeId}},
      {"VolumeSpeakerF",
       [&](TMasterForm& f) { press(f.VolumeSpeakerF, Qt::Key_Down); },
       {SpeakerVolumeId}},
      {"VolumeSpeakerE",
       [&](TMasterForm& f) { type(f.VolumeSpeakerE, "1000"); },
       {SpeakerVolumeId}},
      {"PanF", [&](TMasterForm& f) { press(f.PanF, Qt::Key_Right); }, {SpeakerVolumeId}},
      {"MasterMute held",
       [&](TMasterForm& f) { QTest::mousePress(f.MasterMute, Qt::LeftButton); },
       {SpeakerMuteId}},
      {"MasterMute let go",
       [&](TMasterForm& f) { QTest::mouseRelease(f.MasterMute, Qt::LeftButton); },
       {SpeakerMuteId}},
  };
  using Kind = testsupport::InProcessMixerDevice::CallKind;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the calls of start-up and of the rows before, so that the writes counted below are
    // this row's alone.
    mixerDevice_->ClearCalls();
    c.work(Master());
    std::set<uint32_t> written;
    for (const auto& call : mixerDevice_->CallsOf(Kind::Write)) written.insert(call.a);
    EXPECT_EQ(written, c.written);
  }
  EXPECT_TRUE(errors_.Texts().empty());
}

TEST_F(ShellTest, TheMeterTimerShowsTheWaveOutPeaks) {
  Start(Mixer::InProcess);
  // The left peak is negative on purpose: the field and the gauge must show its size, 16384,
  // without the sign.
  mixerDevice_->SetValuesQuietly(WaveMeterId, {-16384, 8192});
  // Waiting runs the event loop, which the meter timer needs in order to fire. It ends as soon as
  // the left field is right, and the checks below do not wait again, so one timer tick has to
  // bring the other field and both gauges up to date.
  EXPECT_TRUE(QTest::qWaitFor([&] { return Master().MeterLE->Text() == "16384"; }, 2000));
  EXPECT_EQ(Master().MeterRE->Text(), "8192");
  EXPECT_EQ(Master().MeterLG->Progress(), 16384);
  EXPECT_EQ(Master().MeterRG->Progress(), 8192);
}

TEST_F(ShellTest, MixerChangesMadeElsewhereShowOnlyWhileTheProgramIsInactive) {
  for (const bool active : {false, true}) {
    SCOPED_TRACE(active ? "active" : "inactive");
    Start(Mixer::InProcess);
    if (active) {
      emit qGuiApp->applicationStateChanged(Qt::ApplicationActive);
      RunPendingEvents();
    }
    ASSERT_EQ(shell_->AppActive, active ? 1 : 0);
    const QString speakerBefore = Master().VolumeSpeakerE->Text();
    const QString panBefore = Master().PanE->Text();
    // The values from before must differ from the ones sent below; otherwise the active round
    // could not tell an ignored change from one that was shown.
    ASSERT_NE(speakerBefore, "65535");
    ASSERT_NE(panBefore, "-32768");
    // The level shown is the louder channel, 65535, and the pan is right minus left: 32767 - 65535
    // = -32768, which is towards the left.
    mixerDevice_->ChangeFromElsewhere(SpeakerVolumeId, {65535, 32767});
    RunPendingEvents();
    // The notice has been taken off the queue in both rounds, so unchanged fields in the active
    // round mean that it was ignored and not that it is still on its way.
    EXPECT_EQ(mixerDevice_->PendingCount(), 0u);
    EXPECT_EQ(Master().VolumeSpeakerE->Text(), active ? speakerBefore : QString("65535"));
    EXPECT_EQ(Master().PanE->Text(), active ? panBefore : QString("-32768"));
    // The next round calls Start again, so this round's application object goes first, and the
    // events it left behind are run before the new one exists.
    shell_.reset();
    RunPendingEvents();
  }
}

// ---------------------------------------------------------------------------------------------
// Activation

TEST_F(ShellTest, AppActiveFollowsTheApplicationStateOneEventLoopPassLate) {
  Start(Mixer::None);
  struct Step {
    Qt::ApplicationState state;
    int32_t after;
  };
  // Active alternates with each of the other states, so every step changes the flag. Two steps
  // with the same result would leave the check before the event loop pass unable to see a change
  // that came too early.
  const std::vector<Step> steps = {
      {Qt::ApplicationActive, 1}, {Qt::ApplicationInactive, 0}, {Qt::ApplicationActive, 1},
      {Qt::ApplicationHidden, 0}, {Qt::ApplicationActive, 1},   {Qt::ApplicationSuspended, 0},
  };
  int32_t before = 0;
  EXPECT_EQ(shell_->AppActive, 0);
  for (const Step& step : steps) {
    SCOPED_TRACE(static_cast<int>(step.state));
    emit qGuiApp->applicationStateChanged(step.state);
    // The change must wait for the event loop: right after the signal the flag still has the value
    // of the step before.
    EXPECT_EQ(shell_->AppActive, before) << "changed before the event loop ran";
    QCoreApplication::processEvents();
    EXPECT_EQ(shell_->AppActive, step.after);
    before = step.after;
  }
}

// ---------------------------------------------------------------------------------------------
// Close

// Notes every Close event its windows receive.
class CloseWatcher : public QObject {
 public:
  void Watch(QWidget* window) { window->installEventFilter(this); }
  int closes = 0;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Close) ++closes;
    // The base class returns false, which lets the event go on to the window: the watcher counts
    // closes without preventing them.
    return QObject::eventFilter(watched, event);
  }
};

TEST_F(ShellTest, ClosingTheMasterClosesTheMixerThenEverySlotThePrimaryAndTheDevice) {
  Start(Mixer::InProcess);
  shell_->Show();
  PressNew(WriteWav("a.wav"));
  PressNew(WriteWav("b.wav"));
  PressNew(WriteWav("c.wav"));
  ASSERT_EQ(shell_->Engine.ModuleCount, 3);
  // The second window is closed by the user: its slot goes at once, not at the end.
  shell_->ModuleList[1]->close();
  RunPendingEvents();
  // The entry stays in the list as a null pointer instead of being removed, so the third window
  // keeps index 2, the same as its sound buffer.
  ASSERT_TRUE(shell_->ModuleList[1].isNull());

  engine::SampleEngine& engine = shell_->Engine;
  // The addresses are noted before the close, because the engine clears its pointers while it
  // releases the objects. Afterwards they are only compared, never followed.
  const std::vector<std::pair<const void*, std::string>> names = {
      {engine.SoundBuffers[0], "slot 0"},
      {engine.SoundBuffers[2], "slot 2"},
      {engine.PrimaryBuffer, "primary"},
      {engine.SoundDevice, "device"}};
  // Set after the second window was closed, so the release of slot 1 does not appear. The names go
  // into the same log that receives "mixer closed", which is what makes the order between mixer
  // and engine visible.
  engine.SoundDevice->SetReleaseObserver([this, names](const void* released) {
    std::string name = "unknown";
    for (const auto& [address, known] : names) {
      if (address == released) name = known;
    }
    log_.push_back(name + " released");
  });

  CloseWatcher watcher;
  // A copy, so that these guarded pointers outlive the application object and can show after its
  // end that the windows are gone. The hidden module window is added because it is not in the
  // list.
  QList<QPointer<module::TModuleForm>> windows = shell_->ModuleList;
  windows.append(shell_->ModuleForm);
  for (const auto& window : windows) {
    // The slot of the window closed earlier is null and has nothing to watch.
    if (window) watcher.Watch(window);
  }
  int ended = 0;
  QObject::connect(shell_.get(), &app::Larkspin::Ended, [&ended] { ++ended; });

  // The whole shutdown happens inside this call: the log and the Ended count are checked right
  // after it, with no event loop pass between. True means that the window accepted the close.
  EXPECT_TRUE(Master().close());
  EXPECT_EQ(log_, (std::vector<std::string>{"mixer closed", "slot 0 released", "slot 2 released",
                                            "primary released", "device released"}));
  EXPECT_EQ(ended, 1);
  EXPECT_FALSE(mixerDevice_->IsOpen());
  EXPECT_EQ(engine.SoundDevice, nullptr);
  // The module windows still open are still there; they go with the application object, and
  // none of them is closed on the way.
  EXPECT_TRUE(windows[0] && windows[0]->isVisible());
  EXPECT_TRUE(windows[2] && windows[2]->isVisible());
  // Destroying the application object is what removes the remaining windows; the events run next
  // let any deferred deletion finish before the pointers are checked.
  shell_.reset();
  RunPendingEvents();
  for (const auto& window : windows) EXPECT_TRUE(window.isNull());
  EXPECT_EQ(watcher.closes, 0);
  EXPECT_TRUE(errors_.Texts().empty());
}

TEST_F(ShellTest, WithoutMixerDeviceClosingStillReleasesTheEngineAndEnds) {
  Start(Mixer::None);
  shell_->Show();
  int ended = 0;
  QObject::connect(shell_.get(), &app::Larkspin::Ended, [&ended] { ++ended; });
  std::vector<const void*> released;
  // Both pointers are read before the close, since the engine's own are cleared by it.
  const void* device = shell_->Engine.SoundDevice;
  const void* primary = shell_->Engine.PrimaryBuffer;
  shell_->Engine.SoundDevice->SetReleaseObserver(
      [&released](const void* object) { released.push_back(object); });
  EXPECT_TRUE(Master().close());
  // No module was opened, so there are no slots to release and the list holds exactly these two,
  // the primary buffer before the device it belongs to.
  EXPECT_EQ(released, (std::vector<const void*>{primary, device}));
  EXPECT_EQ(ended, 1);
  EXPECT_TRUE(errors_.Texts().empty());
}

}  // namespace
}  // namespace apptest
