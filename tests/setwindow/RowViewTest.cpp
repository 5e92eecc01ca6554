// The rules of what a row shows, from its inputs alone.
#include <gtest/gtest.h>

#include "setwindow/RowView.h"
#include "setwindow/SetWindow.h"

namespace {

using setwindow::ClockView;
using setwindow::RowState;
using setwindow::RowView;

// A row with 44100 frames loaded, its position counted in frames. The clock and the loading fields
// keep their defaults, so a test sets only what it is about.
RowView Loaded(bool playing, uint32_t position) {
  RowView row;
  row.hasSample = true;
  row.frames = 44100;
  row.playing = playing;
  row.position = position;
  return row;
}

// When stopped, the position alone separates Stopped (0) from Paused (inside the loop); when
// playing it makes no difference. A waiting clock outranks both playing and stopped.
TEST(RowViewTest, TheStateFollowsTheSampleThePositionAndTheClock) {
  ClockView waitingLaunch;
  waitingLaunch.following = true;
  waitingLaunch.waiting = ClockView::Waiting::Launch;
  // Still carries the waiting launch, so its case shows that the following flag is checked and not
  // just the waiting one.
  ClockView notFollowing = waitingLaunch;
  notFollowing.following = false;
  const struct {
    const char* name;
    RowView row;
    ClockView clock;
    RowState state;
  } cases[] = {
      {"no sample", RowView{}, {}, RowState::NoSample},
      {"loaded, at the start", Loaded(false, 0), {}, RowState::Stopped},
      {"playing", Loaded(true, 1000), {}, RowState::Playing},
      {"playing at the very start", Loaded(true, 0), {}, RowState::Playing},
      {"stopped inside the loop", Loaded(false, 1000), {}, RowState::Paused},
      {"a launch waits", Loaded(false, 0), waitingLaunch, RowState::Waiting},
      {"a stop waits while it plays", Loaded(true, 500), waitingLaunch, RowState::Waiting},
      {"waiting is the clock's only for a following window", Loaded(true, 500), notFollowing,
       RowState::Playing},
  };
  // The row is playing throughout, so the change to Loading below shows that a visible load
  // outranks Playing. Progress alone does not change the state; showLoading does.
  RowView loading = Loaded(true, 500);
  loading.loadProgress = 0.45;
  EXPECT_EQ(setwindow::StateOf(loading), RowState::Playing) << "a load not shown yet";
  loading.showLoading = true;
  EXPECT_EQ(setwindow::StateOf(loading), RowState::Loading);
  EXPECT_EQ(setwindow::DetailText(loading).toStdString(), "45 %");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RowView row = c.row;
    row.clock = c.clock;
    EXPECT_EQ(setwindow::StateOf(row), c.state);
  }
}

// Beats are rounded up, so the count does not reach 0 while some of a beat remains: 0.2 still
// reads 1, in the singular, while an exact 3.0 stays 3. With nothing waiting the text is empty
// whatever beatsLeft holds.
TEST(RowViewTest, AWaitingLaunchOrStopTellsTheWholeBeatsLeft) {
  ClockView clock;
  clock.following = true;
  const struct {
    ClockView::Waiting waiting;
    double beatsLeft;
    const char* text;
  } cases[] = {
      {ClockView::Waiting::Launch, 2.5, "starts in 3 beats"},
      {ClockView::Waiting::Launch, 3.0, "starts in 3 beats"},
      {ClockView::Waiting::Launch, 0.2, "starts in 1 beat"},
      {ClockView::Waiting::Stop, 7.999, "stops in 8 beats"},
      {ClockView::Waiting::None, 2.0, ""},
  };
  for (const auto& c : cases) {
    clock.waiting = c.waiting;
    clock.beatsLeft = c.beatsLeft;
    EXPECT_EQ(setwindow::WaitingText(clock).toStdString(), c.text) << c.beatsLeft;
  }
}

// Follows the facts through ClockViewOf to the text. The boundary's place is its beat within the
// loop divided by the loop's length: 28 is three passes of 8 beats plus 4, and 4 / 8 = 0.5.
TEST(RowViewTest, TheClocksFactsPlaceAWaitingLaunchOrStopOnTheLoop) {
  setwindow::LoopClockFacts facts;
  facts.following = true;
  facts.steps = 8;
  facts.beatsPerBar = 4;
  facts.waitingStop = true;
  facts.boundaryKnown = true;
  facts.boundaryBeat = 28.0;  // bar 8: beat 4 of the loop's fourth pass
  facts.beatsLeft = 1.5;
  ClockView view = setwindow::ClockViewOf(facts);
  EXPECT_TRUE(view.following);
  EXPECT_EQ(view.waiting, ClockView::Waiting::Stop);
  EXPECT_DOUBLE_EQ(view.loopBeats, 8.0);
  EXPECT_DOUBLE_EQ(view.waitingAt, 0.5);
  EXPECT_EQ(setwindow::WaitingText(view).toStdString(), "stops in 2 beats");

  facts.waitingStop = false;
  facts.waitingLaunch = true;
  // A negative beat has to wrap into the loop: -4 becomes 4 of 8, again 0.5. A bare remainder
  // would give -0.5, a place left of the waveform.
  facts.boundaryBeat = -4.0;  // counted in: the bar before bar 1
  view = setwindow::ClockViewOf(facts);
  EXPECT_EQ(view.waiting, ClockView::Waiting::Launch);
  EXPECT_DOUBLE_EQ(view.waitingAt, 0.5);

  // beatsLeft is still 1.5 here, but without a known boundary it must not be shown, so the text
  // names no count.
  facts.boundaryKnown = false;  // not yet placed by the mixer
  view = setwindow::ClockViewOf(facts);
  EXPECT_FALSE(view.placed);
  EXPECT_EQ(setwindow::WaitingText(view).toStdString(), "starts on the clock");

  facts.steps = 0;  // following, but STEP holds no number: it plays free
  EXPECT_FALSE(setwindow::ClockViewOf(facts).following);
  // The steps are put back so that the following flag alone decides the last check.
  facts.steps = 8;
  facts.following = false;
  EXPECT_FALSE(setwindow::ClockViewOf(facts).following);
}

