#pragma once

#include <QAction>
#include <QCloseEvent>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/SampleLoader.h"
#include "widgets/Button.h"
#include "widgets/EditField.h"
#include "widgets/Form.h"
#include "widgets/TrackBar.h"

namespace engine {
class SampleEngine;
struct DecodedSample;
}  // namespace engine

namespace module {

class SampleLoads;

// The player window of one sample slot: LOAD, PLAY, PAUSE, volume, pitch, pan, pitch bend and the
// tempo calculator. Creating it runs FormCreate (bound to slot ModuleCount) and leaves it hidden.
// Closing it by the user releases its slot and frees the window; destroying it otherwise does not
// run FormClose.
class TModuleForm : public widgets::Form {
  Q_OBJECT
 public:
  explicit TModuleForm(engine::SampleEngine& engine);
  // A load still running is cancelled (closing the program, or a window left by a failed opening).
  ~TModuleForm() override;

  // LOAD reads its file on the loads' worker from here on, while every window and the sound go
  // on; without loads it reads on the UI thread.
  void UseLoads(SampleLoads* loads) { loads_ = loads; }
  // While a LOAD's file is being read: how much of it, 0 to 1 (0 until its size is known). None
  // when no load runs. A window whose load runs does not take a second LOAD until it ends.
  std::optional<double> LoadProgress() const;
  bool LoadRunning() const { return loadJob_ != nullptr; }

  int32_t SlotIndex = 0;
  bool Playing = false;
  // The file of the window's sample as it was opened (set by its opening and by a LOAD that took
  // the file); a set keeps it. Empty until the window holds a sample.
  std::string SamplePath;

  widgets::Panel* Panel1;
  widgets::Button* Load;
  widgets::Button* Play;
  widgets::Button* Pause;
  widgets::Label* PanLM;
  widgets::TrackBar* PanF;
  widgets::EditField* PanE;
  widgets::Label* VolumeLM;
  widgets::EditField* VolumeE;
  widgets::TrackBar* VolumeF;
  widgets::Label* PitchLM;
  widgets::EditField* PitchE;
  widgets::TrackBar* PitchF;
  widgets::Button* PitchUP;
  widgets::Button* PitchDOWN;
  widgets::Label* PitchRL;
  widgets::EditField* PitchRE;
  widgets::Label* StepL;
  widgets::EditField* StepE;
  widgets::Label* TimeL;
  widgets::EditField* TimeE;
  widgets::Label* BpmL;
  widgets::EditField* BpmE;

  // ---- Following the clock (beyond the Parts). With it off the window is exactly as they say.
  // The context menu's "Follow the clock", checkable; a set keeps it.
  QAction* FollowAction;
  bool FollowsClock = false;
  // Ticked or not: a window that follows and whose STEP holds a number plays its loop in STEP
  // beats of the clock and shows the clock's tempo, rounded, in BPM (written through the field's
  // own handler, so TIME and PITCH follow as the tempo calculator computes them); one that stops
  // following plays on at the rate its PITCH shows.
  void SetFollowsClock(bool on);
  // Follows and STEP holds a number: PLAY and PAUSE then take effect on the clock's boundaries.
  bool FollowingNow() const;
  // Whether PLAY's and PAUSE's lights are on now: a waiting launch or stop blinks.
  bool PlayLit() const;
  bool PauseLit(bool pausedByPause) const;
  // Runs at each blink of a waiting launch or stop (the MIDI lights are sent from it).
  std::function<void()> OnBlink;
  // Opens the Clock window (Ctrl+K); set by the application for every module window.
  static std::function<void()>& OpenClockWindow();

  void FormCreate();
  void FormClose();
  void LoadClick();
  void PlayClick();
  void PauseClick();
  void VolumeFChange();
  void PitchFChange();
  void PanFChange();
  void VolumeEChange();
  void PitchEChange();
  void PanEChange();
  void PitchREChange();
  void PitchUPMouseDown();
  void PitchUPMouseUp();
  void PitchDOWNMouseDown();
  void PitchDOWNMouseUp();
  void StepEChange();
  void BpmEChange();

 protected:
  void closeEvent(QCloseEvent* event) override;

 signals:
  // A LOAD that went through the event loop has run its last steps (or raised its error).
  void LoadEnded();

 private:
  // LOAD once its file has been read: the sample into the slot (raising the load's error), then
  // the steps after it.
  void CommitLoad(engine::DecodedSample decoded);
  void FinishLoad(const std::string& path);

  // The two steps shared by the four pitch-bend handlers; sign +1 raises the pitch by the range.
  void BendPitch(int sign);
  // After STEP changed or following was switched: tells the engine how many beats the loop lasts
  // and shows the clock's tempo.
  void SyncFollowing();
  void ShowClockTempo();
  void FollowTick();
  bool Waiting(bool launch) const;

  // Every sound call goes through the engine, which skips it while the slot is empty.
  engine::SampleEngine& engine_;
  widgets::Timer* followTimer_ = nullptr;
  bool playingBeforeWait_ = false;
  bool blinkOn_ = false;
  int ticks_ = 0;
  long shownClockBpm_ = 0;  // the rounded clock tempo last written into BPM
  SampleLoads* loads_ = nullptr;
  std::shared_ptr<engine::SampleLoader::Job> loadJob_;  // the LOAD whose file is being read
};

// The open-file dialog of NEW and LOAD: when the user chooses a file, its full path and its
// file-name part become LastFilePath and LastFileName. False when the dialog was cancelled.
bool ChooseFile(QWidget* parent, engine::SampleEngine& engine);

}  // namespace module
