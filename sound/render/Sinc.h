#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

namespace sound::detail {

// Band-limited interpolation from precomputed windowed-sinc filters (Kaiser window).
//
// An output frame at source position whole + fraction is the dot product of the filter row for
// that fraction with the `taps` source frames from whole - (taps / 2 - 1) to whole + taps / 2.
// Each row is stored for kSincPhases fractions with the difference to the next row, so the
// coefficients of any fraction are row + (fraction's remainder) * difference: one multiply-add per
// coefficient.
//
// The cut-off follows the rate: for a step of s source frames per output frame, s above 1, the
// filter is stretched by s (cut-off at the output's Nyquist, taps growing with s), so a loop
// pitched up does not alias. Stretches come from a ladder of 16 per octave up to kSincMaxStretch;
// a step takes the first rung at or above it (the cut-off never lies above the output's Nyquist,
// and at most 4.4 % below). At or below a step of 1 the filter is the unstretched one, whose
// cut-off is the source's Nyquist and whose row for fraction 0 is exactly the identity.
//
// The unstretched filter: 32 taps, passband flat to 0.41 of the source rate, stopband from 0.59
// (images of everything up to 0.41 removed), about -90 dB. 64 phases: the linear step between
// neighbouring rows leaves about -85 dB for a tone at 0.34 of the source rate (15 kHz at 44.1 kHz)
// and keeps a rung's rows (16 KB unstretched) in the first-level cache; 128 phases would give
// about -90 dB at some 25 % more time.
// Beyond kSincMaxStretch (a rate more than 8 times the output's) the last rung serves and what
// lies above the output's Nyquist may alias.
inline constexpr uint32_t kSincPhaseBits = 6;
inline constexpr uint32_t kSincPhases = 1u << kSincPhaseBits;
inline constexpr uint32_t kSincBaseTaps = 32;
inline constexpr uint32_t kSincRungsPerOctave = 16;
inline constexpr uint32_t kSincMaxStretch = 8;
inline constexpr uint32_t kSincRungs = 3 * kSincRungsPerOctave + 1;  // stretch 1 to 8
// The most taps of any rung.
inline constexpr uint32_t kSincMaxTaps = 256;

struct SincFilter {
  uint32_t taps = 0;            // a multiple of 16
  uint32_t before = 0;          // taps / 2 - 1: source frames read before the position's frame
  uint64_t stepLimit = 0;       // the largest step (32.32 fixed point) this rung serves
  const float* rows = nullptr;  // kSincPhases rows of 2 * taps floats: coefficients, differences
};

// The row of a fraction (the 32 fraction bits of a position) in rows of `Taps` taps, and how far
// past that row the fraction lies, 0 to 1: the coefficients are row[j] + remainder * row[Taps + j].
struct SincPhase {
  const float* row;
  float remainder;
};

// For a 32.32 position (its low 32 bits, the fraction, are what count). The row's byte offset
// comes straight from the position's bits where a row's size is a power of two: the mixer's
// loops are bound by the instructions a frame takes as much as by their loads.
template <uint32_t Taps>
inline SincPhase SincPhaseAt(const float* rows, uint64_t position) {
  constexpr uint32_t remainderBits = 32 - kSincPhaseBits;
  constexpr uint64_t rowBytes = uint64_t{2} * Taps * sizeof(float);
  const float* row;
  if constexpr ((rowBytes & (rowBytes - 1)) == 0 && rowBytes <= (uint64_t{1} << remainderBits)) {
    constexpr int shift = std::countr_zero(rowBytes);
    const uint64_t offset = (position >> (remainderBits - shift)) & ((kSincPhases - 1) << shift);
    row = reinterpret_cast<const float*>(reinterpret_cast<const char*>(rows) + offset);
  } else {
    row = rows + std::size_t{static_cast<uint32_t>(position) >> remainderBits} * 2 * Taps;
  }
  constexpr float remainderScale = 1.0f / static_cast<float>(1u << remainderBits);
  const auto bits = static_cast<int32_t>(position & ((uint64_t{1} << remainderBits) - 1));
  return {row, static_cast<float>(bits) * remainderScale};
}

// Builds the tables on first use (tens of milliseconds, allocates): the device builds them before
// any audio thread runs, so the mixer only ever reads them.
void PrepareSincFilters();

// The rung for a step of source frames per output frame, 32.32 fixed point. Tables must be ready.
const SincFilter& SincFilterFor(uint64_t step);

// Every rung, for tests.
const SincFilter& SincRung(uint32_t index);

// The modified Bessel function of the first kind, order 0, by its power series: the Kaiser
// window's shape, for the filters made at load as well (never on the audio thread).
double BesselI0(double x);

}  // namespace sound::detail
