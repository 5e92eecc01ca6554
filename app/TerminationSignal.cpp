/*
 * Turns SIGTERM and SIGINT into a callback on the event loop through a pipe kept at file scope,
 * since a plain signal handler receives no object pointer. The constructor builds the pipe, the
 * notifier and the connection before it installs the handler; the destructor takes them down in
 * the opposite order.
 */
#include "app/TerminationSignal.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cerrno>

namespace app {

namespace {

int signalPipe[2] = {-1, -1};

void NoteSignal(int) {
  const int savedErrno = errno;
  const char byte = 1;
  // Async-signal-safe; a full pipe already holds a note.
  [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
  errno = savedErrno;
}

void SetHandler(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
}

}  // namespace

TerminationSignal::TerminationSignal(std::function<void()> onSignal)
    : onSignal_(std::move(onSignal)) {
  if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  notifier_ = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, [this] {
    char bytes[16];
    // Emptying the pipe folds signals that arrived close together into one call of the step.
    while (::read(signalPipe[0], bytes, sizeof bytes) > 0) {
    }
    if (onSignal_) onSignal_();
  });
  SetHandler(&NoteSignal);
}

TerminationSignal::~TerminationSignal() {
  // Default handling comes back first, so a later signal cannot write to a closed descriptor.
  SetHandler(SIG_DFL);
  delete notifier_;
  for (int& end : signalPipe) {
    if (end >= 0) ::close(end);
    end = -1;
  }
}

}  // namespace app
