// Files as musicians have them: written by other programs in every layout and format the second
// reader takes, and hostile files that must end in a clear refusal or a playing sample, quickly.

#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "core/AppError.h"
#include "engine/SampleEngine.h"
#include "tests/engine/EngineTestKit.h"
#include "tests/engine/WriterFiles.h"
#include "tests/support/ToneAnalysis.h"
#include "tests/support/WavWriter.h"

namespace {

using enginetest::EngineFixture;
using testsupport::Chunk;
using testsupport::FmtBytes;
using testsupport::FmtShape;
using testsupport::PutLe;
using testsupport::RiffFile;
using testsupport::WavSpec;
using Bytes = std::vector<uint8_t>;

constexpr int32_t Slot = 5;

using WrittenFiles = EngineFixture;

// Each file opens, its length is its true one, its samples keep their precision, and it plays
// its tone at the right frequency and level.
TEST_F(WrittenFiles, OpenWithTheirTrueLengthAndPlayTheirTone) {
  const std::vector<enginetest::WriterFile> files = enginetest::WriteWriterFiles(dir.Path());
  for (const enginetest::WriterFile& f : files) {
    SCOPED_TRACE(f.name);
    ASSERT_FALSE(f.path.empty()) << f.error;
    sound::SoundBuffer* old = LoadTone(Slot, 440, 2205, "old.wav");
    ASSERT_NE(old, nullptr);
    released.clear();

    try {
      engine->LoadWaveIntoSlot(f.path, Slot);
    } catch (const core::AppError& e) {
      ADD_FAILURE() << e.what();
      continue;
    }
    sound::SoundBuffer* buffer = engine->SlotBuffer(Slot);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(std::count(released.begin(), released.end(), old), 1);

    sound::WaveFormatEx format{};
    buffer->GetFormat(&format);
    EXPECT_EQ(format.nChannels, f.channels);
    EXPECT_EQ(format.nSamplesPerSec, f.rate);
    EXPECT_EQ(format.wFormatTag, f.bufferTag);
    EXPECT_EQ(format.wBitsPerSample, f.bufferBits);
    EXPECT_EQ(engine->WaveFormat.nBlockAlign, format.nBlockAlign);

    // The length: the file's own frames, 441 to each 10 ms.
    EXPECT_NEAR(engine->LoadedFrames, f.frames, f.frameSlack);
    EXPECT_EQ(buffer->Size(), engine->LoadedFrames * format.nBlockAlign);
    engine->RecordSampleLength(Slot);
    // Whole 10 ms steps, as the length rule counts them.
    const auto steps = [](uint32_t frames) -> double {
      const uint32_t ms = frames / 441 * 10;
      return ms;
    };
    EXPECT_NEAR(engine->SampleLengthMs[Slot], steps(f.frames), steps(f.frameSlack) + 10);
    if (f.frameSlack == 0) {
      EXPECT_EQ(engine->SampleLengthMs[Slot], static_cast<int32_t>(f.frames / 441 * 10));
    }

    buffer->Play(0, 0, sound::DSBPLAY_LOOPING);
    const std::vector<float> left = RenderLeft(44100);
    EXPECT_NEAR(testsupport::DominantFrequency(left, 44100), enginetest::WriterToneHz, 1.0);
    EXPECT_NEAR(testsupport::RmsDbfs(left), enginetest::WriterToneDbfs, f.levelSlackDb);
    buffer->Stop();
  }
}

// ---- Hostile files ----

// A format chunk's 16 bytes with any field values.
// Files whose header does not give their length: an MP3's is an estimate that runs long by the
// encoder's padding, a FLAC written to a pipe says nothing. Each is decoded whole, over several of
// the reader's blocks, and the slot holds exactly what libsndfile decodes from it, sample for
// sample, no more and no fewer frames.
struct UnstatedLength {
  const char* name;
  const char* file;
  const char* command;  // writes the file given as $0
  bool floats;          // kept as 32-bit float, else as 16-bit
};

// Every frame of the file as libsndfile decodes it, as the slot keeps them.
Bytes DecodedByLibsndfile(const std::string& path, bool floats, int* channels) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) return {};
  *channels = info.channels;
  const std::size_t frameBytes = static_cast<std::size_t>(info.channels) * (floats ? 4 : 2);
  Bytes out;
  Bytes block(4096 * frameBytes);
  for (;;) {
    const sf_count_t got = floats
                               ? sf_readf_float(file, reinterpret_cast<float*>(block.data()), 4096)
                               : sf_readf_short(file, reinterpret_cast<short*>(block.data()), 4096);
    if (got <= 0) break;
    out.insert(
        out.end(), block.begin(),
        block.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(got) * frameBytes));
  }
  sf_close(file);
  return out;
}

