#pragma once

// The Set window: every module window as a row, in the order of opening, with its waveform,
// playhead, steps, the clock's bars, state and level, and PLAY and PAUSE that work the window's
// own buttons. It reads what it shows at display rate while it is shown, and nothing while it is
// closed. The sound is reached only through the engine.
//
// Keys with the window focused: 1 to 9 and 0 press PLAY of rows 1 to 10, Shift with them PAUSE;
// Up and Down move the selection, Return presses the selected row's PLAY.
//
// Thread rule: UI thread only.

#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <optional>
#include <vector>

#include "setwindow/RowView.h"
#include "setwindow/SetRow.h"

class QLabel;
class QScrollArea;
class QVBoxLayout;

namespace engine {
class SampleEngine;
}
namespace module {
class TModuleForm;
}

namespace setwindow {

class SetWindow : public QWidget {
  Q_OBJECT
 public:
  // The open module windows, in the order of opening.
  using WindowList = std::function<std::vector<module::TModuleForm*>()>;

  static constexpr int kTickMs = 33;  // about 30 readings a second

  SetWindow(engine::SampleEngine& engine, WindowList windows, QWidget* parent = nullptr);

  // What the clock says of a module window; unset: no window follows a clock.
  std::function<ClockView(module::TModuleForm&)> ClockOf;
  // How much of a file being read into a module window has been read, 0 to 1; none while no
  // load runs. Unset: loads are not shown.
  std::function<std::optional<double>(module::TModuleForm&)> LoadProgressOf;
  // Runs for each new row, and again when its number changes (the MIDI layer binds its buttons).
  std::function<void(SetRow& row)> OnRowNumbered;

  // One reading: rows follow the windows that opened and closed, then every row in view is
  // brought up to date. The window's timer runs it while the window is shown.
  void Refresh();

  const std::vector<SetRow*>& Rows() const { return rows_; }
  // The selected row's index, or none.
  std::optional<std::size_t> Selection() const { return selection_; }
  void Select(std::optional<std::size_t> index);
  bool Ticking() const { return timer_.isActive(); }

  // The row a digit key stands for: 1 to 9 are rows 0 to 8, 0 is row 9. With Shift held the
  // window system may report the shifted character instead (on a US layout "!" for 1) or only
  // the key's place (X11 key codes 10 to 19); every one of them is taken.
  static std::optional<std::size_t> RowOfDigitKey(int key, Qt::KeyboardModifiers modifiers,
                                                  quint32 nativeScanCode);

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void FollowWindows();
  RowView ViewOf(module::TModuleForm& form) const;

  engine::SampleEngine& engine_;
  WindowList windows_;
  QScrollArea* scroll_ = nullptr;
  QWidget* list_ = nullptr;
  QVBoxLayout* listLayout_ = nullptr;
  QLabel* empty_ = nullptr;
  std::vector<SetRow*> rows_;
  std::optional<std::size_t> selection_;
  QTimer timer_;
};

}  // namespace setwindow
