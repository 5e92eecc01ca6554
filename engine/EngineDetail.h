#pragma once

#include <cstdint>

#include "sound/BufferDescription.h"

namespace engine {

inline constexpr int32_t SlotCount = 10240;

// Slot numbers outside the tables are never used to index them.
inline bool IsSlotNumber(int32_t slot) { return slot >= 0 && slot < SlotCount; }

// The buffer descriptions' record size and flag sets (sound/BufferDescription.h).
using sound::BufferDescSize;
using sound::PrimaryBufferFlags;
using sound::SlotBufferFlags;

}  // namespace engine
