// The module window: its layout, the volume, pitch and pan pairs, the pitch range and pitch bend,
// PLAY, PAUSE, LOAD and the close, judged by what the slot's buffer then plays.

#include <QCursor>
#include <QFontInfo>
#include <QGuiApplication>
#include <QStringList>

#include "tests/module/ModuleTestKit.h"
#include "widgets/Form.h"

namespace {

using testsupport::FmtBytes;

using moduletest::Caption;
using moduletest::GainDb;
using moduletest::ModuleWindow;
using moduletest::Rendered;

// ---------------------------------------------------------------------------------------------
// Layout

TEST(ModuleWindowLayout, DesignedPlacesSizesTextsAndSettings) {
  ModuleWindow w;
  module::TModuleForm& f = *w.form;
  EXPECT_EQ(f.windowTitle(), "Module");
  EXPECT_EQ(f.size(), QSize(182, 331));
  // Equal minimum and maximum sizes keep the window from being resized, so the fixed coordinates
  // below hold for as long as it is open.
  EXPECT_EQ(f.minimumSize(), QSize(182, 331));
  EXPECT_EQ(f.maximumSize(), QSize(182, 331));
  EXPECT_EQ(f.Panel1->parentWidget(), &f);
  // The panel leaves 2 pixels at the left, top and right (2 + 178 + 2 = 182) and runs down to the
  // window's lower edge (2 + 329 = 331).
  EXPECT_EQ(f.Panel1->geometry(), QRect(2, 2, 178, 329));

  // One control and its designed rectangle. The rectangles are in Panel1's coordinates, because
  // geometry() is relative to the parent; a control moved to another parent would need other
  // numbers.
  struct Place {
    const char* name = nullptr;
    QWidget* widget = nullptr;
    QRect rect;
  };
  const Place places[] = {
      {"VolumeLM", f.VolumeLM, {14, 6, 36, 11}}, {"PitchLM", f.PitchLM, {70, 6, 30, 11}},
      {"StepL", f.StepL, {138, 6, 24, 11}},      {"TimeL", f.TimeL, {138, 50, 24, 11}},
      {"BpmL", f.BpmL, {141, 94, 18, 11}},       {"PitchRL", f.PitchRL, {8, 212, 66, 11}},
      {"PanLM", f.PanLM, {25, 277, 21, 11}},     {"VolumeE", f.VolumeE, {12, 22, 40, 20}},
      {"PitchE", f.PitchE, {68, 22, 40, 20}},    {"StepE", f.StepE, {128, 22, 45, 20}},
      {"VolumeF", f.VolumeF, {10, 40, 45, 169}}, {"PitchF", f.PitchF, {65, 40, 45, 169}},
      {"PitchUP", f.PitchUP, {107, 50, 16, 64}}, {"TimeE", f.TimeE, {128, 66, 45, 20}},
      {"BpmE", f.BpmE, {128, 110, 45, 20}},      {"PitchDOWN", f.PitchDOWN, {107, 136, 16, 64}},
      {"PitchRE", f.PitchRE, {80, 208, 40, 20}}, {"PanF", f.PanF, {12, 229, 99, 45}},
      {"PanE", f.PanE, {56, 272, 40, 20}},       {"Load", f.Load, {4, 296, 40, 25}},
      {"Play", f.Play, {44, 296, 40, 25}},       {"Pause", f.Pause, {84, 296, 40, 25}},
  };
  for (const Place& p : places) {
    SCOPED_TRACE(p.name);
    // The parent is checked along with the rectangle, since the same numbers under another parent
    // would be another place on the screen.
    EXPECT_EQ(p.widget->parentWidget(), f.Panel1);
    EXPECT_EQ(p.widget->geometry(), p.rect);
  }

  // The text is read out while the table is built, because labels and buttons give it through
  // text() and the edit fields through Text(). The name serves the failure message.
  struct Text {
    const char* name;
    QString shown;
    QString expected;
  };
  // The field texts agree with the sliders' starting positions checked further down: volume
  // position 0 reads 3200, pitch 44100 reads 44100 and pan 0 reads 0.
  const Text texts[] = {
      {"VolumeLM", f.VolumeLM->text(), "VOLUME"},
      {"PitchLM", f.PitchLM->text(), "PITCH"},
      {"StepL", f.StepL->text(), "STEP"},
      {"TimeL", f.TimeL->text(), "TIME"},
      {"BpmL", f.BpmL->text(), "BPM"},
      {"PitchRL", f.PitchRL->text(), "PITCH RANGE"},
      {"PanLM", f.PanLM->text(), "PAN"},
      {"Load", f.Load->text(), "LOAD"},
      {"Play", f.Play->text(), "PLAY"},
      {"Pause", f.Pause->text(), "PAUSE"},
      {"PitchUP", f.PitchUP->text(), "+"},
      {"PitchDOWN", f.PitchDOWN->text(), "-"},
      {"VolumeE", f.VolumeE->Text(), "3200"},
      {"PitchE", f.PitchE->Text(), "44100"},
      {"StepE", f.StepE->Text(), "NONE"},
      {"TimeE", f.TimeE->Text(), "0"},
      {"BpmE", f.BpmE->Text(), "NONE"},
      {"PitchRE", f.PitchRE->Text(), "2205"},
      {"PanE", f.PanE->Text(), "0"},
  };
  for (const Text& t : texts) EXPECT_EQ(t.shown, t.expected) << t.name;

  // How many characters the keyboard may put into a field. A limit of 0 does not block typing: the
  // pan tests type the six characters of -20000 into PanE, whose limit is 0.
  struct Limit {
    const char* name;
    widgets::EditField* field;
    int limit;
  };
  const Limit limits[] = {{"VolumeE", f.VolumeE, 4}, {"PitchE", f.PitchE, 5},
                          {"StepE", f.StepE, 5},     {"TimeE", f.TimeE, 0},
                          {"BpmE", f.BpmE, 4},       {"PitchRE", f.PitchRE, 0},
                          {"PanE", f.PanE, 0}};
  for (const Limit& l : limits) EXPECT_EQ(l.field->TypingLimit(), l.limit) << l.name;

  // The range ends are the values that the clamp tests below run into: 0 and 3200, 100 and 88200,
  // -10000 and 10000. Changing a range here means changing those cases too.
  struct Slider {
    const char* name;
    widgets::TrackBar* slider;
    Qt::Orientation orientation;
    int minimum, maximum, position, tickStep;
  };
  const Slider sliders[] = {
      {"VolumeF", f.VolumeF, Qt::Vertical, 0, 3200, 0, 160},
      {"PitchF", f.PitchF, Qt::Vertical, 100, 88200, 44100, 5000},
      {"PanF", f.PanF, Qt::Horizontal, -10000, 10000, 0, 1000},
  };
  for (const Slider& s : sliders) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(s.slider->orientation(), s.orientation);
    EXPECT_EQ(s.slider->minimum(), s.minimum);
    EXPECT_EQ(s.slider->maximum(), s.maximum);
    EXPECT_EQ(s.slider->Position(), s.position);
    EXPECT_EQ(s.slider->tickInterval(), s.tickStep);
    EXPECT_EQ(s.slider->tickPosition(), QSlider::TicksBothSides);
  }

