// The Set window on the shell with an offline sound device: rows that follow the module windows,
// waveforms drawn from the samples' peaks, playheads where the rendered frames put them, the
// keys, a waiting launch from the clock's inputs, the meter, and the window in a saved set.
#include <QAction>
#include <QImage>
#include <QLabel>
#include <QTest>
#include <chrono>
#include <cmath>
#include <functional>
#include <thread>

#include "app/SetDialogs.h"
#include "app/SetSession.h"
#include "setwindow/SetWindow.h"
#include "tests/app/ShellFixture.h"

namespace apptest {
namespace {

using setwindow::SetRow;
using setwindow::SetWindow;
using setwindow::WaveView;

class SetWindowTest : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    Start(Mixer::None);
  }

  SetWindow& Window() { return shell_->SetWindow(); }

  // Opens a module window by NEW for a file of the given samples.
  module::TModuleForm* Open(const std::string& name, const std::vector<uint8_t>& wav) {
    const std::string path = files_.File(name);
    EXPECT_TRUE(testsupport::WriteFileBytes(path, wav));
    PressNew(path);
    return shell_->ModuleList.isEmpty() ? nullptr : shell_->ModuleList.last().data();
  }
  module::TModuleForm* OpenTone(const std::string& name, uint32_t frames = 44100) {
    return Open(name,
                testsupport::CanonicalWav({}, testsupport::SineStereo16(441, 44100, frames, 0.5)));
  }

  void ShowSetWindow() {
    shell_->ShowSetWindow();
    RunPendingEvents();
  }

  // The rows' numbers and names, from the top of the window down; a row shown out of its place
  // in the list is named there.
  std::vector<std::string> RowNames() {
    RunPendingEvents();  // the list laid out again
    std::vector<std::string> names;
    int lastTop = -1;
    for (SetRow* row : Window().Rows()) {
      names.push_back(
          QString("%1 %2").arg(row->Number()).arg(row->NameButton->toolTip()).toStdString());
      if (row->y() <= lastTop) names.back() += " (shown above the row before it)";
      lastTop = row->y();
    }
    return names;
  }

  // Readings until the row's waveform has been made on the engine's thread.
  bool WaitForWaveforms() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      Window().Refresh();
      bool all = true;
      for (SetRow* row : Window().Rows()) all = all && !row->Wave->Columns().empty();
      if (all) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  void Render(uint32_t frames) {
    std::vector<float> out(std::size_t{frames} * 2);
    shell_->Engine.SoundDevice->Render(out.data(), frames);
  }

  static QImage Grab(QWidget* widget) { return widget->grab().toImage(); }

  // The columns of the grab that hold the playhead's colour on the middle row.
  static std::vector<int> PlayheadColumns(const QImage& image) {
    std::vector<int> columns;
    const int y = image.height() / 2;
    for (int x = 0; x < image.width(); ++x) {
      if (QColor(image.pixel(x, y)) == WaveView::PlayheadColour()) columns.push_back(x);
    }
    return columns;
  }
};

TEST_F(SetWindowTest, RowsFollowTheModuleWindowsInTheOrderOfOpening) {
  ShowSetWindow();
  EXPECT_TRUE(Window().Rows().empty());
  EXPECT_EQ(Window().windowTitle(), QStringLiteral("Set"));
  module::TModuleForm* a = OpenTone("a.wav");
  module::TModuleForm* b = OpenTone("b.wav");
  OpenTone("c.wav");
  Window().Refresh();
  EXPECT_EQ(RowNames(), (std::vector<std::string>{"1 a.wav", "2 b.wav", "3 c.wav"}));
  EXPECT_EQ(Window().Rows()[0]->Form(), a);

  b->close();
  RunPendingEvents();
  Window().Refresh();
  EXPECT_EQ(RowNames(), (std::vector<std::string>{"1 a.wav", "2 c.wav"}));
  OpenTone("d.wav");
  a->close();
  RunPendingEvents();
  Window().Refresh();
  EXPECT_EQ(RowNames(), (std::vector<std::string>{"1 c.wav", "2 d.wav"}));

  // A failed opening leaves no row.
  PressNew(files_.File("missing.wav"));
  errors_.Texts();
  Window().Refresh();
  EXPECT_EQ(Window().Rows().size(), 2u);
  // The window's timer does the same at display rate while it is shown, and stops when it closes.
  OpenTone("e.wav");
  QTRY_COMPARE_WITH_TIMEOUT(Window().Rows().size(), std::size_t{3}, 2000);
  EXPECT_TRUE(Window().Ticking());
  Window().close();
  EXPECT_FALSE(Window().Ticking());
}

