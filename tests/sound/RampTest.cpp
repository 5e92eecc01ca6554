// The one ramp the mixer moves its gains with: straight over a block (voice gains, output level),
// a raised cosine after a delay (fades), and fade lengths in time.

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "sound/render/Ramp.h"
#include "sound/render/VoiceMixer.h"

namespace {

using sound::detail::FadeFrames;
using sound::detail::FramesIn;
using sound::detail::Ramp;

struct RampCase {
  const char* name;
  Ramp ramp;
  // The value after 0, a quarter, half, three quarters and all of `length` frames, and after more.
  float expected[6];
};

class RampValues : public ::testing::TestWithParam<RampCase> {};

TEST_P(RampValues, ValuesAlongTheWay) {
  const RampCase& c = GetParam();
  const uint32_t length = c.ramp.length;
  const uint32_t at[6] = {0, length / 4, length / 2, 3 * length / 4, length, length + 7};
  for (int k = 0; k < 6; ++k) {
    EXPECT_NEAR(c.ramp.At(at[k]), c.expected[k], 1e-6f) << "after " << at[k] << " frames";
  }
}

// A raised cosine is at a half halfway, and at (1 -+ cos(pi / 4)) / 2 at the quarters.
constexpr float kLowQuarter = 0.14644661f;
constexpr float kHighQuarter = 0.85355339f;

INSTANTIATE_TEST_SUITE_P(
    Table, RampValues,
    ::testing::Values(RampCase{"StraightUp",
                               Ramp::Straight(0.0f, 1.0f, 256),
                               {0.0f, 0.25f, 0.5f, 0.75f, 1.0f, 1.0f}},
                      RampCase{"StraightDown",
                               Ramp::Straight(0.8f, 0.4f, 100),
                               {0.8f, 0.7f, 0.6f, 0.5f, 0.4f, 0.4f}},
                      RampCase{"FadeIn",
                               Ramp::Fade(0.0f, 1.0f, 0, 240),
                               {0.0f, kLowQuarter, 0.5f, kHighQuarter, 1.0f, 1.0f}},
                      RampCase{"FadeOutFromAHalf",
                               Ramp::Fade(0.5f, 0.0f, 0, 240),
                               {0.5f, 0.5f * kHighQuarter, 0.25f, 0.5f * kLowQuarter, 0.0f, 0.0f}},
                      // Held for half its length, then the whole raised cosine in the second half.
                      RampCase{"DelayedFadeIn",
                               Ramp::Fade(0.0f, 1.0f, 120, 240),
                               {0.0f, 0.0f, 0.0f, 0.5f, 1.0f, 1.0f}},
                      RampCase{"Steady", Ramp::Steady(0.3f), {0.3f, 0.3f, 0.3f, 0.3f, 0.3f, 0.3f}}),
    [](const ::testing::TestParamInfo<RampCase>& p) { return std::string(p.param.name); });

TEST(RampPlayed, SkippingCountsFramesAndStopsAtTheEnd) {
  Ramp r = Ramp::Fade(1.0f, 0.0f, 0, 10);
  EXPECT_FALSE(r.Finished());
  EXPECT_FLOAT_EQ(r.Now(), 1.0f);
  r.Skip(5);
  EXPECT_EQ(r.done, 5u);
  EXPECT_NEAR(r.Now(), 0.5f, 1e-6f);
  r.Skip(100);  // past the end: stays there
  EXPECT_EQ(r.done, 10u);
  EXPECT_TRUE(r.Finished());
  EXPECT_EQ(r.Now(), 0.0f);
  EXPECT_TRUE(Ramp::Steady(1.0f).Finished());
}

TEST(RampPlayed, StraightSlopeIsTheChangePerFrame) {
  EXPECT_FLOAT_EQ(Ramp::Straight(0.0f, 1.0f, 4).Slope(), 0.25f);
  EXPECT_FLOAT_EQ(Ramp::Straight(1.0f, 0.5f, 100).Slope(), -0.005f);
  EXPECT_EQ(Ramp::Steady(0.7f).Slope(), 0.0f);
}

TEST(RampLength, FadesLastFiveMillisecondsAtEveryRate) {
  struct Case {
    uint32_t rate;
    uint32_t frames;
  };
  for (const Case c : {
           Case{48000, 240},
           Case{44100, 220},
           Case{96000, 480},
           Case{8000, 40},
       }) {
    EXPECT_EQ(FadeFrames(c.rate), c.frames) << c.rate;
    EXPECT_LE(c.frames * 1000.0 / c.rate, 5.0 + 1e-9) << c.rate;
  }
  EXPECT_EQ(FramesIn(0, 5), 1u);  // never empty
  EXPECT_EQ(FramesIn(192000, 1000), 192000u);
}

}  // namespace
