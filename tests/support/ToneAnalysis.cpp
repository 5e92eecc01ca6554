#include "tests/support/ToneAnalysis.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <numbers>

namespace testsupport {
namespace {

using Complex = std::complex<double>;

std::size_t NextPowerOfTwo(std::size_t n) {
  std::size_t size = 1;
  while (size < n) size <<= 1;
  return size;
}

// In-place iterative radix-2 FFT; data.size() is a power of two.
void Fft(std::vector<Complex>& data) {
  const std::size_t n = data.size();
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(data[i], data[j]);
  }
  for (std::size_t len = 2; len <= n; len <<= 1) {
    const double angle = -2.0 * std::numbers::pi / static_cast<double>(len);
    const Complex step(std::cos(angle), std::sin(angle));
    for (std::size_t start = 0; start < n; start += len) {
      Complex w(1.0, 0.0);
      for (std::size_t k = 0; k < len / 2; ++k) {
        const Complex even = data[start + k];
        const Complex odd = data[start + k + len / 2] * w;
        data[start + k] = even + odd;
        data[start + k + len / 2] = even - odd;
        // Recomputing the twiddle now and then keeps rounding from piling up over long passes.
        w = (k % 64 == 63) ? std::polar(1.0, angle * static_cast<double>(k + 1)) : w * step;
      }
    }
  }
}

enum class Window { Hann, BlackmanHarris };

double WindowAt(Window window, std::size_t i, std::size_t n) {
  if (n < 2) return 1.0;
  const double x = 2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n - 1);
  switch (window) {
    case Window::Hann:
      return 0.5 - 0.5 * std::cos(x);
    case Window::BlackmanHarris: {
      // The 7-term Blackman-Harris window: sidelobes below -180 dB, so that what leaks from a
      // tone stays far under the distortion being measured beside it.
      static constexpr double kTerms[] = {0.27105140069342,  -0.43329793923448, 0.21812299954311,
                                          -0.06592544638803, 0.01081174209837,  -0.00077658482522,
                                          0.00001388721735};
      double w = 0.0;
      for (int t = 0; t < 7; ++t) w += kTerms[t] * std::cos(t * x);
      return w;
    }
  }
  return 1.0;
}

// One-sided power spectrum (bins 0 to size/2) of the windowed signal, zero-padded to fftSize.
std::vector<double> PowerSpectrum(const std::vector<float>& signal, Window window,
                                  std::size_t fftSize) {
  std::vector<Complex> data(fftSize, Complex(0.0, 0.0));
  for (std::size_t i = 0; i < signal.size(); ++i)
    data[i] = Complex(signal[i] * WindowAt(window, i, signal.size()), 0.0);
  Fft(data);
  std::vector<double> power(fftSize / 2 + 1);
  for (std::size_t k = 0; k < power.size(); ++k) power[k] = std::norm(data[k]);
  return power;
}

double SafeLog(double value) {
  return std::log(std::max(value, 1e-300));
}

// Half-width in bins of the Blackman-Harris main lobe (7 bins of the signal's own length),
// widened by the zero-padding and a bin of margin for a tone between bins.
std::size_t BlackmanHarrisLobeBins(std::size_t signalSize, std::size_t fftSize) {
  const double padding = static_cast<double>(fftSize) / static_cast<double>(signalSize);
  return static_cast<std::size_t>(std::ceil(7.0 * padding)) + 1;
}

}  // namespace

double DominantFrequency(const std::vector<float>& signal, double sampleRate) {
  if (signal.size() < 4) return 0.0;
  // At least twice the length: finer bins make the interpolation more exact.
  const std::size_t fftSize = NextPowerOfTwo(signal.size() * 2);
  const std::vector<double> power = PowerSpectrum(signal, Window::Hann, fftSize);
  std::size_t peak = 1;
  for (std::size_t k = 1; k + 1 < power.size(); ++k)
    if (power[k] > power[peak]) peak = k;
  double offset = 0.0;
  if (peak + 1 < power.size()) {
    // A Hann main lobe is close to a Gaussian: a parabola through the log magnitudes of the three
    // bins around the peak finds its centre.
    const double a = SafeLog(power[peak - 1]);
    const double b = SafeLog(power[peak]);
    const double c = SafeLog(power[peak + 1]);
    const double denominator = a - 2.0 * b + c;
    if (denominator < 0.0) offset = 0.5 * (a - c) / denominator;
  }
  return (static_cast<double>(peak) + offset) * sampleRate / static_cast<double>(fftSize);
}

