#pragma once

#include <cstdint>

#include "sound/DirectSoundTypes.h"

// The buffer descriptions the program makes: the one home of their record size and flag sets.
namespace sound {

// dwSize of a buffer description: its five fields of 32 bits each.
inline constexpr uint32_t BufferDescSize = 20;

// Both kinds of buffer stay audible while another window or program has the focus. The primary
// buffer is only held: it is never played, read or written, and its format is never set.
inline constexpr uint32_t SharedBufferFlags = DSBCAPS_STATIC | DSBCAPS_CTRLFREQUENCY |
                                              DSBCAPS_CTRLPAN | DSBCAPS_CTRLVOLUME |
                                              DSBCAPS_STICKYFOCUS | DSBCAPS_GLOBALFOCUS;
inline constexpr uint32_t PrimaryBufferFlags = DSBCAPS_PRIMARYBUFFER | SharedBufferFlags;
inline constexpr uint32_t SlotBufferFlags = SharedBufferFlags;
static_assert(PrimaryBufferFlags == 0xC0E3);
static_assert(SlotBufferFlags == 0xC0E2);

// The description of the primary buffer, and of a slot's buffer of the given format and size.
inline BufferDesc PrimaryBufferDesc() {
  return {BufferDescSize, PrimaryBufferFlags, 0, 0, nullptr};
}
inline BufferDesc SlotBufferDesc(const WaveFormatEx* format, uint32_t bytes) {
  return {BufferDescSize, SlotBufferFlags, bytes, 0, format};
}

}  // namespace sound