  // Fonts: labels 11 px (PAN proportional, the others fixed pitch), buttons 11 px fixed pitch,
  // the tempo fields 12 px fixed pitch, everything else the window's 12 px proportional face.
  using widgets::GothicFace;
  // A face and pixel size for a sample of controls from each font group, not for every control of
  // the window.
  struct FontCase {
    const char* name;
    QWidget* widget;
    GothicFace face;
    int pixels;
  };
  const FontCase fonts[] = {
      {"VolumeLM", f.VolumeLM, GothicFace::FixedPitch, 11},
      {"PitchRL", f.PitchRL, GothicFace::FixedPitch, 11},
      {"BpmL", f.BpmL, GothicFace::FixedPitch, 11},
      {"PanLM", f.PanLM, GothicFace::Proportional, 11},
      {"Load", f.Load, GothicFace::FixedPitch, 11},
      {"PitchUP", f.PitchUP, GothicFace::FixedPitch, 11},
      {"StepE", f.StepE, GothicFace::FixedPitch, 12},
      {"TimeE", f.TimeE, GothicFace::FixedPitch, 12},
      {"BpmE", f.BpmE, GothicFace::FixedPitch, 12},
      {"VolumeE", f.VolumeE, GothicFace::Proportional, 12},
      {"PitchRE", f.PitchRE, GothicFace::Proportional, 12},
      {"PanE", f.PanE, GothicFace::Proportional, 12},
  };
  for (const FontCase& c : fonts) {
    SCOPED_TRACE(c.name);
    const QFont expected = widgets::GothicFont(c.face, c.pixels);
    EXPECT_EQ(c.widget->font().family(), expected.family());
    // QFontInfo describes the font that Qt really matched, while font() repeats what was asked
    // for, so this catches a size that the platform could not supply.
    EXPECT_EQ(QFontInfo(c.widget->font()).pixelSize(), c.pixels);
  }
  // If both faces came out as the same family, the family comparisons in the loop could not tell a
  // fixed-pitch control from a proportional one.
  EXPECT_NE(widgets::GothicFont(GothicFace::FixedPitch, 11).family(),
            widgets::GothicFont(GothicFace::Proportional, 11).family());
}

TEST(ModuleWindowLayout, TabOrderFollowsTheDesignedNumbers) {
  ModuleWindow w;
  module::TModuleForm& f = *w.form;
  // The order in which Tab should reach the controls, starting at LOAD. The comparison at the end
  // is on the whole list, so both a swapped pair and an absent control fail.
  const QList<QWidget*> expected = {f.Load,      f.Play,    f.Pause,  f.VolumeF, f.PanF,
                                    f.PitchF,    f.VolumeE, f.PitchE, f.PanE,    f.PitchUP,
                                    f.PitchDOWN, f.PitchRE, f.StepE,  f.TimeE,   f.BpmE};
  // Walk the focus chain from LOAD and keep the controls that take focus by Tab.
  QList<QWidget*> seen;
  QWidget* at = f.Load;
  do {
    // The focus chain also runs through widgets that are not in the list, so those are skipped.
    // The second condition keeps a control from being entered twice.
    if (expected.contains(at) && !seen.contains(at)) seen.append(at);
    // The chain is a ring: coming back to LOAD ends the walk even when a control was not found,
    // and the list is then too short to compare equal.
    at = at->nextInFocusChain();
  } while (at != f.Load && seen.size() < expected.size());
  EXPECT_EQ(seen, expected);
}

TEST(ModuleWindowLayout, CreationBindsTheSlotModuleCountAndIsNotPlaying) {
  ModuleWindow w;
  // The count is set by hand before the second form is built on the same engine. That form takes 7
  // as its slot, while the first keeps the 0 it took at its own creation.
  w.engine.ModuleCount = 7;
  module::TModuleForm second(w.engine);
  EXPECT_EQ(second.SlotIndex, 7);
  EXPECT_FALSE(second.Playing);
  EXPECT_EQ(w.form->SlotIndex, 0);
  EXPECT_FALSE(second.isVisible());  // created hidden: showing it is the opener's business
}

// ---------------------------------------------------------------------------------------------
// Volume: slider position p shows 3200 - p and sends -p; the bottom end shows 0 and silences.

