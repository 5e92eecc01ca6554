#pragma once

#include <QPushButton>
#include <functional>

#include "widgets/ControlMenu.h"

namespace widgets {

// A push button that reports its click and, for the buttons that need them, its raw mouse and key
// events. Key codes are Qt key codes (the space key is 32). Every handler runs inside the error
// guard. Any mouse button counts.
class Button : public QPushButton {
  Q_OBJECT
 public:
  explicit Button(const QString& caption, QWidget* parent = nullptr);

  std::function<void()> OnClick;
  std::function<void()> OnMouseDown;
  std::function<void()> OnMouseUp;
  std::function<void(int key)> OnKeyDown;
  std::function<void(int key)> OnKeyUp;
  std::function<void(char32_t character)> OnKeyPress;  // after OnKeyDown, for keys that type

  // Works the button from elsewhere (a MIDI controller): Press holds it down and runs the mouse's
  // press and then the click (the clicked signal), so buttons that act on a click act at once;
  // Release lets it up and runs the mouse's release. A press while held, or a release while up,
  // does nothing.
  void Press();
  void Release();
  // Runs after every Press and Release from elsewhere, when its handlers have ended.
  std::function<void()> OnWorked;

  // The context menu's contents; no menu opens without it.
  MenuFiller OnMenu;

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  bool heldFromElsewhere_ = false;
};

}  // namespace widgets
