// Moving between the program's own windows keeps it the active application. A test program of its
// own: the window system reports a process active when its first window comes to the front and
// (offscreen) never inactive again, so only a fresh process sees the report this test relies on.
#include <QGuiApplication>
#include <QSignalSpy>
#include <QTest>

#include "tests/app/ShellFixture.h"

namespace apptest {
namespace {

TEST_F(ShellTest, MovingBetweenTheProgramsOwnWindowsKeepsItActive) {
  Start(Mixer::None);
  const std::string path = WriteWav("loop.wav");
  // No window of this process has been in front yet: the program's first window brings the
  // window system's activation report, the one the flag is to follow.
  ASSERT_NE(qGuiApp->applicationState(), Qt::ApplicationActive);
  QSignalSpy reports(qGuiApp, &QGuiApplication::applicationStateChanged);
  QSignalSpy focusMoves(qGuiApp, &QGuiApplication::focusWindowChanged);
  shell_->Show();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&Master()));
  ASSERT_EQ(reports.size(), 1) << "the window system reported no activation";
  RunPendingEvents();
  ASSERT_EQ(shell_->AppActive, 1);

  const auto movesBefore = focusMoves.size();
  PressNew(path);
  ASSERT_EQ(shell_->ModuleList.size(), 1);
  module::TModuleForm* moduleWindow = shell_->ModuleList[0];
  ASSERT_TRUE(QTest::qWaitForWindowActive(moduleWindow));
  RunPendingEvents();
  EXPECT_EQ(shell_->AppActive, 1);

  Master().activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&Master()));
  RunPendingEvents();
  EXPECT_EQ(shell_->AppActive, 1);
  // The focus went to the module window and back, and the window system told of each move...
  EXPECT_GE(focusMoves.size() - movesBefore, 2);
  // ...without any report that the program stopped being the active one.
  for (const QList<QVariant>& report : reports) {
    EXPECT_EQ(report.at(0).value<Qt::ApplicationState>(), Qt::ApplicationActive);
  }
}

}  // namespace
}  // namespace apptest
