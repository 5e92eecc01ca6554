#include "module/ModuleForm.h"

#include <QByteArray>
#include <QFile>
#include <QKeySequence>
#include <QString>
#include <cmath>

#include "core/AppError.h"
#include "core/ControlRanges.h"
#include "core/IntegerText.h"
#include "engine/SampleEngine.h"
#include "engine/SlotUnits.h"
#include "module/SampleLoads.h"
#include "module/TempoCalculator.h"
#include "widgets/BusyCursor.h"
#include "widgets/ErrorBox.h"
#include "widgets/OpenFileDialog.h"
#include "widgets/Placing.h"

namespace module {

namespace {

using widgets::MakeButton;
using widgets::MakeField;
using widgets::MakeSlider;

constexpr int ClientWidth = 182;
constexpr int ClientHeight = 331;

namespace controls = core::module_window;
// The volume slider's range is 0 to VolumeSteps, its top the loudest.
constexpr int32_t VolumeSteps = controls::VolumeF.maximum;
// The volume and pan controls move in hundredths of a decibel.
constexpr double StepsPerDb = 100.0;
// The pitch every load starts at.
constexpr int32_t NominalPitch = *controls::PitchF.designed;

const QString NoneText = QStringLiteral("NONE");

}  // namespace

bool ChooseFile(QWidget* parent, engine::SampleEngine& engine) {
  const std::optional<QString> chosen = widgets::AskOpenFileName(parent);
  if (!chosen) return false;
  engine.LastFilePath = QFile::encodeName(*chosen).toStdString();
  engine.LastFileName = engine::FileNamePart(engine.LastFilePath);
  return true;
}

TModuleForm::TModuleForm(engine::SampleEngine& engine)
    : widgets::Form(QStringLiteral("Module"), ClientWidth, ClientHeight), engine_(engine) {
  using widgets::GothicFace;
  using widgets::GothicFont;
  const QFont labelFont = GothicFont(GothicFace::FixedPitch, 11);
  const QFont panLabelFont = GothicFont(GothicFace::Proportional, 11);
  const QFont buttonFont = GothicFont(GothicFace::FixedPitch, 11);
  const QFont tempoFont = GothicFont(GothicFace::FixedPitch, 12);

  // Components in the window's declaration order; every visible one sits on Panel1.
  Panel1 = new widgets::Panel(this, 2, 2, 178, 329);
  QWidget* panel = Panel1;
  Load = MakeButton(QStringLiteral("LOAD"), panel, 4, 296, 40, 25, buttonFont);
  Play = MakeButton(QStringLiteral("PLAY"), panel, 44, 296, 40, 25, buttonFont);
  Pause = MakeButton(QStringLiteral("PAUSE"), panel, 84, 296, 40, 25, buttonFont);
  PanLM = new widgets::Label(QStringLiteral("PAN"), panel, 25, 277, 21, 11, panLabelFont);
  PanF = MakeSlider(Qt::Horizontal, controls::PanF, 1000, panel, 12, 229, 99, 45);
  PanE = MakeField(controls::PanE.DesignedText(), panel, 56, 272, 40, 20, 0);
  VolumeLM = new widgets::Label(QStringLiteral("VOLUME"), panel, 14, 6, 36, 11, labelFont);
  VolumeE = MakeField(controls::VolumeE.DesignedText(), panel, 12, 22, 40, 20, 4);
  VolumeF = MakeSlider(Qt::Vertical, controls::VolumeF, 160, panel, 10, 40, 45, 169);
  PitchLM = new widgets::Label(QStringLiteral("PITCH"), panel, 70, 6, 30, 11, labelFont);
  PitchE = MakeField(controls::PitchE.DesignedText(), panel, 68, 22, 40, 20, 5);
  PitchF = MakeSlider(Qt::Vertical, controls::PitchF, 5000, panel, 65, 40, 45, 169);
  PitchUP = MakeButton(QStringLiteral("+"), panel, 107, 50, 16, 64, buttonFont);
  PitchDOWN = MakeButton(QStringLiteral("-"), panel, 107, 136, 16, 64, buttonFont);
  PitchRL = new widgets::Label(QStringLiteral("PITCH RANGE"), panel, 8, 212, 66, 11, labelFont);
  PitchRE = MakeField(controls::PitchRE.DesignedText(), panel, 80, 208, 40, 20, 0);
  StepL = new widgets::Label(QStringLiteral("STEP"), panel, 138, 6, 24, 11, labelFont);
  StepE = MakeField(controls::StepE.DesignedText(), panel, 128, 22, 45, 20, 5);
  StepE->setFont(tempoFont);
  TimeL = new widgets::Label(QStringLiteral("TIME"), panel, 138, 50, 24, 11, labelFont);
  TimeE = MakeField(QStringLiteral("0"), panel, 128, 66, 45, 20, 0);
  TimeE->setFont(tempoFont);
  BpmL = new widgets::Label(QStringLiteral("BPM"), panel, 141, 94, 18, 11, labelFont);
  BpmE = MakeField(controls::BpmE.DesignedText(), panel, 128, 110, 45, 20, 4);
  BpmE->setFont(tempoFont);

  // Tab order 0 to 14.
  QWidget* const tabOrder[] = {Load, Play,    Pause,     VolumeF, PanF,  PitchF, VolumeE, PitchE,
                               PanE, PitchUP, PitchDOWN, PitchRE, StepE, TimeE,  BpmE};
  for (std::size_t i = 1; i < std::size(tabOrder); ++i)
    QWidget::setTabOrder(tabOrder[i - 1], tabOrder[i]);

  // Events. The controls run each handler inside the error guard.
  Load->OnClick = [this] { LoadClick(); };
  Play->OnClick = [this] { PlayClick(); };
  Pause->OnClick = [this] { PauseClick(); };
  VolumeF->OnChange = [this] { VolumeFChange(); };
  PitchF->OnChange = [this] { PitchFChange(); };
  PanF->OnChange = [this] { PanFChange(); };
  VolumeE->OnChange = [this] { VolumeEChange(); };
  PitchE->OnChange = [this] { PitchEChange(); };
  PanE->OnChange = [this] { PanEChange(); };
  PitchRE->OnChange = [this] { PitchREChange(); };
  PitchUP->OnMouseDown = [this] { PitchUPMouseDown(); };
  PitchUP->OnMouseUp = [this] { PitchUPMouseUp(); };
  PitchDOWN->OnMouseDown = [this] { PitchDOWNMouseDown(); };
  PitchDOWN->OnMouseUp = [this] { PitchDOWNMouseUp(); };
  BpmE->OnChange = [this] { BpmEChange(); };
  // After the tempo calculator's own steps: a following window keeps the clock's tempo in BPM.
  StepE->OnChange = [this] {
    StepEChange();
    if (FollowsClock) SyncFollowing();
  };

  FollowAction = new QAction(QStringLiteral("Follow the clock"), this);
  FollowAction->setCheckable(true);
  connect(FollowAction, &QAction::toggled, this,
          [this](bool on) { widgets::RunGuarded([this, on] { SetFollowsClock(on); }); });
  addAction(FollowAction);
  auto* clock = new QAction(QStringLiteral("Clock"), this);
  clock->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_K));
  connect(clock, &QAction::triggered, this, [] {
    if (OpenClockWindow()) widgets::RunGuarded(OpenClockWindow());
  });
  addAction(clock);
  followTimer_ = new widgets::Timer(60, this);
  followTimer_->OnTimer = [this] { FollowTick(); };

  widgets::RunGuarded([this] { FormCreate(); });
}