TEST_F(WrittenFiles, FilesOfUnstatedLengthHoldEveryDecodedFrameAndNoMore) {
  const UnstatedLength cases[] = {
      {"a 40-second MP3", "long.mp3", "sox -n -r 44100 -c 2 \"$0\" synth 40 sine 1000 vol 0.5",
       true},
      {"a 60-second FLAC written to a pipe", "piped.flac",
       "sox -n -r 44100 -c 2 -b 16 -t raw - synth 60 sine 1000 vol 0.5 | flac -s -f "
       "--force-raw-format --endian=little --sign=signed --channels=2 --bps=16 "
       "--sample-rate=44100 - --stdout > \"$0\"",
       false},
  };
  for (const UnstatedLength& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File(c.file);
    std::string error;
    ASSERT_TRUE(enginetest::RunProgram({"sh", "-c", c.command, path}, &error)) << error;
    int channels = 0;
    const Bytes expected = DecodedByLibsndfile(path, c.floats, &channels);
    ASSERT_EQ(channels, 2);
    ASSERT_GT(expected.size(), 40u * 44100u * 4u);

    engine->LoadWaveIntoSlot(path, Slot);
    sound::SoundBuffer* buffer = engine->SlotBuffer(Slot);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(engine->WaveFormat.wFormatTag, c.floats ? 3 : 1);
    EXPECT_EQ(engine->LoadedDataSize, expected.size());
    ASSERT_EQ(buffer->Size(), expected.size());
    void* data = nullptr;
    void* second = nullptr;
    uint32_t bytes = 0;
    uint32_t secondBytes = 0;
    ASSERT_EQ(buffer->Lock(0, buffer->Size(), &data, &bytes, &second, &secondBytes, 0),
              sound::DS_OK);
    ASSERT_EQ(bytes, expected.size());
    const auto* held = static_cast<const uint8_t*>(data);
    const auto differs = std::mismatch(expected.begin(), expected.end(), held);
    EXPECT_EQ(differs.first, expected.end())
        << "the slot differs from the decoded file at byte " << (differs.first - expected.begin())
        << " of " << expected.size();
    buffer->Unlock(data, 0, nullptr, 0);
  }
}

Bytes RawFmt(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t blockAlign, uint16_t bits) {
  Bytes out;
  PutLe(out, tag, 2);
  PutLe(out, channels, 2);
  PutLe(out, rate, 4);
  PutLe(out, rate * blockAlign, 4);
  PutLe(out, blockAlign, 2);
  PutLe(out, bits, 2);
  return out;
}

Bytes ReadFile(const std::string& path) {
  Bytes out(std::filesystem::file_size(path));
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return {};
  const size_t got = std::fread(out.data(), 1, out.size(), f);
  std::fclose(f);
  out.resize(got);
  return out;
}

struct HostileCase {
  std::string name;
  Bytes bytes;
  // "" when the file must be refused whatever the reason; otherwise the reason it must give, or
  // "<plays>" when it must be taken.
  std::string outcome;
};

