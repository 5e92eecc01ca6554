#pragma once

#include <QCursor>
#include <QGuiApplication>

namespace widgets {

// While a long piece of work holds up the event loop (a large sample file being read and
// decoded), the pointer shows that the program is busy rather than frozen. The cursor is set at
// once, and put back on every way out, an error included.
class BusyCursor {
 public:
  BusyCursor() { QGuiApplication::setOverrideCursor(QCursor(Qt::WaitCursor)); }
  ~BusyCursor() { QGuiApplication::restoreOverrideCursor(); }
  BusyCursor(const BusyCursor&) = delete;
  BusyCursor& operator=(const BusyCursor&) = delete;
};

}  // namespace widgets
