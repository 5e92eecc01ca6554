// The band-limited loop for 16-bit stereo sources with AVX-512, compiled for those instructions
// only here and called only when the processor has them.
//
// Two passes per stretch of output frames. First the source frames the stretch reads are widened
// into floats once (every source frame is read by some 32 output frames). Then each output frame
// is one dot product of the filter row for its fraction with the widened frames, left and right
// side by side in the vector, the coefficients doubled to match; eight frames' sums are reduced
// together.
#include "sound/Mix.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace sound::detail {

#if defined(__x86_64__)

#define LARKSPIN_AVX512 __attribute__((target("avx512f,fma")))

namespace {

constexpr uint32_t kRemainderBits = 32 - kSincPhaseBits;
constexpr float kRemainderScale = 1.0f / static_cast<float>(1u << kRemainderBits);

// Widens `count` stereo 16-bit frames (rounded up to eight) into interleaved floats.
LARKSPIN_AVX512 inline void Widen(const int16_t* from, uint32_t count, float* into) {
  for (uint32_t k = 0; k < count; k += 8) {
    const __m256i pcm = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + 2 * k));
    _mm512_store_ps(into + 2 * k, _mm512_cvtepi32_ps(_mm512_cvtepi16_epi32(pcm)));
  }
}

// The sum of the taps of one output frame: left partial sums in the even lanes, right in the odd.
template <uint32_t Blocks>
LARKSPIN_AVX512 inline __m512 DotFrame(const float* row, float t, const float* frames) {
  constexpr uint32_t taps = Blocks * 16;
  const __m512i lowPairs = _mm512_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7);
  const __m512i highPairs =
      _mm512_setr_epi32(8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14, 15, 15);
  const __m512 fraction = _mm512_set1_ps(t);
  __m512 a = _mm512_setzero_ps();
  __m512 b = _mm512_setzero_ps();
#pragma GCC unroll 16
  for (uint32_t j = 0; j < taps; j += 16) {
    const __m512 c =
        _mm512_fmadd_ps(fraction, _mm512_loadu_ps(row + taps + j), _mm512_loadu_ps(row + j));
    a = _mm512_fmadd_ps(_mm512_permutexvar_ps(lowPairs, c), _mm512_loadu_ps(frames + 2 * j), a);
    b = _mm512_fmadd_ps(_mm512_permutexvar_ps(highPairs, c), _mm512_loadu_ps(frames + 2 * j + 16),
                        b);
  }
  return _mm512_add_ps(a, b);
}

// Two frames' sums folded into one vector: each 128-bit lane still holds left, right, left, right
// partial sums, frame x's in lanes 0 and 1, frame y's in lanes 2 and 3.
LARKSPIN_AVX512 inline __m512 FoldPair(__m512 x, __m512 y) {
  return _mm512_add_ps(_mm512_shuffle_f32x4(x, y, _MM_SHUFFLE(1, 0, 1, 0)),
                       _mm512_shuffle_f32x4(x, y, _MM_SHUFFLE(3, 2, 3, 2)));
}

LARKSPIN_AVX512 inline __m512 FoldQuad(__m512 xy, __m512 zw) {
  return _mm512_add_ps(_mm512_shuffle_f32x4(xy, zw, _MM_SHUFFLE(2, 0, 2, 0)),
                       _mm512_shuffle_f32x4(xy, zw, _MM_SHUFFLE(3, 1, 3, 1)));
}

