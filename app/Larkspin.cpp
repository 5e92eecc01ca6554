#include "app/Larkspin.h"

#include <QAction>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QGuiApplication>
#include <QKeySequence>
#include <QTimer>
#include <utility>

#include "app/ClockForm.h"
#include "card/MixerDevice.h"
#include "core/AppError.h"
#include "core/IntegerText.h"
#include "core/LocalPath.h"
#include "midi/MidiControl.h"
#include "midi/MidiPorts.h"
#include "midi/WindowControls.h"
#include "mixer/MasterMixer.h"
#include "module/ModuleForm.h"
#include "module/SampleLoads.h"
#include "setwindow/RowView.h"
#include "setwindow/SetWindow.h"
#include "sound/output/JackOutput.h"
#include "sound/surface/SoundDevice.h"
#include "sync/JackSync.h"
#include "sync/LinkPeer.h"
#include "sync/SyncHub.h"
#include "sync/SyncModel.h"
#include "widgets/BusyCursor.h"
#include "widgets/ErrorBox.h"

namespace app {

namespace {

using core::FromLocal;
using core::ToLocal;

// The longest stretch of openings run in one pass of the event loop: the windows answer between
// two passes while a big set opens.
constexpr qint64 OpeningSliceMs = 20;
// What the Set window shows of a slot's loop, from the clock's account of it.
setwindow::ClockView LoopClockView(const engine::SampleEngine& engine, int32_t slot) {
  const engine::LoopView loop = engine.Clock.Loop(slot);
  setwindow::LoopClockFacts facts;
  facts.following = loop.following;
  facts.steps = loop.steps;
  facts.beatsPerBar = engine.Clock.Read().beatsPerBar;  // a peer may have changed the meter
  facts.waitingLaunch = loop.state == engine::LoopState::WaitingLaunch;
  facts.waitingStop = loop.state == engine::LoopState::WaitingStop;
  facts.boundaryKnown = loop.boundaryKnown;
  facts.boundaryBeat = loop.boundaryBeat;
  facts.beatsLeft = loop.beatsLeft;
  return setwindow::ClockViewOf(facts);
}

// How often the sync model keeps the timebase role and the output's latency reaches Link.
constexpr int SyncPollMs = 200;

}  // namespace

struct Larkspin::SyncParts {
  explicit SyncParts(std::function<bool()> soundThroughJack)
      : model(&jack, &link, std::move(soundThroughJack)) {
    // Every JACK output opened from here on carries the clock ports and the transport, and says
    // when its periods are due, for Link.
    sound::SetJackClientHook(&jack);
    link.SetFrameTimes(&jack);
  }
  ~SyncParts() { sound::SetJackClientHook(nullptr); }
  SyncParts(const SyncParts&) = delete;
  SyncParts& operator=(const SyncParts&) = delete;

  timesync::JackSync jack;
  timesync::LinkPeer link;
  timesync::SyncHub hub{&jack, &link};
  timesync::SyncModel model;
};

Larkspin::Larkspin(engine::SampleEngine::DeviceFactory makeSoundDevice,
                   MixerDeviceFactory makeMixerDevice)
    : sync_(std::make_unique<SyncParts>([this] { return Engine.OutputApi() == "JACK"; })),
      Engine(std::move(makeSoundDevice)),
      makeMixerDevice_(std::move(makeMixerDevice)) {
  if (!makeMixerDevice_) makeMixerDevice_ = &card::OpenSystemMixerDevice;
  loads_ = std::make_unique<module::SampleLoads>();
  connect(loads_.get(), &module::SampleLoads::Finished, this, [this] { PostOpeningsPass(); });
  busyTimer_.setSingleShot(true);
  busyTimer_.setInterval(module::SampleLoads::BusyAfter);
  connect(&busyTimer_, &QTimer::timeout, this, [this] {
    if (!openings_.empty() && MasterForm != nullptr) MasterForm->setCursor(Qt::WaitCursor);
  });
  // ModuleList is empty already. The master window runs its FormCreate while it is made; the
  // start-up module window follows it, on slot 0, and stays hidden.
  MasterForm = new TMasterForm(*this);
  ModuleForm = new module::TModuleForm(Engine);
  StartMidi();
  // "Set" in the master window's context menu; its shortcut works in every window.
  SetWindowAction = new QAction(QStringLiteral("Set"), MasterForm);
  SetWindowAction->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_L));
  SetWindowAction->setShortcutContext(Qt::ApplicationShortcut);
  connect(SetWindowAction, &QAction::triggered, MasterForm,
          [this] { widgets::RunGuarded([this] { ShowSetWindow(); }); });
  MasterForm->addAction(SetWindowAction);
  // The Clock window from the master window's context menu and Ctrl+K in every window.
  auto* clock = new QAction(QStringLiteral("Clock"), MasterForm);
  clock->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_K));
  connect(clock, &QAction::triggered, this,
          [this] { widgets::RunGuarded([this] { OpenClockWindow(); }); });
  MasterForm->addAction(clock);
  module::TModuleForm::OpenClockWindow() = [this] { OpenClockWindow(); };
  // Every start and stop asked of the clock (its window, a launch, a set, MIDI) is the user's:
  // Link and the transport learn of it here, as the mixer takes it before it asks its peers.
  Engine.Clock.OnStartStop = [this](bool running) { sync_->model.ClockRunningSetByUser(running); };
  // And every tempo the user sets goes to the Link session (the clock follows the session's).
  Engine.Clock.OnTempoSet = [this](double bpm) { sync_->link.SetUserTempo(bpm); };
  auto* poll = new QTimer(this);
  poll->setInterval(SyncPollMs);
  connect(poll, &QTimer::timeout, this, [this] { PollSync(); });
  poll->start();
}

