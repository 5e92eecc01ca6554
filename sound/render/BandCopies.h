#pragma once

// Band copies: a voice pitched up reads a low-passed copy of its sample with the unstretched
// 32-tap filter instead of the sample itself with a filter stretched to 48 or 64 taps.
//
// A step s above 1 must keep what the output carries up to 0.41 of its rate (0.41 / s of the
// sample's rate) and remove everything from 0.59 of the output's rate (0.59 / s of the sample's)
// that would fold back below 0.41 of it. The stretched filter does both at 32 s taps. A copy made
// once for a band of steps s_low to s_high, low-passed with a long filter (pass band to
// 0.41 / s_low, stop band from 0.59 / s_high and never above 0.41, where the unstretched filter's
// own images begin), already holds nothing the voice must remove: the unstretched filter then
// serves every step of the band. Each copy is at the sample's own rate, made circularly over the
// loop so that its wrap is as seamless as the sample's, and stored as 16-bit for 8- and 16-bit
// samples (an 8-bit copy would add rounding of its own) and as float for the others (cheaper to
// bring to float than 24-bit, and no wider than 32-bit).
//
// The ladder: kBandCopies copies for steps kBandEdges[0] to kBandEdges[kBandCopies]. Below the
// first edge (steps 1 to 1.12) a copy would cut the top of the band (its pass band would have to
// reach 0.41, where its stop band must begin), so those steps keep the stretched filter on the
// sample itself; above the last edge the stretched filter serves too.
//
// A voice moves between copies with hysteresis (it leaves a copy's band only kBandHysteresis past
// its edge) and a crossfade (the mixer's tail reads the old copy while the main head fades in on
// the new one): their top octaves differ, and a hard switch would be a click. Each copy serves
// kBandHysteresis past its switching points again, so both heads of a crossfade read a copy that
// serves the step.
//
// Thread rule: MakeBandCopies and BandCopyBytes allocate and run on any thread but the audio
// thread (where a sample is written: VoiceMemory); the step functions are plain arithmetic that
// the mixer calls.

#include <cstdint>

#include "sound/render/Mix.h"

namespace sound::detail {

struct Voice;

inline constexpr uint32_t kBandCopies = 3;
// The steps where one copy's band ends and the next one's begins (the first: where the ladder
// starts; the last: where it ends).
inline constexpr double kBandEdges[kBandCopies + 1] = {1.12, 1.46, 1.88, 2.44};
// A copy is left only this factor past its band's edge; it serves steps this factor past that.
inline constexpr double kBandHysteresis = 1.008;

// The longest sample that has copies: 2^21 frames, 47.5 s at 44.1 kHz. Making the copies takes
// some 3 ms per second of stereo sound at load; a longer sample (a whole track rather than a loop)
// would hold its load up for seconds and quadruple its memory, and plays with the stretched
// filters instead, as well and at more taps.
inline constexpr uint32_t kBandCopiesMostFrames = 1u << 21;

// What a head reads: 0 the sample itself, 1 to kBandCopies the copy of that band.
using BandSource = uint8_t;

// The source a head at `step` (32.32 fixed point) reads, given the one it reads now.
BandSource BandSourceFor(uint64_t step, BandSource current);
// Whether a source gives the step its band, images and aliases removed (the sample itself always
// does, with the filter stretched for the step).
bool BandSourceServes(BandSource source, uint64_t step);

// How copies of a sample in `kind` are stored.
SampleKind BandCopyKind(SampleKind kind);
inline uint32_t BandCopySampleBytes(SampleKind kind) {
  switch (BandCopyKind(kind)) {
    case SampleKind::S16:
      return 2;
    case SampleKind::S24:
      return 3;
    default:
      return 4;
  }
}

// The band-limiting filter of one copy, for tests and the documentation: its taps (odd, centred,
// so the copy is not delayed) and its pass and stop band edges as shares of the sample's rate.
struct BandFilterShape {
  uint32_t taps;
  double pass;
  double stop;
};
BandFilterShape BandFilterOf(uint32_t copy);

// Remakes every copy of the voice over its frames from `first` (a frame index) on for `count`
// frames, and as far around as the filters reach, circularly over the loop. Frames at or past
// `silentFrom` count as silence and are not read. Nothing when the voice has no copies.
void MakeBandCopies(Voice& voice, uint32_t first, uint32_t count, uint32_t silentFrom);

}  // namespace sound::detail
