// Buffers of the offline device: what creation accepts and refuses, Lock and Unlock, the state a
// buffer keeps, and the release of buffers and device.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sound/surface/SoundDevice.h"
#include "tests/sound/SoundTestKit.h"

namespace {

using namespace sound;
using soundtest::Desc;
using soundtest::Format;
using soundtest::Offline;

// The getters are read back right after creation, with no setter or Play call in between, so what
// they report is what CreateSoundBuffer itself put in place.
TEST(SoundBufferCreation, NewSecondaryBufferIsStoppedAtStartFullLevelCentredAtItsOwnRate) {
  auto device = Offline();
  WaveFormatEx format = Format(WAVE_FORMAT_PCM, 16, 2, 22050);
  const BufferDesc desc = Desc(&format, 4000);
  soundtest::BufferPtr buffer;
  ASSERT_EQ(device->CreateSoundBuffer(&desc, buffer.Put(), nullptr), DS_OK);
  ASSERT_NE(buffer, nullptr);
  // The buffer keeps its own copy of the format.
  format.nSamplesPerSec = 11025;

  // The out variables start at values the buffer must not report, so a getter that returns DS_OK
  // without writing its result fails the check after it.
  uint32_t status = 99, play = 99, write = 99, rate = 0;
  int32_t volume = 99, pan = 99;
  WaveFormatEx held{};
  EXPECT_EQ(buffer->GetStatus(&status), DS_OK);
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(buffer->GetCurrentPosition(&play, &write), DS_OK);
  EXPECT_EQ(play, 0u);
  EXPECT_EQ(buffer->GetVolume(&volume), DS_OK);
  EXPECT_EQ(volume, 0);
  EXPECT_EQ(buffer->GetPan(&pan), DS_OK);
  EXPECT_EQ(pan, 0);
  EXPECT_EQ(buffer->GetFrequency(&rate), DS_OK);
  EXPECT_EQ(rate, 22050u);
  EXPECT_EQ(buffer->GetFormat(&held), DS_OK);
  // Still 22050, although the caller's record says 11025 by now: a buffer that kept the pointer
  // instead of the values would report the changed rate.
  EXPECT_EQ(held.nSamplesPerSec, 22050u);
  // Two channels of 16 bits make 2 * 2 = 4 bytes a frame.
  EXPECT_EQ(held.nBlockAlign, 4);
  EXPECT_EQ(buffer->Size(), 4000u);
  EXPECT_FALSE(buffer->IsPrimary());
}

TEST(SoundBufferCreation, LockGivesTheWholeZeroedBufferAsOneRegion) {
  auto device = Offline();
  const WaveFormatEx format = Format(WAVE_FORMAT_PCM, 24, 2, 44100);
  // A 24-bit stereo frame takes 2 * 3 = 6 bytes, so this is 1000 whole frames; a length that cuts
  // a frame is refused at creation.
  const BufferDesc desc = Desc(&format, 6 * 1000);
  soundtest::BufferPtr buffer;
  ASSERT_EQ(device->CreateSoundBuffer(&desc, buffer.Put(), nullptr), DS_OK);
  void* a1 = nullptr;
  // The second region starts out non-null and with 77 bytes, so Lock has to clear both itself. A
  // lock from offset 0 over the full length does not wrap, which leaves nothing for a second
  // region.
  void* a2 = reinterpret_cast<void*>(1);
  uint32_t b1 = 0, b2 = 77;
  ASSERT_EQ(buffer->Lock(0, 6000, &a1, &b1, &a2, &b2, 0), DS_OK);
  EXPECT_EQ(b1, 6000u);
  EXPECT_EQ(b2, 0u);
  EXPECT_EQ(a2, nullptr);
  const auto* bytes = static_cast<const uint8_t*>(a1);
  // In signed 24-bit PCM zero bytes are silence, so a buffer played before it is filled makes no
  // sound.
  EXPECT_TRUE(std::all_of(bytes, bytes + b1, [](uint8_t b) { return b == 0; }));
  // Unlock takes back the same four values Lock gave, the null second region included.
  EXPECT_EQ(buffer->Unlock(a1, b1, a2, b2), DS_OK);
}

// One row of the format table. The block align is stored apart from channels and bits, so a row
// can make it disagree with channels * bits / 8.
struct FormatCase {
  const char* name;
  uint16_t tag;
  uint16_t channels;
  uint32_t rate;
  uint16_t blockAlign;
  uint16_t bits;
  HResult expected;
};

class SoundBufferFormats : public ::testing::TestWithParam<FormatCase> {};

// The static check and the creation must return the same code for a row, so a caller can ask
// beforehand without a device and rely on the answer.
TEST_P(SoundBufferFormats, CreationAndCheckAgree) {
  const FormatCase& c = GetParam();
  auto device = Offline();
  WaveFormatEx format{};
  format.wFormatTag = c.tag;
  format.nChannels = c.channels;
  format.nSamplesPerSec = c.rate;
  format.nBlockAlign = c.blockAlign;
  format.wBitsPerSample = c.bits;
  // 100 frames of the row's own block align, 600 bytes for 24-bit stereo, so that the length is
  // not what gets a row refused. The row without channels has a block align of 0 and takes 100
  // bytes instead of an empty buffer.
  const uint32_t bytes = c.blockAlign != 0 ? 100u * c.blockAlign : 100u;
  const BufferDesc desc = Desc(&format, bytes);
  EXPECT_EQ(SoundDevice::CheckBufferDesc(&desc), c.expected);
  // A recognisable non-null address that is not dereferenced: a refused creation has to overwrite
  // it with null, and a successful one with a real buffer.
  auto* garbage = reinterpret_cast<SoundBuffer*>(0x10);
  SoundBuffer* buffer = garbage;
  EXPECT_EQ(device->CreateSoundBuffer(&desc, &buffer, nullptr), c.expected);
  if (c.expected == DS_OK) {
    ASSERT_NE(buffer, nullptr);
    // This has to stop the test, because the calls below would otherwise go through the made-up
    // address.
    ASSERT_NE(buffer, garbage);
    EXPECT_EQ(buffer->Size(), bytes);
    // The buffer is held by a plain pointer here, so the test gives its reference back by hand; a
    // refused row has nothing to release.
    buffer->Release();
  } else {
    EXPECT_EQ(buffer, nullptr);
  }
}

// The rate rows sit on both sides of each limit: 100 and 200000 pass, 99 and 200001 do not.
// Refused rows mostly keep the other fields consistent, so one cause is tested at a time: three
// channels come with the matching block align 3 * 2 = 6, while the two block align rows give
// 16-bit stereo 8 and 2 where it needs 4.
INSTANTIATE_TEST_SUITE_P(
    Table, SoundBufferFormats,
    ::testing::Values(FormatCase{"Pcm8Mono", 1, 1, 22050, 1, 8, DS_OK},
                      FormatCase{"Pcm16Stereo", 1, 2, 44100, 4, 16, DS_OK},
                      FormatCase{"Pcm24Stereo", 1, 2, 96000, 6, 24, DS_OK},
                      FormatCase{"Pcm32Mono", 1, 1, 48000, 4, 32, DS_OK},
                      FormatCase{"Float32Stereo", 3, 2, 48000, 8, 32, DS_OK},
                      FormatCase{"LowestRate", 1, 2, 100, 4, 16, DS_OK},
                      FormatCase{"HighestRate", 1, 2, 200000, 4, 16, DS_OK},
                      FormatCase{"RateTooLow", 1, 2, 99, 4, 16, DSERR_BADFORMAT},
                      FormatCase{"RateZero", 1, 2, 0, 4, 16, DSERR_BADFORMAT},
                      FormatCase{"RateTooHigh", 1, 2, 200001, 4, 16, DSERR_BADFORMAT},
                      FormatCase{"AdpcmTag", 2, 2, 44100, 4, 16, DSERR_BADFORMAT},
                      FormatCase{"ExtensibleTag", 0xFFFE, 2, 44100, 4, 16, DSERR_BADFORMAT},
                      FormatCase{"TwelveBits", 1, 1, 44100, 2, 12, DSERR_BADFORMAT},
                      FormatCase{"Float16", 3, 1, 44100, 2, 16, DSERR_BADFORMAT},
                      FormatCase{"Float64", 3, 1, 44100, 8, 64, DSERR_BADFORMAT},
                      FormatCase{"NoChannels", 1, 0, 44100, 0, 16, DSERR_BADFORMAT},
                      FormatCase{"ThreeChannels", 1, 3, 44100, 6, 16, DSERR_BADFORMAT},
                      FormatCase{"BlockAlignTooLarge", 1, 2, 44100, 8, 16, DSERR_BADFORMAT},
                      FormatCase{"BlockAlignTooSmall", 1, 2, 44100, 2, 16, DSERR_BADFORMAT}),
    [](const ::testing::TestParamInfo<FormatCase>& p) { return std::string(p.param.name); });

// One row of the description table. Here size is the record size that goes into dwSize, while
// bytes is the length of the sound memory asked for.
struct DescCase {
  const char* name;
  uint32_t size;
  uint32_t flags;
  uint32_t bytes;
  bool withFormat;
  uint32_t reserved;
  HResult expected;
};

class SoundBufferDescriptions : public ::testing::TestWithParam<DescCase> {};

TEST_P(SoundBufferDescriptions, CreationAndCheckAgree) {
  const DescCase& c = GetParam();
  auto device = Offline();
  // The format is the same valid one for every row, with 4 bytes a frame. The lengths in the table
  // count against that: 400 is 100 frames, 401 leaves a part of one and 3 does not fill the first.
  const WaveFormatEx format = Format(WAVE_FORMAT_PCM, 16, 2, 44100);
  BufferDesc desc{};
  desc.dwSize = c.size;
  desc.dwFlags = c.flags;
  desc.dwBufferBytes = c.bytes;
  desc.dwReserved = c.reserved;
  desc.lpwfxFormat = c.withFormat ? &format : nullptr;
  EXPECT_EQ(SoundDevice::CheckBufferDesc(&desc), c.expected);
  SoundBuffer* buffer = reinterpret_cast<SoundBuffer*>(0x10);
  EXPECT_EQ(device->CreateSoundBuffer(&desc, &buffer, nullptr), c.expected);
  if (c.expected == DS_OK) {
    ASSERT_NE(buffer, nullptr);
    // Which kind of buffer comes back follows from the DSBCAPS_PRIMARYBUFFER bit alone; 0xC0E3 and
    // 0xC0E2 differ just in that lowest bit.
    EXPECT_EQ(buffer->IsPrimary(), (c.flags & DSBCAPS_PRIMARYBUFFER) != 0);
    buffer->Release();
  } else {
    EXPECT_EQ(buffer, nullptr);
  }
}

// Each refused row changes one thing in one of the two accepted rows, so its error can be put down
// to that field. A primary buffer must come without format and length, a secondary one needs both.
INSTANTIATE_TEST_SUITE_P(
    Table, SoundBufferDescriptions,
    ::testing::Values(DescCase{"Primary", 20, 0xC0E3, 0, false, 0, DS_OK},
                      DescCase{"PrimaryWithFormat", 20, 0xC0E3, 0, true, 0, DSERR_INVALIDPARAM},
                      DescCase{"PrimaryWithBytes", 20, 0xC0E3, 400, false, 0, DSERR_INVALIDPARAM},
                      DescCase{"Secondary", 20, 0xC0E2, 400, true, 0, DS_OK},
                      DescCase{"SecondaryWithoutFormat", 20, 0xC0E2, 400, false, 0,
                               DSERR_INVALIDPARAM},
                      DescCase{"NoBytes", 20, 0xC0E2, 0, true, 0, DSERR_INVALIDPARAM},
                      DescCase{"PartFrame", 20, 0xC0E2, 401, true, 0, DSERR_INVALIDPARAM},
                      DescCase{"LessThanAFrame", 20, 0xC0E2, 3, true, 0, DSERR_INVALIDPARAM},
                      DescCase{"UnknownRecordSize", 36, 0xC0E2, 400, true, 0, DSERR_INVALIDPARAM},
                      DescCase{"ReservedSet", 20, 0xC0E2, 400, true, 1, DSERR_INVALIDPARAM}),
    [](const ::testing::TestParamInfo<DescCase>& p) { return std::string(p.param.name); });

TEST(SoundBufferCreation, MissingDescriptionOrAggregationIsRefused) {
  auto device = Offline();
  SoundBuffer* buffer = reinterpret_cast<SoundBuffer*>(0x10);
  EXPECT_EQ(SoundDevice::CheckBufferDesc(nullptr), DSERR_INVALIDPARAM);
  EXPECT_EQ(device->CreateSoundBuffer(nullptr, &buffer, nullptr), DSERR_INVALIDPARAM);
  EXPECT_EQ(buffer, nullptr);
  const WaveFormatEx format = Format(WAVE_FORMAT_PCM, 16, 2, 44100);
  const BufferDesc desc = Desc(&format, 400);
  // Any non-null third argument asks for COM aggregation, so the address of a plain int will do.
  // The test requires a failure but leaves open which code it is.
  int outer = 0;
  // Set again because the call before cleared it; otherwise the null check below would pass
  // without the second call doing anything.
  buffer = reinterpret_cast<SoundBuffer*>(0x10);
  EXPECT_NE(device->CreateSoundBuffer(&desc, &buffer, &outer), DS_OK);
  EXPECT_EQ(buffer, nullptr);
}

TEST(SoundBufferCreation, MemoryThatCannotBeHadIsReportedNotFatal) {
  auto device = Offline();
  const WaveFormatEx format = Format(WAVE_FORMAT_PCM, 32, 2, 44100);
  // 4 GB less a frame: more than a test process may have (the sanitizer builds cap it too).
  const BufferDesc desc = Desc(&format, 0xFFFFFFF8u);
  // 0xFFFFFFF8 is 2^32 - 8, a whole number of 8-byte frames and the most that fits into 32 bits.
  // The description is therefore valid, and the memory is what can be lacking.
  soundtest::BufferPtr buffer;
  const HResult result = device->CreateSoundBuffer(&desc, buffer.Put(), nullptr);
  if (result == DS_OK) {
    // The system granted it (lazily); it must then be a real buffer of that size.
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer->Size(), 0xFFFFFFF8u);
  } else {
    EXPECT_EQ(result, DSERR_OUTOFMEMORY);
    EXPECT_EQ(buffer, nullptr);
  }
}

