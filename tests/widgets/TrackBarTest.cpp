// The slider: code-set positions are silent and clamped; every step of the user's work (keys,
// mouse, wheel) raises the handler, also when nothing moved.
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeySequence>
#include <QMouseEvent>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTest>
#include <QWheelEvent>
#include <algorithm>
#include <memory>
#include <ostream>
#include <vector>

#include "tests/widgets/QtPrinters.h"
#include "widgets/ErrorBox.h"
#include "widgets/TrackBar.h"

namespace {

// The slider with Qt's style options opened, to find where its thumb is drawn.
struct ProbedTrackBar : widgets::TrackBar {
  using QSlider::initStyleOption;
  using widgets::TrackBar::TrackBar;
};

// A shown slider that records the position its handler saw on every run.
class TrackBarTest : public ::testing::Test {
 protected:
  // Builds the slider with a tick interval of 10, fixes its size and shows it. The record in
  // `seen` is not cleared here, so a test calls this once, before it uses the other helpers, all
  // of which need `bar`.
  ProbedTrackBar& Make(Qt::Orientation orientation, int minimum, int maximum, int position) {
    bar = std::make_unique<ProbedTrackBar>(orientation, minimum, maximum, position, 10);
    if (orientation == Qt::Vertical)
      bar->setFixedSize(45, 169);
    else
      bar->setFixedSize(169, 45);
    // Bound after construction but before the slider is shown, so `seen` leaves out anything the
    // constructor does and catches anything that showing raises. The position is read inside the
    // handler, which proves whether the slider had already moved when the handler ran.
    bar->OnChange = [this] { seen.push_back(bar->Position()); };
    bar->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(bar.get()));
    return *bar;
  }

  // The thumb's rectangle in the slider's own coordinates, as the current style draws it at the
  // current position. It goes stale once the position changes, so tests take it just before the
  // press.
  QRect HandleRect() const {
    QStyleOptionSlider option;
    bar->initStyleOption(&option);
    return bar->style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle,
                                        bar.get());
  }

  // Delivers one mouse event directly, so its handlers have ended on return. `button` is the one
  // that changed and `held` those down afterwards: a press passes left and left, a move none and
  // left, a release left and none.
  void Mouse(QEvent::Type type, QPoint at, Qt::MouseButton button, Qt::MouseButtons held) {
    QMouseEvent event(type, QPointF(at), QPointF(bar->mapToGlobal(at)), button, held,
                      Qt::NoModifier);
    QApplication::sendEvent(bar.get(), &event);
  }

  // One wheel turn over the slider's centre. The angle is in eighths of a degree, so 120 is one
  // notch of 15 degrees; positive turns away from the user. The pixel distance is left empty, so
  // that only the angle counts.
  void Wheel(int angle) {
    const QPoint at = bar->rect().center();
    QWheelEvent event(QPointF(at), QPointF(bar->mapToGlobal(at)), QPoint(), QPoint(0, angle),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(bar.get(), &event);
  }

  // Declared before the slider, so it is live for the slider's whole life. An error raised in a
  // handler is collected here instead of opening a modal box, which would hold up the test run.
  widgets::ErrorCollector errors;
  std::unique_ptr<ProbedTrackBar> bar;
  std::vector<int> seen;
};

TEST_F(TrackBarTest, TakesItsDesignedSettings) {
  auto& b = Make(Qt::Vertical, 100, 88200, 44100);
  EXPECT_EQ(b.minimum(), 100);
  EXPECT_EQ(b.maximum(), 88200);
  EXPECT_EQ(b.Position(), 44100);
  EXPECT_EQ(b.singleStep(), 1);
  EXPECT_EQ(b.pageStep(), 2);
  EXPECT_EQ(b.tickPosition(), QSlider::TicksBothSides);
  EXPECT_EQ(b.tickInterval(), 10);
  EXPECT_TRUE(seen.empty());
}

