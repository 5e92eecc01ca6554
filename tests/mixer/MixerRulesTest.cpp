// The mixer sections' arithmetic and the device scaling, on the worked values the window must show.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "card/LevelScale.h"
#include "mixer/MixerRules.h"

namespace mixer {
namespace {

// Checks the pure arithmetic between three scales: channel levels of 0 to 65535, the positions and
// numbers shown on the controls, and the raw range of a device. Tables hold inputs with their
// expected results, and loops add round trips, where a value converted there and back must return
// unchanged. The slider and the field have separate rules for the same level and balance, so their
// results are listed side by side and must not be merged. No device or window takes part.
struct RuleCase {
  int32_t level = 0;
  int32_t balance = 0;
  ChannelPair slider;
  ChannelPair field;
};

// The louder side keeps the level, and a negative balance lowers the right channel, a positive one
// the left. At full level the field rule takes the balance straight off: 65535 with -1 gives
// 65534, where the slider rule gives 65532. At 40000 with -10000 the slider rule gives 33896 and
// the field rule 33893.
TEST(LevelAndBalanceRules, TurnLevelAndBalanceIntoChannels) {
  const RuleCase cases[] = {
      // The two rules truncate differently at full level with half balance.
      {65535, -32768, {65535, 32766}, {65535, 32767}},
      {65535, 32768, {32766, 65535}, {32767, 65535}},
      {40000, -10000, {40000, 33896}, {40000, 33893}},
      {40000, 10000, {33896, 40000}, {33893, 40000}},
      {30000, 0, {30000, 30000}, {30000, 30000}},
      {0, -65535, {0, 0}, {0, 0}},
      {65535, -65535, {65535, 0}, {65535, 0}},
      {65535, 65535, {0, 65535}, {0, 65535}},
      {65535, -1, {65535, 65532}, {65535, 65534}},
      {1, 65535, {0, 1}, {0, 1}},
  };
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "level " << c.level << " balance " << c.balance);
    EXPECT_EQ(SliderRule(c.level, c.balance), c.slider);
    EXPECT_EQ(FieldRule(c.level, c.balance), c.field);
  }
}

struct ReadBackCase {
  int32_t left = 0;
  int32_t right = 0;
  SpeakerView view;
};

// The louder channel becomes the level, and the slider position is 65535 minus it, as the slider's
// top is 0. For 30000 and 20000 the position is 35535, and the balance is a third of 65535 to the
// left, -21845. The flag says whether the balance is to be shown at all.
TEST(LevelAndBalanceRules, ReadBackPutsChannelsOnTheControls) {
  const ReadBackCase cases[] = {
      {65535, 32767, {0, 65535, true, -32768}},
      {30000, 20000, {35535, 30000, true, -21845}},
      {20000, 30000, {35535, 30000, true, 21845}},
      {0, 40000, {25535, 40000, true, 65535}},
      {40000, 0, {25535, 40000, true, -65535}},
      // Both channels silent: the balance controls keep what they show.
      {0, 0, {65535, 0, false, 0}},
      {12345, 12345, {53190, 12345, true, 0}},
      // Truncation moves a balance at lower levels: 40000 with -10000 wrote right 33893.
      {40000, 33893, {25535, 40000, true, -10009}},
      {65535, 65534, {0, 65535, true, -1}},
      {1, 0, {65534, 1, true, -65535}},
  };
  for (const ReadBackCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "left " << c.left << " right " << c.right);
    EXPECT_EQ(ReadBackRule(c.left, c.right), c.view);
  }
}

TEST(LevelAndBalanceRules, FieldRuleAtFullLevelReadsBackToTheSameBalance) {
  // Steps of 97 run from -65535 to 65512 through both signs. An ASSERT ends the loop at the first
  // miss instead of reporting hundreds.
  for (int32_t balance = -65535; balance <= 65535; balance += 97) {
    const ChannelPair pair = FieldRule(65535, balance);
    const SpeakerView view = ReadBackRule(pair.left, pair.right);
    ASSERT_EQ(view.balancePosition, balance) << "balance " << balance;
    ASSERT_EQ(view.level, 65535);
  }
}