TEST(SoundBufferControls, OutOfRangeValuesAreRefusedAndChangeNothing) {
  auto device = Offline();
  const WaveFormatEx format = Format(WAVE_FORMAT_PCM, 16, 2, 44100);
  const BufferDesc desc = Desc(&format, 400);
  soundtest::BufferPtr buffer;
  ASSERT_EQ(device->CreateSoundBuffer(&desc, buffer.Put(), nullptr), DS_OK);
  // All three values differ from what a new buffer holds (0, 0 and 44100), so a refused call that
  // fell back to the default would show below, as would one that clamped to the limit.
  ASSERT_EQ(buffer->SetVolume(-1234), DS_OK);
  ASSERT_EQ(buffer->SetPan(321), DS_OK);
  ASSERT_EQ(buffer->SetFrequency(30000), DS_OK);

  // One step past each end: volume runs from -10000 to 0 and pan from -10000 to 10000.
  EXPECT_EQ(buffer->SetVolume(1), DSERR_INVALIDPARAM);
  EXPECT_EQ(buffer->SetVolume(-10001), DSERR_INVALIDPARAM);
  EXPECT_EQ(buffer->SetPan(10001), DSERR_INVALIDPARAM);
  EXPECT_EQ(buffer->SetPan(-10001), DSERR_INVALIDPARAM);
  // The same limits as at creation, 100 to 200000. Zero is refused too, so it cannot be used as a
  // shorthand for the buffer's original rate, as it can in DirectSound.
  for (uint32_t rate : {0u, 99u, 200001u, 0xFFFFFFFFu}) {
    EXPECT_EQ(buffer->SetFrequency(rate), DSERR_INVALIDPARAM) << rate;
  }
  // The position is a byte offset that must lie inside the buffer: with 400 bytes the offset 400
  // is already one past the last.
  EXPECT_EQ(buffer->SetCurrentPosition(400), DSERR_INVALIDPARAM);

  int32_t volume = 0, pan = 0;
  uint32_t rate = 0;
  buffer->GetVolume(&volume);
  buffer->GetPan(&pan);
  buffer->GetFrequency(&rate);
  EXPECT_EQ(volume, -1234);
  EXPECT_EQ(pan, 321);
  EXPECT_EQ(rate, 30000u);
}