// What the playing tone sounds like at a level, judged from the render.
void ExpectLevelPlayed(ModuleWindow& w, int32_t level) {
  // The levels expected here are 0 or below, so starting from 1 means that a GetVolume call that
  // writes nothing cannot pass for full level.
  int32_t got = 1;
  // A failed ASSERT leaves this helper but not the test that called it. It protects the
  // dereference on the next line.
  ASSERT_NE(w.Buffer(), nullptr);
  w.Buffer()->GetVolume(&got);
  EXPECT_EQ(got, level);
  const Rendered r = w.Settled();
  // The lowest level has to be exact silence, not a tone at -100 dB. It needs its own branch
  // because a silent channel has no finite gain in decibels.
  if (level == -10000) {
    EXPECT_EQ(testsupport::PeakAbs(r.left), 0.0f);
    EXPECT_EQ(testsupport::PeakAbs(r.right), 0.0f);
  } else {
    // Levels are hundredths of a decibel, so -3199 should render at -31.99 dB. The tolerance of
    // 0.05 dB is five level steps wide; the difference between 0 and -1 is therefore caught by
    // GetVolume above, not by the render.
    EXPECT_NEAR(GainDb(r.left), level / 100.0, 0.05);
    EXPECT_NEAR(GainDb(r.right), level / 100.0, 0.05);
  }
}

TEST(ModuleWindowVolume, SliderEndsAndOneStepIn) {
  // The lower end is a jump, not one more step: position 3199 shows 3200 - 3199 = 1 and sends
  // -3199, but position 3200 shows 0 and sends -10000 where the rule would give -3200.
  struct Case {
    int position;
    QString text;
    int32_t level;
  } cases[] = {{3200, "0", -10000}, {3199, "1", -3199}, {0, "3200", 0}, {1, "3199", -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.position);
    ModuleWindow w;
    w.LoadTone();
    QTest::mouseClick(w.form->Play, Qt::LeftButton);
    // Start elsewhere so that every case changes the level.
    ModuleWindow::TypeOver(w.form->VolumeE, "1000");
    ModuleWindow::KeyTo(w.form->VolumeF, c.position);
    EXPECT_EQ(w.form->VolumeF->Position(), c.position);
    EXPECT_EQ(w.form->VolumeE->Text(), c.text);
    ExpectLevelPlayed(w, c.level);
  }
}

TEST(ModuleWindowVolume, FieldValuesClampsAndTextsThatDoNotConvert) {
  // The text is rewritten when the value is clamped and otherwise stays as typed: 5000 becomes
  // 3200 and -5 becomes 0, but 00 stays 00. A leading $ marks hexadecimal: $640 is 1600, which
  // puts the slider at 3200 - 1600 = 1600.
  struct Case {
    QString typed;
    QString text;  // what the field reads afterwards
    int position;
    int32_t level;
  } cases[] = {
      {"0", "0", 3200, -10000},  {"00", "00", 3200, -10000},    {"5000", "3200", 0, 0},
      {"-5", "0", 3200, -10000}, {"$640", "$640", 1600, -1600}, {"1", "1", 3199, -3199},
      {"ab", "ab", 2400, -2400},  // nothing converts: the level typed before stays
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed.toStdString());
    ModuleWindow w;
    w.LoadTone();
    QTest::mouseClick(w.form->Play, Qt::LeftButton);
    ModuleWindow::TypeOver(w.form->VolumeE, "800");
    // The starting point has to hold, 3200 - 800 = 2400, or the case with ab would prove nothing:
    // it expects exactly this position and level to survive.
    ASSERT_EQ(w.form->VolumeF->Position(), 2400);
    ModuleWindow::TypeOver(w.form->VolumeE, c.typed);
    EXPECT_EQ(w.form->VolumeE->Text(), c.text);
    EXPECT_EQ(w.form->VolumeF->Position(), c.position);
    ExpectLevelPlayed(w, c.level);
  }
}

// ---------------------------------------------------------------------------------------------
// Pitch: the field shows the slider position, the buffer plays at it; fields clamp to 100..88200.

void ExpectRatePlayed(ModuleWindow& w, uint32_t rate) {
  // The rate is checked twice: the buffer must report the exact number, and the rendered ramp must
  // really advance at about that speed.
  EXPECT_EQ(w.BufferRate(), rate);
  const double played = w.PlayedRate();
  // The margin is 0.2 percent plus 1 Hz, which is 1.2 Hz at 100 and 177.4 Hz at 88200. Neighbours
  // such as 88199 and 88200 are told apart by the exact check above, not by this one.
  EXPECT_NEAR(played, rate, rate * 0.002 + 1.0);
}

TEST(ModuleWindowPitch, SliderEndsAndOneStepIn) {
  // Both ends of the range and the position next to each. Unlike the volume, the ends have no
  // special meaning: text, slider and rate all carry the same number.
  for (const int position : {100, 101, 88200, 88199}) {
    SCOPED_TRACE(position);
    ModuleWindow w;
    w.LoadRamp();
    ModuleWindow::KeyTo(w.form->PitchF, position);
    EXPECT_EQ(w.form->PitchF->Position(), position);
    EXPECT_EQ(w.form->PitchE->Text(), QString::number(position));
    ExpectRatePlayed(w, static_cast<uint32_t>(position));
  }
}

