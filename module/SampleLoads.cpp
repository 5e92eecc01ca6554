#include "module/SampleLoads.h"

#include <QCursor>
#include <QHash>
#include <QMetaObject>
#include <QTimer>
#include <algorithm>
#include <utility>

namespace module {

namespace {

// Windows that show the busy cursor, with the number of loads each waits for.
QHash<QWidget*, int>& BusyWindows() {
  static QHash<QWidget*, int> windows;
  return windows;
}

}  // namespace

SampleLoads::SampleLoads() {
  // The worker only asks the UI thread to look; the queued call goes to this object, so none
  // arrives once it is gone.
  loader_ = std::make_unique<engine::SampleLoader>([this] {
    // One call waits at a time, however many reads end meanwhile: the UI thread looks at every
    // ticket when it comes, and a flood of calls would hold the event loop from input.
    if (wakePosted_.exchange(true, std::memory_order_acq_rel)) return;
    QMetaObject::invokeMethod(
        this,
        [this] {
          wakePosted_.store(false, std::memory_order_release);
          emit Finished();
          RunDone();
        },
        Qt::QueuedConnection);
  });
}

SampleLoads::~SampleLoads() {
  // The worker ends here, before this object does: no queued call is made to a dying object.
  loader_.reset();
  for (Waiter& waiter : waiters_) EndBusy(waiter);
}

SampleLoads::Ticket SampleLoads::Start(const std::string& path, bool haveOutput) {
  return loader_->Start(path, haveOutput);
}

bool SampleLoads::WaitInPlace(const Ticket& job) {
  if (inPlaceWait_.count() <= 0) return false;  // every load through the event loop
  return loader_->WaitFor(job, inPlaceWait_);
}

void SampleLoads::WhenDone(const Ticket& job, QObject* context, QWidget* waiting,
                           std::function<void()> then) {
  if (job && job->Done()) {
    if (inPlaceWait_.count() <= 0) {
      // Through the event loop even when the read has ended already, as the wait of 0 says.
      QTimer::singleShot(0, context != nullptr ? context : this, [this, then = std::move(then)] {
        then();
        emit LoadEnded();
      });
      return;
    }
    then();
    emit LoadEnded();
    return;
  }
  waiters_.push_back(Waiter{job, context, waiting, waiting, false, std::move(then)});
  if (waiting != nullptr) {
    QTimer::singleShot(BusyAfter, this, [this, job] { ShowBusy(job); });
  }
}

void SampleLoads::ShowBusy(const Ticket& job) {
  for (Waiter& waiter : waiters_) {
    if (waiter.job != job || waiter.busyShown || waiter.waiting == nullptr) continue;
    waiter.busyShown = true;
    if (BusyWindows()[waiter.waitingKey]++ == 0) waiter.waiting->setCursor(Qt::WaitCursor);
  }
}

void SampleLoads::EndBusy(Waiter& waiter) {
  if (!waiter.busyShown) return;
  waiter.busyShown = false;
  auto& windows = BusyWindows();
  if (--windows[waiter.waitingKey] > 0) return;
  windows.remove(waiter.waitingKey);
  if (waiter.waiting != nullptr) waiter.waiting->unsetCursor();
}

void SampleLoads::CancelAll() {
  loader_->CancelAll();
}

void SampleLoads::RunDone() {
  // Each done load's `then` runs once, in the order the loads were asked for; a `then` may ask for
  // more loads or show a box (whose event loop comes back here), so the list is looked at afresh
  // after each.
  for (;;) {
    auto done = std::find_if(waiters_.begin(), waiters_.end(),
                             [](const Waiter& w) { return w.job == nullptr || w.job->Done(); });
    if (done == waiters_.end()) return;
    Waiter waiter = std::move(*done);
    waiters_.erase(done);
    EndBusy(waiter);
    if (waiter.context == nullptr) continue;
    waiter.then();
    emit LoadEnded();
  }
}

}  // namespace module
