/*
 * Decodes files one at a time, in the order asked, on a single worker thread made at the first
 * Start. A job moves from queue_ to running_ and is then marked done; mutex_ guards these moves,
 * while cancelling goes through the job's atomic flag. Take hands over the result once the job is
 * done.
 */
#include "engine/SampleLoader.h"

#include <utility>

namespace engine {

SampleLoader::SampleLoader(std::function<void()> finished) : finished_(std::move(finished)) {}

SampleLoader::~SampleLoader() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    // Cancelling the queued jobs too keeps the join short: the worker still goes through them, but
    // decodes none.
    for (const Ticket& job : queue_) job->watch_.cancelled.store(true, std::memory_order_relaxed);
    if (running_) running_->watch_.cancelled.store(true, std::memory_order_relaxed);
  }
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
}

SampleLoader::Ticket SampleLoader::Start(const std::string& path, bool haveOutput) {
  auto job = std::make_shared<Job>();
  job->path_ = path;
  job->haveOutput_ = haveOutput;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(job);
    if (!worker_.joinable()) worker_ = std::thread([this] { Work(); });
  }
  wake_.notify_one();
  return job;
}

void SampleLoader::Cancel(const Ticket& job) {
  if (job) job->watch_.cancelled.store(true, std::memory_order_relaxed);
}

void SampleLoader::CancelAll() {
  const std::lock_guard<std::mutex> lock(mutex_);
  for (const Ticket& job : queue_) Cancel(job);
  // running_ is null between jobs, which Cancel ignores.
  Cancel(running_);
}

bool SampleLoader::WaitFor(const Ticket& job, std::chrono::milliseconds limit) {
  if (!job) return false;
  std::unique_lock<std::mutex> lock(mutex_);
  return finishedCv_.wait_for(lock, limit, [&job] { return job->Done(); });
}

DecodedSample SampleLoader::Take(const Ticket& job) {
  if (!job || !job->Done()) {
    DecodedSample none;
    none.cancelled = true;
    return none;
  }
  // Moved out, so a result can be taken only once.
  return std::move(job->result_);
}

void SampleLoader::Work() {
  for (;;) {
    Ticket job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, nothing left
      job = std::move(queue_.front());
      queue_.pop_front();
      running_ = job;
    }
    if (job->watch_.Cancelled()) {
      job->result_.path = job->path_;
      job->result_.cancelled = true;
    } else {
      job->result_ = DecodeSample(job->path_, job->haveOutput_, &job->watch_);
    }
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      running_.reset();
      // Set after the result is written, and under the lock so that WaitFor cannot miss the
      // notification.
      job->done_.store(true, std::memory_order_release);
    }
    finishedCv_.notify_all();
    // Called on the worker thread with the lock released, so the callback may call Start or
    // CancelAll without deadlock.
    if (finished_) finished_();
  }
}

}  // namespace engine
