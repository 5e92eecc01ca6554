#include "widgets/TrackBar.h"

#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWheelEvent>
#include <algorithm>

#include "widgets/ErrorBox.h"

namespace widgets {

TrackBar::TrackBar(Qt::Orientation orientation, int minimum, int maximum, int position,
                   int tickStep, QWidget* parent)
    : QSlider(orientation, parent) {
  setRange(minimum, maximum);
  setSingleStep(1);
  setPageStep(2);
  setTickPosition(QSlider::TicksBothSides);
  setTickInterval(tickStep);
  // The minimum sits at the top of a vertical slider (Qt puts it at the bottom) and at the left
  // of a horizontal one. The wheel then moves the thumb the way it turns: forward is up / right.
  const bool vertical = orientation == Qt::Vertical;
  setInvertedAppearance(vertical);
  setInvertedControls(vertical);
  SetPosition(position);
  // Each action's value is set before the action's step is reported.
  connect(this, &QAbstractSlider::actionTriggered, this, [this] { actionSeen_ = true; });
}

void TrackBar::SetPosition(int64_t position) {
  const int64_t clamped = std::clamp<int64_t>(position, minimum(), maximum());
  setValue(static_cast<int>(clamped));
}

void TrackBar::ClearSelectionRange() {
  // Qt sliders draw no selection range, so there is nothing to switch off.
}

void TrackBar::WorkTo(int64_t position) {
  SetPosition(position);
  RaiseChange();
}

void TrackBar::contextMenuEvent(QContextMenuEvent* event) {
  if (!OnMenu) {
    QSlider::contextMenuEvent(event);
    return;
  }
  PopUpMenu(this, OnMenu, event->globalPos());
  event->accept();
}

void TrackBar::RaiseChange() {
  RaiseGuarded(OnChange);
}

bool TrackBar::event(QEvent* event) {
  switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick: {
      const bool handled = QSlider::event(event);
      // A press on the thumb starts a drag, one beside it makes a page step towards the pointer;
      // the slider refuses other buttons and presses when its range is empty.
      if (event->isAccepted()) {
        mouseWorking_ = true;
        RaiseChange();
      }
      return handled;
    }
    case QEvent::MouseMove: {
      const bool handled = QSlider::event(event);
      if (mouseWorking_ && isSliderDown()) RaiseChange();  // every step of a drag
      return handled;
    }
    case QEvent::Timer: {
      // The repeat timer of a held press on the groove makes further page steps.
      actionSeen_ = false;
      const bool handled = QSlider::event(event);
      if (actionSeen_ && mouseWorking_) RaiseChange();
      actionSeen_ = false;
      return handled;
    }
    case QEvent::Wheel: {
      auto* wheel = static_cast<QWheelEvent*>(event);
      const bool turned = !wheel->angleDelta().isNull() || !wheel->pixelDelta().isNull();
      QSlider::event(event);
      if (!turned || minimum() == maximum()) return true;
      // A turn at an end is still a step of the user's work, and stays with the slider.
      event->accept();
      RaiseChange();
      return true;
    }
    default:
      return QSlider::event(event);
  }
}

void TrackBar::mouseReleaseEvent(QMouseEvent* event) {
  QSlider::mouseReleaseEvent(event);
  if (mouseWorking_ && event->buttons() == Qt::NoButton) {
    mouseWorking_ = false;
    RaiseChange();  // the end of the work, moved or not
  }
}

void TrackBar::keyPressEvent(QKeyEvent* event) {
  // Keys are mapped here rather than through Qt's inverted-control rules: towards the minimum
  // are Left, Up and PageUp, towards the maximum Right, Down and PageDown, for both orientations.
  int64_t target;
  const int64_t position = value();
  switch (event->key()) {
    case Qt::Key_Left:
    case Qt::Key_Up:
      target = position - singleStep();
      break;
    case Qt::Key_Right:
    case Qt::Key_Down:
      target = position + singleStep();
      break;
    case Qt::Key_PageUp:
      target = position - pageStep();
      break;
    case Qt::Key_PageDown:
      target = position + pageStep();
      break;
    case Qt::Key_Home:
      target = minimum();
      break;
    case Qt::Key_End:
      target = maximum();
      break;
    default:
      QSlider::keyPressEvent(event);
      return;
  }
  event->accept();
  SetPosition(target);
  RaiseChange();  // also when already at the end and nothing moved
}

}  // namespace widgets