TEST_F(SetWindowTest, ClickingANameBringsItsWindowForward) {
  module::TModuleForm* a = OpenTone("a.wav");
  OpenTone("b.wav");
  ShowSetWindow();
  a->hide();  // as if minimised
  QTest::mouseClick(Window().Rows()[0]->NameButton, Qt::LeftButton);
  EXPECT_TRUE(a->isVisible());
}

struct WaveFixture {
  const char* name;
  uint16_t channels;
  uint32_t frames;
  std::function<double(uint32_t frame, uint16_t channel)> value;
};

TEST_F(SetWindowTest, TheWaveformIsDrawnFromTheSamplesOwnPeaks) {
  const WaveFixture fixtures[] = {
      {"silence", 2, 44100, [](uint32_t, uint16_t) { return 0.0; }},
      {"square wave", 2, 44100,
       [](uint32_t i, uint16_t) { return (i / 2205) % 2 == 0 ? 0.8 : -0.8; }},
      {"ramp", 1, 44100, [](uint32_t i, uint16_t) { return -0.9 + 1.8 * i / 44100.0; }},
      {"mono", 1, 30000, [](uint32_t i, uint16_t) { return 0.6 * std::sin(i * 0.0005); }},
      {"stereo", 2, 30000,
       [](uint32_t i, uint16_t c) { return c == 0 ? 0.7 * i / 30000.0 : -0.3; }},
  };
  for (const WaveFixture& f : fixtures) {
    std::vector<uint8_t> data;
    for (uint32_t i = 0; i < f.frames; ++i) {
      for (uint16_t c = 0; c < f.channels; ++c) {
        testsupport::PutLe(data, static_cast<uint32_t>(std::lround(f.value(i, c) * 32767.0)), 2);
      }
    }
    Open(std::string(f.name) + ".wav", testsupport::CanonicalWav({1, f.channels, 44100, 16}, data));
  }
  ShowSetWindow();
  Window().resize(1200, 900);
  RunPendingEvents();
  ASSERT_TRUE(WaitForWaveforms()) << "no waveform came from the engine";

  for (std::size_t r = 0; r < std::size(fixtures); ++r) {
    const WaveFixture& f = fixtures[r];
    SCOPED_TRACE(f.name);
    WaveView* wave = Window().Rows()[r]->Wave;
    const int width = wave->width();
    ASSERT_GT(width, 100);
    const std::vector<engine::PeakSpan>& columns = wave->Columns();
    ASSERT_EQ(columns.size(), static_cast<std::size_t>(width));
    // Each column spans the lowest and highest sample of the frames under it (to the
    // waveform's 256-frame resolution).
    const uint32_t bin = wave->Waveform()->BinFrames();
    for (int x = 0; x < width; ++x) {
      const uint64_t first = uint64_t(x) * f.frames / width / bin * bin;
      const uint64_t end =
          std::min<uint64_t>(((uint64_t(x + 1) * f.frames / width - 1) / bin + 1) * bin, f.frames);
      double low = 1.0, high = -1.0;
      for (uint64_t i = first; i < end; ++i) {
        for (uint16_t c = 0; c < f.channels; ++c) {
          const double v = std::round(f.value(static_cast<uint32_t>(i), c) * 32767.0) / 32768.0;
          low = std::min(low, v);
          high = std::max(high, v);
        }
      }
      ASSERT_NEAR(columns[x].low, low, 1e-6) << "column " << x;
      ASSERT_NEAR(columns[x].high, high, 1e-6) << "column " << x;
    }
    // And that is what is drawn: in each column the wave reaches from its high to its low.
    const QImage image = Grab(wave);
    const double middle = (image.height() - 1) / 2.0;
    const double half = middle - 1.0;
    for (int x = 3; x < width; x += 7) {  // clear of the playhead at the start
      int top = -1, bottom = -1;
      for (int y = 0; y < image.height(); ++y) {
        const QColor pixel(image.pixel(x, y));
        if (pixel.red() > 80 && pixel.blue() > 100) {  // the wave's grey, not the background
          if (top < 0) top = y;
          bottom = y;
        }
      }
      EXPECT_EQ(top, std::lround(middle - columns[x].high * half)) << "column " << x;
      EXPECT_EQ(bottom, std::lround(middle - columns[x].low * half)) << "column " << x;
    }
  }

  // Worked out once per size: readings do not, a new width does.
  WaveView* wave = Window().Rows()[0]->Wave;
  const int made = wave->ColumnsMade();
  for (int i = 0; i < 10; ++i) Window().Refresh();
  EXPECT_EQ(wave->ColumnsMade(), made);
  Window().resize(900, 900);
  RunPendingEvents();
  EXPECT_EQ(wave->ColumnsMade(), made + 1);
  EXPECT_EQ(wave->Columns().size(), static_cast<std::size_t>(wave->width()));
}

