#pragma once

#include <QSlider>
#include <cstdint>
#include <functional>

#include "widgets/ControlMenu.h"

namespace widgets {

// A slider whose change handler runs only when the user works it (mouse, keyboard, wheel), on
// every step, the end of a drag included, even when the position did not change. Setting the
// position from code clamps it into the range and raises nothing. Vertical sliders have their
// minimum at the top; arrow keys move 1, page keys 2; ticks on both sides every tick step,
// counted from the minimum.
class TrackBar : public QSlider {
  Q_OBJECT
 public:
  TrackBar(Qt::Orientation orientation, int minimum, int maximum, int position, int tickStep,
           QWidget* parent = nullptr);

  int32_t Position() const { return value(); }
  void SetPosition(int64_t position);  // clamped, silent

  // The slider draws no selection range (a Qt slider has none to show); kept as a named step of
  // window creation.
  void ClearSelectionRange();

  std::function<void()> OnChange;  // runs inside the error guard

  // Works the slider as a key does: the position set (clamped), then the change event raised,
  // moved or not. For controls worked from elsewhere (a MIDI controller).
  void WorkTo(int64_t position);

  // The context menu's contents; no menu opens without it.
  MenuFiller OnMenu;

 protected:
  bool event(QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  void RaiseChange();

  bool mouseWorking_ = false;  // from a press the slider took until its release
  bool actionSeen_ = false;    // a slider action ran during the event being handled
};

}  // namespace widgets