TEST_F(TrackBarTest, CodeSetPositionsAreClampedAndRaiseNothing) {
  auto& b = Make(Qt::Horizontal, -10000, 10000, 0);
  const struct {
    // Wider than the slider's int on purpose. The low 32 bits of 1 << 40 are all zero, so
    // narrowing before clamping would give 0 instead of 10000.
    int64_t asked;
    int expected;
  } cases[] = {{500, 500},
               {-10000, -10000},
               {10000, 10000},
               {10001, 10000},
               {-10001, -10000},
               {int64_t{1} << 40, 10000},
               {-(int64_t{1} << 40), -10000},
               {0, 0}};
  for (const auto& c : cases) {
    b.SetPosition(c.asked);
    EXPECT_EQ(b.Position(), c.expected) << c.asked;
  }
  EXPECT_TRUE(seen.empty());
}

// One key press on a slider from 0 to 100, with the position it must leave. Arrows move by the
// single step of 1, page keys by the page step of 2.
struct KeyCase {
  Qt::Orientation orientation;
  int start;
  Qt::Key key;
  int expected;
};

// Found by GoogleTest through the type's namespace, so a failing case reads like "vertical at 50,
// Down -> 51" rather than as raw bytes.
void PrintTo(const KeyCase& c, std::ostream* out) {
  *out << (c.orientation == Qt::Vertical ? "vertical" : "horizontal") << " at " << c.start << ", "
       << QKeySequence(c.key).toString().toStdString() << " -> " << c.expected;
}

class TrackBarKeyTest : public TrackBarTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(TrackBarKeyTest, EachKeyStepsAndRaisesOnce) {
  const KeyCase& c = GetParam();
  auto& b = Make(c.orientation, 0, 100, c.start);
  QTest::keyClick(&b, c.key);
  EXPECT_EQ(b.Position(), c.expected);
  // Comparing with a one-element list checks the number of runs and the position seen at once: a
  // missing run, a second run or a run before the step all fail.
  EXPECT_EQ(seen, std::vector<int>{c.expected}) << "the handler must run once, after the step";
}

// The start at 1 covers a page step that is cut short: 1 - 2 would be -1, and the slider stops at
// 0.
INSTANTIATE_TEST_SUITE_P(
    Keys, TrackBarKeyTest,
    ::testing::Values(
        // Vertical: the minimum is at the top, so Down and PageDown increase.
        KeyCase{Qt::Vertical, 50, Qt::Key_Down, 51}, KeyCase{Qt::Vertical, 50, Qt::Key_Up, 49},
        KeyCase{Qt::Vertical, 50, Qt::Key_PageDown, 52},
        KeyCase{Qt::Vertical, 50, Qt::Key_PageUp, 48}, KeyCase{Qt::Vertical, 50, Qt::Key_Right, 51},
        KeyCase{Qt::Vertical, 50, Qt::Key_Left, 49}, KeyCase{Qt::Vertical, 50, Qt::Key_Home, 0},
        KeyCase{Qt::Vertical, 50, Qt::Key_End, 100},
        // Horizontal: the minimum is at the left, so Right and PageDown increase.
        KeyCase{Qt::Horizontal, 50, Qt::Key_Right, 51},
        KeyCase{Qt::Horizontal, 50, Qt::Key_Left, 49},
        KeyCase{Qt::Horizontal, 50, Qt::Key_PageDown, 52},
        KeyCase{Qt::Horizontal, 50, Qt::Key_PageUp, 48},
        KeyCase{Qt::Horizontal, 50, Qt::Key_Down, 51}, KeyCase{Qt::Horizontal, 50, Qt::Key_Up, 49},
        // At an end: the position stays, the handler still runs.
        KeyCase{Qt::Vertical, 0, Qt::Key_Up, 0}, KeyCase{Qt::Vertical, 0, Qt::Key_PageUp, 0},
        KeyCase{Qt::Vertical, 1, Qt::Key_PageUp, 0}, KeyCase{Qt::Vertical, 100, Qt::Key_Down, 100},
        KeyCase{Qt::Horizontal, 0, Qt::Key_Left, 0},
        KeyCase{Qt::Horizontal, 100, Qt::Key_PageDown, 100},
        KeyCase{Qt::Horizontal, 100, Qt::Key_End, 100}));

