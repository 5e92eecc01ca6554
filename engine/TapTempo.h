#pragma once

// Tap tempo: the tempo of the last taps, from the time between the first and the last of them.
// A pause of more than two seconds starts a new count. Pure: the times are given by the caller.

#include <array>
#include <cstddef>
#include <optional>

namespace engine {

class TapTempo {
 public:
  static constexpr double kResetSeconds = 2.0;
  // The taps a tempo is worked out from, at most.
  static constexpr std::size_t kMostTaps = 8;

  // A tap at `seconds` (any steady clock). The tempo in BPM from the taps since the last pause,
  // clamped to the clock's range; none for the first tap of a count.
  std::optional<double> Tap(double seconds);
  // Taps counted since the last pause.
  std::size_t Count() const { return count_; }

 private:
  std::array<double, kMostTaps> taps_{};
  std::size_t count_ = 0;  // the newest is taps_[(first_ + count_ - 1) % kMostTaps]
  std::size_t first_ = 0;
};

}  // namespace engine
