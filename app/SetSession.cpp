#include "app/SetSession.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAction>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <cerrno>
#include <cmath>
#include <system_error>
#include <vector>

#include "app/ClockForm.h"
#include "app/Larkspin.h"
#include "app/SetDialogs.h"
#include "core/LocalPath.h"
#include "engine/SampleEngine.h"
#include "module/ModuleForm.h"
#include "setwindow/SetWindow.h"
#include "sync/SyncModel.h"
#include "sync/SyncSettings.h"
#include "widgets/ErrorBox.h"

namespace app {

namespace {

using core::FromLocal;
using core::ToLocal;

// Writes a field's text without running its change handler; the tempo fields are put back as
// they were, and their handlers would work out new values (or divide by a missing sample's zero
// length) instead.
void WriteQuietly(widgets::EditField& field, const QString& text) {
  const std::function<void()> handler = std::move(field.OnChange);
  field.OnChange = nullptr;
  field.SetText(text);
  field.OnChange = handler;
}

// A name in the folder that no file has yet: name.wav, name-2.wav, name-3.wav, ...
QString FreeNameIn(const QDir& folder, const QFileInfo& sample) {
  QString candidate = sample.fileName();
  for (int n = 2; QFileInfo::exists(folder.filePath(candidate)); ++n) {
    candidate = sample.completeBaseName() + QStringLiteral("-%1").arg(n);
    if (!sample.suffix().isEmpty()) candidate += QLatin1Char('.') + sample.suffix();
  }
  return folder.filePath(candidate);
}

// Copies the file to a new one at the target, with the source's permissions, flushed to the
// device. Gives the system's reason when it cannot; then no part of the copy is left.
QString CopyFile(const QString& source, const QString& target) {
  const auto reason = [](int error) {
    return QString::fromStdString(std::generic_category().message(error));
  };
  const int from = ::open(QFile::encodeName(source).constData(), O_RDONLY | O_CLOEXEC);
  if (from < 0) return reason(errno);
  struct stat info {};
  if (::fstat(from, &info) != 0) {
    const int error = errno;
    ::close(from);
    return reason(error);
  }
  const QByteArray localTarget = QFile::encodeName(target);
  const int to =
      ::open(localTarget.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, info.st_mode & 0777);
  if (to < 0) {
    const int error = errno;
    ::close(from);
    return reason(error);
  }
  int error = 0;
  std::vector<char> block(std::size_t{1} << 20);
  while (error == 0) {
    const ssize_t got = ::read(from, block.data(), block.size());
    if (got == 0) break;
    if (got < 0) {
      if (errno != EINTR) error = errno;
      continue;
    }
    for (ssize_t done = 0; done < got && error == 0;) {
      const ssize_t written =
          ::write(to, block.data() + done, static_cast<std::size_t>(got - done));
      if (written >= 0) {
        done += written;
      } else if (errno != EINTR) {
        error = errno;
      }
    }
  }
  // A full disk may show only when the data goes to the device.
  if (error == 0 && ::fsync(to) != 0) error = errno;
  if (::close(to) != 0 && error == 0) error = errno;
  ::close(from);
  if (error != 0) {
    ::unlink(localTarget.constData());
    return reason(error);
  }
  return {};
}

const QString QuantizeNames[] = {QStringLiteral("off"), QStringLiteral("beat"),
                                 QStringLiteral("bar"), QStringLiteral("2bars"),
                                 QStringLiteral("4bars")};

ClockSettings CaptureClock(const engine::ClockControl& clock, const timesync::SyncModel& sync) {
  const engine::ClockSettings& s = clock.Settings();
  ClockSettings c;
  c.sync = timesync::SettingsOf(sync);
  c.bpm = s.bpm;
  c.beatsPerBar = static_cast<int>(s.beatsPerBar);
  c.quantize = QuantizeNames[static_cast<int>(s.quantize)];
  c.running = clock.Running();
  c.metronome = s.metronome;
  c.metronomeLevel = static_cast<int>(std::lround(s.metronomeLevel * 100.0 / 65535.0));
  c.countIn = static_cast<int>(s.countInBars);
  return c;
}

// The set's clock settings, the clock stopped: it starts once every window is open. A source or
// timebase role this machine cannot have is named in `problems`; the clock stays internal.
void ApplyClock(engine::ClockControl& clock, timesync::SyncModel& sync, const ClockSettings& c,
                QStringList& problems) {
  clock.Stop();
  clock.SetTempo(c.bpm);
  clock.SetBeatsPerBar(static_cast<uint32_t>(c.beatsPerBar));
  for (int i = 0; i < 5; ++i) {
    if (QuantizeNames[i] == c.quantize) clock.SetQuantize(static_cast<engine::Quantize>(i));
  }
  clock.SetMetronome(c.metronome);
  clock.SetMetronomeLevel(static_cast<uint16_t>(std::lround(c.metronomeLevel * 65535.0 / 100.0)));
  clock.SetCountIn(static_cast<uint32_t>(c.countIn));
  timesync::ApplySyncSettings(c.sync, &sync, &problems);
}

}  // namespace

SetFailures ReportOf(const QString& setPath, const QStringList& failures) {
  SetFailures report;
  if (failures.isEmpty()) return report;
  if (failures.size() <= MaxFailuresInText) {
    report.text = QStringLiteral(
                      "Not every sample of the set %1 could be opened; their windows keep their "
                      "settings for LOAD:\n")
                      .arg(setPath) +
                  failures.join(QLatin1Char('\n'));
    return report;
  }
  // A list that would not fit the screen goes into the box's details.
  report.text = QStringLiteral(
                    "%1 samples of the set %2 could not be opened; their windows keep their "
                    "settings for LOAD. Their names and reasons are in the details")
                    .arg(failures.size())
                    .arg(setPath);
  report.details = failures.join(QLatin1Char('\n'));
  return report;
}

GatheredSamples::GatheredSamples(GatheredSamples&& other) noexcept
    : files_(std::move(other.files_)), madeFolder_(std::move(other.madeFolder_)) {
  other.files_.clear();
  other.madeFolder_.clear();
}

GatheredSamples& GatheredSamples::operator=(GatheredSamples&& other) noexcept {
  if (this != &other) {
    TakeBack();
    files_ = std::move(other.files_);
    madeFolder_ = std::move(other.madeFolder_);
    other.files_.clear();
    other.madeFolder_.clear();
  }
  return *this;
}

void GatheredSamples::Keep() {
  files_.clear();
  madeFolder_.clear();
}

void GatheredSamples::TakeBack() {
  // Newest first; each is a file this gathering made under a name that was free.
  for (auto file = files_.crbegin(); file != files_.crend(); ++file) {
    ::unlink(QFile::encodeName(*file).constData());
  }
  if (!madeFolder_.isEmpty()) ::rmdir(QFile::encodeName(madeFolder_).constData());
  Keep();
}

GatheredSamples GatherSamplesInto(SetContents& set, const QString& folder) {
  GatheredSamples made;  // taken back if anything below raises
  const QDir samples(QDir(folder).filePath(QStringLiteral("samples")));
  QHash<QString, QString> brought;  // each file comes in once, whichever windows play it
  for (ModuleSettings& module : set.modules) {
    if (module.samplePath.isEmpty() || IsInsideFolder(module.samplePath, folder)) continue;
    const QFileInfo source(module.samplePath);
    if (!source.isFile()) continue;  // a missing sample stays named as it was
    // The file itself, not a symbolic link to it, whose target could be relative.
    const QString original = source.canonicalFilePath();
    if (const auto known = brought.constFind(original); known != brought.constEnd()) {
      module.samplePath = *known;
      continue;
    }
    if (!samples.exists()) {
      if (!QDir().mkpath(samples.path())) {
        throw SetFileError(QStringLiteral("Cannot make the folder %1 for the set's samples")
                               .arg(samples.path())
                               .toStdString());
      }
      made.madeFolder_ = samples.path();
    }
    const QString target = FreeNameIn(samples, source);
    // A hard link costs no room and survives the session folder's move; across file systems the
    // file is copied.
    if (::link(QFile::encodeName(original).constData(), QFile::encodeName(target).constData()) !=
        0) {
      const QString reason = CopyFile(original, target);
      if (!reason.isEmpty()) {
        throw SetFileError(QStringLiteral("Cannot copy the sample %1 into %2: %3")
                               .arg(original, target, reason)
                               .toStdString());
      }
    }
    made.files_ << target;
    brought.insert(original, target);
    module.samplePath = target;
  }
  return made;
}

SetSession::SetSession(Larkspin& shell) : shell_(shell) {
  // A close that comes while an error box waits (SIGTERM does that) ends the openings that are
  // still to come: the sample engine is closed by then.
  connect(&shell_, &Larkspin::Ended, this, [this] { programEnded_ = true; });
  AddMasterWindowCommands();
  cleanState_ = Capture();
}

void SetSession::AddMasterWindowCommands() {
  QWidget* master = shell_.MasterForm;
  auto add = [master](const QString& text, const QKeySequence& keys, std::function<void()> run) {
    auto* action = new QAction(text, master);
    action->setShortcut(keys);
    QObject::connect(action, &QAction::triggered, master,
                     [run = std::move(run)] { widgets::RunGuarded(run); });
    master->addAction(action);
    return action;
  };
  SaveAction =
      add(QStringLiteral("Save set"), QKeySequence(Qt::CTRL | Qt::Key_S), [this] { Save(); });
  SaveAsAction = add(QStringLiteral("Save set as..."),
                     QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_S), [this] { SaveAs(); });
  OpenAction =
      add(QStringLiteral("Open set..."), QKeySequence(Qt::CTRL | Qt::Key_O), [this] { Open(); });
  // A right click on the window (not on a control with a menu of its own) shows the three, above
  // what else the window's menu holds (MIDI's inputs).
}

