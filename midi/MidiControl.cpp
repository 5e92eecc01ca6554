#include "midi/MidiControl.h"

#include <fcntl.h>
#include <unistd.h>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QKeyEvent>
#include <QMenu>
#include <QStandardPaths>

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "core/LocalPath.h"
#include "core/ReplaceFile.h"
#include "widgets/Form.h"

namespace midi {

namespace {

const QString kClientName = QStringLiteral("Larkspin MIDI");
const QString kMasterFile = QStringLiteral("midi.json");
const QString kModuleFile = QStringLiteral("module-midi.json");
const QString kSetRowsKey = QStringLiteral("setRows");
const char* const kSetRowNumber = "setRowNumber";
const QString kLearningStyle = QStringLiteral("background-color: rgb(255, 196, 0);");

void SayOnStderr(const QString& text) {
  const QByteArray line = QStringLiteral("larkspin: %1\n").arg(text).toLocal8Bit();
  [[maybe_unused]] const ssize_t written =
      write(STDERR_FILENO, line.constData(), static_cast<std::size_t>(line.size()));
}

QString FileKey(const std::string& file) {
  return core::FromLocal(file);
}

// Appends a window's set. The entries of closed windows are dropped once they could be half of
// the list, not at every opening: a set of thousands of windows would visit every earlier window
// at each.
void KeepSet(std::vector<QPointer<ControlSet>>& sets, std::size_t& pruneAt, ControlSet* set) {
  if (sets.size() >= pruneAt) {
    std::erase_if(sets, [](const QPointer<ControlSet>& s) { return s.isNull(); });
    pruneAt = std::max<std::size_t>(64, 2 * sets.size());
  }
  sets.emplace_back(set);
}

}  // namespace

MidiControl::MidiControl(std::unique_ptr<MidiPorts> ports, QString configFolder)
    : ports_(std::move(ports)), folder_(std::move(configFolder)) {
  moduleWrite_.setSingleShot(true);
  moduleWrite_.setInterval(ModuleWriteDelayMs);
  connect(&moduleWrite_, &QTimer::timeout, this, [this] { WritePending(); });
  const QJsonObject master = ReadFile(kMasterFile);
  const QJsonArray inputs = master.value(QStringLiteral("inputs")).toArray();
  for (const QJsonValue name : inputs)
    if (name.isString() && !wantedInputs_.contains(name.toString()))
      wantedInputs_.append(name.toString());
  moduleFiles_ = ReadFile(kModuleFile).value(QStringLiteral("files")).toObject();
  setRowBindings_ = master.value(kSetRowsKey).toObject();
  if (On()) {
    ports_->OnMessage = [this](const uint8_t* bytes, std::size_t size) { Take(bytes, size); };
    ports_->SetWantedSources(wantedInputs_);
  }
}

MidiControl::~MidiControl() {
  WritePending();
  StopLearning();
  if (ports_) ports_->OnMessage = nullptr;
  if (masterWindow_) masterWindow_->OnMenu = nullptr;
  // The windows' sets outlive this only when the windows do; their lights must not reach it.
  if (master_) delete master_.data();
  if (clock_) delete clock_.data();
  for (const QPointer<ControlSet>& set : modules_)
    if (set) delete set.data();
  for (const QPointer<ControlSet>& set : setRows_)
    if (set) delete set.data();
}

QString MidiControl::DefaultConfigFolder() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
         QStringLiteral("/larkspin");
}

std::unique_ptr<MidiControl> MidiControl::Start(bool soundOnJack) {
  auto control = std::make_unique<MidiControl>(nullptr, DefaultConfigFolder());
  control->StartPorts(soundOnJack);
  return control;
}

