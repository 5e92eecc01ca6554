// Files and sets on the real program's command line, on a private X server with the test sound
// server: two files open two windows in order; a set saved with Ctrl+S and a typed name brings the
// same windows back in a new run, the playing one heard at its pitch and level; a set naming a
// missing file opens the rest and shows one box naming it, and Ctrl+O opens another in its place;
// a save into a folder that takes no file keeps the old set and says why, and so does a save into a
// disk that is full.
#include <fcntl.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <utility>

#include "tests/app/ProgramOnX.h"
#include "tests/app/ReadOnlyFolder.h"
#include "tests/support/RunQuietly.h"

namespace {

using apptest::CaptureRate;

QByteArray ReadAll(const std::string& path) {
  QFile file(QString::fromStdString(path));
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QJsonArray ModulesOf(const std::string& setPath) {
  return QJsonDocument::fromJson(ReadAll(setPath)).object().value("modules").toArray();
}

class SetEndToEndTest : public apptest::ProgramOnX {
 protected:
  void StartProgram(const QStringList& arguments) {
    program_.setProcessEnvironment(environment_);
    program_.setProcessChannelMode(QProcess::MergedChannels);
    program_.start(LARKSPIN_PROGRAM, arguments);
    ASSERT_TRUE(program_.waitForStarted(5000));
  }

  // Keys to a window of the program, given the input focus first (there is no window manager).
  void KeysTo(const QString& window, const QStringList& keys) {
    Run("xdotool", {"windowfocus", "--sync", window});
    QThread::msleep(200);
    Run("xdotool", QStringList{"key", "--clearmodifiers"} + keys);
  }

  // Works a module window's field by keys, as a user would: a click into it, then the keys
  // (select all, Home, Delete, ...), then the text typed. Every step must leave a text that the
  // field takes without correcting it.
  void TypeInto(const QString& window, int fieldLeft, int fieldTop, const QStringList& keys,
                const QString& text) {
    ClickAt(window, 2 + fieldLeft + 20, 2 + fieldTop + 10);
    KeysTo(window, keys);
    if (!text.isEmpty()) Run("xdotool", {"type", "--delay", "30", "--", text});
  }

  // Types the full path into the file dialog that has come up under the caption.
  void AnswerDialog(const QString& caption, const std::string& path) {
    ASSERT_FALSE(WaitForWindow(caption).isEmpty())
        << "no dialog " << caption.toStdString() << "; " << Diagnosis();
    Run("xdotool", {"type", "--delay", "15", QString::fromStdString(path)}, 30000);
    Run("xdotool", {"key", "Return"});
  }

  void QuitByClosingTheMasterWindow(const QString& master) {
    ASSERT_TRUE(AskToClose(master));
    ASSERT_TRUE(program_.waitForFinished(10000)) << "the program did not end; " << Diagnosis();
    EXPECT_EQ(program_.exitCode(), 0);
  }

  bool WaitForFile(const std::string& path) {
    for (int i = 0; i < 100; ++i) {
      if (QFile::exists(QString::fromStdString(path))) return true;
      QThread::msleep(100);
    }
    return false;
  }

  testsupport::TempDir files_;
};

TEST_F(SetEndToEndTest, FilesOnTheCommandLineAndASavedSetComeBackInANewRun) {
  // a.wav: a 441 Hz loop; b.flac: the same tone through flac's encoder.
  const std::string a = files_.File("a.wav");
  ASSERT_TRUE(testsupport::WriteFileBytes(
      a, testsupport::CanonicalWav({}, testsupport::SineStereo16(441.0, 44100, 44100, 0.5))));
  const std::string b = files_.File("b.flac");
  ASSERT_EQ(testsupport::RunQuietly({"flac", "--silent", "-o", b, a}), 0)
      << "flac, the encoder, did not make " << b;

  StartProgram({QString::fromStdString(a), QString::fromStdString(b)});
  const QString master = WaitForWindow("^Larkspin$");
  ASSERT_FALSE(master.isEmpty()) << Diagnosis();
  const QString windowA = WaitForWindow("^a\\.wav$");
  const QString windowB = WaitForWindow("^b\\.flac$");
  ASSERT_FALSE(windowA.isEmpty()) << Diagnosis();
  ASSERT_FALSE(windowB.isEmpty()) << Diagnosis();
  // No window manager places them: set them apart so that clicks land on the right one.
  Run("xdotool", {"windowmove", windowA, "400", "0"});
  Run("xdotool", {"windowmove", windowB, "700", "0"});
  QThread::msleep(300);

  // a.wav: VOLUME 1600, PITCH 64100, PLAY. b.flac: PAN -5000, stopped.
  TypeInto(windowA, 12, 22, {"ctrl+a"}, "1600");
  TypeInto(windowA, 68, 22, {"Home", "Delete"}, "6");  // 44100, 4100, 64100
  ClickAt(windowA, 2 + 44 + 20, 2 + 296 + 12);
  TypeInto(windowB, 56, 272, {"ctrl+a"}, "-5000");
  const double pitched = 441.0 * 64100.0 / 44100.0;
  ASSERT_TRUE(testsupport::WaitForTestSink([pitched](const std::vector<float>& left, const auto&) {
    return std::abs(testsupport::DominantFrequency(left, CaptureRate) - pitched) < 5.0;
  })) << "a.wav at its new pitch was not heard; "
      << Diagnosis() << Run("xdotool", {"search", "--onlyvisible", "--name", "."}).toStdString();
  double firstLevel = -200.0;
  const double firstFrequency = SinkFrequency(&firstLevel);
  std::printf("first run: %.2f Hz at %.1f dBFS\n", firstFrequency, firstLevel);

  // Ctrl+S on the master window: the set has no name yet, so the dialog asks for one.
  const std::string set = files_.File("gig.larkspin");
  KeysTo(master, {"ctrl+s"});
  AnswerDialog("^Save the set$", set);
  ASSERT_TRUE(WaitForFile(set)) << "the set was not saved; " << Diagnosis();
  const QJsonArray saved = ModulesOf(set);
  ASSERT_EQ(saved.size(), 2) << ReadAll(set).toStdString();
  EXPECT_EQ(saved[0].toObject().value("sample").toString(), "a.wav") << "order of opening";
  EXPECT_EQ(saved[1].toObject().value("sample").toString(), "b.flac");
  EXPECT_EQ(saved[0].toObject().value("volume").toString(), "1600");
  EXPECT_EQ(saved[0].toObject().value("pitch").toString(), "64100");
  EXPECT_EQ(saved[0].toObject().value("playing").toBool(), true);
  EXPECT_EQ(saved[1].toObject().value("pan").toString(), "-5000");
  EXPECT_EQ(saved[1].toObject().value("playing").toBool(), false);
  QuitByClosingTheMasterWindow(master);

  // A new run with the set: the same windows, a.wav heard as it was.
  StartProgram({QString::fromStdString(set)});
  const QString master2 = WaitForWindow("^Larkspin$");
  ASSERT_FALSE(master2.isEmpty()) << Diagnosis();
  ASSERT_FALSE(WaitForWindow("^a\\.wav$").isEmpty()) << Diagnosis();
  ASSERT_FALSE(WaitForWindow("^b\\.flac$").isEmpty()) << Diagnosis();
  ASSERT_TRUE(testsupport::WaitForTestSink([pitched](const std::vector<float>& left, const auto&) {
    return std::abs(testsupport::DominantFrequency(left, CaptureRate) - pitched) < 5.0;
  })) << "the set's playing loop was not heard at its pitch; "
      << Diagnosis();
  double level = -200.0;
  const double frequency = SinkFrequency(&level);
  std::printf("from the set: %.2f Hz at %.1f dBFS\n", frequency, level);
  EXPECT_NEAR(frequency, pitched, pitched * 0.005);
  EXPECT_NEAR(level, firstLevel, 1.0);

  // Saved again under another name (Ctrl+Shift+S): the windows' settings are the set's own.
  const std::string again = files_.File("again.larkspin");
  KeysTo(master2, {"ctrl+shift+s"});
  AnswerDialog("^Save the set$", again);
  ASSERT_TRUE(WaitForFile(again)) << Diagnosis();
  const QJsonArray reopened = ModulesOf(again);
  ASSERT_EQ(reopened.size(), 2);
  for (const char* key : {"sample", "volume", "pitch", "pitchRange", "pan", "steps", "time", "bpm",
                          "playing", "position"}) {
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(reopened[i].toObject().value(key), saved[i].toObject().value(key))
          << "window " << i << ", " << key;
    }
  }

  // The folder is made to take no new file; Ctrl+S (to again.larkspin) fails, says why, and
  // leaves the old set whole.
  const QByteArray before = ReadAll(again);
  TypeInto(WaitForWindow("^a\\.wav$"), 80, 208, {"Home", "Delete"}, "");  // PITCH RANGE 205
  apptest::ReadOnlyFolder readOnly(files_.Path());
  ASSERT_EQ(readOnly.Fault(), "");
  KeysTo(master2, {"ctrl+s"});
  int boxes = 0;
  const QString box = ErrorBoxText(&boxes);
  EXPECT_EQ(boxes, 1);
  EXPECT_TRUE(box.contains("Cannot save the set")) << box.toStdString() << "; " << Diagnosis();
  EXPECT_TRUE(box.contains(QString::fromStdString(again))) << box.toStdString();
  EXPECT_EQ(ReadAll(again), before);
}

TEST_F(SetEndToEndTest, ASetNamingAMissingFileOpensTheRestAndOneBoxNamesIt) {
  const std::string a = files_.File("a.wav");
  ASSERT_TRUE(testsupport::WriteFileBytes(
      a, testsupport::CanonicalWav({}, testsupport::SineStereo16(441.0, 44100, 4410, 0.5))));
  ASSERT_TRUE(testsupport::WriteFileBytes(
      files_.File("c.wav"),
      testsupport::CanonicalWav({}, testsupport::SineStereo16(441.0, 44100, 4410, 0.5))));
  const std::string set = files_.File("holes.larkspin");
  ASSERT_TRUE(testsupport::WriteFileBytes(set, [] {
    const std::string json = R"({"format": "larkspin-set", "version": 1, "modules": [
          {"sample": "a.wav"}, {"sample": "missing.wav", "pitch": "30000"}, {"sample": "c.wav"}]})";
    return std::vector<uint8_t>(json.begin(), json.end());
  }()));

  StartProgram({QString::fromStdString(set)});
  ASSERT_FALSE(WaitForWindow("^Larkspin$").isEmpty()) << Diagnosis();
  int boxes = 0;
  const QString box = ErrorBoxText(&boxes);
  EXPECT_EQ(boxes, 1);
  EXPECT_TRUE(box.contains(QString::fromStdString(files_.File("missing.wav"))))
      << box.toStdString() << "; " << Diagnosis();
  EXPECT_FALSE(box.contains("a.wav")) << box.toStdString();
  // The rest opened; the missing one keeps its window for LOAD.
  EXPECT_FALSE(WaitForWindow("^a\\.wav$").isEmpty()) << Diagnosis();
  EXPECT_FALSE(WaitForWindow("^c\\.wav$").isEmpty()) << Diagnosis();
  EXPECT_FALSE(WaitForWindow("^missing\\.wav$").isEmpty()) << Diagnosis();

  // OK on the box; then Ctrl+O opens another set in place of this one.
  const std::string other = files_.File("other.larkspin");
  ASSERT_TRUE(testsupport::WriteFileBytes(other, [] {
    const std::string json = R"({"format": "larkspin-set", "version": 1, "modules": [
          {"sample": "c.wav", "pan": "100"}]})";
    return std::vector<uint8_t>(json.begin(), json.end());
  }()));
  const QStringList up = ErrorBoxes();
  ASSERT_EQ(up.size(), 1);
  KeysTo(up.first(), {"Return"});
  const QString master = WaitForWindow("^Larkspin$");
  KeysTo(master, {"ctrl+o"});
  AnswerDialog("^Open a set$", other);
  bool replaced = false;
  for (int i = 0; i < 100 && !replaced; ++i) {
    replaced = Run("xdotool", {"search", "--onlyvisible", "--name", "^(a|missing)\\.wav$"})
                   .trimmed()
                   .isEmpty();
    if (!replaced) QThread::msleep(100);
  }
  EXPECT_TRUE(replaced) << "the first set's windows are still open; " << Diagnosis();
  EXPECT_FALSE(WaitForWindow("^c\\.wav$").isEmpty()) << Diagnosis();
  EXPECT_TRUE(ErrorBoxes().isEmpty());
}