std::function<void()>& TModuleForm::OpenClockWindow() {
  static std::function<void()> open;
  return open;
}

void TModuleForm::FormCreate() {
  VolumeF->ClearSelectionRange();
  PitchF->ClearSelectionRange();
  PanF->ClearSelectionRange();
  // The count is read but not advanced here; it must change before the next window is created, or
  // both would use one slot.
  SlotIndex = engine_.ModuleCount;
  Playing = false;
}

void TModuleForm::closeEvent(QCloseEvent* event) {
  widgets::RunGuarded([this] { FormClose(); });
  event->accept();
}

TModuleForm::~TModuleForm() {
  SampleLoads::Cancel(loadJob_);
}

std::optional<double> TModuleForm::LoadProgress() const {
  if (!loadJob_) return std::nullopt;
  return loadJob_->Fraction();
}

void TModuleForm::FormClose() {
  // A load still running is given up at once: its sample never reaches the slot.
  SampleLoads::Cancel(loadJob_);
  engine_.ReleaseSlot(SlotIndex);
  // Freed once it has closed; the slot number is not given back.
  setAttribute(Qt::WA_DeleteOnClose);
}

void TModuleForm::PlayClick() {
  if (!engine_.HasSample(SlotIndex)) return;
  if (FollowingNow()) {
    // A second press calls off the launch that waits; else it launches on the next boundary. With
    // the clock stopped PLAY starts it, the loop on its bar 1.
    if (Waiting(true) && engine_.Clock.Running()) {
      engine_.Clock.Cancel(SlotIndex, playingBeforeWait_);
      Playing = playingBeforeWait_;
    } else {
      if (!Waiting(false)) playingBeforeWait_ = Playing;
      Playing = true;
      engine_.Clock.Launch(SlotIndex);
    }
    FollowTick();
    return;
  }
  Playing = true;
  engine_.SetPositionFrame(SlotIndex, 0);
  engine_.Play(SlotIndex);
}

