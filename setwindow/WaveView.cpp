/*
 * Keeps three ready-coloured pictures of a waveform and draws the moving marks over them.
 * SetWaveform and resizeEvent both lead to MakeColumns, which rebuilds the pictures through
 * DrawWave. Show turns a RowView into pixel columns at the present width and asks for a repaint
 * only when they differ from the stored ones. paintEvent works from that stored state alone, so it
 * needs neither the RowView nor the waveform.
 */
#include "setwindow/WaveView.h"

#include <QPainter>
#include <QResizeEvent>
#include <algorithm>
#include <cmath>

namespace setwindow {

namespace {

const QColor kBackground(18, 22, 28);
const QColor kCentreLine(48, 56, 66);
const QColor kPlayedWave(110, 200, 255);
const QColor kUnplayedWave(60, 110, 150);
const QColor kIdleWave(95, 105, 115);
const QColor kStepTick(150, 160, 170);
const QColor kBarLine(210, 210, 120);

}  // namespace

WaveView::WaveView(QWidget* parent) : QWidget(parent) {
  // Qt does not clear the widget first, so paintEvent must cover every pixel itself.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setMinimumSize(120, 40);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

void WaveView::SetWaveform(std::shared_ptr<const engine::Waveform> waveform) {
  // Compares pointers, not contents: handing in the same waveform at each reading costs nothing,
  // while a new object rebuilds the pictures.
  if (waveform == waveform_) return;
  waveform_ = std::move(waveform);
  MakeColumns();
  update();
}

void WaveView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (event->size() != event->oldSize()) MakeColumns();
}

void WaveView::MakeColumns() {
  // Emptied before the test below, so that without a waveform or a usable size the pictures stay
  // null and paintEvent fills plain background.
  columns_.clear();
  played_ = QImage();
  unplayed_ = QImage();
  idle_ = QImage();
  if (waveform_ == nullptr || width() <= 0 || height() <= 0) return;
  columns_ = waveform_->Columns(width());
  ++columnsMade_;
  played_ = DrawWave(kPlayedWave);
  unplayed_ = DrawWave(kUnplayedWave);
  idle_ = DrawWave(kIdleWave);
}

QImage WaveView::DrawWave(const QColor& colour) const {
  QImage image(width(), height(), QImage::Format_RGB32);
  image.fill(kBackground);
  QPainter painter(&image);
  const double middle = (height() - 1) / 2.0;
  // Leaves a row free at each edge: at height 41 middle is 20 and half is 19, so a peak of 1 lands
  // on row 1 and -1 on row 39.
  const double half = std::max(1.0, middle - 1.0);
  painter.setPen(kCentreLine);
  painter.drawLine(0, static_cast<int>(std::lround(middle)), width() - 1,
                   static_cast<int>(std::lround(middle)));
  painter.setPen(colour);
  for (int x = 0; x < static_cast<int>(columns_.size()); ++x) {
    const engine::PeakSpan& span = columns_[static_cast<std::size_t>(x)];
    const auto top =
        static_cast<int>(std::lround(middle - std::clamp(span.high, -1.0f, 1.0f) * half));
    const auto bottom =
        static_cast<int>(std::lround(middle - std::clamp(span.low, -1.0f, 1.0f) * half));
    // The end never lies above the start, so a silent column still gets one pixel.
    painter.drawLine(x, top, x, std::max(top, bottom));
  }
  return image;
}

void WaveView::Show(const RowView& row) {
  const int w = width();
  const int playhead =
      row.hasSample && row.frames > 0 ? PlayheadColumn(row.position, row.frames, w) : -1;
  std::vector<int> steps = row.steps ? PartColumns(*row.steps, w) : std::vector<int>();
  std::vector<int> bars;
  int waiting = -1;
  if (row.clock.following && row.clock.beatsPerBar > 0) {
    // The test above keeps the divisor from being zero; 16 beats at 4 to the bar give 4 parts.
    bars = PartColumns(row.clock.loopBeats / row.clock.beatsPerBar, w);
    if (row.clock.waiting != ClockView::Waiting::None && row.clock.placed && w > 0) {
      // The clamp keeps a mark at the very end visible: at width 200, 1.0 gives column 200, drawn
      // at 199.
      waiting = std::clamp(static_cast<int>(std::floor(row.clock.waitingAt * w)), 0, w - 1);
    }
  }
  // playing_ is compared too, as it changes the wave's colour even when no line moves.
  if (playhead == playheadX_ && steps == stepXs_ && bars == barXs_ && waiting == waitingX_ &&
      row.playing == playing_) {
    return;
  }
  playheadX_ = playhead;
  stepXs_ = std::move(steps);
  barXs_ = std::move(bars);
  waitingX_ = waiting;
  playing_ = row.playing;
  update();
}

void WaveView::paintEvent(QPaintEvent* /*event*/) {
  QPainter painter(this);
  const int w = width();
  const int h = height();
  if (played_.isNull()) {
    painter.fillRect(rect(), kBackground);
  } else if (!playing_ || playheadX_ < 0) {
    // A loop that does not play is grey, so a glance tells it from a playing one.
    painter.drawImage(0, 0, idle_);
  } else {
    painter.drawImage(QRect(0, 0, playheadX_, h), played_, QRect(0, 0, playheadX_, h));
    painter.drawImage(QRect(playheadX_, 0, w - playheadX_, h), unplayed_,
                      QRect(playheadX_, 0, w - playheadX_, h));
  }
  // The steps: short ticks at the top and the bottom edge.
  const int tick = std::max(4, h / 6);
  painter.setPen(QPen(kStepTick, 1));
  for (int x : stepXs_) {
    painter.drawLine(x, 0, x, tick);
    painter.drawLine(x, h - 1 - tick, x, h - 1);
  }
  // The clock's bars: lines across.
  painter.setPen(QPen(kBarLine, 1, Qt::DashLine));
  for (int x : barXs_) painter.drawLine(x, 0, x, h - 1);
  // Where a waiting launch or stop falls: a wide mark with a notch at the top.
  if (waitingX_ >= 0) {
    painter.fillRect(QRect(waitingX_ - 1, 0, 3, h), WaitingColour());
    const QPoint notch[3] = {{waitingX_ - 6, 0}, {waitingX_ + 6, 0}, {waitingX_, 8}};
    painter.setPen(Qt::NoPen);
    painter.setBrush(WaitingColour());
    painter.drawPolygon(notch, 3);
  }
  // The playhead: three columns wide, centred on its own, in a colour nothing else uses.
  if (playheadX_ >= 0) {
    // Painted last, so that no other mark hides it.
    painter.fillRect(QRect(playheadX_ - 1, 0, 3, h), PlayheadColour());
  }
}

}  // namespace setwindow
