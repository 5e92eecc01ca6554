#include "sync/MidiClockScheduler.h"

#include <algorithm>
#include <cmath>

#include "sync/SpanTimeline.h"

namespace timesync {

namespace {

constexpr double kClocksPerBeat = 24.0;

}  // namespace

void MidiClockScheduler::Queue(int64_t frame, uint8_t size, uint8_t b0, uint8_t b1, uint8_t b2) {
  // Frames never run backwards: the receiver takes messages in the order they were sent.
  frame = std::max(frame, lastQueued_);
  if (tail_ - head_ >= kRing) {
    ++dropped_;
    return;
  }
  Pending& p = ring_[tail_++ & (kRing - 1)];
  p.frame = frame;
  p.message.size = size;
  p.message.bytes[0] = b0;
  p.message.bytes[1] = b1;
  p.message.bytes[2] = b2;
  lastQueued_ = frame;
}

// Start when the clock starts from its first beat; elsewhere the sixteenth it is in as a Song
// Position Pointer, then Continue. The clocks from that sixteenth on follow, so the receiver,
// which counts clocks from the position it was given, reaches the clock's exact place.
void MidiClockScheduler::SendPlayFrom(int64_t frame, double beat) {
  if (beat <= 1e-9) {
    Queue(frame, 1, kStart);
    nextClock_ = 0;
  } else {
    const auto sixteenth = static_cast<int64_t>(std::floor(beat * 4.0 + 1e-9));
    const auto pointer = static_cast<uint32_t>(std::min<int64_t>(sixteenth, 0x3FFF));
    Queue(frame, 3, kSongPosition, static_cast<uint8_t>(pointer & 0x7F),
          static_cast<uint8_t>(pointer >> 7));
    Queue(frame, 1, kContinue);
    nextClock_ = sixteenth * 6;
  }
  running_ = true;
}

// Queues the clocks of a running stretch that starts at `runStart` (an offset into the render,
// at beat `runStartBeat`): up to the stretch's end `limit` when it ends inside the render, else
// those whose moved frame falls inside the render (the rest follow with the next render).
void MidiClockScheduler::QueueClocksBefore(const sound::ClockSpan& span, double beatsPerFrame,
                                           uint32_t runStart, double runStartBeat,
                                           double offsetFrames, int64_t limit) {
  if (beatsPerFrame <= 0.0) return;
  const bool open = limit < 0;
  const auto base = static_cast<int64_t>(span.firstFrame);
  for (;;) {
    const double beat = static_cast<double>(nextClock_) / kClocksPerBeat;
    const double at = runStart + (beat - runStartBeat) / beatsPerFrame;
    // Each clock goes with the render its rounded frame falls in.
    const int64_t frame = std::llround(at + offsetFrames);
    if (open ? frame >= static_cast<int64_t>(span.frames) : std::llround(at) >= limit) break;
    Queue(base + frame, 1, kClock);
    ++nextClock_;
    if (tail_ - head_ >= kRing) break;
  }
}

void MidiClockScheduler::Schedule(const sound::ClockSpan& span, int32_t offsetFrames,
                                  MidiBlock& out) {
  out.Clear();
  if (span.sampleRate == 0) return;
  const double most = kMaxOffsetMs * span.sampleRate / 1000.0;
  const double offset = std::clamp(static_cast<double>(offsetFrames), -most, most);
  const auto shift = static_cast<int64_t>(std::llround(offset));
  const auto base = static_cast<int64_t>(span.firstFrame);
  const SpanTimeline t = SpanTimeline::Of(span);

  // A clock that jumped while it ran (a relocation): the receiver stops, is told the new place
  // and goes on from there.
  // (A render that stops and starts again places the clock anew: its line says nothing of
  // the stretch before the stop, which goes on from where the last render left it.)
  const bool restarts = span.started && span.stopped && t.headTo > 0;
  const double headBeat = restarts && expectedKnown_ ? expectedBeat_ : span.beatAtFirstFrame;
  if (running_ && expectedKnown_ && !restarts &&
      std::fabs(span.beatAtFirstFrame - expectedBeat_) > 0.5 / kClocksPerBeat) {
    Queue(base + shift, 1, kStop);
    SendPlayFrom(base + shift, span.beatAtFirstFrame);
  }

  if (running_) {
    // The stretch that ran on from the last render, up to a stop inside this one.
    const double bpf = t.beatsPerFrame;
    if (span.stopped) {
      const uint32_t stop = t.headTo > 0 ? t.headTo : t.runTo;
      QueueClocksBefore(span, bpf, 0, headBeat, offset, stop);
      Queue(base + stop + shift, 1, kStop);
      running_ = false;
    } else if (!span.started && span.running) {
      QueueClocksBefore(span, bpf, 0, span.beatAtFirstFrame, offset, -1);
    } else if (!span.started) {  // stopped between renders
      Queue(base + shift, 1, kStop);
      running_ = false;
    }
  } else if (span.running && !span.started) {
    // Running already when the port came up: the receiver is told where, and joins in.
    SendPlayFrom(base + shift, span.beatAtFirstFrame);
    QueueClocksBefore(span, t.beatsPerFrame, 0, span.beatAtFirstFrame, offset, -1);
  }
  if (span.started && !running_) {
    SendPlayFrom(base + t.runFrom + shift, t.BeatAtRunStart());
    if (t.RunsAtEnd()) {
      QueueClocksBefore(span, t.beatsPerFrame, t.runFrom, t.BeatAtRunStart(), offset, -1);
    } else {
      QueueClocksBefore(span, t.beatsPerFrame, t.runFrom, t.BeatAtRunStart(), offset, t.runTo);
      Queue(base + t.runTo + shift, 1, kStop);
      running_ = false;
    }
  }
  expectedBeat_ = t.EndBeat();
  expectedKnown_ = true;

  // What falls inside this render goes out; a message whose frame has passed goes out at once.
  const int64_t end = base + span.frames;
  while (head_ != tail_ && out.count < MidiBlock::kCapacity) {
    const Pending& p = ring_[head_ & (kRing - 1)];
    if (p.frame >= end) break;
    MidiMessage& m = out.messages[out.count++];
    m = p.message;
    m.frame = static_cast<uint32_t>(std::max<int64_t>(p.frame - base, 0));
    ++head_;
  }
}

}  // namespace timesync
