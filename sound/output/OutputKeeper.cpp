#include "sound/output/OutputKeeper.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "sound/output/LibraryNoise.h"

namespace sound::detail {

struct OutputKeeper::Shared {
  RenderTarget device;
  std::vector<OutputApi> apis;
  uint32_t rate = 0;

  // The gate between the outputs' callbacks and the device: 0 open, 1 a callback renders, 2 shut.
  // An output that outlives the keeper (its close stuck on a dead server) then plays silence.
  std::atomic<uint32_t> gate{0};
  std::atomic<bool> running{false};
  std::atomic<uint64_t> reopens{0};
  std::atomic<bool> reporting{true};
  // Whether the device has taken the first output's rate: until then a render plays silence.
  std::atomic<bool> adopted{false};
  std::atomic<bool> firstTryDone{false};
  Adopt adopt;              // the watcher's
  bool everOpened = false;  // the watcher's (or, before it starts, the owner's)

  std::mutex mutex;
  std::condition_variable wake;
  bool stop = false;
  bool done = false;

  // The watcher's own: what the next output opens with, and what the closed ones saw.
  uint32_t bufferFrames = Buffering::kStartFrames;
  uint64_t underrunsClosed = 0;
  uint64_t adaptations = 0;
  uint64_t stepsDown = 0;

  mutable std::mutex snapshotMutex;
  OutputSnapshot snapshot;

