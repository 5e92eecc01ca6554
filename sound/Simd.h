#pragma once

namespace sound {

// The inner mixing loop in use. The fastest one the processor supports is chosen at start-up;
// the environment variable LARKSPIN_SIMD=off, or SetSimdEnabled(false), forces the portable one.
enum class SimdPath { Portable, Avx2 };

// false: the portable loop from now on; true: the fastest loop the processor supports.
// May be called from any thread; the next rendered block uses the choice.
void SetSimdEnabled(bool enabled);
bool SimdEnabled();
SimdPath ActiveSimdPath();
// "portable" or "avx2".
const char* SimdPathName(SimdPath path);

}  // namespace sound
