#include "app/MasterForm.h"

#include <QMetaObject>
#include <QMimeData>

#include "core/ControlRanges.h"
#include "widgets/ErrorBox.h"
#include "widgets/Placing.h"

namespace app {

namespace {

using widgets::GothicFace;
using widgets::GothicFont;
using widgets::MakeSlider;
namespace controls = core::master_window;

widgets::EditField* MakeField(const QString& text, QWidget* panel, int left, int top, int width,
                              int typingLimit) {
  auto* field = widgets::MakeField(text, panel, left, top, width, 20, typingLimit);
  // Files dropped anywhere on the window go to the window itself, not into a field.
  field->setAcceptDrops(false);
  return field;
}

widgets::Button* MakeButton(const QString& caption, QWidget* panel, int left, int top) {
  return widgets::MakeButton(caption, panel, left, top, 40, 25,
                             GothicFont(GothicFace::FixedPitch, 11));
}

widgets::Gauge* MakeGauge(QWidget* panel, int left, int top) {
  auto* gauge = new widgets::Gauge(0, 32768, panel);
  gauge->setGeometry(left, top, 15, 105);
  return gauge;
}

}  // namespace

TMasterForm::TMasterForm(MasterFormHost& host)
    : widgets::Form(QStringLiteral("Larkspin"), 340, 250), host_(host) {
  BuildLayout();
  New->OnClick = [this] { NewClick(); };
  FormCreate();
  New->setFocus();
}

void TMasterForm::BuildLayout() {
  const QFont windowFont = GothicFont(GothicFace::Proportional, 12);
  const QFont fixed11 = GothicFont(GothicFace::FixedPitch, 11);
  const QFont proportional11 = GothicFont(GothicFace::Proportional, 11);

  // Three sections side by side, each opened by a title bar.
  EQP = new widgets::Panel(this, 2, 2, 115, 247);
  EQLP = new widgets::Panel(EQP, 2, 2, 111, 20);
  EQL = new widgets::Label(QStringLiteral("EQ SECTION"), EQLP, 22, 4, 67, 12, windowFont);
  MaterP = new widgets::Panel(this, 118, 2, 103, 247);
  MeterLP = new widgets::Panel(MaterP, 2, 2, 99, 20);
  MeterL = new widgets::Label(QStringLiteral("METER SECTION"), MeterLP, 4, 4, 90, 12, windowFont);
  VolumeP = new widgets::Panel(this, 222, 2, 116, 247);
  VolumeLP = new widgets::Panel(VolumeP, 2, 2, 112, 20);
  VolumeL =
      new widgets::Label(QStringLiteral("VOLUME SECTION"), VolumeLP, 7, 4, 98, 12, windowFont);

  // EQ section: bass and treble, NEW and MUTE.
  EQLoL = new widgets::Label(QStringLiteral("Lo"), EQP, 25, 28, 12, 11, fixed11);
  EQHiL = new widgets::Label(QStringLiteral("Hi"), EQP, 75, 28, 12, 11, fixed11);
  EQLoF = MakeSlider(Qt::Vertical, controls::EQLoF, 3276, EQP, 10, 66, 45, 133);
  EQHiF = MakeSlider(Qt::Vertical, controls::EQHiF, 3276, EQP, 60, 66, 45, 133);
  EQLoE = MakeField(controls::EQLoE.DesignedText(), EQP, 11, 42, 42, 6);
  EQHiE = MakeField(controls::EQHiE.DesignedText(), EQP, 62, 42, 42, 6);
  New = MakeButton(QStringLiteral("NEW"), EQP, 14, 205);
  MasterMute = MakeButton(QStringLiteral("MUTE"), EQP, 60, 205);

  // Meter section: the wave-out peaks and the speaker balance. The balance slider's lower edge
  // runs under its field; the field lies on top.
  MeterLL = new widgets::Label(QStringLiteral("LEFT"), MaterP, 17, 28, 24, 11, fixed11);
  MeterRL = new widgets::Label(QStringLiteral("RIGHT"), MaterP, 61, 28, 30, 11, fixed11);
  MeterLG = MakeGauge(MaterP, 28, 72);
  MeterRG = MakeGauge(MaterP, 60, 72);
  PanF = MakeSlider(Qt::Horizontal, controls::PanF, 6554, MaterP, 2, 180, 99, 45);
  MeterLE = MakeField(QStringLiteral("0"), MaterP, 7, 42, 42, 0);
  MeterRE = MakeField(QStringLiteral("0"), MaterP, 54, 42, 42, 0);
  PanE = MakeField(controls::PanE.DesignedText(), MaterP, 43, 220, 42, 5);
  PanL = new widgets::Label(QStringLiteral("PAN"), MaterP, 13, 225, 21, 11, proportional11);

  // Volume section: wave-out and speaker levels.
  VolumeWaveL = new widgets::Label(QStringLiteral("WAVE"), VolumeP, 20, 28, 24, 11, fixed11);
  VolumeSpeakerL = new widgets::Label(QStringLiteral("SPEAKER"), VolumeP, 60, 28, 42, 11, fixed11);
  VolumeWaveF = MakeSlider(Qt::Vertical, controls::VolumeWaveF, 3276, VolumeP, 10, 66, 45, 169);
  VolumeSpeakerF =
      MakeSlider(Qt::Vertical, controls::VolumeSpeakerF, 3276, VolumeP, 60, 66, 45, 169);
  VolumeWaveE = MakeField(controls::VolumeWaveE.DesignedText(), VolumeP, 12, 42, 40, 5);
  VolumeSpeakerE = MakeField(controls::VolumeSpeakerE.DesignedText(), VolumeP, 63, 42, 40, 5);

  // Tab goes through the EQ section, then the meter section, then the volume section.
  const QList<QWidget*> tabOrder = {
      New,  EQLoF,   EQHiF,   EQLoE,       EQHiE,          MasterMute,  PanF,
      PanE, MeterLE, MeterRE, VolumeWaveF, VolumeSpeakerF, VolumeWaveE, VolumeSpeakerE};
  for (qsizetype i = 1; i < tabOrder.size(); ++i) setTabOrder(tabOrder[i - 1], tabOrder[i]);

  MeterT = new widgets::Timer(64, this);
  MeterT->Start();
}

void TMasterForm::FormCreate() {
  // The window takes dropped files.
  setAcceptDrops(true);
  // No slider shows a selection range.
  for (widgets::TrackBar* slider : {VolumeWaveF, VolumeSpeakerF, PanF, EQLoF, EQHiF}) {
    slider->ClearSelectionRange();
  }
  // Activation, the sample engine and the mixer: the application's steps.
  host_.MasterFormCreated(*this);
}

void TMasterForm::FormClose() {
  host_.MasterFormClosed();
}

void TMasterForm::NewClick() {
  host_.MasterFormNew();
}

QString TMasterForm::FirstLocalFile(const QList<QUrl>& urls) {
  for (const QUrl& url : urls) {
    if (url.isLocalFile()) return url.toLocalFile();
  }
  return {};
}

void TMasterForm::closeEvent(QCloseEvent* event) {
  widgets::RunGuarded([this] { FormClose(); });
  event->accept();
}

void TMasterForm::dragEnterEvent(QDragEnterEvent* event) {
  if (event->mimeData()->hasUrls() && !FirstLocalFile(event->mimeData()->urls()).isEmpty()) {
    event->acceptProposedAction();
  } else {
    event->ignore();
  }
}

void TMasterForm::dragMoveEvent(QDragMoveEvent* event) {
  if (event->mimeData()->hasUrls() && !FirstLocalFile(event->mimeData()->urls()).isEmpty()) {
    event->acceptProposedAction();
  } else {
    event->ignore();
  }
}

void TMasterForm::dropEvent(QDropEvent* event) {
  const QList<QUrl> urls = event->mimeData()->urls();
  if (FirstLocalFile(urls).isEmpty()) {
    event->ignore();
    return;
  }
  event->acceptProposedAction();
  // The drop is finished for its source first; the window (or an error box) follows in the next
  // pass of the event loop.
  QMetaObject::invokeMethod(
      this,
      [this, urls] { widgets::RunGuarded([this, &urls] { host_.MasterFormFilesDropped(urls); }); },
      Qt::QueuedConnection);
}

}  // namespace app