TEST_F(TrackBarTest, KeysThatDoNotStepRaiseNothing) {
  auto& b = Make(Qt::Vertical, 0, 100, 50);
  for (const Qt::Key key : {Qt::Key_A, Qt::Key_Space, Qt::Key_Shift, Qt::Key_Return}) {
    QTest::keyClick(&b, key);
  }
  EXPECT_EQ(b.Position(), 50);
  EXPECT_TRUE(seen.empty());
}

TEST_F(TrackBarTest, ADragRaisesOnEveryMoveAndAtTheRelease) {
  auto& b = Make(Qt::Vertical, 0, 100, 0);
  const QPoint grip = HandleRect().center();
  Mouse(QEvent::MouseButtonPress, grip, Qt::LeftButton, Qt::LeftButton);
  // A press that misses the thumb would page instead of drag, and the counts below would mean
  // nothing, so the test stops here.
  ASSERT_TRUE(b.isSliderDown()) << "the press missed the thumb";
  // Taking hold of the thumb already raises once, without a move. From here `seen` fills in order:
  // 0 the press, 1 to 3 the moves, 4 the move without motion, 5 the release.
  ASSERT_EQ(seen.size(), 1u);

  // Downwards: towards the maximum of a vertical slider.
  for (int dy : {20, 40, 60}) {
    Mouse(QEvent::MouseMove, grip + QPoint(0, dy), Qt::NoButton, Qt::LeftButton);
  }
  Mouse(QEvent::MouseMove, grip + QPoint(0, 60), Qt::NoButton, Qt::LeftButton);  // no motion
  ASSERT_EQ(seen.size(), 5u);
  // Strict order is sound here: 100 steps share at most 169 pixels of travel, so 20 pixels are
  // worth at least 11 positions.
  EXPECT_LT(seen[1], seen[2]);
  EXPECT_LT(seen[2], seen[3]);
  EXPECT_EQ(seen[3], seen[4]);
  EXPECT_GT(seen[1], 0);

  Mouse(QEvent::MouseButtonRelease, grip + QPoint(0, 60), Qt::LeftButton, Qt::NoButton);
  ASSERT_EQ(seen.size(), 6u) << "the end of the drag must raise the handler";
  EXPECT_EQ(seen[5], seen[4]);
  EXPECT_EQ(b.Position(), seen[5]);
  EXPECT_FALSE(b.isSliderDown());
}

TEST_F(TrackBarTest, AHorizontalDragToTheRightIncreases) {
  auto& b = Make(Qt::Horizontal, 0, 100, 0);
  const QPoint grip = HandleRect().center();
  Mouse(QEvent::MouseButtonPress, grip, Qt::LeftButton, Qt::LeftButton);
  Mouse(QEvent::MouseMove, grip + QPoint(50, 0), Qt::NoButton, Qt::LeftButton);
  Mouse(QEvent::MouseButtonRelease, grip + QPoint(50, 0), Qt::LeftButton, Qt::NoButton);
  // One run each for the press, the move and the release.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_GT(b.Position(), 0);
}

TEST_F(TrackBarTest, AClickBesideTheThumbPagesTowardsItAndTheReleaseRaisesToo) {
  auto& b = Make(Qt::Vertical, 0, 100, 50);
  const QRect handle = HandleRect();
  // Clear of the thumb but still on the slider, which the next check confirms for the style in
  // use.
  const QPoint below(handle.center().x(), handle.bottom() + 30);
  ASSERT_LT(below.y(), b.height());

  Mouse(QEvent::MouseButtonPress, below, Qt::LeftButton, Qt::LeftButton);
  Mouse(QEvent::MouseButtonRelease, below, Qt::LeftButton, Qt::NoButton);

  // The press pages from 50 to 52 and the release raises again without a step. No event loop runs
  // between the two events, so the repeat timer cannot add a step.
  EXPECT_EQ(seen, (std::vector<int>{52, 52}));
}

