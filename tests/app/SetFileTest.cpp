// The set file: what it keeps, how sample paths are written, what it refuses, and a save that
// fails leaving the old file whole.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <string>

#include "app/SetFile.h"
#include "tests/app/ReadOnlyFolder.h"
#include "tests/support/SmallFileSystem.h"
#include "tests/support/WavWriter.h"

namespace {

using app::ModuleSettings;
using app::SetContents;

// TempDir hands out paths as std::string while the set file functions take QString; fromStdString
// reads the bytes as UTF-8.
QString Q(const std::string& text) {
  return QString::fromStdString(text);
}

// A file that cannot be opened gives the same empty array as an empty file. Tests that compare
// bytes before and after a failed save therefore first assert that the earlier bytes are not
// empty.
QByteArray ReadAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Truncate matters because some tests write one path again and again: a shorter content must not
// keep the tail of a longer one. An ASSERT that fails here leaves only this helper; the calling
// test goes on, marked as failed.
void WriteAll(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  ASSERT_EQ(file.write(bytes), bytes.size());
}

// Holds three module windows, two with a sample and one without. Both optional parts, the master
// position and the Set window, are filled, so a round trip covers them too. The sample files are
// not made: writing and reading a set must work without them.
SetContents TwoWindowSet(const testsupport::TempDir& folder) {
  SetContents set;
  set.masterPosition = QPoint(40, 50);
  set.setWindow = app::SetWindowSettings{true, QRect(500, 60, 900, 400)};
  ModuleSettings inside;
  // Lies below the given folder, so a set saved in that folder should write it as loops/kick.wav.
  inside.samplePath = Q(folder.File("loops/kick.wav"));
  inside.volume = QStringLiteral("1600");
  inside.pitch = QStringLiteral("64100");
  inside.pitchRange = QStringLiteral("300");
  inside.pan = QStringLiteral("-2500");
  inside.steps = QStringLiteral("8");
  inside.time = QStringLiteral("1000");
  inside.bpm = QStringLiteral("480");
  inside.playing = true;
  inside.position = QPoint(300, 20);
  // The only window with a binding, which lets a test check that the others are written without
  // the "midi" key.
  inside.midi = QJsonObject{{QStringLiteral("VolumeF"), QJsonArray{176, 7}}};
  ModuleSettings outside;
  outside.samplePath = QStringLiteral("/somewhere/else/hat.flac");
  outside.volume =
      QStringLiteral("12a");     // kept as the user left it, even when it does not convert
  ModuleSettings withoutSample;  // a window that never held a sample, at its designed values
  set.modules = {inside, outside, withoutSample};
  return set;
}

TEST(SetFileTest, WhatIsWrittenIsReadBackWithSamplesInsideTheFolderRelative) {
  testsupport::TempDir folder;
  const QString path = Q(folder.File("gig.larkspin"));
  const SetContents set = TwoWindowSet(folder);
  app::WriteSetFile(path, set);

  // Compares the whole contents. The first window's path is absolute again here, so the reader has
  // to join the relative path with the set's folder.
  EXPECT_EQ(app::ReadSetFile(path), set);

  // The raw JSON is looked at as well, because the round trip alone would also pass if absolute
  // paths were written.
  const QJsonObject root = QJsonDocument::fromJson(ReadAll(path)).object();
  EXPECT_EQ(root.value("version").toInt(), app::SetFormatVersion);
  const QJsonArray modules = root.value("modules").toArray();
  ASSERT_EQ(modules.size(), 3);
  EXPECT_EQ(modules[0].toObject().value("sample").toString(), QStringLiteral("loops/kick.wav"));
  EXPECT_EQ(modules[1].toObject().value("sample").toString(),
            QStringLiteral("/somewhere/else/hat.flac"));
  // toString() gives an empty text for an absent key too, so this accepts a window without a
  // "sample" key as well as one with an empty text.
  EXPECT_EQ(modules[2].toObject().value("sample").toString(), QString());
  EXPECT_FALSE(modules[1].toObject().contains("midi")) << "no bindings, no key";
}

TEST(SetFileTest, TheClockAndFollowingAreWrittenInFormatTwoAndReadBack) {
  testsupport::TempDir folder;
  const QString path = Q(folder.File("timed.larkspin"));
  SetContents set = TwoWindowSet(folder);
  // Only the first window follows the clock, so that both values of the flag are seen in the
  // written file.
  set.modules[0].followsClock = true;
  app::ClockSettings clock;
  // 97.25 and the offset of -12.5 have exact binary forms, so they can be compared for equality
  // after the trip through text.
  clock.bpm = 97.25;
  clock.beatsPerBar = 7;
  clock.quantize = QStringLiteral("2bars");
  clock.running = true;
  clock.metronome = true;
  clock.metronomeLevel = 80;
  clock.countIn = 2;
  clock.sync.source = timesync::ClockSource::Midi;
  clock.sync.timebaseMaster = true;
  clock.sync.clockOutOffsetMs = -12.5;
  set.clock = clock;
  app::WriteSetFile(path, set);
  EXPECT_EQ(app::ReadSetFile(path), set);

  const QJsonObject root = QJsonDocument::fromJson(ReadAll(path)).object();
  EXPECT_EQ(root.value("version").toInt(), 2);
  const QJsonObject written = root.value("clock").toObject();
  // Comparing the whole object also catches a key too many or too few. The outer parentheses keep
  // the macro from splitting its arguments at the commas inside the braces.
  EXPECT_EQ(written, (QJsonObject{{"bpm", 97.25},
                                  {"beatsPerBar", 7},
                                  {"quantize", "2bars"},
                                  {"running", true},
                                  {"metronome", true},
                                  {"metronomeLevel", 80},
                                  {"countIn", 2},
                                  {"source", "midi"},
                                  {"timebaseMaster", true},
                                  {"clockOutOffsetMs", -12.5}}));
  EXPECT_EQ(root.value("modules").toArray()[0].toObject().value("followsClock"), QJsonValue(true));
  // An absent key would give an undefined value, which is not equal to false. The flag must
  // therefore be written even when it is off, unlike "midi", which is left out when there are no
  // bindings.
  EXPECT_EQ(root.value("modules").toArray()[1].toObject().value("followsClock"), QJsonValue(false));
}

TEST(SetFileTest, AFormatOneSetHasNoClockAndNoWindowFollowsIt) {
  testsupport::TempDir folder;
  const QString path = Q(folder.File("old.larkspin"));
  // The window is playing and has steps and a bpm of its own, yet none of these may bring about a
  // clock or make the window follow one.
  WriteAll(path, R"({"format": "larkspin-set", "version": 1, "modules": [{"sample": "x.wav",
                     "playing": true, "steps": "4", "bpm": "120"}]})");
  const SetContents set = app::ReadSetFile(path);
  EXPECT_FALSE(set.clock.has_value());
  ASSERT_EQ(set.modules.size(), 1u);
  EXPECT_FALSE(set.modules[0].followsClock);
  EXPECT_TRUE(set.modules[0].playing);
}