TEST_F(SetWindowTest, ThePlayheadStandsWhereTheRenderedFramesPutIt) {
  module::TModuleForm* form = OpenTone("loop.wav", 44100);
  ShowSetWindow();
  ASSERT_TRUE(WaitForWaveforms());
  SetRow* row = Window().Rows()[0];
  QTest::mouseClick(row->Play, Qt::LeftButton);
  EXPECT_TRUE(form->Playing) << "the row's PLAY is the window's PLAY";
  const int width = row->Wave->width();
  uint32_t rendered = 0;
  for (uint32_t frames : {0u, 11025u, 9000u, 30000u, 22050u}) {
    Render(frames);
    rendered = (rendered + frames) % 44100;
    Window().Refresh();
    const int expected = static_cast<int>(uint64_t{rendered} * width / 44100);
    SCOPED_TRACE(rendered);
    EXPECT_EQ(row->Wave->PlayheadX(), expected);
    const std::vector<int> drawn = PlayheadColumns(Grab(row->Wave));
    ASSERT_FALSE(drawn.empty()) << "no playhead drawn";
    // Three columns wide, centred on its own (cut at the edges).
    EXPECT_EQ(drawn.front(), std::max(0, expected - 1));
    EXPECT_EQ(drawn.back(), std::min(width - 1, expected + 1));
    EXPECT_LE(drawn.size(), 3u);
  }
  EXPECT_EQ(row->State(), setwindow::RowState::Playing);
  EXPECT_EQ(row->StateLabel->text(), QStringLiteral("PLAYING"));
  EXPECT_NEAR(row->Meter->ShownLeft(), 0.5, 0.01) << "the row's own level";

  // PAUSE: the playhead stays where the loop stopped; PLAY starts it from the beginning.
  QTest::mouseClick(row->Pause, Qt::LeftButton);
  Render(4410);
  Window().Refresh();
  EXPECT_EQ(row->State(), setwindow::RowState::Paused);
  EXPECT_EQ(row->Wave->PlayheadX(), static_cast<int>(uint64_t{rendered} * width / 44100));
  QTest::mouseClick(row->Play, Qt::LeftButton);
  Window().Refresh();
  EXPECT_EQ(row->Wave->PlayheadX(), 0);
}

// Only the rows in view are read: with thousands of windows, reading every row at display rate
// took the whole UI thread. A row scrolled into view shows where its loop is at the next reading.
TEST_F(SetWindowTest, OnlyTheRowsInViewAreReadAndARowScrolledIntoViewCatchesUp) {
  std::vector<module::TModuleForm*> forms;
  for (int i = 0; i < 16; ++i) forms.push_back(OpenTone("loop" + std::to_string(i) + ".wav"));
  ShowSetWindow();
  for (module::TModuleForm* form : forms) form->Play->click();
  Render(11025);  // a quarter of each loop
  Window().Refresh();
  const std::vector<SetRow*>& rows = Window().Rows();
  ASSERT_EQ(rows.size(), forms.size());
  const auto inView = [&](const SetRow* row) {
    return !row->visibleRegion().isEmpty();  // what the window system would draw of it
  };
  ASSERT_TRUE(inView(rows.front()));
  ASSERT_FALSE(inView(rows.back())) << "the window shows every row; the test needs more";
  const int width = rows.front()->Wave->width();
  const auto column = [width](uint32_t frame) {
    return static_cast<int>(uint64_t{frame} * width / 44100);
  };
  EXPECT_EQ(rows.front()->Wave->PlayheadX(), column(11025));
  // Read once, at the start, when the window was shown before its rows were laid out.
  EXPECT_EQ(rows.back()->Wave->PlayheadX(), column(0)) << "a row out of view was read";

  // The last row brought into view by the selection, the first one out of it.
  Window().Select(rows.size() - 1);
  RunPendingEvents();
  ASSERT_TRUE(inView(rows.back()));
  ASSERT_FALSE(inView(rows.front()));
  Render(11025);
  Window().Refresh();
  EXPECT_EQ(rows.back()->Wave->PlayheadX(), column(22050));
  EXPECT_EQ(rows.front()->Wave->PlayheadX(), column(11025)) << "a row out of view was read";
}