// Columns are rounded down: frame 44099 of 44100 falls at 399.99 of 400 and gives 399, the last
// column. Frame 90000 would give 816 and is held at 399. Zero frames must give column 0 without a
// division by them.
TEST(RowViewTest, PlayheadAndPartsFallOnTheirShareOfTheWidth) {
  EXPECT_EQ(setwindow::PlayheadColumn(0, 44100, 400), 0);
  EXPECT_EQ(setwindow::PlayheadColumn(11025, 44100, 400), 100);
  EXPECT_EQ(setwindow::PlayheadColumn(44099, 44100, 400), 399);
  EXPECT_EQ(setwindow::PlayheadColumn(90000, 44100, 400), 399) << "never past the last column";
  EXPECT_EQ(setwindow::PlayheadColumn(5, 0, 400), 0) << "an empty sample";
  // The parentheses round the vector are needed: the macro would otherwise split its arguments at
  // the commas inside the braces.
  EXPECT_EQ(setwindow::PartColumns(4, 400), (std::vector<int>{0, 100, 200, 300}));
  EXPECT_EQ(setwindow::PartColumns(3, 100), (std::vector<int>{0, 33, 66}));
  // Each whole part is 100 / 2.5 = 40 columns wide; the half part left over starts at 80 and is
  // cut short by the end.
  EXPECT_EQ(setwindow::PartColumns(2.5, 100), (std::vector<int>{0, 40, 80})) << "a part bar";
  EXPECT_TRUE(setwindow::PartColumns(0, 100).empty());
  // 500 parts on 100 columns would be 0.2 columns apart, so no marks are given at all, rather than
  // a thinned set.
  EXPECT_TRUE(setwindow::PartColumns(500, 100).empty()) << "marks closer than two columns";
}

// Zero and negative numbers give the same empty result as text, so a caller has one case to handle
// and never gets a count below 1.
TEST(RowViewTest, OnlyAWholeNumberOfAtLeastOneIsAStepCount) {
  EXPECT_EQ(setwindow::StepsOf("8"), 8);
  EXPECT_EQ(setwindow::StepsOf(" 16"), 16);
  EXPECT_EQ(setwindow::StepsOf("NONE"), std::nullopt);
  EXPECT_EQ(setwindow::StepsOf("0"), std::nullopt);
  EXPECT_EQ(setwindow::StepsOf("-4"), std::nullopt);
  EXPECT_EQ(setwindow::StepsOf(""), std::nullopt);
}

// Rows count from 0 and follow the keyboard's order, so key 1 is row 0 and key 0 comes last, as
// row 9. With Shift held the key may arrive as a symbol that depends on the layout; then the scan
// code decides, 10 to 19 being rows 0 to 9. A symbol without such a code, or a letter at 38, is no
// row.
TEST(RowViewTest, DigitKeysAreTakenHoweverTheWindowSystemReportsThem) {
  const struct {
    int key;
    Qt::KeyboardModifiers modifiers;
    quint32 scanCode;
    std::optional<std::size_t> row;
  } cases[] = {
      {Qt::Key_1, Qt::NoModifier, 0, 0},
      {Qt::Key_9, Qt::NoModifier, 0, 8},
      {Qt::Key_0, Qt::NoModifier, 0, 9},
      {Qt::Key_3, Qt::ShiftModifier, 0, 2},
      {Qt::Key_Exclam, Qt::ShiftModifier, 10, 0},      // US layout: Shift+1
      {Qt::Key_ParenRight, Qt::ShiftModifier, 19, 9},  // US layout: Shift+0
      {Qt::Key_QuoteDbl, Qt::ShiftModifier, 11, 1},    // German layout: Shift+2, by its place
      {Qt::Key_Exclam, Qt::NoModifier, 0, std::nullopt},
      {Qt::Key_A, Qt::ShiftModifier, 38, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(setwindow::SetWindow::RowOfDigitKey(c.key, c.modifiers, c.scanCode), c.row)
        << "key " << c.key << " scan code " << c.scanCode;
  }
}

}  // namespace
