// The band-limited loop for 16-bit stereo sources with AVX-512, compiled for those instructions
// only here and called only when the processor has them.
//
// Each output frame is one dot product of the filter row for its fraction with the source frames
// around its position, read straight from the buffer sixteen frames a load and split into a left
// and a right vector in place (no lane crosses), so the coefficients serve both sides as stored.
// Positions, rows and remainders are worked out in scalar registers, frame by frame; eight
// frames' sixteen sums are reduced together into one vector.
#include "sound/Mix.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace sound::detail {

#if defined(__x86_64__)

#define LARKSPIN_AVX512 __attribute__((target("avx512f,fma")))

namespace {

// Sixteen stereo 16-bit frames from one load, split into left and right without moving a lane:
// each 32-bit lane holds one frame, left in its low half. Shifting the left half up, or masking
// the right half's low bits away, leaves each side times 65536 as a whole 32-bit number, which a
// float holds exactly; the loop takes the 1/65536 back with the gains.
LARKSPIN_AVX512 inline void Split(const int16_t* frames, __m512& left, __m512& right) {
  const __m512i pcm = _mm512_loadu_si512(frames);
  left = _mm512_cvtepi32_ps(_mm512_slli_epi32(pcm, 16));
  right =
      _mm512_cvtepi32_ps(_mm512_and_si512(pcm, _mm512_set1_epi32(static_cast<int>(0xffff0000u))));
}

// The taps of one output frame: partial sums of the left side in `left`, of the right in `right`.
// The coefficients serve both sides as stored, so no lane moves inside the loop; the source is read
// straight from the buffer, one load per sixteen frames.
template <uint32_t Blocks>
LARKSPIN_AVX512 inline void DotFrame(const float* row, float t, const int16_t* frames, __m512& left,
                                     __m512& right) {
  constexpr uint32_t taps = Blocks * 16;
  const __m512 fraction = _mm512_set1_ps(t);
  __m512 l = _mm512_setzero_ps();
  __m512 r = _mm512_setzero_ps();
#pragma GCC unroll 16
  for (uint32_t j = 0; j < taps; j += 16) {
    const __m512 c =
        _mm512_fmadd_ps(fraction, _mm512_load_ps(row + taps + j), _mm512_load_ps(row + j));
    __m512 sl;
    __m512 sr;
    Split(frames + 2 * j, sl, sr);
    l = _mm512_fmadd_ps(c, sl, l);
    r = _mm512_fmadd_ps(c, sr, r);
  }
  left = l;
  right = r;
}

// Two vectors' sums halved: x's partial sums in the low 256 bits, y's in the high.
LARKSPIN_AVX512 inline __m512 HalvePair(__m512 x, __m512 y) {
  return _mm512_add_ps(_mm512_shuffle_f32x4(x, y, _MM_SHUFFLE(1, 0, 1, 0)),
                       _mm512_shuffle_f32x4(x, y, _MM_SHUFFLE(3, 2, 3, 2)));
}

// Four vectors' sums in one 128-bit lane each, from two halved pairs (x, y) and (z, w): lanes
// x, y, z, w in that order.
LARKSPIN_AVX512 inline __m512 QuarterQuad(__m512 xy, __m512 zw) {
  return _mm512_add_ps(_mm512_shuffle_f32x4(xy, zw, _MM_SHUFFLE(2, 0, 2, 0)),
                       _mm512_shuffle_f32x4(xy, zw, _MM_SHUFFLE(3, 1, 3, 1)));
}

// The frames of a span up to the last whole group of eight, for a filter of Blocks * 16 taps.
template <uint32_t Blocks>
LARKSPIN_AVX512 uint32_t MixGroups(const MixSpan& s) {
  constexpr uint32_t taps = Blocks * 16;
  const SincFilter& f = *s.filter;
  const float* const rows = f.rows;
  const auto* source = reinterpret_cast<const int16_t*>(s.base);
  const __m256 ramp = _mm256_setr_ps(0.0f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f);
  // Split() leaves the samples times 65536.
  constexpr float kUnsplit = 1.0f / 65536.0f;

  uint32_t i = 0;
  while (i + 8 <= s.count) {
    // A run of output frames short enough for 32-bit positions relative to its first frame.
    const uint64_t start = s.fixedFraction + i * s.fixedStep;
    const int64_t first = static_cast<int64_t>(start >> 32);
    const uint32_t run = RunFrames(s, i, taps);
    const int16_t* frames = source + 2 * (first - static_cast<int64_t>(f.before));

    __m256 gainLeft = _mm256_mul_ps(
        _mm256_fmadd_ps(ramp, _mm256_set1_ps(s.deltaLeft),
                        _mm256_set1_ps(s.gainLeft + static_cast<float>(i) * s.deltaLeft)),
        _mm256_set1_ps(kUnsplit));
    __m256 gainRight = _mm256_mul_ps(
        _mm256_fmadd_ps(ramp, _mm256_set1_ps(s.deltaRight),
                        _mm256_set1_ps(s.gainRight + static_cast<float>(i) * s.deltaRight)),
        _mm256_set1_ps(kUnsplit));
    const __m256 eightLeft = _mm256_set1_ps(8.0f * s.deltaLeft * kUnsplit);
    const __m256 eightRight = _mm256_set1_ps(8.0f * s.deltaRight * kUnsplit);
    uint64_t x = start - (static_cast<uint64_t>(first) << 32);
    const uint32_t end = i + run;
    for (; i < end; i += 8) {
      __m512 left[8];
      __m512 right[8];
#pragma GCC unroll 8
      for (int k = 0; k < 8; ++k) {
        const auto whole = static_cast<uint32_t>(x >> 32);
        const auto fraction = static_cast<uint32_t>(x);
        const SincPhase phase = SincPhaseAt(rows, taps, fraction);
        DotFrame<Blocks>(phase.row, phase.remainder, frames + 2 * std::size_t{whole}, left[k],
                         right[k]);
        x += s.fixedStep;
      }
      // Sixteen sums into one vector: left of frames 0 to 7 in lanes 0 to 7, right in 8 to 15.
      // Lane 4b + m ends up holding the sum of vector 4b + m of left[0..7], right[0..7].
      __m512 q[4];
#pragma GCC unroll 4
      for (int m = 0; m < 4; ++m) {
        q[m] = QuarterQuad(HalvePair(left[m], left[4 + m]), HalvePair(right[m], right[4 + m]));
      }
      const __m512 q01 = _mm512_add_ps(_mm512_shuffle_ps(q[0], q[1], _MM_SHUFFLE(1, 0, 1, 0)),
                                       _mm512_shuffle_ps(q[0], q[1], _MM_SHUFFLE(3, 2, 3, 2)));
      const __m512 q23 = _mm512_add_ps(_mm512_shuffle_ps(q[2], q[3], _MM_SHUFFLE(1, 0, 1, 0)),
                                       _mm512_shuffle_ps(q[2], q[3], _MM_SHUFFLE(3, 2, 3, 2)));
      const __m512 sums = _mm512_add_ps(_mm512_shuffle_ps(q01, q23, _MM_SHUFFLE(2, 0, 2, 0)),
                                        _mm512_shuffle_ps(q01, q23, _MM_SHUFFLE(3, 1, 3, 1)));
      const __m256 l = _mm512_castps512_ps256(sums);
      const __m256 r = _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(sums), 1));
      _mm256_storeu_ps(s.left + i, _mm256_fmadd_ps(l, gainLeft, _mm256_loadu_ps(s.left + i)));
      _mm256_storeu_ps(s.right + i, _mm256_fmadd_ps(r, gainRight, _mm256_loadu_ps(s.right + i)));
      gainLeft = _mm256_add_ps(gainLeft, eightLeft);
      gainRight = _mm256_add_ps(gainRight, eightRight);
    }
  }
  return i;
}

}  // namespace

LARKSPIN_AVX512 void MixSincS16StereoAvx512(const MixSpan& s) {
  MixSincByLength(s, [&]<uint32_t Blocks>() { return MixGroups<Blocks>(s); });
}

#else

void MixSincS16StereoAvx512(const MixSpan& span) {
  PortableSincKernel(SampleKind::S16, 2)(span);
}

#endif

}  // namespace sound::detail
