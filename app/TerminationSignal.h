#pragma once

#include <QObject>
#include <functional>

class QSocketNotifier;

namespace app {

// SIGTERM, SIGINT and SIGHUP (the terminal that started the program has gone) as an event on the
// UI thread: the signal handler only writes a byte into a pipe, and the notifier runs the given
// step from the event loop, also inside a modal dialog's. One may exist at a time; it restores the
// signals' default handling when it goes.
class TerminationSignal : public QObject {
  Q_OBJECT
 public:
  // Holds the signals back from the calling thread and from every thread it starts from now on,
  // until a TerminationSignal exists: one that comes during start-up waits and is then taken,
  // rather than ending the program without its close. Called first in main, before any thread.
  static void HoldBack();

  // Takes the signals from now on; one held back since HoldBack is taken at once (its step runs
  // from the event loop).
  explicit TerminationSignal(std::function<void()> onSignal);
  ~TerminationSignal() override;
  TerminationSignal(const TerminationSignal&) = delete;
  TerminationSignal& operator=(const TerminationSignal&) = delete;

 private:
  std::function<void()> onSignal_;
  QSocketNotifier* notifier_ = nullptr;
};

}  // namespace app
