#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>

namespace sound::detail {

// The frames of `milliseconds` at a sample rate, one at the least. The mixer works its fade
// lengths out with it once per output rate, not per render.
inline constexpr uint32_t FramesIn(uint32_t sampleRate, uint32_t milliseconds) {
  const uint64_t frames = uint64_t{sampleRate} * milliseconds / 1000;
  return frames > 0 ? static_cast<uint32_t>(frames) : 1;
}

// The raised cosine 0.5 - 0.5 cos(pi x) over 0 <= x <= 1 from a table, linearly between its
// points (at most 6e-7 off): the mixer reads a fade's gain three times per stretch of 64 frames of
// every fading voice, and thousands of voices start together when a set opens, where a cosine
// per read would cost more than the voices' own mixing.
inline constexpr uint32_t kRaisedCosinePoints = 1024;
struct RaisedCosineTable {
  float values[kRaisedCosinePoints + 2]{};
  RaisedCosineTable() {
    for (uint32_t i = 0; i <= kRaisedCosinePoints; ++i) {
      values[i] = static_cast<float>(
          0.5 - 0.5 * std::cos(std::numbers::pi * i / static_cast<double>(kRaisedCosinePoints)));
    }
    values[kRaisedCosinePoints + 1] = 1.0f;  // x = 1 exactly reads one past the last point
  }
};
// Made when the program starts, before any audio thread runs.
inline const RaisedCosineTable kRaisedCosine;

inline float RaisedCosine(float x) {
  const float at = std::clamp(x, 0.0f, 1.0f) * static_cast<float>(kRaisedCosinePoints);
  const auto i = static_cast<uint32_t>(at);
  const float t = at - static_cast<float>(i);
  return kRaisedCosine.values[i] + t * (kRaisedCosine.values[i + 1] - kRaisedCosine.values[i]);
}

// A gain on its way from one value to another: a voice's gains and the output level over one
// block (straight), and the fades of starting, stopping, moving and releasing a voice (a raised
// cosine after an optional delay). It stays at `from` for `delay` frames, moves, and is at `to`
// from frame `length` on; `done` frames of it have been played.
//
// Plain data with no allocation: the mixer keeps and moves these on the audio thread.
struct Ramp {
  enum class Shape : uint8_t { Straight, RaisedCosine };

  float from = 1.0f;
  float to = 1.0f;
  uint32_t done = 0;
  uint32_t delay = 0;
  uint32_t length = 0;
  Shape shape = Shape::Straight;
  // 1 / (length - delay) for a fade: its place along the shape is a multiply, not a division.
  float perFrame = 0.0f;

  static constexpr Ramp Steady(float value) { return {value, value, 0, 0, 0, Shape::Straight}; }
  static constexpr Ramp Straight(float from, float to, uint32_t length) {
    return {from, to, 0, 0, length, Shape::Straight};
  }
  static constexpr Ramp Fade(float from, float to, uint32_t delay, uint32_t length) {
    const uint32_t held = std::min(delay, length);
    return {from,
            to,
            0,
            held,
            length,
            Shape::RaisedCosine,
            length > held ? 1.0f / static_cast<float>(length - held) : 0.0f};
  }

  bool Finished() const { return done >= length; }

  // The value after n frames of the ramp (counted from its start, not from `done`).
  float At(uint32_t n) const {
    if (n >= length) return to;
    if (n <= delay) return from;
    if (shape == Shape::Straight) return from + static_cast<float>(n) * Slope();
    const float shaped = RaisedCosine(static_cast<float>(n - delay) * perFrame);
    return from + (to - from) * shaped;
  }

  // The value now, after the frames played.
  float Now() const { return At(done); }

  // The change per frame of a straight ramp with no delay.
  float Slope() const {
    return length > 0 ? (to - from) * (1.0f / static_cast<float>(length)) : 0.0f;
  }

  void Skip(uint32_t n) {
    done = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{done} + n, length));
  }
};

}  // namespace sound::detail
