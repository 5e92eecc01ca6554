// The slot tables: start-up, release, close and the length rule.

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <vector>

#include "engine/SampleEngine.h"
#include "tests/engine/EngineTestKit.h"

namespace {

using engine::SampleEngine;
using enginetest::EngineFixture;

// Walks the whole slot table itself instead of asking slot by slot, so one leftover pointer
// anywhere in it fails the check, even in a slot the test did not use.
bool AllSlotsEmpty(const SampleEngine& e) {
  return std::all_of(e.SoundBuffers.begin(), e.SoundBuffers.end(),
                     [](const sound::SoundBuffer* b) { return b == nullptr; });
}

TEST(SampleEngineStart, SetsUpTheDeviceThePrimaryBufferAndEmptySlots) {
  // The factory gives the device to the engine and keeps the same pointer here, so the test can
  // tell that the engine holds the very device that was made for it.
  sound::SoundDevice* made = nullptr;
  SampleEngine e([&made]() { return made = sound::SoundDevice::CreateOffline(44100); });
  // Left over from an earlier run of the program's state: the count restarts, lengths and the
  // last data size do not.
  e.ModuleCount = 12;
  e.SampleLengthMs[5] = 340;
  e.LoadedDataSize = 1764;
  int window = 0;
  e.StartSampleEngine(&window);

  ASSERT_NE(made, nullptr);
  EXPECT_EQ(e.SoundDevice, made);
  ASSERT_NE(e.PrimaryBuffer, nullptr);
  EXPECT_TRUE(e.PrimaryBuffer->IsPrimary());
  EXPECT_EQ(e.ModuleCount, 0);
  EXPECT_TRUE(AllSlotsEmpty(e));
  EXPECT_EQ(e.SampleLengthMs[5], 340);
  EXPECT_EQ(e.LoadedDataSize, 1764u);
}

TEST(SampleEngineStart, WithNoDeviceLeavesEveryReferenceNone) {
  // A factory that returns null must not make start-up fail: it returns with both references null,
  // and the close at the end has to cope with having neither a device nor a primary buffer.
  SampleEngine e([]() -> sound::SoundDevice* { return nullptr; });
  e.StartSampleEngine(nullptr);
  EXPECT_EQ(e.SoundDevice, nullptr);
  EXPECT_EQ(e.PrimaryBuffer, nullptr);
  EXPECT_TRUE(AllSlotsEmpty(e));
  e.CloseSampleEngine();  // nothing to give back
}

// 441 frames per 10 ms, whatever the format; a 16-bit stereo file's frames are its data size over
// 4, so it keeps the byte rule's (data size div 1764) x 10.
TEST(SampleLengthRule, TenMillisecondStepsOfTheUnsignedFrameCount) {
  struct Case {
    uint32_t frames;
    int32_t lengthMs;
  };
  // The division comes first and drops the remainder: 1765 / 4 is 441 frames, one whole step, so
  // 10 ms, while 1763 / 4 is 440 frames and gives 0. The last two have the top bit set. 2147483648
  // / 441 is 4869577 whole steps, so 48695770 ms; read as a signed number, the same count would
  // give a negative length.
  const Case cases[] = {
      {176400 / 4, 1000},
      {88200 / 4, 500},
      {1765 / 4, 10},
      {1763 / 4, 0},
      {441, 10},
      {440, 0},
      {0, 0},
      {2147483648u, 48695770},
      {4294967295u, 97391540},
  };
  // This engine is not started and slot 9 holds no buffer: the length comes from LoadedFrames
  // alone.
  SampleEngine e;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frames);
    e.LoadedFrames = c.frames;
    e.RecordSampleLength(9);
    EXPECT_EQ(e.SampleLengthMs[9], c.lengthMs);
    EXPECT_GE(e.SampleLengthMs[9], 0);
  }
}