void TModuleForm::PauseClick() {
  if (!engine_.HasSample(SlotIndex)) return;
  if (FollowingNow()) {
    if (Waiting(true) || Waiting(false)) {
      // A second press calls off what waits.
      const bool keep = Waiting(false) ? true : playingBeforeWait_;
      engine_.Clock.Cancel(SlotIndex, keep);
      Playing = keep;
    } else if (Playing) {
      playingBeforeWait_ = true;
      engine_.Clock.StopOnBoundary(SlotIndex);
      Playing = false;
    } else {
      playingBeforeWait_ = false;
      engine_.Clock.Resume(SlotIndex);
      Playing = true;
    }
    FollowTick();
    return;
  }
  if (Playing) {
    engine_.Stop(SlotIndex);
    Playing = false;
  } else {
    engine_.Play(SlotIndex);
    Playing = true;
  }
}

void TModuleForm::LoadClick() {
  // The steps of the load that runs come first: its caption is shown already and its fields are
  // still to be set. Closing the window gives it up.
  if (loadJob_) return;
  Playing = false;
  if (!ChooseFile(this, engine_)) return;
  setWindowTitle(QFile::decodeName(QByteArray::fromStdString(engine_.LastFileName)));
  // LastFilePath may change (another window's NEW) before a long load ends: the steps after it
  // name the file this LOAD chose.
  const std::string path = engine_.LastFilePath;
  // A file that cannot be opened or is not accepted raises here and ends LOAD.
  if (loads_ == nullptr) {
    {
      const widgets::BusyCursor busy;
      engine_.LoadWaveIntoSlot(path, SlotIndex);
    }
    FinishLoad(path);
    return;
  }
  SampleLoads::Ticket job = loads_->Start(path, engine_.SoundDevice != nullptr);
  {
    const widgets::BusyCursor busy;
    if (loads_->WaitInPlace(job)) {
      CommitLoad(SampleLoads::Take(job));
      job.reset();
    }
  }
  if (!job) {
    FinishLoad(path);
    return;
  }
  // Read on: every window and the sound go on meanwhile; the rest of LOAD runs once it is read.
  loadJob_ = job;
  loads_->WhenDone(job, this, this, [this, job, path] {
    loadJob_.reset();
    engine::DecodedSample decoded = SampleLoads::Take(job);
    // Given up by the window's close (perhaps after the read had ended): nothing more happens.
    if (decoded.cancelled || job->Cancelled()) return;
    widgets::RunGuarded([&] {
      CommitLoad(std::move(decoded));
      FinishLoad(path);
    });
    emit LoadEnded();
  });
}

void TModuleForm::CommitLoad(engine::DecodedSample decoded) {
  const engine::LoadResult result = engine_.CommitSample(std::move(decoded), SlotIndex);
  if (!result.Taken()) throw core::AppError(result.message);
}

void TModuleForm::FinishLoad(const std::string& path) {
  SamplePath = path;
  StepE->SetText(NoneText);
  BpmE->SetText(NoneText);
  PitchF->SetPosition(NominalPitch);
  PitchE->SetNumber(PitchF->Position());
  engine_.SetRateHz(SlotIndex, NominalPitch);
  engine_.RecordSampleLength(SlotIndex);
  TimeE->SetNumber(engine_.SampleLengthMs[SlotIndex]);
}