std::vector<module::TModuleForm*> SetSession::OpenModuleWindows() const {
  std::vector<module::TModuleForm*> forms;
  for (const QPointer<module::TModuleForm>& form : shell_.ModuleList) {
    // Closed windows wait hidden for their deletion; windows left by a failed opening are gone.
    if (form != nullptr && form->isVisible()) forms.push_back(form.data());
  }
  return forms;
}

SetContents SetSession::Capture() const {
  SetContents set;
  if (shell_.MasterForm != nullptr) set.masterPosition = shell_.MasterForm->pos();
  if (const setwindow::SetWindow* window = shell_.SetWindowIfMade()) {
    set.setWindow = SetWindowSettings{window->isVisible(), QRect(window->pos(), window->size())};
  }
  for (module::TModuleForm* form : OpenModuleWindows()) {
    ModuleSettings module;
    module.samplePath = FromLocal(form->SamplePath);
    module.volume = form->VolumeE->Text();
    module.pitch = form->PitchE->Text();
    module.pitchRange = form->PitchRE->Text();
    module.pan = form->PanE->Text();
    module.steps = form->StepE->Text();
    module.time = form->TimeE->Text();
    module.bpm = form->BpmE->Text();
    module.playing = form->Playing;
    module.position = form->pos();
    if (CaptureMidiBindings) module.midi = CaptureMidiBindings(*form);
    module.followsClock = form->FollowsClock;
    set.modules.push_back(module);
  }
  set.clock = CaptureClock(shell_.Engine.Clock, shell_.Sync());
  return set;
}