TEST(SetFileTest, RelativeSamplePathsFollowTheSetWhenItsFolderMoves) {
  testsupport::TempDir first;
  testsupport::TempDir second;
  app::WriteSetFile(Q(first.File("a.larkspin")), TwoWindowSet(first));
  // The bytes are copied, not saved anew, so the file still says loops/kick.wav. Reading must join
  // that with the folder the set is read from now, not the one it was written in.
  ASSERT_TRUE(QFile::copy(Q(first.File("a.larkspin")), Q(second.File("a.larkspin"))));
  const SetContents moved = app::ReadSetFile(Q(second.File("a.larkspin")));
  EXPECT_EQ(moved.modules[0].samplePath, Q(second.File("loops/kick.wav")));
  EXPECT_EQ(moved.modules[1].samplePath, QStringLiteral("/somewhere/else/hat.flac"));
}

TEST(SetFileTest, AbsentEntriesTakeTheDesignedValues) {
  testsupport::TempDir folder;
  const QString path = Q(folder.File("short.larkspin"));
  WriteAll(path, R"({"format": "larkspin-set", "version": 1, "modules": [{"sample": "x.wav"}]})");
  const SetContents set = app::ReadSetFile(path);
  ASSERT_EQ(set.modules.size(), 1u);
  // The designed values are those of a default-constructed ModuleSettings. Changing a default
  // there changes what old sets with missing keys open as, and this test follows along without
  // failing.
  ModuleSettings expected;
  expected.samplePath = Q(folder.File("x.wav"));
  EXPECT_EQ(set.modules[0], expected);
  EXPECT_FALSE(set.masterPosition.has_value());
  EXPECT_FALSE(set.setWindow.has_value()) << "a set without it leaves the Set window as it is";
}

