#pragma once

#include <QList>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/MasterForm.h"
#include "engine/SampleEngine.h"
#include "engine/SampleLoader.h"

namespace mixer {
class MasterMixer;
}  // namespace mixer
namespace card {
class MixerDevice;
}
namespace midi {
class MidiControl;
}
namespace module {
class TModuleForm;
class SampleLoads;
}  // namespace module
namespace setwindow {
class SetWindow;
}
namespace timesync {
class SyncModel;
}
class QAction;

namespace app {

class ClockForm;

// The application object: the sample engine, the mixer device with the master mixer, the shell's
// state (AppActive, ModuleList, the hidden start-up ModuleForm) and the master window. The program
// makes one in main; tests make a fresh one with an offline sound device and an in-process mixer
// device or none.
//
// Constructing it is the start-up: the empty ModuleList, the master window (its FormCreate starts
// the engine and opens the mixer), then the hidden ModuleForm. Show() shows the master window.
// Closing the master window runs its FormClose, which closes the mixer and the engine and then
// emits Ended; main ends the event loop on it. Destroying the object destroys the windows that
// remain, without any module window's FormClose.
class Larkspin : public QObject, private MasterFormHost {
  Q_OBJECT
  // Keeping time with other programs: the program's JACK client hook, Link, the clock's peer over
  // both and the model the Clock window binds to. Made before the engine and gone after it: the
  // JACK hook outlives every output, the peer every render.
  struct SyncParts;
  std::unique_ptr<SyncParts> sync_;

 public:
  // Makes the mixer device over the program's own output; null: the system has no mixer device.
  using MixerDeviceFactory =
      std::function<std::unique_ptr<card::MixerDevice>(engine::OutputTap* programOutput)>;

  // Empty factories: the real sound output and the system's mixer device.
  explicit Larkspin(engine::SampleEngine::DeviceFactory makeSoundDevice = {},
                    MixerDeviceFactory makeMixerDevice = {});
  ~Larkspin() override;
  Larkspin(const Larkspin&) = delete;
  Larkspin& operator=(const Larkspin&) = delete;

  void Show();

  engine::SampleEngine Engine;
  // 1 while the program is the active application, else 0; 0 until the first activation.
  int32_t AppActive = 0;
  // Every module window opened by NEW or a drop, in the order of opening. Entries are only
  // appended; an entry goes null when its window is closed (or was discarded after a failed
  // load). The list does not own the windows.
  QList<QPointer<module::TModuleForm>> ModuleList;
  // The module window created hidden at start-up, on slot 0; never shown.
  QPointer<module::TModuleForm> ModuleForm;
  TMasterForm* MasterForm = nullptr;

  mixer::MasterMixer* Mixer() const { return mixer_.get(); }
  card::MixerDevice* MixerDevice() const { return mixerDevice_.get(); }
  // The MIDI control of both kinds of window (its ports may be off).
  midi::MidiControl* Midi() const { return midi_.get(); }

  // The module windows that are open, in the order of opening.
  std::vector<module::TModuleForm*> OpenModuleWindows() const;
  // The Set window, made when it is first asked for; SetWindowIfMade gives null until then.
  setwindow::SetWindow& SetWindow();
  setwindow::SetWindow* SetWindowIfMade() const { return setWindow_; }
  // Shows the Set window in front, focused. The master window's "Set" (Ctrl+L in every window).
  void ShowSetWindow();
  QAction* SetWindowAction = nullptr;

  // Application-level handlers: activation follows QGuiApplication's state one event-loop pass
  // after it is reported.
  void AppActivate();
  void AppDeactivate();

  // Shows the Clock window (made at its first opening) and gives it the focus.
  void OpenClockWindow();
  ClockForm* Clock() const { return clockForm_; }
  // The clock's source, timebase role, clock-out offset and Link (the Clock window's sync
  // controls; a set keeps all but Link).
  timesync::SyncModel& Sync();

  // What became of an opening: the window it opened, or none with the text of its failure.
  using Opened = std::function<void(module::TModuleForm* form, const QString& failure)>;