TEST(ModuleWindowPitch, FieldValuesAndClamps) {
  // The way an entry reaches the field matters, because each change is handled at once. Written
  // sets the whole text in one change, while the typed ways make one change for each key.
  enum How { Written, TypedIntoEmptied, TypedOver };
  // Values meant to pass the lower clamp are written, not typed: the first key of 60000 would be a
  // 6, which is below 100 and would be turned into 100 before the next key arrived. $640 is
  // hexadecimal for 1600 and keeps its text.
  struct Case {
    How how;
    QString entry;
    QString text;
    int rate;
  } cases[] = {
      {Written, "50", "100", 100},
      {TypedIntoEmptied, "7", "100", 100},  // each keystroke counts: one digit is below 100
      {Written, "99999", "88200", 88200},
      {Written, "60000", "60000", 60000},
      {Written, "$640", "$640", 1600},
      {Written, "-20", "100", 100},
      {TypedOver, "ab", "ab", 30000},  // nothing converts: the pitch set before stays
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry.toStdString());
    ModuleWindow w;
    w.LoadRamp();
    w.form->PitchE->SetText("30000");
    // Makes sure that 30000 is in place, because the case with ab expects the slider and the
    // buffer to stay there while the field reads ab.
    ASSERT_EQ(w.form->PitchF->Position(), 30000);
    switch (c.how) {
      case Written:
        w.form->PitchE->SetText(c.entry);
        break;
      case TypedIntoEmptied:
        ModuleWindow::Empty(w.form->PitchE);
        ModuleWindow::Type(w.form->PitchE, c.entry);
        break;
      case TypedOver:
        ModuleWindow::TypeOver(w.form->PitchE, c.entry);
        break;
    }
    EXPECT_EQ(w.form->PitchE->Text(), c.text);
    // The slider holds the number in force, even when the field shows hexadecimal or text that
    // does not convert.
    EXPECT_EQ(w.form->PitchF->Position(), c.rate);
    ExpectRatePlayed(w, static_cast<uint32_t>(c.rate));
  }
}

// ---------------------------------------------------------------------------------------------
// Pan: negative lowers the right channel by |pan| hundredths of a dB, positive the left.

void ExpectPanPlayed(ModuleWindow& w, int32_t pan) {
  // None of the pans tested is 1, so a GetPan call that leaves the variable alone is noticed.
  int32_t got = 1;
  ASSERT_NE(w.Buffer(), nullptr);
  w.Buffer()->GetPan(&got);
  EXPECT_EQ(got, pan);
  const Rendered r = w.Settled();
  // Takes the attenuation as a number from 0 upwards in hundredths of a decibel. From 10000 on the
  // channel must be exactly silent; below that, 450 for example must render at -4.5 dB.
  const auto expectSide = [](const std::vector<float>& channel, int32_t attenuation) {
    if (attenuation >= 10000)
      EXPECT_EQ(testsupport::PeakAbs(channel), 0.0f);
    else
      EXPECT_NEAR(GainDb(channel), -attenuation / 100.0, 0.05);
  };
  // One side at most is lowered and the other must stay at full level: a pan of 450 expects -4.5
  // dB on the left and 0 dB on the right, and a pan of 0 expects 0 dB on both.
  expectSide(r.left, pan > 0 ? pan : 0);
  expectSide(r.right, pan < 0 ? -pan : 0);
}

TEST(ModuleWindowPan, SliderEndsAndOneStepIn) {
  // One step in from either end the far channel is still expected at -99.99 dB; at the end itself
  // it has to be exactly silent.
  for (const int position : {-10000, -9999, 10000, 9999}) {
    SCOPED_TRACE(position);
    ModuleWindow w;
    w.LoadTone();
    QTest::mouseClick(w.form->Play, Qt::LeftButton);
    ModuleWindow::KeyTo(w.form->PanF, position);
    EXPECT_EQ(w.form->PanF->Position(), position);
    EXPECT_EQ(w.form->PanE->Text(), QString::number(position));
    ExpectPanPlayed(w, position);
  }
}

TEST(ModuleWindowPan, FieldValuesAndClamps) {
  // Typing -20000 passes through a lone minus sign, which does not convert and is left alone, so
  // the digits can follow. The clamp acts when the last zero takes the value past -10000. The ab
  // and - cases expect the 300 typed before to stay in force.
  struct Case {
    QString typed;
    QString text;
    int pan;
  } cases[] = {
      {"-20000", "-10000", -10000},
      {"20000", "10000", 10000},
      {"-600", "-600", -600},
      {"450", "450", 450},
      {"0", "0", 0},
      {"ab", "ab", 300},
      {"-", "-", 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed.toStdString());
    ModuleWindow w;
    w.LoadTone();
    QTest::mouseClick(w.form->Play, Qt::LeftButton);
    ModuleWindow::TypeOver(w.form->PanE, "300");
    ModuleWindow::TypeOver(w.form->PanE, c.typed);
    EXPECT_EQ(w.form->PanE->Text(), c.text);
    EXPECT_EQ(w.form->PanF->Position(), c.pan);
    ExpectPanPlayed(w, c.pan);
  }
}

// ---------------------------------------------------------------------------------------------
// Pitch range and pitch bend

TEST(ModuleWindowPitchBend, RangeFieldClampsAndTheBendUsesIt) {
  // Pressing + adds the range to the pitch: 44100 + 3000 = 47100. An entry of 0 or -5 has become
  // 100 by then, giving 44200, and with 88200 the sum of 132300 is cut to the slider's end at
  // 88200.
  struct Case {
    bool written;
    QString entry;
    QString text;
    int bentPitch;  // after pressing "+" from 44100; 0: the press reports an error
  } cases[] = {
      {false, "0", "100", 44200},    {false, "-5", "100", 44200}, {true, "99999", "88200", 88200},
      {true, "3000", "3000", 47100}, {false, "abc", "abc", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry.toStdString());
    ModuleWindow w;
    w.LoadRamp();
    if (c.written)
      w.form->PitchRE->SetText(c.entry);
    else
      ModuleWindow::TypeOver(w.form->PitchRE, c.entry);
    EXPECT_EQ(w.form->PitchRE->Text(), c.text);
    EXPECT_EQ(w.form->PitchE->Text(), "44100");  // the range alone changes nothing
    // Only the press is sent, so the bend is still held when the values are read; a release would
    // move the pitch again.
    QTest::mousePress(w.form->PitchUP, Qt::LeftButton);
    if (c.bentPitch == 0) {
      // The list holds exactly one box, so typing abc reported nothing by itself. The range is
      // converted, and the error raised, when the button goes down.
      EXPECT_EQ(w.errors.Texts(), std::vector<QString>{"'abc' is not a valid integer value."});
      EXPECT_EQ(w.form->PitchE->Text(), "44100");
    } else {
      EXPECT_TRUE(w.errors.Texts().empty());
      EXPECT_EQ(w.form->PitchE->Text(), QString::number(c.bentPitch));
      EXPECT_EQ(w.BufferRate(), static_cast<uint32_t>(c.bentPitch));
    }
  }
}

