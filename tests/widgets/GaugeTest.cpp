// The gauge: whole percent rounded down, out-of-range values at the nearer end, a redraw only
// when the whole percent changes, and the bar painted from the bottom.
#include <gtest/gtest.h>

#include <QImage>
#include <QPalette>

#include "tests/widgets/QtPrinters.h"
#include "widgets/Gauge.h"

namespace {

using widgets::Gauge;

// The percent is the distance from the minimum over the whole range, rounded down: 327 of 32768 is
// 0.998 and shows 0, 328 is 1.001 and shows 1. In -100..100 the value -98 lies 2 of 200 above the
// minimum, which is 1. The row with 2 to the 40th needs the full 64 bits: cut to 32 it would be 0
// and not the maximum.
TEST(Gauge, ShowsWholePercentRoundedDownAndClampsToTheNearerEnd) {
  const struct {
    int minimum, maximum;
    int64_t progress, kept;
    int percent;
  } cases[] = {
      {0, 32768, 0, 0, 0},
      {0, 32768, 327, 327, 0},
      {0, 32768, 328, 328, 1},
      {0, 32768, 16383, 16383, 49},
      {0, 32768, 16384, 16384, 50},
      {0, 32768, 32767, 32767, 99},
      {0, 32768, 32768, 32768, 100},
      {0, 32768, 32769, 32768, 100},
      {0, 32768, -1, 0, 0},
      {0, 32768, -32768, 0, 0},
      {0, 32768, int64_t{1} << 40, 32768, 100},
      {-100, 100, 0, 0, 50},
      {-100, 100, -99, -99, 0},
      {-100, 100, -98, -98, 1},
      {-100, 100, -500, -100, 0},
  };
  for (const auto& c : cases) {
    Gauge gauge(c.minimum, c.maximum);
    gauge.SetProgress(c.progress);
    EXPECT_EQ(gauge.Progress(), c.kept) << c.progress << " in " << c.minimum << ".." << c.maximum;
    EXPECT_EQ(gauge.ShownPercent(), c.percent) << c.progress;
  }
}

// The count follows the shown percent and not the value: 655 is still 1 percent and 656 is 2. A
// jump from 2 to 100 asks for one redraw, and 99999 for none, as it is kept at 32768 and still
// shows 100.
TEST(Gauge, RedrawsOnlyWhenTheWholePercentChanges) {
  Gauge gauge(0, 32768);
  const struct {
    int64_t progress;
    int redraws;  // counted since the gauge was made
  } steps[] = {{0, 0},     {327, 0},   {328, 1},   {600, 1}, {655, 1}, {656, 2},
               {32768, 3}, {99999, 3}, {32767, 4}, {-5, 5},  {0, 5}};
  for (const auto& step : steps) {
    gauge.SetProgress(step.progress);
    EXPECT_EQ(gauge.RedrawRequests(), step.redraws) << "after " << step.progress;
  }
}

TEST(Gauge, PaintsABlueBarFromTheBottomInsideABorder) {
  Gauge gauge(0, 100);
  gauge.resize(15, 105);
  gauge.SetProgress(50);
  const QImage image = gauge.grab().toImage();
  const QColor face = gauge.palette().color(QPalette::Button);
  const QColor border = gauge.palette().color(QPalette::WindowText);
  const QColor blue(0, 0, 255);
  const int x = image.width() / 2;
  // The inner height is 103 pixels (rows 1 to 103); half of it, 51 rows, is filled from the bottom.
  EXPECT_EQ(image.pixelColor(x, 0), border);
  EXPECT_EQ(image.pixelColor(x, 104), border);
  EXPECT_EQ(image.pixelColor(0, 50), border);
  EXPECT_EQ(image.pixelColor(x, 103), blue);
  // The bar's 51 rows run from 53 to 103, so this is its top row and 52 the first one above it.
  EXPECT_EQ(image.pixelColor(x, 53), blue);
  EXPECT_EQ(image.pixelColor(x, 52), face);
  EXPECT_EQ(image.pixelColor(x, 1), face);
  EXPECT_EQ(image.pixelColor(1, 103), blue);
  EXPECT_EQ(image.pixelColor(13, 103), blue);

  // At 0 even the lowest inner row stays unfilled, and at 100 the bar reaches row 1, right under
  // the border.
  gauge.SetProgress(0);
  const QImage empty = gauge.grab().toImage();
  EXPECT_EQ(empty.pixelColor(x, 103), face);
  gauge.SetProgress(100);
  const QImage full = gauge.grab().toImage();
  EXPECT_EQ(full.pixelColor(x, 1), blue);
}

}  // namespace
