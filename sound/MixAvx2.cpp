// The inner mixing loops for 16-bit sources with AVX2 and FMA, compiled for those instructions
// only here and called only when the processor has them.
#include "sound/Mix.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace sound::detail {

#if defined(__x86_64__)

namespace {

// Positions of eight output frames: whole source frames past the base and the fractions.
struct Positions8 {
  __m256i whole;
  __m256 fraction;
};

// Eight fixed-point positions are kept as two vectors of four 64-bit values, frames 0, 1, 4, 5
// and 2, 3, 6, 7, so that picking their high and low halves gives frames 0 to 7 in order.
struct Cursor8 {
  __m256i a;
  __m256i b;
};

__attribute__((target("avx2,fma"))) inline Cursor8 CursorAt(uint64_t start, uint64_t step) {
  const auto at = [start, step](uint64_t i) { return static_cast<long long>(start + i * step); };
  return {_mm256_setr_epi64x(at(0), at(1), at(4), at(5)),
          _mm256_setr_epi64x(at(2), at(3), at(6), at(7))};
}

__attribute__((target("avx2,fma"))) inline Positions8 PositionsOf(const Cursor8& c) {
  const __m256 a = _mm256_castsi256_ps(c.a);
  const __m256 b = _mm256_castsi256_ps(c.b);
  const __m256i whole = _mm256_castps_si256(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
  const __m256i low = _mm256_castps_si256(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
  // The fraction's top 24 bits, exact in a float.
  const __m256 fraction = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_srli_epi32(low, 8)),
                                        _mm256_set1_ps(1.0f / 16777216.0f));
  return {whole, fraction};
}

__attribute__((target("avx2,fma"))) inline void Advance8(Cursor8& c, __m256i eightSteps) {
  c.a = _mm256_add_epi64(c.a, eightSteps);
  c.b = _mm256_add_epi64(c.b, eightSteps);
}

// Doubled Catmull-Rom weights, as in the portable loop.
struct Weights8 {
  __m256 w0, w1, w2, w3;
};

__attribute__((target("avx2,fma"))) inline Weights8 WeightsAt(__m256 t) {
  const __m256 t2 = _mm256_mul_ps(t, t);
  const __m256 t3 = _mm256_mul_ps(t2, t);
  const __m256 two = _mm256_set1_ps(2.0f);
  const __m256 three = _mm256_set1_ps(3.0f);
  Weights8 w;
  // -t3 + 2 t2 - t
  w.w0 = _mm256_sub_ps(_mm256_fmsub_ps(two, t2, t), t3);
  // 3 t3 - 5 t2 + 2
  w.w1 = _mm256_fmadd_ps(three, t3, _mm256_fnmadd_ps(_mm256_set1_ps(5.0f), t2, two));
  // -3 t3 + 4 t2 + t
  w.w2 = _mm256_fnmadd_ps(three, t3, _mm256_fmadd_ps(_mm256_set1_ps(4.0f), t2, t));
  // t3 - t2
  w.w3 = _mm256_sub_ps(t3, t2);
  return w;
}

__attribute__((target("avx2,fma"))) inline __m256 LowHalves(__m256i pairs) {
  return _mm256_cvtepi32_ps(_mm256_srai_epi32(_mm256_slli_epi32(pairs, 16), 16));
}

__attribute__((target("avx2,fma"))) inline __m256 HighHalves(__m256i pairs) {
  return _mm256_cvtepi32_ps(_mm256_srai_epi32(pairs, 16));
}

// Left and right of stereo 16-bit frames as value * 65536.
__attribute__((target("avx2,fma"))) inline __m256 LeftScaled(__m256i frames) {
  return _mm256_cvtepi32_ps(_mm256_slli_epi32(frames, 16));
}

__attribute__((target("avx2,fma"))) inline __m256 RightScaled(__m256i frames, __m256i highHalf) {
  return _mm256_cvtepi32_ps(_mm256_and_si256(frames, highHalf));
}

// The four frames from one before `first` in the low half, the same around `second` in the high.
__attribute__((target("avx2,fma"))) inline __m256i TapsOf(const uint32_t* frames, int32_t first,
                                                          int32_t second) {
  const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(frames + first - 1));
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(frames + second - 1));
  return _mm256_inserti128_si256(_mm256_castsi128_si256(a), b, 1);
}

}  // namespace