  // The steps shared by NEW, drops, the command line and sets. The file is read on the loads'
  // worker; once it has been read the steps run on the UI thread, in the order the openings were
  // asked for: the window on slot ModuleCount, the sample into the slot, its length, caption and
  // TIME, the window shown, ModuleCount + 1. A failure discards the new window and ModuleCount
  // stays. Raises core::AppError at once when no slot is left.
  //
  // Without `then`: when the file is read within the loads' in-place wait and no other opening
  // waits, the steps run before the call returns and a failure raises core::AppError, as a load on
  // the UI thread would; otherwise the failure is shown in the error box when it comes. With
  // `then`, the failure is handed to it instead, and it runs right after the steps.
  // `place`, when given, is where the window shows (a set's windows show where they were saved,
  // rather than being moved there once shown).
  void OpenModuleWindow(const std::string& path, const std::string& name, Opened then = {},
                        int group = 0, std::optional<QPoint> place = {});
  // Runs `step` in the order of the openings: once every opening asked for before it has run its
  // steps (a set's window without a sample takes its slot in its turn this way).
  void AfterOpenings(std::function<void()> step, int group = 0);
  // Openings asked for whose steps have not run yet.
  int PendingOpenings() const { return static_cast<int>(openings_.size()); }
  // How much of the file of the first waiting opening has been read, 0 to 1; none when no opening
  // waits.
  std::optional<double> OpeningProgress() const;
  // Gives up the openings that wait, of one group (a set's) or all (group 0): their files are no
  // longer read and their steps never run.
  void CancelOpenings(int group = 0);
  // Test seam: the event loop runs until every opening asked for has run its steps.
  void FinishOpenings();

  module::SampleLoads& Loads() const { return *loads_; }

 signals:
  // The master window has closed and its close steps have run: the program is to end.
  void Ended();
  // Every opening asked for has run its steps.
  void OpeningsSettled();

 private:
  // What the master window tells its application.
  // Its creation: activation, the sample engine, then the mixer device and the master mixer over
  // the window's mixer controls, opened and read in when there is a device.
  void MasterFormCreated(TMasterForm& form) override;
  // NEW: asks for a file, then opens a module window for it.
  void MasterFormNew() override;
  // Files dropped onto the master window: the first local file opens a module window. The last
  // chosen file names are left as they are.
  void MasterFormFilesDropped(const QList<QUrl>& urls) override;
  // Its close: the mixer, then the sample engine; then the program is to end.
  void MasterFormClosed() override;

  void BindActivation();
  void PollSync();
  void StartMidi();
  void StartMidiPorts();
  void RequireFreeSlot() const;

  struct Opening {
    std::shared_ptr<engine::SampleLoader::Job> job;  // none: a step of the order only
    std::string path;
    std::string name;
    Opened then;
    std::function<void()> step;
    int group = 0;
    std::optional<QPoint> place;
  };
  // The steps of an opening whose file has been read; raises its failure.
  module::TModuleForm* RunOpening(Opening& opening);
  // Runs the openings whose turn has come, for a slice of time at most; the rest in a later pass
  // of the event loop, so that the windows answer while a big set opens.
  void RunOpenings();
  void PostOpeningsPass();
  void UpdateBusyCursor();

  MixerDeviceFactory makeMixerDevice_;
  std::unique_ptr<card::MixerDevice> mixerDevice_;
  std::unique_ptr<mixer::MasterMixer> mixer_;
  std::unique_ptr<midi::MidiControl> midi_;
  setwindow::SetWindow* setWindow_ = nullptr;
  ClockForm* clockForm_ = nullptr;
  // Looks, while the sound output's first try goes on, for where the sound went.
  QTimer midiWait_;
  std::unique_ptr<module::SampleLoads> loads_;
  std::deque<Opening> openings_;
  bool runningOpenings_ = false;
  bool openingsPassPosted_ = false;
  QTimer busyTimer_;  // the master window's busy cursor, once openings have waited 0.3 s
};

}  // namespace app
