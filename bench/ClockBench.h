#pragma once

namespace bench {

// The cost of the clock in the mixer: the same looping voices rendered free at fixed rates with
// the clock stopped (the anchor), then following the clock at those rates as it runs (at 300 BPM
// with the metronome on too); ns per voice-frame of each and the ratio, in one run.
void RunClockBench(double seconds);

}  // namespace bench
