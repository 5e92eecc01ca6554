// A slot's sample in the program's units: decibels, Hz and frames, against the result-code calls
// they stand for; loads that tell the sample's facts or the reason they were refused.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/AppError.h"
#include "engine/SampleEngine.h"
#include "engine/SlotUnits.h"
#include "sound/surface/SoundDevice.h"
#include "tests/engine/EngineTestKit.h"
#include "tests/support/WavWriter.h"

namespace {

using engine::LoadRefusal;
using engine::LoadResult;
using engine::SampleEncoding;
using engine::SampleEngine;
using engine::SlotResult;
using enginetest::DeviceRate;
using enginetest::EngineFixture;
using Bytes = std::vector<uint8_t>;

// Every ordering comparison with NaN is false, so a check that only refuses values above a limit
// would let it through. The tables below require it to be refused.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// ---- The units -------------------------------------------------------------------------------

TEST(SlotUnits, LevelsInDecibelsToHundredths) {
  struct Case {
    double db = 0;
    std::optional<int32_t> hundredths;
  };
  // Levels round to the nearest hundredth: -99.996 dB becomes -10000 and -0.004 dB becomes 0.
  // Below -100 dB they stop at the floor, so -100.5 dB also gives -10000. The top is not clamped
  // in the same way: 0.01 dB is refused, not lowered to 0.
  const Case cases[] = {
      {0.0, 0},
      {-0.01, -1},
      {-6.0, -600},
      {-31.99, -3199},
      {-32.0, -3200},
      {-99.99, -9999},
      {-100.0, -10000},
      {-100.5, -10000},
      {-99.996, -10000},
      {-0.004, 0},
      {engine::SilentDb, -10000},
      {0.01, std::nullopt},
      {std::numeric_limits<double>::infinity(), std::nullopt},
      {NaN, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.db);
    EXPECT_EQ(engine::VolumeHundredths(c.db), c.hundredths);
  }
}

TEST(SlotUnits, PansInDecibelsToHundredths) {
  struct Case {
    double db = 0;
    std::optional<int32_t> hundredths;
  };
  // Unlike a level, a pan is not clamped at either end. 100.004 would round to 10000, yet it is
  // refused, so the range has to be judged on the decibels before they are rounded.
  const Case cases[] = {
      {0.0, 0},
      {12.34, 1234},
      {-12.34, -1234},
      {100.0, 10000},
      {-100.0, -10000},
      {100.004, std::nullopt},
      {-100.01, std::nullopt},
      {NaN, std::nullopt},
      {-engine::SilentDb, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.db);
    EXPECT_EQ(engine::PanHundredths(c.db), c.hundredths);
  }
}

// The controls count whole hundredths: every one of them reaches the layer exactly, both ways.
TEST(SlotUnits, EveryWholeHundredthGoesThereAndBackExactly) {
  for (int32_t v = -10000; v <= 10000; ++v) {
    // Most hundredths have no exact binary form, so the conversion has to round and not cut off:
    // 29 / 100.0 times 100 comes out just under 29, and cutting it off would give 28.
    ASSERT_EQ(engine::PanHundredths(v / 100.0), v) << v;
    ASSERT_EQ(engine::PanHundredths(engine::PanDbOf(v)), v) << v;
    // Levels end at 0 dB, so the positive half of the range applies to pans only.
    if (v > 0) continue;
    ASSERT_EQ(engine::VolumeHundredths(v / 100.0), v) << v;
    ASSERT_EQ(engine::VolumeHundredths(engine::LevelDbOf(v)), v) << v;
  }
  // The lowest value reads back as SilentDb, while the one just above it is still an ordinary
  // level of -99.99 dB.
  EXPECT_EQ(engine::LevelDbOf(-10000), engine::SilentDb);
  EXPECT_EQ(engine::LevelDbOf(-9999), -99.99);
}

TEST(SlotUnits, FramePositionsAsBytes) {
  struct Case {
    uint32_t frame = 0;
    uint32_t frameBytes = 0;
    std::optional<uint32_t> bytes;
  };
  // The product has to fit in 32 bits. 0x3FFFFFFF x 4 is 0xFFFFFFFC, the last that fits with
  // 4-byte frames; 0x40000000 x 4 is 2^32, which would wrap to byte 0 and send the sample back to
  // its start, so there is no answer.
  const Case cases[] = {
      {0, 4, 0u},
      {10, 4, 40u},
      {10, 1, 10u},
      {0x3FFFFFFF, 4, 0xFFFFFFFCu},
      {0x40000000, 4, std::nullopt},
      {0xFFFFFFFF, 1, 0xFFFFFFFFu},
      {0xFFFFFFFF, 2, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame);
    EXPECT_EQ(engine::BytePosition(c.frame, c.frameBytes), c.bytes);
  }
}

// ---- Program units against result codes ------------------------------------------------------

// Two engines with the same sample playing in slot 0: one is steered in the program's units, the
// other through the buffer's result codes. What each device then renders must be the same sample
// for sample, and the buffers must read back alike.
struct UnitsCase {
  const char* name;
  std::function<SlotResult(SampleEngine&)> program;
  std::function<sound::HResult(sound::SoundBuffer&)> codes;
  // Holds for both sides: Done stands for DS_OK, and Refused for any other result code.
  SlotResult expected;
};

std::vector<UnitsCase> UnitsCases() {
  using sound::SoundBuffer;
  // Each entry says the same thing twice. Decibels times 100 are the layer's hundredths, so -6 dB
  // is -600, and a pan of -12.5 dB, to the left, is -1250. Positions are frames on one side and
  // bytes on the other: the tone is 16-bit stereo, 4 bytes a frame, so frame 1000 is byte 4000.
  // The tone has 4410 frames, numbered from 0, so frame 4410 is the first one past the end.
  return {
      {"level -6 dB", [](SampleEngine& e) { return e.SetLevelDb(0, -6.0); },
       [](SoundBuffer& b) { return b.SetVolume(-600); }, SlotResult::Done},
      {"level one step below the top of the volume slider",
       [](SampleEngine& e) { return e.SetLevelDb(0, -1 / 100.0); },
       [](SoundBuffer& b) { return b.SetVolume(-1); }, SlotResult::Done},
      {"level -31.99 dB", [](SampleEngine& e) { return e.SetLevelDb(0, -3199 / 100.0); },
       [](SoundBuffer& b) { return b.SetVolume(-3199); }, SlotResult::Done},
      {"silence", [](SampleEngine& e) { return e.SetLevelDb(0, engine::SilentDb); },
       [](SoundBuffer& b) { return b.SetVolume(sound::DSBVOLUME_MIN); }, SlotResult::Done},
      {"a level above full level is refused", [](SampleEngine& e) { return e.SetLevelDb(0, 1.0); },
       [](SoundBuffer& b) { return b.SetVolume(100); }, SlotResult::Refused},
      {"pan 12.5 dB to the left", [](SampleEngine& e) { return e.SetPanDb(0, -12.5); },
       [](SoundBuffer& b) { return b.SetPan(-1250); }, SlotResult::Done},
      {"pan all the way right", [](SampleEngine& e) { return e.SetPanDb(0, 100.0); },
       [](SoundBuffer& b) { return b.SetPan(10000); }, SlotResult::Done},
      {"a pan beyond the end is refused", [](SampleEngine& e) { return e.SetPanDb(0, 150.0); },
       [](SoundBuffer& b) { return b.SetPan(15000); }, SlotResult::Refused},
      {"rate 22050 Hz", [](SampleEngine& e) { return e.SetRateHz(0, 22050); },
       [](SoundBuffer& b) { return b.SetFrequency(22050); }, SlotResult::Done},
      {"rate 88200 Hz", [](SampleEngine& e) { return e.SetRateHz(0, 88200); },
       [](SoundBuffer& b) { return b.SetFrequency(88200); }, SlotResult::Done},
      {"a rate below 100 Hz is refused", [](SampleEngine& e) { return e.SetRateHz(0, 99); },
       [](SoundBuffer& b) { return b.SetFrequency(99); }, SlotResult::Refused},
      {"level, pan and rate together",
       [](SampleEngine& e) {
         // Only the last call's result is returned. A level or pan that failed here would show in
         // the rendered sound and in the values read back.
         e.SetLevelDb(0, -3.0);
         e.SetPanDb(0, 20.0);
         return e.SetRateHz(0, 48000);
       },
       [](SoundBuffer& b) {
         b.SetVolume(-300);
         b.SetPan(2000);
         return b.SetFrequency(48000);
       },
       SlotResult::Done},
      {"position frame 1000", [](SampleEngine& e) { return e.SetPositionFrame(0, 1000); },
       [](SoundBuffer& b) { return b.SetCurrentPosition(4000); }, SlotResult::Done},
      {"a position past the end is refused",
       [](SampleEngine& e) { return e.SetPositionFrame(0, 4410); },
       [](SoundBuffer& b) { return b.SetCurrentPosition(4410 * 4); }, SlotResult::Refused},
      {"stop", [](SampleEngine& e) { return e.Stop(0); }, [](SoundBuffer& b) { return b.Stop(); },
       SlotResult::Done},
  };
}

class TwoEngines : public ::testing::Test {
 protected:
  // Each engine gets an offline device of its own, so rendering one does not move the other on.
  std::unique_ptr<SampleEngine> Started() {
    auto e = std::make_unique<SampleEngine>(
        [] { return sound::SoundDevice::CreateOffline(DeviceRate); });
    e->StartSampleEngine(nullptr);
    return e;
  }