TEST(ModuleWindowPitchBend, PressAndReleaseWithAnyMouseButton) {
  // The release takes the range off again from wherever the press ended; it does not bring back a
  // remembered start. From 88000 the press wants 90205 and gets 88200, and the release gives 88200
  // - 2205 = 85995. From 1000 it is 100, then 100 + 2205 = 2305.
  struct Case {
    const char* name;
    QString start;
    bool up;
    Qt::MouseButton mouse;
    int pressed, released;
  } cases[] = {
      {"up from 44100", "44100", true, Qt::LeftButton, 46305, 44100},
      {"down from 44100", "44100", false, Qt::RightButton, 41895, 44100},
      {"up from 88000, clamped", "88000", true, Qt::MiddleButton, 88200, 85995},
      {"down from 1000, clamped", "1000", false, Qt::LeftButton, 100, 2305},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModuleWindow w;
    w.LoadRamp();
    // Written in one change, so that the lower clamp does not catch the first digit of the start
    // value.
    w.form->PitchE->SetText(c.start);
    widgets::Button* button = c.up ? w.form->PitchUP : w.form->PitchDOWN;
    QTest::mousePress(button, c.mouse);
    EXPECT_EQ(w.form->PitchE->Text(), QString::number(c.pressed));
    EXPECT_EQ(w.form->PitchF->Position(), c.pressed);
    EXPECT_EQ(w.BufferRate(), static_cast<uint32_t>(c.pressed));
    QTest::mouseRelease(button, c.mouse);
    EXPECT_EQ(w.form->PitchE->Text(), QString::number(c.released));
    EXPECT_EQ(w.form->PitchF->Position(), c.released);
    ExpectRatePlayed(w, static_cast<uint32_t>(c.released));
    EXPECT_TRUE(w.errors.Texts().empty());
  }
}