TEST(ToneAndWaveMappings, ValuesAndPositions) {
  struct ToneCase {
    int32_t value;
    int32_t sliderPosition;
    int32_t fieldValue;
  };
  const ToneCase tones[] = {
      {32768, 0, 0},
      {0, 32768, -32768},
      {65535, -32767, 32767},
      {40000, -7232, 7232},
  };
  // Slider and field run in opposite directions around the middle, 32768: a value of 40000 is
  // -7232 on the slider and 7232 in the field.
  for (const ToneCase& c : tones) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ToneSliderPosition(c.value), c.sliderPosition);
    EXPECT_EQ(ToneFieldValue(c.value), c.fieldValue);
    EXPECT_EQ(ToneValueFromSlider(c.sliderPosition), c.value);
    EXPECT_EQ(ToneValueFromField(c.fieldValue), c.value);
  }
  // The slider's top stands for 65536, one past the field's top.
  EXPECT_EQ(ToneValueFromSlider(-32768), 65536);
  EXPECT_EQ(ToneValueFromField(-32768), 0);

  // The wave slider is turned over as well, position = 65535 - value, so 20000 stands at 45535.
  EXPECT_EQ(WaveSliderPosition(65535), 0);
  EXPECT_EQ(WaveSliderPosition(20000), 45535);
  EXPECT_EQ(WaveValueFromSlider(65535), 0);
}

// A level is limited to 0..65535. A peak is a magnitude within the signed 16-bit range, so the
// negative side reaches 32768 and the positive side 32767. The smallest int32_t has no positive
// counterpart, so it has to be limited before its sign is dropped.
TEST(DeviceValueClamping, LevelsAndPeaksStayInTheRulesRange) {
  const struct {
    int32_t in;
    int32_t level;
    int32_t peak;
  } cases[] = {
      {0, 0, 0},
      {-1, 0, 1},
      {-32768, 0, 32768},
      {-40000, 0, 32768},
      {32767, 32767, 32767},
      {40000, 40000, 32767},
      {65535, 65535, 32767},
      {65536, 65535, 32767},
      {std::numeric_limits<int32_t>::min(), 0, 32768},
      {std::numeric_limits<int32_t>::max(), 65535, 32767},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ClampLevel(c.in), c.level);
    EXPECT_EQ(PeakMagnitude(c.in), c.peak);
  }
}

TEST(DeviceScaling, MapsLinearlyAndRoundsToNearest) {
  using card::LevelFromRaw;
  using card::RawFromLevel;
  // The level is (raw - min) * 65535 / (max - min), rounded: 16 of 0..31 is 33824.5 and a little
  // more, so 33825. Raw values outside the range are limited to its ends, and an empty range such
  // as 7..7 gives 0 instead of dividing by zero.
  const struct {
    int64_t raw;
    int64_t min;
    int64_t max;
    int32_t level;
  } toLevel[] = {
      {0, 0, 65536, 0},    {65536, 0, 65536, 65535}, {32768, 0, 65536, 32768}, {1, 0, 65536, 1},
      {0, 0, 31, 0},       {31, 0, 31, 65535},       {16, 0, 31, 33825},       {-10, -10, 10, 0},
      {0, -10, 10, 32768}, {99999, 0, 65536, 65535}, {-5, 0, 65536, 0},        {7, 7, 7, 0},
  };
  for (const auto& c : toLevel) {
    SCOPED_TRACE(testing::Message() << c.raw << " in " << c.min << ".." << c.max);
    EXPECT_EQ(LevelFromRaw(c.raw, c.min, c.max), c.level);
  }
  // The way back rounds too: 32768 of 0..31 is just above 15.5 and gives 16, while 32767 is just
  // below and gives 15. An empty range gives its single value.
  const struct {
    int64_t level;
    int64_t min;
    int64_t max;
    int64_t raw;
  } toRaw[] = {
      {0, 0, 65536, 0},
      {65535, 0, 65536, 65536},
      {32767, 0, 65536, 32767},
      {32768, 0, 65536, 32769},
      {65535, 0, 31, 31},
      {32768, 0, 31, 16},
      {32767, 0, 31, 15},
      {0, -10, 10, -10},
      {70000, 0, 31, 31},
      {-3, 0, 31, 0},
      {5, 7, 7, 7},
  };
  for (const auto& c : toRaw) {
    SCOPED_TRACE(testing::Message() << c.level << " in " << c.min << ".." << c.max);
    EXPECT_EQ(RawFromLevel(c.level, c.min, c.max), c.raw);
  }
  // Every raw step of a small range survives the trip through the mixer's scale.
  for (int64_t raw = 0; raw <= 31; ++raw) {
    // For example, 16 becomes level 33825, which is 16.0002 steps and rounds back to 16.
    EXPECT_EQ(RawFromLevel(LevelFromRaw(raw, 0, 31), 0, 31), raw);
  }
}

}  // namespace
}  // namespace mixer
