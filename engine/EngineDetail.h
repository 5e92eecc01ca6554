#pragma once

#include <cstdint>

#include "sound/DirectSoundTypes.h"

namespace engine {

inline constexpr int32_t SlotCount = 10240;

// Slot numbers outside the tables are never used to index them.
inline bool IsSlotNumber(int32_t slot) { return slot >= 0 && slot < SlotCount; }

// dwSize of a buffer description: its five fields of 32 bits each.
inline constexpr uint32_t BufferDescSize = 20;

// Both kinds of buffer stay audible while another window or program has the focus. The primary
// buffer is only held: it is never played, read or written, and its format is never set.
inline constexpr uint32_t SharedBufferFlags =
    sound::DSBCAPS_STATIC | sound::DSBCAPS_CTRLFREQUENCY | sound::DSBCAPS_CTRLPAN |
    sound::DSBCAPS_CTRLVOLUME | sound::DSBCAPS_STICKYFOCUS | sound::DSBCAPS_GLOBALFOCUS;
inline constexpr uint32_t PrimaryBufferFlags = sound::DSBCAPS_PRIMARYBUFFER | SharedBufferFlags;
inline constexpr uint32_t SlotBufferFlags = SharedBufferFlags;
static_assert(PrimaryBufferFlags == 0xC0E3);
static_assert(SlotBufferFlags == 0xC0E2);

}  // namespace engine