timesync::SyncModel& Larkspin::Sync() {
  return sync_->model;
}

void Larkspin::PollSync() {
  sync_->model.Poll();
  // The latency of the output open now (it may have been opened again since).
  if (Engine.SoundDevice != nullptr)
    sync_->link.SetOutputLatencyFrames(Engine.SoundDevice->Status().latencyFrames);
}

std::vector<module::TModuleForm*> Larkspin::OpenModuleWindows() const {
  std::vector<module::TModuleForm*> forms;
  for (const QPointer<module::TModuleForm>& form : ModuleList) {
    // Closed windows wait hidden for their deletion; windows left by a failed opening are gone.
    if (form != nullptr && form->isVisible()) forms.push_back(form.data());
  }
  return forms;
}

setwindow::SetWindow& Larkspin::SetWindow() {
  if (setWindow_ == nullptr) {
    setWindow_ = new setwindow::SetWindow(Engine, [this] { return OpenModuleWindows(); });
    // A row tells the progress of its window's LOAD while the file is being read.
    setWindow_->LoadProgressOf = [](module::TModuleForm& form) { return form.LoadProgress(); };
    setWindow_->ClockOf = [this](module::TModuleForm& form) {
      return LoopClockView(Engine, form.SlotIndex);
    };
    // The rows' PLAY and PAUSE learn MIDI, their bindings kept by row number.
    setWindow_->OnRowNumbered = [this](setwindow::SetRow& row) {
      if (!midi_) return;
      QPointer<module::TModuleForm> form = row.Form();
      midi::AttachSetRow(
          *midi_, row, row.Play, row.Pause, [form] { return form != nullptr && form->Playing; },
          row.Number());
    };
  }
  return *setWindow_;
}

void Larkspin::ShowSetWindow() {
  setwindow::SetWindow& window = SetWindow();
  window.show();
  window.raise();
  window.activateWindow();
}

void Larkspin::OpenClockWindow() {
  if (clockForm_ == nullptr) {
    clockForm_ = new ClockForm(Engine, &sync_->model);
    midi::ControlSet* lights =
        midi_->AttachClockWindow(*clockForm_, ClockWindowControls(*clockForm_, Engine));
    QPointer<midi::ControlSet> set(lights);
    clockForm_->OnRefresh = [set] {
      if (set != nullptr) set->SendLights();
    };
  }
  clockForm_->ShowSettings();
  clockForm_->show();
  clockForm_->raise();
  clockForm_->activateWindow();
}

void Larkspin::StartMidi() {
  midi_ = std::make_unique<midi::MidiControl>(nullptr, midi::MidiControl::DefaultConfigFolder());
  midi_->AttachMasterWindow(*MasterForm, midi::MasterWindowControls(*MasterForm, MasterForm->New));
  // The MIDI ports go where the sound goes. A sound server that has not answered yet (frozen,
  // slow) may still take the sound: the ports wait for its answer, the windows do not.
  if (Engine.OutputTried()) {
    StartMidiPorts();
    return;
  }
  midiWait_.setInterval(50);
  connect(&midiWait_, &QTimer::timeout, this, [this] {
    if (!Engine.OutputTried()) return;
    midiWait_.stop();
    StartMidiPorts();
  });
  midiWait_.start();
}

void Larkspin::StartMidiPorts() {
  midi_->StartPorts(Engine.OutputApi() == "JACK");
}

Larkspin::~Larkspin() {
  // MIDI first: no message reaches a window from here on.
  midiWait_.stop();
  midi_.reset();
  // The Set window first: it reads the module windows while it lives.
  delete setWindow_;
  setWindow_ = nullptr;
  // Loads still running are given up; the worker ends within one block of its reader.
  CancelOpenings();
  loads_.reset();
  // The windows that remain go first, without their close handlers: the module windows still
  // open or left hidden, the start-up module window, the master window. Their slots were released
  // by the master window's close (or go with the engine below).
  for (const QPointer<module::TModuleForm>& form : ModuleList) delete form.data();
  delete ModuleForm.data();
  module::TModuleForm::OpenClockWindow() = nullptr;
  Engine.Clock.OnStartStop = nullptr;
  Engine.Clock.OnTempoSet = nullptr;
  delete clockForm_;
  clockForm_ = nullptr;
  delete MasterForm;
  MasterForm = nullptr;
  mixer_.reset();
  mixerDevice_.reset();
  ModuleList.clear();
}

