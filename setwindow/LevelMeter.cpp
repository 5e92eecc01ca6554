#include "setwindow/LevelMeter.h"

#include <QPainter>
#include <algorithm>
#include <cmath>

namespace setwindow {

namespace {

float Fallen(float shown, float peak) {
  const float fallen = shown * std::pow(10.0f, -LevelMeter::kFallDbPerTick / 20.0f);
  return std::max(peak, fallen < 1e-5f ? 0.0f : fallen);
}

}  // namespace

LevelMeter::LevelMeter(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_OpaquePaintEvent);
  setFixedWidth(34);
  setMinimumHeight(40);
}

void LevelMeter::Take(float left, float right) {
  const float oldLeft = left_;
  const float oldRight = right_;
  left_ = Fallen(left_, left);
  right_ = Fallen(right_, right);
  if (FillOf(oldLeft) != FillOf(left_) || FillOf(oldRight) != FillOf(right_)) update();
}

float LevelMeter::FillOf(float peak) {
  if (!(peak > 0.0f)) return 0.0f;
  const float db = 20.0f * std::log10(peak);
  // In steps of a hundredth of the bar: a level that moves less is not repainted.
  return std::round(std::clamp((db - kFloorDb) / -kFloorDb, 0.0f, 1.0f) * 100.0f) / 100.0f;
}

void LevelMeter::paintEvent(QPaintEvent* /*event*/) {
  QPainter painter(this);
  painter.fillRect(rect(), QColor(18, 22, 28));
  const int h = height();
  const int barWidth = (width() - 3) / 2;
  const float fills[2] = {FillOf(left_), FillOf(right_)};
  for (int side = 0; side < 2; ++side) {
    const int x = 1 + side * (barWidth + 1);
    const int filled = static_cast<int>(std::lround(fills[side] * static_cast<float>(h - 2)));
    // Green up to -12 dB, yellow to -3 dB, red above: the colour reads from across a stage.
    const float db = fills[side] * -kFloorDb + kFloorDb;
    const QColor colour = db > -3.0f    ? QColor(240, 60, 50)
                          : db > -12.0f ? QColor(240, 210, 60)
                                        : QColor(60, 210, 100);
    painter.fillRect(QRect(x, h - 1 - filled, barWidth, filled), colour);
  }
}

}  // namespace setwindow
