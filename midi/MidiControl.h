#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <memory>
#include <string>
#include <vector>

#include "midi/ControlSet.h"
#include "midi/MidiPorts.h"

namespace widgets {
class Form;
}

namespace midi {

// The program's MIDI control: the ports, learning, and the bindings of the master window and of
// every module window, kept between runs. UI thread only.
//
// Kept in the configuration folder (`$XDG_CONFIG_HOME/larkspin/`, else `~/.config/larkspin/`),
// each file written whole to a new file that then replaces the old; the module windows' file
// once for all the changes of ModuleWriteDelayMs, and at the latest by WritePending:
//   midi.json          {"master": {bindings}, "clock": {bindings}, "inputs": ["client:port", ...],
//                       "setRows": {"1": {bindings}, ...}}
//   module-midi.json   {"files": {"/path/of/sample.wav": {bindings}, ...}}
class MidiControl : public QObject {
  Q_OBJECT
 public:
  // `ports` may be null or closed: learning then waits for nothing, bindings are still kept.
  MidiControl(std::unique_ptr<MidiPorts> ports, QString configFolder);
  ~MidiControl() override;

  // Start-up: the ports on JACK when the sound goes through JACK, else on the ALSA sequencer.
  // When they cannot be opened the program goes on without them and says once on stderr why.
  static std::unique_ptr<MidiControl> Start(bool soundOnJack);
  // The same for a control made without ports, once it is known where the sound goes (a sound
  // server that answers late): the ports open, take the kept inputs and learn from then on. Does
  // nothing when the control has ports already.
  void StartPorts(bool soundOnJack);
  // The configuration folder of the user, as Start uses it.
  static QString DefaultConfigFolder();

  MidiPorts* Ports() const { return ports_.get(); }
  bool On() const { return ports_ && ports_->IsOpen(); }
  const QString& ConfigFolder() const { return folder_; }

  // How long the module windows' bindings wait to be written with the changes that follow.
  static constexpr int ModuleWriteDelayMs = 500;
  // Writes the bindings that wait now (the program's close, and going away, do).
  void WritePending();

  // The master window: its controls learn, its bindings are read now and written on every
  // change, and its context menu offers "MIDI Inputs".
  ControlSet* AttachMasterWindow(widgets::Form& window, std::vector<Control> controls);
  // A module window playing `file`: its controls learn, and it takes the bindings kept for that
  // file. Call again with the new file when the window loads another: the new file's bindings are
  // taken when there are any, else the window keeps its own and they are kept for the new file.
  ControlSet* AttachModuleWindow(QWidget& window, std::vector<Control> controls,
                                 const std::string& file);
  void ModuleWindowFileChanged(QWidget& window, const std::string& file);
  // A row of the Set window: its controls learn, and they take the bindings kept for the row's
  // number, so that a pad stays with row 1 whichever loop row 1 shows. Call again when the row's
  // number changes: it takes that number's bindings (none: it keeps none).
  ControlSet* AttachSetRow(QWidget& row, std::vector<Control> controls, int number);
  // The Clock window: its controls learn, and its bindings are kept beside the master window's.
  ControlSet* AttachClockWindow(QWidget& window, std::vector<Control> controls);

  // Learning: one control of one window at a time.
  void StartLearning(ControlSet& set, std::size_t index);
  void StopLearning();
  bool IsLearning(const ControlSet& set, std::size_t index) const;
  bool Learning() const { return learnSet_ != nullptr; }

  // The "MIDI Inputs" menu: the readable ports, ticked when kept connected.
  void FillInputsMenu(QMenu& menu);
  void SetInputWanted(const QString& port, bool wanted);
  QStringList WantedInputs() const { return wantedInputs_; }

  // Lights out on "control out".
  void Send(const uint8_t* bytes, std::size_t size);

  // A message as it arrives from "control in" (tests may call it as the port would).
  void Take(const uint8_t* bytes, std::size_t size);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void ShowLearning(bool on);
  void SaveMaster();
  void SaveModule(ControlSet& set);
  void SaveSetRow(ControlSet& set);
  QJsonObject ReadFile(const QString& name) const;
  void WriteFile(const QString& name, const QJsonObject& content);

  std::unique_ptr<MidiPorts> ports_;
  QString folder_;
  QPointer<ControlSet> master_;
  QPointer<ControlSet> clock_;
  QPointer<widgets::Form> masterWindow_;
  std::vector<QPointer<ControlSet>> modules_;
  std::vector<QPointer<ControlSet>> setRows_;
  std::size_t modulesPruneAt_ = 0;  // the size at which closed windows' entries are dropped
  std::size_t setRowsPruneAt_ = 0;
  QJsonObject setRowBindings_;  // by row number
  QPointer<ControlSet> learnSet_;
  std::size_t learnIndex_ = 0;
  QString savedStyle_;
  QStringList wantedInputs_;
  QJsonObject moduleFiles_;
  bool moduleWritePending_ = false;  // module-midi.json waits to be written
  QTimer moduleWrite_;
};

// What sets of windows carry of a module window: its bindings as JSON (null when the window has
// no learnable controls), and back. Restoring writes them to the window's file too.
QJsonValue ExportBindings(QWidget& moduleWindow);
bool RestoreBindings(QWidget& moduleWindow, const QJsonValue& bindings);

}  // namespace midi
