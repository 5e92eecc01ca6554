/*
 * Captures the test sink repeatedly until one recording ran undisturbed, then returns it with the
 * tone breaks found in each channel. A recording counts as settled when the adaptation count stood
 * still and the server reported no late cycles.
 */
#include "tests/support/SettledCapture.h"

#include "tests/support/SoundServer.h"

#include <cstdio>

namespace testsupport {

std::string ToneCapture::Describe() const {
  // Late server cycles take precedence over buffer growth as the reason given.
  return "left: " + leftBreaks.Describe(48000.0) + "; right: " + rightBreaks.Describe(48000.0) +
         (settled ? ""
          : serverLateCycles > 0
              ? " (the server's graph was late " + std::to_string(serverLateCycles) +
                    " times, during the capture or just before)"
              : " (the output was still growing its buffer)") +
         ", after " + std::to_string(attempts) + (attempts == 1 ? " capture" : " captures");
}

ToneCapture CaptureSettledTone(double seconds, double toneHz,
                               const std::function<uint64_t()>& adaptations, int attempts) {
  ToneCapture capture;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    capture = ToneCapture{};
    capture.attempts = attempt;
    // Both counts are taken before recording starts, so a change at its very beginning is still
    // seen.
    const uint64_t before = adaptations();
    const ServerLateCycleWatch late;
    capture.samples = CaptureTestSink(seconds);
    const uint64_t after = adaptations();
    capture.serverLateCycles = late.Count();
    // An empty recording ends the attempts at once, with settled left false.
    if (capture.samples.empty()) return capture;
    capture.left = Channel(capture.samples, 0);
    capture.right = Channel(capture.samples, 1);
    capture.leftBreaks = FindToneBreaks(capture.left, 48000.0, toneHz);
    capture.rightBreaks = FindToneBreaks(capture.right, 48000.0, toneHz);
    capture.settled = before == after && capture.serverLateCycles == 0;
    if (capture.settled) return capture;
    if (capture.serverLateCycles > 0)
      std::printf("the server's graph was late %llu times during capture %d or just before%s\n",
                  static_cast<unsigned long long>(capture.serverLateCycles), attempt,
                  attempt < attempts ? ": taken again" : "");
  }
  // Attempts are used up: the last capture is returned unsettled, so callers need to check settled
  // before judging its breaks.
  return capture;
}

}  // namespace testsupport
