#include "sound/render/BandCopies.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#include "sound/render/Sinc.h"
#include "sound/render/Voice.h"

namespace sound::detail {
namespace {

// The filters' stop band: some 90 dB down, below what the 32-tap filter leaves itself.
constexpr double kStopDecibels = 90.0;
// What the unstretched filter passes and where its stop band begins, as shares of the rate it
// reads at (Sinc.h).
constexpr double kPassShare = 0.41;
constexpr double kStopShare = 0.59;
// Output frames worked out at a time: the line and the sums of a stretch stay in the cache.
constexpr uint32_t kStretch = 4096;

constexpr uint64_t Fixed(double step) {
  return static_cast<uint64_t>(step * 4294967296.0);
}

// Where a voice moves up to copy c + 1 (from below) and down to copy c (from above): the edge
// between them with the hysteresis either side.
constexpr uint64_t UpAt(uint32_t edge) {
  return Fixed(kBandEdges[edge] * kBandHysteresis);
}
constexpr uint64_t DownAt(uint32_t edge) {
  return Fixed(kBandEdges[edge] / kBandHysteresis);
}

// The steps a copy serves: its band and twice the hysteresis past either edge, so that a voice
// fading out of it after a switch still reads a copy made for its step.
double LowestServed(uint32_t copy) {
  return kBandEdges[copy] / (kBandHysteresis * kBandHysteresis);
}
double HighestServed(uint32_t copy) {
  return kBandEdges[copy + 1] * kBandHysteresis * kBandHysteresis;
}

// One copy's filter: a Kaiser-windowed sinc of odd length, centred on its middle tap (the copy is
// not delayed against the sample), unit gain at DC.
struct BandFilter {
  BandFilterShape shape{};
  std::vector<float> taps;
};

BandFilter MakeFilter(uint32_t copy) {
  BandFilter f;
  f.shape.pass = kPassShare / LowestServed(copy);
  f.shape.stop = std::min(kPassShare, kStopShare / HighestServed(copy));
  const double width = f.shape.stop - f.shape.pass;
  // Kaiser's estimates of the length and the window's shape for the stop band and transition.
  const double length = (kStopDecibels - 7.95) / (2.285 * 2.0 * std::numbers::pi * width) + 1.0;
  const auto half = static_cast<uint32_t>(std::ceil(length / 2.0));
  const double beta = 0.1102 * (kStopDecibels - 8.7);
  const double cutoff = (f.shape.pass + f.shape.stop) / 2.0;
  f.shape.taps = 2 * half + 1;
  f.taps.resize(f.shape.taps);
  const double i0Beta = BesselI0(beta);
  double sum = 0.0;
  std::vector<double> exact(f.shape.taps);
  for (uint32_t j = 0; j < f.shape.taps; ++j) {
    const double t = static_cast<double>(j) - half;
    const double x = 2.0 * cutoff * t;
    const double sinc = t == 0.0 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
    const double r = t / (half + 1.0);
    const double window = BesselI0(beta * std::sqrt(1.0 - r * r)) / i0Beta;
    exact[j] = sinc * window;
    sum += exact[j];
  }
  for (uint32_t j = 0; j < f.shape.taps; ++j) f.taps[j] = static_cast<float>(exact[j] / sum);
  return f;
}

struct Filters {
  BandFilter copies[kBandCopies];
  uint32_t reach = 0;  // the most frames any filter reads either side of its centre
  Filters() {
    for (uint32_t c = 0; c < kBandCopies; ++c) {
      copies[c] = MakeFilter(c);
      reach = std::max(reach, copies[c].shape.taps / 2);
    }
  }
};

const Filters& TheFilters() {
  static const Filters filters;
  return filters;
}

float DecodeSample(SampleKind kind, const uint8_t* p) {
  switch (kind) {
    case SampleKind::U8:
      return static_cast<float>(static_cast<int>(p[0]) - 128) * (1.0f / 128.0f);
    case SampleKind::S16: {
      int16_t v;
      std::memcpy(&v, p, 2);
      return static_cast<float>(v) * (1.0f / 32768.0f);
    }
    case SampleKind::S24: {
      const int32_t v = static_cast<int32_t>(static_cast<uint32_t>(p[0]) << 8 |
                                             static_cast<uint32_t>(p[1]) << 16 |
                                             static_cast<uint32_t>(p[2]) << 24) >>
                        8;
      return static_cast<float>(v) * (1.0f / 8388608.0f);
    }
    case SampleKind::S32: {
      int32_t v;
      std::memcpy(&v, p, 4);
      return static_cast<float>(static_cast<double>(v) * (1.0 / 2147483648.0));
    }
    case SampleKind::F32:
      break;
  }
  float v;
  std::memcpy(&v, p, 4);
  return v;
}

void EncodeSample(SampleKind kind, float value, uint8_t* p) {
  const auto whole = [value](double full) {
    return static_cast<int64_t>(
        std::clamp(std::nearbyint(static_cast<double>(value) * full), -full, full - 1.0));
  };
  switch (kind) {
    case SampleKind::S16: {
      const auto v = static_cast<int16_t>(whole(32768.0));
      std::memcpy(p, &v, 2);
      return;
    }
    case SampleKind::S24: {
      const auto v = static_cast<uint32_t>(whole(8388608.0));
      p[0] = static_cast<uint8_t>(v);
      p[1] = static_cast<uint8_t>(v >> 8);
      p[2] = static_cast<uint8_t>(v >> 16);
      return;
    }
    case SampleKind::S32: {
      const auto v = static_cast<int32_t>(whole(2147483648.0));
      std::memcpy(p, &v, 4);
      return;
    }
    default:
      std::memcpy(p, &value, 4);
      return;
  }
}

// The sums of one filter over a stretch of n outputs, tap by tap: the inner loop is independent
// sums the compiler widens. Compiled once per instruction set; the widest the processor has is
// picked at the first copy (an ifunc would be picked before a sanitizer's runtime is up).
#if defined(__x86_64__) && defined(__GNUC__)
#define LARKSPIN_FILTER_TARGETS 1
#endif

#define LARKSPIN_FILTER_BODY                              \
  std::fill(sums, sums + n, 0.0f);                        \
  for (uint32_t t = 0; t < count; ++t) {                  \
    const float h = taps[t];                              \
    const float* x = in + t;                              \
    for (uint32_t i = 0; i < n; ++i) sums[i] += h * x[i]; \
  }

void FilterStretchPortable(const float* in, const float* taps, uint32_t count, uint32_t n,
                           float* sums) {
  LARKSPIN_FILTER_BODY
}

#ifdef LARKSPIN_FILTER_TARGETS
__attribute__((target("avx2,fma"))) void FilterStretchAvx2(const float* in, const float* taps,
                                                           uint32_t count, uint32_t n,
                                                           float* sums) {
  LARKSPIN_FILTER_BODY
}

__attribute__((target("avx512f"))) void FilterStretchAvx512(const float* in, const float* taps,
                                                            uint32_t count, uint32_t n,
                                                            float* sums) {
  LARKSPIN_FILTER_BODY
}
#endif

using FilterStretchFunction = void (*)(const float*, const float*, uint32_t, uint32_t, float*);

FilterStretchFunction ChooseFilterStretch() {
#ifdef LARKSPIN_FILTER_TARGETS
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return &FilterStretchAvx512;
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return &FilterStretchAvx2;
#endif
  return &FilterStretchPortable;
}

void FilterStretch(const float* in, const float* taps, uint32_t count, uint32_t n, float* sums) {
  static const FilterStretchFunction chosen = ChooseFilterStretch();
  chosen(in, taps, count, n, sums);
}

}  // namespace

BandSource BandSourceFor(uint64_t step, BandSource current) {
  // Kept while the step stays inside the source's band widened by the hysteresis.
  if (current == 0) {
    if (step < UpAt(0) || step > DownAt(kBandCopies)) return 0;
  } else if (current <= kBandCopies) {
    const uint32_t copy = current - 1u;
    if (step >= DownAt(copy) && step <= UpAt(copy + 1)) return current;
  }
  // Otherwise the band the step lies in.
  if (step < Fixed(kBandEdges[0]) || step >= Fixed(kBandEdges[kBandCopies])) return 0;
  BandSource source = 1;
  while (source < kBandCopies && step >= Fixed(kBandEdges[source])) ++source;
  return source;
}

bool BandSourceServes(BandSource source, uint64_t step) {
  if (source == 0) return true;
  if (source > kBandCopies) return false;
  return step >= Fixed(LowestServed(source - 1u)) && step <= Fixed(HighestServed(source - 1u));
}

SampleKind BandCopyKind(SampleKind kind) {
  switch (kind) {
    case SampleKind::U8:
    case SampleKind::S16:
      return SampleKind::S16;
    default:
      return SampleKind::F32;
  }
}

BandFilterShape BandFilterOf(uint32_t copy) {
  return TheFilters().copies[std::min(copy, kBandCopies - 1)].shape;
}

void MakeBandCopies(Voice& v, uint32_t first, uint32_t count, uint32_t silentFrom) {
  if (v.bandData[0] == nullptr || v.frames == 0 || count == 0) return;
  const Filters& filters = TheFilters();
  const uint32_t reach = filters.reach;
  const uint32_t frames = v.frames;
  silentFrom = std::min(silentFrom, frames);
  // The output frames whose inputs changed: the region and the filters' reach either side,
  // circularly; all of them when that covers the loop.
  uint64_t from = (uint64_t{first} + frames - reach % frames) % frames;
  uint64_t span = uint64_t{count} + 2 * uint64_t{reach};
  if (span >= frames) {
    from = 0;
    span = frames;
  }
  const SampleKind copyKind = BandCopyKind(v.kind);
  const uint32_t copySampleBytes = BandCopySampleBytes(v.kind);
  const uint32_t sampleBytes = v.blockAlign / v.channels;
  std::vector<float> line(kStretch + 2 * std::size_t{reach});
  std::vector<float> sums(kStretch);
  for (uint64_t done = 0; done < span; done += kStretch) {
    const auto n = static_cast<uint32_t>(std::min<uint64_t>(kStretch, span - done));
    const uint64_t start = (from + done) % frames;  // this stretch's first output frame
    for (uint32_t channel = 0; channel < v.channels; ++channel) {
      // The inputs from `reach` frames before the stretch to `reach` after it, the loop continued.
      uint64_t frame = (start + frames - reach % frames) % frames;
      for (std::size_t j = 0; j < n + 2 * std::size_t{reach}; ++j) {
        line[j] = frame < silentFrom ? DecodeSample(v.kind, v.data + frame * v.blockAlign +
                                                                std::size_t{channel} * sampleBytes)
                                     : 0.0f;
        if (++frame == frames) frame = 0;
      }
      for (uint32_t c = 0; c < kBandCopies; ++c) {
        const BandFilter& f = filters.copies[c];
        const uint32_t half = f.shape.taps / 2;
        const float* in = line.data() + (reach - half);
        FilterStretch(in, f.taps.data(), f.shape.taps, n, sums.data());
        uint8_t* const out = v.bandData[c];
        uint64_t at = start;
        for (uint32_t i = 0; i < n; ++i) {
          // The never-written tail plays as silence without being read: its copy is not made.
          if (at < silentFrom) {
            EncodeSample(copyKind, sums[i],
                         out + at * v.bandBlockAlign + std::size_t{channel} * copySampleBytes);
          }
          if (++at == frames) at = 0;
        }
      }
    }
  }
}

}  // namespace sound::detail
