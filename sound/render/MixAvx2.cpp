// The mixer's loops with AVX2 and FMA: eight floats a vector. Compiled for those instructions
// only here (the function attribute, not the whole file) and called only when the processor has
// them.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "sound/render/Mix.h"

#if defined(__x86_64__)
#include <immintrin.h>

namespace sound::detail::avx2 {
namespace {

#define LARKSPIN_LOOP_TARGET __attribute__((target("avx2,fma")))

struct T {
  static constexpr uint32_t kWidth = 8;
  using V = __m256;
  using H = __m128;

  LARKSPIN_LOOP_TARGET static V Zero() { return _mm256_setzero_ps(); }
  LARKSPIN_LOOP_TARGET static V Set1(float x) { return _mm256_set1_ps(x); }
  LARKSPIN_LOOP_TARGET static V Iota() {
    return _mm256_setr_ps(0.0f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f);
  }
  LARKSPIN_LOOP_TARGET static V Load(const float* p) { return _mm256_load_ps(p); }
  LARKSPIN_LOOP_TARGET static V LoadU(const float* p) { return _mm256_loadu_ps(p); }
  LARKSPIN_LOOP_TARGET static void StoreU(float* p, V a) { _mm256_storeu_ps(p, a); }
  LARKSPIN_LOOP_TARGET static V Add(V a, V b) { return _mm256_add_ps(a, b); }
  LARKSPIN_LOOP_TARGET static V Mul(V a, V b) { return _mm256_mul_ps(a, b); }
  LARKSPIN_LOOP_TARGET static V Fmadd(V a, V b, V c) { return _mm256_fmadd_ps(a, b, c); }
  // Eight vectors' sums: pairwise horizontal adds leave each vector's sum split over the two
  // 128-bit halves, which the last step adds.
  LARKSPIN_LOOP_TARGET static V Reduce(const V* a) {
    const V t0 = _mm256_hadd_ps(a[0], a[1]);
    const V t1 = _mm256_hadd_ps(a[2], a[3]);
    const V t2 = _mm256_hadd_ps(a[4], a[5]);
    const V t3 = _mm256_hadd_ps(a[6], a[7]);
    const V u0 = _mm256_hadd_ps(t0, t1);
    const V u1 = _mm256_hadd_ps(t2, t3);
    return _mm256_add_ps(_mm256_permute2f128_ps(u0, u1, 0x20),
                         _mm256_permute2f128_ps(u0, u1, 0x31));
  }
  static constexpr bool kPermute2 = false;  // the gathers serve
  static constexpr bool kLoadS24 = false;   // the plain loop serves
  LARKSPIN_LOOP_TARGET static V Gather(const float* base, const int32_t* index) {
    return _mm256_i32gather_ps(base, _mm256_load_si256(reinterpret_cast<const __m256i*>(index)), 4);
  }

  LARKSPIN_LOOP_TARGET static H HSet1(float x) { return _mm_set1_ps(x); }
  LARKSPIN_LOOP_TARGET static H HIota() { return _mm_setr_ps(0.0f, 1.0f, 2.0f, 3.0f); }
  LARKSPIN_LOOP_TARGET static H HLoadU(const float* p) { return _mm_loadu_ps(p); }
  LARKSPIN_LOOP_TARGET static void HStoreU(float* p, H a) { _mm_storeu_ps(p, a); }
  LARKSPIN_LOOP_TARGET static H HAdd(H a, H b) { return _mm_add_ps(a, b); }
  LARKSPIN_LOOP_TARGET static H HFmadd(H a, H b, H c) { return _mm_fmadd_ps(a, b, c); }
  LARKSPIN_LOOP_TARGET static H Low(V a) { return _mm256_castps256_ps128(a); }
  LARKSPIN_LOOP_TARGET static H High(V a) { return _mm256_extractf128_ps(a, 1); }
};

}  // namespace

#define LARKSPIN_LOOP_PRAGMA(x) _Pragma(#x)
#define LARKSPIN_LOOP_UNROLL(n) LARKSPIN_LOOP_PRAGMA(GCC unroll n)
#include "sound/render/MixLoops.inl"
#undef LARKSPIN_LOOP_TARGET
#undef LARKSPIN_LOOP_UNROLL
#undef LARKSPIN_LOOP_PRAGMA

}  // namespace sound::detail::avx2

#else

namespace sound::detail::avx2 {
const KernelSet& Kernels(SampleKind kind, uint8_t channels) {
  return portable::Kernels(kind, channels);
}
}  // namespace sound::detail::avx2

#endif
