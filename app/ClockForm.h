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
namespace timesync {
class SyncModel;
}

namespace app {

// The Clock window: the clock every following loop keeps time with. Tempo (fractional BPM), TAP,
// beats per bar, the bars counted in before a start, the quantize grid of launches and stops, the
// metronome and its level, START/STOP and the position as bar.beat, updated at display rate.
// Space starts and stops the clock while the window has the focus. Every control works through
// the engine's ClockControl on the UI thread; made hidden, shown by Ctrl+K or the master window's
// "Clock".
//
// Below them, keeping time with others: the source the clock follows (internal, the JACK
// transport, MIDI clock), the "Timebase master" tick, the MIDI clock-out offset in milliseconds,
// the "Link" tick with "Start/stop sync", the number of Link peers and one status line. A choice
// the machine cannot have is refused with its reason in the error box, the clock kept internal.
class ClockForm : public widgets::Form {
  Q_OBJECT
 public:
  // Without a sync model the sync controls show the internal clock and change nothing.
  explicit ClockForm(engine::SampleEngine& engine, timesync::SyncModel* sync = nullptr);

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
  widgets::Label* SourceL;
  widgets::TrackBar* SourceF;
  widgets::Label* SourceName;
  widgets::Button* Master;
  widgets::Label* MasterState;
  widgets::Label* OffsetL;
  widgets::EditField* OffsetE;
  widgets::Label* OffsetUnit;
  widgets::Button* Link;
  widgets::Label* LinkState;
  widgets::Button* StartStopSync;
  widgets::Label* StartStopSyncState;
  widgets::Label* Peers;
  widgets::Label* SyncStatus;

  void TempoEChange();
  void TapMouseDown();
  void BeatsEChange();
  void CountInEChange();
  void QuantizeFChange();
  void ClickClick();
  void LevelFChange();
  void LevelEChange();
  void StartStopClick();
  void SourceFChange();
  void MasterClick();
  void OffsetEChange();
  void LinkClick();
  void StartStopSyncClick();
  // The sync controls from the model (a set opened, the role lost), and its status and peers.
  void RefreshSync();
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
  // The caption of the source slider's position (0 internal, 1 JACK transport, 2 MIDI clock).
  static QString SourceText(int position);

  timesync::SyncModel* Sync() const { return sync_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void ShowTempo(double bpm);

  engine::SampleEngine& engine_;
  timesync::SyncModel* sync_;
  engine::TapTempo tap_;
  QElapsedTimer elapsed_;
  widgets::Timer* refresh_;
  double shownBpm_ = 0.0;
  bool showingTempo_ = false;  // the field is written with a tempo shown, not set by the user
  double toldBpm_ = 120.0;     // the clock's tempo at the last update
};

// The learnable controls of the Clock window: its fields and sliders, TAP, CLICK (lit while the
// metronome is on), START/STOP (lit while the clock runs), and the sync controls ("Timebase
// master", "Link" and "Start/stop sync" lit while on).
std::vector<midi::Control> ClockWindowControls(ClockForm& form, engine::SampleEngine& engine);

}  // namespace app
