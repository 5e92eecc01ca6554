// The mixer's loops with AVX-512F: sixteen floats a vector. Compiled for those instructions only
// here (the function attribute, not the whole file) and called only when the processor has them.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "sound/render/Mix.h"

#if defined(__x86_64__)
#include <immintrin.h>

namespace sound::detail::avx512 {
namespace {

#define LARKSPIN_LOOP_TARGET __attribute__((target("avx512f,avx2,fma")))

// Two vectors' partial sums folded within each 128-bit lane: lane block b holds, in order, the sums
// of x's elements 0 and 2 of that block, y's 0 and 2, x's 1 and 3, y's 1 and 3.
LARKSPIN_LOOP_TARGET inline __m512 FoldPair(__m512 x, __m512 y) {
  return _mm512_add_ps(_mm512_unpacklo_ps(x, y), _mm512_unpackhi_ps(x, y));
}

// Four vectors' sums over each 128-bit block, from two folded pairs (x, y) and (z, w): block b
// holds the sums of x, y, z, w over their block b.
LARKSPIN_LOOP_TARGET inline __m512 FoldQuad(__m512 xy, __m512 zw) {
  return _mm512_add_ps(_mm512_shuffle_ps(xy, zw, _MM_SHUFFLE(1, 0, 1, 0)),
                       _mm512_shuffle_ps(xy, zw, _MM_SHUFFLE(3, 2, 3, 2)));
}

// 24-bit samples to float with byte permutes (AVX-512 VBMI, with BW's masked byte loads): sixteen
// frames' bytes in one or two masked loads (the mask keeps every read inside the frames asked
// for, so nothing past a buffer's end is touched), each sample's three bytes moved into the top
// of a 32-bit lane over a zero byte, converted, and scaled by 2^-31: exactly the plain loop's
// value (a 24-bit integer times 256 is exact in a float, and so are both scalings).
#define LARKSPIN_BYTES_TARGET __attribute__((target("avx512f,avx512bw,avx512vbmi,avx2,fma")))

// Byte 4k + 1 + b of the result takes byte `first + stride * k + b` of the source; byte 4k is
// zeroed by the permute's mask.
LARKSPIN_BYTES_TARGET inline __m512i SampleBytes(int first, int stride) {
  alignas(64) int8_t index[64];
  for (int k = 0; k < 16; ++k) {
    index[4 * k] = 0;
    for (int b = 0; b < 3; ++b) index[4 * k + 1 + b] = static_cast<int8_t>(first + stride * k + b);
  }
  return _mm512_load_si512(index);
}

constexpr __mmask64 kTopThreeBytes = 0xeeeeeeeeeeeeeeeeull;

LARKSPIN_BYTES_TARGET inline __m512 ScaledTop24(__m512i top) {
  return _mm512_mul_ps(_mm512_cvtepi32_ps(top), _mm512_set1_ps(1.0f / 2147483648.0f));
}

inline __mmask64 FirstBytes(uint32_t n) {
  return n >= 64 ? ~__mmask64{0} : (__mmask64{1} << n) - 1;
}

template <int Channels>
LARKSPIN_BYTES_TARGET void LoadS24Permuted(const uint8_t* frames, uint32_t count, float* left,
                                           float* right) {
  constexpr uint32_t frameBytes = 3 * Channels;
  const __m512i leftBytes = SampleBytes(0, static_cast<int>(frameBytes));
  const __m512i rightBytes = SampleBytes(3, static_cast<int>(frameBytes));
  for (uint32_t i = 0; i < count; i += 16) {
    const uint32_t n = count - i < 16 ? count - i : 16;
    const auto outMask = static_cast<__mmask16>(n == 16 ? 0xffffu : (1u << n) - 1);
    const uint8_t* p = frames + std::size_t{i} * frameBytes;
    const uint32_t bytes = n * frameBytes;
    const __m512i lo = _mm512_maskz_loadu_epi8(FirstBytes(bytes), p);
    if constexpr (Channels == 1) {
      const __m512i top = _mm512_maskz_permutexvar_epi8(kTopThreeBytes, leftBytes, lo);
      _mm512_mask_storeu_ps(left + i, outMask, ScaledTop24(top));
    } else {
      const __m512i hi =
          _mm512_maskz_loadu_epi8(bytes > 64 ? FirstBytes(bytes - 64) : __mmask64{0}, p + 64);
      const __m512i l = _mm512_maskz_permutex2var_epi8(kTopThreeBytes, lo, leftBytes, hi);
      const __m512i r = _mm512_maskz_permutex2var_epi8(kTopThreeBytes, lo, rightBytes, hi);
      _mm512_mask_storeu_ps(left + i, outMask, ScaledTop24(l));
      _mm512_mask_storeu_ps(right + i, outMask, ScaledTop24(r));
    }
  }
}

bool ProcessorHasByteShuffles() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vbmi");
}

const bool gProcessorHasByteShuffles = ProcessorHasByteShuffles();

struct T {
  static constexpr uint32_t kWidth = 16;
  using V = __m512;
  using H = __m256;

