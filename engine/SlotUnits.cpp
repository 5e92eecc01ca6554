/*
 * Range checks come before each conversion to the layer's integers, so a value that cannot be
 * represented gives none instead of a wrapped or clamped number.
 */
#include "engine/SlotUnits.h"

#include <cmath>

#include "sound/DirectSoundTypes.h"

namespace engine {

namespace {

constexpr double HundredthsPerDb = 100.0;

}  // namespace

std::optional<int32_t> VolumeHundredths(double levelDb) {
  // NaN needs its own test: it fails both comparisons and would otherwise reach lround, whose
  // result is then unspecified.
  if (std::isnan(levelDb) || levelDb > FullLevelDb) return std::nullopt;
  if (levelDb <= QuietestDb) return sound::DSBVOLUME_MIN;
  // Within (-100, 0] dB the rounded value lies in -10000 to 0: the layer's whole range.
  return static_cast<int32_t>(std::lround(levelDb * HundredthsPerDb));
}

std::optional<int32_t> PanHundredths(double panDb) {
  if (std::isnan(panDb) || panDb < -FullPanDb || panDb > FullPanDb) return std::nullopt;
  return static_cast<int32_t>(std::lround(panDb * HundredthsPerDb));
}

double LevelDbOf(int32_t volumeHundredths) {
  if (volumeHundredths <= sound::DSBVOLUME_MIN) return SilentDb;
  return volumeHundredths / HundredthsPerDb;
}

double PanDbOf(int32_t panHundredths) {
  return panHundredths / HundredthsPerDb;
}

std::optional<uint32_t> BytePosition(uint32_t frame, uint32_t frameBytes) {
  // Multiplied in 64 bits, as 32 would wrap: frame 1073741824 of 4 bytes would become byte 0.
  const uint64_t bytes = uint64_t{frame} * frameBytes;
  if (bytes > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return static_cast<uint32_t>(bytes);
}

}  // namespace engine