void SetSession::CloseModuleWindows() {
  for (module::TModuleForm* form : OpenModuleWindows()) form->close();
}

module::TModuleForm* SetSession::OpenWindowWithoutSample(const QString& samplePath,
                                                         std::optional<QPoint> position) {
  engine::SampleEngine& engine = shell_.Engine;
  const int32_t slot = engine.ModuleCount;
  auto* form = new module::TModuleForm(engine);  // bound to slot ModuleCount, hidden
  form->UseLoads(&shell_.Loads());
  shell_.ModuleList.append(form);
  form->SamplePath = ToLocal(samplePath);
  if (!samplePath.isEmpty()) form->setWindowTitle(QFileInfo(samplePath).fileName());
  if (position) form->move(*position);
  form->setAttribute(Qt::WA_ShowWithoutActivating);  // as the set's windows with their samples
  form->show();
  form->raise();
  engine.ModuleCount = slot + 1;
  return form;
}

void SetSession::OpenModule(const ModuleSettings& settings,
                            const std::shared_ptr<QStringList>& failures, int group) {
  // What comes of the opening, in its turn: the window with its sample, or one without.
  auto apply = [this, settings, failures](module::TModuleForm* form, const QString& failure) {
    if (programEnded_) return;
    if (form == nullptr && shell_.Engine.ModuleCount >= engine::SampleEngine::MaxSlots) {
      *failures << QStringLiteral("No sample slot is left for %1")
                       .arg(settings.samplePath.isEmpty() ? QStringLiteral("a window")
                                                          : settings.samplePath);
      return;
    }
    if (!failure.isEmpty()) *failures << failure;
    if (form == nullptr) form = OpenWindowWithoutSample(settings.samplePath, settings.position);
    ApplySettings(*form, settings);
  };
  if (settings.samplePath.isEmpty() ||
      shell_.Engine.ModuleCount >= engine::SampleEngine::MaxSlots) {
    shell_.AfterOpenings([apply] { apply(nullptr, {}); }, group);
    return;
  }
  const std::string path = ToLocal(settings.samplePath);
  shell_.OpenModuleWindow(path, engine::FileNamePart(path), apply, group, settings.position);
}

