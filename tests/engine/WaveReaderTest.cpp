// The WAV reader: which files it takes into a slot, what it reports for the others, and what the
// slot plays afterwards.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/AppError.h"
#include "engine/SampleEngine.h"
#include "tests/engine/EngineTestKit.h"
#include "tests/support/ToneAnalysis.h"
#include "tests/support/WavWriter.h"

namespace {

using enginetest::EngineFixture;
using testsupport::CanonicalWav;
using testsupport::SineStereo16;
using testsupport::WavSpec;
using Bytes = std::vector<uint8_t>;

constexpr int32_t Slot = 2;

Bytes Overwrite(Bytes bytes, size_t at, const std::string& with) {
  std::memcpy(bytes.data() + at, with.data(), with.size());
  return bytes;
}

Bytes OverwriteLe32(Bytes bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
  return bytes;
}

Bytes Insert(Bytes bytes, size_t at, const Bytes& what) {
  bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), what.begin(), what.end());
  return bytes;
}

Bytes Append(Bytes bytes, const Bytes& what) {
  bytes.insert(bytes.end(), what.begin(), what.end());
  return bytes;
}

Bytes Head(const Bytes& bytes, size_t count) {
  return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(count));
}

// Mono 8-bit unsigned PCM of a sine.
Bytes SineMono8(double frequency, uint32_t rate, uint32_t frames) {
  Bytes out(frames);
  for (uint32_t i = 0; i < frames; ++i) {
    out[i] = static_cast<uint8_t>(
        std::lround(128.0 + 100.0 * std::sin(2 * M_PI * frequency * i / rate)));
  }
  return out;
}

// A canonical header whose format the sound output cannot play, with the 16-bit stereo data.
Bytes WithFormat(uint16_t tag, uint16_t bits) {
  WavSpec spec;
  spec.formatTag = tag;
  spec.bitsPerSample = bits;
  return CanonicalWav(spec, SineStereo16(440, 44100, 441, 0.5));
}

// Open descriptors of this process: a load must leave none behind, whatever its outcome.
size_t OpenDescriptors() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

enum class Source { File, Missing, Folder, Fifo };

struct ReaderCase {
  const char* name;
  Source source;
  Bytes bytes;
  // Empty when the file is taken; else the text after "<path>" of the error raised.
  std::string error;
  WavSpec format{};          // of a file that is taken
  uint32_t bufferBytes = 0;  // of a file that is taken
  int32_t lengthMs = 0;      // of a file that is taken
};

const std::string Damaged = ": its header is damaged or of an unknown kind";
const std::string NoDataChunk =
    ": it cannot be read as audio (Error in WAV file. No 'data' chunk marker)";