TEST(SampleFileName, IsWhatFollowsTheLastSlash) {
  struct Case {
    const char* path;
    const char* name;
  };
  // A path without a slash is all name, and one that ends in a slash has an empty name, not that
  // of its last folder.
  const Case cases[] = {
      {"/home/user/loops/beat.wav", "beat.wav"},
      {"beat.wav", "beat.wav"},
      {"/beat.wav", "beat.wav"},
      {"/home/user/loops/", ""},
      {"C:\\loops\\beat.wav", "C:\\loops\\beat.wav"},  // a backslash is part of a Linux name
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(engine::FileNamePart(c.path), c.name) << c.path;
}

using SlotRelease = EngineFixture;

TEST_F(SlotRelease, OfAnEmptySlotCallsNothing) {
  engine->ReleaseSlot(4);
  EXPECT_TRUE(released.empty());
  EXPECT_EQ(engine->SlotBuffer(4), nullptr);
}

TEST_F(SlotRelease, ReleasesTheBufferOnceAndEmptiesTheSlot) {
  sound::SoundBuffer* buffer = LoadTone(4, 440, 1764, "a.wav");
  ASSERT_NE(buffer, nullptr);
  engine->ReleaseSlot(4);
  EXPECT_EQ(released, std::vector<const void*>{buffer});
  EXPECT_EQ(engine->SlotBuffer(4), nullptr);
  // A second release has to find the slot empty, or the same buffer would be given back twice.
  engine->ReleaseSlot(4);
  EXPECT_EQ(released.size(), 1u);
}

TEST_F(SlotRelease, KeepsTheSlotsLength) {
  LoadTone(2, 440, 44100, "a.wav");
  // The length is taken from the load just made, 44100 / 441 x 10 = 1000 ms, and has to outlive
  // the buffer it was measured from.
  engine->RecordSampleLength(2);
  engine->ReleaseSlot(2);
  EXPECT_EQ(engine->SampleLengthMs[2], 1000);
}

// Slot numbers outside 0..10239 never reach the tables: the members that lie next to them in
// memory would be the first to show it.
TEST_F(SlotRelease, NumbersOutsideTheTablesAreIgnored) {
  // The first and last slots are filled because they are the ones an index just outside the table
  // would be mistaken for.
  sound::SoundBuffer* first = LoadTone(0, 440, 1764, "first.wav");
  sound::SoundBuffer* last = LoadTone(SampleEngine::MaxSlots - 1, 440, 1764, "last.wav");
  ASSERT_NE(first, nullptr);
  ASSERT_NE(last, nullptr);
  const std::string path = Write(
      "other.wav", testsupport::CanonicalWav({}, testsupport::SineStereo16(440, 44100, 441, 0.5)));
  // Marks that a load would overwrite: other.wav holds 441 frames of 4 bytes, so a load that got
  // past the slot check would leave 1764 here.
  engine->LoadedDataSize = 176400;
  engine->ModuleCount = 7;
  const std::vector<int32_t> lengths(engine->SampleLengthMs.begin(), engine->SampleLengthMs.end());

  // The file is a good one, so only the slot number can stop the load. LoadWaveIntoSlot has to
  // return quietly for these numbers, since an exception would end the test.
  for (int32_t slot : {-1, SampleEngine::MaxSlots, INT32_MIN, INT32_MAX, -SampleEngine::MaxSlots}) {
    SCOPED_TRACE(slot);
    EXPECT_EQ(engine->SlotBuffer(slot), nullptr);
    engine->ReleaseSlot(slot);
    engine->RecordSampleLength(slot);
    engine->LoadWaveIntoSlot(path, slot);
  }

  EXPECT_TRUE(released.empty());
  EXPECT_EQ(engine->SlotBuffer(0), first);
  EXPECT_EQ(engine->SlotBuffer(SampleEngine::MaxSlots - 1), last);
  EXPECT_EQ(engine->ModuleCount, 7);
  EXPECT_EQ(engine->LoadedDataSize, 176400u);
  EXPECT_TRUE(std::equal(lengths.begin(), lengths.end(), engine->SampleLengthMs.begin()));
  for (int32_t slot = 1; slot < SampleEngine::MaxSlots - 1; ++slot) {
    ASSERT_EQ(engine->SlotBuffer(slot), nullptr) << slot;
  }
}

using EngineClose = EngineFixture;

TEST_F(EngineClose, ReleasesLoadedSlotsInRisingOrderThenPrimaryThenDevice) {
  // Loaded out of order, so that only the close's own order can put slot 3 first.
  sound::SoundBuffer* seven = LoadTone(7, 440, 1764, "seven.wav");
  sound::SoundBuffer* three = LoadTone(3, 880, 1764, "three.wav");
  ASSERT_NE(seven, nullptr);
  ASSERT_NE(three, nullptr);
  // Both addresses are noted before the close sets the references to null. Afterwards they serve
  // only for comparison, as the objects are gone.
  const void* primary = engine->PrimaryBuffer;
  const void* device = engine->SoundDevice;

  engine->CloseSampleEngine();

  EXPECT_EQ(released, (std::vector<const void*>{three, seven, primary, device}));
  EXPECT_EQ(engine->SoundDevice, nullptr);
  EXPECT_EQ(engine->PrimaryBuffer, nullptr);
  EXPECT_TRUE(AllSlotsEmpty(*engine));
}

TEST_F(EngineClose, WithNoSlotLoadedReleasesOnlyPrimaryThenDevice) {
  const void* primary = engine->PrimaryBuffer;
  const void* device = engine->SoundDevice;
  engine->CloseSampleEngine();
  EXPECT_EQ(released, (std::vector<const void*>{primary, device}));
  // Closing twice must be harmless: the second close finds null references and adds nothing to the
  // list.
  engine->CloseSampleEngine();
  EXPECT_EQ(released.size(), 2u) << "a closed engine has nothing left to release";
}

TEST_F(EngineClose, TheEngineClosesItselfWhenItGoes) {
  sound::SoundBuffer* buffer = LoadTone(5, 440, 1764, "a.wav");
  const void* primary = engine->PrimaryBuffer;
  const void* device = engine->SoundDevice;
  // Destroying the engine must give back the same things in the same order as an explicit close.
  // The engine pointer is null from here on, so only the fixture's list can still be checked.
  engine.reset();
  EXPECT_EQ(released, (std::vector<const void*>{buffer, primary, device}));
}

}  // namespace
