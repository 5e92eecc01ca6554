/*
 * Turns a set into JSON and back, and moves that JSON to and from the disk. Saving builds the
 * whole text first and then replaces the file; loading checks the file's kind and size, then hands
 * its bytes to SetReader, which checks entries as it fills the result. A fault found on the way is
 * thrown as SetFileError, so a caller gets a complete SetContents or none. The set file's own path
 * matters in both directions, because sample paths inside its folder are stored relative to it and
 * made absolute again on loading.
 */
#include "app/SetFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <string_view>

#include "core/LocalPath.h"
#include "core/ReplaceFile.h"

namespace app {

namespace {

// This value and the key texts below are the file format itself. With another spelling, existing
// files would be refused or would lose entries without a word, since an absent optional entry just
// falls back to its default.
const QString FormatName = QStringLiteral("larkspin-set");

// Keys of the file.
const QString FormatKey = QStringLiteral("format");
const QString VersionKey = QStringLiteral("version");
const QString MasterKey = QStringLiteral("master");
const QString ModulesKey = QStringLiteral("modules");
const QString SampleKey = QStringLiteral("sample");
const QString VolumeKey = QStringLiteral("volume");
const QString PitchKey = QStringLiteral("pitch");
const QString PitchRangeKey = QStringLiteral("pitchRange");
const QString PanKey = QStringLiteral("pan");
const QString StepsKey = QStringLiteral("steps");
const QString TimeKey = QStringLiteral("time");
const QString BpmKey = QStringLiteral("bpm");
const QString PlayingKey = QStringLiteral("playing");
const QString PositionKey = QStringLiteral("position");
const QString MidiKey = QStringLiteral("midi");
const QString SetWindowKey = QStringLiteral("setWindow");
const QString OpenKey = QStringLiteral("open");
const QString FollowsClockKey = QStringLiteral("followsClock");
const QString ClockKey = QStringLiteral("clock");
// Same text as BpmKey but in the clock object, where it holds a number; a module's "bpm" is a
// text.
const QString ClockBpmKey = QStringLiteral("bpm");
const QString BeatsPerBarKey = QStringLiteral("beatsPerBar");
const QString QuantizeKey = QStringLiteral("quantize");
const QString RunningKey = QStringLiteral("running");
const QString MetronomeKey = QStringLiteral("metronome");
const QString MetronomeLevelKey = QStringLiteral("metronomeLevel");
const QString CountInKey = QStringLiteral("countIn");
// Matched exactly, case included, when a clock is read.
const QStringList QuantizeNames = {QStringLiteral("off"), QStringLiteral("beat"),
                                   QStringLiteral("bar"), QStringLiteral("2bars"),
                                   QStringLiteral("4bars")};

// Works on the path alone, so the set file need not exist yet, as on a first save.
QString SetFolder(const QString& setFilePath) {
  return QFileInfo(setFilePath).absolutePath();
}

QJsonObject PositionToJson(QPoint position) {
  return QJsonObject{{QStringLiteral("x"), position.x()}, {QStringLiteral("y"), position.y()}};
}

// For the set /sets/live/a.larkspin, the sample /sets/live/samples/kick.wav is stored as
// samples/kick.wav, while /sounds/kick.wav stays in full. The folder can so be moved together with
// its samples. An empty path stays empty, which Module reads back as a window without a sample.
QString StoredSamplePath(const QString& samplePath, const QString& setFilePath) {
  if (samplePath.isEmpty()) return samplePath;
  const QString folder = SetFolder(setFilePath);
  const QString absolute = QFileInfo(samplePath).absoluteFilePath();
  return IsInsideFolder(absolute, folder) ? QDir(folder).relativeFilePath(absolute) : absolute;
}

// Reads the parts of one set file, raising with the file's path and the reason for any fault.
class SetReader {
 public:
  explicit SetReader(const QString& setFilePath) : path_(setFilePath) {}

  // Never returns, so the code after a failed check may count on the value being good. Both texts
  // go into a single arg() call: with two calls in a row, a "%2" inside the path would be taken
  // for the place of the reason.
  [[noreturn]] void Refuse(const QString& reason) const {
    throw SetFileError(
        QStringLiteral("Cannot open the set %1: %2").arg(path_, reason).toStdString());
  }