double RmsDbfs(const std::vector<float>& signal) {
  if (signal.empty()) return -std::numeric_limits<double>::infinity();
  double sum = 0.0;
  for (float s : signal) sum += static_cast<double>(s) * s;
  const double rms = std::sqrt(sum / static_cast<double>(signal.size()));
  if (rms == 0.0) return -std::numeric_limits<double>::infinity();
  return 20.0 * std::log10(rms);
}

float PeakAbs(const std::vector<float>& signal) {
  float peak = 0.0f;
  for (float s : signal) peak = std::max(peak, std::fabs(s));
  return peak;
}

std::vector<float> Slice(const std::vector<float>& signal, std::size_t first, std::size_t count) {
  if (first >= signal.size()) return {};
  const std::size_t last = std::min(signal.size(), first + std::min(count, signal.size() - first));
  return std::vector<float>(signal.begin() + static_cast<std::ptrdiff_t>(first),
                            signal.begin() + static_cast<std::ptrdiff_t>(last));
}

std::vector<double> BlackmanHarrisPowerSpectrum(const std::vector<float>& signal) {
  return PowerSpectrum(signal, Window::BlackmanHarris,
                       NextPowerOfTwo(std::max<std::size_t>(signal.size(), 2)));
}

double EnergyOutsideToneDb(const std::vector<float>& signal, double sampleRate, double toneHz) {
  if (signal.size() < 16) return std::numeric_limits<double>::quiet_NaN();
  const std::size_t fftSize = NextPowerOfTwo(signal.size());
  const std::vector<double> power = BlackmanHarrisPowerSpectrum(signal);
  const std::size_t lobe = BlackmanHarrisLobeBins(signal.size(), fftSize);
  const double binHz = sampleRate / static_cast<double>(fftSize);
  // The strongest bin within a few lobe widths of where the tone should be.
  const auto expected = static_cast<std::ptrdiff_t>(std::lround(toneHz / binHz));
  const auto last = static_cast<std::ptrdiff_t>(power.size()) - 1;
  const std::ptrdiff_t searchFrom =
      std::clamp<std::ptrdiff_t>(expected - 3 * static_cast<std::ptrdiff_t>(lobe), 0, last);
  const std::ptrdiff_t searchTo =
      std::clamp<std::ptrdiff_t>(expected + 3 * static_cast<std::ptrdiff_t>(lobe), 0, last);
  std::ptrdiff_t peak = searchFrom;
  for (std::ptrdiff_t k = searchFrom; k <= searchTo; ++k)
    if (power[static_cast<std::size_t>(k)] > power[static_cast<std::size_t>(peak)]) peak = k;
  double tone = 0.0;
  double outside = 0.0;
  for (std::ptrdiff_t k = 0; k <= last; ++k) {
    const double p = power[static_cast<std::size_t>(k)];
    if (std::abs(k - peak) <= static_cast<std::ptrdiff_t>(lobe)) {
      tone += p;
    } else if (k > static_cast<std::ptrdiff_t>(lobe)) {
      outside += p;
    }
  }
  if (tone <= 0.0) return std::numeric_limits<double>::quiet_NaN();
  return 10.0 * std::log10(std::max(outside, 1e-300) / tone);
}

double ResidualEnergyDb(const std::vector<float>& signal, double referenceAmplitude) {
  if (signal.empty() || referenceAmplitude <= 0.0) return std::numeric_limits<double>::quiet_NaN();
  double mean = 0.0;
  for (float s : signal) mean += s;
  mean /= static_cast<double>(signal.size());
  double energy = 0.0;
  for (float s : signal) energy += (s - mean) * (s - mean);
  const double reference =
      0.5 * referenceAmplitude * referenceAmplitude * static_cast<double>(signal.size());
  return 10.0 * std::log10(std::max(energy, 1e-300) / reference);
}

}  // namespace testsupport
