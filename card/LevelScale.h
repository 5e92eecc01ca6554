#pragma once

#include <algorithm>
#include <cstdint>

namespace card {

// The mixer's values span 0 to 65535; a device element has its own raw range. Both directions are
// linear and round to the nearest step; values outside either range are taken at its nearer end.
inline int32_t LevelFromRaw(int64_t raw, int64_t rawMin, int64_t rawMax) {
  const int64_t span = rawMax - rawMin;
  if (span <= 0) return 0;
  const int64_t offset = std::clamp(raw, rawMin, rawMax) - rawMin;
  return static_cast<int32_t>((offset * 65535 + span / 2) / span);
}

inline int64_t RawFromLevel(int64_t level, int64_t rawMin, int64_t rawMax) {
  const int64_t span = rawMax - rawMin;
  if (span <= 0) return rawMin;
  const int64_t clamped = std::clamp<int64_t>(level, 0, 65535);
  return rawMin + (clamped * span + 65535 / 2) / 65535;
}

}  // namespace card
