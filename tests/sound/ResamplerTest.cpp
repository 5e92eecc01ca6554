// The band-limited resampler as heard: images and aliases of resampled tones, the passband, loops
// of whole periods across their end, and the step down to the cubic when the output underruns
// while the renders themselves are slow.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "sound/render/Simd.h"
#include "sound/surface/DeviceImpl.h"
#include "sound/surface/SoundDevice.h"
#include "tests/sound/SoundTestKit.h"
#include "tests/support/ToneAnalysis.h"

namespace {

using namespace sound;
using soundtest::Filled;
using soundtest::Format;
using soundtest::Offline;
using soundtest::Render;
using soundtest::Side;

constexpr uint32_t kDeviceRate = 48000;
constexpr uint32_t kSourceRate = 44100;
constexpr double kAmplitude = 0.5;
constexpr uint32_t kSettle = 4096;
constexpr uint32_t kAnalysed = 32768;  // a power of two: the analysis needs no padding

// One second of a 16-bit stereo sine at 44100 Hz: whole periods of an integral frequency.
std::vector<uint8_t> Sine(double frequency, uint32_t frames = kSourceRate,
                          double periodFrames = 0) {
  std::vector<int16_t> pcm(2 * std::size_t{frames});
  for (uint32_t i = 0; i < frames; ++i) {
    const double phase = periodFrames > 0 ? i / periodFrames : frequency * i / kSourceRate;
    const auto v =
        static_cast<int16_t>(std::lround(kAmplitude * 32767 * std::sin(2 * M_PI * phase)));
    pcm[2 * i] = v;
    pcm[2 * i + 1] = v;
  }
  return soundtest::Pcm16(pcm);
}

// The left side of a loop played at `rate`, past its fade-in and the settling of the filter.
std::vector<float> Played(SoundDevice& device, const std::vector<uint8_t>& pcm, uint32_t rate) {
  soundtest::BufferPtr buffer = Filled(device, Format(WAVE_FORMAT_PCM, 16, 2, kSourceRate), pcm);
  EXPECT_NE(buffer, nullptr);
  if (buffer == nullptr) return {};
  buffer->SetFrequency(rate);
  buffer->Play(0, 0, DSBPLAY_LOOPING);
  Render(device, kSettle);
  std::vector<float> left = Side(Render(device, kAnalysed), 0);
  return left;
}

// ---- Images and aliases ------------------------------------------------------------------------

struct AliasCase {
  const char* name;
  double tone;
  double ratio;
};

class ResamplerAlias : public ::testing::TestWithParam<AliasCase> {};

TEST_P(ResamplerAlias, EverythingButTheToneIsEightyDecibelsDown) {
  const AliasCase& c = GetParam();
  const auto rate = static_cast<uint32_t>(std::lround(kSourceRate * c.ratio));
  const double heard = c.tone * c.ratio;
  for (SimdPath path : soundtest::SupportedPaths()) {
    SetSimdPath(path);
    auto device = Offline(kDeviceRate);
    const std::vector<float> left = Played(*device, Sine(c.tone), rate);
    if (heard < kDeviceRate / 2.0) {
      // Images of the source's spectrum and anything folded back, against the tone.
      EXPECT_LE(testsupport::EnergyOutsideToneDb(left, kDeviceRate, heard), -80.0)
          << SimdPathName(path);
    } else {
      // Pitched above the output's Nyquist: the tone itself must vanish, not fold back. (The
      // filter's transition band straddles the Nyquist: what lands between it and 0.59 of the
      // output rate folds back above 0.41 of it, above 19.7 kHz at 48 kHz; the cases here land
      // beyond.)
      EXPECT_LE(testsupport::ResidualEnergyDb(left, kAmplitude), -80.0) << SimdPathName(path);
    }
  }
  SetSimdEnabled(true);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ResamplerAlias,
    ::testing::Values(AliasCase{"Tone1kHalf", 1000, 0.5}, AliasCase{"Tone1kSame", 1000, 1.0},
                      AliasCase{"Tone1kDouble", 1000, 2.0}, AliasCase{"Tone10kHalf", 10000, 0.5},
                      AliasCase{"Tone10kSame", 10000, 1.0}, AliasCase{"Tone10kDouble", 10000, 2.0},
                      AliasCase{"Tone15kHalf", 15000, 0.5}, AliasCase{"Tone15kSame", 15000, 1.0},
                      AliasCase{"Tone15kDoubleAboveNyquist", 15000, 2.0},
                      AliasCase{"Tone8kUpByThreeSevenAboveNyquist", 8000, 3.7}),
    [](const ::testing::TestParamInfo<AliasCase>& p) { return std::string(p.param.name); });

// The same bound for every sample format and channel count: each is brought to float and goes
// through the same loops. 8-bit samples carry their own rounding (some 50 dB down) into the
// output; for them the bound is the sample's own floor, which the resampler must not raise.
struct FormatAliasCase {
  const char* name;
  uint16_t tag;
  uint16_t bits;
  uint16_t channels;
};

// One second of a sine stored in a format (both sides alike when stereo), and the stored values
// of its first channel as float.
std::vector<uint8_t> SineIn(const FormatAliasCase& f, double frequency,
                            std::vector<float>* stored) {
  std::vector<uint8_t> bytes;
  for (uint32_t i = 0; i < kSourceRate; ++i) {
    const double v = kAmplitude * std::sin(2 * M_PI * frequency * i / kSourceRate);
    float value = static_cast<float>(v);
    for (uint16_t c = 0; c < f.channels; ++c) {
      if (f.tag == WAVE_FORMAT_IEEE_FLOAT) {
        uint8_t b[4];
        std::memcpy(b, &value, 4);
        bytes.insert(bytes.end(), b, b + 4);
        continue;
      }
      const double full = std::ldexp(1.0, f.bits - 1);
      const int64_t q = std::llround(v * full);
      value = static_cast<float>(static_cast<double>(q) / full);
      const int64_t word = f.bits == 8 ? q + 128 : q;  // 8-bit samples are unsigned
      for (int k = 0; k < f.bits / 8; ++k) bytes.push_back(static_cast<uint8_t>(word >> (8 * k)));
    }
    stored->push_back(value);
  }
  return bytes;
}

class ResamplerAliasFormats : public ::testing::TestWithParam<FormatAliasCase> {};

TEST_P(ResamplerAliasFormats, EverythingButTheToneIsEightyDecibelsDown) {
  const FormatAliasCase& f = GetParam();
  const AliasCase tones[] = {{"Tone15kHalf", 15000, 0.5},
                             {"Tone10kSame", 10000, 1.0},
                             {"Tone1kDouble", 1000, 2.0},
                             {"Tone15kDoubleAboveNyquist", 15000, 2.0}};
  for (const AliasCase& c : tones) {
    std::vector<float> stored;
    const std::vector<uint8_t> bytes = SineIn(f, c.tone, &stored);
    stored.resize(kAnalysed);
    const double floor = testsupport::EnergyOutsideToneDb(stored, kSourceRate, c.tone);
    const double bound = f.bits == 8 ? floor + 1.0 : -80.0;
    if (f.bits == 8) {
      EXPECT_GT(floor, -60.0) << "the 8-bit floor is what bounds it";
    }
    const auto rate = static_cast<uint32_t>(std::lround(kSourceRate * c.ratio));
    const double heard = c.tone * c.ratio;
    for (SimdPath path : soundtest::SupportedPaths()) {
      SetSimdPath(path);
      auto device = Offline(kDeviceRate);
      soundtest::BufferPtr buffer =
          Filled(*device, Format(f.tag, f.bits, f.channels, kSourceRate), bytes);
      ASSERT_NE(buffer, nullptr);
      buffer->SetFrequency(rate);
      buffer->Play(0, 0, DSBPLAY_LOOPING);
      Render(*device, kSettle);
      const std::vector<float> left = Side(Render(*device, kAnalysed), 0);
      const double measured = heard < kDeviceRate / 2.0
                                  ? testsupport::EnergyOutsideToneDb(left, kDeviceRate, heard)
                                  : testsupport::ResidualEnergyDb(left, kAmplitude);
      EXPECT_LE(measured, bound) << c.name << " with " << SimdPathName(path);
    }
  }
  SetSimdEnabled(true);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ResamplerAliasFormats,
    ::testing::Values(FormatAliasCase{"U8Mono", WAVE_FORMAT_PCM, 8, 1},
                      FormatAliasCase{"U8Stereo", WAVE_FORMAT_PCM, 8, 2},
                      FormatAliasCase{"S16Mono", WAVE_FORMAT_PCM, 16, 1},
                      FormatAliasCase{"S24Mono", WAVE_FORMAT_PCM, 24, 1},
                      FormatAliasCase{"S24Stereo", WAVE_FORMAT_PCM, 24, 2},
                      FormatAliasCase{"S32Mono", WAVE_FORMAT_PCM, 32, 1},
                      FormatAliasCase{"S32Stereo", WAVE_FORMAT_PCM, 32, 2},
                      FormatAliasCase{"F32Mono", WAVE_FORMAT_IEEE_FLOAT, 32, 1},
                      FormatAliasCase{"F32Stereo", WAVE_FORMAT_IEEE_FLOAT, 32, 2}),
    [](const ::testing::TestParamInfo<FormatAliasCase>& p) { return std::string(p.param.name); });

// The measure itself catches aliasing: the cubic that the mixer steps down to fails it.
TEST(ResamplerAliasMeasure, TheCubicLeavesImagesFarAboveTheBound) {
  auto device = Offline(kDeviceRate);
  static_cast<detail::DeviceImpl*>(device.Get())->SetResampling(detail::Resampling::Cubic);
  const std::vector<float> left = Played(*device, Sine(15000), kSourceRate);
  EXPECT_GT(testsupport::EnergyOutsideToneDb(left, kDeviceRate, 15000), -40.0);
}

// ---- Passband ----------------------------------------------------------------------------------

class ResamplerPassband : public ::testing::TestWithParam<double> {};

TEST_P(ResamplerPassband, LevelWithinATenthOfADecibelAtTheSourcesOwnRate) {
  const double tone = GetParam();
  const std::vector<uint8_t> pcm = Sine(tone);
  std::vector<float> input(kAnalysed);
  for (uint32_t i = 0; i < kAnalysed; ++i) {
    int16_t v;
    std::memcpy(&v, pcm.data() + 4 * i, 2);
    input[i] = static_cast<float>(v) / 32768.0f;
  }
  for (SimdPath path : soundtest::SupportedPaths()) {
    SetSimdPath(path);
    auto device = Offline(kDeviceRate);
    const std::vector<float> left = Played(*device, pcm, kSourceRate);
    EXPECT_NEAR(testsupport::RmsDbfs(left), testsupport::RmsDbfs(input), 0.1)
        << tone << " Hz with " << SimdPathName(path);
  }
  SetSimdEnabled(true);
}

INSTANTIATE_TEST_SUITE_P(Table, ResamplerPassband,
                         ::testing::Values(50.0, 1000.0, 5000.0, 10000.0, 15000.0, 17000.0,
                                           18000.0));

// ---- Loops across their end ------------------------------------------------------------------

class ResamplerLoop : public ::testing::TestWithParam<double> {};

// Three periods of 100 frames: the loop's end comes every 300 source frames. The filter reads
// across it, so the loop is one endless sine: no step, and a spectrum as clean as a long sine's.
TEST_P(ResamplerLoop, WholePeriodsCrossTheEndWithoutAStep) {
  const double ratio = GetParam();
  const auto rate = static_cast<uint32_t>(std::lround(kSourceRate * ratio));
  const double heard = rate / 100.0;
  for (SimdPath path : soundtest::SupportedPaths()) {
    SetSimdPath(path);
    auto device = Offline(kDeviceRate);
    const std::vector<float> left = Played(*device, Sine(0, 300, 100.0), rate);
    // The ideal sine's largest step, and two steps of the 16-bit source for its rounding.
    const double ownStep = kAmplitude * 2.0 * M_PI * heard / kDeviceRate;
    EXPECT_LE(soundtest::MaxStep(left), ownStep + 2.0 / 32768.0)
        << ratio << " " << SimdPathName(path);
    EXPECT_LE(testsupport::EnergyOutsideToneDb(left, kDeviceRate, heard), -80.0)
        << ratio << " " << SimdPathName(path);
  }
  SetSimdEnabled(true);
}

INSTANTIATE_TEST_SUITE_P(Table, ResamplerLoop, ::testing::Values(0.5, 1.0, 1.37, 2.0));

// ---- Stepping down while the output underruns -----------------------------------------------

// The time each render takes, as the mixer's clock sees it: every read moves the clock on by the
// injected length, so a render (read before and after it) lasts exactly that long.
std::atomic<uint64_t> gRenderNanoseconds{0};
std::atomic<uint64_t> gNow{0};
uint64_t InjectedClock() {
  return gNow.fetch_add(gRenderNanoseconds.load(std::memory_order_relaxed),
                        std::memory_order_relaxed);
}

// One 256-frame period at 48 kHz lasts 5.33 ms.
constexpr uint64_t kPeriodNanoseconds = 256ull * 1000000000ull / kDeviceRate;

struct StepDownFixture {
  soundtest::DevicePtr device = Offline(kDeviceRate);
  detail::DeviceImpl* impl = static_cast<detail::DeviceImpl*>(device.Get());
  soundtest::BufferPtr buffer;

