/*
 * Picks the instruction set whose loops mix the voices. The processor is asked once, at static
 * initialization, and its answers settle the starting path and which later requests are accepted.
 * The setters store the choice in one process-wide atomic; KernelsFor takes its path from the
 * caller instead and checks it against the processor again.
 */
#include "sound/render/Mix.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "sound/render/Simd.h"

namespace sound::detail {
namespace {

bool ProcessorHasAvx2() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
  return false;
#endif
}

// AVX2 and FMA are required too, because the AVX-512 loops are compiled for all three.
bool ProcessorHasAvx512() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  return ProcessorHasAvx2() && __builtin_cpu_supports("avx512f");
#else
  return false;
#endif
}

// Both must stay above gPath: initialization follows the order in the file, and PathAtStart reads
// them.
const bool gProcessorHasAvx2 = ProcessorHasAvx2();
const bool gProcessorHasAvx512 = ProcessorHasAvx512();

SimdPath FastestPath() {
  if (gProcessorHasAvx512) return SimdPath::Avx512;
  return gProcessorHasAvx2 ? SimdPath::Avx2 : SimdPath::Portable;
}

SimdPath PathAtStart() {
  const char* value = std::getenv("LARKSPIN_SIMD");
  if (value != nullptr) {
    if (std::strcmp(value, "off") == 0 || std::strcmp(value, "0") == 0) return SimdPath::Portable;
    // Without AVX2 this falls through to FastestPath, as any other value does, "avx512" included.
    if (std::strcmp(value, "avx2") == 0 && gProcessorHasAvx2) return SimdPath::Avx2;
  }
  return FastestPath();
}

std::atomic<SimdPath> gPath{PathAtStart()};

}  // namespace

const KernelSet& KernelsFor(SampleKind kind, uint8_t channels, SimdPath path) {
  switch (path) {
    case SimdPath::Avx512:
      if (gProcessorHasAvx512) return avx512::Kernels(kind, channels);
      break;
    case SimdPath::Avx2:
      if (gProcessorHasAvx2) return avx2::Kernels(kind, channels);
      break;
    case SimdPath::Portable:
      break;
  }
  // A path the processor lacks ends here and gets the portable loops.
  return portable::Kernels(kind, channels);
}

}  // namespace sound::detail

namespace sound {

// Enabling returns to the fastest path, even after SetSimdPath chose a slower one.
void SetSimdEnabled(bool enabled) {
  detail::gPath.store(enabled ? detail::FastestPath() : SimdPath::Portable,
                      std::memory_order_relaxed);
}

bool SimdEnabled() {
  return ActiveSimdPath() != SimdPath::Portable;
}

bool SimdPathSupported(SimdPath path) {
  switch (path) {
    case SimdPath::Avx512:
      return detail::gProcessorHasAvx512;
    case SimdPath::Avx2:
      return detail::gProcessorHasAvx2;
    case SimdPath::Portable:
      break;
  }
  return true;
}

bool SetSimdPath(SimdPath path) {
  if (!SimdPathSupported(path)) return false;
  detail::gPath.store(path, std::memory_order_relaxed);
  return true;
}

SimdPath ActiveSimdPath() {
  return detail::gPath.load(std::memory_order_relaxed);
}

const char* SimdPathName(SimdPath path) {
  switch (path) {
    case SimdPath::Avx512:
      return "avx512";
    case SimdPath::Avx2:
      return "avx2";
    case SimdPath::Portable:
      break;
  }
  return "portable";
}

}  // namespace sound