// One content that must be refused, with the name that SCOPED_TRACE shows when the case fails.
struct HostileCase {
  const char* name;
  QByteArray json;
  const char* reason;  // a part of the text the refusal must hold
};

// The entry is pasted as it is into the list, so it may hold more than one window: {}, {"pan":
// null} makes two, and the refusal must then name module window 2, counting from 1.
QByteArray ModulesOf(const QByteArray& entry) {
  return R"({"format": "larkspin-set", "version": 1, "modules": [)" + entry + "]}";
}

TEST(SetFileTest, FilesThatAreNotSetsOfAKnownVersionAreRefusedWithThePathAndTheReason) {
  QByteArray manyModules = R"({"format": "larkspin-set", "version": 1, "modules": [)";
  // The <= makes one window more than the limit: with a limit of 10240, i runs from 0 to 10240 and
  // gives 10241 entries. Only the first goes without a comma before it.
  for (int i = 0; i <= app::MaxSetModules; ++i) manyModules += i == 0 ? "{}" : ",{}";
  manyModules += "]}";
  // Where a case breaks one entry, the rest of its set is well formed, so the reason found belongs
  // to that entry's check. Some cases sit just past a limit: 65 characters where 64 are taken,
  // version 3 where 2 is the newest.
  const HostileCase cases[] = {
      {"not JSON", "RIFF....WAVEfmt ", "not a set file"},
      {"empty", "", "not a set file"},
      {"a list", "[1, 2]", "not a set file"},
      {"other JSON", R"({"modules": []})", "not a set file"},
      {"wrong format name", R"({"format": "other", "version": 1, "modules": []})",
       "not a set file"},
      {"no version", R"({"format": "larkspin-set", "modules": []})", "version"},
      {"text version", R"({"format": "larkspin-set", "version": "1", "modules": []})", "version"},
      {"fractional version", R"({"format": "larkspin-set", "version": 1.5, "modules": []})",
       "version"},
      {"newer version", R"({"format": "larkspin-set", "version": 3, "modules": []})",
       "format version 3, newer than this program's 2"},
      {"huge version", R"({"format": "larkspin-set", "version": 1e300, "modules": []})", "version"},
      {"no modules", R"({"format": "larkspin-set", "version": 1})", "\"modules\""},
      {"modules an object", R"({"format": "larkspin-set", "version": 1, "modules": {}})",
       "\"modules\""},
      {"master a number", R"({"format": "larkspin-set", "version": 1, "master": 3, "modules": []})",
       "\"master\""},
      {"set window a list",
       R"({"format": "larkspin-set", "version": 1, "setWindow": [], "modules": []})",
       "\"setWindow\""},
      {"set window without open",
       R"({"format": "larkspin-set", "version": 1, "modules": [],
           "setWindow": {"x": 0, "y": 0, "width": 800, "height": 300}})",
       "\"open\" of the Set window"},
      {"set window of no width",
       R"({"format": "larkspin-set", "version": 1, "modules": [],
           "setWindow": {"open": true, "x": 0, "y": 0, "width": 0, "height": 300}})",
       "size of the Set window"},
      {"set window without a place",
       R"({"format": "larkspin-set", "version": 1, "modules": [],
           "setWindow": {"open": false, "width": 800, "height": 300}})",
       "position of the Set window"},
      {"module a text", ModulesOf(R"("kick.wav")"), "module window 1 is not an object"},
      {"volume a number", ModulesOf(R"({"volume": 3200})"), "\"volume\" of module window 1"},
      {"sample a list", ModulesOf(R"({"sample": ["a"]})"), "\"sample\""},
      {"long field text", ModulesOf(R"({"pitch": ")" + QByteArray(65, '4') + R"("})"),
       "longer than 64"},
      {"long sample path", ModulesOf(R"({"sample": ")" + QByteArray(5000, 'a') + R"("})"),
       "longer than 4096"},
      {"playing a text", ModulesOf(R"({"playing": "yes"})"), "\"playing\""},
      {"position texts", ModulesOf(R"({"position": {"x": "1", "y": "2"}})"), "position"},
      {"position far away", ModulesOf(R"({"position": {"x": 1e12, "y": 0}})"), "position"},
      {"position without y", ModulesOf(R"({"position": {"x": 1}})"), "position"},
      {"second module broken", ModulesOf(R"({}, {"pan": null})"), "module window 2"},
      {"more windows than slots", manyModules, "more than the 10240"},
      {"clock a list", R"({"format": "larkspin-set", "version": 2, "modules": [], "clock": []})",
       "\"clock\" is not an object"},
      {"tempo too slow",
       R"({"format": "larkspin-set", "version": 2, "modules": [], "clock": {"bpm": 19.9}})",
       "\"bpm\" of the clock"},
      {"tempo a text",
       R"({"format": "larkspin-set", "version": 2, "modules": [], "clock": {"bpm": "120"}})",
       "\"bpm\" of the clock"},
      {"beats per bar fractional",
       R"({"format": "larkspin-set", "version": 2, "modules": [], "clock": {"beatsPerBar": 3.5}})",
       "\"beatsPerBar\" of the clock"},
      {"unknown quantize",
       R"({"format": "larkspin-set", "version": 2, "modules": [], "clock": {"quantize": "8bars"}})",
       "\"quantize\" of the clock"},
      {"count-in of 3 bars",
       R"({"format": "larkspin-set", "version": 2, "modules": [], "clock": {"countIn": 3}})",
       "\"countIn\" of the clock"},
      {"running a number",
       R"({"format": "larkspin-set", "version": 2, "modules": [], "clock": {"running": 1}})",
       "\"running\" of the clock"},
      {"source Link (never kept in a set)",
       R"({"format": "larkspin-set", "version": 2, "modules": [], "clock": {"source": "link"}})",
       "source"},
      {"timebaseMaster a text",
       R"({"format": "larkspin-set", "version": 2, "modules": [], "clock": {"timebaseMaster": "yes"}})",
       "\"timebaseMaster\""},
      {"clockOutOffsetMs a text",
       R"({"format": "larkspin-set", "version": 2, "modules": [], "clock": {"clockOutOffsetMs": "5"}})",
       "\"clockOutOffsetMs\""},
      {"followsClock a text", ModulesOf(R"({"followsClock": "yes"})"),
       "\"followsClock\" of module window 1"},
      {"nested too deep",
       ModulesOf(R"({"midi": )" + QByteArray(5000, '[') + QByteArray(5000, ']') + "}"),
       "not a set file"},
  };
  testsupport::TempDir folder;
  const QString path = Q(folder.File("hostile.larkspin"));
  for (const HostileCase& hostile : cases) {
    SCOPED_TRACE(hostile.name);
    WriteAll(path, hostile.json);
    // Only SetFileError counts as a refusal. An exception of another type leaves the loop, and
    // GoogleTest reports it as a failure of the whole test, with the remaining cases not run.
    try {
      app::ReadSetFile(path);
      ADD_FAILURE() << "read without a refusal";
    } catch (const app::SetFileError& error) {
      const QString text = QString::fromUtf8(error.what());
      EXPECT_TRUE(text.contains(path)) << text.toStdString();
      EXPECT_TRUE(text.contains(QString::fromUtf8(hostile.reason))) << text.toStdString();
    }
  }
}

