#pragma once

#include <QObject>
#include <functional>

class QSocketNotifier;

namespace app {

// SIGTERM (and SIGINT) as an event on the UI thread: the signal handler only writes a byte into a
// pipe, and the notifier runs the given step from the event loop, also inside a modal dialog's.
// One may exist at a time; it restores the signals' default handling when it goes.
class TerminationSignal : public QObject {
  Q_OBJECT
 public:
  explicit TerminationSignal(std::function<void()> onSignal);
  ~TerminationSignal() override;
  TerminationSignal(const TerminationSignal&) = delete;
  TerminationSignal& operator=(const TerminationSignal&) = delete;

 private:
  std::function<void()> onSignal_;
  QSocketNotifier* notifier_ = nullptr;
};

}  // namespace app
