// larkspin-kernel-bench: the mixer's inner loops alone, in core cycles per frame, with each
// instruction set's results checked against the portable loops'. The band-limited loops at steps
// across the benchmark's range (0.46 to 1.84: rungs of 32, 48 and 64 taps), mono and stereo, on
// lines in the first-level cache; and every format's converter. Cycles are time stamp counter
// ticks over the ticks of a chain of dependent adds (one cycle each), so they hold whatever clock
// the core runs at; pin it with taskset. Exits 1 if a fast loop differs from the portable one.
//   larkspin-kernel-bench [avx512|avx2|portable]
#include <x86intrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "sound/render/Mix.h"

namespace {

using namespace sound;
using namespace sound::detail;

// Time stamp counter ticks per core cycle, from a chain of dependent adds.
double TicksPerCycle() {
  constexpr int kRounds = 50000000;
  const uint64_t start = __rdtsc();
  uint64_t x = 0;
  for (int i = 0; i < kRounds; ++i) {
    __asm__ volatile("add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0" : "+r"(x));
  }
  return static_cast<double>(__rdtsc() - start) / (4.0 * kRounds);
}

// The fewest ticks of `rounds` runs of f.
template <typename F>
uint64_t FewestTicks(int rounds, F&& f) {
  uint64_t best = UINT64_MAX;
  for (int round = 0; round < rounds; ++round) {
    const uint64_t start = __rdtsc();
    f();
    best = std::min<uint64_t>(best, __rdtsc() - start);
  }
  return best;
}

constexpr uint32_t kFrames = 1024;

struct Buffers {
  alignas(64) float line[2][kLineFrames + 64];
  alignas(64) float out[2][kFrames];
  alignas(64) float want[2][kFrames];
  uint8_t raw[4 * 2 * 2048 + 64];
};

}  // namespace

int main(int argc, char** argv) {
  SimdPath path = SimdPath::Avx512;
  if (argc > 1 && std::strcmp(argv[1], "avx2") == 0) path = SimdPath::Avx2;
  if (argc > 1 && std::strcmp(argv[1], "portable") == 0) path = SimdPath::Portable;
  if (!SimdPathSupported(path)) {
    std::fprintf(stderr, "larkspin-kernel-bench: this processor has no %s\n", SimdPathName(path));
    return 2;
  }
  PrepareSincFilters();
  const double ticksPerCycle = TicksPerCycle();
  std::vector<Buffers> storage(1);
  Buffers& b = storage[0];
  std::mt19937 random(1);
  for (auto& side : b.line) {
    for (float& v : side) v = static_cast<float>(random() % 2000) / 1000.0f - 1.0f;
  }
  for (uint8_t& byte : b.raw) byte = static_cast<uint8_t>(random());
  bool alike = true;
  const double steps[] = {0.459, 0.75, 0.919, 1.0, 1.2, 1.45, 1.7, 1.8375};
  for (uint8_t channels : {uint8_t{1}, uint8_t{2}}) {
    for (double step : steps) {
      const auto fixed = static_cast<uint64_t>(step * 4294967296.0);
      const SincFilter& filter = SincFilterFor(fixed);
      LineSpan s;
      s.left = b.line[0] + filter.before;
      s.right = b.line[1] + filter.before;
      s.position = 12345678;
      s.step = fixed;
      s.count = kFrames;
      s.gainLeft = 0.5f;
      s.gainRight = 0.25f;
      s.filter = &filter;
      const auto run = [&](SimdPath p, float* left, float* right) {
        std::fill(left, left + kFrames, 0.0f);
        std::fill(right, right + kFrames, 0.0f);
        s.outLeft = left;
        s.outRight = right;
        KernelsFor(SampleKind::S16, channels, p).sinc[filter.taps / 16](s);
      };
      run(SimdPath::Portable, b.want[0], b.want[1]);
      run(path, b.out[0], b.out[1]);
      float worst = 0.0f;
      for (int side = 0; side < 2; ++side) {
        for (uint32_t i = 0; i < kFrames; ++i)
          worst = std::max(worst, std::fabs(b.out[side][i] - b.want[side][i]));
      }
      if (worst > 2e-6f) alike = false;
      const LineKernel loop = KernelsFor(SampleKind::S16, channels, path).sinc[filter.taps / 16];
      const uint64_t ticks = FewestTicks(2000, [&] { loop(s); });
      std::printf(
          "sinc path=%s channels=%u step=%.3f taps=%u cycles_per_frame=%.2f "
          "largest_difference_from_portable=%.1e\n",
          SimdPathName(path), channels, step, filter.taps,
          static_cast<double>(ticks) / ticksPerCycle / kFrames, static_cast<double>(worst));
    }
  }
  const char* kinds[] = {"u8", "s16", "s24", "s32", "f32"};
  for (uint32_t kind = 0; kind < kSampleKinds; ++kind) {
    for (uint8_t channels : {uint8_t{1}, uint8_t{2}}) {
      const KernelSet& fast = KernelsFor(static_cast<SampleKind>(kind), channels, path);
      const KernelSet& portable =
          KernelsFor(static_cast<SampleKind>(kind), channels, SimdPath::Portable);
      // Every count from 1 to 70 frames, exact.
      for (uint32_t n = 1; n <= 70; ++n) {
        std::fill(&b.out[0][0], &b.out[0][0] + 2 * kFrames, 7.0f);
        std::fill(&b.want[0][0], &b.want[0][0] + 2 * kFrames, 7.0f);
        fast.load(b.raw + 8, n, b.out[0], channels == 2 ? b.out[1] : nullptr);
        portable.load(b.raw + 8, n, b.want[0], channels == 2 ? b.want[1] : nullptr);
        if (std::memcmp(b.out, b.want, sizeof b.out) != 0) alike = false;
      }
      const uint64_t ticks = FewestTicks(2000, [&] {
        fast.load(b.raw + 8, 1200, b.line[0], channels == 2 ? b.line[1] : nullptr);
      });
      std::printf("load path=%s format=%s channels=%u cycles_per_frame=%.3f\n", SimdPathName(path),
                  kinds[kind], channels, static_cast<double>(ticks) / ticksPerCycle / 1200.0);
    }
  }
  std::printf("ticks_per_cycle=%.3f alike_portable=%s\n", ticksPerCycle, alike ? "yes" : "NO");
  return alike ? 0 : 1;
}
