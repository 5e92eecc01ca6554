#pragma once

#include <cstddef>
#include <vector>

#include "bench/Renderers.h"

namespace bench {

// How many voices of the benchmark's mix the program holds on the real JACK server: N looping
// voices play through the sound device's own output for `seconds` at a time, and the largest N
// with no xrun and no step-down of the resampler is printed as
//   polyphony period=<frames> voices=<N> xruns=0 dsp_load=<percent> seconds=<s>
// with one `trial` line per run (an N that fails is run once more). The period is the server's.
// `start` is the first N tried (0: 2048); `exact` lists Ns to try instead of searching. Returns
// false when no JACK output opened.
struct PolyphonyOptions {
  double seconds = 30.0;
  std::size_t start = 0;
  std::vector<std::size_t> exact;
  std::size_t granularity = 128;
  int attempts = 2;  // runs of an N before it counts as failed
  // Not 0: instead of the search, this many voices start together from silence, four times, and
  // each start's xruns over the next 5 s are printed.
  std::size_t together = 0;
};

bool RunPolyphony(const PolyphonyOptions& options, const std::vector<Sample>& samples,
                  const std::vector<VoiceSpec>& pool);

// Offline: what the renders of `period` frames cost right after n voices of the pool all start
// between two renders, against the same voices' steady cost.
void RunStartBurst(std::size_t n, uint32_t period, const std::vector<VoiceSpec>& pool);

// Offline, on the calling thread: the spread of the render times of n voices of the pool in
// `period`-frame blocks over `seconds` of sound, beside an anchor of fixed arithmetic work sized
// to the renders' mean and timed the same way, block by block in turn. One line: mean, p50, p99,
// p99.9, max and the renders over 60 % and 100 % of the period, for both. With `dumpPrefix`, each
// block's two times in nanoseconds go to <dumpPrefix>-<period>-<n>.txt, a line per block.
// With `memoryAnchor`, a second anchor runs after the first in each block: chases through 64 MiB
// that miss the caches, sized to the same mean (what the memory system shared with the other
// cores does). With `paced`, each render and each anchor run has a period of its own, the thread
// asleep until the next period begins, as a real output's thread is between renders.
void RunRenderSpread(std::size_t n, uint32_t period, double seconds,
                     const std::vector<VoiceSpec>& pool, const char* dumpPrefix = nullptr,
                     bool memoryAnchor = false, bool paced = false);

}  // namespace bench
