#pragma once

#include <QJsonValue>
#include <QObject>
#include <QPoint>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/SetFile.h"

class QAction;

namespace module {
class TModuleForm;
}

namespace app {

class Larkspin;

// What the error box says of a set's samples that could not be opened: up to MaxFailuresInText of
// them listed in its text, more in its scrollable details (a box of thousands of lines would not
// fit the screen). Empty texts when none failed.
inline constexpr int MaxFailuresInText = 10;
struct SetFailures {
  QString text;
  QString details;
};
SetFailures ReportOf(const QString& setPath, const QStringList& failures);

// The set of the running program: saving the open module windows with their settings into a set
// file and opening one again, for the master window's commands (Ctrl+S, Ctrl+Shift+S, Ctrl+O and
// the same in its context menu), the command line and a session manager.
//
// Opening a set closes the open module windows (each releases its slot as a close does) and then
// opens the set's windows one by one through the shell's opening of NEW, so slots and ModuleCount
// follow the same rules; the samples are read on the loads' worker and the windows open through
// the event loop, in slices, so the program answers while a big set opens. A sample that cannot be
// opened leaves its window open with its settings and no sample, and is named with its reason in
// one error box once the rest has opened.
class SetSession : public QObject {
  Q_OBJECT
 public:
  explicit SetSession(Larkspin& shell);

  // Seams for the module windows' controller bindings, which a set keeps as opaque JSON. Unset:
  // no bindings are saved, and bindings in a set are left unused.
  std::function<QJsonValue(module::TModuleForm&)> CaptureMidiBindings;
  std::function<void(module::TModuleForm&, const QJsonValue&)> ApplyMidiBindings;

  // The module windows that are open, in the order of opening.
  std::vector<module::TModuleForm*> OpenModuleWindows() const;
  // What a save would write now.
  SetContents Capture() const;

  // Opens the set file. Raises SetFileError, with nothing changed, for a file that is not a set
  // or is of a newer format. The windows then open in the order of openings; once the last has,
  // `opened` runs with what the error box would say of the failures (empty when every sample
  // opened), or, without it, that is shown in the error box. A set opened before, still opening,
  // stops opening.
  using Opened = std::function<void(const SetFailures& failures)>;
  void OpenSet(const QString& setFilePath, Opened opened = {});
  // Closes the module windows and starts a set with no windows that Save writes to the path.
  void StartEmptySet(const QString& setFilePath);
  // Writes the set file. When samplesFolder is given, samples outside the set's folder are first
  // linked (or, across file systems, copied) into it and the windows take the new paths, so that
  // the set's folder holds everything it needs. Raises SetFileError; the old file stays whole, and
  // the samples brought in for a save that failed are taken away again.
  void SaveSetTo(const QString& setFilePath, const QString& samplesFolder = {});

  // The master window's commands. Save asks for a name only when the set has none yet.
  void Save();
  void SaveAs();
  void Open();

  // The command line's files, in order: a set file opens as a set, any other file opens a module
  // window as NEW would; each refusal is reported as NEW reports it, and the rest still open.
  void OpenFiles(const QStringList& paths);
  // True while a set's windows are still opening.
  bool IsOpening() const { return openingGroup_ != 0; }

  // The set file that Save writes; empty until the set has been saved or opened.
  const QString& CurrentPath() const { return currentPath_; }
  // Whether anything a save would keep has changed since the last save or opening.
  bool IsDirty() const { return !(Capture() == cleanState_); }

  // Under a session manager, Save goes to the session (the given save) and the user's own save-as
  // and open are disabled. An empty save ends that.
  void SetManaged(std::function<void()> saveToSession);
  bool IsManaged() const { return static_cast<bool>(managedSave_); }

  QAction* SaveAction = nullptr;
  QAction* SaveAsAction = nullptr;
  QAction* OpenAction = nullptr;

 private:
  void AddMasterWindowCommands();
  void CloseModuleWindows();
  // Opens one module window of a set in its turn; a sample that cannot be opened is added to the
  // failures.
  void OpenModule(const ModuleSettings& settings, const std::shared_ptr<QStringList>& failures,
                  int group);
  void OpenFilesFrom(const QStringList& paths, int from);
  // Stops the set still opening, if any.
  void StopOpening();
  module::TModuleForm* OpenWindowWithoutSample(const QString& samplePath,
                                               std::optional<QPoint> position);
  void ApplySettings(module::TModuleForm& form, const ModuleSettings& settings);
  void ApplySetWindow(const SetWindowSettings& settings);

  Larkspin& shell_;
  QString currentPath_;
  SetContents cleanState_;
  std::function<void()> managedSave_;
  bool programEnded_ = false;  // the master window has closed: nothing more opens
  int openingGroup_ = 0;       // the openings of the set still opening; 0: none
  int lastGroup_ = 0;
};

// The files that one gathering of samples made in a set's folder, and the samples folder when it
// made that too. Unless kept, they are taken away again when this goes: a save that fails after
// bringing samples in leaves the folder as it was, so the next save finds the room and the names
// free again.
class GatheredSamples {
 public:
  GatheredSamples() = default;
  ~GatheredSamples() { TakeBack(); }
  GatheredSamples(GatheredSamples&& other) noexcept;
  GatheredSamples& operator=(GatheredSamples&& other) noexcept;
  GatheredSamples(const GatheredSamples&) = delete;
  GatheredSamples& operator=(const GatheredSamples&) = delete;

  // The save that needed them is done: they stay.
  void Keep();
  // The files made, in the order they were made.
  const QStringList& Files() const { return files_; }

 private:
  friend GatheredSamples GatherSamplesInto(SetContents& set, const QString& folder);
  void TakeBack();

  QStringList files_;
  QString madeFolder_;  // the samples folder, when this gathering made it
};

// Links (or copies) each sample that lies outside the folder into it and points the set at the
// new files. A sample already inside stays where it is; names that clash get a number. Raises
// SetFileError naming the sample and the system's reason, with every file it made taken away.
[[nodiscard]] GatheredSamples GatherSamplesInto(SetContents& set, const QString& folder);

}  // namespace app
