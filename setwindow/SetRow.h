#pragma once

// One row of the Set window: a module window at a glance, with PLAY and PAUSE that work that
// window's own buttons (and so its own handlers and every rule they keep).

#include <QElapsedTimer>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QWidget>

#include "setwindow/LevelMeter.h"
#include "setwindow/RowView.h"
#include "setwindow/WaveView.h"
#include "widgets/Button.h"

namespace module {
class TModuleForm;
}

namespace setwindow {

class SetRow : public QWidget {
  Q_OBJECT
 public:
  SetRow(module::TModuleForm* form, QWidget* parent = nullptr);

  module::TModuleForm* Form() const;
  // The row's place, counted from 1; rows 1 to 10 are the keys 1 to 9 and 0.
  void SetNumber(int number);
  int Number() const { return number_; }
  void SetSelected(bool selected);
  bool Selected() const { return selected_; }

  // What the row shows now.
  void Show(const RowView& given);
  RowState State() const { return state_; }

  // The module window's own PLAY and PAUSE, clicked as the mouse would.
  void PressPlay();
  void PressPause();
  // Brings the module window to the front.
  void BringWindowForward();

  QPushButton* NameButton = nullptr;
  WaveView* Wave = nullptr;
  QLabel* NumberLabel = nullptr;
  QLabel* StateLabel = nullptr;
  QLabel* WaitingLabel = nullptr;
  LevelMeter* Meter = nullptr;
  widgets::Button* Play = nullptr;
  widgets::Button* Pause = nullptr;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QPointer<module::TModuleForm> form_;
  int number_ = 0;
  bool selected_ = false;
  RowState state_ = RowState::NoSample;
  QString name_;
  QElapsedTimer loadingSince_;  // invalid while no load runs
};

// The colour a state is shown in.
QColor StateColour(RowState state);

}  // namespace setwindow
