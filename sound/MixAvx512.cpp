// The inner mixing loop for 16-bit stereo sources with AVX-512, compiled for those instructions
// only here and called only when the processor has them. Sixteen output frames at a time; the
// same steps as the AVX2 loop.
#include "sound/Mix.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace sound::detail {

#if defined(__x86_64__)

// Only the foundation set and FMA are enabled, matching what the processor check asks for, so
// intrinsics from other AVX-512 extensions cannot be used in these functions.
#define LARKSPIN_AVX512 __attribute__((target("avx512f,fma")))

namespace {

// The four frames from one before each of four positions, one position per 128-bit lane.
LARKSPIN_AVX512 inline __m512i TapsOf(const uint32_t* frames, int32_t p0, int32_t p1, int32_t p2,
                                      int32_t p3) {
  const auto at = [frames](int32_t p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(frames + p - 1));
  };
  // The cast leaves the upper three lanes undefined; the inserts fill all of them.
  __m512i v = _mm512_castsi128_si512(at(p0));
  v = _mm512_inserti32x4(v, at(p1), 1);
  v = _mm512_inserti32x4(v, at(p2), 2);
  return _mm512_inserti32x4(v, at(p3), 3);
}

// Shifting puts the left sample's sign bit on top and drops the right sample: left -2 (0xFFFE)
// becomes 0xFFFE0000, which is -2 * 65536 and exact in a float.
LARKSPIN_AVX512 inline __m512 LeftScaled(__m512i frames) {
  return _mm512_cvtepi32_ps(_mm512_slli_epi32(frames, 16));
}

LARKSPIN_AVX512 inline __m512 RightScaled(__m512i frames, __m512i highHalf) {
  return _mm512_cvtepi32_ps(_mm512_and_si512(frames, highHalf));
}

}  // namespace

