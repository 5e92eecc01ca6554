// Voices pitched up read band-limited copies of their samples: every band of the ladder keeps the
// output's band and removes what would fold back, a sweep of the pitch across the ladder plays
// what an ideal resampler would, and moving from one copy to the next makes no click.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "sound/render/BandCopies.h"
#include "sound/render/Simd.h"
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
constexpr uint32_t kAnalysed = 32768;

struct Tone {
  double hz;  // at the sample's rate; whole periods in the one-second loop
  double amplitude;
};

// One second of 16-bit stereo at 44100 Hz holding the tones, both sides alike.
std::vector<uint8_t> Tones(const std::vector<Tone>& tones) {
  std::vector<int16_t> pcm(2 * std::size_t{kSourceRate});
  for (uint32_t i = 0; i < kSourceRate; ++i) {
    double v = 0.0;
    for (const Tone& t : tones) v += t.amplitude * std::sin(2 * M_PI * t.hz * i / kSourceRate);
    pcm[2 * i] = pcm[2 * i + 1] = static_cast<int16_t>(std::lround(v * 32767.0));
  }
  return soundtest::Pcm16(pcm);
}

// The step the mixer plays a rate at, 32.32 fixed point (as a buffer's rate is turned into one).
uint64_t StepOf(uint32_t rate) {
  return ((uint64_t{rate} << 32) + kDeviceRate / 2) / kDeviceRate;
}

// ---- Every band of the ladder -----------------------------------------------------------------

// Steps in each copy's band, near their edges, and the stretched filter's steps below and above
// the ladder.
class BandLadder : public ::testing::TestWithParam<double> {};

TEST_P(BandLadder, KeepsTheBandAndRemovesWhatWouldFoldBack) {
  const double step = GetParam();
  const auto rate = static_cast<uint32_t>(std::lround(step * kDeviceRate));
  const double toHeard = static_cast<double>(rate) / kSourceRate;
  // A tone heard at 0.385 of the output's rate (18.5 kHz): inside the band every step keeps.
  const double kept = std::round(0.385 * kDeviceRate / toHeard);
  // A tone heard at 0.62 of it, above the Nyquist: it would fold back to 18.2 kHz.
  const double removed = std::round(0.62 * kDeviceRate / toHeard);
  const std::vector<uint8_t> keptPcm = Tones({{kept, 0.5}});
  std::vector<float> input(kAnalysed);
  for (uint32_t i = 0; i < kAnalysed; ++i) {
    int16_t v;
    std::memcpy(&v, keptPcm.data() + 4 * std::size_t{i}, 2);
    input[i] = static_cast<float>(v) / 32768.0f;
  }
  for (SimdPath path : soundtest::SupportedPaths()) {
    SetSimdPath(path);
    auto device = Offline(kDeviceRate);
    soundtest::BufferPtr buffer =
        Filled(*device, Format(WAVE_FORMAT_PCM, 16, 2, kSourceRate), keptPcm);
    ASSERT_NE(buffer, nullptr);
    buffer->SetFrequency(rate);
    buffer->Play(0, 0, DSBPLAY_LOOPING);
    Render(*device, 4096);
    const std::vector<float> left = Side(Render(*device, kAnalysed), 0);
    EXPECT_NEAR(testsupport::RmsDbfs(left), testsupport::RmsDbfs(input), 0.1)
        << "step " << step << " with " << SimdPathName(path);
    EXPECT_LE(testsupport::EnergyOutsideToneDb(left, kDeviceRate, kept * toHeard), -80.0)
        << "step " << step << " with " << SimdPathName(path);

    if (removed >= kSourceRate / 2.0) continue;  // not a tone the sample can hold
    auto second = Offline(kDeviceRate);
    soundtest::BufferPtr high =
        Filled(*second, Format(WAVE_FORMAT_PCM, 16, 2, kSourceRate), Tones({{removed, 0.5}}));
    ASSERT_NE(high, nullptr);
    high->SetFrequency(rate);
    high->Play(0, 0, DSBPLAY_LOOPING);
    Render(*second, 4096);
    const std::vector<float> folded = Side(Render(*second, kAnalysed), 0);
    EXPECT_LE(testsupport::ResidualEnergyDb(folded, 0.5), -80.0)
        << "step " << step << " with " << SimdPathName(path);
  }
  SetSimdEnabled(true);
}

INSTANTIATE_TEST_SUITE_P(Table, BandLadder,
                         ::testing::Values(1.05, 1.13, 1.3, 1.45, 1.49, 1.7, 1.87, 1.91, 2.2, 2.43,
                                           2.6),
                         [](const ::testing::TestParamInfo<double>& p) {
                           std::string name = "Step" + std::to_string(p.param);
                           name.erase(name.find_last_not_of('0') + 1);
                           for (char& c : name) {
                             if (c == '.') c = '_';
                           }
                           return name;
                         });

