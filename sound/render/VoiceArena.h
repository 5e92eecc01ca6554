#pragma once

// Memory for the voices of short samples, on huge pages: every voice's state and samples are read
// by the audio thread once per block, and thousands of voices in thousands of small allocations
// each of their own 4 KiB pages need more address translations per render than the processor
// keeps (each miss a walk of the page tables, dearer still under a hypervisor). Here such blocks
// are carved from chunks mapped on 2 MiB pages, so a few hundred translations cover them all.
//
// Thread rule: the UI thread and the loads' worker, never the audio thread (a mutex serialises
// them; a new chunk is mapped, and its pages brought in, here). The audio thread only reads
// blocks that were made here before their voice was handed to the mixer; a block is given back
// here only after the mixer has let go of its voice.

#include <cstddef>
#include <cstdint>

namespace sound::detail {

// The largest block the arena gives; a larger voice is allocated as before (its own pages,
// mapped only as far as it is written).
inline constexpr std::size_t kArenaLargestBlock = 512 * 1024;

// Which of the arena's sizes a block has; kNotFromArena for memory from elsewhere.
using ArenaSizeClass = uint8_t;
inline constexpr ArenaSizeClass kNotFromArena = 0xFF;

// Which chunks a block is cut from: the voices' own, or those of what the mixer reads beside
// them (their band copies). Apart, the voices lie as close together as they would alone; the
// mixer visits every voice each block but reads only a part of a voice's copies.
enum class ArenaPool : uint8_t { Voices, BandCopies };
inline constexpr std::size_t kArenaPools = 2;

// A block of at least `bytes` bytes, 64-byte aligned, every byte zero and every page of it in
// memory, or null when it is larger than kArenaLargestBlock, the arena is switched off, or no
// chunk could be mapped. `*sizeClass` says which size it has, for ArenaFree.
void* ArenaAllocate(std::size_t bytes, ArenaSizeClass* sizeClass,
                    ArenaPool pool = ArenaPool::Voices);
// Gives back a block ArenaAllocate made from the pool; it serves a later request of the same size.
void ArenaFree(void* block, ArenaSizeClass sizeClass, ArenaPool pool = ArenaPool::Voices);

// Whether voices made from now on come from the arena (on unless switched off); voices made
// before keep their memory. For measuring the arena against the heap.
void SetVoiceArenaEnabled(bool enabled);
bool VoiceArenaEnabled();

// What the arena holds now, both pools together: the bytes of its chunks, of the blocks in use, and
// the share of its chunks the kernel maps with huge pages (0 to 1; from /proc/self/smaps, slow: for
// tests and measurements).
struct ArenaUse {
  std::size_t chunkBytes = 0;
  std::size_t blockBytes = 0;
  double hugeShare = 0.0;
};
ArenaUse ArenaInUse();

}  // namespace sound::detail
