#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

namespace sound::detail {

struct Voice;

// The changes that must reach the mixer in the order they were made. Volume, pan and rate do not
// come this way: they are newest-wins state of the voice (Voice::askedGains, Voice::askedRate).
// The clock's start and stop come this way too (no voice), so that they fall in order with the
// launches of the loops that follow it.
enum class CommandOp : uint32_t {
  Play,
  Stop,
  Seek,
  Retire,
  Launch,      // a follower starts on the clock's next boundary (frame 1: from its beginning)
  Halt,        // a follower stops on the clock's next boundary
  Cancel,      // a follower's waiting launch or stop is called off
  ClockStart,  // frame: the bars counted in first
  ClockStop,
};

// One change from the UI thread to the mixer.
struct Command {
  CommandOp op = CommandOp::Play;
  uint32_t frame = 0;  // Seek: the new frame
  // Seek: acknowledged back through Voice::seekAcknowledged; Launch, Halt and Cancel through
  // Voice::waitAcknowledged.
  uint32_t sequence = 0;
  Voice* voice = nullptr;
};

// A bounded single-producer single-consumer ring. The UI thread is the only producer; the holder
// of the render token is the only consumer. Neither side ever waits or allocates.
class CommandQueue {
 public:
  explicit CommandQueue(std::size_t capacityPowerOfTwo)
      : mask_(capacityPowerOfTwo - 1), slots_(new (std::nothrow) Command[capacityPowerOfTwo]) {}

  bool Valid() const { return slots_ != nullptr; }

  // Producer side. False when the ring is full.
  bool Push(const Command& command) {
    const std::size_t tail = tail_.load(std::memory_order_relaxed);
    if (tail - head_.load(std::memory_order_acquire) > mask_) return false;
    slots_[tail & mask_] = command;
    tail_.store(tail + 1, std::memory_order_release);
    return true;
  }

  // Consumer side. False when the ring is empty.
  bool Pop(Command* command) {
    const std::size_t head = head_.load(std::memory_order_relaxed);
    if (head == tail_.load(std::memory_order_acquire)) return false;
    *command = slots_[head & mask_];
    head_.store(head + 1, std::memory_order_release);
    return true;
  }

  // Consumer side: the command `ahead` places after the next one to pop, or null when it has not
  // been pushed yet. It stays in the ring: the consumer only looks.
  const Command* Peek(std::size_t ahead) const {
    const std::size_t head = head_.load(std::memory_order_relaxed);
    if (tail_.load(std::memory_order_acquire) - head <= ahead) return nullptr;
    return &slots_[(head + ahead) & mask_];
  }

 private:
  const std::size_t mask_;
  std::unique_ptr<Command[]> slots_;
  alignas(64) std::atomic<std::size_t> head_{0};
  alignas(64) std::atomic<std::size_t> tail_{0};
};

}  // namespace sound::detail