  // Audio thread: one compare-and-swap in, one store out; never waits.
  static void Render(void* context, float* out, uint32_t frames) {
    auto* self = static_cast<Shared*>(context);
    uint32_t open = 0;
    if (self->adopted.load(std::memory_order_acquire) &&
        self->gate.compare_exchange_strong(open, 1, std::memory_order_acquire,
                                           std::memory_order_relaxed)) {
      self->device.render(self->device.context, out, frames);
      self->gate.store(0, std::memory_order_release);
    } else {
      std::fill(out, out + std::size_t{frames} * 2, 0.0f);
    }
  }
  static void RenderApart(void* context, float* out, float* click, uint32_t frames) {
    auto* self = static_cast<Shared*>(context);
    uint32_t open = 0;
    if (self->gate.compare_exchange_strong(open, 1, std::memory_order_acquire,
                                           std::memory_order_relaxed)) {
      self->device.renderApart(self->device.context, out, click, frames);
      self->gate.store(0, std::memory_order_release);
    } else {
      std::fill(out, out + std::size_t{frames} * 2, 0.0f);
      std::fill(click, click + std::size_t{frames} * 2, 0.0f);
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

  bool Stopping() {
    const std::lock_guard<std::mutex> lock(mutex);
    return stop;
  }

  // Watcher: an output has just opened. The first one tells the device its rate and period
  // before its renders reach the device; every later one opens at that rate. False when the
  // keeper is being destroyed: the device may be gone, so nothing reaches it. The lock makes the
  // check and the telling one step against the destructor's stop.
  bool TakeUp(const Output& output) {
    const std::lock_guard<std::mutex> lock(mutex);
    if (stop) return false;
    if (!adopted.load(std::memory_order_relaxed)) {
      if (adopt) adopt(output.Rate(), output.Period());
      rate = output.Rate();
      adopted.store(true, std::memory_order_release);
    }
    return true;
  }

  void FinishFirstTry() {
    if (firstTryDone.load(std::memory_order_relaxed)) return;
    {
      const std::lock_guard<std::mutex> lock(mutex);
      firstTryDone.store(true, std::memory_order_release);
    }
    wake.notify_all();
  }

  RenderTarget Target(const std::shared_ptr<Shared>& self) {
    RenderTarget target;
    target.render = &Shared::Render;
    if (device.renderApart != nullptr) target.renderApart = &Shared::RenderApart;
    target.underrun = &Shared::Underrun;
    target.context = this;
    target.owner = self;
    return target;
  }

  // Watcher (or, before it starts, the owner): what the output does now.
  void Publish(const Output* output) {
    const std::lock_guard<std::mutex> lock(snapshotMutex);
    snapshot.running = output != nullptr;
    if (output != nullptr) {
      snapshot.api = output->Api();
      snapshot.rate = output->Rate();
      snapshot.period = output->Period();
      snapshot.bufferFrames = output->BufferFrames();
      snapshot.latencyFrames = output->LatencyFrames();
      snapshot.underruns = underrunsClosed + output->Underruns();
    } else {
      snapshot.bufferFrames = bufferFrames;
      snapshot.latencyFrames = 0;
      snapshot.underruns = underrunsClosed;
    }
    snapshot.reopens = reopens.load(std::memory_order_relaxed);
    snapshot.adaptations = adaptations;
    snapshot.stepsDown = stepsDown;
    snapshot.firstTryDone = firstTryDone.load(std::memory_order_relaxed);
  }

  void Report(const char* what, const Output& output) {
    Publish(&output);
    if (!reporting.load(std::memory_order_relaxed)) return;
    OutputSnapshot s;
    {
      const std::lock_guard<std::mutex> lock(snapshotMutex);
      s = snapshot;
    }
    const double rateHz = s.rate > 0 ? s.rate : 1.0;
    const auto ms = [&](uint32_t frames) { return 1000.0 * frames / rateHz; };
    char line[320];
    if (s.api == OutputApi::Jack) {
      std::snprintf(line, sizeof line,
                    "larkspin: sound output %s: JACK, %u Hz, period %u frames (%.1f ms), no "
                    "buffer of its own, latency %.1f ms, %llu underruns",
                    what, s.rate, s.period, ms(s.period), ms(s.latencyFrames),
                    static_cast<unsigned long long>(s.underruns));
    } else {
      std::snprintf(line, sizeof line,
                    "larkspin: sound output %s: %s, %u Hz, period %u frames, buffer %u frames "
                    "(%.1f ms), latency %.1f ms, %llu underruns",
                    what, ApiName(s.api), s.rate, s.period, s.bufferFrames, ms(s.bufferFrames),
                    ms(s.latencyFrames), static_cast<unsigned long long>(s.underruns));
    }
    SayOnStderr(line);
  }
};

namespace {

// Closes an output. The close may hang on a server that does not answer (a stopped daemon, a
// plugin stuck in its wait): it runs in a thread of its own, and after a second the watcher goes
// on without it. A stuck close keeps its output (and the keeper's shared state, through the
// output's target) alive; the output only ever plays silence through the shut gate.
void CloseAside(std::unique_ptr<Output> output) {
  struct Closing {
    std::mutex mutex;
    std::condition_variable closed;
    bool done = false;
  };
  auto closing = std::make_shared<Closing>();
  std::thread closer([closing, gone = std::move(output)]() mutable {
    gone.reset();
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

OutputKeeper::OutputKeeper(const RenderTarget& device, std::vector<OutputApi> apis)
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
    const bool ended = shared_->wake.wait_for(lock, kStopWithin, [&] { return shared_->done; });
    lock.unlock();
    if (ended) {
      watcher_.join();
    } else {
      // Stuck in an open or a close on a server that does not answer: it ends by itself, and
      // whatever it opens meanwhile plays silence through the shut gate.
      watcher_.detach();
    }
  }
  if (first_ != nullptr) CloseAside(std::move(first_));
}

void OutputKeeper::SetReporting(bool on) {
  shared_->reporting.store(on);
}

bool OutputKeeper::Start(std::chrono::milliseconds within, Adopt adopt) {
  if (watcher_.joinable()) return Running();
  shared_->adopt = std::move(adopt);
  shared_->rate = 0;
  watcher_ = std::thread(&OutputKeeper::WatchLoop, shared_, nullptr);
  std::unique_lock<std::mutex> lock(shared_->mutex);
  shared_->wake.wait_for(lock, within,
                         [&] { return shared_->firstTryDone.load(std::memory_order_relaxed); });
  return Running();
}

bool OutputKeeper::FirstTryDone() const {
  return shared_->firstTryDone.load(std::memory_order_acquire);
}

bool OutputKeeper::OpenNow() {
  // The owner takes the output's rate itself, when this returns.
  shared_->adopted.store(true, std::memory_order_release);
  first_ = OpenOutput(shared_->Target(shared_), 0, shared_->apis, shared_->bufferFrames);
  shared_->running.store(first_ != nullptr, std::memory_order_relaxed);
  shared_->everOpened = first_ != nullptr;
  shared_->firstTryDone.store(true, std::memory_order_release);
  if (first_ != nullptr) {
    shared_->Report("opened", *first_);
  } else {
    shared_->Publish(nullptr);
  }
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

OutputSnapshot OutputKeeper::Snapshot() const {
  const std::lock_guard<std::mutex> lock(shared_->snapshotMutex);
  return shared_->snapshot;
}

void OutputKeeper::WatchLoop(std::shared_ptr<Shared> shared, std::unique_ptr<Output> output) {
  uint64_t underrunsSeen = output != nullptr ? output->Underruns() : 0;
  uint32_t bufferSeen = output != nullptr ? output->BufferFrames() : 0;
  const auto retire = [&] {
    shared->running.store(false, std::memory_order_relaxed);
    shared->underrunsClosed += output->Underruns();
    CloseAside(std::move(output));
    shared->Publish(nullptr);
  };
  while (!shared->Stopping()) {
    // A stream reports the loss of its server or device as an error or a shutdown notice. A stream
    // that only waits is not taken as lost: a sink that nobody drives (a null sink, a suspended
    // one) holds its clients' writes as long as it likes, and a new stream would wait the same.
    if (output != nullptr && output->Lost()) retire();

    if (output != nullptr) {
      const uint64_t underruns = output->Underruns();
      if (output->AdaptsInPlace()) {
        if (output->BufferFrames() != bufferSeen) {
          const bool grew = output->BufferFrames() > bufferSeen;
          bufferSeen = output->BufferFrames();
          // A comeback opens with the size the machine needs now, grown or stepped down.
          shared->bufferFrames = bufferSeen;
          ++(grew ? shared->adaptations : shared->stepsDown);
          shared->Report(grew ? "grew its buffer" : "stepped its buffer down", *output);
        }
      } else if (output->Api() == OutputApi::Alsa && underruns != underrunsSeen) {
        const uint32_t grown = Buffering::Grown(shared->bufferFrames, output->Rate());
        if (grown != shared->bufferFrames) {
          // ALSA's buffer is fixed while the device is open: the same device again, with more
          // periods. The sound pauses for the moment the reopen takes, once per doubling.
          shared->bufferFrames = grown;
          ++shared->adaptations;
          const OutputApi api = output->Api();
          retire();
          output = OpenOutput(shared->Target(shared), shared->rate, {api}, grown);
          if (output == nullptr)
            output = OpenOutput(shared->Target(shared), shared->rate, shared->apis, grown);
          if (output != nullptr) {
            shared->reopens.fetch_add(1, std::memory_order_relaxed);
            shared->running.store(true, std::memory_order_relaxed);
            bufferSeen = output->BufferFrames();
            shared->Report("grew its buffer", *output);
          }
        }
      }
      if (output != nullptr) underrunsSeen = output->Underruns();
    }

    if (output == nullptr && !shared->Stopping()) {
      // Before the first output, at the output's own rate (0); after it, at the rate the device
      // took from it.
      output = OpenOutput(shared->Target(shared), shared->rate, shared->apis, shared->bufferFrames);
      if (output != nullptr && !shared->TakeUp(*output)) break;  // the keeper is going
      if (output != nullptr) {
        if (shared->everOpened) shared->reopens.fetch_add(1, std::memory_order_relaxed);
        shared->everOpened = true;
        shared->running.store(true, std::memory_order_relaxed);
        underrunsSeen = output->Underruns();
        bufferSeen = output->BufferFrames();
        shared->Report("opened", *output);
      }
      shared->FinishFirstTry();
    }
    shared->Publish(output.get());
    std::unique_lock<std::mutex> lock(shared->mutex);
    shared->wake.wait_for(lock, output != nullptr ? kCheckEvery : kRetryEvery,
                          [&] { return shared->stop; });
  }
  shared->running.store(false, std::memory_order_relaxed);
  if (output != nullptr) CloseAside(std::move(output));
  const std::lock_guard<std::mutex> lock(shared->mutex);
  shared->done = true;
  shared->wake.notify_all();
}

}  // namespace sound::detail