// The frames of a span up to the last whole group of eight, for a filter of Blocks * 16 taps.
template <uint32_t Blocks>
LARKSPIN_AVX512 uint32_t MixGroups(const MixSpan& s) {
  constexpr uint32_t taps = Blocks * 16;
  const SincFilter& f = *s.filter;
  const auto* source = reinterpret_cast<const int16_t*>(s.base);
  // Left L0..L7 in the low half, right R0..R7 in the high half, from the folded order
  // L0 R0 L4 R4 | L1 R1 L5 R5 | L2 R2 L6 R6 | L3 R3 L7 R7.
  const __m512i sides = _mm512_setr_epi32(0, 4, 8, 12, 2, 6, 10, 14, 1, 5, 9, 13, 3, 7, 11, 15);
  const __m256 ramp = _mm256_setr_ps(0.0f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f);

  uint32_t i = 0;
  while (i + 8 <= s.count) {
    // A run of output frames whose source frames fit the scratch room.
    const uint64_t start = s.fixedFraction + i * s.fixedStep;
    const int64_t first = static_cast<int64_t>(start >> 32);
    const uint64_t room = kScratchFrames - taps - 8;
    uint64_t run = (s.count - i) / 8 * 8;
    const uint64_t fits = ((room << 32) / s.fixedStep) / 8 * 8;
    if (fits < run) run = std::max<uint64_t>(8, fits);
    const uint64_t lastPosition = start + (run - 1) * s.fixedStep;
    const auto span =
        static_cast<uint32_t>((lastPosition >> 32) - static_cast<uint64_t>(first)) + taps;
    Widen(source + 2 * (first - static_cast<int64_t>(f.before)), span, s.scratch);

    __m256 gainLeft =
        _mm256_fmadd_ps(ramp, _mm256_set1_ps(s.deltaLeft),
                        _mm256_set1_ps(s.gainLeft + static_cast<float>(i) * s.deltaLeft));
    __m256 gainRight =
        _mm256_fmadd_ps(ramp, _mm256_set1_ps(s.deltaRight),
                        _mm256_set1_ps(s.gainRight + static_cast<float>(i) * s.deltaRight));
    const __m256 eightLeft = _mm256_set1_ps(8.0f * s.deltaLeft);
    const __m256 eightRight = _mm256_set1_ps(8.0f * s.deltaRight);
    // Eight positions at a time, relative to the first widened frame: whole frames, filter rows
    // and the remainders between rows, worked out side by side.
    const uint64_t x0 = start - (static_cast<uint64_t>(first) << 32);
    const auto at = [x0, &s](uint64_t k) { return static_cast<long long>(x0 + k * s.fixedStep); };
    __m512i x = _mm512_setr_epi64(at(0), at(1), at(2), at(3), at(4), at(5), at(6), at(7));
    const __m512i eightSteps = _mm512_set1_epi64(static_cast<long long>(8 * s.fixedStep));
    const __m256i remainderMask = _mm256_set1_epi32((1 << kRemainderBits) - 1);
    const __m256i rowFloats = _mm256_set1_epi32(static_cast<int>(2 * taps));
    const __m256 remainderScale = _mm256_set1_ps(kRemainderScale);
    alignas(32) int32_t wholes[8];
    alignas(32) int32_t rows[8];
    alignas(32) float remainders[8];
    const uint32_t end = i + static_cast<uint32_t>(run);
    for (; i < end; i += 8) {
      const __m256i fraction = _mm512_cvtepi64_epi32(x);
      _mm256_store_si256(reinterpret_cast<__m256i*>(wholes),
                         _mm512_cvtepi64_epi32(_mm512_srli_epi64(x, 32)));
      _mm256_store_si256(
          reinterpret_cast<__m256i*>(rows),
          _mm256_mullo_epi32(_mm256_srli_epi32(fraction, kRemainderBits), rowFloats));
      _mm256_store_ps(remainders,
                      _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_and_si256(fraction, remainderMask)),
                                    remainderScale));
      x = _mm512_add_epi64(x, eightSteps);
      __m512 sums[8];
#pragma GCC unroll 8
      for (int k = 0; k < 8; ++k) {
        sums[k] = DotFrame<Blocks>(f.rows + rows[k], remainders[k], s.scratch + 2 * wholes[k]);
      }
      const __m512 lo = FoldQuad(FoldPair(sums[0], sums[1]), FoldPair(sums[2], sums[3]));
      const __m512 hi = FoldQuad(FoldPair(sums[4], sums[5]), FoldPair(sums[6], sums[7]));
      const __m512 folded = _mm512_add_ps(_mm512_shuffle_ps(lo, hi, _MM_SHUFFLE(1, 0, 1, 0)),
                                          _mm512_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 2, 3, 2)));
      const __m512 ordered = _mm512_permutexvar_ps(sides, folded);
      const __m256 l = _mm512_castps512_ps256(ordered);
      const __m256 r = _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(ordered), 1));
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
  uint32_t i = 0;
  // One loop per filter length, so that the taps loop is unrolled and its end predicted.
  switch (s.filter->taps / 16) {
#define LARKSPIN_TAPS(n) \
  case n:                \
    i = MixGroups<n>(s); \
    break;
    LARKSPIN_TAPS(2)
    LARKSPIN_TAPS(3)
    LARKSPIN_TAPS(4)
    LARKSPIN_TAPS(5)
    LARKSPIN_TAPS(6)
    LARKSPIN_TAPS(7)
    LARKSPIN_TAPS(8)
    LARKSPIN_TAPS(9)
    LARKSPIN_TAPS(10)
    LARKSPIN_TAPS(11)
    LARKSPIN_TAPS(12)
    LARKSPIN_TAPS(13)
    LARKSPIN_TAPS(14)
    LARKSPIN_TAPS(15)
    LARKSPIN_TAPS(16)
#undef LARKSPIN_TAPS
    default:
      break;
  }
  if (i < s.count) {
    MixSpan rest = s;
    rest.count = s.count - i;
    rest.fraction = s.fraction + static_cast<double>(i) * s.step;
    rest.fixedFraction = s.fixedFraction + i * s.fixedStep;
    rest.gainLeft = s.gainLeft + static_cast<float>(i) * s.deltaLeft;
    rest.gainRight = s.gainRight + static_cast<float>(i) * s.deltaRight;
    rest.left = s.left + i;
    rest.right = s.right + i;
    PortableSincKernel(SampleKind::S16, 2)(rest);
  }
}

#else

void MixSincS16StereoAvx512(const MixSpan& span) {
  PortableSincKernel(SampleKind::S16, 2)(span);
}

#endif

}  // namespace sound::detail