void Larkspin::Show() {
  MasterForm->New->setFocus();
  MasterForm->show();
}

void Larkspin::AppActivate() {
  AppActive = 1;
}

void Larkspin::AppDeactivate() {
  AppActive = 0;
}

void Larkspin::BindActivation() {
  // Queued: the flag changes one pass of the event loop after the state change is reported.
  // Moving between the program's own windows keeps the application active and reports nothing.
  auto* application = qGuiApp;
  connect(
      application, &QGuiApplication::applicationStateChanged, this,
      [this](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive) AppActivate();
      },
      Qt::QueuedConnection);
  connect(
      application, &QGuiApplication::applicationStateChanged, this,
      [this](Qt::ApplicationState state) {
        if (state != Qt::ApplicationActive) AppDeactivate();
      },
      Qt::QueuedConnection);
}

void Larkspin::RequireFreeSlot() const {
  if (Engine.ModuleCount >= engine::SampleEngine::MaxSlots) {
    throw core::AppError("No sample slot is left: all " +
                         core::DecimalText(engine::SampleEngine::MaxSlots) +
                         " slots of this run have been used");
  }
}

void Larkspin::OpenModuleWindow(const std::string& path, const std::string& name, Opened then,
                                int group, std::optional<QPoint> place) {
  RequireFreeSlot();
  Opening opening{loads_->Start(path, Engine.SoundDevice != nullptr),
                  path,
                  name,
                  std::move(then),
                  {},
                  group,
                  place};
  if (!opening.then && openings_.empty() && !runningOpenings_) {
    // A file read within the in-place wait opens before the handler goes on, and its failure
    // ends the handler, exactly as a load on the UI thread did.
    bool inPlace = false;
    {
      const widgets::BusyCursor busy;
      inPlace = loads_->WaitInPlace(opening.job);
    }
    if (inPlace) {
      const widgets::BusyCursor busy;
      RunOpening(opening);
      return;
    }
  }
  const bool done = opening.job->Done();
  openings_.push_back(std::move(opening));
  UpdateBusyCursor();
  if (done) PostOpeningsPass();
}

void Larkspin::AfterOpenings(std::function<void()> step, int group) {
  if (openings_.empty() && !runningOpenings_) {
    widgets::RunGuarded(step);
    return;
  }
  openings_.push_back(Opening{nullptr, {}, {}, {}, std::move(step), group, {}});
  if (openings_.size() == 1) PostOpeningsPass();
}

std::optional<double> Larkspin::OpeningProgress() const {
  for (const Opening& opening : openings_) {
    if (opening.job && !opening.job->Done()) return opening.job->Fraction();
  }
  return std::nullopt;
}

void Larkspin::CancelOpenings(int group) {
  std::deque<Opening> kept;
  for (Opening& opening : openings_) {
    if (group == 0 || opening.group == group) {
      module::SampleLoads::Cancel(opening.job);
    } else {
      kept.push_back(std::move(opening));
    }
  }
  const bool had = !openings_.empty();
  openings_ = std::move(kept);
  UpdateBusyCursor();
  if (had && openings_.empty()) emit OpeningsSettled();
}

void Larkspin::FinishOpenings() {
  if (openings_.empty() && !runningOpenings_) return;
  QEventLoop wait;
  connect(this, &Larkspin::OpeningsSettled, &wait, &QEventLoop::quit);
  wait.exec();
}

module::TModuleForm* Larkspin::RunOpening(Opening& opening) {
  if (opening.step) {
    widgets::RunGuarded(opening.step);
    return nullptr;
  }
  engine::DecodedSample decoded = module::SampleLoads::Take(opening.job);
  RequireFreeSlot();
  const int32_t slot = Engine.ModuleCount;
  auto* form = new module::TModuleForm(Engine);  // its FormCreate binds it to slot ModuleCount
  form->UseLoads(loads_.get());
  ModuleList.append(form);
  try {
    const engine::LoadResult result = Engine.CommitSample(std::move(decoded), slot);
    if (!result.Taken()) throw core::AppError(result.message);
  } catch (...) {
    // Nothing of the slot changed; the hidden window is of no further use.
    delete form;
    throw;
  }
  Engine.RecordSampleLength(slot);
  // The rate its PITCH shows (44100), as after LOAD: the new buffer would play at the file's own.
  Engine.SetRateHz(slot, static_cast<uint32_t>(form->PitchF->Position()));
  form->SamplePath = opening.path;
  form->setWindowTitle(FromLocal(opening.name));
  midi::AttachModuleWindow(*midi_, *form, Engine, opening.path);
  form->TimeE->SetText(QString::fromStdString(core::DecimalText(Engine.SampleLengthMs[slot])));
  if (opening.place) form->move(*opening.place);
  // A set's windows come to the front without taking the focus each, as its windows without a
  // sample do: every activation makes the toolkit visit every window of the program, which
  // made a big set's opening grow with the square of its windows. Nor does a window manager give
  // them the focus as they appear (the toolkit tells it so).
  if (opening.group != 0) form->setAttribute(Qt::WA_ShowWithoutActivating);
  form->show();
  form->raise();
  if (opening.group == 0) form->activateWindow();
  Engine.ModuleCount = slot + 1;
  return form;
}

