#pragma once

// The meeting point of the clock and the programs it keeps time with: a source that may drive the
// clock for one render (JACK transport, MIDI clock in, Link), and the account of what the clock
// did over that render, for the outputs that follow it (the JACK timebase, MIDI clock out).
//
// Thread rule: both run on the thread that renders, once per render, in the holder of the
// render token: Drive just before the mixer mixes the render's first frame, Told just after the
// last. Neither may lock, wait, allocate, free, log or make a system call; each hands what it
// learns to other threads through atomics or lock-free rings of its own.

#include <cstdint>

namespace sound {

// What a source says about the clock at the first frame of a render.
struct ClockDrive {
  bool speaks = false;  // false: the source has nothing to say; the clock goes on by itself
  bool running = false;
  double bpm = 120.0;        // 20 to 300; a source's value outside that is clamped
  uint32_t beatsPerBar = 4;  // 1 to 16
  // When set, the clock's position at the render's first frame becomes `beat` (beats since
  // bar 1, beat 1: 0.0 is its downbeat); when not, the position runs on from the last render.
  bool locates = false;
  double beat = 0.0;
};

// The clock over one render, as it was rendered.
struct ClockSpan {
  uint32_t frames = 0;      // frames of this render
  uint32_t sampleRate = 0;  // the output's rate
  uint64_t firstFrame = 0;  // the output's frame count at the render's first frame
  bool running = false;     // running at the render's end
  bool started = false;     // it started inside this render, at startFrame (from bar 1 or resumed)
  bool stopped = false;     // it stopped inside this render, at stopFrame
  uint32_t startFrame = 0;  // offsets inside the render
  uint32_t stopFrame = 0;
  double bpm = 120.0;  // the tempo in force over the render (a change takes effect at its start)
  uint32_t beatsPerBar = 4;
  double beatAtFirstFrame = 0.0;  // the position at the render's first frame, beats since bar 1
};

// A program the clock keeps time with. The renderer calls Drive before and Told after each
// render; a source that only listens returns a ClockDrive whose `speaks` is false.
class ClockPeer {
 public:
  virtual ~ClockPeer() = default;
  virtual ClockDrive Drive(uint64_t firstFrame, uint32_t frames, uint32_t sampleRate) = 0;
  virtual void Told(const ClockSpan& span) = 0;
};

}  // namespace sound
