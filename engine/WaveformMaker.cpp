#include "engine/WaveformMaker.h"

#include <algorithm>
#include <utility>

namespace engine {

WaveformMaker::~WaveformMaker() {
  {
    const std::lock_guard guard(lock_);
    stopping_ = true;
    cancel_.store(true, std::memory_order_relaxed);
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::shared_ptr<const Waveform> WaveformMaker::Get(int32_t slot, const void* identity,
                                                   const SampleView& view) {
  std::unique_lock guard(lock_);
  auto found = entries_.find(slot);
  if (found != entries_.end() && found->second.identity == identity) {
    return found->second.waveform;
  }
  if (found != entries_.end()) {
    // Another sample in the slot than the one summarised: the old one went without a Forget.
    guard.unlock();
    Forget(slot);
    guard.lock();
  }
  entries_[slot] = Entry{identity, view, nullptr};
  queue_.push_back(slot);
  // The thread starts with the first summary asked for: a program that never shows a waveform
  // never has it.
  if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
  guard.unlock();
  changed_.notify_all();
  return nullptr;
}

void WaveformMaker::Forget(int32_t slot) {
  std::unique_lock guard(lock_);
  if (entries_.erase(slot) == 0) return;
  std::erase(queue_, slot);
  if (working_ != slot) return;
  // The worker reads this slot's memory now: it stops within one stretch.
  cancel_.store(true, std::memory_order_relaxed);
  changed_.wait(guard, [this, slot] { return working_ != slot; });
}

void WaveformMaker::Run() {
  std::unique_lock guard(lock_);
  for (;;) {
    changed_.wait(guard, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    const int32_t slot = queue_.front();
    queue_.pop_front();
    const auto found = entries_.find(slot);
    if (found == entries_.end()) continue;
    const SampleView view = found->second.view;
    const void* const identity = found->second.identity;
    working_ = slot;
    cancel_.store(false, std::memory_order_relaxed);
    guard.unlock();
    std::optional<Waveform> made = Summarize(view, &cancel_);
    guard.lock();
    working_ = -1;
    const auto still = entries_.find(slot);
    if (made && still != entries_.end() && still->second.identity == identity) {
      still->second.waveform = std::make_shared<const Waveform>(std::move(*made));
    }
    changed_.notify_all();
  }
}

}  // namespace engine
