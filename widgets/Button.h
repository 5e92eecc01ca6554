#pragma once

#include <QPushButton>
#include <functional>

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

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;
};

}  // namespace widgets
