#include "widgets/Button.h"

#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMouseEvent>

#include "widgets/ErrorBox.h"

namespace widgets {

Button::Button(const QString& caption, QWidget* parent) : QPushButton(caption, parent) {
  connect(this, &QAbstractButton::clicked, this, [this] { RaiseGuarded(OnClick); });
}

void Button::mousePressEvent(QMouseEvent* event) {
  QPushButton::mousePressEvent(event);
  RaiseGuarded(OnMouseDown);
  event->accept();  // any button is the button's own, not its window's
}

void Button::mouseReleaseEvent(QMouseEvent* event) {
  // The click (on the left button's release over the button) comes before the release itself.
  QPushButton::mouseReleaseEvent(event);
  RaiseGuarded(OnMouseUp);
  event->accept();
}

void Button::keyPressEvent(QKeyEvent* event) {
  // Held keys repeat their key-down and typed character, as a keyboard does.
  RaiseGuarded(OnKeyDown, event->key());
  for (const char32_t character : event->text().toUcs4()) RaiseGuarded(OnKeyPress, character);
  QPushButton::keyPressEvent(event);
}

void Button::keyReleaseEvent(QKeyEvent* event) {
  // The window system interleaves releases with a held key's repeats; a keyboard releases once.
  if (!event->isAutoRepeat()) RaiseGuarded(OnKeyUp, event->key());
  QPushButton::keyReleaseEvent(event);  // a space released here clicks after the key-up
}

void Button::Press() {
  if (heldFromElsewhere_) return;
  heldFromElsewhere_ = true;
  setDown(true);
  RaiseGuarded(OnMouseDown);
  emit clicked(false);  // OnClick, and whoever else follows the clicks
  if (OnWorked) OnWorked();
}

void Button::Release() {
  if (!heldFromElsewhere_) return;
  heldFromElsewhere_ = false;
  setDown(false);
  RaiseGuarded(OnMouseUp);
  if (OnWorked) OnWorked();
}

void Button::contextMenuEvent(QContextMenuEvent* event) {
  if (!OnMenu) {
    QPushButton::contextMenuEvent(event);
    return;
  }
  PopUpMenu(this, OnMenu, event->globalPos());
  event->accept();
}

}  // namespace widgets
