// The arena that holds short samples' voices on huge pages: what it gives for each size, what it
// gives again after a block comes back, where it leaves a request to the heap, and that a voice
// on it sounds the same as one on the heap.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "sound/render/VoiceArena.h"
#include "sound/surface/SoundDevice.h"
#include "tests/sound/SoundTestKit.h"

namespace {

using namespace sound;
using namespace sound::detail;

struct Given {
  uint8_t* block;
  std::size_t bytes;
  ArenaSizeClass sizeClass;
};

bool AllZero(const uint8_t* p, std::size_t n) {
  return std::all_of(p, p + n, [](uint8_t b) { return b == 0; });
}

TEST(VoiceArena, EverySizeGivesAnAlignedZeroedBlockOfItsOwn) {
  // Sizes at the ends of the size steps and between them, up to the largest.
  const std::size_t sizes[] = {1,     320,   512,    513,    4096,   4097,
                               11436, 65536, 100000, 300001, 400000, kArenaLargestBlock};
  std::vector<Given> given;
  for (int round = 0; round < 3; ++round) {
    for (std::size_t bytes : sizes) {
      ArenaSizeClass sizeClass = kNotFromArena;
      auto* block = static_cast<uint8_t*>(ArenaAllocate(bytes, &sizeClass));
      ASSERT_NE(block, nullptr) << bytes;
      EXPECT_NE(sizeClass, kNotFromArena);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 64, 0u) << bytes;
      EXPECT_TRUE(AllZero(block, bytes)) << bytes;
      // Each block written whole with a mark of its own: one that overlapped another would spoil
      // that one's mark.
      std::memset(block, static_cast<int>(given.size() % 251 + 1), bytes);
      given.push_back({block, bytes, sizeClass});
    }
  }
  for (std::size_t i = 0; i < given.size(); ++i) {
    const auto mark = static_cast<uint8_t>(i % 251 + 1);
    const Given& g = given[i];
    EXPECT_TRUE(std::all_of(g.block, g.block + g.bytes, [mark](uint8_t b) { return b == mark; }))
        << "block " << i << " of " << g.bytes << " bytes was written by another";
  }
  for (const Given& g : given) ArenaFree(g.block, g.sizeClass);
}

TEST(VoiceArena, ABlockGivenBackServesTheNextOfItsSizeZeroedAgain) {
  ArenaSizeClass first = kNotFromArena;
  auto* block = static_cast<uint8_t*>(ArenaAllocate(20000, &first));
  ASSERT_NE(block, nullptr);
  std::memset(block, 0x5A, 20000);
  ArenaFree(block, first);
  ArenaSizeClass again = kNotFromArena;
  auto* next = static_cast<uint8_t*>(ArenaAllocate(19950, &again));
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next, block);
  EXPECT_EQ(again, first);
  EXPECT_TRUE(AllZero(next, 19950));
  ArenaFree(next, again);
}

TEST(VoiceArena, LargeRequestsAndASwitchedOffArenaAreLeftToTheHeap) {
  ArenaSizeClass sizeClass = 7;
  EXPECT_EQ(ArenaAllocate(kArenaLargestBlock + 1, &sizeClass), nullptr);
  SetVoiceArenaEnabled(false);
  EXPECT_EQ(ArenaAllocate(1000, &sizeClass), nullptr);
  SetVoiceArenaEnabled(true);
  EXPECT_EQ(sizeClass, 7) << "a refused request leaves the size alone";
}

// The same short loop and a long one, each made on the arena (where it fits) and on the heap,
// played side by side at a rate that resamples: the two renders are the same to the bit, through
// the buffers' release and making again (blocks given back and served again).
TEST(VoiceArena, AVoiceOnTheArenaSoundsAsOneOnTheHeap) {
  const std::vector<uint8_t> shortLoop = soundtest::Pcm16(soundtest::Cosine16(41.3, 3000, 0.5));
  const std::vector<uint8_t> longLoop = soundtest::Pcm16(soundtest::Cosine16(97.1, 400000, 0.5));
  const WaveFormatEx format = soundtest::Format(WAVE_FORMAT_PCM, 16, 1, 44100);
  for (const std::vector<uint8_t>* loop : {&shortLoop, &longLoop}) {
    std::vector<float> heard[2];
    for (int round = 0; round < 2; ++round) {
      for (bool arena : {true, false}) {
        SetVoiceArenaEnabled(arena);
        auto device = soundtest::Offline();
        // A released buffer first, so that the arena's round serves a block given back.
        soundtest::Filled(*device, format, *loop).Reset();
        soundtest::BufferPtr buffer = soundtest::Filled(*device, format, *loop);
        ASSERT_NE(buffer, nullptr);
        ASSERT_EQ(buffer->SetFrequency(52000), DS_OK);
        ASSERT_EQ(buffer->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
        const std::vector<float> out = soundtest::Render(*device, 9000, 128);
        std::vector<float>& seen = heard[arena ? 1 : 0];
        if (seen.empty()) {
          seen = out;
        } else {
          EXPECT_EQ(seen, out) << "a second making sounds otherwise";
        }
      }
    }
    SetVoiceArenaEnabled(true);
    ASSERT_FALSE(heard[0].empty());
    EXPECT_GT(soundtest::MaxAbs(heard[0]), 0.3f);
    EXPECT_EQ(heard[0], heard[1]) << loop->size() << " bytes";
  }
}

}  // namespace