std::vector<ReaderCase> ReaderCases() {
  const WavSpec cd;  // 16-bit stereo 44100 Hz
  const Bytes second = SineStereo16(440, 44100, 44100, 0.5);
  const Bytes canonical = CanonicalWav(cd, second);
  const Bytes small = CanonicalWav(cd, SineStereo16(440, 44100, 441, 0.5));
  WavSpec mono8;
  mono8.channels = 1;
  mono8.sampleRate = 22050;
  mono8.bitsPerSample = 8;

  // The format chunk with the extra-size field: 18 bytes, so "data" lands at offset 38.
  const Bytes extended = Insert(OverwriteLe32(small, 16, 18), 36, {0, 0});
  const Bytes listChunk = {'L', 'I', 'S', 'T', 4, 0, 0, 0, 'I', 'N', 'F', 'O'};

  return {
      {"canonical 16-bit stereo 44100 Hz, one second", Source::File, canonical, "", cd, 176400,
       1000},
      // Neither reader takes a tag in another case or a broken one.
      {"RIFF tag in lower case", Source::File, Overwrite(small, 0, "riff"),
       ": it cannot be read as audio (Error in W64 file. No 'data' chunk marker)"},
      {"WAVE tag in lower case", Source::File, Overwrite(small, 8, "wave"), Damaged},
      {"fmt tag in upper case", Source::File, Overwrite(small, 12, "FMT"), NoDataChunk},
      {"data tag in upper case", Source::File, Overwrite(small, 36, "Data"), NoDataChunk},
      {"a zero byte in a tag", Source::File, Overwrite(small, 9, std::string(1, '\0')), Damaged},
      // Layouts other than the canonical one go to the second reader, which takes them.
      {"18-byte format chunk", Source::File, extended, "", cd, 1764, 10},
      {"a chunk between format and data", Source::File, Insert(small, 36, listChunk), "", cd, 1764,
       10},
      {"anything at offset 15 and in the RIFF and format sizes", Source::File,
       OverwriteLe32(OverwriteLe32(Overwrite(small, 15, "X"), 4, 0xFFFFFFFFu), 16, 0x12345678u), "",
       cd, 1764, 10},
      {"chunks after the data", Source::File, Append(small, listChunk), "", cd, 1764, 10},
      {"an empty file", Source::File, {}, ": it is empty"},
      {"a file that ends inside a tag", Source::File, Head(small, 10), Damaged},
      {"a file that ends inside the data size", Source::File, Head(small, 42),
       ": it holds no sample data"},
      {"a header and no data at all", Source::File, Head(canonical, 44), "", cd, 176400, 1000},
      {"8-bit mono 22050 Hz", Source::File, CanonicalWav(mono8, SineMono8(441, 22050, 22050)), "",
       mono8, 22050, 500},
      {"ADPCM", Source::File, WithFormat(2, 4),
       ": the sound output cannot play its format (format tag 2, 2 channels, 4 bits, 44100 Hz, "
       "1-byte frames)"},
      // The output plays no 12-bit samples; the second reader reads them from their 16-bit
      // containers.
      {"12-bit PCM", Source::File, WithFormat(1, 12), "", cd, 1764, 10},
      {"no sample data", Source::File, CanonicalWav(cd, {}), ": it holds no sample data"},
      {"data that ends inside a frame", Source::File, CanonicalWav(cd, Head(second, 1763)),
       ": its data size of 1763 bytes is not a whole number of 4-byte frames"},
      {"a path with no file", Source::Missing, {}, "<open>"},
      {"a folder", Source::Folder, {}, "<open>"},
      {"a named pipe", Source::Fifo, {}, "<open>"},
  };
}

using WaveReaderTable = EngineFixture;

// Every row starts from a slot that already holds another sample, so that a taken file is seen
// to replace it and a refused one to leave it alone.
TEST_F(WaveReaderTable, TakesTheCanonicalLayoutAndReportsEverythingElse) {
  for (const ReaderCase& c : ReaderCases()) {
    SCOPED_TRACE(c.name);
    sound::SoundBuffer* old = LoadTone(Slot, 440, 2205, "old.wav");
    ASSERT_NE(old, nullptr);
    ASSERT_EQ(engine->LoadedDataSize, 8820u);
    released.clear();

    std::string path;
    switch (c.source) {
      case Source::File:
        path = Write("case.wav", c.bytes);
        break;
      case Source::Missing:
        path = dir.File("no such file.wav");
        break;
      case Source::Folder:
        path = dir.File("folder.wav");
        std::filesystem::create_directory(path);
        break;
      case Source::Fifo:
        path = dir.File("pipe.wav");
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        break;
    }
    const size_t descriptors = OpenDescriptors();

    std::string raised;
    bool raisedOther = false;
    try {
      engine->LoadWaveIntoSlot(path, Slot);
    } catch (const core::AppError& e) {
      raised = e.what();
    } catch (...) {
      raisedOther = true;
    }
    EXPECT_FALSE(raisedOther);
    EXPECT_EQ(OpenDescriptors(), descriptors) << "the file was left open";

    if (c.error.empty()) {
      EXPECT_EQ(raised, "");
      sound::SoundBuffer* now = engine->SlotBuffer(Slot);
      ASSERT_NE(now, nullptr);
      EXPECT_EQ(released, std::vector<const void*>{old});
      EXPECT_EQ(now->Size(), c.bufferBytes);
      EXPECT_EQ(engine->LoadedDataSize, c.bufferBytes);
      sound::WaveFormatEx format{};
      now->GetFormat(&format);
      EXPECT_EQ(format.wFormatTag, c.format.formatTag);
      EXPECT_EQ(format.nChannels, c.format.channels);
      EXPECT_EQ(format.nSamplesPerSec, c.format.sampleRate);
      EXPECT_EQ(format.wBitsPerSample, c.format.bitsPerSample);
      uint32_t status = 0xFF;
      uint32_t position = 0xFF;
      uint32_t write = 0;
      uint32_t rate = 0;
      now->GetStatus(&status);
      now->GetCurrentPosition(&position, &write);
      now->GetFrequency(&rate);
      EXPECT_EQ(status, 0u) << "a new sample waits to be played";
      EXPECT_EQ(position, 0u);
      EXPECT_EQ(rate, c.format.sampleRate);
      engine->RecordSampleLength(Slot);
      EXPECT_EQ(engine->SampleLengthMs[Slot], c.lengthMs);
    } else {
      const std::string expected =
          c.error == "<open>" ? "Cannot open file " + path : "Cannot load file " + path + c.error;
      EXPECT_EQ(raised, expected);
      EXPECT_EQ(engine->SlotBuffer(Slot), old);
      EXPECT_TRUE(released.empty());
      EXPECT_EQ(engine->LoadedDataSize, 8820u);
    }
    std::filesystem::remove_all(path);
  }
}