TEST_F(SetWindowTest, DigitsPlayAndPauseTheirRowsAndArrowsMoveTheSelection) {
  module::TModuleForm* forms[3] = {OpenTone("a.wav"), OpenTone("b.wav"), OpenTone("c.wav")};
  ShowSetWindow();
  const auto playing = [&forms] {
    std::string out;
    for (module::TModuleForm* f : forms) out += f->Playing ? 'P' : '-';
    return out;
  };
  QTest::keyClick(&Window(), Qt::Key_2);
  EXPECT_EQ(playing(), "-P-");
  QTest::keyClick(&Window(), Qt::Key_3);
  EXPECT_EQ(playing(), "-PP");
  QTest::keyClick(&Window(), Qt::Key_2, Qt::ShiftModifier);
  EXPECT_EQ(playing(), "--P");
  QTest::keyClick(&Window(), Qt::Key_0);  // row 10 is not there
  QTest::keyClick(&Window(), Qt::Key_5);
  EXPECT_EQ(playing(), "--P");

  // The keys work the window's own PLAY: it starts the loop again from its beginning.
  Render(10000);
  Window().Refresh();
  EXPECT_GT(Window().Rows()[2]->Wave->PlayheadX(), 0);
  QTest::keyClick(&Window(), Qt::Key_3);
  EXPECT_EQ(shell_->Engine.State(forms[2]->SlotIndex)->positionFrame, 0u);

  EXPECT_FALSE(Window().Selection().has_value());
  QTest::keyClick(&Window(), Qt::Key_Down);
  QTest::keyClick(&Window(), Qt::Key_Down);
  EXPECT_EQ(Window().Selection(), std::size_t{1});
  EXPECT_TRUE(Window().Rows()[1]->Selected());
  QTest::keyClick(&Window(), Qt::Key_Return);
  EXPECT_EQ(playing(), "-PP");
  QTest::keyClick(&Window(), Qt::Key_Up);
  QTest::keyClick(&Window(), Qt::Key_Up);
  QTest::keyClick(&Window(), Qt::Key_Return);
  EXPECT_EQ(playing(), "PPP");
  QTest::keyClick(&Window(), Qt::Key_1, Qt::ShiftModifier);
  EXPECT_EQ(playing(), "-PP");

  // The selection stays with its window when a row above it goes.
  QTest::keyClick(&Window(), Qt::Key_Down);
  QTest::keyClick(&Window(), Qt::Key_Down);
  forms[0]->close();
  RunPendingEvents();
  Window().Refresh();
  EXPECT_EQ(Window().Selection(), std::size_t{1});
  EXPECT_EQ(Window().Rows()[1]->Form(), forms[2]);
}

