#pragma once

namespace sound {

// The inner mixing loop in use. The fastest one the processor supports is chosen at start-up
// (AVX-512F where there is one, else AVX2 with FMA, else portable C++) for every format; the
// environment variable LARKSPIN_SIMD chooses another: "off" the portable loop, "avx2" the AVX2
// one (where the processor has it).
enum class SimdPath { Portable, Avx2, Avx512 };

// false: the portable loop from now on; true: the fastest loop the processor supports.
// May be called from any thread; the next rendered block uses the choice.
void SetSimdEnabled(bool enabled);
// True unless the portable loop is in use.
bool SimdEnabled();
// Chooses one loop; false, and nothing changes, when the processor cannot run it.
bool SetSimdPath(SimdPath path);
bool SimdPathSupported(SimdPath path);
SimdPath ActiveSimdPath();
// "portable", "avx2" or "avx512".
const char* SimdPathName(SimdPath path);

}  // namespace sound
