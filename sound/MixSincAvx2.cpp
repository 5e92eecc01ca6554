// The band-limited loop for 16-bit stereo sources with AVX2 and FMA, compiled for those
// instructions only here and called only when the processor has them. The same two passes as the
// AVX-512 loop (MixSincAvx512.cpp), with vectors half as wide: four frames' sums reduced together.
#include "sound/Mix.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>

namespace sound::detail {

#if defined(__x86_64__)

#define LARKSPIN_AVX2 __attribute__((target("avx2,fma")))

namespace {

constexpr uint32_t kRemainderBits = 32 - kSincPhaseBits;
constexpr float kRemainderScale = 1.0f / static_cast<float>(1u << kRemainderBits);

// Widens `count` stereo 16-bit frames (rounded up to eight) into interleaved floats.
LARKSPIN_AVX2 inline void Widen(const int16_t* from, uint32_t count, float* into) {
  for (uint32_t k = 0; k < count; k += 4) {
    const __m128i pcm = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 2 * k));
    _mm256_store_ps(into + 2 * k, _mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(pcm)));
  }
}

// The sum of the taps of one output frame: left partial sums in the even lanes, right in the odd.
template <uint32_t Blocks>
LARKSPIN_AVX2 inline __m256 DotFrame(const float* row, float t, const float* frames) {
  constexpr uint32_t taps = Blocks * 16;
  const __m256i lowPairs = _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3);
  const __m256i highPairs = _mm256_setr_epi32(4, 4, 5, 5, 6, 6, 7, 7);
  const __m256 fraction = _mm256_set1_ps(t);
  __m256 a = _mm256_setzero_ps();
  __m256 b = _mm256_setzero_ps();
#pragma GCC unroll 32
  for (uint32_t j = 0; j < taps; j += 8) {
    const __m256 c =
        _mm256_fmadd_ps(fraction, _mm256_loadu_ps(row + taps + j), _mm256_loadu_ps(row + j));
    a = _mm256_fmadd_ps(_mm256_permutevar8x32_ps(c, lowPairs), _mm256_loadu_ps(frames + 2 * j), a);
    b = _mm256_fmadd_ps(_mm256_permutevar8x32_ps(c, highPairs), _mm256_loadu_ps(frames + 2 * j + 8),
                        b);
  }
  return _mm256_add_ps(a, b);
}

// The frames of a span up to the last whole group of eight, for a filter of Blocks * 16 taps.
template <uint32_t Blocks>
LARKSPIN_AVX2 uint32_t MixGroups(const MixSpan& s) {
  constexpr uint32_t taps = Blocks * 16;
  const SincFilter& f = *s.filter;
  const auto* source = reinterpret_cast<const int16_t*>(s.base);
  // L0 L1 L2 L3 R0 R1 R2 R3 from the folded order L0 R0 L2 R2 | L1 R1 L3 R3.
  const __m256i sides = _mm256_setr_epi32(0, 4, 2, 6, 1, 5, 3, 7);
  const __m128 ramp = _mm_setr_ps(0.0f, 1.0f, 2.0f, 3.0f);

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

    __m128 gainLeft = _mm_fmadd_ps(ramp, _mm_set1_ps(s.deltaLeft),
                                   _mm_set1_ps(s.gainLeft + static_cast<float>(i) * s.deltaLeft));
    __m128 gainRight =
        _mm_fmadd_ps(ramp, _mm_set1_ps(s.deltaRight),
                     _mm_set1_ps(s.gainRight + static_cast<float>(i) * s.deltaRight));
    const __m128 fourLeft = _mm_set1_ps(4.0f * s.deltaLeft);
    const __m128 fourRight = _mm_set1_ps(4.0f * s.deltaRight);
    uint64_t x = start - (static_cast<uint64_t>(first) << 32);
    const uint32_t end = i + static_cast<uint32_t>(run);
    for (; i < end; i += 4) {
      __m256 sums[4];
#pragma GCC unroll 4
      for (int k = 0; k < 4; ++k) {
        const auto whole = static_cast<uint32_t>(x >> 32);
        const auto fraction = static_cast<uint32_t>(x);
        const float* row = f.rows + std::size_t{fraction >> kRemainderBits} * 2 * taps;
        const float t =
            static_cast<float>(fraction & ((1u << kRemainderBits) - 1)) * kRemainderScale;
        sums[k] = DotFrame<Blocks>(row, t, s.scratch + 2 * std::size_t{whole});
        x += s.fixedStep;
      }
      const __m256 p01 = _mm256_add_ps(_mm256_permute2f128_ps(sums[0], sums[1], 0x20),
                                       _mm256_permute2f128_ps(sums[0], sums[1], 0x31));
      const __m256 p23 = _mm256_add_ps(_mm256_permute2f128_ps(sums[2], sums[3], 0x20),
                                       _mm256_permute2f128_ps(sums[2], sums[3], 0x31));
      const __m256 folded = _mm256_add_ps(_mm256_shuffle_ps(p01, p23, _MM_SHUFFLE(1, 0, 1, 0)),
                                          _mm256_shuffle_ps(p01, p23, _MM_SHUFFLE(3, 2, 3, 2)));
      const __m256 ordered = _mm256_permutevar8x32_ps(folded, sides);
      const __m128 l = _mm256_castps256_ps128(ordered);
      const __m128 r = _mm256_extractf128_ps(ordered, 1);
      _mm_storeu_ps(s.left + i, _mm_fmadd_ps(l, gainLeft, _mm_loadu_ps(s.left + i)));
      _mm_storeu_ps(s.right + i, _mm_fmadd_ps(r, gainRight, _mm_loadu_ps(s.right + i)));
      gainLeft = _mm_add_ps(gainLeft, fourLeft);
      gainRight = _mm_add_ps(gainRight, fourRight);
    }
  }
  return i;
}

}  // namespace

LARKSPIN_AVX2 void MixSincS16StereoAvx2(const MixSpan& s) {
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

void MixSincS16StereoAvx2(const MixSpan& span) {
  PortableSincKernel(SampleKind::S16, 2)(span);
}

#endif

}  // namespace sound::detail