// ---- Written in pieces ---------------------------------------------------------------------

// Writes `bytes` at `offset` through one Lock and Unlock (two regions where it wraps past the end).
void WriteAt(SoundBuffer& buffer, uint32_t offset, const std::vector<uint8_t>& bytes) {
  void* a1 = nullptr;
  void* a2 = nullptr;
  uint32_t b1 = 0;
  uint32_t b2 = 0;
  ASSERT_EQ(buffer.Lock(offset, static_cast<uint32_t>(bytes.size()), &a1, &b1, &a2, &b2, 0), DS_OK);
  std::memcpy(a1, bytes.data(), b1);
  if (a2 != nullptr) std::memcpy(a2, bytes.data() + b1, b2);
  buffer.Unlock(a1, b1, a2, b2);
}

// A buffer rewritten piece by piece, one piece wrapping past its end, plays at every band what
// the same sound written at once plays: each write remakes the copies around it, across the
// loop's end too.
TEST(BandCopiesWritten, PiecesPlayAsTheWholeDoes) {
  const std::vector<uint8_t> sound = Tones({{440.0, 0.3}, {9000.0, 0.2}});
  const std::vector<uint8_t> other = Tones({{3000.0, 0.5}});
  const auto bytes = static_cast<uint32_t>(sound.size());
  for (double step : {1.3, 1.7, 2.2}) {
    const auto rate = static_cast<uint32_t>(std::lround(step * kDeviceRate));
    std::vector<float> played[2];
    for (int pieces = 0; pieces < 2; ++pieces) {
      auto device = Offline(kDeviceRate);
      soundtest::BufferPtr buffer =
          Filled(*device, Format(WAVE_FORMAT_PCM, 16, 2, kSourceRate), pieces ? other : sound);
      ASSERT_NE(buffer, nullptr);
      if (pieces) {
        // Frames 1000 to 30000, then 30000 on across the end to frame 1000.
        const uint32_t a = 1000 * 4;
        const uint32_t b = 30000 * 4;
        WriteAt(*buffer, a, std::vector<uint8_t>(sound.begin() + a, sound.begin() + b));
        std::vector<uint8_t> wrapped(sound.begin() + b, sound.end());
        wrapped.insert(wrapped.end(), sound.begin(), sound.begin() + a);
        WriteAt(*buffer, b, wrapped);
      }
      buffer->SetFrequency(rate);
      buffer->Play(0, 0, DSBPLAY_LOOPING);
      played[pieces] = Render(*device, 3 * kSourceRate);
    }
    ASSERT_EQ(played[0].size(), played[1].size());
    float worst = 0.0f;
    for (std::size_t i = 0; i < played[0].size(); ++i) {
      worst = std::max(worst, std::fabs(played[0][i] - played[1][i]));
    }
    EXPECT_LE(worst, 1e-6f) << "step " << step << " over " << bytes << " bytes";
  }
}

// ---- Across the ladder's boundaries
// --------------------------------------------------------------

constexpr uint32_t kSweepBlock = 128;

// The rates of a sweep, one per block: from `low` to `high` times the output's rate
// geometrically over `blocks` blocks, and back down the same way.
std::vector<uint32_t> SweepRates(double low, double high, uint32_t blocks) {
  std::vector<uint32_t> rates;
  for (uint32_t b = 0; b < 2 * blocks; ++b) {
    const double x = b < blocks ? b / static_cast<double>(blocks - 1)
                                : (2 * blocks - 1 - b) / static_cast<double>(blocks - 1);
    rates.push_back(
        static_cast<uint32_t>(std::lround(kDeviceRate * low * std::pow(high / low, x))));
  }
  return rates;
}

