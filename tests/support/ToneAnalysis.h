#pragma once

#include <cstddef>
#include <vector>

namespace testsupport {

// The frequency of the strongest tone in a signal, in Hz: a Hann-windowed spectrum's peak refined
// by interpolation (good to well under 0.1% for a second of a steady sine).
double DominantFrequency(const std::vector<float>& signal, double sampleRate);

// Root-mean-square level in dB relative to full scale (a full-scale sine gives -3.01 dB).
double RmsDbfs(const std::vector<float>& signal);

// Largest absolute sample.
float PeakAbs(const std::vector<float>& signal);

// The part of a signal from first to first + count (clamped to its end).
std::vector<float> Slice(const std::vector<float>& signal, std::size_t first, std::size_t count);

}  // namespace testsupport