  explicit StepDownFixture(double renderShare) {
    gRenderNanoseconds = static_cast<uint64_t>(renderShare * kPeriodNanoseconds);
    impl->SetRenderClock(&InjectedClock);
    buffer = Filled(*device, Format(WAVE_FORMAT_PCM, 16, 2, kSourceRate), Sine(15000));
    buffer->Play(0, 0, DSBPLAY_LOOPING);
  }
  // What lies outside the 15 kHz tone, in dB below it, over the next analysed stretch.
  double Outside() {
    Render(*device, kSettle);
    return testsupport::EnergyOutsideToneDb(Side(Render(*device, kAnalysed), 0), kDeviceRate,
                                            15000);
  }
};

// The renders took 84 % of their period: an underrun steps down to the cubic, for a while.
TEST(ResamplerStepDown, CubicAfterAnUnderrunWhileRendersAreSlowThenBandLimitedAgain) {
  StepDownFixture f(0.84);
  EXPECT_LE(f.Outside(), -80.0);
  EXPECT_FALSE(f.impl->SteppedDown());

  f.impl->NoteUnderrun();  // as the output's callback does, from its own thread
  EXPECT_GT(f.Outside(), -40.0);
  EXPECT_TRUE(f.impl->SteppedDown());

  // Five quiet seconds later it is back up.
  Render(*f.device, 5 * kDeviceRate);
  EXPECT_LE(f.Outside(), -80.0);
  EXPECT_FALSE(f.impl->SteppedDown());

  // Underruns again soon after: the next quiet spell must last longer (ten seconds).
  f.impl->NoteUnderrun();
  Render(*f.device, 1024);
  EXPECT_TRUE(f.impl->SteppedDown());
  Render(*f.device, 6 * kDeviceRate);
  EXPECT_TRUE(f.impl->SteppedDown());
  Render(*f.device, 5 * kDeviceRate);
  EXPECT_FALSE(f.impl->SteppedDown());
}

// The renders took a tenth of their period: underruns are the scheduler's, and the sound stays
// band-limited through them, however many come.
TEST(ResamplerStepDown, BandLimitedThroughUnderrunsWhileRendersAreFast) {
  StepDownFixture f(0.1);
  EXPECT_LE(f.Outside(), -80.0);
  for (int i = 0; i < 5; ++i) {
    f.impl->NoteUnderrun();
    EXPECT_LE(f.Outside(), -80.0) << "underrun " << i;
    EXPECT_FALSE(f.impl->SteppedDown()) << "underrun " << i;
  }
}

// One slow render a moment before the underrun is enough: the mixer looks back over the last
// quarter seconds, not only at the render just before it.
TEST(ResamplerStepDown, ASlowRenderShortlyBeforeTheUnderrunCounts) {
  StepDownFixture f(0.1);
  (void)f.Outside();
  gRenderNanoseconds = static_cast<uint64_t>(0.9 * kPeriodNanoseconds);
  Render(*f.device, 256);
  gRenderNanoseconds = static_cast<uint64_t>(0.1 * kPeriodNanoseconds);
  Render(*f.device, 256 * 10);  // 53 ms of fast renders after it
  f.impl->NoteUnderrun();
  Render(*f.device, 256);
  EXPECT_TRUE(f.impl->SteppedDown());
  // A second after the slow render it has left the window: an underrun then is the scheduler's.
  StepDownFixture g(0.1);
  (void)g.Outside();
  gRenderNanoseconds = static_cast<uint64_t>(0.9 * kPeriodNanoseconds);
  Render(*g.device, 256);
  gRenderNanoseconds = static_cast<uint64_t>(0.1 * kPeriodNanoseconds);
  Render(*g.device, kDeviceRate);
  g.impl->NoteUnderrun();
  Render(*g.device, 256);
  EXPECT_FALSE(g.impl->SteppedDown());
}

}  // namespace