TEST(SetFileTest, FoldersPipesDevicesMissingFilesAndOversizedFilesAreRefused) {
  testsupport::TempDir folder;
  const QString oversized = Q(folder.File("big.larkspin"));
  {
    // The inner block closes the file before it is read. resize() gives it its length, one byte
    // over the limit, without the test having to write the content.
    QFile file(oversized);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_TRUE(file.resize(app::MaxSetFileBytes + 1));
  }
  const QString pipe = Q(folder.File("pipe.larkspin"));
  // Nothing ever writes into this pipe, so a reader that simply opened it would wait for good. The
  // refusal has to come from the kind of file, before any blocking open.
  ASSERT_EQ(::mkfifo(pipe.toLocal8Bit().constData(), 0600), 0);
  // /dev/zero never ends and reports no useful size, so a limit checked by file size alone would
  // not stop it; it too must be refused by its kind.
  const struct {
    QString path;
    const char* reason;
  } cases[] = {
      {Q(folder.Path()), "it is a folder"},
      {pipe, "not a plain file"},
      {QStringLiteral("/dev/zero"), "not a plain file"},
      {Q(folder.File("none.larkspin")), "No such file"},
      {oversized, "larger than"},
  };
  for (const auto& refused : cases) {
    SCOPED_TRACE(refused.path.toStdString());
    try {
      app::ReadSetFile(refused.path);
      ADD_FAILURE() << "read without a refusal";
    } catch (const app::SetFileError& error) {
      const QString text = QString::fromUtf8(error.what());
      EXPECT_TRUE(text.contains(refused.path)) << text.toStdString();
      EXPECT_TRUE(text.contains(QString::fromUtf8(refused.reason))) << text.toStdString();
    }
  }
}

