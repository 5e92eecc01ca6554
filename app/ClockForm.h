#pragma once

#include <QElapsedTimer>
#include <QKeyEvent>
#include <QString>

#include "engine/TapTempo.h"
#include "midi/ControlSet.h"
#include "widgets/Button.h"
#include "widgets/EditField.h"
#include "widgets/Form.h"
#include "widgets/TrackBar.h"

namespace engine {
class SampleEngine;
}

namespace app {

// The Clock window: the clock every following loop keeps time with. Tempo (fractional BPM), TAP,
// beats per bar, the bars counted in before a start, the quantize grid of launches and stops, the
// metronome and its level, START/STOP and the position as bar.beat, updated at display rate.
// Space starts and stops the clock while the window has the focus. Every control works through
// the engine's ClockControl on the UI thread; made hidden, shown by Ctrl+K or the master window's
// "Clock".
class ClockForm : public widgets::Form {
  Q_OBJECT
 public:
  explicit ClockForm(engine::SampleEngine& engine);

  widgets::Panel* Panel1;
  widgets::Label* TempoL;
  widgets::EditField* TempoE;
  widgets::Button* Tap;
  widgets::Label* BeatsL;
  widgets::EditField* BeatsE;
  widgets::Label* CountInL;
  widgets::EditField* CountInE;
  widgets::Label* QuantizeL;
  widgets::TrackBar* QuantizeF;
  widgets::Label* QuantizeName;
  widgets::Button* Click;
  widgets::Label* ClickState;
  widgets::TrackBar* LevelF;
  widgets::EditField* LevelE;
  widgets::Button* StartStop;
  widgets::Label* Position;

  void TempoEChange();
  void TapMouseDown();
  void BeatsEChange();
  void CountInEChange();
  void QuantizeFChange();
  void ClickClick();
  void LevelFChange();
  void LevelEChange();
  void StartStopClick();
  // The display-rate update: position, START/STOP, and a tempo set from elsewhere.
  void Refresh();
  // Every control from the engine's clock settings (after a set was opened).
  void ShowSettings();

  // Tap times come from here; tests set their own.
  std::function<double()> Now;
  // Runs after each display-rate update (the MIDI lights are sent from it).
  std::function<void()> OnRefresh;

  // The caption of the quantize grid's position, and back.
  static QString QuantizeText(int position);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void ShowTempo(double bpm);

  engine::SampleEngine& engine_;
  engine::TapTempo tap_;
  QElapsedTimer elapsed_;
  widgets::Timer* refresh_;
  double shownBpm_ = 0.0;
  double toldBpm_ = 120.0;  // the clock's tempo at the last update
};

// The learnable controls of the Clock window: its fields and sliders, TAP, CLICK (lit while the
// metronome is on) and START/STOP (lit while the clock runs).
std::vector<midi::Control> ClockWindowControls(ClockForm& form, engine::SampleEngine& engine);

}  // namespace app