TEST_F(SetWindowTest, AWaitingLaunchShowsWhereItFallsAndTheBeatsLeft) {
  module::TModuleForm* form = OpenTone("loop.wav");
  form->StepE->SetText("8");
  setwindow::ClockView clock;
  clock.following = true;
  clock.beatsPerBar = 4;
  clock.loopBeats = 8;
  clock.waiting = setwindow::ClockView::Waiting::Launch;
  clock.waitingAt = 0.5;
  clock.beatsLeft = 2.25;
  Window().ClockOf = [&clock](module::TModuleForm&) { return clock; };
  ShowSetWindow();
  ASSERT_TRUE(WaitForWaveforms());
  SetRow* row = Window().Rows()[0];
  const int width = row->Wave->width();
  EXPECT_EQ(row->State(), setwindow::RowState::Waiting);
  EXPECT_EQ(row->StateLabel->text(), QStringLiteral("WAITING"));
  EXPECT_EQ(row->WaitingLabel->text(), QStringLiteral("starts in 3 beats"));
  EXPECT_EQ(row->Wave->WaitingX(), width / 2);
  // STEP's 8 steps as ticks, the clock's two bars of 4 beats as lines.
  ASSERT_EQ(row->Wave->StepXs().size(), 8u);
  EXPECT_EQ(row->Wave->StepXs()[4], width * 4 / 8);
  EXPECT_EQ(row->Wave->BarXs(), (std::vector<int>{0, width / 2}));
  // The mark is drawn there, in its own colour.
  const QImage image = Grab(row->Wave);
  EXPECT_EQ(QColor(image.pixel(width / 2, image.height() / 2)), WaveView::WaitingColour());
  EXPECT_NE(QColor(image.pixel(width / 4, image.height() / 2)), WaveView::WaitingColour());
  EXPECT_NE(QColor(image.pixel(width / 8, 1)), QColor(image.pixel(width / 8 + 3, 1)))
      << "a step's tick at the top edge";

  clock.beatsLeft = 0.5;
  Window().Refresh();
  EXPECT_EQ(row->WaitingLabel->text(), QStringLiteral("starts in 1 beat"));
  clock.waiting = setwindow::ClockView::Waiting::None;
  QTest::mouseClick(row->Play, Qt::LeftButton);
  Window().Refresh();
  EXPECT_EQ(row->State(), setwindow::RowState::Playing);
  EXPECT_TRUE(row->WaitingLabel->text().isEmpty());
  EXPECT_EQ(row->Wave->WaitingX(), -1);
}

// The same with the program's own clock: a following loop launched in bar 1 waits for bar 2.
TEST_F(SetWindowTest, AWaitingLaunchOnTheRealClockShowsItsBeatsLeftAndWhereItFalls) {
  module::TModuleForm* form = OpenTone("loop.wav");
  form->StepE->SetText("8");
  form->FollowAction->trigger();
  ASSERT_TRUE(form->FollowsClock);
  engine::SampleEngine& engine = shell_->Engine;
  engine.Clock.SetTempo(120.0);  // 22050 frames a beat at 44100 Hz
  engine.Clock.SetBeatsPerBar(4);
  engine.Clock.SetQuantize(engine::Quantize::Bar);
  engine.Clock.Start();
  Render(30000);  // beat 1.36 of bar 1
  ShowSetWindow();
  ASSERT_TRUE(WaitForWaveforms());
  SetRow* row = Window().Rows()[0];
  EXPECT_NE(row->State(), setwindow::RowState::Waiting) << "a loop that never launched";

  ASSERT_EQ(engine.Clock.Launch(form->SlotIndex), engine::SlotResult::Done);
  Render(256);  // the mixer places the launch on the bar
  Window().Refresh();
  const int width = row->Wave->width();
  EXPECT_EQ(row->State(), setwindow::RowState::Waiting);
  EXPECT_EQ(row->StateLabel->text(), QStringLiteral("WAITING"));
  // 88200 - 30256 frames: 2.63 beats, shown as the 3 beats still to come.
  EXPECT_EQ(row->WaitingLabel->text(), QStringLiteral("starts in 3 beats"));
  // Bar 2 is beat 4 of the loop's 8: half way along its waveform.
  EXPECT_EQ(row->Wave->WaitingX(), width / 2);
  EXPECT_EQ(row->Wave->BarXs(), (std::vector<int>{0, width / 2}));

  Render(22050);  // one beat on: 1.63 left
  Window().Refresh();
  EXPECT_EQ(row->WaitingLabel->text(), QStringLiteral("starts in 2 beats"));
  Render(44100);  // past bar 2: the loop plays
  Window().Refresh();
  EXPECT_EQ(row->State(), setwindow::RowState::Playing);
  EXPECT_TRUE(row->WaitingLabel->text().isEmpty());
  EXPECT_EQ(row->Wave->WaitingX(), -1);
}

