#pragma once

// When a render's first frame is due at the output, as the output itself knows it: for the
// program's own JACK client, the period's start that JACK keeps (jack_get_cycle_times), which
// stays right when the server skips a period, stalls or runs periods late. A peer that places the
// clock by the host's clock (Link) asks it first, and falls back on an estimate of its own where
// the output cannot say.
//
// Thread rule: the rendering thread, inside a render, after the output's own peer was asked for
// it (Drive); real-time safe.

#include <cstdint>

namespace timesync {

class FrameTimes {
 public:
  virtual ~FrameTimes() = default;
  // How many microseconds before now the render that starts at `firstFrame` was due; false when
  // the output cannot say.
  virtual bool MicrosSinceDue(uint64_t firstFrame, double* micros) const = 0;
};

}  // namespace timesync
