#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/ToneContinuity.h"

namespace testsupport {

// What the sink played while a steady tone sounded, with the tone's breaks in each channel.
struct ToneCapture {
  std::vector<int16_t> samples;  // interleaved stereo, 48000 Hz; empty when none could be made
  std::vector<float> left, right;
  Continuity leftBreaks, rightBreaks;
  // False when the output was still finding its latency through the last capture: it heard an
  // underrun and grew its buffer (or opened again) while the capture ran.
  bool settled = false;
  int attempts = 0;
  // A capture with breaks that the output heard nothing of (no underrun, no growth) taken again:
  // the server itself dropped a period (a PipeWire graph late on a busy machine). Said here, and
  // taken again once only: a second one is the test's result.
  std::string retakenAfter;

  bool Continuous() const { return leftBreaks.Continuous() && rightBreaks.Continuous(); }
  std::string Describe() const;
};

// Records `seconds` of the test sink while a steady tone of about `toneHz` plays and looks for
// breaks in it. `adaptations` counts the output's growths and reopens: a capture over which it
// moved caught the output still settling, and is made again (up to `attempts` times). Once the
// output holds its latency, a capture has no break at all: a test asserts Continuous() then. A
// break the output was told nothing of is taken again once, and printed (see retakenAfter),
// unless `pureTone` is false: a decoded file whose own loop has what passes for breaks (a lossy
// file's padding, an 8-bit file's noise) would be taken again for nothing.
ToneCapture CaptureSettledTone(double seconds, double toneHz,
                               const std::function<uint64_t()>& adaptations, int attempts = 6,
                               bool pureTone = true);

}  // namespace testsupport