std::vector<HostileCase> HostileCases(const std::string& folder) {
  const WavSpec cd;
  const Bytes tone = testsupport::SineStereo16(1000, 44100, 4410, 0.5);
  const Bytes fmt = FmtBytes(cd, FmtShape::Pcm16);
  const Chunk list{"LIST", {'I', 'N', 'F', 'O'}};
  WavSpec monoFloat;
  monoFloat.formatTag = 3;
  monoFloat.channels = 1;
  monoFloat.bitsPerSample = 32;

  std::vector<HostileCase> cases = {
      // The canonical reader.
      {"canonical float mono header declaring 0xFFFFFFFC bytes, 44 bytes long",
       testsupport::CanonicalWav(monoFloat, {}, 0xFFFFFFFCu), "<plays>"},
      {"canonical header with rate 0",
       testsupport::CanonicalWav(
           [] {
             WavSpec s;
             s.sampleRate = 0;
             return s;
           }(),
           tone),
       ""},
      {"canonical header with 0 channels",
       testsupport::CanonicalWav(
           [] {
             WavSpec s;
             s.channels = 0;
             return s;
           }(),
           tone),
       ""},
      // The second reader.
      {"data size past the end of the file",
       RiffFile({{"fmt ", fmt}, list, {"data", tone, 0x7FFFFFF0}}), "<plays>"},
      {"data size 0xFFFFFFFF", RiffFile({{"fmt ", fmt}, list, {"data", tone, 0xFFFFFFFF}}),
       "<plays>"},
      {"chunk size that wraps the offset",
       RiffFile({{"fmt ", fmt}, {"JUNK", {}, 0xFFFFFFF8}, {"data", tone}}), ""},
      {"format chunk size that wraps the offset",
       RiffFile({{"fmt ", fmt, 0xFFFFFFFE}, list, {"data", tone}}), ""},
      {"rate 0", RiffFile({{"fmt ", RawFmt(1, 2, 0, 4, 16)}, list, {"data", tone}}), ""},
      {"rate 4294967295",
       RiffFile({{"fmt ", RawFmt(1, 2, 0xFFFFFFFF, 4, 16)}, list, {"data", tone}}), ""},
      {"0 channels", RiffFile({{"fmt ", RawFmt(1, 0, 44100, 0, 16)}, list, {"data", tone}}), ""},
      {"65535 channels",
       RiffFile({{"fmt ", RawFmt(1, 65535, 44100, 65534, 16)}, list, {"data", tone}}), ""},
      // The frame size follows from the channels and bits.
      {"block align 0", RiffFile({{"fmt ", RawFmt(1, 2, 44100, 0, 16)}, list, {"data", tone}}),
       "<either>"},
      {"6 channels",
       RiffFile({{"fmt ", RawFmt(1, 6, 44100, 12, 16)}, list, {"data", Bytes(12 * 441, 0)}}),
       "it has 6 channels; only mono and stereo samples play"},
      {"a MIDI file",
       {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0, 0x60},
       "it is a MIDI file: it holds notes to play, not a recording of sound"},
      {"text", Bytes(200, 'x'), "it is not an audio file"},
      {"no format chunk", RiffFile({list, {"data", tone}}), ""},
      {"a data chunk of 0 bytes", RiffFile({{"fmt ", fmt}, list, {"data", {}}}), ""},
  };

  // 100000 empty chunks between the format and the data.
  {
    std::vector<Chunk> chunks = {{"fmt ", fmt}};
    for (int i = 0; i < 100000; ++i) chunks.push_back({"JUNK", {}});
    chunks.push_back({"data", tone});
    cases.push_back({"100000 empty chunks", RiffFile(chunks), ""});
    cases.back().outcome = "<either>";
  }
  // A FLAC file cut off in its middle: what was there plays.
  {
    const std::string wav = folder + "/hostile-source.wav";
    const std::string flac = folder + "/hostile.flac";
    std::string error;
    Bytes whole;
    if (testsupport::WriteFileBytes(
            wav,
            testsupport::CanonicalWav(cd, testsupport::SineStereo16(1000, 44100, 44100, 0.5))) &&
        enginetest::RunProgram({"flac", "-s", "-f", "-o", flac, wav}, &error)) {
      whole = ReadFile(flac);
    }
    cases.push_back(
        {"FLAC cut off in its middle",
         Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(whole.size() / 2)),
         "<plays>"});
    cases.push_back(
        {"FLAC cut off inside its header",
         Bytes(whole.begin(), whole.begin() + std::min<std::ptrdiff_t>(
                                                  30, static_cast<std::ptrdiff_t>(whole.size()))),
         ""});
    // STREAMINFO's total samples (36 bits from byte 8 + 4 + 13.5 of the file) made huge.
    Bytes lying = whole;
    if (lying.size() > 26) {
      lying[21] = static_cast<uint8_t>(lying[21] | 0x0F);
      for (int i = 22; i < 26; ++i) lying[static_cast<size_t>(i)] = 0xFF;
    }
    cases.push_back({"FLAC whose header promises 2^36 samples", lying, "<either>"});
  }
  // An AIFF whose frame count runs far past the file.
  {
    Bytes aiff;
    const auto text = [&aiff](const char* t) { aiff.insert(aiff.end(), t, t + 4); };
    const auto be = [&aiff](uint64_t v, int bytes) {
      for (int i = bytes - 1; i >= 0; --i) aiff.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    text("FORM");
    be(0, 4);
    text("AIFF");
    text("COMM");
    be(18, 4);
    be(2, 2);
    be(0x7FFFFFFF, 4);  // frames
    be(16, 2);
    for (int b : {0x40, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0, 0})
      aiff.push_back(static_cast<uint8_t>(b));
    text("SSND");
    be(0x7FFFFFFF, 4);
    be(0, 8);
    for (uint8_t b : tone) aiff.push_back(b);
    cases.push_back({"AIFF whose frame count runs past the end", aiff, "<either>"});
  }
  return cases;
}