  // The checks run from the outside in: JSON, format name, version, then the contents. A foreign
  // file is thus called no set file, and a newer set is refused for its version before an entry of
  // it can be misread.
  SetContents Read(const QByteArray& json) const {
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(json, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
      Refuse(QStringLiteral("it is not a set file (%1 at byte %2)")
                 .arg(parseError.errorString())
                 .arg(parseError.offset));
    }
    if (!document.isObject()) Refuse(QStringLiteral("it is not a set file (no JSON object)"));
    const QJsonObject root = document.object();
    // toString() gives an empty text for a missing entry or one of another type, so these are
    // refused here too.
    if (root.value(FormatKey).toString() != FormatName) {
      Refuse(QStringLiteral("it is not a set file (no \"format\": \"%1\")").arg(FormatName));
    }
    const QJsonValue version = root.value(VersionKey);
    // JSON knows only one kind of number, so wholeness is tested by hand: for 1.5 toInt() gives
    // its default 0, which differs from 1.5. A version of 0 passes that comparison and falls to
    // the last test.
    if (!version.isDouble() || version.toDouble() != static_cast<double>(version.toInt()) ||
        version.toInt() < 1) {
      Refuse(QStringLiteral("its format version is missing or not a whole number"));
    }
    if (version.toInt() > SetFormatVersion) {
      Refuse(QStringLiteral("it was written in format version %1, newer than this program's %2")
                 .arg(version.toInt())
                 .arg(SetFormatVersion));
    }

    // The master, Set window and clock entries may be absent, and their optionals then stay empty.
    // The list of modules must be there, though it may hold nothing.
    SetContents set;
    if (root.contains(MasterKey)) {
      const QJsonValue master = root.value(MasterKey);
      if (!master.isObject()) Refuse(QStringLiteral("\"master\" is not an object"));
      set.masterPosition = Position(master.toObject(), QStringLiteral("master"));
    }
    if (root.contains(SetWindowKey)) set.setWindow = SetWindow(root.value(SetWindowKey));
    if (root.contains(ClockKey)) {
      if (!root.value(ClockKey).isObject()) Refuse(QStringLiteral("\"clock\" is not an object"));
      set.clock = Clock(root.value(ClockKey).toObject());
    }
    const QJsonValue modules = root.value(ModulesKey);
    if (!modules.isArray()) Refuse(QStringLiteral("\"modules\" is missing or not a list"));
    const QJsonArray list = modules.toArray();
    // Checked before the reserve and the loop, so the bound also limits the memory and work spent
    // on the list.
    if (list.size() > MaxSetModules) {
      Refuse(QStringLiteral("it holds %1 module windows, more than the %2 a run can open")
                 .arg(list.size())
                 .arg(MaxSetModules));
    }
    set.modules.reserve(static_cast<std::size_t>(list.size()));
    for (qsizetype i = 0; i < list.size(); ++i) {
      // Counted from 1, for the reader of the message.
      const QString where = QStringLiteral("module window %1").arg(i + 1);
      if (!list.at(i).isObject()) Refuse(where + QStringLiteral(" is not an object"));
      set.modules.push_back(Module(list.at(i).toObject(), where));
    }
    return set;
  }

 private:
  // Unlike the entries of a module, all of these are required once "setWindow" is there: a missing
  // "open", place or size refuses the set. The place is read from this same object, not from one
  // nested in it.
  SetWindowSettings SetWindow(const QJsonValue& value) const {
    const QString where = QStringLiteral("the Set window");
    if (!value.isObject()) Refuse(QStringLiteral("\"setWindow\" is not an object"));
    const QJsonObject object = value.toObject();
    SetWindowSettings window;
    if (!object.value(OpenKey).isBool()) {
      Refuse(QStringLiteral("\"open\" of %1 is not true or false").arg(where));
    }
    window.open = object.value(OpenKey).toBool();
    const QPoint place = Position(object, where);
    int size[2] = {0, 0};
    const QString keys[2] = {QStringLiteral("width"), QStringLiteral("height")};
    for (int i = 0; i < 2; ++i) {
      const QJsonValue entry = object.value(keys[i]);
      const double number = entry.toDouble();
      if (!entry.isDouble() || number != static_cast<double>(static_cast<long long>(number)) ||
          number < 1 || number > MaxWindowSize) {
        Refuse(QStringLiteral("the size of %1 needs whole numbers \"width\" and \"height\" "
                              "from 1 to %2")
                   .arg(where)
                   .arg(MaxWindowSize));
      }
      size[i] = static_cast<int>(number);
    }
    // The bounds keep the far edge well within an int: at most 1000000 + 100000 - 1 = 1099999.
    window.geometry = QRect(place, QSize(size[0], size[1]));
    return window;
  }

