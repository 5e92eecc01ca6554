// The mixer's loops in portable C++: the reference the vector sets are compared with, and the
// loops of processors without them. Vectors of four floats as plain arrays.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "sound/render/Mix.h"

namespace sound::detail::portable {
namespace {

// Lane-by-lane float arithmetic on four lanes (V) or two (H) in plain scalar code. The arithmetic
// takes its operands by value, so Add, Mul and Fmadd can accumulate in a parameter without
// touching the caller's vector.
struct T {
  static constexpr uint32_t kWidth = 4;
  struct V {
    float v[4];
  };
  struct H {
    float v[2];
  };

  static V Zero() { return {{0.0f, 0.0f, 0.0f, 0.0f}}; }
  static V Set1(float x) { return {{x, x, x, x}}; }
  // Lane numbers for ramps: Fmadd(Iota(), Set1(0.5f), Set1(1.0f)) gives 1, 1.5, 2, 2.5.
  static V Iota() { return {{0.0f, 1.0f, 2.0f, 3.0f}}; }
  static V Load(const float* p) { return LoadU(p); }
  static V LoadU(const float* p) { return {{p[0], p[1], p[2], p[3]}}; }
  static void StoreU(float* p, V a) {
    for (int k = 0; k < 4; ++k) p[k] = a.v[k];
  }
  static V Add(V a, V b) {
    for (int k = 0; k < 4; ++k) a.v[k] += b.v[k];
    return a;
  }
  static V Mul(V a, V b) {
    for (int k = 0; k < 4; ++k) a.v[k] *= b.v[k];
    return a;
  }
  // a * b + c; the product may be rounded before the sum, so last bits can differ from a fused
  // instruction.
  static V Fmadd(V a, V b, V c) {
    for (int k = 0; k < 4; ++k) c.v[k] += a.v[k] * b.v[k];
    return c;
  }
  // Reads four vectors and puts the sum of a[k] in lane k: {1, 2, 3, 4} gives (1 + 3) + (2 + 4) =
  // 10. The pairing fixes the rounding, so keep its order.
  static V Reduce(const V* a) {
    V r{};
    for (int k = 0; k < 4; ++k) r.v[k] = (a[k].v[0] + a[k].v[2]) + (a[k].v[1] + a[k].v[3]);
    return r;
  }
  static constexpr bool kPermute2 = false;  // the gathers serve
  static constexpr bool kLoadS24 = false;   // the plain loop serves
  // Indices count floats, not bytes, and may repeat; nothing checks their range.
  static V Gather(const float* base, const int32_t* index) {
    return {{base[index[0]], base[index[1]], base[index[2]], base[index[3]]}};
  }

  static H HSet1(float x) { return {{x, x}}; }
  static H HIota() { return {{0.0f, 1.0f}}; }
  static H HLoadU(const float* p) { return {{p[0], p[1]}}; }
  static void HStoreU(float* p, H a) {
    p[0] = a.v[0];
    p[1] = a.v[1];
  }
  static H HAdd(H a, H b) { return {{a.v[0] + b.v[0], a.v[1] + b.v[1]}}; }
  static H HFmadd(H a, H b, H c) { return {{c.v[0] + a.v[0] * b.v[0], c.v[1] + a.v[1] * b.v[1]}}; }
  static H Low(V a) { return {{a.v[0], a.v[1]}}; }
  static H High(V a) { return {{a.v[2], a.v[3]}}; }
};

}  // namespace

#define LARKSPIN_LOOP_TARGET
// Expands to nothing, leaving unrolling to the compiler.
#define LARKSPIN_LOOP_UNROLL(n)
#include "sound/render/MixLoops.inl"
#undef LARKSPIN_LOOP_TARGET
#undef LARKSPIN_LOOP_UNROLL

}  // namespace sound::detail::portable
