#pragma once

// The program's units for a slot's sound, and their conversion to the sound layer's: levels and
// pans in decibels (the layer counts hundredths of a decibel), rates in Hz (the same in both),
// positions in frames (the layer counts bytes). Pure functions, no state.

#include <cstdint>
#include <limits>
#include <optional>

namespace engine {

// A sample's level: 0 dB is full level, lower is quieter. At or below QuietestDb it is silent;
// SilentDb says so outright. Nothing is louder than full level.
inline constexpr double FullLevelDb = 0.0;
inline constexpr double QuietestDb = -100.0;
inline constexpr double SilentDb = -std::numeric_limits<double>::infinity();

// A sample's pan: how far one side is lowered, in dB. Negative lowers the right side, positive the
// left; 0 is centred; at FullPanDb (either sign) that side is silent.
inline constexpr double FullPanDb = 100.0;

// The layer's volume for a level, rounded to the nearest hundredth of a dB: its silence for levels
// at or below QuietestDb. None for a level above full level, or not a number.
std::optional<int32_t> VolumeHundredths(double levelDb);
// The layer's pan for a pan in dB, rounded to the nearest hundredth. None beyond FullPanDb either
// way, or not a number.
std::optional<int32_t> PanHundredths(double panDb);

// Back from the layer: its silence reads as SilentDb.
double LevelDbOf(int32_t volumeHundredths);
double PanDbOf(int32_t panHundredths);

// A frame position as the layer's byte position (frames of `frameBytes` bytes); none when it does
// not fit the layer's 32 bits.
std::optional<uint32_t> BytePosition(uint32_t frame, uint32_t frameBytes);

}  // namespace engine