// Position 800 writes 2400 and sets -8 dB. The last position means silence, not -32 dB, so it is
// handled apart. If writing the field runs VolumeEChange, that maps 2400 back to 800 and the pair
// settles.
void TModuleForm::VolumeFChange() {
  const int32_t p = VolumeF->Position();
  if (p == VolumeSteps) {
    VolumeE->SetText(QStringLiteral("0"));
    engine_.SetLevelDb(SlotIndex, engine::SilentDb);
  } else {
    VolumeE->SetNumber(VolumeSteps - p);
    engine_.SetLevelDb(SlotIndex, -p / StepsPerDb);
  }
}

void TModuleForm::VolumeEChange() {
  const std::optional<int32_t> value = VolumeE->ValueInRange(controls::VolumeE);
  if (!value) return;
  const int32_t v = *value;
  if (v != 0) {
    VolumeF->SetPosition(VolumeSteps - v);
    engine_.SetLevelDb(SlotIndex, (v - VolumeSteps) / StepsPerDb);
  } else {
    VolumeF->SetPosition(VolumeSteps);
    engine_.SetLevelDb(SlotIndex, engine::SilentDb);
  }
}

void TModuleForm::PitchFChange() {
  const int32_t position = PitchF->Position();
  PitchE->SetNumber(position);
  engine_.SetRateHz(SlotIndex, static_cast<uint32_t>(position));
}

void TModuleForm::PitchEChange() {
  const std::optional<int32_t> value = PitchE->ValueInRange(controls::PitchE);
  if (!value) return;
  const int32_t pitch = *value;
  PitchF->SetPosition(pitch);
  engine_.SetRateHz(SlotIndex, static_cast<uint32_t>(pitch));
}

void TModuleForm::PanFChange() {
  const int32_t position = PanF->Position();
  PanE->SetNumber(position);
  engine_.SetPanDb(SlotIndex, position / StepsPerDb);
}

void TModuleForm::PanEChange() {
  const std::optional<int32_t> value = PanE->ValueInRange(controls::PanE);
  if (!value) return;
  const int32_t pan = *value;
  PanF->SetPosition(pan);
  engine_.SetPanDb(SlotIndex, pan / StepsPerDb);
}

void TModuleForm::PitchREChange() {
  // The range takes effect at the next press of a pitch-bend button.
  PitchRE->ValueInRange(controls::PitchRE);
}

// Press and release call this with opposite signs: with a range of 2205, 44100 goes to 46305 and
// back. Both fields are read afresh each time, so the return relies on neither being edited while
// the button is held.
void TModuleForm::BendPitch(int sign) {
  // Unguarded: a field that does not convert ends the bend before anything changes.
  const int32_t pitch = PitchE->Value();
  const int32_t range = PitchRE->Value();
  // Added in 64 bits, because two 32-bit values may sum beyond that range.
  PitchE->SetNumber(int64_t{pitch} + sign * int64_t{range});
  PitchF->SetPosition(PitchE->Value());
  engine_.SetRateHz(SlotIndex, static_cast<uint32_t>(PitchE->Value()));
}

void TModuleForm::PitchUPMouseDown() {
  BendPitch(+1);
}
void TModuleForm::PitchUPMouseUp() {
  BendPitch(-1);
}
void TModuleForm::PitchDOWNMouseDown() {
  BendPitch(-1);
}
void TModuleForm::PitchDOWNMouseUp() {
  BendPitch(+1);
}

void TModuleForm::StepEChange() {
  // "NONE", an empty field, anything else that is not a number ends the handler.
  const std::optional<int32_t> value = StepE->ValueInRange(controls::StepE);
  if (!value) return;
  const int32_t steps = *value;
  const int64_t loopTime = tempo::LoopTimeMs(engine_.SampleLengthMs[SlotIndex], PitchF->Position());
  // A step time of 0 ms raises "Division by zero" and leaves everything as it was.
  const int64_t bpm = tempo::TempoForLoop(loopTime, steps);
  BpmE->SetNumber(bpm);  // when the text changes, BpmEChange sets the pitch for this tempo
}

