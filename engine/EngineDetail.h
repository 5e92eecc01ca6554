#pragma once

#include <cstdint>

#include "engine/LoadResult.h"
#include "engine/Slots.h"
#include "sound/DirectSoundTypes.h"
#include "sound/surface/BufferDescription.h"

namespace engine {

// Slot numbers outside the tables are never used to index them.
inline bool IsSlotNumber(int32_t slot) {
  return slot >= 0 && slot < MaxSlots;
}

// The buffer descriptions' record size and flag sets (sound/surface/BufferDescription.h).
using sound::BufferDescSize;
using sound::PrimaryBufferFlags;
using sound::SlotBufferFlags;

// The facts of a sample of `dataBytes` bytes in the format the slot keeps it in.
SampleFacts FactsOf(const sound::WaveFormatEx& format, uint32_t dataBytes);

}  // namespace engine
