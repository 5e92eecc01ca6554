// The tempo calculator: its arithmetic alone, then STEP, TIME and BPM in a window, keystroke by
// keystroke, with every nested run, clamp, "NONE" rule and error box.

#include "core/AppError.h"
#include "module/TempoCalculator.h"
#include "tests/module/ModuleTestKit.h"

namespace {

using moduletest::ModuleWindow;
using moduletest::Rendered;
namespace tempo = module::tempo;

// ---------------------------------------------------------------------------------------------
// The arithmetic

TEST(TempoArithmetic, TempoOfALoopAndThePitchForATempo) {
  // All divisions drop the remainder: T = length x 44100 div pitch, S = T div steps, tempo = 60000
  // div S. For 1234 ms in 4 steps, S is 308 and the tempo 194; for 1998 ms in 30 steps, S is 66
  // and the tempo 909.
  struct Case {
    int64_t length, pitch, steps;
    int64_t loopTime, bpm;
  } cases[] = {
      {2000, 44100, 4, 2000, 120},
      {1234, 44100, 4, 1234, 194},
      {2000, 44144, 30, 1998, 909},
      {2000, 44545, 300, 1980, 10000},  // clamped to 999 by the field, not here
      {48696, 44100, 4, 48696, 4},      // L x 44100 passes 2^31
      {2000000000, 44100, 99999, 2000000000, 3},
      {10, 88200, 1, 5, 12000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    EXPECT_EQ(tempo::LoopTimeMs(c.length, c.pitch), c.loopTime);
    EXPECT_EQ(tempo::TempoForLoop(c.loopTime, c.steps), c.bpm);
  }

  // The way back: 60000 div tempo gives the step time, times the steps gives the loop time, and
  // length x 44100 div loop time gives the pitch. Rounding does not cancel out: 1234 ms gave 194,
  // but 194 gives 309 x 4 = 1236 ms and a pitch of 44028.
  struct Back {
    int64_t length, bpm, steps;
    int64_t msPerStep, loopTime, pitch;
  } backs[] = {
      {2000, 120, 4, 500, 2000, 44100},
      {2000, 140, 4, 428, 1712, 51518},
      {2000, 1, 4, 60000, 240000, 367},
      {2000, 999, 4, 60, 240, 367500},  // the slider clamps this, not the arithmetic
      {1234, 194, 4, 309, 1236, 44028},
      {2000000000, 1, 99999, 60000, 5999940000, 14700},  // Q x N passes 2^32
      {48696, 4, 4, 15000, 60000, 35791},
  };
  for (const Back& b : backs) {
    SCOPED_TRACE(b.bpm);
    EXPECT_EQ(tempo::MsPerStep(b.bpm), b.msPerStep);
    EXPECT_EQ(tempo::LoopTimeForTempo(b.msPerStep, b.steps), b.loopTime);
    EXPECT_EQ(tempo::PitchForLoopTime(b.length, b.loopTime), b.pitch);
  }
}

TEST(TempoArithmetic, AStepTimeOfZeroIsADivisionByZero) {
  EXPECT_THROW(tempo::TempoForLoop(2000, 3000), core::DivisionByZero);  // 2000 div 3000 = 0
  EXPECT_THROW(tempo::TempoForLoop(0, 1), core::DivisionByZero);
  // The boundary case: 2000 div 2000 leaves a step of 1 ms, the shortest that can still be divided
  // into 60000.
  EXPECT_EQ(tempo::TempoForLoop(2000, 2000), 60000);
  try {
    tempo::TempoForLoop(5, 6);
    ADD_FAILURE() << "no error";
  } catch (const core::AppError& error) {
    EXPECT_STREQ(error.what(), "Division by zero");
  }
}

TEST(TempoArithmetic, LoopTimesReadBackInSixtyFourBits) {
  // Decimal text covers the full signed 64-bit range, but hexadecimal behaves like a signed 32-bit
  // number: $FFFFFFFF reads as -1, and the ninth digit of $1FFFFFFFF is refused below. Leading
  // blanks, a plus sign and leading zeros are accepted.
  struct Case {
    const char* text;
    int64_t value;
  } good[] = {
      {"5999940000", 5999940000},
      {"240", 240},
      {"  -17", -17},
      {"+42", 42},
      {"$10", 16},
      {"$FFFFFFFF", -1},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"0004294967296", 4294967296},
  };
  for (const Case& c : good) EXPECT_EQ(tempo::ReadLoopTime(c.text), c.value) << c.text;

  // Each of these must throw. A blank is refused after the digits though accepted before them, and
  // two entries lie just one past either end of the 64-bit range.
  for (const char* bad : {"", " ", "abc", "12a", "12 ", "- 5", "-", "9223372036854775808",
                          "-9223372036854775809", "$1FFFFFFFF", "1e3"}) {
    SCOPED_TRACE(bad);
    try {
      tempo::ReadLoopTime(bad);
      ADD_FAILURE() << "converted";
    } catch (const core::ConversionError& error) {
      // The exception's text has no full stop; the error boxes in the window tests show the same
      // sentence with one.
      EXPECT_EQ(std::string(error.what()),
                "'" + std::string(bad) + "' is not a valid integer value");
    }
  }
}

// ---------------------------------------------------------------------------------------------
// In the window

struct TempoWindow : ModuleWindow {
  // Sets the sample length directly, with no file loaded, so cases can use lengths that no test
  // file would have, such as 0 or 2000000000 ms.
  explicit TempoWindow(int32_t lengthMs) { SetLength(lengthMs); }
  QString Bpm() const { return form->BpmE->Text(); }
  QString Time() const { return form->TimeE->Text(); }
  QString Pitch() const { return form->PitchE->Text(); }
  QString Step() const { return form->StepE->Text(); }
};

TEST(TempoWindow, WorkedValues) {
  // An entry in STEP computes a tempo, and that tempo then sets TIME and the pitch, so one entry
  // moves four fields. With 1400 typed, the tempo is cut to 999: 60 ms x 4 = 240 ms, and the pitch
  // of 367500 that follows ends at the slider's 88200.
  struct Case {
    const char* name;
    int32_t length;
    QString steps;  // typed over StepE first; empty: StepE stays "NONE"
    QString bpm;    // typed over BpmE afterwards; empty: none
    QString bpmShown, timeShown, pitchShown;
  } cases[] = {
      {"4 steps at 44100", 2000, "4", "", "120", "2000", "44100"},
      {"4 steps, L 1234", 1234, "4", "", "194", "1236", "44028"},
      {"140 BPM", 2000, "4", "140", "140", "1712", "51518"},
      {"1 BPM", 2000, "4", "1", "1", "240000", "367"},
      {"1400 BPM, clamped", 2000, "4", "1400", "999", "240", "88200"},
      {"no step count", 2000, "", "1", "NONE", "0", "44100"},
      {"0 BPM, clamped", 2000, "4", "0", "1", "240000", "367"},
      {"1000 BPM, clamped", 2000, "4", "1000", "999", "240", "88200"},
      {"0 steps", 2000, "0", "", "30", "2000", "44100"},
      {"-3 steps", 2000, "-3", "", "30", "2000", "44100"},
      {"a long sample", 48696, "4", "", "4", "60000", "35791"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempoWindow w(c.length);
    if (!c.steps.isEmpty()) ModuleWindow::TypeOver(w.form->StepE, c.steps);
    if (!c.bpm.isEmpty()) ModuleWindow::TypeOver(w.form->BpmE, c.bpm);
    EXPECT_TRUE(w.errors.Texts().empty());
    EXPECT_EQ(w.Bpm(), c.bpmShown);
    EXPECT_EQ(w.Time(), c.timeShown);
    EXPECT_EQ(w.Pitch(), c.pitchShown);
    EXPECT_EQ(QString::number(w.form->PitchF->Position()), c.pitchShown);
    // A step count below 1 is replaced by 1 in the field itself: one step of 2000 ms then gives
    // 60000 div 2000 = 30.
    if (c.steps == "0" || c.steps == "-3") {
      EXPECT_EQ(w.Step(), "1");
    }
  }
}

TEST(TempoWindow, TheTempoReachesThePlayingBuffer) {
  ModuleWindow w;
  w.LoadTone(44100, 88200);  // 2000 ms
  ASSERT_EQ(w.form->TimeE->Text(), "2000");
  QTest::mouseClick(w.form->Play, Qt::LeftButton);
  ModuleWindow::TypeOver(w.form->StepE, "4");
  ModuleWindow::TypeOver(w.form->BpmE, "140");
  EXPECT_EQ(w.form->PitchE->Text(), "51518");
  // 60000 div 140 is 428 ms, times 4 is 1712 ms, and 2000 x 44100 div 1712 is 51518.
  EXPECT_EQ(w.BufferRate(), 51518u);
  const Rendered r = w.Settled(44100);
  // The 441 Hz tone at 51518 Hz on a 44100 Hz output.
  EXPECT_NEAR(testsupport::DominantFrequency(r.left, moduletest::DeviceRate), 515.18, 0.5);
}

TEST(TempoWindow, EveryKeystrokeRecomputesFromThePitchTheLastOneLeft) {
  ModuleWindow w;
  w.LoadTone(44100, 88200);  // 2000 ms
  QTest::mouseClick(w.form->Play, Qt::LeftButton);
  ModuleWindow::Empty(w.form->StepE);
  // Each key starts from the pitch the one before left. 3: S = 666, loop 1998, pitch 44144. 30: T
  // = 1998, S = 66, tempo 909, loop 1980, pitch 44545. 300: T = 1980, S = 6, tempo 10000 cut to
  // 999, loop 60 x 300 = 18000, pitch 4900.
  struct Step {
    QString key;
    QString bpm, pitch;
  } steps[] = {{"3", "90", "44144"}, {"0", "909", "44545"}, {"0", "999", "4900"}};
  for (const Step& s : steps) {
    ModuleWindow::Type(w.form->StepE, s.key);
    SCOPED_TRACE(w.form->StepE->TextUtf8());
    EXPECT_EQ(w.form->BpmE->Text(), s.bpm);
    EXPECT_EQ(w.form->PitchE->Text(), s.pitch);
    EXPECT_EQ(w.BufferRate(), s.pitch.toUInt());
  }
  EXPECT_EQ(w.form->StepE->Text(), "300");
  EXPECT_EQ(w.form->TimeE->Text(), "18000");
  EXPECT_TRUE(w.errors.Texts().empty());
  const Rendered r = w.Settled(44100);
  // 441 Hz x 4900 / 44100 = 49 Hz.
  EXPECT_NEAR(testsupport::DominantFrequency(r.left, moduletest::DeviceRate), 49.0, 0.2);
}

TEST(TempoWindow, ThePitchComesFromTheSliderNotThePitchField) {
  TempoWindow w(2000);
  ModuleWindow::KeyTo(w.form->PitchF, 50000);
  ModuleWindow::TypeOver(w.form->PitchE, "x");  // does not convert: the slider stays at 50000
  ASSERT_EQ(w.form->PitchF->Position(), 50000);
  // T = 2000 x 44100 div 50000 = 1764, S = 441, B = 136; then Q = 441, D = 1764.
  ModuleWindow::TypeOver(w.form->StepE, "4");
  EXPECT_TRUE(w.errors.Texts().empty());
  EXPECT_EQ(w.Bpm(), "136");
  EXPECT_EQ(w.Time(), "1764");
  EXPECT_EQ(w.Pitch(), "50000");
}

TEST(TempoWindow, NoneInStepKeepsBpmAtNone) {
  ModuleWindow w;
  w.LoadTone();
  ASSERT_EQ(w.form->StepE->Text(), "NONE");
  ModuleWindow::TypeOver(w.form->BpmE, "7");
  EXPECT_EQ(w.form->BpmE->Text(), "NONE");
  EXPECT_EQ(w.form->TimeE->Text(), "1000");
  EXPECT_EQ(w.form->PitchE->Text(), "44100");
  // A lower-case none is not "NONE": it does not convert, and the tempo cannot be set either.
  ModuleWindow::TypeOver(w.form->StepE, "none");
  ModuleWindow::TypeOver(w.form->BpmE, "9");
  // One box, raised by the entry in BPM: typing none into STEP was silent. BPM keeps its 9 because
  // it falls back to NONE only when STEP reads exactly that.
  EXPECT_EQ(w.errors.Texts(), std::vector<QString>{"'none' is not a valid integer value."});
  EXPECT_EQ(w.form->BpmE->Text(), "9");
  EXPECT_EQ(w.form->TimeE->Text(), "1000");
}

TEST(TempoWindow, DivisionByZeroBoxes) {
  // Two boxes come from the clamp: writing the corrected count into the field is itself a change
  // that runs the calculation and fails, and then the outer run fails as well. 3000 is written in
  // one go because typing it would run 3, 30 and 300 first, and the pitch they leave makes the
  // loop 18000 ms long, enough for 3000 steps.
  struct Case {
    const char* name;
    int32_t length;
    bool written;  // the step count written by code (one change) rather than typed
    QString steps;
    size_t boxes;
  } cases[] = {
      {"3000 steps in 2000 ms", 2000, true, "3000", 1},
      {"L = 0", 0, false, "4", 1},
      {"L = 0, 0 steps clamped to 1", 0, false, "0", 2},
      {"L = 0, 123456 written, clamped to 99999", 0, true, "123456", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempoWindow w(c.length);
    ModuleWindow::TypeOver(w.form->StepE, "1");  // a tempo in place: BpmE reads a number
    // With a length of 0 the 1 just typed has already reported a division by zero, so the list is
    // emptied to count the case's own boxes.
    w.errors.Clear();
    const QString bpm = w.Bpm(), time = w.Time(), pitch = w.Pitch();
    if (c.written)
      w.form->StepE->SetText(c.steps);
    else
      ModuleWindow::TypeOver(w.form->StepE, c.steps);
    EXPECT_EQ(w.errors.Texts(), std::vector<QString>(c.boxes, "Division by zero."));
    // The error comes before anything is written, so tempo, time and pitch all keep their earlier
    // values.
    EXPECT_EQ(w.Bpm(), bpm);
    EXPECT_EQ(w.Time(), time);
    EXPECT_EQ(w.Pitch(), pitch);
  }
}

TEST(TempoWindow, AStepCountThatDoesNotConvertIsReportedByBpm) {
  // The entry of 0 is clamped to 1, and writing that 1 starts a nested run; both runs meet the
  // empty step count, hence two boxes. An entry of 5 needs no clamp and reports once.
  struct Case {
    QString bpm;
    QString bpmShown;
    size_t boxes;
  } cases[] = {{"5", "5", 1}, {"0", "1", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bpm.toStdString());
    TempoWindow w(2000);
    ModuleWindow::TypeOver(w.form->StepE, "4");
    ASSERT_EQ(w.Bpm(), "120");
    ModuleWindow::Empty(w.form->StepE);
    EXPECT_EQ(w.Bpm(), "120");  // an empty step count changes nothing
    ModuleWindow::TypeOver(w.form->BpmE, c.bpm);
    EXPECT_EQ(w.errors.Texts(), std::vector<QString>(c.boxes, "'' is not a valid integer value."));
    EXPECT_EQ(w.Bpm(), c.bpmShown);
    EXPECT_EQ(w.Time(), "2000");
    EXPECT_EQ(w.Pitch(), "44100");
  }
}

TEST(TempoWindow, PitchChangesAndTimeEntriesDoNotTouchTheTempoFields) {
  ModuleWindow w;
  w.LoadRamp();  // 720 ms
  ModuleWindow::TypeOver(w.form->StepE, "4");
  ModuleWindow::TypeOver(w.form->BpmE, "140");
  const QString time = w.form->TimeE->Text();
  // The loop time comes from tempo and steps alone, 428 x 4 = 1712, whatever the sample's 720 ms.
  ASSERT_EQ(time, "1712");

  w.form->PitchE->SetText("30000");
  ModuleWindow::KeyTo(w.form->PitchF, 20000);
  QTest::mousePress(w.form->PitchUP, Qt::LeftButton);
  // The slider's 20000 plus the default range of 2205; the button is not released, so the bend
  // stays in.
  EXPECT_EQ(w.form->PitchE->Text(), "22205");
  EXPECT_EQ(w.form->BpmE->Text(), "140");
  EXPECT_EQ(w.form->TimeE->Text(), time);
  EXPECT_EQ(w.form->StepE->Text(), "4");

  // Typing into TIME does nothing; the next tempo entry writes over it.
  ModuleWindow::TypeOver(w.form->TimeE, "abc5");
  EXPECT_EQ(w.form->PitchE->Text(), "22205");
  EXPECT_EQ(w.BufferRate(), 22205u);
  ModuleWindow::TypeOver(w.form->BpmE, "120");
  EXPECT_EQ(w.form->TimeE->Text(), "2000");
  EXPECT_EQ(w.form->PitchE->Text(), "15876");  // 720 x 44100 div 2000
  EXPECT_TRUE(w.errors.Texts().empty());
}

TEST(TempoWindow, LoadPutsTheTempoFieldsBackToNone) {
  ModuleWindow w;
  w.LoadTone();
  ModuleWindow::TypeOver(w.form->StepE, "4");
  ModuleWindow::TypeOver(w.form->BpmE, "100");
  // 60000 div 100 = 600 ms for each of the 4 steps.
  ASSERT_EQ(w.form->TimeE->Text(), "2400");
  w.LoadTone(44100, 88200);
  EXPECT_EQ(w.form->StepE->Text(), "NONE");
  EXPECT_EQ(w.form->BpmE->Text(), "NONE");
  EXPECT_EQ(w.form->TimeE->Text(), "2000");
  ModuleWindow::TypeOver(w.form->BpmE, "3");
  // BPM drops back to NONE at once, which shows that LOAD reset the step count for the calculation
  // and not just for display.
  EXPECT_EQ(w.form->BpmE->Text(), "NONE");
  EXPECT_TRUE(w.errors.Texts().empty());
}

TEST(TempoWindow, OneBpmOverManyStepsGivesTrueProducts) {
  TempoWindow w(2000000000);
  // Written as one change, so that no shorter step count moves the pitch first. S = 2000000000 div
  // 99999 = 20000 gives a tempo of 3, and 20000 x 99999 = 1999980000 is the loop time.
  w.form->StepE->SetText("99999");
  EXPECT_EQ(w.Bpm(), "3");
  EXPECT_EQ(w.Time(), "1999980000");
  EXPECT_EQ(w.Pitch(), "44100");
  ModuleWindow::TypeOver(w.form->BpmE, "1");
  EXPECT_TRUE(w.errors.Texts().empty());
  EXPECT_EQ(w.Time(), "5999940000");  // beyond 32 bits, read back whole
  EXPECT_EQ(w.Pitch(), "14700");
  EXPECT_EQ(w.form->PitchF->Position(), 14700);

  // A loop time beyond the slider's reach ends at the slider's end.
  TempoWindow shorter(100000);
  shorter.form->StepE->SetText("99999");
  ModuleWindow::TypeOver(shorter.form->BpmE, "1");
  EXPECT_TRUE(shorter.errors.Texts().empty());
  EXPECT_EQ(shorter.Time(), "5999940000");
  // 100000 x 44100 div 5999940000 is 0, which the slider raises to its minimum of 100.
  EXPECT_EQ(shorter.Pitch(), "100");
}

}  // namespace