  // Each text falls back to the value that a fresh ModuleSettings already holds. Only its type and
  // length are checked here; whether it makes sense as a volume or a pitch is not.
  ModuleSettings Module(const QJsonObject& object, const QString& where) const {
    ModuleSettings module;
    // The length bound applies to the text as stored, before the set's folder is put in front of
    // it.
    const QString sample = Text(object, SampleKey, where, MaxSamplePathLength, module.samplePath);
    if (!sample.isEmpty()) {
      // In a set at /sets/live/a.larkspin, "samples/kick.wav" becomes /sets/live/samples/kick.wav
      // and "../kick.wav" becomes /sets/kick.wav. The file is not looked for, so a set with a
      // missing sample still reads.
      module.samplePath = QDir::isAbsolutePath(sample)
                              ? QDir::cleanPath(sample)
                              : QDir::cleanPath(QDir(SetFolder(path_)).filePath(sample));
    }
    module.volume = Text(object, VolumeKey, where, MaxFieldTextLength, module.volume);
    module.pitch = Text(object, PitchKey, where, MaxFieldTextLength, module.pitch);
    module.pitchRange = Text(object, PitchRangeKey, where, MaxFieldTextLength, module.pitchRange);
    module.pan = Text(object, PanKey, where, MaxFieldTextLength, module.pan);
    module.steps = Text(object, StepsKey, where, MaxFieldTextLength, module.steps);
    module.time = Text(object, TimeKey, where, MaxFieldTextLength, module.time);
    module.bpm = Text(object, BpmKey, where, MaxFieldTextLength, module.bpm);
    if (object.contains(PlayingKey)) {
      if (!object.value(PlayingKey).isBool()) {
        Refuse(QStringLiteral("\"playing\" of %1 is not true or false").arg(where));
      }
      module.playing = object.value(PlayingKey).toBool();
    }
    if (object.contains(PositionKey)) {
      const QJsonValue position = object.value(PositionKey);
      if (!position.isObject())
        Refuse(QStringLiteral("\"position\" of %1 is not an object").arg(where));
      module.position = Position(position.toObject(), where);
    }
    // Taken over whatever its JSON type, even null. Without the key the value stays undefined,
    // which tells SetToJson to leave the key out again.
    if (object.contains(MidiKey)) module.midi = object.value(MidiKey);
    module.followsClock = Flag(object, FollowsClockKey, where, false);
    return module;
  }

  // An absent entry keeps its default, so an empty clock object still gives a full clock: 120 bpm,
  // 4 beats, quantize "bar", stopped.
  ClockSettings Clock(const QJsonObject& object) const {
    const QString where = QStringLiteral("the clock");
    ClockSettings clock;
    clock.bpm = Number(object, ClockBpmKey, 20.0, 300.0, false, clock.bpm);
    clock.beatsPerBar =
        static_cast<int>(Number(object, BeatsPerBarKey, 1, 16, true, clock.beatsPerBar));
    if (object.contains(QuantizeKey)) {
      // An entry that is not a text comes out empty here, is not in the list and is refused with
      // the same message.
      const QString quantize = object.value(QuantizeKey).toString();
      if (!QuantizeNames.contains(quantize)) {
        Refuse(QStringLiteral("\"quantize\" of the clock is not one of %1")
                   .arg(QuantizeNames.join(QStringLiteral(", "))));
      }
      clock.quantize = quantize;
    }
    clock.running = Flag(object, RunningKey, where, clock.running);
    clock.metronome = Flag(object, MetronomeKey, where, clock.metronome);
    clock.metronomeLevel =
        static_cast<int>(Number(object, MetronomeLevelKey, 0, 100, true, clock.metronomeLevel));
    clock.countIn = static_cast<int>(Number(object, CountInKey, 0, 2, true, clock.countIn));
    // The sync entries lie in the same clock object. Their faults come back as a list, so one
    // refusal can name several of them.
    QStringList problems;
    clock.sync = timesync::ReadSyncSettings(object, &problems);
    if (!problems.isEmpty()) Refuse(problems.join(QLatin1Char(' ')));
    return clock;
  }

