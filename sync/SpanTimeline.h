#pragma once

// The clock's position over one render, read from the account the renderer gives of it.
//
// A render holds at most one running stretch: the clock runs from `runFrom` to `runTo` (offsets
// inside the render) and stands still outside it. While it stands the position holds; while it
// runs it advances by `beatsPerFrame` a frame. The position at the render's first frame is
// `beatAtFirstFrame`; a clock that starts inside the render starts from there. A render that
// both stops and starts (stop first) runs in two stretches; only the one after the start is kept
// as `runFrom`..`runTo`, the one before the stop as `headTo`.
//
// Pure functions of plain data: any thread, real-time safe.

#include <cmath>
#include <cstdint>

#include "sound/ClockSync.h"

namespace timesync {

struct SpanTimeline {
  double beatsPerFrame = 0.0;
  double firstBeat = 0.0;
  uint32_t frames = 0;
  // Running over [0, headTo) before a stop that is followed by a start (0: no such stretch).
  uint32_t headTo = 0;
  // Running over [runFrom, runTo); empty when runFrom == runTo.
  uint32_t runFrom = 0;
  uint32_t runTo = 0;

  static SpanTimeline Of(const sound::ClockSpan& span) {
    SpanTimeline t;
    t.frames = span.frames;
    t.firstBeat = span.beatAtFirstFrame;
    if (span.sampleRate > 0) t.beatsPerFrame = span.bpm / 60.0 / span.sampleRate;
    const uint32_t start = span.startFrame < span.frames ? span.startFrame : span.frames;
    const uint32_t stop = span.stopFrame < span.frames ? span.stopFrame : span.frames;
    if (span.started && span.stopped) {
      if (start <= stop && !span.running) {  // started, then stopped
        t.runFrom = start;
        t.runTo = stop;
      } else {  // stopped, then started again
        t.headTo = stop;
        t.runFrom = start;
        t.runTo = span.frames;
      }
    } else if (span.started) {
      t.runFrom = start;
      t.runTo = span.frames;
    } else if (span.stopped) {
      t.runTo = stop;
    } else if (span.running) {
      t.runTo = span.frames;
    }
    return t;
  }

  // The beat at the start of the running stretch (where a start inside the render begins).
  double BeatAtRunStart() const { return firstBeat + beatsPerFrame * headTo; }
  // The position at `offset` (0 to frames) frames into the render.
  double BeatAt(uint32_t offset) const {
    double ran = offset < headTo ? offset : headTo;
    if (offset > runFrom) ran += (offset < runTo ? offset : runTo) - runFrom;
    return firstBeat + beatsPerFrame * ran;
  }
  double EndBeat() const { return BeatAt(frames); }
  bool RunsAtEnd() const { return runTo == frames && runTo > runFrom; }
  // The offset, possibly fractional and past the render's end when running at its end, at which
  // the running stretch reaches `beat`; `beat` at or after the stretch's first beat.
  double OffsetOfBeat(double beat) const {
    if (beatsPerFrame <= 0.0) return runFrom;
    return runFrom + (beat - BeatAtRunStart()) / beatsPerFrame;
  }
};

}  // namespace timesync