using WaveReaderSound = EngineFixture;

// What was in the file is what the slot plays, sample for sample at the device's own rate.
TEST_F(WaveReaderSound, PlaysTheFilesSamples) {
  const Bytes data = SineStereo16(1000, 44100, 4410, 0.5);
  engine->LoadWaveIntoSlot(Write("tone.wav", CanonicalWav({}, data)), Slot);
  sound::SoundBuffer* buffer = engine->SlotBuffer(Slot);
  ASSERT_NE(buffer, nullptr);
  buffer->Play(0, 0, sound::DSBPLAY_LOOPING);
  const std::vector<float> left = RenderLeft(4410);
  // Past the sound layer's fade-in (at most 5 ms).
  for (size_t i = 44100 / 200; i < left.size(); ++i) {
    const auto sample = static_cast<int16_t>(data[4 * i] | data[4 * i + 1] << 8);
    ASSERT_NEAR(left[i], sample / 32768.0f, 1e-4f) << "frame " << i;
  }
}

// A file shorter than its data size: the bytes that are there play, the rest is silence.
TEST_F(WaveReaderSound, TheMissingEndOfAShortFileIsSilent) {
  const Bytes present = SineStereo16(1000, 44100, 2205, 0.5);
  engine->LoadWaveIntoSlot(Write("short.wav", CanonicalWav({}, present, 4 * 4410)), Slot);
  sound::SoundBuffer* buffer = engine->SlotBuffer(Slot);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(buffer->Size(), 4u * 4410u);
  buffer->Play(0, 0, sound::DSBPLAY_LOOPING);
  const std::vector<float> left = RenderLeft(4410);
  EXPECT_GT(testsupport::PeakAbs(testsupport::Slice(left, 0, 2205)), 0.45f);
  EXPECT_EQ(testsupport::PeakAbs(testsupport::Slice(left, 2205, 2205)), 0.0f);
}

// No format field is judged by the reader: an 8-bit mono 22050 Hz loop plays at its own rate.
TEST_F(WaveReaderSound, AnEightBitMonoFilePlaysAtItsOwnRate) {
  WavSpec spec;
  spec.channels = 1;
  spec.sampleRate = 22050;
  spec.bitsPerSample = 8;
  engine->LoadWaveIntoSlot(Write("mono8.wav", CanonicalWav(spec, SineMono8(441, 22050, 22050))),
                           Slot);
  sound::SoundBuffer* buffer = engine->SlotBuffer(Slot);
  ASSERT_NE(buffer, nullptr);
  buffer->Play(0, 0, sound::DSBPLAY_LOOPING);
  const std::vector<float> left = RenderLeft(44100);
  EXPECT_NEAR(testsupport::DominantFrequency(left, 44100), 441.0, 1.0);
}

