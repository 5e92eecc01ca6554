#pragma once

// A row's waveform with its playhead, its steps, the clock's bars and the point where a waiting
// launch or stop falls. The waveform's pixel columns are worked out from the engine's waveform
// once per size and kept as an image; a tick only moves the lines drawn over it.

#include <QColor>
#include <QImage>
#include <QWidget>
#include <memory>
#include <vector>

#include "engine/Waveform.h"
#include "setwindow/RowView.h"

namespace setwindow {

class WaveView : public QWidget {
  Q_OBJECT
 public:
  explicit WaveView(QWidget* parent = nullptr);

  // The colours, for the eye and for tests that find the lines in a grab of the window.
  static QColor PlayheadColour() { return QColor(255, 255, 255); }
  static QColor WaitingColour() { return QColor(255, 140, 0); }

  void SetWaveform(std::shared_ptr<const engine::Waveform> waveform);
  const engine::Waveform* Waveform() const { return waveform_.get(); }
  // What the row shows over the waveform; repaints only when something visible changed.
  void Show(const RowView& row);

  // The pixel columns of the waveform at the present width (empty before the first waveform).
  const std::vector<engine::PeakSpan>& Columns() const { return columns_; }
  // How many times the columns were worked out: once per waveform and size.
  int ColumnsMade() const { return columnsMade_; }
  // The column the playhead stands on, or -1 while none is drawn.
  int PlayheadX() const { return playheadX_; }
  // The column of the waiting launch or stop, or -1.
  int WaitingX() const { return waitingX_; }
  // The columns of the step ticks and of the clock's bar lines.
  const std::vector<int>& StepXs() const { return stepXs_; }
  const std::vector<int>& BarXs() const { return barXs_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void MakeColumns();
  QImage DrawWave(const QColor& colour) const;

  std::shared_ptr<const engine::Waveform> waveform_;
  std::vector<engine::PeakSpan> columns_;
  int columnsMade_ = 0;
  QImage played_;    // the waveform left of the playhead
  QImage unplayed_;  // right of it
  QImage idle_;      // the whole waveform of a loop that does not play
  int playheadX_ = -1;
  int waitingX_ = -1;
  std::vector<int> stepXs_;
  std::vector<int> barXs_;
  bool playing_ = false;
};

}  // namespace setwindow
