#pragma once

#include <QFont>
#include <QFrame>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QTimer>
#include <QWidget>
#include <functional>

#include "widgets/ControlMenu.h"

namespace widgets {

enum class GothicFace { Proportional, FixedPitch };  // IPAPGothic / IPAGothic, else a similar face

// A Gothic font of the given pixel height; falls back to a comparable face when missing.
QFont GothicFont(GothicFace face, int pixelSize);

// The program's icon, shared by every window, painted at any size; WriteProgramIconPng saves one
// size as a PNG file (for the installed desktop icon) and says whether it could.
QIcon ProgramIcon();
QImage ProgramIconImage(int size);
bool WriteProgramIconPng(const QString& path, int size);

// Keeps a top-level window's title, as the window system shows it, exactly the widget's caption:
// on X11 both WM_NAME and _NET_WM_NAME (Qt would append the application's display name to the
// latter and drop a "[*]" from both). Elsewhere it does nothing.
void KeepExactCaption(QWidget* window);

// A top-level window with a fixed client area and a single fixed border, placed by the window
// system, at the window font (proportional Gothic, 12 px) and with the program's icon; its caption
// is shown exactly as given (KeepExactCaption).
class Form : public QWidget {
  Q_OBJECT
 public:
  Form(const QString& caption, int clientWidth, int clientHeight, QWidget* parent = nullptr);

  // What the window's context menu (on its panels and labels) holds after the window's own
  // actions (its shortcuts' commands), below a separator; no menu opens with neither.
  MenuFiller OnMenu;
  // The menu a right click on the window shows: its actions, then what OnMenu adds.
  void FillContextMenu(QMenu& menu);

 protected:
  void contextMenuEvent(QContextMenuEvent* event) override;
};

// A panel with a raised bevel and no caption.
class Panel : public QFrame {
  Q_OBJECT
 public:
  Panel(QWidget* parent, int left, int top, int width, int height);
};

// A label that takes no focus, at an absolute place and size.
class Label : public QLabel {
  Q_OBJECT
 public:
  Label(const QString& caption, QWidget* parent, int left, int top, int width, int height,
        const QFont& font);
};

// A repeating timer whose handler runs inside the error guard. It is made stopped; Start runs it.
class Timer : public QObject {
  Q_OBJECT
 public:
  Timer(int intervalMs, QObject* parent = nullptr);
  void Start() { timer_.start(); }
  void Stop() { timer_.stop(); }
  int Interval() const { return timer_.interval(); }
  bool IsActive() const { return timer_.isActive(); }
  std::function<void()> OnTimer;

 private:
  QTimer timer_;
};

}  // namespace widgets