TEST(SoundBufferControls, ControlsTheDescriptionLeftOutAreUnavailable) {
  auto device = Offline();
  const WaveFormatEx format = Format(WAVE_FORMAT_PCM, 16, 2, 44100);
  BufferDesc desc = Desc(&format, 400);
  // Assigned, not or-ed in: this drops whatever control flags the helper put into the description.
  desc.dwFlags = DSBCAPS_STATIC;
  soundtest::BufferPtr buffer;
  ASSERT_EQ(device->CreateSoundBuffer(&desc, buffer.Put(), nullptr), DS_OK);
  // The values here are within range, so the refusal comes from the missing control and not from
  // the argument.
  EXPECT_EQ(buffer->SetVolume(-100), DSERR_CONTROLUNAVAIL);
  EXPECT_EQ(buffer->SetPan(100), DSERR_CONTROLUNAVAIL);
  EXPECT_EQ(buffer->SetFrequency(22050), DSERR_CONTROLUNAVAIL);
}

TEST(SoundBufferControls, PlayStopAndStatus) {
  auto device = Offline();
  const WaveFormatEx format = Format(WAVE_FORMAT_PCM, 16, 2, 44100);
  const BufferDesc desc = Desc(&format, 400);
  soundtest::BufferPtr buffer;
  ASSERT_EQ(device->CreateSoundBuffer(&desc, buffer.Put(), nullptr), DS_OK);
  uint32_t status = 0;
  ASSERT_EQ(buffer->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
  buffer->GetStatus(&status);
  // Looped play reports both bits, and Stop has to clear both, not just the playing one.
  EXPECT_EQ(status, DSBSTATUS_PLAYING | DSBSTATUS_LOOPING);
  ASSERT_EQ(buffer->Stop(), DS_OK);
  buffer->GetStatus(&status);
  EXPECT_EQ(status, 0u);
  // Only looped play is offered.
  EXPECT_EQ(buffer->Play(0, 0, 0), DSERR_INVALIDPARAM);
  buffer->GetStatus(&status);
  EXPECT_EQ(status, 0u);
}

TEST(SoundBufferPrimary, IsHeldButNeverPlayedOrWritten) {
  auto device = Offline();
  // Filled by hand, because a primary buffer's description must have neither a format nor a
  // length; both stay zero from the initialiser.
  BufferDesc desc{};
  desc.dwSize = 20;
  desc.dwFlags = 0xC0E3;
  soundtest::BufferPtr primary;
  ASSERT_EQ(device->CreateSoundBuffer(&desc, primary.Put(), nullptr), DS_OK);
  ASSERT_NE(primary, nullptr);
  EXPECT_TRUE(primary->IsPrimary());
  EXPECT_EQ(primary->Size(), 0u);
  void* a1 = nullptr;
  uint32_t b1 = 0;
  // The error is DSERR_INVALIDCALL rather than DSERR_INVALIDPARAM: what is wrong is the kind of
  // buffer, not the arguments. Play below shows it with arguments a secondary buffer accepts.
  EXPECT_EQ(primary->Lock(0, 0, &a1, &b1, nullptr, nullptr, 0), DSERR_INVALIDCALL);
  EXPECT_EQ(primary->Play(0, 0, DSBPLAY_LOOPING), DSERR_INVALIDCALL);
  WaveFormatEx format{};
  EXPECT_EQ(primary->GetFormat(&format), DSERR_INVALIDCALL);
  // The offline device accepts a null window here, while the primary buffer is still held.
  EXPECT_EQ(device->SetCooperativeLevel(nullptr, DSSCL_EXCLUSIVE), DS_OK);
}

TEST(SoundDeviceRelease, ObserverHearsOfEveryBufferAndTheDeviceInOrder) {
  // Plain pointers instead of the owning handles, so that the test decides the order of the
  // releases and sees the count each one returns.
  SoundDevice* device = SoundDevice::CreateOffline(48000);
  ASSERT_NE(device, nullptr);
  std::vector<const void*> released;
  device->SetReleaseObserver([&released](const void* p) { released.push_back(p); });
  const WaveFormatEx format = Format(WAVE_FORMAT_PCM, 8, 1, 8000);
  const BufferDesc desc = Desc(&format, 100);
  SoundBuffer* a = nullptr;
  SoundBuffer* b = nullptr;
  ASSERT_EQ(device->CreateSoundBuffer(&desc, &a, nullptr), DS_OK);
  ASSERT_EQ(device->CreateSoundBuffer(&desc, &b, nullptr), DS_OK);
  // One buffer is playing and has been rendered when it is released, the other was never started,
  // so both states are covered.
  a->Play(0, 0, DSBPLAY_LOOPING);
  // 256 frames of two interleaved sides take 512 floats.
  std::vector<float> out(512);
  device->Render(out.data(), 256);
  // Released in the reverse order of creation, so an observer told in creation order would fail
  // the checks below.
  EXPECT_EQ(b->Release(), 0u);
  EXPECT_EQ(a->Release(), 0u);
  // Taken before the release. From here on the three pointers serve as addresses to compare and
  // must not be dereferenced.
  const void* expectedDevice = device;
  EXPECT_EQ(device->Release(), 0u);
  ASSERT_EQ(released.size(), 3u);
  EXPECT_EQ(released[0], static_cast<const void*>(b));
  EXPECT_EQ(released[1], static_cast<const void*>(a));
  EXPECT_EQ(released[2], expectedDevice);
}

TEST(SoundDeviceRelease, BuffersLeftBehindGoWithTheDevice) {
  // Run under the address sanitizer, this finds a leak if they do not.
  SoundDevice* device = SoundDevice::CreateOffline(44100);
  const WaveFormatEx format = Format(WAVE_FORMAT_PCM, 16, 2, 44100);
  const BufferDesc desc = Desc(&format, 4000);
  for (int i = 0; i < 3; ++i) {
    SoundBuffer* buffer = nullptr;
    ASSERT_EQ(device->CreateSoundBuffer(&desc, &buffer, nullptr), DS_OK);
    // The middle buffer is left playing, so the device also has to clean up one that is in use by
    // the mixer.
    if (i == 1) buffer->Play(0, 0, DSBPLAY_LOOPING);
  }
  // Zero although three buffers still exist: they do not count as references to the device, so a
  // forgotten buffer cannot keep it alive.
  EXPECT_EQ(device->Release(), 0u);
}

// The owning handle: every reference goes back exactly once, whether by move-assignment, Put,
// Take and a hand release, or destruction, and the handle no longer holds it when the release is
// heard.
TEST(SoundOwnedHandle, ReleasesEachReferenceOnceAndLetsGoFirst) {
  // Declared before the device: the observer may still be told of its release.
  std::vector<const void*> released;
  // Set from inside the observer, which runs in the middle of a release, and checked once after
  // all buffers have gone.
  bool heldWhileReleased = false;
  soundtest::DevicePtr device = Offline();
  ASSERT_NE(device, nullptr);
  const void* deviceAddress = device;
  const WaveFormatEx format = Format(WAVE_FORMAT_PCM, 16, 1, 8000);
  const BufferDesc desc = Desc(&format, 100);
  soundtest::BufferPtr held;  // goes before the device
  // The observer looks at the handle while a release is under way. It would find the released
  // address there if the handle called Release first and cleared its pointer afterwards; the rule
  // is the other way round, so code run by a release does not meet a dying buffer in the handle.
  device->SetReleaseObserver([&](const void* p) {
    released.push_back(p);
    if (p != deviceAddress && held.Get() == p) heldWhileReleased = true;
  });

  // Borrowed addresses for the comparisons below; they own nothing and outlive the buffers they
  // name.
  SoundBuffer* first = nullptr;
  SoundBuffer* second = nullptr;
  {
    // The inner scope destroys the moved-from handle at its closing brace, so the check after it
    // would catch a second release of the same buffer.
    soundtest::BufferPtr made;
    ASSERT_EQ(device->CreateSoundBuffer(&desc, made.Put(), nullptr), DS_OK);
    first = made;
    held = std::move(made);
    // A buffer pointer moved from holds nothing.
    EXPECT_EQ(made, nullptr);  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(held, first);
  }
  EXPECT_TRUE(released.empty()) << "a moved-from handle releases nothing";

  // Put on a handle that holds a buffer releases that one before the new one comes.
  ASSERT_EQ(device->CreateSoundBuffer(&desc, held.Put(), nullptr), DS_OK);
  second = held;
  ASSERT_EQ(released, std::vector<const void*>{first});

  // Taken, the buffer is the caller's to release; the handle is empty and releases nothing.
  SoundBuffer* taken = held.Take();
  EXPECT_EQ(taken, second);
  EXPECT_EQ(held, nullptr);
  // Resetting an empty handle must do nothing: the list still has the one entry from Put above.
  held.Reset();
  EXPECT_EQ(released.size(), 1u);
  // Hands the reference back to the handle, which releases it from here on; nothing is released by
  // this call, since the handle was empty.
  held.Reset(taken);

  // Move-assignment over a held buffer releases it; destruction releases the rest.
  {
    soundtest::BufferPtr third;
    ASSERT_EQ(device->CreateSoundBuffer(&desc, third.Put(), nullptr), DS_OK);
    // Noted now, because the move below empties this handle while the address is still needed for
    // the comparison.
    const void* thirdAddress = third;
    held = std::move(third);
    // The move released the second buffer, which the handle held until then; the third joins the
    // list only with the Reset after it.
    ASSERT_EQ(released, (std::vector<const void*>{first, second}));
    held.Reset();
    ASSERT_EQ(released, (std::vector<const void*>{first, second, thirdAddress}));
  }
  EXPECT_FALSE(heldWhileReleased);
  // Released explicitly rather than at the end of the scope, so that the last entry can still be
  // checked.
  device.Reset();
  EXPECT_EQ(device, nullptr);
  // Three buffers and the device, each heard of once; a double release would make the list longer.
  ASSERT_EQ(released.size(), 4u);
  EXPECT_EQ(released.back(), deviceAddress);
}

TEST(SoundDeviceOffline, KeepsItsRateAndRefusesNone) {
  // A rate of zero gives no device at all, so callers must check for null.
  EXPECT_EQ(SoundDevice::CreateOffline(0), nullptr);
  auto device = Offline(44100);
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->SampleRate(), 44100u);
  EXPECT_FALSE(device->HasOutput());
  // Without a real output the port still answers for one, so code that asks for the level need not
  // tell the two kinds of device apart.
  EXPECT_EQ(device->Port().Output().OutputLevel(), 65535);
}

}  // namespace