TEST(ModuleWindowPitchBend, FieldsThatDoNotConvertReportAndChangeNothing) {
  // A member pointer picks the field to spoil, so one loop body serves both. The two cases show
  // that a bend converts the texts of both PitchRE and PitchE.
  struct Case {
    const char* name;
    widgets::EditField* module::TModuleForm::*field;
    QString text;
  } cases[] = {
      {"empty range", &module::TModuleForm::PitchRE, ""},
      {"letters in the pitch", &module::TModuleForm::PitchE, "x1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModuleWindow w;
    w.LoadRamp();
    w.form->PitchE->SetText("50000");
    if (c.text.isEmpty())
      ModuleWindow::Empty(w.form.get()->*c.field);
    else
      ModuleWindow::TypeOver(w.form.get()->*c.field, c.text);
    ASSERT_EQ((w.form.get()->*c.field)->Text(), c.text);
    // Read after the field was spoiled: it is 50000 in the first case and x1 in the second, and
    // either must still stand after the clicks.
    const QString pitchText = w.form->PitchE->Text();
    for (widgets::Button* button : {w.form->PitchUP, w.form->PitchDOWN}) {
      QTest::mousePress(button, Qt::LeftButton);
      QTest::mouseRelease(button, Qt::LeftButton);
    }
    const QString box = "'" + c.text + "' is not a valid integer value.";
    // Four boxes: each of the two buttons reports once for the press and once for the release.
    EXPECT_EQ(w.errors.Texts(), std::vector<QString>(4, box));
    EXPECT_EQ(w.form->PitchE->Text(), pitchText);
    // The slider and the buffer keep the last pitch that converted, even while the field reads x1.
    EXPECT_EQ(w.form->PitchF->Position(), 50000);
    EXPECT_EQ(w.BufferRate(), 50000u);
  }
}

// ---------------------------------------------------------------------------------------------
// PLAY and PAUSE, judged by the ramp frame the device plays

TEST(ModuleWindowTransport, PlayRestartsFromTheBeginningAlsoWhilePlaying) {
  ModuleWindow w;
  w.LoadRamp();
  EXPECT_FALSE(w.form->Playing);
  QTest::mouseClick(w.form->Play, Qt::LeftButton);
  EXPECT_TRUE(w.form->Playing);
  Rendered r = w.Render(5000);
  // At a pitch of 44100 the ramp advances one frame for each rendered frame, so output frame 4000
  // carries ramp frame 4000, give or take 2.
  EXPECT_NEAR(ModuleWindow::RampFrame(r.left, 4000), 4000, 2);
  QTest::mouseClick(w.form->Play, Qt::LeftButton);
  r = w.Render(1000);
  // Had the second PLAY merely gone on, this would be frame 5500, since 5000 frames were already
  // rendered.
  EXPECT_NEAR(ModuleWindow::RampFrame(r.left, 500), 500, 2);
  EXPECT_TRUE(w.form->Playing);
}

TEST(ModuleWindowTransport, PauseStopsKeepingThePositionAndResumesFromIt) {
  ModuleWindow w;
  w.LoadRamp();
  QTest::mouseClick(w.form->Play, Qt::LeftButton);
  w.Render(5000);
  QTest::mouseClick(w.form->Pause, Qt::LeftButton);
  EXPECT_FALSE(w.form->Playing);
  Rendered r = w.Render(3000);
  // Stopping leaves a short fade at the start of the render, so silence is required from the end
  // of that fade onwards.
  EXPECT_EQ(testsupport::PeakAbs(ModuleWindow::AfterFade(r.left)), 0.0f);
  QTest::mouseClick(w.form->Pause, Qt::LeftButton);
  EXPECT_TRUE(w.form->Playing);
  r = w.Render(1000);
  // The 5000 frames rendered before the pause count and the 3000 silent ones do not, so output
  // frame 500 is ramp frame 5500.
  EXPECT_NEAR(ModuleWindow::RampFrame(r.left, 500), 5500, 2);
}

TEST(ModuleWindowTransport, PauseOnAWindowThatNeverPlayedStartsFromTheBeginning) {
  ModuleWindow w;
  w.LoadRamp();
  QTest::mouseClick(w.form->Pause, Qt::LeftButton);
  EXPECT_TRUE(w.form->Playing);
  const Rendered r = w.Render(1000);
  EXPECT_NEAR(ModuleWindow::RampFrame(r.left, 500), 500, 2);
  uint32_t status = 0;
  w.Buffer()->GetStatus(&status);
  // The mask drops all other status bits. PAUSE must start the buffer looping, as a start without
  // the looping flag would stop at the end of the sample.
  EXPECT_EQ(status & (sound::DSBSTATUS_PLAYING | sound::DSBSTATUS_LOOPING),
            sound::DSBSTATUS_PLAYING | sound::DSBSTATUS_LOOPING);
}

TEST(ModuleWindowTransport, TheLoopGoesOnPastItsEnd) {
  ModuleWindow w;
  w.LoadRamp(4000);
  QTest::mouseClick(w.form->Play, Qt::LeftButton);
  const Rendered r = w.Render(9000);
  // With a loop of 4000 frames, output frame 8500 lies in the third pass: 8500 - 2 x 4000 = 500.
  EXPECT_NEAR(ModuleWindow::RampFrame(r.left, 8500), 500, 2);
}

TEST(ModuleWindowTransport, AnEmptySlotIgnoresPlayPauseAndTheControls) {
  ModuleWindow w;
  QTest::mouseClick(w.form->Play, Qt::LeftButton);
  // Playing stays false because there is no buffer to start; the flag does not simply follow the
  // click.
  EXPECT_FALSE(w.form->Playing);
  QTest::mouseClick(w.form->Pause, Qt::LeftButton);
  EXPECT_FALSE(w.form->Playing);
  // The controls still move and their fields still update.
  ModuleWindow::KeyTo(w.form->PitchF, 60000);
  EXPECT_EQ(w.form->PitchE->Text(), "60000");
  ModuleWindow::TypeOver(w.form->VolumeE, "100");
  // The pair still follows its own rule with no sound behind it: 3200 - 100 = 3100.
  EXPECT_EQ(w.form->VolumeF->Position(), 3100);
  QTest::mousePress(w.form->PitchUP, Qt::LeftButton);
  // The bend works from the fields alone here: 60000 plus the range of 2205.
  EXPECT_EQ(w.form->PitchE->Text(), "62205");
  EXPECT_TRUE(w.errors.Texts().empty());
  EXPECT_EQ(testsupport::PeakAbs(w.Render(1000).left), 0.0f);
}

// ---------------------------------------------------------------------------------------------
// LOAD

TEST(ModuleWindowLoad, CancelledWhilePlayingLeavesTheSoundAndClearsPlaying) {
  ModuleWindow w;
  w.LoadRamp();
  QTest::mouseClick(w.form->Play, Qt::LeftButton);
  w.Render(2000);
  // An empty answer stands for a file dialog that was cancelled.
  w.Load("");
  // The first question came from LoadRamp and the second from the cancelled LOAD, so the dialog
  // really was shown again.
  EXPECT_EQ(w.answers.TimesAsked(), 2);
  // LOAD clears Playing even though no file was chosen, while the buffer goes on. From here on the
  // flag and the sound disagree, which is what the PAUSE clicks below depend on.
  EXPECT_FALSE(w.form->Playing);
  EXPECT_EQ(Caption(w), "ramp.wav");
  Rendered r = w.Render(1000);
  EXPECT_NEAR(ModuleWindow::RampFrame(r.left, 500), 2500, 2);  // the sound goes on
  // The next PAUSE plays (no audible change), the one after stops.
  QTest::mouseClick(w.form->Pause, Qt::LeftButton);
  EXPECT_TRUE(w.form->Playing);
  r = w.Render(1000);
  // 3000 frames were rendered before this PAUSE, so 3500 shows that starting a buffer that already
  // runs neither jumps nor restarts.
  EXPECT_NEAR(ModuleWindow::RampFrame(r.left, 500), 3500, 2);
  QTest::mouseClick(w.form->Pause, Qt::LeftButton);
  EXPECT_FALSE(w.form->Playing);
  EXPECT_EQ(testsupport::PeakAbs(ModuleWindow::AfterFade(w.Render(1000).left)), 0.0f);
}

TEST(ModuleWindowLoad, AFileAt22050HzPlaysAt44100TwiceAsFast) {
  // Into a fresh window (the pitch field already reads 44100, so only LOAD's own send sets the
  // rate) and into one whose tempo and pitch were set.
  for (const bool fresh : {true, false}) {
    SCOPED_TRACE(fresh ? "fresh window" : "after a tempo and a pitch");
    ModuleWindow w;
    if (!fresh) {
      w.LoadTone();  // 1000 ms
      ModuleWindow::TypeOver(w.form->StepE, "4");
      w.form->PitchE->SetText("50000");
      // Four steps in 1000 ms are 250 ms each, and 60000 / 250 = 240. This and the pitch of 50000
      // are the values that LOAD has to put back.
      ASSERT_EQ(w.form->BpmE->Text(), "240");
      ASSERT_EQ(w.form->PitchE->Text(), "50000");
      QTest::mouseClick(w.form->Play, Qt::LeftButton);
    }

    w.Load(w.WriteFile("slow.wav", moduletest::ToneWav(22050, 22050)));
    EXPECT_TRUE(w.errors.Texts().empty());
    EXPECT_EQ(Caption(w), "slow.wav");
    EXPECT_EQ(w.engine.LastFileName, "slow.wav");
    EXPECT_EQ(w.engine.LastFilePath, w.dir.File("slow.wav"));
    EXPECT_FALSE(w.form->Playing);
    EXPECT_EQ(w.form->StepE->Text(), "NONE");
    EXPECT_EQ(w.form->BpmE->Text(), "NONE");
    EXPECT_EQ(w.form->PitchE->Text(), "44100");
    EXPECT_EQ(w.form->PitchF->Position(), 44100);
    // 88200 bytes at 4 bytes a frame are 22050 frames. TIME counts them at 44100 a second, giving
    // 500 ms, although the file's own rate would make it 1000 ms.
    EXPECT_EQ(w.form->TimeE->Text(), "500");  // 88200 bytes
    EXPECT_EQ(w.engine.SampleLengthMs[0], 500);
    EXPECT_EQ(w.BufferRate(), 44100u);
    // The new buffer is stopped until PLAY.
    EXPECT_EQ(testsupport::PeakAbs(w.Render(1000).left), 0.0f);
    QTest::mouseClick(w.form->Play, Qt::LeftButton);
    const Rendered r = w.Settled(44100);
    // The file's 441 Hz tone is read at twice the rate it was made for: 441 x 44100 / 22050 = 882.
    EXPECT_NEAR(testsupport::DominantFrequency(r.left, moduletest::DeviceRate), 882.0, 0.5);
  }
}

TEST(ModuleWindowLoad, AMissingFileIsReportedAndChangesNothingButTheCaption) {
  ModuleWindow w;
  w.LoadTone();
  ModuleWindow::TypeOver(w.form->StepE, "4");
  w.form->PitchE->SetText("50000");
  QTest::mouseClick(w.form->Play, Qt::LeftButton);
  // Kept for comparing addresses later: the same pointer afterwards means that the failed LOAD did
  // not swap the buffer.
  sound::SoundBuffer* before = w.Buffer();
  const QString bpm = w.form->BpmE->Text();

  const std::string missing = w.dir.File("missing.wav");
  w.Load(missing);
  EXPECT_EQ(w.errors.Texts(),
            std::vector<QString>{QString::fromStdString("Cannot open file " + missing + ".")});
  // The caption takes the chosen name even though the load fails; after a cancelled dialog it
  // stays as it was.
  EXPECT_EQ(Caption(w), "missing.wav");
  EXPECT_FALSE(w.form->Playing);
  EXPECT_EQ(w.Buffer(), before);
  EXPECT_EQ(w.form->StepE->Text(), "4");
  EXPECT_EQ(w.form->BpmE->Text(), bpm);
  EXPECT_EQ(w.form->PitchE->Text(), "50000");
  EXPECT_EQ(w.form->TimeE->Text(), "1000");
  const Rendered r = w.Settled(44100);
  // The old tone still plays at the pitch set before: 441 Hz x 50000 / 44100 = 500 Hz.
  EXPECT_NEAR(testsupport::DominantFrequency(r.left, moduletest::DeviceRate), 500.0, 0.5);
}

// Three kinds of refusal: a text that is no sound file, a wave file whose data tag differs in the
// case of one letter, and a file with no bytes. In each case the old buffer, tempo and pitch must
// survive.
TEST(ModuleWindowLoad, ARefusedFileWhilePlayingLeavesTheOldSamplePlaying) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  std::vector<uint8_t> lowerCaseTag = moduletest::ToneWav(44100, 4410);
  // Offset 36 is where the data tag starts in a plain wave file: 12 bytes of RIFF header, then a
  // format chunk of 8 + 16 bytes.
  lowerCaseTag[36] = 'D';  // "Data"
  const std::string text = "not a sound\n";
  const Case cases[] = {
      {"notes.txt", std::vector<uint8_t>(text.begin(), text.end())},
      {"tags.wav", lowerCaseTag},
      {"empty.wav", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModuleWindow w;
    w.LoadTone();
    ModuleWindow::TypeOver(w.form->StepE, "4");
    w.form->PitchE->SetText("50000");
    QTest::mouseClick(w.form->Play, Qt::LeftButton);
    sound::SoundBuffer* before = w.Buffer();
    const QString bpm = w.form->BpmE->Text();

    const std::string path = w.WriteFile(c.name, c.bytes);
    w.Load(path);
    // An ASSERT, because the next check reads the first entry and must not run on an empty list.
    ASSERT_EQ(w.errors.Texts().size(), 1u);
    EXPECT_TRUE(w.errors.Texts()[0].contains(QString::fromStdString(path)))
        << w.errors.Texts()[0].toStdString();
    EXPECT_EQ(Caption(w), c.name);
    EXPECT_FALSE(w.form->Playing);
    EXPECT_EQ(w.Buffer(), before);
    EXPECT_EQ(w.form->StepE->Text(), "4");
    EXPECT_EQ(w.form->BpmE->Text(), bpm);
    EXPECT_EQ(w.form->PitchE->Text(), "50000");
    EXPECT_EQ(w.form->TimeE->Text(), "1000");
    const Rendered r = w.Settled(44100);
    EXPECT_NEAR(testsupport::DominantFrequency(r.left, moduletest::DeviceRate), 500.0, 0.5);
  }
}

TEST(ModuleWindowLoad, ANewFileReplacesAPlayingOneAndIsStoppedAtTheStart) {
  ModuleWindow w;
  w.LoadTone();
  QTest::mouseClick(w.form->Play, Qt::LeftButton);
  w.Render(3000);
  w.LoadRamp();
  EXPECT_TRUE(w.errors.Texts().empty());
  EXPECT_EQ(Caption(w), "ramp.wav");
  // 128000 bytes are 32000 frames. TIME counts whole blocks of 441 frames, 10 ms each: 32000 div
  // 441 = 72, hence 720 and not the 725 that an exact division would give.
  EXPECT_EQ(w.form->TimeE->Text(), "720");  // 128000 bytes
  EXPECT_EQ(testsupport::PeakAbs(ModuleWindow::AfterFade(w.Render(1000).left)), 0.0f);
  QTest::mouseClick(w.form->Pause, Qt::LeftButton);  // not Playing: PAUSE plays from 0
  const Rendered r = w.Render(1000);
  // Ramp frame 500 shows a start from 0: neither the 3000 frames played of the old tone nor the
  // 1000 silent frames have moved the new buffer on.
  EXPECT_NEAR(ModuleWindow::RampFrame(r.left, 500), 500, 2);
}

// A 24-bit mono 48 kHz file in the EXTENSIBLE layout: LOAD takes it, TIME shows its frames at
// the nominal rate, and the pointer shows the busy cursor while the file loads (seen at the
// moment the old sample is released, inside the load) and never after.
TEST(ModuleWindowLoad, ANonCanonicalFileLoadsUnderTheBusyCursor) {
  ModuleWindow w;
  w.LoadTone();
  QTest::mouseClick(w.form->Play, Qt::LeftButton);
  std::vector<int> cursorsAtRelease;
  w.engine.SoundDevice->SetReleaseObserver([&cursorsAtRelease](const void*) {
    // overrideCursor() is null when no override is set; -1 records that case, so a release outside
    // the busy cursor shows up in the list.
    const QCursor* cursor = QGuiApplication::overrideCursor();
    cursorsAtRelease.push_back(cursor != nullptr ? static_cast<int>(cursor->shape()) : -1);
  });

  // Mono, 24 bits and 48000 Hz all differ from what the other tests load, and the LIST chunk
  // placed before the data has to be skipped to reach the samples.
  testsupport::WavSpec spec;
  spec.channels = 1;
  spec.sampleRate = 48000;
  spec.bitsPerSample = 24;
  const std::vector<uint8_t> data = testsupport::SineMono24(480.0, 48000, 48000, 0.5);
  const std::string path = w.WriteFile(
      "mono24.wav",
      testsupport::RiffFile({{"fmt ", FmtBytes(spec, testsupport::FmtShape::Extensible40)},
                             {"LIST", {'I', 'N', 'F', 'O'}},
                             {"data", data}}));
  w.Load(path);
  EXPECT_TRUE(w.errors.Texts().empty());
  // One entry exactly: the old sample was released once, while the wait cursor was set.
  EXPECT_EQ(cursorsAtRelease, std::vector<int>{static_cast<int>(Qt::WaitCursor)});
  EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
  EXPECT_EQ(Caption(w), "mono24.wav");
  EXPECT_EQ(w.form->TimeE->Text(), "1080");  // 48000 frames, 441 to each 10 ms
  // At 44100 Hz, as LOAD sets it: 480 Hz x 44100 / 48000.
  QTest::mouseClick(w.form->Play, Qt::LeftButton);
  const Rendered r = w.Settled(44100);
  EXPECT_NEAR(testsupport::DominantFrequency(r.left, moduletest::DeviceRate), 441.0, 0.5);
  // A sine of amplitude 0.5 has an RMS of 0.5 / sqrt(2), which is -9.03 dB. A wrong conversion of
  // the 24-bit samples would change this level.
  EXPECT_NEAR(testsupport::RmsDbfs(r.left), -9.03, 0.3);

  // A refused file: the busy cursor is gone as well.
  w.Load(w.WriteFile("notes.txt", std::vector<uint8_t>(50, 'x')));
  EXPECT_EQ(w.errors.Texts().size(), 1u);
  EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
  // The observer writes into a local vector that is destroyed before w, which was declared
  // earlier. It has to be removed here, or a release during w's destruction would write into a
  // dead object.
  w.engine.SoundDevice->SetReleaseObserver(nullptr);
}

// ---------------------------------------------------------------------------------------------
// Closing

TEST(ModuleWindowClose, ClosingReleasesTheSlotSilencesItAndFreesTheWindow) {
  ModuleWindow w;
  w.LoadTone();
  QTest::mouseClick(w.form->Play, Qt::LeftButton);
  // The tone has to be audible first; otherwise the silence checked after closing would prove
  // nothing.
  ASSERT_GT(testsupport::PeakAbs(w.Render(1000).left), 0.1f);
  // The slot number is copied while the window still exists, as it is needed after the window has
  // gone.
  const int32_t slot = w.form->SlotIndex;
  w.engine.SampleLengthMs[static_cast<size_t>(slot)] = 1000;

  // Closing makes the window delete itself, so the test gives up its ownership first; otherwise it
  // would be deleted twice. The QPointer becomes null when the object is destroyed.
  QPointer<module::TModuleForm> window = w.form.release();
  EXPECT_TRUE(window->close());
  EXPECT_EQ(w.engine.SlotBuffer(slot), nullptr);
  EXPECT_EQ(w.engine.SampleLengthMs[static_cast<size_t>(slot)], 1000);  // the length stays
  EXPECT_EQ(testsupport::PeakAbs(ModuleWindow::AfterFade(w.Render(2000).left)), 0.0f);
  // The deletion is posted as an event, and no event loop runs in the test, so deferred deletes
  // have to be delivered by name.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(window.isNull());
  // Frees the window if it did not delete itself, so that a failing test does not leak it.
  if (!window.isNull()) delete window.data();
}

TEST(ModuleWindowClose, DestroyingWithoutClosingLeavesTheSlotAlone) {
  ModuleWindow w;
  w.LoadTone();
  QTest::mouseClick(w.form->Play, Qt::LeftButton);
  const int32_t slot = w.form->SlotIndex;
  w.form.reset();
  // Releasing the slot belongs to closing, not to the destructor: the buffer is still there and
  // still sounds.
  EXPECT_NE(w.engine.SlotBuffer(slot), nullptr);
  EXPECT_GT(testsupport::PeakAbs(w.Render(1000).left), 0.1f);
}

}  // namespace
