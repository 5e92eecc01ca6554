/*
 * Turns a source's beat and tempo into the drive for one render. Heard stores the frame and beat
 * where the clock's last render ended; Follow measures the source against that end and either
 * moves the clock or bends its tempo. Each render has to be reported through Heard before the next
 * Follow, or the frames do not meet and the error counts as 0.
 */
#include "sync/PhaseLock.h"

#include <algorithm>
#include <cmath>

#include "sync/SpanTimeline.h"

namespace timesync {

void PhaseLock::Heard(const sound::ClockSpan& span) {
  const SpanTimeline t = SpanTimeline::Of(span);
  known_ = true;
  running_ = span.running;
  nextFrame_ = span.firstFrame + span.frames;
  nextBeat_ = t.EndBeat();
}

sound::ClockDrive PhaseLock::Follow(const Target& target, uint64_t firstFrame) {
  sound::ClockDrive drive;
  drive.speaks = true;
  drive.running = target.running;
  drive.bpm = std::clamp(target.bpm, 20.0, 300.0);
  drive.beatsPerBar = std::clamp<uint32_t>(target.beatsPerBar, 1, 16);
  const bool contiguous = known_ && nextFrame_ == firstFrame;
  const double error = contiguous ? target.beat - nextBeat_ : 0.0;
  lastError_ = error;
  const double beatsPerMs = drive.bpm / 60000.0;
  if (!target.running) {
    // A stopped source places the clock where it stands (a locate while stopped moves the bar).
    if (!contiguous || target.jumped || std::fabs(error) > 1e-9) {
      drive.locates = true;
      drive.beat = target.beat;
    }
    return drive;
  }
  if (!contiguous || !running_ || target.jumped || std::fabs(error) > kLocateMs * beatsPerMs) {
    drive.locates = true;
    drive.beat = target.beat;
    return drive;
  }
  if (std::fabs(error) > kDeadBandMs * beatsPerMs) {
    // At 120 BPM an error of 0.01 beat (5 ms) gives 0.01 / 0.5 = 0.02, so the clock runs at 122.4
    // BPM.
    const double pull = error / (drive.bpm / 60.0 * kPullSeconds);
    drive.bpm = std::clamp(drive.bpm * (1.0 + std::clamp(pull, -kMaxPull, kMaxPull)), 20.0, 300.0);
  }
  return drive;
}

}  // namespace timesync
