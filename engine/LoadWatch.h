#pragma once

// What the thread that waits for a load sees of it while it runs, and how it stops it: shared by
// the reading thread and the UI thread through atomics only.

#include <atomic>
#include <cstdint>
#include <stdexcept>

namespace engine {

struct LoadWatch {
  // Set by the UI thread: the reader stops at its next block and gives the load up.
  std::atomic<bool> cancelled{false};
  // Set by the reader: bytes of sample data put into the new sample so far, of how many.
  std::atomic<uint64_t> doneBytes{0};
  std::atomic<uint64_t> totalBytes{0};

  bool Cancelled() const { return cancelled.load(std::memory_order_relaxed); }
  // Done so far, 0 to 1; 0 until the reader knows the size.
  double Fraction() const {
    const uint64_t total = totalBytes.load(std::memory_order_relaxed);
    const uint64_t done = doneBytes.load(std::memory_order_relaxed);
    return total == 0
               ? 0.0
               : static_cast<double>(done < total ? done : total) / static_cast<double>(total);
  }
};

// Raised inside a reader when its load was cancelled; never leaves the engine.
class LoadCancelled : public std::runtime_error {
 public:
  LoadCancelled() : std::runtime_error("the load was cancelled") {}
};

// The readers' step between two looks at the watch: small enough that a cancel takes effect at
// once, large enough that the looks cost nothing.
inline constexpr uint32_t LoadBlockBytes = 4u << 20;

// A reader's look at the watch after each block: raises LoadCancelled when told to stop.
inline void NoteLoadProgress(LoadWatch* watch, uint64_t doneBytes) {
  if (watch == nullptr) return;
  watch->doneBytes.store(doneBytes, std::memory_order_relaxed);
  if (watch->Cancelled()) throw LoadCancelled();
}

}  // namespace engine
