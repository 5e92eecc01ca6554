// The error box: its text and caption rules, the collecting seam, the guard, and the real box.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QFileInfo>
#include <QMessageBox>
#include <QScreen>
#include <QStringList>
#include <QTimer>
#include <memory>
#include <stdexcept>

#include "core/AppError.h"
#include "tests/widgets/QtPrinters.h"
#include "widgets/ErrorBox.h"

namespace {

// Only the last character counts, and only a full stop satisfies the rule: "Wait..." stays as it
// is, "bang!" becomes "bang!.", and an empty text becomes a lone full stop. The stop inside '3.'
// does not count because the text goes on after it.
TEST(ErrorBox, AddsAFullStopUnlessTheTextEndsInOne) {
  const struct {
    const char* text;
    const char* shown;
  } cases[] = {{"Division by zero", "Division by zero."},
               {"Cannot open file /tmp/a.wav", "Cannot open file /tmp/a.wav."},
               {"Already ends.", "Already ends."},
               {"Wait...", "Wait..."},
               {"Ends in a bang!", "Ends in a bang!."},
               {"'3.' is not a valid integer value", "'3.' is not a valid integer value."},
               {"", "."}};
  for (const auto& c : cases) EXPECT_EQ(widgets::ErrorBoxText(c.text), c.shown) << c.text;
}

// The directory goes and just the last extension is cut, so "my.loop.player.bin" keeps its inner
// dots. A name without a dot is used whole.
TEST(ErrorBox, CaptionIsTheProgramFileNameWithoutItsExtension) {
  const struct {
    const char* path;
    const char* title;
  } cases[] = {{"/usr/bin/larkspin", "larkspin"},
               {"/opt/larkspin/larkspin.exe", "larkspin"},
               {"/home/u/my.loop.player.bin", "my.loop.player"},
               {"larkspin", "larkspin"}};
  for (const auto& c : cases) EXPECT_EQ(widgets::ProgramTitleFromPath(c.path), c.title) << c.path;

  // This test program has no extension: its caption is its file name.
  EXPECT_EQ(widgets::ErrorBoxCaption(),
            QFileInfo(QCoreApplication::applicationFilePath()).fileName());
  // Needed beside the comparison above, which two empty strings would also pass.
  EXPECT_FALSE(widgets::ErrorBoxCaption().isEmpty());
}

// Collectors nest by scope. The inner one takes "second" alone, and when it is destroyed at the
// end of the block the outer one receives errors again, so it ends up with the first and third.
TEST(ErrorBox, TheInnermostCollectorTakesTheErrors) {
  widgets::ErrorCollector outer;
  widgets::ShowError("first");
  {
    widgets::ErrorCollector inner;
    widgets::ShowError("second");
    EXPECT_EQ(inner.Texts(), std::vector<QString>{"second."});
  }
  widgets::ShowError("third.");
  EXPECT_EQ(outer.Texts(), (std::vector<QString>{"first.", "third."}));
  outer.Clear();
  EXPECT_TRUE(outer.Texts().empty());
}

// AppError and standard exceptions are shown with their own text, while a thrown value that
// carries no message, such as 42, becomes "Unexpected error.". The count of 2 comes from the first
// handler before its throw and from the last one, which runs normally after three failures.
TEST(ErrorBox, TheGuardShowsWhatEndedTheHandler) {
  widgets::ErrorCollector errors;
  int reached = 0;
  widgets::RunGuarded([&] {
    ++reached;
    throw core::DivisionByZero();
    ++reached;  // never runs
  });
  widgets::RunGuarded([&] { throw std::runtime_error("Out of range"); });
  widgets::RunGuarded([&] { throw 42; });
  widgets::RunGuarded([&] { ++reached; });
  EXPECT_EQ(reached, 2);
  EXPECT_EQ(errors.Texts(),
            (std::vector<QString>{"Division by zero.", "Out of range.", "Unexpected error."}));
}

TEST(ErrorBox, WithoutACollectorAModalCriticalBoxWithOneOkButtonIsShown) {
  QString title, text;
  // These starting values differ from the expected ones, so the checks below cannot pass unless a
  // box was really inspected.
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  qsizetype buttons = -1;
  bool ok = false;
  bool modal = false;
  // Answered from inside the box's own event loop, once it is up.
  QTimer poll;
  poll.setInterval(10);
  QObject::connect(&poll, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr) return;
    // Stopping the timer keeps the box from being answered twice and records that it was found: a
    // timer still active after ShowError means no box was seen.
    poll.stop();
    title = box->windowTitle();
    text = box->text();
    icon = box->icon();
    buttons = box->buttons().size();
    ok = box->standardButton(box->buttons().value(0)) == QMessageBox::Ok;
    modal = box->isModal();
    // Ends the box's modal loop, which lets the ShowError call below return.
    box->button(QMessageBox::Ok)->click();
  });
  // Must start before ShowError, which blocks until the box is closed; the timer fires inside that
  // wait.
  poll.start();

  widgets::ShowError("Cannot open file /nowhere/x.wav");

  EXPECT_FALSE(poll.isActive()) << "no box was shown";
  EXPECT_EQ(title, widgets::ErrorBoxCaption());
  EXPECT_EQ(text, "Cannot open file /nowhere/x.wav.");
  EXPECT_EQ(icon, QMessageBox::Critical);
  EXPECT_EQ(buttons, 1);
  EXPECT_TRUE(ok);
  EXPECT_TRUE(modal);
}