// Each pass finds sixteen positions, transposes their taps, weights them and adds the result. The
// last pass is masked, so no portable loop follows as in the AVX2 version: 20 frames take a full
// pass and one of 4 lanes.
LARKSPIN_AVX512 void MixS16StereoAvx512(const MixSpan& s) {
  const auto* frames = reinterpret_cast<const uint32_t*>(s.base);
  // Positions of frames 0, 1, 4, 5, 8, 9, 12, 13 and of 2, 3, 6, 7, 10, 11, 14, 15: their high
  // and low halves picked lane by lane give frames 0 to 15 in order.
  const auto at = [&s](uint64_t i) {
    return static_cast<long long>(s.fixedFraction + i * s.fixedStep);
  };
  __m512i cursorA = _mm512_setr_epi64(at(0), at(1), at(4), at(5), at(8), at(9), at(12), at(13));
  __m512i cursorB = _mm512_setr_epi64(at(2), at(3), at(6), at(7), at(10), at(11), at(14), at(15));
  const __m512i sixteenSteps = _mm512_set1_epi64(static_cast<long long>(16 * s.fixedStep));
  const __m512i highHalf = _mm512_set1_epi32(static_cast<int>(0xFFFF0000u));
  const __m512 fractionScale = _mm512_set1_ps(1.0f / 16777216.0f);
  const float unscale = 1.0f / 65536.0f;
  // Lane j starts with the gain of frame j; each pass then adds 16 deltas.
  const __m512 ramp = _mm512_setr_ps(0.0f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f, 8.0f, 9.0f,
                                     10.0f, 11.0f, 12.0f, 13.0f, 14.0f, 15.0f);
  const __m512 deltaLeft = _mm512_set1_ps(s.deltaLeft * unscale);
  const __m512 deltaRight = _mm512_set1_ps(s.deltaRight * unscale);
  __m512 gainLeft = _mm512_fmadd_ps(ramp, deltaLeft, _mm512_set1_ps(s.gainLeft * unscale));
  __m512 gainRight = _mm512_fmadd_ps(ramp, deltaRight, _mm512_set1_ps(s.gainRight * unscale));
  const __m512 gainStepLeft = _mm512_mul_ps(_mm512_set1_ps(16.0f), deltaLeft);
  const __m512 gainStepRight = _mm512_mul_ps(_mm512_set1_ps(16.0f), deltaRight);
  const __m512 two = _mm512_set1_ps(2.0f);
  const __m512 three = _mm512_set1_ps(3.0f);
  const __m512 four = _mm512_set1_ps(4.0f);
  const __m512 five = _mm512_set1_ps(5.0f);
  // The aligned store below needs an address that is a multiple of 64.
  alignas(64) int32_t whole[16];

  // The last pass may hold fewer than sixteen frames: its other lanes read the frames around the
  // base (always there) and write nothing.
  for (uint32_t i = 0; i < s.count; i += 16) {
    const uint32_t remaining = s.count - i;
    // With 4 frames left the mask is (1 << 4) - 1 = 0xF. The full case is separate because
    // shifting by 32 or more is undefined.
    const __mmask16 lanes =
        remaining >= 16 ? static_cast<__mmask16>(0xFFFF)
                        : static_cast<__mmask16>((1u << remaining) - 1);
    const __m512 a = _mm512_castsi512_ps(cursorA);
    const __m512 b = _mm512_castsi512_ps(cursorB);
    // The shuffle picks the high halves, the whole positions. Unused lanes are set to 0, because
    // their real positions lie past the span's end and could read outside the buffer.
    const __m512i wholeV = _mm512_maskz_mov_epi32(
        lanes, _mm512_castps_si512(_mm512_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1))));
    const __m512i low = _mm512_castps_si512(_mm512_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
    // Dropping 8 bits leaves 24, which a float holds exactly, and keeps the top bit clear for the
    // signed conversion: 0x80000000 becomes 0x800000, then 0.5.
    const __m512 t = _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_srli_epi32(low, 8)), fractionScale);
    cursorA = _mm512_add_epi64(cursorA, sixteenSteps);
    cursorB = _mm512_add_epi64(cursorB, sixteenSteps);
    _mm512_store_si512(whole, wholeV);

    // Lane n of a0 holds the four taps of frame 4n, lane n of a1 those of 4n + 1, and so on. The
    // unpacks transpose each lane, so f0 ends up with the first tap of frames 0 to 15 in order,
    // and f3 with the last.
    const __m512i a0 = TapsOf(frames, whole[0], whole[4], whole[8], whole[12]);
    const __m512i a1 = TapsOf(frames, whole[1], whole[5], whole[9], whole[13]);
    const __m512i a2 = TapsOf(frames, whole[2], whole[6], whole[10], whole[14]);
    const __m512i a3 = TapsOf(frames, whole[3], whole[7], whole[11], whole[15]);
    const __m512i t0 = _mm512_unpacklo_epi32(a0, a1);
    const __m512i t1 = _mm512_unpacklo_epi32(a2, a3);
    const __m512i t2 = _mm512_unpackhi_epi32(a0, a1);
    const __m512i t3 = _mm512_unpackhi_epi32(a2, a3);
    const __m512i f0 = _mm512_unpacklo_epi64(t0, t1);
    const __m512i f1 = _mm512_unpackhi_epi64(t0, t1);
    const __m512i f2 = _mm512_unpacklo_epi64(t2, t3);
    const __m512i f3 = _mm512_unpackhi_epi64(t2, t3);

    // Doubled Catmull-Rom weights, as in the other loops.
    const __m512 t2w = _mm512_mul_ps(t, t);
    const __m512 t3w = _mm512_mul_ps(t2w, t);
    const __m512 w0 = _mm512_sub_ps(_mm512_fmsub_ps(two, t2w, t), t3w);
    const __m512 w1 = _mm512_fmadd_ps(three, t3w, _mm512_fnmadd_ps(five, t2w, two));
    const __m512 w2 = _mm512_fnmadd_ps(three, t3w, _mm512_fmadd_ps(four, t2w, t));
    const __m512 w3 = _mm512_sub_ps(t3w, t2w);

    __m512 l = _mm512_mul_ps(w0, LeftScaled(f0));
    l = _mm512_fmadd_ps(w1, LeftScaled(f1), l);
    l = _mm512_fmadd_ps(w2, LeftScaled(f2), l);
    l = _mm512_fmadd_ps(w3, LeftScaled(f3), l);
    __m512 r = _mm512_mul_ps(w0, RightScaled(f0, highHalf));
    r = _mm512_fmadd_ps(w1, RightScaled(f1, highHalf), r);
    r = _mm512_fmadd_ps(w2, RightScaled(f2, highHalf), r);
    r = _mm512_fmadd_ps(w3, RightScaled(f3, highHalf), r);

    // Masked-off lanes are neither read nor written, which keeps a short last pass within the
    // accumulators' count frames.
    _mm512_mask_storeu_ps(s.left + i, lanes,
                          _mm512_fmadd_ps(l, gainLeft, _mm512_maskz_loadu_ps(lanes, s.left + i)));
    _mm512_mask_storeu_ps(
        s.right + i, lanes,
        _mm512_fmadd_ps(r, gainRight, _mm512_maskz_loadu_ps(lanes, s.right + i)));
    gainLeft = _mm512_add_ps(gainLeft, gainStepLeft);
    gainRight = _mm512_add_ps(gainRight, gainStepRight);
  }
}

#else

// Keeps the function that SelectKernel refers to. On 32-bit x86 the processor check can still
// choose the Avx512 path, which then runs the portable loop through here.
void MixS16StereoAvx512(const MixSpan& span) { PortableKernel(SampleKind::S16, 2)(span); }

#endif

}  // namespace sound::detail
