#pragma once

// MIDI clock out, worked out render by render from the clock's own account: 24 clocks (0xF8) a
// quarter note while it runs, Start (0xFA) when it starts from bar 1, Song Position Pointer (0xF2)
// and Continue (0xFB) when it resumes anywhere else, Stop (0xFC) when it stops. Each message lies
// at the frame the clock's tempo puts it, rounded to the nearest frame, moved by an offset.
//
// The offset compensates a receiver's latency. A positive one sends later: what falls past the
// render's end waits for a later render. A negative one sends earlier: the clocks are worked out
// ahead of time from the tempo now in force. The first messages after a start cannot go out
// before the start was known; they go out at the frame of the start, in order (a short burst of
// the clocks the receiver would have had already), so the receiver is in step from there on.
//
// Thread rule: one thread calls Schedule (the rendering thread); no allocation, no lock. The
// pending messages live in a fixed ring made with the object.

#include <array>
#include <cstdint>

#include "sound/render/ClockSync.h"

namespace timesync {

struct MidiMessage {
  uint32_t frame = 0;  // offset inside the render
  uint8_t size = 1;
  uint8_t bytes[3] = {0, 0, 0};
};

// The messages of one render, in frame order.
struct MidiBlock {
  static constexpr uint32_t kCapacity = 512;
  uint32_t count = 0;
  std::array<MidiMessage, kCapacity> messages;
  void Clear() { count = 0; }
};

class MidiClockScheduler {
 public:
  static constexpr double kMaxOffsetMs = 500.0;
  static constexpr uint8_t kClock = 0xF8;
  static constexpr uint8_t kStart = 0xFA;
  static constexpr uint8_t kContinue = 0xFB;
  static constexpr uint8_t kStop = 0xFC;
  static constexpr uint8_t kSongPosition = 0xF2;

  // The messages that fall inside `span`, written into `out` (cleared first). `offsetFrames`
  // moves every message (positive: later); it is held within kMaxOffsetMs.
  void Schedule(const sound::ClockSpan& span, int32_t offsetFrames, MidiBlock& out);

  // Messages lost because the pending ring was full (never at offsets within kMaxOffsetMs).
  uint64_t Dropped() const { return dropped_; }

 private:
  struct Pending {
    int64_t frame = 0;  // the output's frame count, offset applied
    MidiMessage message;
  };
  static constexpr uint32_t kRing = 1024;  // a power of two

  void Queue(int64_t frame, uint8_t size, uint8_t b0, uint8_t b1 = 0, uint8_t b2 = 0);
  void SendPlayFrom(int64_t frame, double beat);
  void QueueClocksBefore(const sound::ClockSpan& span, double beatsPerFrame, uint32_t runStart,
                         double runStartBeat, double offsetFrames, int64_t limit);

  std::array<Pending, kRing> ring_{};
  uint64_t head_ = 0;  // next to send
  uint64_t tail_ = 0;  // next free
  int64_t lastQueued_ = INT64_MIN;
  int64_t nextClock_ = 0;  // the index of the next clock to queue: clock k lies at beat k / 24
  bool running_ = false;
  double expectedBeat_ = 0.0;  // where the last render left the clock
  bool expectedKnown_ = false;
  uint64_t dropped_ = 0;
};

}  // namespace timesync
