#pragma once

// The mixer's inner loops. Every voice is mixed the same way whatever its sample format: the
// source frames a stretch of output reads are first brought to float, one line per channel, on
// the -1..1 scale (a converter per format and channel count), then resampled from those lines and
// added to the block's accumulators (a band-limited loop per filter length, and the cubic). The
// loops exist once per instruction set, all made from one source (MixLoops.inl) over that set's
// vector width: portable C++ (MixPortable.cpp), AVX2 with FMA (MixAvx2.cpp), AVX-512F
// (MixAvx512.cpp). A voice's loops are chosen when it is first mixed and again only when its
// filter rung or the chosen instruction set changes.

#include <cstdint>

#include "sound/render/Simd.h"
#include "sound/render/Sinc.h"

namespace sound::detail {

// How one sample of a buffer is stored.
enum class SampleKind : uint8_t { U8, S16, S24, S32, F32 };
inline constexpr uint32_t kSampleKinds = 5;

// The most frames of one float line: a stretch of output frames reads no more source frames than
// this, the filter's reach included (the mixer cuts longer ones). 4096 frames plus the widest
// filter: a block of 1024 output frames up to a rate four times the output's in one piece.
inline constexpr uint32_t kLineFrames = 4096 + kSincMaxTaps;

// One stretch of output frames resampled from float lines. Output frame i lies at line position
// position + i * step (32.32 fixed point, counted from `left`); the band-limited loops read the
// filter's taps from filter->before frames before its whole frame, the cubic from one before to
// two after. The lines hold every frame so read (the mixer fills them first).
struct LineSpan {
  const float* left = nullptr;  // the channels' lines (mono: left only)
  const float* right = nullptr;
  uint64_t position = 0;
  uint64_t step = 0;
  uint32_t count = 0;
  // Each output side's gain at frame i of the stretch: gain + i * (delta + i * curve). A straight
  // ramp has no curve; a fade follows its raised cosine with one.
  float gainLeft = 0.0f;
  float deltaLeft = 0.0f;
  float curveLeft = 0.0f;
  float gainRight = 0.0f;
  float deltaRight = 0.0f;
  float curveRight = 0.0f;
  float* outLeft = nullptr;  // planar accumulators, count frames each
  float* outRight = nullptr;
  const SincFilter* filter = nullptr;  // band-limited loops only
};

// Brings `count` frames of a format to float lines (right only for stereo).
using LoadKernel = void (*)(const uint8_t* frames, uint32_t count, float* left, float* right);
// Resamples a stretch from the lines into the accumulators.
using LineKernel = void (*)(const LineSpan& span);

// Filter lengths are multiples of 16 taps, from 32 to kSincMaxTaps.
inline constexpr uint32_t kSincLengths = kSincMaxTaps / 16 + 1;

// The loops of one format and channel count on one instruction set.
struct KernelSet {
  LoadKernel load = nullptr;
  LineKernel cubic = nullptr;
  LineKernel sinc[kSincLengths] = {};  // by taps / 16
};

// The loops for a format on an instruction set (the processor must have it).
const KernelSet& KernelsFor(SampleKind kind, uint8_t channels, SimdPath path);

// One table per instruction set, each defined in its own file.
namespace portable {
const KernelSet& Kernels(SampleKind kind, uint8_t channels);
}
namespace avx2 {
const KernelSet& Kernels(SampleKind kind, uint8_t channels);
}
namespace avx512 {
const KernelSet& Kernels(SampleKind kind, uint8_t channels);
}

}  // namespace sound::detail
