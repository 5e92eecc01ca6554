// A big set on the real program, on a private X server with the test sound server: 4000 windows
// (their samples and the set made here) open within 10 s, the master window answers while they
// open (a SPEAKER key reaches the sink), and the program ends within a second of its close.
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include "tests/app/ProgramOnX.h"

namespace {

using apptest::Clock;

constexpr int Windows = 4000;

class BigSetEndToEndTest : public apptest::ProgramOnX {
 protected:
  // A set as a save leaves it: every window with its own sample (a tenth of a second) and its
  // place, right of the master window.
  std::string MakeBigSet() {
    const std::vector<uint8_t> wav =
        testsupport::CanonicalWav({}, testsupport::SineStereo16(441.0, 44100, 4410, 0.5));
    QJsonArray modules;
    for (int i = 0; i < Windows; ++i) {
      const std::string sample = files_.File("loop-" + std::to_string(i) + ".wav");
      EXPECT_TRUE(testsupport::WriteFileBytes(sample, wav));
      modules.append(
          QJsonObject{{"sample", QString::fromStdString(sample)},
                      {"position", QJsonObject{{"x", 400 + (i % 60) * 20}, {"y", (i / 60) * 10}}}});
    }
    const std::string path = files_.File("big.larkspin");
    QFile file(QString::fromStdString(path));
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QJsonDocument(QJsonObject{{"format", "larkspin-set"},
                                         {"version", 1},
                                         {"master", QJsonObject{{"x", 0}, {"y", 0}}},
                                         {"modules", modules}})
                   .toJson(QJsonDocument::Compact));
    return path;
  }

  testsupport::TempDir files_;
};

TEST_F(BigSetEndToEndTest, FourThousandWindowsOpenWithinTenSecondsAndTheMasterWindowAnswers) {
  const std::string set = MakeBigSet();
  Run("pactl",
      {"set-sink-volume", QString::fromStdString(testsupport::TestSinkName()), "65536", "65536"});
  environment_.insert("LARKSPIN_UI_PROBE", "1");
  program_.setProcessEnvironment(environment_);
  program_.setProcessChannelMode(QProcess::MergedChannels);
  const auto started = Clock::now();
  program_.start(LARKSPIN_PROGRAM, {QString::fromStdString(set)});
  ASSERT_TRUE(program_.waitForStarted(5000));
  const QString master = WaitForWindow("^Larkspin$");
  ASSERT_FALSE(master.isEmpty()) << Diagnosis();

  // While the set opens: SPEAKER "65535" becomes "65530" with one key.
  QThread::msleep(1000);
  Run("xdotool", {"windowfocus", "--sync", master});
  ClickAt(master, 222 + 63 + 20, 2 + 42 + 10);
  Run("xdotool", {"key", "End", "shift+Left"});
  const long before = apptest::SinkLeftVolume();
  Run("xdotool", {"key", "0"});
  const auto keyed = Clock::now();
  long volume = before;
  while (Clock::now() - keyed < std::chrono::seconds(5) &&
         (volume = apptest::SinkLeftVolume()) == before) {
  }
  const double answerMs = std::chrono::duration<double, std::milli>(Clock::now() - keyed).count();

  // The probe's line once every window has opened: the time since the program's start.
  QString output;
  const QRegularExpression settled(
      QStringLiteral("openings settled at (\\d+) ms .*, %1 windows open, longest UI stall (\\d+) "
                     "ms, resident (\\d+) kB")
          .arg(Windows));
  QRegularExpressionMatch match;
  while (Clock::now() - started < std::chrono::seconds(120) &&
         !(match = settled.match(output)).hasMatch()) {
    if (program_.waitForReadyRead(500)) output += QString::fromLocal8Bit(program_.readAll());
    if (program_.state() == QProcess::NotRunning) break;
  }
  ASSERT_TRUE(match.hasMatch()) << "the set never opened whole; " << output.toStdString();
  const long openedMs = match.captured(1).toLong();
  const long stallMs = match.captured(2).toLong();
  std::printf(
      "%d windows opened %ld ms after the start (longest UI stall %ld ms, resident %s kB); "
      "a SPEAKER key reached the sink %.0f ms after it was pressed, during the opening\n",
      Windows, openedMs, stallMs, match.captured(3).toUtf8().constData(), answerMs);
  const bool keyDuringOpening = std::chrono::duration<double, std::milli>(keyed - started).count() <
                                static_cast<double>(openedMs);
  EXPECT_TRUE(keyDuringOpening) << "the set had opened before the key; the test tells nothing";
  EXPECT_EQ(before, 65536);
  EXPECT_NEAR(static_cast<double>(volume), 65531.0, 1.0) << "the master window did not answer";
  EXPECT_LT(answerMs, 500.0);
  EXPECT_LE(openedMs, 10000);

  ASSERT_TRUE(AskToClose(master));
  const auto closed = Clock::now();
  ASSERT_TRUE(program_.waitForFinished(10000)) << "the program did not end; " << Diagnosis();
  const double quitMs = std::chrono::duration<double, std::milli>(Clock::now() - closed).count();
  std::printf("with %d windows open the program ended %.0f ms after its close\n", Windows, quitMs);
  EXPECT_EQ(program_.exitCode(), 0);
  EXPECT_LT(quitMs, 1000.0);
}

}  // namespace