// Tones well inside every band sound the same from the sample and from every copy: a sweep across
// all of the ladder's boundaries, up and down, plays them exactly where an ideal resampler would,
// however the mixer moves between copies.
TEST(BandSweep, PlaysWhatAnIdealResamplerWouldAcrossEveryBoundary) {
  const std::vector<Tone> tones = {{1000.0, 0.3}, {5000.0, 0.3}};
  const std::vector<uint8_t> pcm = Tones(tones);
  const std::vector<uint32_t> rates = SweepRates(1.0, 2.6, 600);
  const uint32_t fade = soundtest::FadeFrames(kDeviceRate);
  for (SimdPath path : soundtest::SupportedPaths()) {
    SetSimdPath(path);
    auto device = Offline(kDeviceRate);
    soundtest::BufferPtr buffer = Filled(*device, Format(WAVE_FORMAT_PCM, 16, 2, kSourceRate), pcm);
    ASSERT_NE(buffer, nullptr);
    buffer->SetFrequency(rates[0]);
    buffer->Play(0, 0, DSBPLAY_LOOPING);
    uint64_t position = 0;  // where the ideal resampler reads, 32.32 fixed point
    double worst = 0.0;
    double errorEnergy = 0.0;
    double signalEnergy = 0.0;
    uint32_t frame = 0;
    for (uint32_t rate : rates) {
      buffer->SetFrequency(rate);
      const uint64_t step = StepOf(rate);
      const std::vector<float> out = Render(*device, kSweepBlock, kSweepBlock);
      for (uint32_t i = 0; i < kSweepBlock; ++i, ++frame, position += step) {
        double ideal = 0.0;
        const double at = std::ldexp(static_cast<double>(position), -32);
        for (const Tone& t : tones) {
          ideal += t.amplitude * std::sin(2 * M_PI * t.hz * at / kSourceRate);
        }
        if (frame < 2 * fade) continue;  // the fade-in
        for (int side = 0; side < 2; ++side) {
          const double error = out[2 * std::size_t{i} + side] - ideal;
          worst = std::max(worst, std::fabs(error));
          errorEnergy += error * error;
          signalEnergy += ideal * ideal;
        }
      }
    }
    // 16-bit samples and the filters' own errors: far below any misplaced or missing copy, or a
    // crossfade whose two sides do not add up.
    EXPECT_LE(20 * std::log10(worst / 0.6), -75.0) << SimdPathName(path);
    EXPECT_LE(10 * std::log10(errorEnergy / signalEnergy), -82.0) << SimdPathName(path);
  }
  SetSimdEnabled(true);
}

// Where neighbouring copies differ, in the top of the output's band, the move from one to the
// next is a fade: a tone there heard while the step crosses a boundary leaves nothing far below
// itself, where a hard switch would splatter a click over the whole band.
class BandCrossing : public ::testing::TestWithParam<uint32_t> {};

TEST_P(BandCrossing, ATopToneFadesWithoutAClick) {
  const double edge = detail::kBandEdges[GetParam()];
  // Heard at 0.46 of the output's rate (22 kHz) at the edge: one copy keeps it, the next does not.
  const double toHeard = edge * kDeviceRate / kSourceRate;
  const double hz = std::round(0.46 * kDeviceRate / toHeard);
  const std::vector<uint8_t> pcm = Tones({{hz, 0.5}});
  for (bool up : {true, false}) {
    for (SimdPath path : soundtest::SupportedPaths()) {
      SetSimdPath(path);
      auto device = Offline(kDeviceRate);
      soundtest::BufferPtr buffer =
          Filled(*device, Format(WAVE_FORMAT_PCM, 16, 2, kSourceRate), pcm);
      ASSERT_NE(buffer, nullptr);
      // Across the step where the voice moves, which the hysteresis puts past the edge, in the
      // middle of the analysed stretch.
      const double moves = up ? edge * detail::kBandHysteresis : edge / detail::kBandHysteresis;
      const double from = up ? moves / 1.02 : moves * 1.02;
      const double to = up ? moves * 1.02 : moves / 1.02;
      buffer->SetFrequency(static_cast<uint32_t>(std::lround(from * kDeviceRate)));
      buffer->Play(0, 0, DSBPLAY_LOOPING);
      Render(*device, 4096);
      std::vector<float> left;
      const uint32_t blocks = kAnalysed / kSweepBlock;
      for (uint32_t b = 0; b < blocks; ++b) {
        const double step = from * std::pow(to / from, b / static_cast<double>(blocks - 1));
        buffer->SetFrequency(static_cast<uint32_t>(std::lround(step * kDeviceRate)));
        const std::vector<float> out = Side(Render(*device, kSweepBlock, kSweepBlock), 0);
        left.insert(left.end(), out.begin(), out.end());
      }
      // What lies below 16 kHz against the tone as played before the crossing.
      const std::vector<double> power = testsupport::BlackmanHarrisPowerSpectrum(left);
      const auto below =
          static_cast<std::size_t>(16000.0 / kDeviceRate * static_cast<double>(left.size()));
      double low = 0.0;
      double all = 0.0;
      for (std::size_t k = 0; k < power.size(); ++k) {
        all += power[k];
        if (k < below) low += power[k];
      }
      // The tone as played on the side of the edge below it, where the copy keeps it.
      const double kept =
          testsupport::RmsDbfs(testsupport::Slice(left, up ? 0 : left.size() - 4096, 4096));
      EXPECT_GT(kept, -10.0) << "edge " << edge;
      EXPECT_LE(10 * std::log10(low / all), -80.0)
          << "edge " << edge << (up ? " up" : " down") << " with " << SimdPathName(path);
    }
  }
  SetSimdEnabled(true);
}

INSTANTIATE_TEST_SUITE_P(Table, BandCrossing, ::testing::Values(0u, 1u, 2u, 3u),
                         [](const ::testing::TestParamInfo<uint32_t>& p) {
                           return "Edge" + std::to_string(p.param);
                         });

}  // namespace