TEST_F(SetWindowTest, ALoadShowsItsProgressOnceItHasTakenAWhile) {
  module::TModuleForm* form = OpenTone("loop.wav");
  std::optional<double> progress = 0.25;
  Window().LoadProgressOf = [&progress](module::TModuleForm&) { return progress; };
  ShowSetWindow();
  SetRow* row = Window().Rows()[0];
  EXPECT_NE(row->State(), setwindow::RowState::Loading) << "a short load shows nothing";
  QTest::qWait(setwindow::kShowLoadingAfterMs + 50);
  Window().Refresh();
  EXPECT_EQ(row->State(), setwindow::RowState::Loading);
  EXPECT_EQ(row->StateLabel->text(), QStringLiteral("LOADING"));
  EXPECT_EQ(row->WaitingLabel->text(), QStringLiteral("25 %"));
  progress.reset();
  Window().Refresh();
  EXPECT_EQ(row->State(), setwindow::RowState::Stopped);
  EXPECT_TRUE(row->WaitingLabel->text().isEmpty());
  EXPECT_EQ(row->Form(), form);
}

TEST_F(SetWindowTest, TheMasterWindowsSetAndCtrlLOpenIt) {
  module::TModuleForm* form = OpenTone("a.wav");
  ASSERT_NE(shell_->SetWindowAction, nullptr);
  EXPECT_TRUE(Master().actions().contains(shell_->SetWindowAction));
  EXPECT_EQ(shell_->SetWindowAction->text(), QStringLiteral("Set"));
  EXPECT_EQ(shell_->SetWindowAction->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_L));
  EXPECT_EQ(shell_->SetWindowAction->shortcutContext(), Qt::ApplicationShortcut)
      << "Ctrl+L works in every window";
  EXPECT_EQ(shell_->SetWindowIfMade(), nullptr) << "made only when first asked for";
  shell_->Show();
  form->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(form));
  QTest::keyClick(form, Qt::Key_L, Qt::ControlModifier);
  RunPendingEvents();
  ASSERT_NE(shell_->SetWindowIfMade(), nullptr);
  EXPECT_TRUE(Window().isVisible());
  EXPECT_EQ(Window().Rows().size(), 1u);
}

TEST_F(SetWindowTest, TheSetWindowComesBackWithASavedSet) {
  app::SetSession sets(*shell_);
  OpenTone("a.wav");
  ShowSetWindow();
  Window().move(120, 80);
  Window().resize(850, 330);
  RunPendingEvents();
  const QPoint place = Window().pos();
  const std::string setPath = files_.File("gig.larkspin");
  sets.SaveSetTo(QString::fromStdString(setPath));
  ASSERT_TRUE(errors_.Texts().empty());

  Window().move(300, 300);
  Window().resize(700, 200);
  Window().close();
  sets.OpenSet(QString::fromStdString(setPath));
  shell_->FinishOpenings();  // the set's windows open through the event loop
  RunPendingEvents();
  EXPECT_TRUE(Window().isVisible());
  EXPECT_EQ(Window().pos(), place);
  EXPECT_EQ(Window().size(), QSize(850, 330));
  EXPECT_EQ(Window().Rows().size(), 1u) << "the row of the set's own window";

  // Saved closed, it opens closed; a set without it leaves the window as it is.
  Window().close();
  sets.SaveSetTo(QString::fromStdString(setPath));
  ShowSetWindow();
  sets.OpenSet(QString::fromStdString(setPath));
  shell_->FinishOpenings();
  EXPECT_FALSE(Window().isVisible());
  const std::string older = files_.File("older.larkspin");
  ASSERT_TRUE(testsupport::WriteFileBytes(
      older, std::vector<uint8_t>{'{', '"', 'f', 'o', 'r', 'm', 'a', 't', '"', ':', '"', 'l', 'a',
                                  'r', 'k', 's', 'p', 'i', 'n', '-', 's', 'e', 't', '"', ',', '"',
                                  'v', 'e', 'r', 's', 'i', 'o', 'n', '"', ':', '1', ',', '"', 'm',
                                  'o', 'd', 'u', 'l', 'e', 's', '"', ':', '[', ']', '}'}));
  ShowSetWindow();
  sets.OpenSet(QString::fromStdString(older));
  shell_->FinishOpenings();
  EXPECT_TRUE(Window().isVisible());
  EXPECT_TRUE(errors_.Texts().empty());
}

}  // namespace
}  // namespace apptest
