// The band-limited loop for 16-bit stereo sources with AVX2 and FMA, compiled for those
// instructions only here and called only when the processor has them. The same loop as the
// AVX-512 one (MixSincAvx512.cpp), with vectors half as wide: eight source frames a load and four
// output frames' sums reduced together.
#include "sound/Mix.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace sound::detail {

#if defined(__x86_64__)

#define LARKSPIN_AVX2 __attribute__((target("avx2,fma")))

namespace {

// Eight stereo 16-bit frames from one load, split into left and right as in the AVX-512 loop:
// each side comes out times 65536, exactly, and the loop takes that back with the gains.
LARKSPIN_AVX2 inline void Split(const int16_t* frames, __m256& left, __m256& right) {
  const __m256i pcm = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(frames));
  left = _mm256_cvtepi32_ps(_mm256_slli_epi32(pcm, 16));
  right =
      _mm256_cvtepi32_ps(_mm256_and_si256(pcm, _mm256_set1_epi32(static_cast<int>(0xffff0000u))));
}

// The taps of one output frame: partial sums of the left side in `left`, of the right in `right`.
template <uint32_t Blocks>
LARKSPIN_AVX2 inline void DotFrame(const float* row, float t, const int16_t* frames, __m256& left,
                                   __m256& right) {
  constexpr uint32_t taps = Blocks * 16;
  const __m256 fraction = _mm256_set1_ps(t);
  __m256 l = _mm256_setzero_ps();
  __m256 r = _mm256_setzero_ps();
#pragma GCC unroll 32
  for (uint32_t j = 0; j < taps; j += 8) {
    const __m256 c =
        _mm256_fmadd_ps(fraction, _mm256_load_ps(row + taps + j), _mm256_load_ps(row + j));
    __m256 sl;
    __m256 sr;
    Split(frames + 2 * j, sl, sr);
    l = _mm256_fmadd_ps(c, sl, l);
    r = _mm256_fmadd_ps(c, sr, r);
  }
  left = l;
  right = r;
}

// The frames of a span up to the last whole group of eight, for a filter of Blocks * 16 taps.
template <uint32_t Blocks>
LARKSPIN_AVX2 uint32_t MixGroups(const MixSpan& s) {
  constexpr uint32_t taps = Blocks * 16;
  const SincFilter& f = *s.filter;
  const float* const rows = f.rows;
  const auto* source = reinterpret_cast<const int16_t*>(s.base);
  const __m128 ramp = _mm_setr_ps(0.0f, 1.0f, 2.0f, 3.0f);
  // Split() leaves the samples times 65536.
  constexpr float kUnsplit = 1.0f / 65536.0f;

  uint32_t i = 0;
  while (i + 8 <= s.count) {
    // A run of output frames short enough for 32-bit positions relative to its first frame.
    const uint64_t start = s.fixedFraction + i * s.fixedStep;
    const int64_t first = static_cast<int64_t>(start >> 32);
    const uint32_t run = RunFrames(s, i, taps);
    const int16_t* frames = source + 2 * (first - static_cast<int64_t>(f.before));

    __m128 gainLeft =
        _mm_mul_ps(_mm_fmadd_ps(ramp, _mm_set1_ps(s.deltaLeft),
                                _mm_set1_ps(s.gainLeft + static_cast<float>(i) * s.deltaLeft)),
                   _mm_set1_ps(kUnsplit));
    __m128 gainRight =
        _mm_mul_ps(_mm_fmadd_ps(ramp, _mm_set1_ps(s.deltaRight),
                                _mm_set1_ps(s.gainRight + static_cast<float>(i) * s.deltaRight)),
                   _mm_set1_ps(kUnsplit));
    const __m128 fourLeft = _mm_set1_ps(4.0f * s.deltaLeft * kUnsplit);
    const __m128 fourRight = _mm_set1_ps(4.0f * s.deltaRight * kUnsplit);
    uint64_t x = start - (static_cast<uint64_t>(first) << 32);
    const uint32_t end = i + run;
    for (; i < end; i += 4) {
      __m256 halves[4];
#pragma GCC unroll 4
      for (int k = 0; k < 4; ++k) {
        const auto whole = static_cast<uint32_t>(x >> 32);
        const auto fraction = static_cast<uint32_t>(x);
        const SincPhase phase = SincPhaseAt(rows, taps, fraction);
        __m256 l;
        __m256 r;
        DotFrame<Blocks>(phase.row, phase.remainder, frames + 2 * std::size_t{whole}, l, r);
        // Frame k's left partial sums in the low 128 bits, its right in the high.
        halves[k] =
            _mm256_add_ps(_mm256_permute2f128_ps(l, r, 0x20), _mm256_permute2f128_ps(l, r, 0x31));
        x += s.fixedStep;
      }
      const __m256 h01 =
          _mm256_add_ps(_mm256_shuffle_ps(halves[0], halves[1], _MM_SHUFFLE(1, 0, 1, 0)),
                        _mm256_shuffle_ps(halves[0], halves[1], _MM_SHUFFLE(3, 2, 3, 2)));
      const __m256 h23 =
          _mm256_add_ps(_mm256_shuffle_ps(halves[2], halves[3], _MM_SHUFFLE(1, 0, 1, 0)),
                        _mm256_shuffle_ps(halves[2], halves[3], _MM_SHUFFLE(3, 2, 3, 2)));
      // Left of frames 0 to 3 in the low 128 bits, right in the high.
      const __m256 sums = _mm256_add_ps(_mm256_shuffle_ps(h01, h23, _MM_SHUFFLE(2, 0, 2, 0)),
                                        _mm256_shuffle_ps(h01, h23, _MM_SHUFFLE(3, 1, 3, 1)));
      const __m128 l = _mm256_castps256_ps128(sums);
      const __m128 r = _mm256_extractf128_ps(sums, 1);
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
  MixSincByLength(s, [&]<uint32_t Blocks>() { return MixGroups<Blocks>(s); });
}

#else

void MixSincS16StereoAvx2(const MixSpan& span) {
  PortableSincKernel(SampleKind::S16, 2)(span);
}

#endif

}  // namespace sound::detail
