#include "sound/OutputKeeper.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace sound::detail {

struct OutputKeeper::Shared {
  RenderTarget device;
  std::vector<RtAudio::Api> apis;
  uint32_t rate = 0;

  // The gate between the outputs' callbacks and the device: 0 open, 1 a callback renders, 2 shut.
  // An output that outlives the keeper (its close stuck on a dead server) then plays silence.
  std::atomic<uint32_t> gate{0};
  std::atomic<bool> running{false};
  std::atomic<uint64_t> reopens{0};

  std::mutex mutex;
  std::condition_variable wake;
  bool stop = false;
  bool done = false;

  // Audio thread: one compare-and-swap in, one store out; never waits.
  static void Render(void* context, float* out, uint32_t frames) {
    auto* self = static_cast<Shared*>(context);
    uint32_t open = 0;
    if (self->gate.compare_exchange_strong(open, 1, std::memory_order_acquire,
                                           std::memory_order_relaxed)) {
      self->device.render(self->device.context, out, frames);
      self->gate.store(0, std::memory_order_release);
    } else {
      std::fill(out, out + std::size_t{frames} * 2, 0.0f);
    }
  }
  static void Underrun(void* context) {
    auto* self = static_cast<Shared*>(context);
    if (self->device.underrun == nullptr) return;
    uint32_t open = 0;
    if (self->gate.compare_exchange_strong(open, 1, std::memory_order_acquire,
                                           std::memory_order_relaxed)) {
      self->device.underrun(self->device.context);
      self->gate.store(0, std::memory_order_release);
    }
  }

  // Waits out a render in progress (one period at most) and shuts the gate for good.
  void Shut() {
    for (;;) {
      uint32_t open = 0;
      if (gate.compare_exchange_weak(open, 2, std::memory_order_acq_rel) || open == 2) return;
      std::this_thread::yield();
    }
  }

  RenderTarget Target(const std::shared_ptr<Shared>& self) {
    RenderTarget target;
    target.render = &Shared::Render;
    target.underrun = &Shared::Underrun;
    target.context = this;
    target.owner = self;
    return target;
  }
};

namespace {

// Closes a lost output. The close may hang on a server that does not answer (a stopped daemon,
// a plugin stuck in its wait): it runs in a thread of its own, and after a second the watcher
// goes on without it. A stuck close keeps its output (and the keeper's shared state, through the
// output's target) alive; the output only ever plays silence through the shut gate.
void CloseLost(std::unique_ptr<RtOutput> output) {
  output->Abandon();
  struct Closing {
    std::mutex mutex;
    std::condition_variable closed;
    bool done = false;
  };
  auto closing = std::make_shared<Closing>();
  std::thread closer([closing, lost = std::move(output)]() mutable {
    lost.reset();
    const std::lock_guard<std::mutex> lock(closing->mutex);
    closing->done = true;
    closing->closed.notify_all();
  });
  std::unique_lock<std::mutex> lock(closing->mutex);
  if (closing->closed.wait_for(lock, std::chrono::seconds(1), [&] { return closing->done; })) {
    lock.unlock();
    closer.join();
  } else {
    closer.detach();
  }
}

}  // namespace

OutputKeeper::OutputKeeper(const RenderTarget& device, std::vector<RtAudio::Api> apis)
    : shared_(std::make_shared<Shared>()) {
  shared_->device = device;
  shared_->apis = std::move(apis);
}

OutputKeeper::~OutputKeeper() {
  shared_->Shut();
  {
    const std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->stop = true;
  }
  shared_->wake.notify_all();
  if (watcher_.joinable()) {
    std::unique_lock<std::mutex> lock(shared_->mutex);
    const bool ended =
        shared_->wake.wait_for(lock, std::chrono::seconds(2), [&] { return shared_->done; });
    lock.unlock();
    if (ended) {
      watcher_.join();
    } else {
      watcher_.detach();
    }
  }
  first_.reset();
}

bool OutputKeeper::OpenNow() {
  first_ = RtOutput::Open(shared_->Target(shared_), 0, shared_->apis);
  shared_->running.store(first_ != nullptr, std::memory_order_relaxed);
  return first_ != nullptr;
}

uint32_t OutputKeeper::Rate() const {
  return first_ != nullptr ? first_->Rate() : 0;
}

uint32_t OutputKeeper::Period() const {
  return first_ != nullptr ? first_->Period() : 0;
}

void OutputKeeper::Watch(uint32_t rate) {
  if (watcher_.joinable()) return;
  shared_->rate = rate;
  watcher_ = std::thread(&OutputKeeper::WatchLoop, shared_, std::move(first_));
}

bool OutputKeeper::Running() const {
  return shared_->running.load(std::memory_order_relaxed);
}

uint64_t OutputKeeper::Reopens() const {
  return shared_->reopens.load(std::memory_order_relaxed);
}

void OutputKeeper::WatchLoop(std::shared_ptr<Shared> shared, std::unique_ptr<RtOutput> output) {
  for (;;) {
    {
      const std::lock_guard<std::mutex> lock(shared->mutex);
      if (shared->stop) break;
    }
    // A stream reports the loss of its server or device as an error, or stops (JACK). A stream
    // that only waits is not taken as lost: a sink that nobody drives (a null sink, a suspended
    // one) holds its clients' writes as long as it likes, and a new stream would wait the same.
    if (output != nullptr && output->Lost()) {
      shared->running.store(false, std::memory_order_relaxed);
      CloseLost(std::move(output));
    }
    if (output == nullptr) {
      output = RtOutput::Open(shared->Target(shared), shared->rate, shared->apis);
      if (output != nullptr) {
        shared->reopens.fetch_add(1, std::memory_order_relaxed);
        shared->running.store(true, std::memory_order_relaxed);
      }
    }
    std::unique_lock<std::mutex> lock(shared->mutex);
    shared->wake.wait_for(lock, output != nullptr ? kCheckEvery : kRetryEvery,
                          [&] { return shared->stop; });
  }
  shared->running.store(false, std::memory_order_relaxed);
  output.reset();
  const std::lock_guard<std::mutex> lock(shared->mutex);
  shared->done = true;
  shared->wake.notify_all();
}

}  // namespace sound::detail
