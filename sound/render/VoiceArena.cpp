#include "sound/render/VoiceArena.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

namespace sound::detail {
namespace {

#ifdef MADV_POPULATE_WRITE
constexpr int kMadvisePopulateWrite = MADV_POPULATE_WRITE;
#else
constexpr int kMadvisePopulateWrite = 23;  // Linux 5.14 and later
#endif

constexpr std::size_t kHugePage = std::size_t{2} << 20;
// Two huge pages a chunk: the largest block wastes at most an eighth of one at its end, where
// what is left is cut into smaller blocks anyway.
constexpr std::size_t kChunkBytes = 2 * kHugePage;
constexpr std::size_t kAlign = 64;

// The block sizes: from 512 bytes up, each about an eighth larger than the one before, in
// 64-byte steps, up to the largest; a request takes the first size that holds it.
struct Sizes {
  std::array<std::size_t, 64> bytes{};
  std::size_t count = 0;
  Sizes() {
    std::size_t s = 512;
    while (s < kArenaLargestBlock && count + 1 < bytes.size()) {
      bytes[count++] = s;
      s = std::max(s + kAlign, (s + s / 8 + kAlign - 1) / kAlign * kAlign);
    }
    bytes[count++] = kArenaLargestBlock;
  }
  // The first size of at least n bytes (n at most the largest).
  std::size_t ClassOf(std::size_t n) const {
    return static_cast<std::size_t>(std::lower_bound(bytes.begin(), bytes.begin() + count, n) -
                                    bytes.begin());
  }
};

const Sizes& BlockSizes() {
  static const Sizes sizes;
  return sizes;
}

struct Arena {
  std::mutex lock;
  std::vector<uint8_t*> chunks;
  uint8_t* current = nullptr;          // the chunk new blocks are cut from
  std::size_t used = 0;                // bytes of it cut so far
  std::array<void*, 64> freeBlocks{};  // a list per size, linked through each block's first word
  std::size_t blockBytes = 0;
};

Arena& TheArena(ArenaPool pool) {
  static Arena arenas[kArenaPools];
  return arenas[static_cast<std::size_t>(pool)];
}

std::atomic<bool> gEnabled{true};

// A chunk aligned to a huge page, asked to be mapped with huge pages and brought in whole now,
// then kept from the kernel's background collapsing: where it could not have huge pages at once
// it keeps its small ones, and no later rearrangement of its pages can stall a reader.
uint8_t* MapChunk() {
  const std::size_t span = kChunkBytes + kHugePage;
  void* mapped = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<uintptr_t>(mapped);
  const uintptr_t aligned = (start + kHugePage - 1) / kHugePage * kHugePage;
  // The parts before and after the aligned chunk go back.
  // NOLINTBEGIN(performance-no-int-to-ptr): page arithmetic on the mapping's addresses.
  if (aligned > start) ::munmap(mapped, aligned - start);
  const uintptr_t end = start + span;
  if (end > aligned + kChunkBytes)
    ::munmap(reinterpret_cast<void*>(aligned + kChunkBytes), end - aligned - kChunkBytes);
  auto* chunk = reinterpret_cast<uint8_t*>(aligned);
  // NOLINTEND(performance-no-int-to-ptr)
  (void)::madvise(chunk, kChunkBytes, MADV_HUGEPAGE);
  if (::madvise(chunk, kChunkBytes, kMadvisePopulateWrite) != 0) {
    // Kernels before 5.14 lack the advice: a write per page does the same.
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    const auto page = static_cast<std::size_t>(pageSize > 0 ? pageSize : 4096);
    for (std::size_t at = 0; at < kChunkBytes; at += page)
      static_cast<volatile uint8_t*>(chunk)[at] = 0;
  }
  (void)::madvise(chunk, kChunkBytes, MADV_NOHUGEPAGE);
  return chunk;
}

void Push(Arena& a, std::size_t sizeClass, void* block) {
  std::memcpy(block, &a.freeBlocks[sizeClass], sizeof(void*));
  a.freeBlocks[sizeClass] = block;
}

}  // namespace

void* ArenaAllocate(std::size_t bytes, ArenaSizeClass* sizeClass, ArenaPool pool) {
  if (bytes > kArenaLargestBlock || !gEnabled.load(std::memory_order_relaxed)) return nullptr;
  const Sizes& sizes = BlockSizes();
  const std::size_t c = sizes.ClassOf(std::max<std::size_t>(bytes, 1));
  const std::size_t size = sizes.bytes[c];
  Arena& a = TheArena(pool);
  const std::lock_guard<std::mutex> hold(a.lock);
  void* block = a.freeBlocks[c];
  if (block != nullptr) {
    std::memcpy(&a.freeBlocks[c], block, sizeof(void*));
    std::memset(block, 0, size);
  } else {
    if (a.current == nullptr || kChunkBytes - a.used < size) {
      uint8_t* chunk = MapChunk();
      if (chunk == nullptr) return nullptr;
      // What is left of the old chunk serves later requests of the sizes that fit in it.
      while (a.current != nullptr && kChunkBytes - a.used >= sizes.bytes[0]) {
        std::size_t fit = sizes.ClassOf(kChunkBytes - a.used);
        if (fit == sizes.count || sizes.bytes[fit] > kChunkBytes - a.used) --fit;
        Push(a, fit, a.current + a.used);
        a.used += sizes.bytes[fit];
      }
      a.chunks.push_back(chunk);
      a.current = chunk;
      a.used = 0;
    }
    block = a.current + a.used;  // never written: zeros
    a.used += size;
  }
  a.blockBytes += size;
  *sizeClass = static_cast<ArenaSizeClass>(c);
  return block;
}

void ArenaFree(void* block, ArenaSizeClass sizeClass, ArenaPool pool) {
  if (block == nullptr) return;
  Arena& a = TheArena(pool);
  const std::lock_guard<std::mutex> hold(a.lock);
  a.blockBytes -= BlockSizes().bytes[sizeClass];
  Push(a, sizeClass, block);
}

void SetVoiceArenaEnabled(bool enabled) {
  gEnabled.store(enabled, std::memory_order_relaxed);
}

bool VoiceArenaEnabled() {
  return gEnabled.load(std::memory_order_relaxed);
}

ArenaUse ArenaInUse() {
  ArenaUse use;
  std::vector<uintptr_t> starts;
  for (std::size_t pool = 0; pool < kArenaPools; ++pool) {
    Arena& a = TheArena(static_cast<ArenaPool>(pool));
    const std::lock_guard<std::mutex> hold(a.lock);
    use.chunkBytes += a.chunks.size() * kChunkBytes;
    use.blockBytes += a.blockBytes;
    for (uint8_t* chunk : a.chunks) starts.push_back(reinterpret_cast<uintptr_t>(chunk));
  }
  std::sort(starts.begin(), starts.end());
  // Each mapping of smaps that lies inside a chunk, with its AnonHugePages.
  FILE* smaps = std::fopen("/proc/self/smaps", "r");
  if (smaps == nullptr || use.chunkBytes == 0) {
    if (smaps != nullptr) std::fclose(smaps);
    return use;
  }
  char line[512];
  bool inside = false;
  std::size_t hugeKb = 0;
  while (std::fgets(line, sizeof line, smaps) != nullptr) {
    unsigned long from = 0;
    unsigned long to = 0;
    if (std::sscanf(line, "%lx-%lx ", &from, &to) == 2 && std::strchr(line, '-') != nullptr &&
        std::strncmp(line, "AnonHugePages:", 14) != 0) {
      const auto it = std::upper_bound(starts.begin(), starts.end(), uintptr_t{from});
      inside = it != starts.begin() && from < *(it - 1) + kChunkBytes;
      continue;
    }
    std::size_t kb = 0;
    if (inside && std::sscanf(line, "AnonHugePages: %zu kB", &kb) == 1) hugeKb += kb;
  }
  std::fclose(smaps);
  use.hugeShare = static_cast<double>(hugeKb) * 1024.0 / static_cast<double>(use.chunkBytes);
  return use;
}

}  // namespace sound::detail