// A disk of 1 MB of its own (a tmpfs in a mount namespace of the program alone, which the test
// reaches through /proc/PID/root): a set saved there, the disk filled up, then Ctrl+S. The box
// gives the system's reason and the old set is whole, with no temporary file left.
TEST_F(SetEndToEndTest, ASaveIntoAFullDiskSaysNoSpaceLeftAndKeepsTheOldSet) {
  const std::string a = files_.File("a.wav");
  ASSERT_TRUE(testsupport::WriteFileBytes(
      a, testsupport::CanonicalWav({}, testsupport::SineStereo16(441.0, 44100, 4410, 0.5))));
  const std::string disk = files_.File("disk");
  ASSERT_TRUE(QDir().mkpath(QString::fromStdString(disk)));
  program_.setProcessEnvironment(environment_);
  program_.setProcessChannelMode(QProcess::MergedChannels);
  program_.start("unshare",
                 {"--mount", "--propagation", "private", "sh", "-c",
                  "mount -t tmpfs -o size=1M tmpfs \"$0\" || exit 99; exec \"$1\" \"$2\"",
                  QString::fromStdString(disk), LARKSPIN_PROGRAM, QString::fromStdString(a)});
  ASSERT_TRUE(program_.waitForStarted(5000)) << "unshare (util-linux) cannot be run";
  const QString master = WaitForWindow("^Larkspin$");
  ASSERT_FALSE(master.isEmpty()) << "no master window (exit status 99: the tmpfs could not be "
                                    "mounted, which needs root); "
                                 << Diagnosis();
  ASSERT_FALSE(WaitForWindow("^a\\.wav$").isEmpty()) << Diagnosis();
  // The program's view of the folder: its own disk.
  const std::string seen = "/proc/" + std::to_string(program_.processId()) + "/root" + disk;
  const std::string setPath = disk + "/gig.larkspin";

  KeysTo(master, {"ctrl+shift+s"});
  AnswerDialog("^Save the set$", setPath);
  ASSERT_TRUE(WaitForFile(seen + "/gig.larkspin")) << Diagnosis();
  QThread::msleep(300);
  const QByteArray before = ReadAll(seen + "/gig.larkspin");
  ASSERT_FALSE(before.isEmpty());
  ASSERT_FALSE(QFile::exists(QString::fromStdString(disk + "/gig.larkspin")))
      << "the program's disk is not its own";

  // Every block of the disk taken.
  const int fd = ::open((seen + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << Diagnosis();
  const std::vector<char> block(65536, 'x');
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  ::close(fd);

  KeysTo(master, {"ctrl+s"});
  int boxes = 0;
  const QString box = ErrorBoxText(&boxes);
  EXPECT_EQ(boxes, 1);
  EXPECT_TRUE(box.contains(QString::fromStdString("Cannot save the set " + setPath)))
      << box.toStdString() << "; " << Diagnosis();
  EXPECT_TRUE(box.contains("No space left on device")) << box.toStdString();
  EXPECT_EQ(ReadAll(seen + "/gig.larkspin"), before);
  EXPECT_EQ(QDir(QString::fromStdString(seen)).entryList(QDir::Files | QDir::Hidden),
            QStringList({"filler", "gig.larkspin"}));
}

}  // namespace
