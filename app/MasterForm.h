#pragma once

#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QList>
#include <QUrl>
#include <cstdint>
#include <functional>

#include "widgets/Button.h"
#include "widgets/EditField.h"
#include "widgets/Form.h"
#include "widgets/Gauge.h"
#include "widgets/TrackBar.h"

namespace app {

class Larkspin;

// The master window: the EQ, meter and volume sections of the mixer, NEW, and the one window of
// the program that takes dropped files. Creating it runs FormCreate; closing it runs FormClose and
// ends the program.
class TMasterForm : public widgets::Form {
  Q_OBJECT
 public:
  explicit TMasterForm(Larkspin& shell);

  // Components, in the order the window declares them. The open-file dialog is
  // widgets::AskOpenFileName, asked by NewClick.
  widgets::Button* New = nullptr;
  widgets::Button* MasterMute = nullptr;
  widgets::Label* PanL = nullptr;
  widgets::EditField* PanE = nullptr;
  widgets::TrackBar* PanF = nullptr;
  widgets::Label* VolumeL = nullptr;
  widgets::Panel* VolumeLP = nullptr;
  widgets::Panel* VolumeP = nullptr;
  widgets::Label* VolumeWaveL = nullptr;
  widgets::EditField* VolumeWaveE = nullptr;
  widgets::TrackBar* VolumeWaveF = nullptr;
  widgets::Label* VolumeSpeakerL = nullptr;
  widgets::EditField* VolumeSpeakerE = nullptr;
  widgets::TrackBar* VolumeSpeakerF = nullptr;
  widgets::Label* EQL = nullptr;
  widgets::Panel* EQLP = nullptr;
  widgets::Panel* EQP = nullptr;
  widgets::Label* EQLoL = nullptr;
  widgets::EditField* EQLoE = nullptr;
  widgets::TrackBar* EQLoF = nullptr;
  widgets::Label* EQHiL = nullptr;
  widgets::EditField* EQHiE = nullptr;
  widgets::TrackBar* EQHiF = nullptr;
  widgets::Label* MeterL = nullptr;
  widgets::Panel* MeterLP = nullptr;
  widgets::Panel* MaterP = nullptr;
  widgets::Label* MeterLL = nullptr;
  widgets::EditField* MeterLE = nullptr;
  widgets::Gauge* MeterLG = nullptr;
  widgets::Label* MeterRL = nullptr;
  widgets::EditField* MeterRE = nullptr;
  widgets::Gauge* MeterRG = nullptr;
  widgets::Timer* MeterT = nullptr;

  // Window events.
  void FormCreate();
  void FormClose();
  void NewClick();

  // The mixer sections' handlers: each runs the master mixer's handler of the same name.
  void VolumeSpeakerFChange();
  void VolumeSpeakerEChange();
  void PanFChange();
  void PanEChange();
  void EQLoFChange();
  void EQLoEChange();
  void EQHiFChange();
  void EQHiEChange();
  void VolumeWaveFChange();
  void VolumeWaveEChange();
  void MasterMuteKeyDown(int key);
  void MasterMuteKeyUp(int key);
  void MasterMuteKeyPress(char32_t character);
  void MasterMuteMouseDown();
  void MasterMuteMouseUp();
  void MeterTTimer();

  // Where dropped files go: bound by FormCreate to the shell's drop handler.
  std::function<void(const QList<QUrl>& urls)> OnFilesDropped;

  // The first local file among the urls, or an empty text when there is none.
  static QString FirstLocalFile(const QList<QUrl>& urls);

 protected:
  void closeEvent(QCloseEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  void BuildLayout();
  void BindHandlers();

  Larkspin& shell_;
};

}  // namespace app