void TModuleForm::BpmEChange() {
  if (StepE->Text() == NoneText) BpmE->SetText(NoneText);
  if (BpmE->Text() == NoneText) return;
  const std::optional<int32_t> value = BpmE->ValueInRange(controls::BpmE);
  if (!value) return;
  const int32_t bpm = *value;
  const int64_t msPerStep = tempo::MsPerStep(bpm);
  // Unguarded: a step count that does not convert is reported and ends the run here.
  const int32_t steps = StepE->Value();
  TimeE->SetNumber(tempo::LoopTimeForTempo(msPerStep, steps));
  const int64_t loopTime = tempo::ReadLoopTime(TimeE->TextUtf8());
  PitchF->SetPosition(tempo::PitchForLoopTime(engine_.SampleLengthMs[SlotIndex], loopTime));
  PitchE->SetNumber(PitchF->Position());
  engine_.SetRateHz(SlotIndex, static_cast<uint32_t>(PitchF->Position()));
}

}  // namespace module

namespace module {

bool TModuleForm::FollowingNow() const {
  return FollowsClock && StepE->TryValue().has_value() &&
         *StepE->TryValue() >= controls::StepE.minimum;
}

bool TModuleForm::Waiting(bool launch) const {
  const engine::LoopState state = engine_.Clock.Loop(SlotIndex).state;
  return state == (launch ? engine::LoopState::WaitingLaunch : engine::LoopState::WaitingStop);
}

void TModuleForm::SetFollowsClock(bool on) {
  FollowsClock = on;
  if (FollowAction->isChecked() != on) FollowAction->setChecked(on);
  if (on) {
    followTimer_->Start();
    SyncFollowing();
    return;
  }
  followTimer_->Stop();
  engine_.Clock.Follow(SlotIndex, 0);
  // Plays on from where it stands at the rate its PITCH shows.
  engine_.SetRateHz(SlotIndex, static_cast<uint32_t>(PitchF->Position()));
  shownClockBpm_ = 0;
  FollowTick();
}

void TModuleForm::SyncFollowing() {
  const std::optional<int32_t> steps = StepE->TryValue();
  const bool follows = FollowingNow();
  engine_.Clock.Follow(SlotIndex, follows ? static_cast<uint32_t>(*steps) : 0);
  if (follows) {
    shownClockBpm_ = 0;
    ShowClockTempo();
  } else {
    engine_.SetRateHz(SlotIndex, static_cast<uint32_t>(PitchF->Position()));
  }
}

void TModuleForm::ShowClockTempo() {
  const long bpm = std::lround(engine_.Clock.Read().bpm);
  if (bpm == shownClockBpm_) return;
  shownClockBpm_ = bpm;
  // Through the field's own handler: TIME and PITCH follow as the tempo calculator computes them.
  BpmE->SetNumber(bpm);
}

bool TModuleForm::PlayLit() const {
  if (FollowingNow() && Waiting(true)) return blinkOn_;
  return Playing;
}

bool TModuleForm::PauseLit(bool pausedByPause) const {
  if (FollowingNow() && Waiting(false)) return blinkOn_;
  return pausedByPause;
}

// At display rate while the window follows: the clock's tempo into BPM when it changed, and the
// blink of PLAY or PAUSE while a launch or stop waits.
void TModuleForm::FollowTick() {
  if (FollowingNow()) ShowClockTempo();
  const bool waitingLaunch = FollowingNow() && Waiting(true);
  const bool waitingStop = FollowingNow() && Waiting(false);
  ++ticks_;
  blinkOn_ = (waitingLaunch || waitingStop) && (ticks_ / 4) % 2 == 0;
  const auto mark = [](widgets::Button* button, bool on) {
    if (button->property("blinkOn").toBool() == on) return;
    button->setProperty("blinkOn", on);
    QPalette palette = button->palette();
    palette.setColor(QPalette::ButtonText, on ? palette.color(QPalette::Highlight)
                                              : QPalette().color(QPalette::ButtonText));
    button->setPalette(palette);
  };
  mark(Play, waitingLaunch && blinkOn_);
  mark(Pause, waitingStop && blinkOn_);
  if (OnBlink) OnBlink();
}

}  // namespace module
