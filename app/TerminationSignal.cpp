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

constexpr int TerminationSignals[] = {SIGTERM, SIGINT, SIGHUP};

sigset_t TerminationSet() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : TerminationSignals) sigaddset(&set, signal);
  return set;
}

void SetHandler(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int signal : TerminationSignals) sigaction(signal, &action, nullptr);
}

}  // namespace

void TerminationSignal::HoldBack() {
  const sigset_t set = TerminationSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

TerminationSignal::TerminationSignal(std::function<void()> onSignal)
    : onSignal_(std::move(onSignal)) {
  const sigset_t held = TerminationSet();
  if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    // Without the pipe the signals keep their default handling: they end the program at once.
    pthread_sigmask(SIG_UNBLOCK, &held, nullptr);
    return;
  }
  notifier_ = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, [this] {
    char bytes[16];
    while (::read(signalPipe[0], bytes, sizeof bytes) > 0) {
    }
    if (onSignal_) onSignal_();
  });
  SetHandler(&NoteSignal);
  // A signal held back until now is delivered to this thread here, into the pipe. The threads
  // started while it was held back keep it held: the signal always finds this one.
  pthread_sigmask(SIG_UNBLOCK, &held, nullptr);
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
