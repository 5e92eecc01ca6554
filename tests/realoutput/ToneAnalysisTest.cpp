// The tone analysis that the real-output tests and the benchmark trust, checked on synthetic
// signals whose frequency, level and spectrum are known exactly.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "tests/support/ToneAnalysis.h"

namespace {

using testsupport::DominantFrequency;
using testsupport::EnergyOutsideToneDb;
using testsupport::PeakAbs;
using testsupport::ResidualEnergyDb;
using testsupport::RmsDbfs;
using testsupport::Slice;

// One sine of a test signal. The phase is in radians and defaults to 0, so a partial given only a
// frequency and an amplitude starts at a zero crossing.
struct Partial {
  double frequency;
  double amplitude;
  double phase = 0.0;
};

// Adds the partials and the DC offset in double and rounds to float once per sample, so that
// rounding is the only noise in a signal. The -120 dB bounds further down depend on this. Nothing
// is clamped: the amplitudes of a case may add up to more than 1.
std::vector<float> Sines(const std::vector<Partial>& partials, double rate, std::size_t count,
                         double dc = 0.0) {
  std::vector<float> out(count);
  for (std::size_t i = 0; i < count; ++i) {
    double v = dc;
    for (const Partial& p : partials)
      v += p.amplitude *
           std::sin(2.0 * std::numbers::pi * p.frequency * static_cast<double>(i) / rate + p.phase);
    out[i] = static_cast<float>(v);
  }
  return out;
}

struct FrequencyCase {
  const char* name;
  std::vector<Partial> partials;
  double rate;
  std::size_t samples;
  double expected;
};

TEST(DominantFrequency, FindsTheStrongestToneToWithinAHundredthOfAPercent) {
  const std::vector<FrequencyCase> cases = {
      {"1 kHz, 1 s at 48 kHz", {{1000.0, 0.5}}, 48000, 48000, 1000.0},
      {"between bins, odd phase", {{1234.567, 0.3, 1.1}}, 48000, 48000, 1234.567},
      {"low tone", {{61.7, 0.8}}, 48000, 48000, 61.7},
      {"high tone", {{17321.0, 0.5}}, 48000, 48000, 17321.0},
      {"44.1 kHz, half a second", {{1102.5, 0.5}}, 44100, 22050, 1102.5},
      {"quiet tone", {{2500.0, 0.001}}, 48000, 48000, 2500.0},
      {"weaker second tone ignored", {{1000.0, 0.5}, {3000.0, 0.2}}, 48000, 48000, 1000.0},
      {"stronger tone wins", {{800.0, 0.1}, {1500.0, 0.6}}, 48000, 48000, 1500.0},
  };
  for (const FrequencyCase& c : cases) {
    SCOPED_TRACE(c.name);
    const double found = DominantFrequency(Sines(c.partials, c.rate, c.samples), c.rate);
    EXPECT_NEAR(found, c.expected, c.expected * 1e-4);
  }
}

// The result is exactly 0.0 and not merely small, so a caller can tell "no frequency" by comparing
// with zero.
TEST(DominantFrequency, ShortOrEmptySignalsGiveZero) {
  EXPECT_EQ(DominantFrequency({}, 48000), 0.0);
  EXPECT_EQ(DominantFrequency({0.1f, 0.2f}, 48000), 0.0);
}

// Levels are relative to a constant 1.0, not to a full-scale sine. A sine of amplitude A has an
// RMS of A / sqrt(2), so half scale gives 20 * log10(0.3536) = -9.03 dB. At 48 samples a cycle,
// sample 12 falls on the crest, which is why the peak can be expected to equal the amplitude.
TEST(Levels, RmsAndPeakOfKnownSignals) {
  struct Case {
    const char* name;
    std::vector<float> signal;
    double rmsDb;
    float peak;
  };
  const std::vector<Case> cases = {
      {"full-scale sine", Sines({{1000.0, 1.0}}, 48000, 48000), -3.0103, 1.0f},
      {"half-scale sine", Sines({{1000.0, 0.5}}, 48000, 48000), -9.0309, 0.5f},
      {"constant -0.25", std::vector<float>(1000, -0.25f), -12.0412, 0.25f},
      {"one sample", {0.5f}, -6.0206, 0.5f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(RmsDbfs(c.signal), c.rmsDb, 0.001);
    EXPECT_NEAR(PeakAbs(c.signal), c.peak, 1e-6f);
  }
}

// An empty signal must not become 0 / 0: a NaN would fail these comparisons, since it equals
// nothing.
TEST(Levels, SilenceIsMinusInfinity) {
  EXPECT_EQ(RmsDbfs({}), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(RmsDbfs(std::vector<float>(100, 0.0f)), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(PeakAbs({}), 0.0f);
}

TEST(Slice, TakesTheAskedPartClampedToTheEnd) {
  const std::vector<float> s = {0, 1, 2, 3, 4};
  struct Case {
    std::size_t first, count;
    std::vector<float> expected;
  };
  // A start at or past the end gives an empty slice. In the last case first + count wraps round to
  // 3, below first, so the clamp has to hold without relying on that sum.
  const std::vector<Case> cases = {
      {0, 5, {0, 1, 2, 3, 4}},
      {1, 2, {1, 2}},
      {3, 10, {3, 4}},
      {5, 1, {}},
      {9, 1, {}},
      {2, 0, {}},
      {4, std::numeric_limits<std::size_t>::max(), {4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "first " << c.first << " count " << c.count);
    EXPECT_EQ(Slice(s, c.first, c.count), c.expected);
  }
}

TEST(EnergyOutsideTone, MeasuresWhatIsAddedBesideTheTone) {
  constexpr std::size_t kLength = 32768;
  struct Case {
    const char* name;
    std::vector<Partial> partials;
    double dc;
    double expectedDb;  // NaN: only an upper bound applies
    double atMostDb;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Case> cases = {
      // Each extra partial has 1/100 of the tone's amplitude: -40 dB of its energy.
      {"one partial at -40 dB", {{10000.0, 0.5}, {13000.0, 0.005}}, 0.0, -40.0, 0.0},
      {"two partials at -40 dB each",
       {{1000.0, 0.5}, {5000.0, 0.005}, {21000.0, 0.005}},
       0.0,
       -36.99,
       0.0},
      {"partial at -60 dB near Nyquist", {{15000.0, 0.5}, {23500.0, 0.0005}}, 0.0, -60.0, 0.0},
      {"DC is left out", {{1000.0, 0.5}, {7000.0, 0.005}}, 0.2, -40.0, 0.0},
      {"a pure tone leaves only float rounding", {{10000.0, 0.5}}, 0.0, nan, -120.0},
      {"a pure tone between bins", {{1234.5, 0.5}}, 0.0, nan, -120.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first partial of a case is taken as the tone, so it has to be listed first.
    const double db = EnergyOutsideToneDb(Sines(c.partials, 48000, kLength, c.dc), 48000,
                                          c.partials[0].frequency);
    // NaN differs even from itself, so the marker can only be recognised with isnan. Where a level
    // is expected, atMostDb is not read.
    if (std::isnan(c.expectedDb)) {
      EXPECT_LT(db, c.atMostDb);
    } else {
      EXPECT_NEAR(db, c.expectedDb, 0.1);
    }
  }
}

TEST(EnergyOutsideTone, LooksForTheToneWhereItIsSaidToBe) {
  // The stronger partial lies far from the tone asked for: it counts as outside energy.
  const auto signal = Sines({{3000.0, 0.5}, {9000.0, 0.05}}, 48000, 32768);
  // The amplitude ratio is 0.5 / 0.05 = 10, an energy ratio of 100, hence +20 dB: the result may
  // be positive.
  EXPECT_NEAR(EnergyOutsideToneDb(signal, 48000, 9000.0), 20.0, 0.1);
}

TEST(ResidualEnergy, IsRelativeToASineOfTheReferenceAmplitude) {
  constexpr std::size_t kLength = 48000;
  struct Case {
    const char* name;
    std::vector<float> signal;
    double reference;
    double expectedDb;
  };
  const std::vector<Case> cases = {
      {"the reference itself", Sines({{1000.0, 0.5}}, 48000, kLength), 0.5, 0.0},
      {"a tenth of it", Sines({{700.0, 0.05}}, 48000, kLength), 0.5, -20.0},
      {"a thousandth, over DC", Sines({{9000.0, 0.0005}}, 48000, kLength, 0.3), 0.5, -60.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(ResidualEnergyDb(c.signal, c.reference), c.expectedDb, 0.05);
  }
  // A constant leaves nothing once its mean is gone. The check is an upper bound so that minus
  // infinity passes as well as a tiny rounding rest.
  EXPECT_LT(ResidualEnergyDb(std::vector<float>(kLength, 0.25f), 0.5), -200.0);
}

}  // namespace