  // A number of the clock: absent keeps the fallback; out of range, or not whole where it must
  // be, refuses.
  double Number(const QJsonObject& object, const QString& key, double low, double high, bool whole,
                double fallback) const {
    if (!object.contains(key)) return fallback;
    const QJsonValue value = object.value(key);
    const double number = value.toDouble();
    // The range comes first, so the cast only meets numbers between low and high. For beatsPerBar,
    // 17 fails the range, while 4.5 passes it but is cut to 4, differs and is refused.
    if (!value.isDouble() || !(number >= low && number <= high) ||
        (whole && number != static_cast<double>(static_cast<long long>(number)))) {
      Refuse(QStringLiteral("\"%1\" of the clock needs %2 from %3 to %4")
                 .arg(key, whole ? QStringLiteral("a whole number") : QStringLiteral("a number"))
                 .arg(low)
                 .arg(high));
    }
    return number;
  }

  // Strict about the type: 1 or "true" is refused, not read as true.
  bool Flag(const QJsonObject& object, const QString& key, const QString& where,
            bool fallback) const {
    if (!object.contains(key)) return fallback;
    if (!object.value(key).isBool()) {
      Refuse(QStringLiteral("\"%1\" of %2 is not true or false").arg(key, where));
    }
    return object.value(key).toBool();
  }

  // A text entry: absent keeps the fallback; any other type, or a text beyond the bound, refuses.
  QString Text(const QJsonObject& object, const QString& key, const QString& where, int maxLength,
               const QString& fallback) const {
    if (!object.contains(key)) return fallback;
    const QJsonValue value = object.value(key);
    if (!value.isString()) Refuse(QStringLiteral("\"%1\" of %2 is not a text").arg(key, where));
    QString text = value.toString();
    // Counts UTF-16 units, so a character such as an emoji takes two or more. A text of exactly
    // maxLength passes.
    if (text.size() > maxLength) {
      Refuse(QStringLiteral("\"%1\" of %2 is longer than %3 characters")
                 .arg(key, where)
                 .arg(maxLength));
    }
    return text;
  }

  // Both coordinates must be there, as a missing one is not a number. Negative ones are allowed: a
  // screen can lie to the left of the main one or above it.
  QPoint Position(const QJsonObject& object, const QString& where) const {
    int coordinates[2] = {0, 0};
    const QString keys[2] = {QStringLiteral("x"), QStringLiteral("y")};
    for (int i = 0; i < 2; ++i) {
      const QJsonValue value = object.value(keys[i]);
      const double number = value.toDouble();
      if (!value.isDouble() || number != static_cast<double>(static_cast<long long>(number)) ||
          number < -MaxCoordinate || number > MaxCoordinate) {
        Refuse(QStringLiteral("the position of %1 needs whole numbers \"x\" and \"y\" within %2")
                   .arg(where)
                   .arg(MaxCoordinate));
      }
      coordinates[i] = static_cast<int>(number);
    }
    return {coordinates[0], coordinates[1]};
  }

