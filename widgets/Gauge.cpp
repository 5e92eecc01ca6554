/*
 * Turns a clamped progress value into a cached whole percent, which painting alone reads, so a
 * repaint is requested only when that percent changes.
 */
#include "widgets/Gauge.h"

#include <QPainter>
#include <algorithm>

namespace widgets {

namespace {

int WholePercent(int64_t progress, int minimum, int maximum) {
  if (maximum <= minimum) return 0;
  // Callers clamp first, so the quotient is never negative and truncation rounds down: 2 in 0..3
  // gives 200 / 3 = 66. Widening keeps a range wider than int from overflowing.
  return static_cast<int>((progress - minimum) * 100 / (int64_t{maximum} - minimum));
}

}  // namespace

Gauge::Gauge(int minimum, int maximum, QWidget* parent)
    : QWidget(parent), minimum_(minimum), maximum_(std::max(minimum, maximum)) {
  // Starts at 0 or the nearer end: 10..20 starts at 10, -50..50 at 50 percent.
  progress_ = std::clamp<int64_t>(0, minimum_, maximum_);
  percent_ = WholePercent(progress_, minimum_, maximum_);
}

void Gauge::SetProgress(int64_t progress) {
  progress_ = std::clamp<int64_t>(progress, minimum_, maximum_);
  const int percent = WholePercent(progress_, minimum_, maximum_);
  if (percent == percent_) return;
  percent_ = percent;
  ++redrawRequests_;
  update();
}

void Gauge::paintEvent(QPaintEvent* /*event*/) {
  QPainter painter(this);
  const QRect outer = rect();
  painter.setPen(palette().color(QPalette::WindowText));
  painter.setBrush(palette().color(QPalette::Button));
  painter.drawRect(outer.adjusted(0, 0, -1, -1));  // the single-line border
  const QRect inner = outer.adjusted(1, 1, -1, -1);
  const int filled = inner.height() * percent_ / 100;
  if (filled > 0) {
    // QRect's bottom() is the last row inside, hence the + 1.
    painter.fillRect(QRect(inner.left(), inner.bottom() - filled + 1, inner.width(), filled),
                     QColor(0, 0, 255));
  }
}

}  // namespace widgets
