#pragma once

#include <QWidget>
#include <cstdint>

namespace widgets {

// A vertical bar gauge filling from the bottom in proportion to progress over its range, in whole
// percent rounded down, blue on the button face inside a single-line border. A value outside the
// range shows as the nearer end; a new value redraws only when it changes the whole percent.
class Gauge : public QWidget {
  Q_OBJECT
 public:
  Gauge(int minimum, int maximum, QWidget* parent = nullptr);

  void SetProgress(int64_t progress);
  int64_t Progress() const { return progress_; }
  int ShownPercent() const { return percent_; }
  int Minimum() const { return minimum_; }
  int Maximum() const { return maximum_; }
  int RedrawRequests() const { return redrawRequests_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int minimum_;
  int maximum_;
  int64_t progress_ = 0;
  int percent_ = 0;
  int redrawRequests_ = 0;
};

}  // namespace widgets