void MidiControl::StartPorts(bool soundOnJack) {
  if (ports_) return;
  std::unique_ptr<MidiPorts> ports;
  QString why;
  if (soundOnJack) {
    ports = std::make_unique<MidiPorts>(MidiPorts::Api::Jack, kClientName);
  } else if (access("/dev/snd/seq", F_OK) != 0) {
    why = QStringLiteral("there is no ALSA sequencer (/dev/snd/seq is missing)");
  } else {
    ports = std::make_unique<MidiPorts>(MidiPorts::Api::AlsaSequencer, kClientName);
  }
  if (ports && !ports->IsOpen()) {
    why = QStringLiteral("no ports on %1: %2")
              .arg(MidiPorts::ApiName(ports->WhichApi()), ports->Error());
    ports.reset();
  }
  if (!why.isEmpty()) SayOnStderr(QStringLiteral("MIDI is off: ") + why);
  if (!ports) return;
  ports_ = std::move(ports);
  ports_->OnMessage = [this](const uint8_t* bytes, std::size_t size) { Take(bytes, size); };
  ports_->SetWantedSources(wantedInputs_);
}

ControlSet* MidiControl::AttachMasterWindow(widgets::Form& window, std::vector<Control> controls) {
  auto* set = new ControlSet(*this, &window, std::move(controls));
  master_ = set;
  masterWindow_ = &window;
  // The bindings are loaded before OnBindingsChanged is set; the other way round, opening the
  // window would write the file it has just read.
  set->SetBindings(FromJson(ReadFile(kMasterFile).value(QStringLiteral("master"))));
  set->OnBindingsChanged = [this] { SaveMaster(); };
  window.OnMenu = [this](QMenu& menu) {
    QMenu* inputs = menu.addMenu(QStringLiteral("MIDI Inputs"));
    FillInputsMenu(*inputs);
  };
  return set;
}

ControlSet* MidiControl::AttachClockWindow(QWidget& window, std::vector<Control> controls) {
  auto* set = new ControlSet(*this, &window, std::move(controls));
  clock_ = set;
  set->SetBindings(FromJson(ReadFile(kMasterFile).value(QStringLiteral("clock"))));
  set->OnBindingsChanged = [this] { SaveMaster(); };
  return set;
}

ControlSet* MidiControl::AttachModuleWindow(QWidget& window, std::vector<Control> controls,
                                            const std::string& file) {
  auto* set = new ControlSet(*this, &window, std::move(controls));
  KeepSet(modules_, modulesPruneAt_, set);
  set->File = file;
  set->SetBindings(FromJson(moduleFiles_.value(FileKey(file))));
  set->OnBindingsChanged = [this, set] { SaveModule(*set); };
  return set;
}

void MidiControl::ModuleWindowFileChanged(QWidget& window, const std::string& file) {
  ControlSet* set = ControlSet::Of(&window);
  if (set == nullptr || set->File == file) return;
  // Must be set before the bindings change, since SaveModule files them under this name.
  set->File = file;
  const QJsonValue kept = moduleFiles_.value(FileKey(file));
  // An empty object counts as kept: a file whose bindings were all forgotten clears the window's.
  // A file with no entry takes over the bindings the window has now.
  if (kept.isObject())
    set->SetBindings(FromJson(kept));  // saves them, unchanged, under the file
  else
    SaveModule(*set);
}

ControlSet* MidiControl::AttachSetRow(QWidget& row, std::vector<Control> controls, int number) {
  ControlSet* set = ControlSet::Of(&row);
  if (set == nullptr) {
    set = new ControlSet(*this, &row, std::move(controls));
    KeepSet(setRows_, setRowsPruneAt_, set);
    set->OnBindingsChanged = [this, set] { SaveSetRow(*set); };
  }
  if (set->property(kSetRowNumber).toInt() == number) return set;
  set->setProperty(kSetRowNumber, number);
  set->SetBindings(FromJson(setRowBindings_.value(QString::number(number))));
  return set;
}

void MidiControl::StartLearning(ControlSet& set, std::size_t index) {
  // Ends any learning in progress first, so that the earlier control gets its style back before
  // savedStyle_ is overwritten.
  StopLearning();
  learnSet_ = &set;
  learnIndex_ = index;
  ShowLearning(true);
  qApp->installEventFilter(this);
}

