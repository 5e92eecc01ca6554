#pragma once

// The program's loads on the UI thread's side: files are read on the loader's worker (engine/
// SampleLoader.h) while every window, the meters, MIDI and the sound go on, and what was read comes
// back to the UI thread through the event loop. A load that ends within a few milliseconds is taken
// in place, so that a small file looks exactly as a load on the UI thread would; a load that takes
// longer than 0.3 s shows the busy cursor over the window that waits for it.
//
// Thread rule: UI thread only; the worker reaches this object only through a queued call.

#include <QObject>
#include <QPointer>
#include <QWidget>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/SampleLoader.h"

namespace module {

class SampleLoads : public QObject {
  Q_OBJECT
 public:
  using Ticket = engine::SampleLoader::Ticket;

  // How long the asker of a load waits for it in place before it goes on through the event loop.
  static constexpr std::chrono::milliseconds DefaultInPlaceWait{30};
  // A load still running after this long shows the busy cursor over the window that waits.
  static constexpr std::chrono::milliseconds BusyAfter{300};

  SampleLoads();
  // Cancels every load and waits for the worker: within one block of its reader.
  ~SampleLoads() override;
  SampleLoads(const SampleLoads&) = delete;
  SampleLoads& operator=(const SampleLoads&) = delete;

  // Test seam: how long a load is waited for in place (0: never, every load goes through the
  // event loop; long: every load ends before its handler goes on).
  void SetInPlaceWait(std::chrono::milliseconds wait) { inPlaceWait_ = wait; }
  std::chrono::milliseconds InPlaceWait() const { return inPlaceWait_; }

  Ticket Start(const std::string& path, bool haveOutput);
  // Waits up to the in-place wait for the load; true when it is done.
  bool WaitInPlace(const Ticket& job);
  // Runs `then` on the UI thread once the load is done (at once when it is), unless `context` is
  // gone by then. From BusyAfter on, `waiting` (if any) shows the busy cursor until then.
  void WhenDone(const Ticket& job, QObject* context, QWidget* waiting, std::function<void()> then);
  static engine::DecodedSample Take(const Ticket& job) { return engine::SampleLoader::Take(job); }
  static void Cancel(const Ticket& job) { engine::SampleLoader::Cancel(job); }
  void CancelAll();
  // Loads asked for whose `then` has not run yet.
  int Pending() const { return static_cast<int>(waiters_.size()); }

 signals:
  // A load's `then` has run.
  void LoadEnded();
  // A read has ended on the worker (any read: look at the tickets you hold).
  void Finished();

 private:
  struct Waiter {
    Ticket job;
    QPointer<QObject> context;
    QPointer<QWidget> waiting;
    QWidget* waitingKey = nullptr;  // its entry among the busy windows, gone or not
    bool busyShown = false;
    std::function<void()> then;
  };
  void RunDone();
  void ShowBusy(const Ticket& job);
  void EndBusy(Waiter& waiter);

  std::atomic<bool> wakePosted_{false};  // a queued call from the worker waits
  std::unique_ptr<engine::SampleLoader> loader_;
  std::vector<Waiter> waiters_;
  std::chrono::milliseconds inPlaceWait_ = DefaultInPlaceWait;
};

}  // namespace module
