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
  // False when the output was still finding its latency through the last capture (it heard an
  // underrun, grew its buffer or opened again while the capture ran), or when the server's own
  // graph was late while it ran.
  bool settled = false;
  // The graph's late cycles told during the last capture or just before.
  uint64_t serverLateCycles = 0;
  int attempts = 0;

  bool Continuous() const { return leftBreaks.Continuous() && rightBreaks.Continuous(); }
  std::string Describe() const;
};

// What `adaptations` counts for an output's status (the device's or its keeper's snapshot): its
// growths, reopens and the underruns it reported.
template <typename Status>
uint64_t SettlingEvents(const Status& s) {
  return s.adaptations + s.reopens + s.underruns;
}

// Records `seconds` of the test sink while a steady tone of about `toneHz` plays and looks for
// breaks in it. `adaptations` counts the output's growths, reopens and the underruns it reported:
// a capture over which it moved caught the output still settling (or the machine stalling past
// even its ceiling), and is made again (up to `attempts` times). Once the output holds its
// latency, a capture has no break at all: a test asserts Continuous() then. A capture during
// which the server's own graph went on without a late stream (ServerLateCycleWatch) is made
// again too: that silence is the server's, told to no client. Any other break fails.
ToneCapture CaptureSettledTone(double seconds, double toneHz,
                               const std::function<uint64_t()>& adaptations, int attempts = 6);

}  // namespace testsupport
