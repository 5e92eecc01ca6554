#include "engine/TapTempo.h"

#include "sound/render/Clock.h"

namespace engine {

std::optional<double> TapTempo::Tap(double seconds) {
  if (count_ > 0) {
    const double last = taps_[(first_ + count_ - 1) % kMostTaps];
    // A pause, or a clock that went back: this tap begins a new count.
    if (seconds - last > kResetSeconds || seconds <= last) count_ = 0;
  }
  if (count_ == 0) first_ = 0;
  if (count_ == kMostTaps) {
    first_ = (first_ + 1) % kMostTaps;
    --count_;
  }
  taps_[(first_ + count_) % kMostTaps] = seconds;
  ++count_;
  if (count_ < 2) return std::nullopt;
  const double span = seconds - taps_[first_];
  return sound::ClampBpm(60.0 * static_cast<double>(count_ - 1) / span);
}

}  // namespace engine
