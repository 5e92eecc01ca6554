#include "tests/support/SettledCapture.h"

#include "tests/support/SoundServer.h"

namespace testsupport {

std::string ToneCapture::Describe() const {
  return "left: " + leftBreaks.Describe(48000.0) + "; right: " + rightBreaks.Describe(48000.0) +
         (settled ? "" : " (the output was still growing its buffer)") + ", after " +
         std::to_string(attempts) + (attempts == 1 ? " capture" : " captures");
}

ToneCapture CaptureSettledTone(double seconds, double toneHz,
                               const std::function<uint64_t()>& adaptations, int attempts) {
  ToneCapture capture;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    capture = ToneCapture{};
    capture.attempts = attempt;
    const uint64_t before = adaptations();
    capture.samples = CaptureTestSink(seconds);
    const uint64_t after = adaptations();
    if (capture.samples.empty()) return capture;
    capture.left = Channel(capture.samples, 0);
    capture.right = Channel(capture.samples, 1);
    capture.leftBreaks = FindToneBreaks(capture.left, 48000.0, toneHz);
    capture.rightBreaks = FindToneBreaks(capture.right, 48000.0, toneHz);
    capture.settled = before == after;
    if (capture.settled) return capture;
  }
  return capture;
}

}  // namespace testsupport