// ShowLearning reads learnSet_, so the pointer is cleared last. Calling this while nothing is
// being learnt does nothing.
void MidiControl::StopLearning() {
  if (!learnSet_) return;
  qApp->removeEventFilter(this);
  ShowLearning(false);
  learnSet_ = nullptr;
}

bool MidiControl::IsLearning(const ControlSet& set, std::size_t index) const {
  return learnSet_ == &set && learnIndex_ == index;
}

void MidiControl::ShowLearning(bool on) {
  QWidget* widget = learnSet_->Controls()[learnIndex_].widget;
  if (on) {
    savedStyle_ = widget->styleSheet();
    widget->setStyleSheet(kLearningStyle);
  } else {
    widget->setStyleSheet(savedStyle_);
  }
  widget->setProperty("midiLearning", on);
}

// Installed on the application, so Escape ends learning whichever widget has the focus. That key
// press is swallowed and does not also close a dialog or reach a control; everything else passes
// on.
bool MidiControl::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress &&
      static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape && learnSet_) {
    StopLearning();
    return true;
  }
  return QObject::eventFilter(watched, event);
}

void MidiControl::Take(const uint8_t* bytes, std::size_t size) {
  const std::optional<Message> message = Message::Parse(bytes, size);
  if (!message) return;
  if (learnSet_) {
    if (!learnSet_->Accepts(learnIndex_, *message)) return;
    const QPointer<ControlSet> set = learnSet_;
    const std::size_t index = learnIndex_;
    StopLearning();
    set->Bind(index, Binding::From(*message));
    return;  // the message that binds works nothing
  }
  // As the mouse cannot reach a window under a modal dialog (a file dialog, an error box), a
  // controller cannot either; only the release of a button it holds goes through, so that no
  // button stays held (LOAD's note ends while its file dialog is open).
  const bool releasesOnly = QApplication::activeModalWidget() != nullptr;
  // A handler may close a window: each set is checked before its turn.
  std::vector<QPointer<ControlSet>> sets;
  if (master_) sets.push_back(master_);
  if (clock_) sets.push_back(clock_);
  for (const QPointer<ControlSet>& set : modules_)
    if (set) sets.push_back(set);
  for (const QPointer<ControlSet>& set : setRows_)
    if (set) sets.push_back(set);
  for (const QPointer<ControlSet>& set : sets)
    if (set) set->Take(*message, releasesOnly);
}

void MidiControl::Send(const uint8_t* bytes, std::size_t size) {
  if (On()) ports_->Send(bytes, size);
}

void MidiControl::FillInputsMenu(QMenu& menu) {
  QStringList names = On() ? ports_->Sources() : QStringList();
  // Wanted inputs that are not connected are listed too, marked absent, so that they can still be
  // unticked.
  for (const QString& wanted : wantedInputs_)
    if (!names.contains(wanted)) names.append(wanted);
  if (names.isEmpty()) {
    QAction* none =
        menu.addAction(On() ? QStringLiteral("(no MIDI inputs)") : QStringLiteral("(MIDI is off)"));
    none->setEnabled(false);
    return;
  }
  const QStringList present = On() ? ports_->Sources() : QStringList();
  for (const QString& name : names) {
    QAction* action =
        menu.addAction(present.contains(name) ? name : name + QStringLiteral(" (absent)"));
    action->setCheckable(true);
    action->setChecked(wantedInputs_.contains(name));
    action->setData(name);
    connect(action, &QAction::toggled, this, [this, name](bool on) { SetInputWanted(name, on); });
  }
}

void MidiControl::SetInputWanted(const QString& port, bool wanted) {
  // Keeps a name from being added twice, and avoids reconnecting and saving when nothing changed.
  if (wanted == wantedInputs_.contains(port)) return;
  if (wanted)
    wantedInputs_.append(port);
  else
    wantedInputs_.removeAll(port);
  if (On()) ports_->SetWantedSources(wantedInputs_);
  SaveMaster();
}

