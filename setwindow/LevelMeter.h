#pragma once

// A row's own level meter: two bars, left and right, on a decibel scale from -48 dB to full
// scale, falling back slowly after a peak so that a short one stays readable.

#include <QWidget>

namespace setwindow {

class LevelMeter : public QWidget {
  Q_OBJECT
 public:
  explicit LevelMeter(QWidget* parent = nullptr);

  static constexpr float kFloorDb = -48.0f;
  // The fall per tick of the display rate (about 24 dB a second at 30 ticks a second).
  static constexpr float kFallDbPerTick = 0.8f;

  // The peaks since the last tick, 0 to 1 at full scale.
  void Take(float left, float right);
  float ShownLeft() const { return left_; }
  float ShownRight() const { return right_; }

  // The share of the bar that a peak fills, 0 to 1.
  static float FillOf(float peak);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  float left_ = 0.0f;
  float right_ = 0.0f;
};

}  // namespace setwindow
