#include "sound/render/Sinc.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace sound::detail {
namespace {

// Kaiser window's shape: about -90 dB side lobes.
constexpr double kKaiserBeta = 8.6;

// Rows start on cache lines: every row is a whole number of them.
struct alignas(64) Line {
  float values[16];
};

struct Tables {
  SincFilter rungs[kSincRungs];
  std::vector<Line> storage;

  Tables() {
    uint32_t tapsOf[kSincRungs];
    double stretchOf[kSincRungs];
    std::size_t total = 0;
    for (uint32_t e = 0; e < kSincRungs; ++e) {
      stretchOf[e] = std::exp2(static_cast<double>(e) / kSincRungsPerOctave);
      const auto wanted = static_cast<uint32_t>(std::ceil(kSincBaseTaps * stretchOf[e] - 1e-9));
      tapsOf[e] = std::min(kSincMaxTaps, (wanted + 15) / 16 * 16);
      total += std::size_t{kSincPhases} * 2 * tapsOf[e];
    }
    storage.assign(total / 16, Line{});
    std::size_t at = 0;
    const double i0Beta = BesselI0(kKaiserBeta);
    std::vector<double> row(kSincMaxTaps);
    std::vector<double> next(kSincMaxTaps);
    for (uint32_t e = 0; e < kSincRungs; ++e) {
      const uint32_t taps = tapsOf[e];
      const double stretch = stretchOf[e];
      const double half = taps / 2.0;
      const auto fill = [&](double fraction, std::vector<double>& out) {
        double sum = 0.0;
        for (uint32_t j = 0; j < taps; ++j) {
          // Distance of tap j from the position, in source frames.
          const double t = static_cast<double>(j) - (half - 1.0) - fraction;
          const double u = t / stretch;
          double sinc;
          if (u == 0.0) {
            sinc = 1.0;
          } else if (u == std::round(u)) {
            sinc = 0.0;  // exact zeros: the unstretched row for fraction 0 is the identity
          } else {
            sinc = std::sin(std::numbers::pi * u) / (std::numbers::pi * u);
          }
          const double r = t / half;
          const double window =
              r * r >= 1.0 ? 0.0 : BesselI0(kKaiserBeta * std::sqrt(1.0 - r * r)) / i0Beta;
          out[j] = sinc * window;
          sum += out[j];
        }
        // Unit gain at DC for every fraction.
        for (uint32_t j = 0; j < taps; ++j) out[j] /= sum;
      };
      float* rows = reinterpret_cast<float*>(storage.data()) + at;
      fill(0.0, row);
      for (uint32_t p = 0; p < kSincPhases; ++p) {
        fill(static_cast<double>(p + 1) / kSincPhases, next);
        float* r = rows + std::size_t{p} * 2 * taps;
        for (uint32_t j = 0; j < taps; ++j) {
          r[j] = static_cast<float>(row[j]);
          // The difference from the row as stored, so that fraction 1 lands on the next row.
          r[taps + j] = static_cast<float>(next[j] - static_cast<double>(r[j]));
        }
        std::swap(row, next);
      }
      at += std::size_t{kSincPhases} * 2 * taps;
      SincFilter& f = rungs[e];
      f.taps = taps;
      f.before = taps / 2 - 1;
      f.rows = rows;
      f.stepLimit = e + 1 == kSincRungs ? UINT64_MAX
                                        : static_cast<uint64_t>(std::floor(stretch * 4294967296.0));
    }
  }
};

const Tables& TheTables() {
  static const Tables tables;
  return tables;
}

}  // namespace

void PrepareSincFilters() {
  (void)TheTables();
}

const SincFilter& SincFilterFor(uint64_t step) {
  const Tables& t = TheTables();
  // Few rungs: a binary search over their limits.
  uint32_t low = 0;
  uint32_t high = kSincRungs - 1;
  while (low < high) {
    const uint32_t mid = (low + high) / 2;
    if (t.rungs[mid].stepLimit >= step) {
      high = mid;
    } else {
      low = mid + 1;
    }
  }
  return t.rungs[low];
}

double BesselI0(double x) {
  double term = 1.0;
  double sum = 1.0;
  const double quarter = x * x / 4.0;
  for (int k = 1; k < 64; ++k) {
    term *= quarter / (static_cast<double>(k) * static_cast<double>(k));
    sum += term;
    if (term < sum * 1e-17) break;
  }
  return sum;
}

const SincFilter& SincRung(uint32_t index) {
  return TheTables().rungs[std::min(index, kSincRungs - 1)];
}

}  // namespace sound::detail
