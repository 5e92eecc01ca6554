#pragma once

// The clock's position as a function of the output's frame count: a tempo, and an anchor (a frame
// and the beat it stood at) set at each start, locate and change of tempo or output rate. The beat
// at any frame is computed from the anchor, never summed block by block, so it cannot drift.
//
// Plain data, no allocation: the mixer keeps it on the rendering thread; tests use it directly.

#include <cmath>
#include <cstdint>

namespace sound::detail {

struct ClockTimeline {
  uint64_t anchorFrame = 0;
  double anchorBeat = 0.0;
  double bpm = 120.0;
  uint32_t rate = 48000;

  double BeatsPerFrame() const { return bpm / (60.0 * rate); }
  double FramesPerBeat() const { return 60.0 * rate / bpm; }

  double BeatAt(uint64_t frame) const {
    const auto since = static_cast<double>(static_cast<int64_t>(frame - anchorFrame));
    return anchorBeat + since * bpm / (60.0 * rate);
  }

  // The first frame, at or after the anchor, whose position has reached `beat`. The position
  // there lies within a rounding error of a millionth of a frame below `beat` at the worst.
  uint64_t FrameOf(double beat) const {
    const double frames = (beat - anchorBeat) * 60.0 * rate / bpm;
    if (!(frames > 0.0)) return anchorFrame;
    return anchorFrame + static_cast<uint64_t>(std::ceil(frames - 1e-6));
  }

  void Anchor(uint64_t frame, double beat) {
    anchorFrame = frame;
    anchorBeat = beat;
  }

  // A new tempo from `frame` on: the position there stays, only its speed changes.
  void Retempo(uint64_t frame, double newBpm) {
    if (newBpm == bpm) return;
    Anchor(frame, BeatAt(frame));
    bpm = newBpm;
  }

  void Rerate(uint64_t frame, uint32_t newRate) {
    if (newRate == rate) return;
    Anchor(frame, BeatAt(frame));
    rate = newRate;
  }
};

// The smallest multiple of `grid` at or above `beat` (grid > 0), as a whole beat.
inline double NextBoundary(double beat, uint32_t grid) {
  const double g = grid;
  return std::ceil(beat / g) * g;
}

// Where a loop of `frames` frames lasting `steps` beats stands at `beat`, when its frame 0 played
// at `origin`: 32.32 fixed point, always below frames.
inline uint64_t LoopPositionAt(double beat, double origin, uint32_t steps, uint32_t frames) {
  double phase = (beat - origin) / steps;
  phase -= std::floor(phase);
  double at = phase * frames;
  // A position within rounding error of a whole frame is that frame: the beat's double carries
  // an error of about 1e-11 frames, which would otherwise put frame n at n - 1 and a fraction.
  const double nearest = std::round(at);
  if (std::fabs(at - nearest) < 1e-7) at = nearest;
  auto whole = static_cast<uint64_t>(at);
  double fraction = at - static_cast<double>(whole);
  if (whole >= frames) {
    whole = 0;
    fraction = 0.0;
  }
  auto fixed = static_cast<uint64_t>(fraction * 4294967296.0);
  if (fixed > 0xFFFFFFFFull) fixed = 0xFFFFFFFFull;
  return (whole << 32) | fixed;
}

// The beat at which frame 0 of such a loop played, when it stands at `position` (32.32) at `beat`.
inline double LoopOriginFor(double beat, uint64_t position, uint32_t steps, uint32_t frames) {
  const double at = static_cast<double>(position >> 32) +
                    static_cast<double>(position & 0xFFFFFFFFull) / 4294967296.0;
  return beat - at / frames * steps;
}

// The 32.32 step per output frame that makes a loop of `frames` frames last `steps` beats.
inline uint64_t FollowStep(uint32_t frames, uint32_t steps, double beatsPerFrame) {
  const double sourcePerOutput = static_cast<double>(frames) / steps * beatsPerFrame;
  const double fixed = std::round(sourcePerOutput * 4294967296.0);
  return fixed < 1.0 ? 1 : static_cast<uint64_t>(fixed);
}

}  // namespace sound::detail
