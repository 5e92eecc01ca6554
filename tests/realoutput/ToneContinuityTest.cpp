// The gap detector that every real-output test trusts, on 16-bit sines whose breaks are known:
// it must find every silence, skip and repeat a listener would hear, and nothing in a clean tone
// at any level, rate or gain ramp.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "tests/support/ToneContinuity.h"

namespace {

using testsupport::Continuity;
using testsupport::FindToneBreaks;
using testsupport::ToneBreak;

constexpr double kRate = 48000.0;

// A sine as the capture gives it: rounded to 16 bits, with `lead` samples of silence before and
// after, its gain ramping from `gain` to `gainEnd` over the whole.
std::vector<float> CapturedSine(double hz, double amplitude, std::size_t count,
                                std::size_t lead = 0, double gainEnd = -1.0) {
  std::vector<float> out(lead, 0.0f);
  for (std::size_t i = 0; i < count; ++i) {
    const double gain =
        gainEnd < 0.0 ? 1.0
                      : 1.0 + (gainEnd - 1.0) * static_cast<double>(i) / static_cast<double>(count);
    const double v = gain * amplitude *
                     std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / kRate + 0.3);
    out.push_back(static_cast<float>(std::round(v * 32767.0) / 32768.0));
  }
  out.insert(out.end(), lead, 0.0f);
  return out;
}

struct CleanCase {
  const char* name;
  double hz;
  double amplitude;
  double gainEnd;  // -1: steady
};

TEST(ToneContinuity, CleanTonesHaveNoBreak) {
  const CleanCase cases[] = {
      {"1 kHz at half scale", 1000.0, 0.5, -1.0},
      {"an odd rate 23 dB down", 710.59, 0.035, -1.0},
      {"15 kHz", 15000.0, 0.5, -1.0},
      {"50 Hz", 50.0, 0.5, -1.0},
      {"a volume ramp from 0 to -6 dB", 1000.0, 0.5, 0.5},
  };
  for (const CleanCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Continuity found =
        FindToneBreaks(CapturedSine(c.hz, c.amplitude, 96000, 3000, c.gainEnd), kRate, c.hz);
    EXPECT_TRUE(found.Continuous()) << found.Describe(kRate);
    EXPECT_EQ(found.firstSound, 3000u);
  }
}

TEST(ToneContinuity, SilenceIsFoundWithItsLengthAndItsEdgesAreNotCountedAgain) {
  std::vector<float> tone = CapturedSine(1000.0, 0.5, 48000);
  std::fill(tone.begin() + 12000, tone.begin() + 12256, 0.0f);  // one lost period
  std::fill(tone.begin() + 30000, tone.begin() + 31275, 0.0f);  // five
  const Continuity found = FindToneBreaks(tone, kRate, 1000.0);
  ASSERT_EQ(found.breaks.size(), 2u) << found.Describe(kRate);
  EXPECT_EQ(found.breaks[0].kind, ToneBreak::Kind::Silence);
  EXPECT_EQ(found.breaks[0].at, 12000u);
  EXPECT_EQ(found.breaks[0].length, 256u);
  EXPECT_EQ(found.breaks[1].length, 1275u);
  EXPECT_EQ(found.silentSamples, 256u + 1275u);
}

struct SpliceCase {
  const char* name;
  std::size_t cutAt;
  long shift;  // samples skipped (positive) or played again (negative)
};

TEST(ToneContinuity, SkippedAndRepeatedStretchesAreJumps) {
  const SpliceCase cases[] = {
      {"a period of 256 skipped", 20000, 256},
      {"a period of 256 played twice", 20000, -256},
      {"ten samples skipped", 20000, 10},
      {"half a cycle skipped", 20001, 24},
      {"a short silence under a millisecond (a break all the same)", 0, 0},
  };
  for (const SpliceCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<float> source = CapturedSine(1000.0, 0.5, 60000);
    std::vector<float> spliced;
    std::size_t expectedAt = c.cutAt;
    if (c.cutAt == 0) {
      spliced = source;
      std::fill(spliced.begin() + 20000, spliced.begin() + 20030, 0.0f);
      expectedAt = 20000;
    } else {
      spliced.assign(source.begin(), source.begin() + static_cast<long>(c.cutAt));
      spliced.insert(spliced.end(), source.begin() + static_cast<long>(c.cutAt) + c.shift,
                     source.begin() + 50000);
    }
    const Continuity found = FindToneBreaks(spliced, kRate, 1000.0);
    ASSERT_GE(found.breaks.size(), 1u) << "nothing found";
    EXPECT_LE(found.breaks.size(), 2u) << found.Describe(kRate);
    EXPECT_EQ(found.breaks[0].kind, ToneBreak::Kind::Jump);
    EXPECT_NEAR(static_cast<double>(found.breaks[0].at), static_cast<double>(expectedAt), 3.0);
  }
}

TEST(ToneContinuity, SilenceAloneIsNoTone) {
  const Continuity found = FindToneBreaks(std::vector<float>(4800, 0.0f), kRate, 1000.0);
  EXPECT_TRUE(found.Continuous());
  EXPECT_EQ(found.lastSound, 0u);
}

}  // namespace
