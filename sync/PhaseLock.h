#pragma once

// Keeps the clock on a source's beat without jolting the loops that follow it. Each render the
// source says where its beat is at the render's first frame and how fast it goes; the lock
// compares that with where the clock's own last render left it. A clock that is out by more than
// kLocateMs (or has just started, or the source jumped) is moved there at once; a smaller error
// is pulled in over about kPullSeconds by a tempo a little off the source's, at most kMaxPull
// off, so the position never jumps while the two agree.
//
// Thread rule: the rendering thread only; pure arithmetic, real-time safe.

#include <cstdint>

#include "sound/render/ClockSync.h"

namespace timesync {

class PhaseLock {
 public:
  static constexpr double kLocateMs = 15.0;
  static constexpr double kPullSeconds = 0.25;
  static constexpr double kMaxPull = 0.04;
  static constexpr double kDeadBandMs = 0.05;

  struct Target {
    bool running = false;
    double beat = 0.0;  // the source's beat at the render's first frame
    double bpm = 120.0;
    uint32_t beatsPerBar = 4;
    bool jumped = false;  // the source relocated: move there whatever the error
  };

  // What the clock did over its last render (from ClockPeer::Told).
  void Heard(const sound::ClockSpan& span);
  // The drive for the render that starts at `firstFrame`.
  sound::ClockDrive Follow(const Target& target, uint64_t firstFrame);
  // Forget the clock's last render (a source that was not followed for a while).
  void Forget() { known_ = false; }

  // Whether the clock's last render ended at `firstFrame`, and the beat it left the clock at
  // (0 when not known).
  bool Known(uint64_t firstFrame) const { return known_ && nextFrame_ == firstFrame; }
  double ExpectedBeat(uint64_t firstFrame) const { return Known(firstFrame) ? nextBeat_ : 0.0; }

  // The error in beats at the last Follow (source minus clock), for display and tests.
  double LastError() const { return lastError_; }

 private:
  bool known_ = false;
  bool running_ = false;
  uint64_t nextFrame_ = 0;
  double nextBeat_ = 0.0;
  double lastError_ = 0.0;
};

}  // namespace timesync
