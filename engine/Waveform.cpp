/*
 * Reduces sample memory to a drawable outline in two steps. Summarize cuts the sample into equal
 * stretches, whose length BinFramesFor picks, and folds every channel's values, decoded by
 * SampleValue, into one low and high per stretch. Columns then merges those stretches into pixel
 * columns without touching sample memory again, so redrawing at another width needs no new
 * summary.
 */
#include "engine/Waveform.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace engine {

Waveform::Waveform(uint32_t frames, uint32_t binFrames, std::vector<PeakSpan> bins)
    : frames_(frames), binFrames_(std::max<uint32_t>(1, binFrames)), bins_(std::move(bins)) {}

std::vector<PeakSpan> Waveform::Columns(int columns) const {
  std::vector<PeakSpan> out;
  if (columns <= 0) return out;
  out.resize(static_cast<std::size_t>(columns));
  if (frames_ == 0 || bins_.empty()) return out;
  const uint64_t count = static_cast<uint64_t>(columns);
  const std::size_t lastBin = bins_.size() - 1;
  for (uint64_t c = 0; c < count; ++c) {
    // Each column ends where the next begins, so no frame is skipped: 1000 frames in 3 columns
    // split at 333 and 666. The product needs 64 bits.
    const uint64_t first = c * frames_ / count;
    const uint64_t end = (c + 1) * frames_ / count;  // past the column's last frame
    const std::size_t from = std::min<std::size_t>(first / binFrames_, lastBin);
    // With more columns than frames, a column can be empty (end == first); end - 1 would then fall
    // before it, or wrap at 0.
    const std::size_t to =
        std::min<std::size_t>(end > first ? (end - 1) / binFrames_ : from, lastBin);
    PeakSpan span = bins_[from];
    for (std::size_t b = from + 1; b <= to; ++b) {
      span.low = std::min(span.low, bins_[b].low);
      span.high = std::max(span.high, bins_[b].high);
    }
    out[c] = span;
  }
  return out;
}

uint32_t BinFramesFor(uint32_t frames) {
  // 2^28 frames still fit 2^20 stretches of 256; one frame more doubles the stretch to 512.
  uint32_t binFrames = Waveform::kFinestBinFrames;
  while (uint64_t{frames} > uint64_t{binFrames} * Waveform::kMaxBins) binFrames *= 2;
  return binFrames;
}

float SampleValue(const uint8_t* at, uint16_t bitsPerSample, SampleEncoding encoding) {
  switch (encoding) {
    case SampleEncoding::Float: {
      float value;
      std::memcpy(&value, at, 4);
      return value;
    }
    case SampleEncoding::UnsignedInteger:
      return (static_cast<float>(at[0]) - 128.0f) / 128.0f;
    case SampleEncoding::SignedInteger:
      break;
  }
  switch (bitsPerSample) {
    case 16: {
      const auto value = static_cast<int16_t>(at[0] | (at[1] << 8));
      return static_cast<float>(value) / 32768.0f;
    }
    case 24: {
      // The three bytes fill the top of the word so that shifting back extends the sign: FF FF FF
      // becomes -256, then -1.
      const int32_t value = static_cast<int32_t>(static_cast<uint32_t>(at[0]) << 8 |
                                                 static_cast<uint32_t>(at[1]) << 16 |
                                                 static_cast<uint32_t>(at[2]) << 24) >>
                            8;
      return static_cast<float>(value) / 8388608.0f;
    }
    case 32: {
      int32_t value;
      std::memcpy(&value, at, 4);
      return static_cast<float>(static_cast<double>(value) / 2147483648.0);
    }
    default:
      return 0.0f;
  }
}

std::optional<Waveform> Summarize(const SampleView& s, const std::atomic<bool>* cancel) {
  const uint32_t bytesPerSample = s.bitsPerSample / 8u;
  // Fewer than 8 bits also gives 0 bytes per sample. Without stretches, Columns draws a flat line
  // at zero.
  if (s.frames == 0 || s.channels == 0 || bytesPerSample == 0 || s.data == nullptr) {
    return Waveform(s.frames, BinFramesFor(s.frames), {});
  }
  const uint32_t binFrames = BinFramesFor(s.frames);
  const std::size_t binCount = (uint64_t{s.frames} + binFrames - 1) / binFrames;
  std::vector<PeakSpan> bins(binCount);
  const std::size_t frameBytes = std::size_t{bytesPerSample} * s.channels;
  const uint32_t written = std::min(s.writtenFrames, s.frames);
  for (std::size_t b = 0; b < binCount; ++b) {
    if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) return std::nullopt;
    const uint64_t first = uint64_t{b} * binFrames;
    const uint64_t end = std::min<uint64_t>(first + binFrames, s.frames);
    // May lie before first when the whole stretch is unwritten; the loop then reads nothing.
    const uint64_t readEnd = std::min<uint64_t>(end, written);
    // Starting from 0 instead would pull silence into a stretch whose values all lie above or
    // below it.
    float low = std::numeric_limits<float>::infinity();
    float high = -std::numeric_limits<float>::infinity();
    const uint8_t* at = s.data + first * frameBytes;
    for (uint64_t f = first; f < readEnd; ++f) {
      for (uint16_t c = 0; c < s.channels; ++c) {
        const float value = SampleValue(at, s.bitsPerSample, s.encoding);
        low = std::min(low, value);
        high = std::max(high, value);
        at += bytesPerSample;
      }
    }
    // The unwritten tail is silence.
    if (readEnd < end) {
      low = std::min(low, 0.0f);
      high = std::max(high, 0.0f);
    }
    bins[b] = PeakSpan{low, high};
  }
  return Waveform(s.frames, binFrames, std::move(bins));
}

}  // namespace engine