TEST_F(TrackBarTest, APressHeldBesideTheThumbRepeatsItsPageStepsEachRaising) {
  auto& b = Make(Qt::Horizontal, 0, 100, 0);
  const QRect handle = HandleRect();
  // Near the far end, so that the thumb, starting at 0, has room for several page steps before it
  // reaches the pointer.
  const QPoint right(b.width() - 3, handle.center().y());
  Mouse(QEvent::MouseButtonPress, right, Qt::LeftButton, Qt::LeftButton);
  // The slider's own repeat timer makes the further steps while the button stays down.
  EXPECT_TRUE(QTest::qWaitFor([&] { return seen.size() >= 3; }, 5000));
  Mouse(QEvent::MouseButtonRelease, right, Qt::LeftButton, Qt::NoButton);
  const std::size_t runs = seen.size();
  // At least three page steps and the release.
  ASSERT_GE(runs, 4u);
  // The steps read 2, 4, 6 and so on. The bound leaves out the last entry, which belongs to the
  // release.
  for (std::size_t i = 0; i + 1 < runs; ++i) EXPECT_EQ(seen[i], 2 * static_cast<int>(i + 1));
  EXPECT_EQ(seen[runs - 1], seen[runs - 2]) << "the release raises without a step";
  const int atRelease = b.Position();
  QTest::qWait(100);  // well past a repeat period: nothing more once released
  EXPECT_EQ(seen.size(), runs);
  EXPECT_EQ(b.Position(), atRelease);
}

TEST_F(TrackBarTest, OtherMouseButtonsDoNothing) {
  auto& b = Make(Qt::Vertical, 0, 100, 50);
  const QPoint grip = HandleRect().center();
  Mouse(QEvent::MouseButtonPress, grip, Qt::RightButton, Qt::RightButton);
  Mouse(QEvent::MouseButtonRelease, grip, Qt::RightButton, Qt::NoButton);
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(b.Position(), 50);
}

TEST_F(TrackBarTest, TheWheelStepsAndRaisesAlsoAtAnEnd) {
  auto& b = Make(Qt::Vertical, 0, 100, 50);
  // A notch moves the desktop's scroll lines, at most a page.
  const int step = std::min(QApplication::wheelScrollLines(), b.pageStep());
  Wheel(-120);  // towards the user: the thumb moves down, towards the maximum
  Wheel(120);
  Wheel(120);
  // With three scroll lines the step is min(3, 2) = 2, giving 52, 50 and 48.
  EXPECT_EQ(seen, (std::vector<int>{50 + step, 50, 50 - step}));

  b.SetPosition(0);
  // Setting the position raised nothing, but the three notches above are still recorded; without
  // clearing, the comparison below would include them.
  seen.clear();
  Wheel(120);
  EXPECT_EQ(seen, std::vector<int>{0});
}

TEST_F(TrackBarTest, AFailingHandlerIsShownAndTheSliderStillMoves) {
  auto& b = Make(Qt::Horizontal, 0, 10, 5);
  // Replaces the recording handler, so `seen` stays empty and the collected errors are the
  // evidence. Two texts show that the first failure did not unbind the handler, and each gains the
  // full stop that the error box adds.
  b.OnChange = [] { throw std::runtime_error("Division by zero"); };
  QTest::keyClick(&b, Qt::Key_Right);
  QTest::keyClick(&b, Qt::Key_Right);
  EXPECT_EQ(b.Position(), 7);
  EXPECT_EQ(errors.Texts(), (std::vector<QString>{"Division by zero.", "Division by zero."}));
}

}  // namespace
