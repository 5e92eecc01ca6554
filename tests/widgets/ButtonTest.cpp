// The button's click and raw events: any mouse button, key codes, typed characters, and the
// order a keyboard and a mouse deliver them in.
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QTest>
#include <string>
#include <vector>

#include "core/AppError.h"
#include "tests/widgets/QtPrinters.h"
#include "widgets/Button.h"
#include "widgets/ErrorBox.h"

namespace {

using widgets::Button;

// A shown button whose every handler writes one line into the log.
class ButtonTest : public ::testing::Test {
 protected:
  // All handlers append to the one log, so a test can compare the order of mouse, key, character
  // and click events with each other. The test body starts only once the window system has exposed
  // the button.
  void SetUp() override {
    button.setGeometry(10, 10, 40, 25);
    button.OnClick = [this] { log.push_back("click"); };
    button.OnMouseDown = [this] { log.push_back("mouse down"); };
    button.OnMouseUp = [this] { log.push_back("mouse up"); };
    button.OnKeyDown = [this](int key) { log.push_back("key down " + std::to_string(key)); };
    button.OnKeyUp = [this](int key) { log.push_back("key up " + std::to_string(key)); };
    button.OnKeyPress = [this](char32_t c) {
      log.push_back("key press '" + QString::fromUcs4(&c, 1).toStdString() + "'");
    };
    button.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&button));
  }

  // The event is built by hand so that a test can choose key code, text and repeat flag
  // independently of each other. sendEvent delivers it before returning, so the log is complete on
  // the next line, and it takes no ownership, so the event can live on the stack.
  void Key(QEvent::Type type, int key, const QString& text, bool autoRepeat = false) {
    QKeyEvent event(type, key, Qt::NoModifier, text, autoRepeat);
    QApplication::sendEvent(&button, &event);
  }

  // Takes the errors of failing handlers; without a collector a modal box would open and block the
  // test. It is declared before the button, so it exists before the button and outlives it.
  widgets::ErrorCollector errors;
  Button button{"MUTE"};
  std::vector<std::string> log;
};

// The click belongs to the release but is logged ahead of "mouse up", so an OnMouseUp handler runs
// after OnClick has finished.
TEST_F(ButtonTest, EveryMouseButtonRaisesDownAndUpAndOnlyTheLeftClicks) {
  const struct {
    Qt::MouseButton button;
    std::vector<std::string> expected;
  } cases[] = {
      {Qt::LeftButton, {"mouse down", "click", "mouse up"}},
      {Qt::RightButton, {"mouse down", "mouse up"}},
      {Qt::MiddleButton, {"mouse down", "mouse up"}},
  };
  for (const auto& c : cases) {
    log.clear();
    QTest::mousePress(&button, c.button);
    QTest::mouseRelease(&button, c.button);
    EXPECT_EQ(log, c.expected) << "button " << c.button;
  }
}

// The log is checked after the press as well, which pins the click to the release: with the key
// still down there is no click yet.
TEST_F(ButtonTest, TheSpaceKeyGivesKeyDownThenItsCharacterThenKeyUpAndAClick) {
  Key(QEvent::KeyPress, Qt::Key_Space, " ");
  EXPECT_EQ(log, (std::vector<std::string>{"key down 32", "key press ' '"}));
  Key(QEvent::KeyRelease, Qt::Key_Space, " ");
  EXPECT_EQ(log, (std::vector<std::string>{"key down 32", "key press ' '", "key up 32", "click"}));
}

// The code names the key and not the character: "a" and "A" both give 65, and only the key press
// line tells them apart. Shift and F5 carry empty text, so they raise no key press.
TEST_F(ButtonTest, KeysRaiseTheirCodeAndOnlyTypingKeysACharacter) {
  const struct {
    int key;
    QString text;
    std::vector<std::string> expected;
  } cases[] = {
      {Qt::Key_A, "a", {"key down 65", "key press 'a'", "key up 65"}},
      {Qt::Key_A, "A", {"key down 65", "key press 'A'", "key up 65"}},
      {Qt::Key_5, "5", {"key down 53", "key press '5'", "key up 53"}},
      {Qt::Key_Shift,
       "",
       {"key down " + std::to_string(Qt::Key_Shift), "key up " + std::to_string(Qt::Key_Shift)}},
      {Qt::Key_F5,
       "",
       {"key down " + std::to_string(Qt::Key_F5), "key up " + std::to_string(Qt::Key_F5)}},
  };
  for (const auto& c : cases) {
    log.clear();
    Key(QEvent::KeyPress, c.key, c.text);
    Key(QEvent::KeyRelease, c.key, c.text);
    EXPECT_EQ(log, c.expected) << c.text.toStdString();
  }
}

// Qt Test makes these events itself and derives the text from the key. The log must equal the one
// from the hand-built events above.
TEST_F(ButtonTest, ARealKeystrokeReachesTheHandlers) {
  QTest::keyClick(&button, Qt::Key_Space);
  EXPECT_EQ(log, (std::vector<std::string>{"key down 32", "key press ' '", "key up 32", "click"}));
}

TEST_F(ButtonTest, AHeldKeyRepeatsKeyDownAndCharacterButReleasesOnce) {
  // The window system sends repeats as release and press pairs, both marked as repeats.
  Key(QEvent::KeyPress, Qt::Key_Space, " ");
  Key(QEvent::KeyRelease, Qt::Key_Space, " ", true);
  Key(QEvent::KeyPress, Qt::Key_Space, " ", true);
  Key(QEvent::KeyRelease, Qt::Key_Space, " ", true);
  Key(QEvent::KeyPress, Qt::Key_Space, " ", true);
  // Only this release is not marked as a repeat, so it alone gives "key up 32" and the click. The
  // three presses each gave a key down and a character.
  Key(QEvent::KeyRelease, Qt::Key_Space, " ");
  EXPECT_EQ(
      log, (std::vector<std::string>{"key down 32", "key press ' '", "key down 32", "key press ' '",
                                     "key down 32", "key press ' '", "key up 32", "click"}));
}

TEST_F(ButtonTest, AFailingHandlerIsShownAndTheOthersStillRun) {
  // The two replaced handlers throw and no longer write to the log, so only the lines of
  // OnKeyPress and OnKeyUp remain. "Down failed" gains a full stop when it is reported; "Click
  // failed." already has one.
  button.OnKeyDown = [](int) { throw core::AppError("Down failed"); };
  button.OnClick = [] { throw core::AppError("Click failed."); };
  Key(QEvent::KeyPress, Qt::Key_Space, " ");
  Key(QEvent::KeyRelease, Qt::Key_Space, " ");
  EXPECT_EQ(log, (std::vector<std::string>{"key press ' '", "key up 32"}));
  EXPECT_EQ(errors.Texts(), (std::vector<QString>{"Down failed.", "Click failed."}));
}

}  // namespace
