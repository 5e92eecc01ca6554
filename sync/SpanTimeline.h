#pragma once

// The clock's position over one render, read from the account the renderer gives of it.
//
// The clock's position is a line over the render: `beatAtFirstFrame` at its first frame, on by
// `beatsPerFrame` a frame. It holds to that line while the clock runs, from `runFrom` to `runTo`
// (offsets inside the render), and stands still outside: before a start inside the render the
// line is where the start would have had the clock (a start from bar 1 at frame s has the line
// at -s frames' worth of beats at the first frame), after a stop it holds where the stop left
// it. A render that stops and then starts again keeps only the stretch after the start on the
// line (the clock is placed anew at a start); the stretch before the stop is `headTo` long and
// continues the last render.
//
// Pure functions of plain data: any thread, real-time safe.

#include <cmath>
#include <cstdint>

#include "sound/render/ClockSync.h"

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
  double BeatAtRunStart() const { return firstBeat + beatsPerFrame * runFrom; }
  // The position at `offset` (0 to frames) frames into the render, outside the head.
  double BeatAt(uint32_t offset) const {
    const uint32_t at = offset < runFrom ? runFrom : (offset > runTo ? runTo : offset);
    return firstBeat + beatsPerFrame * at;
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