  // Used for the error texts and as the base of relative sample paths.
  QString path_;
};

}  // namespace

// Empty optionals are left out rather than written as null, because the reader refuses a null
// where it expects an object. The result fits only the place named by setFilePath: the same set
// saved into another folder can get other sample texts.
QByteArray SetToJson(const SetContents& set, const QString& setFilePath) {
  QJsonObject root;
  root.insert(FormatKey, FormatName);
  // The current version in every case, so a set read from format 1 is saved as format 2.
  root.insert(VersionKey, SetFormatVersion);
  if (set.masterPosition) root.insert(MasterKey, PositionToJson(*set.masterPosition));
  QJsonArray modules;
  for (const ModuleSettings& module : set.modules) {
    QJsonObject entry{
        {SampleKey, StoredSamplePath(module.samplePath, setFilePath)},
        {VolumeKey, module.volume},
        {PitchKey, module.pitch},
        {PitchRangeKey, module.pitchRange},
        {PanKey, module.pan},
        {StepsKey, module.steps},
        {TimeKey, module.time},
        {BpmKey, module.bpm},
        {PlayingKey, module.playing},
    };
    if (module.position) entry.insert(PositionKey, PositionToJson(*module.position));
    if (!module.midi.isUndefined()) entry.insert(MidiKey, module.midi);
    entry.insert(FollowsClockKey, module.followsClock);
    modules.append(entry);
  }
  root.insert(ModulesKey, modules);
  if (set.setWindow) {
    // These key texts are spelled out again in SetReader's SetWindow and Position, and must be
    // changed together with them.
    const QRect& g = set.setWindow->geometry;
    root.insert(SetWindowKey, QJsonObject{{OpenKey, set.setWindow->open},
                                          {QStringLiteral("x"), g.x()},
                                          {QStringLiteral("y"), g.y()},
                                          {QStringLiteral("width"), g.width()},
                                          {QStringLiteral("height"), g.height()}});
  }
  if (set.clock) {
    const ClockSettings& c = *set.clock;
    QJsonObject clock{{ClockBpmKey, c.bpm},        {BeatsPerBarKey, c.beatsPerBar},
                      {QuantizeKey, c.quantize},   {RunningKey, c.running},
                      {MetronomeKey, c.metronome}, {MetronomeLevelKey, c.metronomeLevel},
                      {CountInKey, c.countIn}};
    // Adds to the object that already holds the clock's own entries, so the names of the sync keys
    // must stay different from those.
    timesync::WriteSyncSettings(c.sync, &clock);
    root.insert(ClockKey, clock);
  }
  return QJsonDocument(root).toJson(QJsonDocument::Indented);
}

// Touches no file: the path serves the error texts and the relative sample paths.
SetContents SetFromJson(const QByteArray& json, const QString& setFilePath) {
  return SetReader(setFilePath).Read(json);
}

void WriteSetFile(const QString& setFilePath, const SetContents& set) {
  const QByteArray json = SetToJson(set, setFilePath);
  // Plain system calls, each checked: QSaveFile takes a write that a full disk refuses at the
  // flush for a success, and can even put an empty file in the old one's place.
  const std::string reason = core::ReplaceFileContents(
      core::ToLocal(setFilePath), std::string_view(json.constData(), json.size()));
  // An empty reason means success. The reason comes in the locale's encoding and is decoded before
  // it joins the message, which is thrown as UTF-8.
  if (!reason.empty()) {
    throw SetFileError(QStringLiteral("Cannot save the set %1: %2")
                           .arg(setFilePath, QString::fromLocal8Bit(reason))
                           .toStdString());
  }
}

SetContents ReadSetFile(const QString& setFilePath) {
  const SetReader reader(setFilePath);
  QFile file(setFilePath);
  // A path where nothing exists passes both checks below and is refused by the open, with the
  // system's reason.
  const QFileInfo info(setFilePath);
  if (info.isDir()) reader.Refuse(QStringLiteral("it is a folder"));
  // A pipe or device would never end (or never start) a read: only plain files are sets.
  if (info.exists() && !info.isFile()) reader.Refuse(QStringLiteral("it is not a plain file"));
  if (!file.open(QIODevice::ReadOnly)) reader.Refuse(file.errorString());
  if (file.size() > MaxSetFileBytes) {
    reader.Refuse(QStringLiteral("it is larger than %1 bytes").arg(MaxSetFileBytes));
  }
  // One byte more than allowed, 16777217 at most, so that a file that has grown since the size
  // check, or reports a smaller size than it delivers, is caught without reading all of it.
  const QByteArray json = file.read(MaxSetFileBytes + 1);
  if (json.size() > MaxSetFileBytes) {
    reader.Refuse(QStringLiteral("it is larger than %1 bytes").arg(MaxSetFileBytes));
  }
  // Asked before parsing, so that a read broken off halfway is reported as a read error and not as
  // bad JSON.
  if (file.error() != QFileDevice::NoError) reader.Refuse(file.errorString());
  return reader.Read(json);
}

// Compares by path steps, not by leading text: seen from /sets/live, the file /sets/live2/a.wav is
// ../live2/a.wav and so outside. A file named "..a.wav" in the folder is inside, as only a whole
// ".." step counts. The folder itself counts as inside. The result can stay absolute where no
// relative path exists, as between two drives on Windows, and that is outside.
bool IsInsideFolder(const QString& path, const QString& folder) {
  const QString relative = QDir(folder).relativeFilePath(QFileInfo(path).absoluteFilePath());
  return relative != QStringLiteral("..") && !relative.startsWith(QStringLiteral("../")) &&
         !QDir::isAbsolutePath(relative);
}

// Looks at the ending only, in either case, so LIVE.LARKSPIN matches, and so would a folder of
// that name; ReadSetFile is what turns the folder away.
bool IsSetFilePath(const QString& path) {
  return path.endsWith(SetFileSuffix, Qt::CaseInsensitive);
}

}  // namespace app
