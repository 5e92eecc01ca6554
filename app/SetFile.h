#pragma once

#include <QJsonValue>
#include <QPoint>
#include <QRect>
#include <QString>
#include <optional>
#include <vector>

#include "core/AppError.h"
#include "core/ControlRanges.h"
#include "engine/Slots.h"
#include "sync/SyncSettings.h"

namespace app {

// What a set keeps of one module window: its sample, the texts of its fields as the user left
// them, whether it plays, where it stands on the screen, and its controller bindings.
struct ModuleSettings {
  QString samplePath;  // absolute; empty for a window that never held a sample
  QString volume = core::module_window::VolumeE.DesignedText();
  QString pitch = core::module_window::PitchE.DesignedText();
  QString pitchRange = core::module_window::PitchRE.DesignedText();
  QString pan = core::module_window::PanE.DesignedText();
  QString steps = core::module_window::StepE.DesignedText();
  QString time;  // empty (a set that gives none): what the loaded sample gives
  QString bpm = core::module_window::BpmE.DesignedText();
  bool playing = false;
  std::optional<QPoint> position;
  // Kept as it came: the controller bindings' own JSON, undefined when the window has none.
  QJsonValue midi = QJsonValue(QJsonValue::Undefined);
  bool followsClock = false;  // its context menu's "Follow the clock" (format 2)

  bool operator==(const ModuleSettings&) const = default;
};

// What a set keeps of the Set window: whether it is open, its place and its size.
struct SetWindowSettings {
  bool open = false;
  QRect geometry;  // the frame's place, and the window's size

  bool operator==(const SetWindowSettings&) const = default;
};

// The clock of a set (format 2): "quantize" is one of "off", "beat", "bar", "2bars", "4bars";
// the metronome's level is in percent of full scale, as the Clock window shows it; "source",
// "timebaseMaster" and "clockOutOffsetMs" say how it keeps time with other programs.
struct ClockSettings {
  double bpm = 120.0;   // 20 to 300
  int beatsPerBar = 4;  // 1 to 16
  QString quantize = QStringLiteral("bar");
  bool running = false;
  bool metronome = false;
  int metronomeLevel = 50;  // 0 to 100
  int countIn = 0;          // 0, 1 or 2 bars
  // What the clock follows, the timebase role and the MIDI clock-out offset (never Link).
  timesync::SyncSettings sync;

  bool operator==(const ClockSettings&) const = default;
};

// A whole set: the module windows in the order they were opened, the master window's place, the
// clock (none in a format-1 file: the clock is left as it is) and the Set window (none in a set
// saved before the Set window was first opened, or by an older program: opening such a set
// leaves the Set window as it is).
struct SetContents {
  std::vector<ModuleSettings> modules;
  std::optional<QPoint> masterPosition;
  std::optional<ClockSettings> clock;
  std::optional<SetWindowSettings> setWindow;

  bool operator==(const SetContents&) const = default;
};

// A set file that cannot be read or written; the text names the path and the reason.
class SetFileError : public core::AppError {
 public:
  using core::AppError::AppError;
};

// The file format. Files of a newer version are refused rather than half understood; format 1
// (no clock) is read as before.
inline constexpr int SetFormatVersion = 2;
inline const QString SetFileSuffix = QStringLiteral(".larkspin");
// Bounds that a set file must keep; anything beyond them is refused with its reason.
inline constexpr qint64 MaxSetFileBytes = 16 * 1024 * 1024;
inline constexpr int MaxSetModules = engine::MaxSlots;
inline constexpr int MaxFieldTextLength = 64;
inline constexpr int MaxSamplePathLength = 4096;
inline constexpr int MaxCoordinate = 1000000;
inline constexpr int MaxWindowSize = 100000;

// The set as JSON. Sample paths inside the set file's folder (or below it) are written relative
// to that folder, every other one in full.
QByteArray SetToJson(const SetContents& set, const QString& setFilePath);
// Reads a set from JSON; relative sample paths are taken from the set file's folder. Raises
// SetFileError naming the path and the reason for anything that is not a set of a known version.
SetContents SetFromJson(const QByteArray& json, const QString& setFilePath);

// Writes the set through a temporary file that is renamed over the old one only when it is
// complete: a failed save leaves the old file whole. Raises SetFileError with the reason.
void WriteSetFile(const QString& setFilePath, const SetContents& set);
// Reads and checks a set file. Raises SetFileError with the path and the reason.
SetContents ReadSetFile(const QString& setFilePath);

// Whether the path lies in the folder or below it (paths taken as they are, without resolving
// symbolic links).
bool IsInsideFolder(const QString& path, const QString& folder);

// Whether the path names a set file rather than a sample (by its ending).
bool IsSetFilePath(const QString& path);

}  // namespace app