void SetSession::ApplySettings(module::TModuleForm& form, const ModuleSettings& settings) {
  // Through the fields' own handlers, as typing would: each sends its value to the sample.
  form.VolumeE->SetText(settings.volume);
  form.PanE->SetText(settings.pan);
  form.PitchRE->SetText(settings.pitchRange);
  // The tempo fields as they were; then the pitch, which the tempo had set when it was saved.
  WriteQuietly(*form.StepE, settings.steps);
  WriteQuietly(*form.BpmE, settings.bpm);
  form.PitchE->SetText(settings.pitch);
  if (!settings.time.isEmpty()) form.TimeE->SetText(settings.time);
  if (settings.position) form.move(*settings.position);
  if (ApplyMidiBindings && !settings.midi.isUndefined()) ApplyMidiBindings(form, settings.midi);
  if (settings.followsClock) form.SetFollowsClock(true);
  if (settings.playing) form.PlayClick();
}

void SetSession::ApplySetWindow(const SetWindowSettings& settings) {
  setwindow::SetWindow& window = shell_.SetWindow();
  window.move(settings.geometry.topLeft());
  window.resize(settings.geometry.size());
  if (settings.open) {
    shell_.ShowSetWindow();
  } else {
    window.hide();
  }
}

void SetSession::StopOpening() {
  if (openingGroup_ == 0) return;
  shell_.CancelOpenings(openingGroup_);
  shell_.Engine.Clock.HoldStarts(false);
  openingGroup_ = 0;
}

void SetSession::OpenSet(const QString& setFilePath, Opened opened) {
  const QString path = QFileInfo(setFilePath).absoluteFilePath();
  const SetContents set = ReadSetFile(path);  // a refused file changes nothing

  StopOpening();
  CloseModuleWindows();
  if (set.masterPosition && shell_.MasterForm != nullptr)
    shell_.MasterForm->move(*set.masterPosition);
  // Following loops that play wait for the clock, which starts once for all of them when every
  // window has opened: they come in together on its bar 1.
  engine::ClockControl& clock = shell_.Engine.Clock;
  QStringList clockProblems;
  if (set.clock) ApplyClock(clock, shell_.Sync(), *set.clock, clockProblems);
  clock.HoldStarts(true);
  const int group = ++lastGroup_;
  openingGroup_ = group;
  auto failures = std::make_shared<QStringList>();
  for (const ModuleSettings& module : set.modules) OpenModule(module, failures, group);
  shell_.AfterOpenings(
      [this, path, failures, opened = std::move(opened), group, setClock = set.clock,
       setWindow = set.setWindow, clockProblems] {
        if (programEnded_ || openingGroup_ != group) return;
        openingGroup_ = 0;
        engine::ClockControl& setsClock = shell_.Engine.Clock;
        setsClock.HoldStarts(false);
        // After the module windows, so that an open Set window comes up in front of them.
        if (setWindow) ApplySetWindow(*setWindow);
        if (setClock && setClock->running) setsClock.Start();
        if (shell_.Clock() != nullptr) shell_.Clock()->ShowSettings();
        currentPath_ = path;
        cleanState_ = Capture();
        SetFailures report = ReportOf(path, *failures);
        // What the clock could not do as the set says comes first.
        if (!clockProblems.isEmpty()) {
          report.text = clockProblems.join(QLatin1Char('\n')) +
                        (report.text.isEmpty() ? QString() : QLatin1Char('\n') + report.text);
        }
        if (opened) {
          opened(report);
        } else if (!report.text.isEmpty()) {
          widgets::ShowError(report.text, report.details);
        }
      },
      group);
}

