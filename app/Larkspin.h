#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/MasterForm.h"
#include "engine/SampleEngine.h"

namespace mixer {
class MasterMixer;
}  // namespace mixer
namespace mixerdev {
class MixerDevice;
}
namespace midi {
class MidiControl;
}
namespace module {
class TModuleForm;
}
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
      std::function<std::unique_ptr<mixerdev::MixerDevice>(engine::OutputTap* programOutput)>;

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
  mixerdev::MixerDevice* MixerDevice() const { return mixerDevice_.get(); }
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

  // The steps shared by NEW and drops. Raises core::AppError when no slot is left or the file
  // cannot be loaded; the new window is then discarded and ModuleCount stays.
  void OpenModuleWindow(const std::string& path, const std::string& name);

 signals:
  // The master window has closed and its close steps have run: the program is to end.
  void Ended();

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
  void RequireFreeSlot() const;

  MixerDeviceFactory makeMixerDevice_;
  std::unique_ptr<mixerdev::MixerDevice> mixerDevice_;
  std::unique_ptr<mixer::MasterMixer> mixer_;
  std::unique_ptr<midi::MidiControl> midi_;
  setwindow::SetWindow* setWindow_ = nullptr;
  ClockForm* clockForm_ = nullptr;
};

}  // namespace app
