#pragma once

// Reads sample files on a worker thread of its own, one at a time in the order asked, so that the
// UI thread never waits for a disk or a decoder. What it reads is handed back to the UI thread,
// which commits it into a slot (SampleEngine::CommitSample). No Qt.
//
// Thread rule: Start, Cancel, CancelAll, WaitFor and Take are called from one thread (the UI
// thread); the worker touches nothing but its jobs. The UI thread takes the queue's mutex only for
// a push or a pop; the audio thread never comes near any of this.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "engine/DecodedSample.h"
#include "engine/LoadWatch.h"

namespace engine {

class SampleLoader {
 public:
  // One file's read: its progress, its cancel and, once done, what was read.
  class Job {
   public:
    const std::string& Path() const { return path_; }
    bool Done() const { return done_.load(std::memory_order_acquire); }
    // 0 to 1 while it runs; 0 until the reader knows the size.
    double Fraction() const { return watch_.Fraction(); }
    bool Cancelled() const { return watch_.Cancelled(); }

   private:
    friend class SampleLoader;
    std::string path_;
    bool haveOutput_ = false;
    LoadWatch watch_;
    std::atomic<bool> done_{false};
    DecodedSample result_;  // the worker's until done_, then the UI thread's
  };
  using Ticket = std::shared_ptr<Job>;

  // `finished` runs on the worker after each job is done (cancelled ones included), with no lock
  // held: it tells the UI thread to look (a queued call), nothing more.
  explicit SampleLoader(std::function<void()> finished);
  // Cancels every job and waits for the worker, which stops within one block of its reader.
  ~SampleLoader();
  SampleLoader(const SampleLoader&) = delete;
  SampleLoader& operator=(const SampleLoader&) = delete;

  // Queues the read of a file; `haveOutput` as DecodeSample takes it.
  Ticket Start(const std::string& path, bool haveOutput);
  // The read stops at its next block (or never starts); the job is then done, cancelled.
  static void Cancel(const Ticket& job);
  void CancelAll();
  // Waits up to `limit` for the job to be done; true when it is.
  bool WaitFor(const Ticket& job, std::chrono::milliseconds limit);
  // What a done job read; its samples move to the caller.
  static DecodedSample Take(const Ticket& job);

 private:
  void Work();

  std::function<void()> finished_;
  std::mutex mutex_;
  std::condition_variable wake_;        // the worker: a job was queued, or stop
  std::condition_variable finishedCv_;  // WaitFor: a job is done
  std::deque<Ticket> queue_;
  Ticket running_;
  bool stopping_ = false;
  std::thread worker_;  // started with the first job
};

}  // namespace engine