// A new file loaded into a playing slot: the old sample falls silent and the new one waits at
// its start.
TEST_F(WaveReaderSound, ASecondFileReplacesAPlayingSample) {
  sound::SoundBuffer* old = LoadTone(Slot, 440, 44100, "old.wav");
  ASSERT_NE(old, nullptr);
  old->Play(0, 0, sound::DSBPLAY_LOOPING);
  ASSERT_NEAR(testsupport::DominantFrequency(RenderLeft(22050), 44100), 440.0, 1.0);

  sound::SoundBuffer* now = LoadTone(Slot, 1000, 44100, "new.wav");
  ASSERT_NE(now, nullptr);
  // Silent once the sound layer's fade-out (at most 5 ms) is over.
  EXPECT_EQ(testsupport::PeakAbs(testsupport::Slice(RenderLeft(22050), 44100 / 200, 22050)), 0.0f)
      << "the old tone is still heard";
  uint32_t position = 1;
  uint32_t write = 0;
  now->GetCurrentPosition(&position, &write);
  EXPECT_EQ(position, 0u);

  now->Play(0, 0, sound::DSBPLAY_LOOPING);
  EXPECT_NEAR(testsupport::DominantFrequency(RenderLeft(22050), 44100), 1000.0, 1.0);
}

// A refused file changes nothing: the playing sample plays on.
TEST_F(WaveReaderSound, ARefusedFileLeavesThePlayingSampleAlone) {
  sound::SoundBuffer* old = LoadTone(Slot, 440, 44100, "old.wav");
  ASSERT_NE(old, nullptr);
  old->Play(0, 0, sound::DSBPLAY_LOOPING);
  RenderLeft(4410);

  struct Refused {
    const char* name;
    Bytes bytes;
  };
  const Refused refused[] = {
      {"adpcm.wav", WithFormat(2, 4)},
      {"rifx.wav", Overwrite(CanonicalWav({}, SineStereo16(1000, 44100, 441, 0.5)), 0, "RIFX")},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.name);
    EXPECT_THROW(engine->LoadWaveIntoSlot(Write(r.name, r.bytes), Slot), core::AppError);
    EXPECT_EQ(engine->SlotBuffer(Slot), old);
    uint32_t status = 0;
    old->GetStatus(&status);
    EXPECT_NE(status & sound::DSBSTATUS_PLAYING, 0u);
    EXPECT_NEAR(testsupport::DominantFrequency(RenderLeft(22050), 44100), 440.0, 1.0);
  }
  EXPECT_TRUE(released.empty());
}

// Address space of this process now, in bytes.
uint64_t AddressSpaceInUse() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
  }
  return 0;
}

// Lowers this process's address-space limit for its own lifetime.
class AddressSpaceLimit {
 public:
  explicit AddressSpaceLimit(uint64_t bytes) {
    getrlimit(RLIMIT_AS, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = bytes;
    set_ = setrlimit(RLIMIT_AS, &lowered) == 0;
  }
  ~AddressSpaceLimit() {
    if (set_) setrlimit(RLIMIT_AS, &saved_);
  }
  bool Set() const { return set_; }

 private:
  rlimit saved_{};
  bool set_ = false;
};

using WaveReaderMemory = EngineFixture;

// A header that declares nearly 4 GiB of samples: with the memory there, the slot takes a buffer
// of that size whose unread part is silent.
TEST_F(WaveReaderMemory, AHugeDeclaredSizeIsTakenWhenTheMemoryIsThere) {
  const std::string path =
      Write("huge.wav", CanonicalWav({}, SineStereo16(440, 44100, 441, 0.5), 0xFFFFFFFCu));
  engine->LoadWaveIntoSlot(path, Slot);
  sound::SoundBuffer* buffer = engine->SlotBuffer(Slot);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(buffer->Size(), 0xFFFFFFFCu);
  EXPECT_EQ(engine->LoadedDataSize, 0xFFFFFFFCu);
  engine->RecordSampleLength(Slot);
  EXPECT_EQ(engine->SampleLengthMs[Slot], 24347880);
  engine->ReleaseSlot(Slot);
}

// Page faults this thread has taken so far.
long MinorFaults() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt + usage.ru_majflt;
}