TEST(SetFileTest, ASaveThatCannotBeWrittenLeavesTheOldSetWholeAndSaysWhy) {
  testsupport::TempDir folder;
  const QString path = Q(folder.File("gig.larkspin"));
  SetContents old;
  // One window at its default values, so the old bytes differ from those of the set that is tried
  // next.
  old.modules.resize(1);
  app::WriteSetFile(path, old);
  const QByteArray oldBytes = ReadAll(path);
  // ReadAll gives nothing for a file it cannot read; without this check, two failed reads would
  // pass as an unchanged set.
  ASSERT_FALSE(oldBytes.isEmpty());

  // Made after the first save, which still needs to create its file. Being declared after the
  // folder it is destroyed first, so the folder is writable again before TempDir goes.
  apptest::ReadOnlyFolder readOnly(folder.Path());
  // If the folder still took new files, the save below would prove nothing, so the test stops here
  // with the reason.
  ASSERT_EQ(readOnly.Fault(), "");
  try {
    app::WriteSetFile(path, TwoWindowSet(folder));
    ADD_FAILURE() << "saved into a folder that takes no new file";
  } catch (const app::SetFileError& error) {
    const QString text = QString::fromUtf8(error.what());
    EXPECT_TRUE(text.contains(path)) << text.toStdString();
    // The reason depends on what stopped the user: mode bits give "Permission denied", the
    // immutable flag gives "Operation not permitted". The search leaves out the first letter, so
    // its case does not matter.
    EXPECT_TRUE(text.contains(QStringLiteral("ermi")) ||
                text.contains(QStringLiteral("not permitted")))
        << "no reason given: " << text.toStdString();
  }
  EXPECT_EQ(ReadAll(path), oldBytes);
  // QDir::Hidden makes a temporary file with a leading dot count as well; the one entry allowed is
  // the old set.
  EXPECT_EQ(QDir(Q(folder.Path())).entryList(QDir::Files | QDir::Hidden).size(), 1)
      << "a temporary file was left behind";

  // A path through a file: not even root can make that.
  const QString throughAFile = path + QStringLiteral("/inner.larkspin");
  EXPECT_THROW(app::WriteSetFile(throughAFile, old), app::SetFileError);
}

