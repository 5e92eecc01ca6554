#pragma once

#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QList>
#include <QUrl>

#include "mixer/MasterMixer.h"
#include "widgets/Button.h"
#include "widgets/EditField.h"
#include "widgets/Form.h"
#include "widgets/Gauge.h"
#include "widgets/TrackBar.h"

namespace app {

class TMasterForm;

// What the master window tells the application it belongs to. The window lays itself out and
// takes its own steps; the steps that belong to the application (activation, the sample engine,
// the mixer, opening module windows, ending the program) are the host's.
class MasterFormHost {
 public:
  // The window's creation, after its own steps: binds activation, starts the sample engine and
  // makes and opens the mixer over the window's mixer controls, reading them in.
  virtual void MasterFormCreated(TMasterForm& form) = 0;
  // NEW was clicked.
  virtual void MasterFormNew() = 0;
  // Files were dropped on the window (at least one of them a local file).
  virtual void MasterFormFilesDropped(const QList<QUrl>& urls) = 0;
  // The window is closing: the mixer and the sample engine close, and the program is to end.
  virtual void MasterFormClosed() = 0;

 protected:
  ~MasterFormHost() = default;
};

// The master window: the EQ, meter and volume sections of the mixer, NEW, and the one window of
// the program that takes dropped files. Creating it runs FormCreate; closing it runs FormClose and
// ends the program. Its mixer controls are those of MixerSectionControls, which the master mixer
// binds; the window binds NEW and the drops to its host.
class TMasterForm : public widgets::Form, public mixer::MixerSectionControls {
  Q_OBJECT
 public:
  explicit TMasterForm(MasterFormHost& host);

  // Components beside the mixer controls. The open-file dialog is widgets::AskOpenFileName,
  // asked by NEW.
  widgets::Button* New = nullptr;
  widgets::Label* PanL = nullptr;
  widgets::Label* VolumeL = nullptr;
  widgets::Panel* VolumeLP = nullptr;
  widgets::Panel* VolumeP = nullptr;
  widgets::Label* VolumeWaveL = nullptr;
  widgets::Label* VolumeSpeakerL = nullptr;
  widgets::Label* EQL = nullptr;
  widgets::Panel* EQLP = nullptr;
  widgets::Panel* EQP = nullptr;
  widgets::Label* EQLoL = nullptr;
  widgets::Label* EQHiL = nullptr;
  widgets::Label* MeterL = nullptr;
  widgets::Panel* MeterLP = nullptr;
  widgets::Panel* MaterP = nullptr;
  widgets::Label* MeterLL = nullptr;
  widgets::Label* MeterRL = nullptr;

  // Window events.
  void FormCreate();
  void FormClose();
  void NewClick();

  // The first local file among the urls, or an empty text when there is none.
  static QString FirstLocalFile(const QList<QUrl>& urls);

 protected:
  void closeEvent(QCloseEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  void BuildLayout();

  MasterFormHost& host_;
};

}  // namespace app
