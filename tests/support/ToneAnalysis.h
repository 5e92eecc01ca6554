#pragma once

#include <cstddef>
#include <vector>

namespace testsupport {

// The frequency of the strongest tone in a signal, in Hz: a Hann-windowed spectrum's peak refined
// by interpolation (good to well under 0.1% for a second of a steady sine).
double DominantFrequency(const std::vector<float>& signal, double sampleRate);

// Root-mean-square level in dB relative to full scale (a full-scale sine gives -3.01 dB).
// Minus infinity for silence or an empty signal.
double RmsDbfs(const std::vector<float>& signal);

// Largest absolute sample.
float PeakAbs(const std::vector<float>& signal);

// The part of a signal from first to first + count (clamped to its end).
std::vector<float> Slice(const std::vector<float>& signal, std::size_t first, std::size_t count);

// Power of each bin (0 to n/2) of the Blackman-Harris (7-term, sidelobes below -180 dB) windowed
// spectrum of a signal, zero-padded to a power of two. Bin k lies at k * sampleRate / size, where
// size is 2 * (result.size() - 1).
std::vector<double> BlackmanHarrisPowerSpectrum(const std::vector<float>& signal);

// Everything in a signal but one tone and DC, relative to that tone, in dB: the energy of all
// Blackman-Harris spectrum bins outside the main lobe of the strongest peak near toneHz and
// outside DC's main lobe, over the energy inside the tone's main lobe. Best with a steady signal
// of a power-of-two length (no zero-padding).
double EnergyOutsideToneDb(const std::vector<float>& signal, double sampleRate, double toneHz);

// The energy of a signal apart from DC relative to that of a sine of the given peak amplitude
// over the same length, in dB: what is left when a tone should have vanished entirely.
double ResidualEnergyDb(const std::vector<float>& signal, double referenceAmplitude);

}  // namespace testsupport