void SetSession::StartEmptySet(const QString& setFilePath) {
  StopOpening();
  CloseModuleWindows();
  currentPath_ = QFileInfo(setFilePath).absoluteFilePath();
  cleanState_ = Capture();
}

void SetSession::SaveSetTo(const QString& setFilePath, const QString& samplesFolder) {
  const QString path = QFileInfo(setFilePath).absoluteFilePath();
  SetContents set = Capture();
  GatheredSamples gathered;
  if (!samplesFolder.isEmpty()) gathered = GatherSamplesInto(set, samplesFolder);
  // A set that cannot be written takes the samples brought in for it away again (as gathered
  // goes), and the windows keep playing the files they had.
  WriteSetFile(path, set);
  gathered.Keep();
  if (!samplesFolder.isEmpty()) {
    const std::vector<module::TModuleForm*> forms = OpenModuleWindows();
    for (std::size_t i = 0; i < forms.size() && i < set.modules.size(); ++i) {
      forms[i]->SamplePath = ToLocal(set.modules[i].samplePath);
    }
  }
  currentPath_ = path;
  cleanState_ = set;
}

void SetSession::Save() {
  if (managedSave_) {
    managedSave_();
    return;
  }
  if (currentPath_.isEmpty()) {
    SaveAs();
    return;
  }
  SaveSetTo(currentPath_);
}

void SetSession::SaveAs() {
  if (IsManaged()) return;
  const std::optional<QString> chosen = AskSetFileNameToSave(shell_.MasterForm, currentPath_);
  if (!chosen) return;
  SaveSetTo(*chosen);
}

void SetSession::Open() {
  if (IsManaged()) return;
  const std::optional<QString> chosen = AskSetFileNameToOpen(shell_.MasterForm);
  if (!chosen) return;
  OpenSet(*chosen);
}

void SetSession::OpenFiles(const QStringList& paths) {
  OpenFilesFrom(paths, 0);
}

void SetSession::OpenFilesFrom(const QStringList& paths, int from) {
  for (int i = from; i < paths.size(); ++i) {
    if (programEnded_) return;
    const QString path = QFileInfo(paths[i]).absoluteFilePath();
    if (IsSetFilePath(path)) {
      // In its turn, after the files before it have opened (the set closes them); the files after
      // it follow once its own windows have opened.
      shell_.AfterOpenings([this, paths, i, path] {
        if (programEnded_) return;
        bool started = false;
        widgets::RunGuarded([&] {
          OpenSet(path, [this, paths, i](const SetFailures& failures) {
            if (!failures.text.isEmpty()) widgets::ShowError(failures.text, failures.details);
            OpenFilesFrom(paths, i + 1);
          });
          started = true;
        });
        if (!started) OpenFilesFrom(paths, i + 1);
      });
      return;
    }
    widgets::RunGuarded([this, &path] {
      const std::string local = ToLocal(path);
      shell_.OpenModuleWindow(local, engine::FileNamePart(local));
    });
  }
}

void SetSession::SetManaged(std::function<void()> saveToSession) {
  managedSave_ = std::move(saveToSession);
  SaveAsAction->setEnabled(!IsManaged());
  OpenAction->setEnabled(!IsManaged());
}

}  // namespace app