__attribute__((target("avx2,fma"))) void MixS16StereoAvx2(const MixSpan& s) {
  // A stereo 16-bit frame is one 32-bit word: left in the low half, right in the high half. Both
  // are taken as value * 65536 (left shifted up, right masked), and the gains carry 1/65536.
  const auto* frames = reinterpret_cast<const uint32_t*>(s.base);
  Cursor8 cursor = CursorAt(s.fixedFraction, s.fixedStep);
  const __m256i eightSteps = _mm256_set1_epi64x(static_cast<long long>(8 * s.fixedStep));
  const __m256i highHalf = _mm256_set1_epi32(static_cast<int>(0xFFFF0000u));
  const float unscale = 1.0f / 65536.0f;
  const __m256 ramp = _mm256_setr_ps(0.0f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f);
  const __m256 deltaLeft = _mm256_set1_ps(s.deltaLeft * unscale);
  const __m256 deltaRight = _mm256_set1_ps(s.deltaRight * unscale);
  __m256 gainLeft = _mm256_fmadd_ps(ramp, deltaLeft, _mm256_set1_ps(s.gainLeft * unscale));
  __m256 gainRight = _mm256_fmadd_ps(ramp, deltaRight, _mm256_set1_ps(s.gainRight * unscale));
  const __m256 gainStepLeft = _mm256_mul_ps(_mm256_set1_ps(8.0f), deltaLeft);
  const __m256 gainStepRight = _mm256_mul_ps(_mm256_set1_ps(8.0f), deltaRight);
  alignas(32) int32_t whole[8];

  uint32_t i = 0;
  for (; i + 8 <= s.count; i += 8) {
    const Positions8 p = PositionsOf(cursor);
    Advance8(cursor, eightSteps);
    _mm256_store_si256(reinterpret_cast<__m256i*>(whole), p.whole);

    // The four taps of each output frame are four neighbouring words: one 16-byte load per
    // frame, frames j and j + 4 side by side, then a 4 x 4 transpose within each half.
    const __m256i a0 = TapsOf(frames, whole[0], whole[4]);
    const __m256i a1 = TapsOf(frames, whole[1], whole[5]);
    const __m256i a2 = TapsOf(frames, whole[2], whole[6]);
    const __m256i a3 = TapsOf(frames, whole[3], whole[7]);
    const __m256i t0 = _mm256_unpacklo_epi32(a0, a1);
    const __m256i t1 = _mm256_unpacklo_epi32(a2, a3);
    const __m256i t2 = _mm256_unpackhi_epi32(a0, a1);
    const __m256i t3 = _mm256_unpackhi_epi32(a2, a3);
    const __m256i f0 = _mm256_unpacklo_epi64(t0, t1);
    const __m256i f1 = _mm256_unpackhi_epi64(t0, t1);
    const __m256i f2 = _mm256_unpacklo_epi64(t2, t3);
    const __m256i f3 = _mm256_unpackhi_epi64(t2, t3);

    const Weights8 w = WeightsAt(p.fraction);
    __m256 l = _mm256_mul_ps(w.w0, LeftScaled(f0));
    l = _mm256_fmadd_ps(w.w1, LeftScaled(f1), l);
    l = _mm256_fmadd_ps(w.w2, LeftScaled(f2), l);
    l = _mm256_fmadd_ps(w.w3, LeftScaled(f3), l);
    __m256 r = _mm256_mul_ps(w.w0, RightScaled(f0, highHalf));
    r = _mm256_fmadd_ps(w.w1, RightScaled(f1, highHalf), r);
    r = _mm256_fmadd_ps(w.w2, RightScaled(f2, highHalf), r);
    r = _mm256_fmadd_ps(w.w3, RightScaled(f3, highHalf), r);

    _mm256_storeu_ps(s.left + i, _mm256_fmadd_ps(l, gainLeft, _mm256_loadu_ps(s.left + i)));
    _mm256_storeu_ps(s.right + i, _mm256_fmadd_ps(r, gainRight, _mm256_loadu_ps(s.right + i)));
    gainLeft = _mm256_add_ps(gainLeft, gainStepLeft);
    gainRight = _mm256_add_ps(gainRight, gainStepRight);
  }
  if (i < s.count) {
    PortableKernel(SampleKind::S16, 2)(SpanFrom(s, i));
  }
}

__attribute__((target("avx2,fma"))) void MixS16MonoAvx2(const MixSpan& s) {
  const auto* samples = reinterpret_cast<const int16_t*>(s.base);
  Cursor8 cursor = CursorAt(s.fixedFraction, s.fixedStep);
  const __m256i eightSteps = _mm256_set1_epi64x(static_cast<long long>(8 * s.fixedStep));
  const __m256 ramp = _mm256_setr_ps(0.0f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f);
  __m256 gainLeft = _mm256_fmadd_ps(ramp, _mm256_set1_ps(s.deltaLeft), _mm256_set1_ps(s.gainLeft));
  __m256 gainRight =
      _mm256_fmadd_ps(ramp, _mm256_set1_ps(s.deltaRight), _mm256_set1_ps(s.gainRight));
  const __m256 gainStepLeft = _mm256_set1_ps(8.0f * s.deltaLeft);
  const __m256 gainStepRight = _mm256_set1_ps(8.0f * s.deltaRight);

  uint32_t i = 0;
  for (; i + 8 <= s.count; i += 8) {
    const Positions8 p = PositionsOf(cursor);
    Advance8(cursor, eightSteps);
    const Weights8 w = WeightsAt(p.fraction);

    // Two taps per 32-bit read: the one before and the one at the position, then the two after.
    const __m256i before = _mm256_i32gather_epi32(reinterpret_cast<const int*>(samples - 1),
                                                  p.whole, 2);
    const __m256i after = _mm256_i32gather_epi32(reinterpret_cast<const int*>(samples + 1),
                                                 p.whole, 2);
    __m256 y = _mm256_mul_ps(w.w0, LowHalves(before));
    y = _mm256_fmadd_ps(w.w1, HighHalves(before), y);
    y = _mm256_fmadd_ps(w.w2, LowHalves(after), y);
    y = _mm256_fmadd_ps(w.w3, HighHalves(after), y);

    _mm256_storeu_ps(s.left + i, _mm256_fmadd_ps(y, gainLeft, _mm256_loadu_ps(s.left + i)));
    _mm256_storeu_ps(s.right + i, _mm256_fmadd_ps(y, gainRight, _mm256_loadu_ps(s.right + i)));
    gainLeft = _mm256_add_ps(gainLeft, gainStepLeft);
    gainRight = _mm256_add_ps(gainRight, gainStepRight);
  }
  if (i < s.count) {
    PortableKernel(SampleKind::S16, 1)(SpanFrom(s, i));
  }
}

#else

void MixS16StereoAvx2(const MixSpan& span) { PortableKernel(SampleKind::S16, 2)(span); }
void MixS16MonoAvx2(const MixSpan& span) { PortableKernel(SampleKind::S16, 1)(span); }

#endif

}  // namespace sound::detail