void MidiControl::SaveMaster() {
  QJsonObject content;
  content[QStringLiteral("master")] = master_ ? ToJson(master_->Bindings()) : QJsonObject();
  // The Clock window's, as kept when it was not opened in this run.
  content[QStringLiteral("clock")] = clock_ ? QJsonValue(ToJson(clock_->Bindings()))
                                            : ReadFile(kMasterFile).value(QStringLiteral("clock"));
  content[QStringLiteral("inputs")] = QJsonArray::fromStringList(wantedInputs_);
  if (!setRowBindings_.isEmpty()) content[kSetRowsKey] = setRowBindings_;
  WriteFile(kMasterFile, content);
}

void MidiControl::SaveSetRow(ControlSet& set) {
  const int number = set.property(kSetRowNumber).toInt();
  if (number <= 0) return;
  const QJsonObject bindings = ToJson(set.Bindings());
  const QString key = QString::number(number);
  if (setRowBindings_.value(key).toObject() == bindings) return;
  if (bindings.isEmpty()) {
    setRowBindings_.remove(key);
  } else {
    setRowBindings_[key] = bindings;
  }
  SaveMaster();
}

void MidiControl::SaveModule(ControlSet& set) {
  if (set.File.empty()) return;
  moduleFiles_[FileKey(set.File)] = ToJson(set.Bindings());
  // The file holds the bindings of every file ever bound, so it is written once for all the
  // changes of a short while: a set bringing back the bindings of thousands of windows would
  // otherwise write it whole once a window.
  if (moduleWritePending_) return;
  moduleWritePending_ = true;
  moduleWrite_.start();
}

void MidiControl::WritePending() {
  if (!moduleWritePending_) return;
  moduleWritePending_ = false;
  moduleWrite_.stop();
  QJsonObject content;
  content[QStringLiteral("files")] = moduleFiles_;
  WriteFile(kModuleFile, content);
}

// A missing file, an unreadable one and one that is not a JSON object all give an empty object,
// which callers read as no bindings and no inputs.
QJsonObject MidiControl::ReadFile(const QString& name) const {
  QFile file(folder_ + QLatin1Char('/') + name);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QJsonDocument::fromJson(file.readAll()).object();
}

void MidiControl::WriteFile(const QString& name, const QJsonObject& content) {
  if (!QDir().mkpath(folder_)) {
    SayOnStderr(QStringLiteral("cannot make %1 to keep MIDI bindings in").arg(folder_));
    return;
  }
  // Written whole to a new file that then replaces the old one: a crash leaves one or the other,
  // and so does a full disk (where QSaveFile could put an empty file in the old one's place).
  const QString path = folder_ + QLatin1Char('/') + name;
  const QByteArray json = QJsonDocument(content).toJson();
  const std::string reason = core::ReplaceFileContents(
      core::ToLocal(path), std::string_view(json.constData(), json.size()));
  if (!reason.empty()) {
    SayOnStderr(QStringLiteral("cannot write %1: %2").arg(path, QString::fromLocal8Bit(reason)));
  }
}

// Null means that the window has no set; a set with nothing bound gives an empty object, which
// RestoreBindings accepts and null it refuses.
QJsonValue ExportBindings(QWidget& moduleWindow) {
  ControlSet* set = ControlSet::Of(&moduleWindow);
  if (set == nullptr) return QJsonValue();
  return ToJson(set->Bindings());
}

// An empty object is a valid restore and removes every binding. The change is also saved under the
// window's file, through OnBindingsChanged.
bool RestoreBindings(QWidget& moduleWindow, const QJsonValue& bindings) {
  ControlSet* set = ControlSet::Of(&moduleWindow);
  if (set == nullptr || !bindings.isObject()) return false;
  set->SetBindings(FromJson(bindings));
  return true;
}

}  // namespace midi