  LARKSPIN_LOOP_TARGET static V Zero() { return _mm512_setzero_ps(); }
  LARKSPIN_LOOP_TARGET static V Set1(float x) { return _mm512_set1_ps(x); }
  LARKSPIN_LOOP_TARGET static V Iota() {
    return _mm512_setr_ps(0.0f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f, 8.0f, 9.0f, 10.0f, 11.0f,
                          12.0f, 13.0f, 14.0f, 15.0f);
  }
  LARKSPIN_LOOP_TARGET static V Load(const float* p) { return _mm512_load_ps(p); }
  LARKSPIN_LOOP_TARGET static V LoadU(const float* p) { return _mm512_loadu_ps(p); }
  LARKSPIN_LOOP_TARGET static void StoreU(float* p, V a) { _mm512_storeu_ps(p, a); }
  LARKSPIN_LOOP_TARGET static V Add(V a, V b) { return _mm512_add_ps(a, b); }
  LARKSPIN_LOOP_TARGET static V Mul(V a, V b) { return _mm512_mul_ps(a, b); }
  LARKSPIN_LOOP_TARGET static V Fmadd(V a, V b, V c) { return _mm512_fmadd_ps(a, b, c); }
  // Sixteen vectors' sums: first within 128-bit lanes (shuffles that stay in a lane are the
  // cheap ones), then the four blocks of each quad across lanes. Lane 4m + i ends up holding the
  // sum of a[4m + i].
  LARKSPIN_LOOP_TARGET static V Reduce(const V* a) {
    V u[4];
#pragma GCC unroll 4
    for (int m = 0; m < 4; ++m) {
      u[m] = FoldQuad(FoldPair(a[4 * m], a[4 * m + 1]), FoldPair(a[4 * m + 2], a[4 * m + 3]));
    }
    // u[m]'s block b: frames 4m..4m+3 summed over block b. Halves, then quarters, across blocks.
    const V w01 = _mm512_add_ps(_mm512_shuffle_f32x4(u[0], u[1], _MM_SHUFFLE(1, 0, 1, 0)),
                                _mm512_shuffle_f32x4(u[0], u[1], _MM_SHUFFLE(3, 2, 3, 2)));
    const V w23 = _mm512_add_ps(_mm512_shuffle_f32x4(u[2], u[3], _MM_SHUFFLE(1, 0, 1, 0)),
                                _mm512_shuffle_f32x4(u[2], u[3], _MM_SHUFFLE(3, 2, 3, 2)));
    return _mm512_add_ps(_mm512_shuffle_f32x4(w01, w23, _MM_SHUFFLE(2, 0, 2, 0)),
                         _mm512_shuffle_f32x4(w01, w23, _MM_SHUFFLE(3, 1, 3, 1)));
  }
  LARKSPIN_LOOP_TARGET static V Gather(const float* base, const int32_t* index) {
    return _mm512_i32gather_ps(_mm512_load_si512(index), base, 4);
  }
  static constexpr bool kPermute2 = true;
  using I = __m512i;
  LARKSPIN_LOOP_TARGET static I IndexFrom(const int32_t* index, int32_t base) {
    return _mm512_sub_epi32(_mm512_load_si512(index), _mm512_set1_epi32(base));
  }
  LARKSPIN_LOOP_TARGET static I IndexAdd(I index, int32_t n) {
    return _mm512_add_epi32(index, _mm512_set1_epi32(n));
  }
  static constexpr bool kLoadS24 = true;
  static bool CanLoadS24() {
    return gProcessorHasByteShuffles;
  }
  template <int Channels>
  static void LoadS24(const uint8_t* frames, uint32_t count, float* left, float* right) {
    LoadS24Permuted<Channels>(frames, count, left, right);
  }
  // a's lanes moved down by `by` (0, 1 or 2), b's first lanes taking their place at the top.
  LARKSPIN_LOOP_TARGET static V ShiftUpToTwo(V a, V b, uint32_t by) {
    const __m512i ai = _mm512_castps_si512(a);
    const __m512i bi = _mm512_castps_si512(b);
    const auto one = static_cast<__mmask16>(0u - ((by + 1) >> 1));
    const auto two = static_cast<__mmask16>(0u - (by >> 1));
    const __m512i shifted = _mm512_mask_alignr_epi32(ai, one, bi, ai, 1);
    return _mm512_castsi512_ps(_mm512_mask_alignr_epi32(shifted, two, bi, ai, 2));
  }
  LARKSPIN_LOOP_TARGET static V Permute2(V lo, I index, V hi) {
    return _mm512_permutex2var_ps(lo, index, hi);
  }

  LARKSPIN_LOOP_TARGET static H HSet1(float x) {
    return _mm256_set1_ps(x);
  }
  LARKSPIN_LOOP_TARGET static H HIota() {
    return _mm256_setr_ps(0.0f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f);
  }
  LARKSPIN_LOOP_TARGET static H HLoadU(const float* p) {
    return _mm256_loadu_ps(p);
  }
  LARKSPIN_LOOP_TARGET static void HStoreU(float* p, H a) {
    _mm256_storeu_ps(p, a);
  }
  LARKSPIN_LOOP_TARGET static H HAdd(H a, H b) {
    return _mm256_add_ps(a, b);
  }
  LARKSPIN_LOOP_TARGET static H HFmadd(H a, H b, H c) {
    return _mm256_fmadd_ps(a, b, c);
  }
  LARKSPIN_LOOP_TARGET static H Low(V a) {
    return _mm512_castps512_ps256(a);
  }
  LARKSPIN_LOOP_TARGET static H High(V a) {
    return _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(a), 1));
  }
};

}  // namespace

#define LARKSPIN_LOOP_PRAGMA(x) _Pragma(#x)
#define LARKSPIN_LOOP_UNROLL(n) LARKSPIN_LOOP_PRAGMA(GCC unroll n)
#include "sound/render/MixLoops.inl"
#undef LARKSPIN_LOOP_TARGET
#undef LARKSPIN_LOOP_UNROLL
#undef LARKSPIN_LOOP_PRAGMA

}  // namespace sound::detail::avx512

#else

namespace sound::detail::avx512 {
const KernelSet& Kernels(SampleKind kind, uint8_t channels) {
  return portable::Kernels(kind, channels);
}
}  // namespace sound::detail::avx512

#endif