void Larkspin::RunOpenings() {
  if (runningOpenings_ || openings_.empty()) return;
  runningOpenings_ = true;
  QElapsedTimer slice;
  slice.start();
  while (!openings_.empty()) {
    Opening& next = openings_.front();
    if (next.job && !next.job->Done()) break;  // its file is still being read
    if (slice.elapsed() >= OpeningSliceMs) {
      // The rest in a later pass: input, painting and the meters come first.
      PostOpeningsPass();
      break;
    }
    Opening opening = std::move(next);
    openings_.pop_front();
    // Given up (a window's close, the program's): nothing of it runs.
    if (opening.job && opening.job->Cancelled()) continue;
    module::TModuleForm* form = nullptr;
    QString failure;
    try {
      form = RunOpening(opening);
    } catch (const std::exception& error) {
      failure = QString::fromStdString(error.what());
    }
    if (opening.step) continue;
    if (opening.then) {
      widgets::RunGuarded([&] { opening.then(form, failure); });
    } else if (!failure.isEmpty()) {
      widgets::ShowError(failure);
    }
  }
  runningOpenings_ = false;
  UpdateBusyCursor();
  if (openings_.empty()) emit OpeningsSettled();
}

void Larkspin::PostOpeningsPass() {
  // One pass waits at a time, behind what the event loop has already queued (input included).
  if (openingsPassPosted_) return;
  openingsPassPosted_ = true;
  QTimer::singleShot(0, this, [this] {
    openingsPassPosted_ = false;
    RunOpenings();
  });
}

void Larkspin::UpdateBusyCursor() {
  if (MasterForm == nullptr) return;
  if (openings_.empty()) {
    busyTimer_.stop();
    MasterForm->unsetCursor();
  } else if (!busyTimer_.isActive() && MasterForm->cursor().shape() != Qt::WaitCursor) {
    busyTimer_.start();
  }
}

void Larkspin::MasterFormCreated(TMasterForm& form) {
  BindActivation();
  Engine.StartSampleEngine(&form);
  if (Engine.SoundDevice != nullptr) {
    Engine.Mixer()->AddClockPeer(&sync_->hub);
    sync_->link.SetOutputLatencyFrames(Engine.SoundDevice->Status().latencyFrames);
  }
  mixerDevice_ = makeMixerDevice_(Engine.ProgramOutput());
  mixer_ = std::make_unique<mixer::MasterMixer>(mixerDevice_.get(), form,
                                                [this] { return AppActive == 1; });
  // OpenMixer also directs the mixer's change notices to the mixer sections' handler.
  if (!mixer_->OpenMixer()) return;  // no mixer device: the controls keep their designed values
  mixer_->StartupSpeakerRead();
  mixer_->StartupToneAndWaveReads();
}

void Larkspin::MasterFormNew() {
  RequireFreeSlot();
  if (!module::ChooseFile(MasterForm, Engine)) return;
  OpenModuleWindow(Engine.LastFilePath, Engine.LastFileName);
}

void Larkspin::MasterFormFilesDropped(const QList<QUrl>& urls) {
  const QString file = TMasterForm::FirstLocalFile(urls);
  if (file.isEmpty()) return;
  // The whole path: a path cut short could name another file.
  const std::string path = ToLocal(file);
  OpenModuleWindow(path, engine::FileNamePart(path));
}

void Larkspin::MasterFormClosed() {
  midiWait_.stop();       // no ports open once the sound is closed
  midi_->WritePending();  // the bindings still waiting to be kept
  // Loads still running are given up at once: nothing more opens or loads.
  CancelOpenings();
  loads_->CancelAll();
  widgets::RunGuarded([this] {
    mixer_->CloseMixer();
    if (sound::MixerPort* clock = Engine.Mixer()) clock->RemoveClockPeer(&sync_->hub);
    Engine.CloseSampleEngine();
  });
  emit Ended();
}

}  // namespace app