using HostileFiles = EngineFixture;

// Each file ends in a clear refusal (naming the path, with a reason) or in a sample that plays,
// and the slot's old sample stays whenever the file is refused.
TEST_F(HostileFiles, EndInAClearRefusalOrAPlayingSample) {
  for (const HostileCase& c : HostileCases(dir.Path())) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.bytes.empty() && c.name.find("FLAC") != std::string::npos)
        << "flac is not installed (scripts/install-deps.sh installs it)";
    sound::SoundBuffer* old = LoadTone(Slot, 440, 2205, "old.wav");
    ASSERT_NE(old, nullptr);
    old->Play(0, 0, sound::DSBPLAY_LOOPING);
    released.clear();
    const std::string path = Write("hostile.bin", c.bytes);

    // The load runs beside a watchdog: a file that makes it hang fails here instead of holding
    // up the whole run. The time each took is printed.
    const auto start = std::chrono::steady_clock::now();
    std::string raised;
    auto load = std::async(std::launch::async, [&]() {
      try {
        engine->LoadWaveIntoSlot(path, Slot);
      } catch (const core::AppError& e) {
        raised = e.what();
      }
    });
    if (load.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "the load hangs";
      std::quick_exit(1);  // the engine is in use by the hung load: nothing can be checked
    }
    load.get();
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf("  %-68s %7.1f ms  %s\n", c.name.c_str(), ms,
                raised.empty() ? "plays" : raised.substr(raised.find(": ") + 2).c_str());

    if (raised.empty()) {
      EXPECT_NE(c.outcome, "") << "taken, but it must be refused";
      sound::SoundBuffer* now = engine->SlotBuffer(Slot);
      ASSERT_NE(now, nullptr);
      EXPECT_NE(now, old);
      EXPECT_EQ(std::count(released.begin(), released.end(), old), 1);
      now->Play(0, 0, sound::DSBPLAY_LOOPING);
      RenderLeft(4410);
    } else {
      EXPECT_NE(c.outcome, "<plays>") << raised;
      const std::string prefix = "Cannot load file " + path + ": ";
      ASSERT_EQ(raised.rfind(prefix, 0), 0u) << raised;
      const std::string reason = raised.substr(prefix.size());
      EXPECT_GT(reason.size(), 8u);
      if (c.outcome.rfind("it ", 0) == 0) {
        EXPECT_EQ(reason, c.outcome);
      }
      EXPECT_EQ(engine->SlotBuffer(Slot), old);
      EXPECT_TRUE(released.empty());
      uint32_t status = 0;
      old->GetStatus(&status);
      EXPECT_NE(status & sound::DSBSTATUS_PLAYING, 0u);
    }
  }
}

// A FLAC file cut off in its middle plays the part that was there, and its length is that part's.
TEST_F(HostileFiles, ACutOffFlacPlaysWhatWasThere) {
  const std::string wav = dir.File("source.wav");
  const std::string flac = dir.File("cut.flac");
  ASSERT_TRUE(testsupport::WriteFileBytes(
      wav, testsupport::CanonicalWav({}, testsupport::SineStereo16(1000, 44100, 4 * 44100, 0.5))));
  std::string error;
  ASSERT_TRUE(enginetest::RunProgram({"flac", "-s", "-f", "-o", flac, wav}, &error)) << error;
  const Bytes whole = ReadFile(flac);
  const std::string cut =
      Write("half.flac",
            Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(whole.size() / 2)));
  engine->LoadWaveIntoSlot(cut, Slot);
  sound::SoundBuffer* buffer = engine->SlotBuffer(Slot);
  ASSERT_NE(buffer, nullptr);
  // About half of the four seconds, in whole FLAC blocks.
  EXPECT_GT(engine->LoadedFrames, 44100u);
  EXPECT_LT(engine->LoadedFrames, 3u * 44100u);
  EXPECT_EQ(buffer->Size(), engine->LoadedFrames * 4);
  buffer->Play(0, 0, sound::DSBPLAY_LOOPING);
  const std::vector<float> left = RenderLeft(44100);
  EXPECT_NEAR(testsupport::DominantFrequency(left, 44100), 1000.0, 1.0);
  EXPECT_NEAR(testsupport::RmsDbfs(left), -9.03, 0.3);
}

}  // namespace
