// Tap tempo from the times of the taps: the mean of the last intervals, a new count after a pause
// of more than two seconds, the clock's range kept.

#include "engine/TapTempo.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace {

struct TapCase {
  const char* what;
  std::vector<double> taps;
  std::optional<double> bpm;  // after the last tap
};

class TapTempoTable : public ::testing::TestWithParam<TapCase> {};

TEST_P(TapTempoTable, TempoAfterTheLastTap) {
  const TapCase& c = GetParam();
  engine::TapTempo tap;
  std::optional<double> bpm;
  for (double t : c.taps) bpm = tap.Tap(t);
  ASSERT_EQ(bpm.has_value(), c.bpm.has_value()) << c.what;
  if (bpm) {
    EXPECT_NEAR(*bpm, *c.bpm, 1e-9) << c.what;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, TapTempoTable,
    ::testing::Values(
        TapCase{"one tap tells nothing", {10.0}, std::nullopt},
        TapCase{"two taps half a second apart", {10.0, 10.5}, 120.0},
        TapCase{"uneven taps: the mean interval", {0.0, 0.5, 1.1, 1.5}, 120.0},
        TapCase{"a pause of over 2 s starts again", {0.0, 0.5, 3.0}, std::nullopt},
        TapCase{"after the pause the new count alone", {0.0, 0.4, 3.0, 3.6}, 100.0},
        TapCase{"exactly 2 s still counts", {0.0, 2.0}, 30.0},
        TapCase{"faster than 300 is held at 300", {0.0, 0.1}, 300.0},
        TapCase{"only the last 8 taps", {0.0, 1.0, 2.0, 2.5, 3.0, 3.5, 4.0, 4.5, 5.0, 5.5}, 120.0},
        TapCase{"a clock that goes back starts again", {5.0, 5.5, 1.0}, std::nullopt}));

TEST(TapTempoCount, CountsTheTapsSinceThePause) {
  engine::TapTempo tap;
  tap.Tap(0.0);
  tap.Tap(0.5);
  EXPECT_EQ(tap.Count(), 2u);
  tap.Tap(5.0);
  EXPECT_EQ(tap.Count(), 1u);
}

}  // namespace
