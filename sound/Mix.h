#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>

#include "sound/Sinc.h"
#include "sound/Voice.h"

namespace sound::detail {

// One stretch of output frames that one voice adds to the block, with no loop point inside it.
// Output frame i reads the source around base frame + fraction + i * step: the cubic loops 4 taps
// (from one frame before to two after), the band-limited ones the filter's taps (from
// filter->before frames before); neither leaves the buffer's frames and guard frames.
struct MixSpan {
  const uint8_t* base = nullptr;  // the frame the first output frame lies past
  double fraction = 0.0;          // not negative
  double step = 0.0;              // source frames per output frame
  uint64_t fixedFraction = 0;     // the same two in fixed point (32 fraction bits)
  uint64_t fixedStep = 0;
  uint32_t count = 0;
  // The gain of the first frame and its change per frame, each channel, with the format's scale
  // and the interpolation's factor 1/2 already in them (see KernelScale).
  float gainLeft = 0.0f;
  float deltaLeft = 0.0f;
  float gainRight = 0.0f;
  float deltaRight = 0.0f;
  float* left = nullptr;  // planar accumulators, count frames each
  float* right = nullptr;
  const SincFilter* filter = nullptr;  // band-limited loops only
};

// The part of a span from its frame `from` on: what a vector loop leaves to a narrower one.
inline MixSpan SpanFrom(const MixSpan& s, uint32_t from) {
  MixSpan rest = s;
  rest.count = s.count - from;
  rest.fraction = s.fraction + static_cast<double>(from) * s.step;
  rest.fixedFraction = s.fixedFraction + from * s.fixedStep;
  rest.gainLeft = s.gainLeft + static_cast<float>(from) * s.deltaLeft;
  rest.gainRight = s.gainRight + static_cast<float>(from) * s.deltaRight;
  rest.left = s.left + from;
  rest.right = s.right + from;
  return rest;
}

// The longest run of output frames, in source frames, that the band-limited vector loops address
// with 32-bit positions relative to the run's first frame.
inline constexpr uint32_t kRunSourceFrames = 4096;

// How many of a span's frames, from frame i on, one run of a band-limited vector loop takes:
// whole groups of eight, no more than keep the source frames it reads with a filter of `taps`
// within kRunSourceFrames of the run's first frame; one group at the least.
inline uint32_t RunFrames(const MixSpan& s, uint32_t i, uint32_t taps) {
  const uint64_t room = kRunSourceFrames - taps - 8;
  const uint64_t fits = ((room << 32) / s.fixedStep) / 8 * 8;
  const uint32_t left = (s.count - i) / 8 * 8;
  return static_cast<uint32_t>(std::min<uint64_t>(left, std::max<uint64_t>(8, fits)));
}

using MixKernel = void (*)(const MixSpan& span);

// The factor that takes a format's samples to -1..1.
float SampleScale(SampleKind kind);
// The factor a cubic loop's gains carry for a format: the sample scale times 1/2.
float KernelScale(SampleKind kind);

// The band-limited loop for a format, by the current choice of inner loop; its gains carry the
// sample scale alone.
MixKernel SelectSincKernel(SampleKind kind, uint8_t channels);
MixKernel PortableSincKernel(SampleKind kind, uint8_t channels);

// The loop for a format, by the current choice of inner loop.
MixKernel SelectKernel(SampleKind kind, uint8_t channels);

// The portable loop for a format, whatever the choice (for comparisons).
MixKernel PortableKernel(SampleKind kind, uint8_t channels);

// A 16-bit stereo span through a band-limited vector loop that is compiled once per filter
// length, so that its taps loop is unrolled and its end predicted: groups.template
// operator()<n>() mixes the frames up to the last whole group of eight with a filter of n * 16
// taps (n from 2 to 16) and says how many it mixed; the portable loop mixes the rest.
template <typename Groups>
void MixSincByLength(const MixSpan& s, Groups&& groups) {
  const uint32_t blocks = s.filter->taps / 16;
  const uint32_t done = [&]<uint32_t... N>(std::integer_sequence<uint32_t, N...>) {
    uint32_t mixed = 0;
    (void)((blocks == N + 2 && ((mixed = groups.template operator()<N + 2>()), true)) || ...);
    return mixed;
  }(std::make_integer_sequence<uint32_t, 15>{});
  if (done < s.count) PortableSincKernel(SampleKind::S16, 2)(SpanFrom(s, done));
}

// Defined in MixAvx2.cpp; only called when the processor has AVX2 and FMA.
void MixS16StereoAvx2(const MixSpan& span);
void MixS16MonoAvx2(const MixSpan& span);
// Defined in MixAvx512.cpp; only called when the processor has AVX-512F (and AVX2 and FMA).
void MixS16StereoAvx512(const MixSpan& span);
// Band-limited; defined in MixSincAvx512.cpp and MixSincAvx2.cpp, called as above.
void MixSincS16StereoAvx512(const MixSpan& span);
void MixSincS16StereoAvx2(const MixSpan& span);

}  // namespace sound::detail