// A list of two thousand lines in the box's details leaves a box that fits the screen, and its
// details are all there; the same list in the box's text would not fit.
TEST(ErrorBox, ALongListInTheDetailsFitsTheScreen) {
  QStringList lines;
  for (int i = 0; i < 2000; ++i) {
    lines << QStringLiteral("Cannot open file /samples/set/loop-%1.wav").arg(i);
  }
  const QString list = lines.join(QLatin1Char('\n'));
  const QRect screen = QApplication::primaryScreen()->availableGeometry();

  const std::unique_ptr<QMessageBox> box =
      widgets::MakeErrorBox(QStringLiteral("2000 samples could not be opened"), list);
  // Shown without a modal loop, so the test goes on and can measure the frame once the pending
  // events are processed.
  box->show();
  QApplication::processEvents();
  EXPECT_LE(box->frameGeometry().height(), screen.height());
  EXPECT_LE(box->frameGeometry().width(), screen.width());
  EXPECT_EQ(box->detailedText(), list);
  box->hide();

  // The counter-check: the same 2000 lines as the box's text must be taller than the screen.
  // Otherwise the size checks above would pass for a box of either kind and prove nothing.
  const std::unique_ptr<QMessageBox> listed = widgets::MakeErrorBox(list);
  listed->show();
  QApplication::processEvents();
  EXPECT_GT(listed->frameGeometry().height(), screen.height())
      << "the screen is too tall for this test to tell a box that fits from one that does not";
  listed->hide();
}

// The collecting seam keeps a box's details with its text.
TEST(ErrorBox, TheCollectorKeepsTheDetails) {
  widgets::ErrorCollector errors;
  widgets::ShowError(QStringLiteral("Three samples could not be opened"),
                     QStringLiteral("a\nb\nc"));
  widgets::ShowError(QStringLiteral("Division by zero"));
  // An assertion that stops the test, since the lines below index both entries.
  ASSERT_EQ(errors.Texts().size(), 2u);
  // Texts joins the text, with its full stop added, and the details by a line break, while Details
  // holds the details alone. An error without details still has an empty entry there, so both
  // lists share their indexes.
  EXPECT_EQ(errors.Texts()[0], "Three samples could not be opened.\na\nb\nc");
  EXPECT_EQ(errors.Details()[0], "a\nb\nc");
  EXPECT_EQ(errors.Texts()[1], "Division by zero.");
  EXPECT_EQ(errors.Details()[1], "");
}

}  // namespace
