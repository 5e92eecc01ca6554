#pragma once

// Driving the windows' context menus and waiting for what MIDI brings, for the MIDI tests.
#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QMenu>
#include <QWidget>
#include <chrono>
#include <functional>
#include <thread>

namespace miditest {

// Runs the event loop until `done` holds or `limitMs` has passed; whether it holds.
inline bool WaitUntil(const std::function<bool()>& done, int limitMs = 3000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Opens the widget's context menu as a right click does; the menu that opened, or null.
inline QMenu* OpenContextMenu(QWidget* widget) {
  const QPoint at(widget->width() / 2, widget->height() / 2);
  QContextMenuEvent event(QContextMenuEvent::Mouse, at, widget->mapToGlobal(at));
  QApplication::sendEvent(widget, &event);
  QMenu* opened = nullptr;
  for (QMenu* menu : widget->findChildren<QMenu*>())
    if (menu->isVisible() && menu->parentWidget() == widget) opened = menu;
  return opened;
}

// The menu's first action whose text begins with `text`, or null.
inline QAction* ActionStartingWith(QMenu* menu, const QString& text) {
  if (menu == nullptr) return nullptr;
  for (QAction* action : menu->actions())
    if (action->text().startsWith(text)) return action;
  return nullptr;
}

// Chooses an item of the widget's context menu as the user does; false when it is not there.
inline bool ChooseFromMenu(QWidget* widget, const QString& item) {
  QMenu* menu = OpenContextMenu(widget);
  QAction* action = ActionStartingWith(menu, item);
  if (action == nullptr || !action->isEnabled()) {
    if (menu != nullptr) menu->close();
    return false;
  }
  action->trigger();
  menu->close();
  return true;
}

}  // namespace miditest
