// A module window that follows the clock, driven as the user drives it: the context menu's
// "Follow the clock", STEP typed, PLAY and PAUSE clicked. What it shows follows the tempo
// calculator; what plays is the exact rate of the clock's tempo, launched on the boundaries.

#include <QMenu>

#include "engine/ClockControl.h"
#include "tests/module/ModuleTestKit.h"
#include "widgets/Form.h"

namespace {

using engine::LoopState;
using moduletest::ModuleWindow;

// The window's display-rate tick, as its timer would run it.
void Tick(ModuleWindow& w) {
  auto* timer = w.form->findChild<widgets::Timer*>();
  ASSERT_NE(timer, nullptr);
  ASSERT_TRUE(timer->IsActive()) << "a following window keeps its tick running";
  timer->OnTimer();
}

// The ramp's source frames per output frame over 1000 rendered frames, in Hz.
double RateHeard(ModuleWindow& w) {
  const moduletest::Rendered r = w.Render(2001);
  return (ModuleWindow::RampFrame(r.left, 2000) - ModuleWindow::RampFrame(r.left, 1000)) / 1000.0 *
         moduletest::DeviceRate;
}

// A ramp of 32000 frames (720 ms by the length rule) in a window that follows with STEP 4.
void FollowWithFourSteps(ModuleWindow& w) {
  w.LoadRamp(32000);
  ModuleWindow::TypeOver(w.form->StepE, QStringLiteral("4"));
  w.form->FollowAction->trigger();
  ASSERT_TRUE(w.form->FollowsClock);
}

TEST(FollowClockMenu, TheWindowsContextMenuHoldsFollowTheClockCheckable) {
  ModuleWindow w;
  QMenu menu;
  w.form->FillContextMenu(menu);
  QAction* follow = nullptr;
  for (QAction* action : menu.actions()) {
    if (action->text() == QStringLiteral("Follow the clock")) follow = action;
  }
  ASSERT_NE(follow, nullptr);
  EXPECT_TRUE(follow->isCheckable());
  EXPECT_FALSE(follow->isChecked());
}

// The clock's tempo, rounded, goes into BPM through its handler: TIME and PITCH as the
// calculator computes them, while the loop plays at the exact rate (32000 frames in 4 beats).
TEST(FollowClockFields, BpmShowsTheClocksTempoAndTheLoopPlaysItsExactRate) {
  ModuleWindow w;
  FollowWithFourSteps(w);
  EXPECT_EQ(w.form->BpmE->Text(), QStringLiteral("120"));
  EXPECT_EQ(w.form->TimeE->Text(), QStringLiteral("2000"));    // 60000 div 120 x 4
  EXPECT_EQ(w.form->PitchE->Text(), QStringLiteral("15876"));  // 720 x 44100 div 2000
  QTest::mouseClick(w.form->Play, Qt::LeftButton);
  EXPECT_TRUE(w.engine.Clock.Running()) << "PLAY with the clock stopped starts it";
  EXPECT_NEAR(RateHeard(w), 16000.0, 1.0);

  w.engine.Clock.SetTempo(97.3);
  w.Render(256);
  Tick(w);
  EXPECT_EQ(w.form->BpmE->Text(), QStringLiteral("97"));
  EXPECT_EQ(w.form->TimeE->Text(), QStringLiteral("2472"));    // 618 x 4
  EXPECT_EQ(w.form->PitchE->Text(), QStringLiteral("12844"));  // 720 x 44100 div 2472
  EXPECT_NEAR(RateHeard(w), 32000.0 * 97.3 / 240.0, 1.0);
}

TEST(FollowClockFields, AWindowThatStopsFollowingPlaysOnAtTheRateItsPitchShows) {
  ModuleWindow w;
  FollowWithFourSteps(w);
  QTest::mouseClick(w.form->Play, Qt::LeftButton);
  w.Render(4096);
  w.form->FollowAction->trigger();
  EXPECT_FALSE(w.form->FollowsClock);
  EXPECT_TRUE(w.engine.State(w.form->SlotIndex)->playing);
  EXPECT_NEAR(RateHeard(w), 15876.0, 1.0);
}

// While the clock runs PLAY waits for the next bar and blinks; a second press calls it off.
TEST(FollowClockLaunch, PlayWaitsForTheBarBlinksAndASecondPressCallsItOff) {
  ModuleWindow w;
  FollowWithFourSteps(w);
  w.engine.Clock.Start();
  w.Render(30000);
  QTest::mouseClick(w.form->Play, Qt::LeftButton);
  EXPECT_TRUE(w.form->Playing);
  EXPECT_EQ(w.engine.Clock.Loop(w.form->SlotIndex).state, LoopState::WaitingLaunch);
  bool litSeen = false;
  bool darkSeen = false;
  for (int i = 0; i < 8; ++i) {
    Tick(w);
    (w.form->PlayLit() ? litSeen : darkSeen) = true;
  }
  EXPECT_TRUE(litSeen && darkSeen) << "PLAY's light blinks while the launch waits";
  QTest::mouseClick(w.form->Play, Qt::LeftButton);
  EXPECT_FALSE(w.form->Playing);
  w.Render(88200);
  EXPECT_EQ(w.engine.Clock.Loop(w.form->SlotIndex).state, LoopState::Stopped);
  EXPECT_FALSE(w.engine.State(w.form->SlotIndex)->playing);

  // Launched again, it starts on bar 3; PAUSE then waits for bar 4 and the loop stops there.
  QTest::mouseClick(w.form->Play, Qt::LeftButton);
  w.Render(60000);  // to frame 178200, bar 3
  EXPECT_EQ(w.engine.Clock.Loop(w.form->SlotIndex).state, LoopState::Playing);
  Tick(w);
  EXPECT_TRUE(w.form->PlayLit());
  QTest::mouseClick(w.form->Pause, Qt::LeftButton);
  EXPECT_EQ(w.engine.Clock.Loop(w.form->SlotIndex).state, LoopState::WaitingStop);
  w.Render(88200);
  EXPECT_EQ(w.engine.Clock.Loop(w.form->SlotIndex).state, LoopState::Paused);
  EXPECT_FALSE(w.form->Playing);
}

}  // namespace
