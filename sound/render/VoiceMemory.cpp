#include "sound/render/VoiceMemory.h"

#include "sound/render/BandCopies.h"
#include "sound/render/VoiceArena.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

#include <sys/mman.h>
#include <unistd.h>

namespace sound::detail {

namespace {

#ifdef MADV_POPULATE_READ
constexpr int kMadvisePopulateRead = MADV_POPULATE_READ;
#else
constexpr int kMadvisePopulateRead = 22;  // Linux 5.14 and later
#endif

// A voice and its samples share one allocation: the voice first, then a few bytes of lead, then
// the frames. The mixer finds a voice's state and its samples on the same pages.
constexpr std::size_t kVoiceBytes = (sizeof(Voice) + 63) / 64 * 64;
// The 24-bit converter reads each sample with the byte before it: the first sample's lies here,
// in memory of the voice's own that nothing else uses.
constexpr std::size_t kLeadBytes = 8;

void SilenceNonFiniteFloats(Voice& v, const uint8_t* region, uint32_t bytes) {
  if (region == nullptr || bytes == 0) return;
  // Whole samples of the region, counted from the buffer's start; 64-bit offsets, so the loop
  // ends for every size.
  const std::size_t from = (static_cast<std::size_t>(region - v.data) + 3) / 4 * 4;
  const std::size_t to = static_cast<std::size_t>(region - v.data) + bytes;
  for (std::size_t i = from; i + 4 <= to; i += 4) {
    float x;
    std::memcpy(&x, v.data + i, 4);
    if (!std::isfinite(x)) {
      x = 0.0f;
      std::memcpy(v.data + i, &x, 4);
    }
  }
}

// The frames up to the end of what the regions wrote: what the buffer plays from now on.
uint32_t WrittenFrames(const Voice& v, const uint8_t* region1, uint32_t bytes1,
                       const uint8_t* region2, uint32_t bytes2) {
  std::size_t writtenEnd = 0;
  if (region1 != nullptr && bytes1 != 0) {
    writtenEnd = static_cast<std::size_t>(region1 - v.data) + bytes1;
  }
  if (region2 != nullptr && bytes2 != 0) {
    writtenEnd = std::max(writtenEnd, static_cast<std::size_t>(region2 - v.data) + bytes2);
  }
  const std::size_t writtenFrames = (writtenEnd + v.blockAlign - 1) / v.blockAlign;
  return static_cast<uint32_t>(std::min<std::size_t>(writtenFrames, v.frames));
}

// Remakes the band copies around what a region wrote.
void RemakeCopies(Voice& v, const uint8_t* region, uint32_t bytes, uint32_t silentFrom) {
  if (region == nullptr || bytes == 0) return;
  const auto offset = static_cast<std::size_t>(region - v.data);
  const auto first = static_cast<uint32_t>(offset / v.blockAlign);
  const auto end = static_cast<uint32_t>(
      std::min<std::size_t>((offset + bytes + v.blockAlign - 1) / v.blockAlign, v.frames));
  if (end > first) MakeBandCopies(v, first, end - first, silentFrom);
}

// Marks the frames before silentFrom as played, and maps them for the audio thread. Memory the
// UI thread never wrote (the tail of a short file in a large allocation) is not mapped yet: the
// audio thread's first read of it would take a page fault. The written part is mapped here,
// reading only (zeros share the kernel's zero page and cost no memory); the mixer plays the rest
// as silence without reading it (Voice::silentFrom).
void MarkWritten(Voice& v, uint32_t silentFrom) {
  if (silentFrom <= v.silentFrom.load(std::memory_order_relaxed)) return;

  const long pageSize = ::sysconf(_SC_PAGESIZE);
  const auto page = static_cast<uintptr_t>(pageSize > 0 ? pageSize : 4096);
  const auto map = [page](const uint8_t* from, const uint8_t* to) {
    const uintptr_t first = reinterpret_cast<uintptr_t>(from) / page * page;
    const auto end = reinterpret_cast<uintptr_t>(to);
    if (end <= first) return;
    // Page arithmetic on the address: the page start may lie before the voice's storage.
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    if (::madvise(reinterpret_cast<void*>(first), end - first, kMadvisePopulateRead) == 0) return;
    // Kernels before 5.14 lack the advice: one read per page does the same, more slowly.
    for (uintptr_t at = std::max(first, reinterpret_cast<uintptr_t>(from)); at < end;
         at = (at / page + 1) * page) {
      // NOLINTNEXTLINE(performance-no-int-to-ptr)
      (void)*reinterpret_cast<const volatile uint8_t*>(at);
    }
  };
  // From the voice's head over what the mixer reads: the frames before the silent tail, and the
  // same frames of every band copy (with the lead before each). A block of the arena is in memory
  // whole from its making.
  if (v.storageClass == kNotFromArena)
    map(v.storage, v.data + std::size_t{silentFrom} * v.blockAlign);
  if (v.bandStorageClass == kNotFromArena) {
    for (uint8_t* copy : v.bandData) {
      if (copy != nullptr)
        map(copy - kLeadBytes, copy + std::size_t{silentFrom} * v.bandBlockAlign);
    }
  }
  v.silentFrom.store(silentFrom, std::memory_order_relaxed);
}

std::size_t AlignedTo64(std::size_t n) {
  return (n + 63) / 64 * 64;
}

// Where copy c begins in the copies' allocation, each of `copyBytes` behind a lead of its own on a
// cache line of its own.
std::size_t CopyOffset(uint32_t c, std::size_t copyBytes) {
  return c * AlignedTo64(kLeadBytes + copyBytes) + kLeadBytes;
}

// The copies' allocation for a voice: from the arena's pool of copies when it is small (on huge
// pages, in memory whole from its making), else from the heap, mapped only as far as the sample
// is written (MarkWritten). A long sample, or one that memory is short for, goes without.
void AllocateBandCopies(Voice& v) {
  if (v.frames > kBandCopiesMostFrames) return;
  const std::size_t copyBytes = std::size_t{v.frames} * v.bandBlockAlign;
  const std::size_t total = CopyOffset(kBandCopies, copyBytes);
  ArenaSizeClass sizeClass = kNotFromArena;
  auto* copies = static_cast<uint8_t*>(ArenaAllocate(total, &sizeClass, ArenaPool::BandCopies));
  if (copies == nullptr) {
    sizeClass = kNotFromArena;
    copies = static_cast<uint8_t*>(std::calloc(total, 1));
  }
  if (copies == nullptr) return;
  v.bandStorage = copies;
  v.bandStorageClass = sizeClass;
  for (uint32_t c = 0; c < kBandCopies; ++c) v.bandData[c] = copies + CopyOffset(c, copyBytes);
}

}  // namespace

bool KindOf(const WaveFormatEx& f, SampleKind* kind) {
  if (f.wFormatTag == WAVE_FORMAT_PCM) {
    switch (f.wBitsPerSample) {
      case 8:
        *kind = SampleKind::U8;
        return true;
      case 16:
        *kind = SampleKind::S16;
        return true;
      case 24:
        *kind = SampleKind::S24;
        return true;
      case 32:
        *kind = SampleKind::S32;
        return true;
      default:
        return false;
    }
  }
  if (f.wFormatTag == WAVE_FORMAT_IEEE_FLOAT && f.wBitsPerSample == 32) {
    *kind = SampleKind::F32;
    return true;
  }
  return false;
}

Voice* MakeVoice(const WaveFormatEx& f, uint32_t bytes) {
  const std::size_t total = kVoiceBytes + kLeadBytes + std::size_t{bytes};
  // A short sample's voice lies on the arena's huge pages beside the others; a long one has pages
  // of its own, mapped only as far as it is written.
  ArenaSizeClass sizeClass = kNotFromArena;
  auto* storage = static_cast<uint8_t*>(ArenaAllocate(total, &sizeClass));
  if (storage == nullptr) {
    sizeClass = kNotFromArena;
    storage = static_cast<uint8_t*>(std::calloc(total, 1));
  }
  if (storage == nullptr) return nullptr;
  auto* voice = new (storage) Voice;
  voice->storage = storage;
  voice->storageClass = sizeClass;
  KindOf(f, &voice->kind);
  voice->blockAlign = f.nBlockAlign;
  voice->channels = static_cast<uint8_t>(f.nChannels);
  voice->bytes = bytes;
  voice->frames = bytes / f.nBlockAlign;
  voice->data = storage + kVoiceBytes + kLeadBytes;
  voice->bandBlockAlign = static_cast<uint16_t>(f.nChannels * BandCopySampleBytes(voice->kind));
  // Made and freed with the voice, so the mixer never sees them come or go.
  AllocateBandCopies(*voice);
  voice->askedRate.store(f.nSamplesPerSec, std::memory_order_relaxed);
  return voice;
}

void FreeVoice(Voice* voice) {
  void* storage = voice->storage;
  const ArenaSizeClass sizeClass = voice->storageClass;
  void* copies = voice->bandStorage;
  const ArenaSizeClass copiesClass = voice->bandStorageClass;
  voice->~Voice();
  if (copiesClass == kNotFromArena) {
    std::free(copies);
  } else {
    ArenaFree(copies, copiesClass, ArenaPool::BandCopies);
  }
  if (sizeClass == kNotFromArena) {
    std::free(storage);
  } else {
    ArenaFree(storage, sizeClass);
  }
}

void TakeWritten(Voice& v, const uint8_t* region1, uint32_t bytes1, const uint8_t* region2,
                 uint32_t bytes2) {
  if (v.kind == SampleKind::F32) {
    // A sample that is not a finite number would spoil the whole mix for good. Only the bytes
    // written are looked at: the rest of a new buffer is zeros, and a short file's untouched tail
    // is never brought into memory by the scan.
    SilenceNonFiniteFloats(v, region1, bytes1);
    SilenceNonFiniteFloats(v, region2, bytes2);
  }
  const uint32_t silentFrom = std::max(v.silentFrom.load(std::memory_order_relaxed),
                                       WrittenFrames(v, region1, bytes1, region2, bytes2));
  // The copies first: a playing voice may move onto them as soon as their frames are mapped.
  RemakeCopies(v, region1, bytes1, silentFrom);
  RemakeCopies(v, region2, bytes2, silentFrom);
  MarkWritten(v, silentFrom);
}

}  // namespace sound::detail
