#pragma once

// A sample's waveform for the eye: the lowest and highest sample value of every short stretch,
// computed once per sample at a fine fixed resolution, then reduced to as many pixel columns as a
// view has. Pure functions over sample memory; no Qt, no threads.

#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

#include "engine/LoadResult.h"

namespace engine {

// The lowest and highest sample value of a stretch, over all its channels, at full scale -1 to 1.
struct PeakSpan {
  float low = 0.0f;
  float high = 0.0f;

  bool operator==(const PeakSpan&) const = default;
};

// Samples as a slot's buffer holds them: `frames` frames from `data`, of which the first
// `writtenFrames` were written (the rest is silence and is not read).
struct SampleView {
  const uint8_t* data = nullptr;
  uint32_t frames = 0;
  uint32_t writtenFrames = 0;
  uint16_t channels = 0;
  uint16_t bitsPerSample = 0;
  SampleEncoding encoding = SampleEncoding::SignedInteger;
};

class Waveform {
 public:
  // The finest stretch: 256 frames (under 6 ms at 44100 Hz), doubled for very long samples so
  // that no waveform holds more than kMaxBins stretches (8 MB).
  static constexpr uint32_t kFinestBinFrames = 256;
  static constexpr uint32_t kMaxBins = 1u << 20;

  Waveform() = default;
  Waveform(uint32_t frames, uint32_t binFrames, std::vector<PeakSpan> bins);

  uint32_t Frames() const { return frames_; }
  uint32_t BinFrames() const { return binFrames_; }
  const std::vector<PeakSpan>& Bins() const { return bins_; }

  // The span of each of `columns` pixel columns laid across the whole sample: column c covers
  // frames c * frames / columns up to (c + 1) * frames / columns, widened to the whole stretches
  // they touch (a column narrower than a stretch shows the stretch it starts in).
  std::vector<PeakSpan> Columns(int columns) const;

 private:
  uint32_t frames_ = 0;
  uint32_t binFrames_ = kFinestBinFrames;
  std::vector<PeakSpan> bins_;
};

// The stretch length for a sample of `frames` frames.
uint32_t BinFramesFor(uint32_t frames);

// One sample value on the scale -1 to 1: 8-bit unsigned around 128, signed integers over their
// full scale (16, 24 or 32 bits), floats as they are.
float SampleValue(const uint8_t* at, uint16_t bitsPerSample, SampleEncoding encoding);

// Summarises the samples. When `cancel` is given and becomes true, stops within one stretch of
// work (a few microseconds) and gives nothing.
std::optional<Waveform> Summarize(const SampleView& samples,
                                  const std::atomic<bool>* cancel = nullptr);

}  // namespace engine