// A disk that fills up part-way through the save: the system's reason, the old set whole, no
// temporary file left to take the room; once there is room again the save works.
TEST(SetFileTest, ASaveIntoAFullDiskSaysNoSpaceAndLeavesTheOldSetWhole) {
  testsupport::TempDir folder;
  const std::string disk = folder.File("disk");
  // Declared after the folder that holds its mount point, so it is destroyed before that folder.
  testsupport::SmallFileSystem small(disk, 1024 * 1024);
  ASSERT_EQ(small.Fault(), "");
  const QString path = Q(disk + "/gig.larkspin");
  SetContents old;
  old.modules.resize(2);
  app::WriteSetFile(path, old);
  const QByteArray oldBytes = ReadAll(path);
  ASSERT_FALSE(oldBytes.isEmpty());

  SetContents large;  // some 400 KB of set, where 8 KB are free
  large.modules.assign(1500, TwoWindowSet(folder).modules[0]);
  // Guards the test itself: should the format become much more compact, the set must still be far
  // larger than the 8192 bytes left free, here by more than 300 * 1024 = 307200 bytes.
  ASSERT_GT(app::SetToJson(large, path).size(), 300 * 1024);
  // Filled only after the old set is saved. Some room is left so that the save can begin and then
  // run out of space on the way.
  ASSERT_EQ(small.FillLeaving(8192), "");
  try {
    app::WriteSetFile(path, large);
    ADD_FAILURE() << "saved 400 KB into 8 KB";
  } catch (const app::SetFileError& error) {
    const QString text = QString::fromUtf8(error.what());
    EXPECT_TRUE(text.contains(QStringLiteral("Cannot save the set ") + path)) << error.what();
    // endsWith pins the system's reason to the end of the message, after the path that the line
    // above looks for.
    EXPECT_TRUE(text.endsWith(QStringLiteral(": No space left on device"))) << error.what();
  }
  EXPECT_EQ(ReadAll(path), oldBytes);
  // entryList sorts by name unless told otherwise, so the two names come in a fixed order and a
  // third file of any name fails the comparison.
  EXPECT_EQ(QDir(Q(disk)).entryList(QDir::Files | QDir::Hidden),
            QStringList({QStringLiteral("filler"), QStringLiteral("gig.larkspin")}))
      << "a temporary file was left behind";

  // The same large set is saved again once there is room, which shows that the failed try left
  // nothing behind that hinders a later one.
  small.Free();
  app::WriteSetFile(path, large);
  EXPECT_EQ(app::ReadSetFile(path), large);
}

TEST(SetFileTest, EveryCutAndEveryFlippedByteOfASetIsReadOrRefusedWithAReason) {
  testsupport::TempDir folder;
  const QString path = Q(folder.File("gig.larkspin"));
  app::WriteSetFile(path, TwoWindowSet(folder));
  const QByteArray whole = ReadAll(path);
  int read = 0;
  int refused = 0;
  // Either outcome is accepted and counted; what fails is a refusal without the path, or an
  // exception of another type. ++read is reached only when ReadSetFile did not throw.
  auto tryToRead = [&](const QByteArray& bytes) {
    WriteAll(path, bytes);
    try {
      app::ReadSetFile(path);
      ++read;
    } catch (const app::SetFileError& error) {
      ++refused;
      EXPECT_TRUE(QString::fromUtf8(error.what()).contains(path)) << error.what();
    }
  };
  // Lengths run from 0 to one byte short of the whole, so a set of N bytes gives N cuts here and N
  // flips below.
  for (qsizetype length = 0; length < whole.size(); ++length) tryToRead(whole.left(length));
  for (qsizetype at = 0; at < whole.size(); ++at) {
    QByteArray flipped = whole;
    // XOR with 0x55 turns over four bits, so the byte always changes. The opening brace, 0x7B,
    // becomes 0x2E, a full stop, and the text is no longer JSON.
    flipped[at] = static_cast<char>(flipped[at] ^ 0x55);
    tryToRead(flipped);
  }
  // Cuts are all refused (the closing brace is the last byte but for a line end); some flips
  // inside texts still read.
  EXPECT_GE(refused, whole.size() - 1);
  // Shows that a changed byte is not refused as such. In the volume "12a" the a, 0x61, becomes
  // 0x34, the digit 4, and "124" is a field text like any other.
  EXPECT_GT(read, 0);
}

// The path's text alone decides, since none of these files exists. Case does not matter, the
// ending must be the last one, and a name that is just the word without its dot does not count.
TEST(SetFileTest, OnlyTheSetEndingMarksASetFile) {
  EXPECT_TRUE(app::IsSetFilePath(QStringLiteral("/a/gig.larkspin")));
  EXPECT_TRUE(app::IsSetFilePath(QStringLiteral("GIG.LARKSPIN")));
  EXPECT_FALSE(app::IsSetFilePath(QStringLiteral("/a/gig.larkspin.wav")));
  EXPECT_FALSE(app::IsSetFilePath(QStringLiteral("/a/larkspin")));
}

}  // namespace