// The mixer reads no memory that was never touched: playing a short file's 4 GiB buffer from its
// start, across the end of what was read, deep in its silent tail and across the loop point takes
// no page fault (the render runs on this thread here, as it does on the audio thread).
TEST_F(WaveReaderMemory, PlayingAShortFilesBufferTakesNoPageFault) {
  const Bytes present = SineStereo16(1000, 44100, 44100, 0.5);
  engine->LoadWaveIntoSlot(Write("short.wav", CanonicalWav({}, present, 0xFFFFFFFCu)), Slot);
  sound::SoundBuffer* buffer = engine->SlotBuffer(Slot);
  ASSERT_NE(buffer, nullptr);
  std::vector<float> out(2 * 4096);
  engine->SoundDevice->Render(out.data(), 4096);  // the render's own first touches
  buffer->Play(0, 0, sound::DSBPLAY_LOOPING);
  struct Stretch {
    const char* name;
    uint32_t byte;
    float peak;  // the loudest sample heard there
  };
  const Stretch stretches[] = {
      {"the start", 0, 0.5f},
      {"the end of what was read", 4 * 44100 - 4 * 2048, 0.5f},
      {"the silent tail", 0x80000000u, 0.0f},
      {"the loop point", 0xFFFFFFFCu - 4 * 2048, 0.5f},
  };
  for (const Stretch& s : stretches) {
    SCOPED_TRACE(s.name);
    buffer->SetCurrentPosition(s.byte);
    const long before = MinorFaults();
    engine->SoundDevice->Render(out.data(), 4096);
    EXPECT_EQ(MinorFaults() - before, 0);
    float peak = 0;
    for (float x : out) peak = std::max(peak, std::fabs(x));
    EXPECT_NEAR(peak, s.peak, 0.01f);
  }
}

// When the output has no memory for the data, the load is reported and the slot keeps its old
// sample, playing on: the new buffer is made before the old one goes. Both readers.
TEST_F(WaveReaderMemory, NoMemoryForTheDataIsReportedAndLeavesTheOldSamplePlaying) {
  struct Case {
    const char* name;
    Bytes bytes;
    uint64_t fileSize;  // past the bytes, a hole; 0: as written
    std::string size;
  };
  WavSpec mono;
  mono.channels = 1;
  const Bytes tone = SineStereo16(440, 44100, 441, 0.5);
  // Its data chunk is last and runs to the end of a file of 1 GiB and a bit, which is never
  // written: the file has a hole where the data is.
  const Bytes listChunk = {'L', 'I', 'S', 'T', 4, 0, 0, 0, 'I', 'N', 'F', 'O'};
  const Case cases[] = {
      {"canonical header with nearly 4 GiB of data", CanonicalWav({}, tone, 0xFFFFFFFCu), 0,
       "4294967292 bytes"},
      {"a LIST chunk, then 1 GiB of data", Insert(CanonicalWav(mono, {}, 1u << 30), 36, listChunk),
       56 + (uint64_t{1} << 30), "1073741824 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sound::SoundBuffer* old = LoadTone(Slot, 440, 44100, "old.wav");
    ASSERT_NE(old, nullptr);
    old->Play(0, 0, sound::DSBPLAY_LOOPING);
    released.clear();
    const std::string path = Write("huge.wav", c.bytes);
    if (c.fileSize != 0) std::filesystem::resize_file(path, c.fileSize);
    std::string raised;
    {
      AddressSpaceLimit limit(AddressSpaceInUse() + (uint64_t{256} << 20));
      ASSERT_TRUE(limit.Set());
      try {
        engine->LoadWaveIntoSlot(path, Slot);
      } catch (const core::AppError& e) {
        raised = e.what();
      }
    }
    EXPECT_EQ(raised, "Cannot load file " + path + ": the sound output cannot hold its data (" +
                          c.size + ")");
    EXPECT_EQ(engine->SlotBuffer(Slot), old);
    EXPECT_TRUE(released.empty());
    EXPECT_EQ(engine->LoadedDataSize, 176400u) << "a file that was not taken set the data size";
    uint32_t status = 0;
    old->GetStatus(&status);
    EXPECT_NE(status & sound::DSBSTATUS_PLAYING, 0u);
    EXPECT_NEAR(testsupport::DominantFrequency(RenderLeft(22050), 44100), 440.0, 1.0);
  }
}

}  // namespace