  // Renders the next frames of the engine's device as interleaved left and right samples, two
  // floats to a frame. Each call moves the playing sample on, so the two engines stay comparable
  // only while both are asked for the same frame counts in the same order.
  static std::vector<float> Render(SampleEngine& e, uint32_t frames) {
    std::vector<float> stereo(static_cast<size_t>(frames) * 2);
    e.SoundDevice->Render(stereo.data(), frames);
    return stereo;
  }

  testsupport::TempDir dir;
};

TEST_F(TwoEngines, ProgramUnitsReachTheVoiceAsTheResultCodesDo) {
  const std::string path = dir.File("tone.wav");
  ASSERT_TRUE(testsupport::WriteFileBytes(
      path, testsupport::CanonicalWav({}, testsupport::SineStereo16(441, 44100, 4410, 0.5))));

  for (const UnitsCase& c : UnitsCases()) {
    SCOPED_TRACE(c.name);
    // Both engines are new for each case, so no level, pan, rate or position carries over from the
    // case before.
    std::unique_ptr<SampleEngine> program = Started();
    std::unique_ptr<SampleEngine> codes = Started();
    ASSERT_TRUE(program->LoadSample(path, 0).Taken());
    codes->LoadWaveIntoSlot(path, 0);
    sound::SoundBuffer* buffer = codes->SlotBuffer(0);
    ASSERT_NE(buffer, nullptr);

    // The slot's Play takes no flags, and is held here against a buffer started with
    // DSBPLAY_LOOPING: a slot plays in a loop.
    ASSERT_EQ(program->Play(0), SlotResult::Done);
    ASSERT_EQ(buffer->Play(0, 0, sound::DSBPLAY_LOOPING), sound::DS_OK);
    // The two must agree before anything is changed, so that a difference further down can only
    // come from the call under test. It also puts both samples well into their sound, which
    // matters for the stop and position cases.
    EXPECT_EQ(Render(*program, 1000), Render(*codes, 1000));

    EXPECT_EQ(c.program(*program), c.expected);
    // For a refused case this asks that the buffer refuses the matching value too, whichever error
    // code it gives.
    EXPECT_EQ(c.codes(*buffer) == sound::DS_OK, c.expected == SlotResult::Done);

    // The floats are compared for exact equality, with no tolerance: both routes must have put the
    // same numbers into the voice. A refused call must therefore leave the sound unchanged on both
    // sides. The 8192 frames are more than the tone's 4410.
    const std::vector<float> heard = Render(*program, 8192);
    EXPECT_EQ(heard, Render(*codes, 8192));

    sound::SoundBuffer* programBuffer = program->SlotBuffer(0);
    // In each pair, index 0 is the engine steered in program units and index 1 the one steered by
    // result codes.
    int32_t volume[2] = {};
    int32_t pan[2] = {};
    uint32_t rate[2] = {};
    uint32_t status[2] = {};
    uint32_t position[2] = {};
    // The write position is taken only because the call reports it along with the play position;
    // it is not compared.
    uint32_t write = 0;
    sound::SoundBuffer* const both[2] = {programBuffer, buffer};
    for (int i = 0; i < 2; ++i) {
      both[i]->GetVolume(&volume[i]);
      both[i]->GetPan(&pan[i]);
      both[i]->GetFrequency(&rate[i]);
      both[i]->GetStatus(&status[i]);
      both[i]->GetCurrentPosition(&position[i], &write);
    }
    EXPECT_EQ(volume[0], volume[1]);
    EXPECT_EQ(pan[0], pan[1]);
    EXPECT_EQ(rate[0], rate[1]);
    EXPECT_EQ(status[0], status[1]);
    EXPECT_EQ(position[0], position[1]);

    // And the engine reads it back in its own units.
    const std::optional<engine::SlotState> state = program->State(0);
    ASSERT_TRUE(state.has_value());
    // Compared with the values of the other engine's buffer, not its own, so a slip made alike in
    // setting and in reading back would still show. The pan is hundredths / 100, and the position
    // is bytes / 4 for 16-bit stereo.
    EXPECT_EQ(state->levelDb, engine::LevelDbOf(volume[1]));
    EXPECT_EQ(state->panDb, pan[1] / 100.0);
    EXPECT_EQ(state->rateHz, rate[1]);
    EXPECT_EQ(state->playing, status[1] != 0);
    EXPECT_EQ(state->positionFrame, position[1] / 4);
  }
}

// ---- Empty slots and slots that do not exist -------------------------------------------------

using SlotSound = EngineFixture;

TEST_F(SlotSound, AnEmptySlotOrNoSlotAtAllCallsNothing) {
  LoadTone(3, 440, 4410, "neighbour.wav");
  ASSERT_TRUE(engine->HasSample(3));
  // Slot 4 lies right beside the loaded one, 0 is the first of the table, and -1 and MaxSlots are
  // just outside it. An empty slot and a slot that does not exist have to give the same answers.
  for (int32_t slot : {4, 0, -1, SampleEngine::MaxSlots}) {
    SCOPED_TRACE(slot);
    EXPECT_FALSE(engine->HasSample(slot));
    EXPECT_EQ(engine->SetLevelDb(slot, -6.0), SlotResult::NoSample);
    // 5 dB would be refused in a loaded slot. Here the answer must still be NoSample, so the slot
    // has to be looked up before the value is judged.
    EXPECT_EQ(engine->SetLevelDb(slot, 5.0), SlotResult::NoSample) << "emptiness comes first";
    EXPECT_EQ(engine->SetPanDb(slot, 10.0), SlotResult::NoSample);
    EXPECT_EQ(engine->SetRateHz(slot, 22050), SlotResult::NoSample);
    EXPECT_EQ(engine->Play(slot), SlotResult::NoSample);
    EXPECT_EQ(engine->Stop(slot), SlotResult::NoSample);
    EXPECT_EQ(engine->SetPositionFrame(slot, 0), SlotResult::NoSample);
    EXPECT_FALSE(engine->State(slot).has_value());
    EXPECT_FALSE(engine->Facts(slot).has_value());
  }
  // The neighbour heard nothing of it.
  const std::optional<engine::SlotState> neighbour = engine->State(3);
  ASSERT_TRUE(neighbour.has_value());
  EXPECT_FALSE(neighbour->playing);
  // These are the values a newly loaded sample starts with: full level, centred, at its file's own
  // rate.
  EXPECT_EQ(neighbour->levelDb, 0.0);
  EXPECT_EQ(neighbour->panDb, 0.0);
  EXPECT_EQ(neighbour->rateHz, 44100u);
  EXPECT_TRUE(released.empty());
}

// Play, stop and position in frames: a stopped sample keeps its frame, and plays on from it.
TEST_F(SlotSound, StopKeepsTheFrameAndPlayGoesOnFromIt) {
  // One second of sound is far more than the test renders, so the position does not loop round and
  // later frames always have higher numbers.
  LoadTone(1, 441, 44100, "tone.wav");
  ASSERT_EQ(engine->Play(1), SlotResult::Done);
  RenderLeft(4410);
  ASSERT_EQ(engine->Stop(1), SlotResult::Done);
  RenderLeft(1024);  // the stop's fade
  // Read only once the fade has been rendered, because the sample may still move on during it.
  // That is why the stopped frame is only required to be at least 4410, not equal to it.
  const uint32_t stoppedAt = engine->State(1)->positionFrame;
  EXPECT_GE(stoppedAt, 4410u);
  // Rendering goes on while the sample is stopped, to show that its position stands still although
  // the device's time passes.
  RenderLeft(4410);
  EXPECT_EQ(engine->State(1)->positionFrame, stoppedAt);
  EXPECT_FALSE(engine->State(1)->playing);

  ASSERT_EQ(engine->SetPositionFrame(1, 0), SlotResult::Done);
  // The new position has to read back at once, with nothing rendered in between and the sample
  // still stopped.
  EXPECT_EQ(engine->State(1)->positionFrame, 0u);
  ASSERT_EQ(engine->Play(1), SlotResult::Done);
  RenderLeft(441);
  EXPECT_TRUE(engine->State(1)->playing);
  // At least 441 shows that the sample moved on by what was rendered; less than stoppedAt shows
  // that it started from the frame set, not from where it had stopped.
  EXPECT_GE(engine->State(1)->positionFrame, 441u);
  EXPECT_LT(engine->State(1)->positionFrame, stoppedAt);
}

// ---- Loads that tell what they took, or why not ---------------------------------------------

Bytes SineMono8(uint32_t rate, uint32_t frames) {
  Bytes out(frames);
  for (uint32_t i = 0; i < frames; ++i) {
    // 8-bit WAV samples are unsigned with silence at 128. An amplitude of 100 keeps them within 28
    // to 228, so the cast to a byte cannot wrap.
    out[i] =
        static_cast<uint8_t>(std::lround(128.0 + 100.0 * std::sin(2 * M_PI * 441.0 * i / rate)));
  }
  return out;
}

// One running index goes through both channels, so left and right are neighbouring points of the
// same sine and not two equal tones. The load test reads only the facts and does not listen to it.
Bytes FloatStereo(uint32_t frames) {
  Bytes out;
  for (uint32_t i = 0; i < frames * 2; ++i) {
    const float x = 0.25f * static_cast<float>(std::sin(0.01 * i));
    uint32_t bits;
    // Copies the float's bit pattern, since PutLe writes integers; a plain conversion would turn
    // every value here, at most 0.25 in size, into 0.
    std::memcpy(&bits, &x, 4);
    testsupport::PutLe(out, bits, 4);
  }
  return out;
}

TEST_F(SlotSound, ALoadTellsTheFactsOfTheSampleItTook) {
  testsupport::WavSpec mono8;
  mono8.channels = 1;
  mono8.sampleRate = 22050;
  mono8.bitsPerSample = 8;
  testsupport::WavSpec float32;
  float32.formatTag = sound::WAVE_FORMAT_IEEE_FLOAT;
  float32.sampleRate = 48000;
  float32.bitsPerSample = 32;
  struct Case {
    const char* name;
    Bytes bytes;
    engine::SampleFacts facts;
  };
  // The last two facts are the frames and the data bytes, which follow from each other: 4410
  // frames x 2 channels x 2 bytes = 17640, 2205 x 1 x 1 = 2205, and 480 x 2 x 4 = 3840.
  const Case cases[] = {
      {"16-bit stereo 44100 Hz",
       testsupport::CanonicalWav({}, testsupport::SineStereo16(441, 44100, 4410, 0.5)),
       {44100, 2, 16, SampleEncoding::SignedInteger, 4410, 17640}},
      {"8-bit mono 22050 Hz",
       testsupport::CanonicalWav(mono8, SineMono8(22050, 2205)),
       {22050, 1, 8, SampleEncoding::UnsignedInteger, 2205, 2205}},
      {"float stereo 48000 Hz",
       testsupport::CanonicalWav(float32, FloatStereo(480)),
       {48000, 2, 32, SampleEncoding::Float, 480, 3840}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case loads into slot 6, so from the second one on the load replaces a sample of
    // another format, and nothing of the old facts may remain.
    const LoadResult result = engine->LoadSample(Write("taken.wav", c.bytes), 6);
    ASSERT_TRUE(result.Taken()) << result.message;
    EXPECT_EQ(result.refusal, LoadRefusal::None);
    EXPECT_EQ(result.message, "");
    // Checks the facts twice: as the load returned them, and as the slot reports them afterwards.
    // The optional may be read because the load was asserted as taken just above.
    for (const engine::SampleFacts& facts : {result.facts, *engine->Facts(6)}) {
      EXPECT_EQ(facts.rateHz, c.facts.rateHz);
      EXPECT_EQ(facts.channels, c.facts.channels);
      EXPECT_EQ(facts.bitsPerSample, c.facts.bitsPerSample);
      EXPECT_EQ(facts.encoding, c.facts.encoding);
      EXPECT_EQ(facts.frames, c.facts.frames);
      EXPECT_EQ(facts.dataBytes, c.facts.dataBytes);
    }
    // The engine's load records are those of the file taken, as LoadWaveIntoSlot leaves them.
    EXPECT_EQ(engine->LoadedDataSize, c.facts.dataBytes);
    EXPECT_EQ(engine->LoadedFrames, c.facts.frames);
    EXPECT_EQ(engine->State(6)->rateHz, c.facts.rateHz) << "a new sample plays at its own rate";
    EXPECT_FALSE(engine->State(6)->playing);
  }
}

// Each refusal names its reason, leaves the slot's sample as it was, and carries the very text
// that LoadWaveIntoSlot raises for the same file.
TEST_F(SlotSound, ALoadThatIsRefusedSaysWhyAndLeavesTheSlotAlone) {
  struct Case {
    const char* name;
    std::string path;
    int32_t slot;
    LoadRefusal refusal;
    std::string reason;
  };
  const std::string textFile = Write("notes.wav", Bytes{'h', 'e', 'l', 'l', 'o', '\n'});
  const std::string noData = Write("empty.wav", testsupport::CanonicalWav({}, {}));
  testsupport::WavSpec adpcm;
  // Two channels of 4 bits make 8 bits, which is the 1-byte frame named in the reason below. The
  // data itself is an ordinary 16-bit sine; the refusal is about the format alone.
  adpcm.formatTag = 2;
  adpcm.bitsPerSample = 4;
  const std::string badFormat =
      Write("adpcm.wav",
            testsupport::CanonicalWav(adpcm, testsupport::SineStereo16(440, 44100, 441, 0.5)));
  // With a file that would load, the slot number is the only thing left to refuse.
  const std::string good = Write(
      "good.wav", testsupport::CanonicalWav({}, testsupport::SineStereo16(440, 44100, 441, 0.5)));
  // A file that cannot be opened gives an empty reason: its refusal code and message say it all.
  const Case cases[] = {
      {"a path with no file", dir.File("missing.wav"), 2, LoadRefusal::CannotOpen, ""},
      {"a folder", dir.Path(), 2, LoadRefusal::CannotOpen, ""},
      {"a short text file", textFile, 2, LoadRefusal::NotTaken, "it is not an audio file"},
      {"no sample data", noData, 2, LoadRefusal::NotTaken, "it holds no sample data"},
      {"a format the output cannot play", badFormat, 2, LoadRefusal::NotTaken,
       "the sound output cannot play its format (format tag 2, 2 channels, 4 bits, 44100 Hz, "
       "1-byte frames)"},
      {"a slot below the tables", good, -1, LoadRefusal::NoSuchSlot, "there is no sample slot -1"},
      {"a slot past the tables", good, SampleEngine::MaxSlots, LoadRefusal::NoSuchSlot,
       "there is no sample slot 10240"},
  };

  sound::SoundBuffer* old = LoadTone(2, 440, 2205, "old.wav");
  ASSERT_NE(old, nullptr);
  // The old sample has 2205 frames of 4 bytes, 8820 bytes. This fixes the value that must still
  // stand after each refused load.
  ASSERT_EQ(engine->LoadedDataSize, 8820u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LoadResult result = engine->LoadSample(c.path, c.slot);
    EXPECT_FALSE(result.Taken());
    EXPECT_EQ(result.refusal, c.refusal);
    EXPECT_EQ(result.reason, c.reason);
    // There are two forms of message: a file that could not be opened is named without a reason,
    // while the others add the reason after a colon, a wrong slot number included.
    const std::string expected = c.refusal == LoadRefusal::CannotOpen
                                     ? "Cannot open file " + c.path
                                     : "Cannot load file " + c.path + ": " + c.reason;
    EXPECT_EQ(result.message, expected);
    EXPECT_EQ(engine->SlotBuffer(2), old);
    EXPECT_EQ(engine->LoadedDataSize, 8820u);
    EXPECT_TRUE(released.empty());

    if (c.refusal == LoadRefusal::NoSuchSlot) continue;  // LoadWaveIntoSlot ignores such slots
    // Stays empty if nothing is raised, so a load that wrongly succeeds fails the comparison
    // below. What this second load does to the old sample is caught by the next case's checks, as
    // the cases that reach this point all have another one after them.
    std::string raised;
    try {
      engine->LoadWaveIntoSlot(c.path, c.slot);
    } catch (const core::AppError& e) {
      raised = e.what();
    }
    EXPECT_EQ(raised, result.message);
  }
}

}  // namespace
