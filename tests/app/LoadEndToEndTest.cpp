// A long load on the real program, on a private X server with the test sound server: while a
// 300 MB file (made here with sox) is read for NEW, a SPEAKER value typed into the master window
// reaches the sink within 100 ms, another module window's PLAY starts its loop, and the loop that
// plays has no break; closing the master window during such a load ends the program within a
// second. The program's own probe tells the longest time its UI thread was busy meanwhile.
#include <QFile>
#include <QRegularExpression>
#include <cmath>
#include <future>
#include <string>
#include <vector>

#include "tests/app/ProgramOnX.h"
#include "tests/support/RunQuietly.h"
#include "tests/support/ToneContinuity.h"

namespace {

using apptest::CaptureRate;
using apptest::Clock;

// One second of a sine at 44100 Hz on one channel, silence on the other: each loop is heard on
// its own side of the sink.
std::vector<uint8_t> OneSidedTone(double hz, int channel) {
  std::vector<uint8_t> data;
  for (uint32_t i = 0; i < 44100; ++i) {
    const auto sample = static_cast<int16_t>(
        std::lround(16000.0 * std::sin(2.0 * 3.14159265358979323846 * hz * i / 44100.0)));
    for (int c = 0; c < 2; ++c) {
      testsupport::PutLe(data, static_cast<uint16_t>(c == channel ? sample : 0), 2);
    }
  }
  return testsupport::CanonicalWav({}, data);
}

class LoadEndToEndTest : public apptest::ProgramOnX {
 protected:
  void SetUp() override {
    ProgramOnX::SetUp();
    environment_.insert("LARKSPIN_UI_PROBE", "1");
  }

  // 2300 s of 24-bit stereo noise as FLAC: about 300 MB (noise does not compress much), some
  // 800 MB of samples once decoded.
  std::string MakeBigFile() {
    const std::string path = files_.File("big.flac");
    EXPECT_EQ(testsupport::RunQuietly({"sox", "-n", "-r", "44100", "-c", "2", "-b", "24", path,
                                       "synth", "2300", "whitenoise"}),
              0)
        << "sox did not make the big file";
    return path;
  }

  void StartProgram(const QStringList& arguments) {
    program_.setProcessEnvironment(environment_);
    program_.setProcessChannelMode(QProcess::MergedChannels);
    program_.start(LARKSPIN_PROGRAM, arguments);
    ASSERT_TRUE(program_.waitForStarted(5000));
  }

  // NEW, and the path typed into Qt's dialog; returns when the dialog has taken it.
  void New(const QString& master, const std::string& path) {
    ClickAt(master, 2 + 14 + 20, 2 + 205 + 12);
    ASSERT_FALSE(WaitForWindow("^Open").isEmpty()) << "no open-file dialog; " << Diagnosis();
    Run("xdotool", {"type", "--delay", "10", QString::fromStdString(path)}, 30000);
    Run("xdotool", {"key", "Return"});
    // The dialog is modal: nothing reaches the master window until it has gone.
    for (int i = 0; i < 100 && Shown("^Open"); ++i) QThread::msleep(20);
  }

  bool Shown(const QString& captionPattern) {
    return !Run("xdotool", {"search", "--onlyvisible", "--name", captionPattern})
                .trimmed()
                .isEmpty();
  }

  testsupport::TempDir files_;
};

TEST_F(LoadEndToEndTest, TheProgramAnswersAndPlaysOnWhileALongFileLoads) {
  const std::string big = MakeBigFile();
  ASSERT_GT(QFile(QString::fromStdString(big)).size(), 250 * 1000 * 1000);
  const std::string left = files_.File("left.wav");
  const std::string right = files_.File("right.wav");
  ASSERT_TRUE(testsupport::WriteFileBytes(left, OneSidedTone(441.0, 0)));
  ASSERT_TRUE(testsupport::WriteFileBytes(right, OneSidedTone(661.5, 1)));
  const QString sink = QString::fromStdString(testsupport::TestSinkName());
  Run("pactl", {"set-sink-volume", sink, "65536", "65536"});

  StartProgram({QString::fromStdString(left), QString::fromStdString(right)});
  const QString master = WaitForWindow("^Larkspin$");
  const QString leftWindow = WaitForWindow("^left\\.wav$");
  const QString rightWindow = WaitForWindow("^right\\.wav$");
  ASSERT_FALSE(master.isEmpty() || leftWindow.isEmpty() || rightWindow.isEmpty()) << Diagnosis();
  // No window manager: the windows side by side, none over the master window's controls.
  Run("xdotool", {"windowmove", leftWindow, "400", "0"});
  Run("xdotool", {"windowmove", rightWindow, "600", "0"});
  ClickAt(leftWindow, 2 + 44 + 20, 2 + 296 + 12);  // PLAY
  ASSERT_TRUE(testsupport::WaitForTestSink([](const std::vector<float>& l, const auto&) {
    return testsupport::PeakAbs(l) > 0.2f;
  })) << "the left loop was not heard; "
      << Diagnosis();

  // The sink heard throughout, from before the load to after it.
  const auto captureStarted = Clock::now();
  auto capture = std::async(std::launch::async, [] { return testsupport::CaptureTestSink(9.0); });
  QThread::msleep(800);
  New(master, big);
  const auto loadAsked = Clock::now();

  // SPEAKER "65535" becomes "65530" with one key, its last digit selected and typed over (every
  // step of a longer edit would pass through levels too low to hear); the sink takes it within
  // 100 ms of the key.
  // The field takes the keys only once the window has the input focus and the click has put the
  // caret there (there is no window manager to give the focus).
  Run("xdotool", {"windowfocus", "--sync", master});
  QThread::msleep(100);
  ClickAt(master, 222 + 63 + 20, 2 + 42 + 10);
  QThread::msleep(100);
  Run("xdotool", {"windowfocus", "--sync", master});
  QThread::msleep(50);
  Run("xdotool", {"key", "End", "shift+Left"});
  QThread::msleep(50);
  const long before = apptest::SinkLeftVolume();
  Run("xdotool", {"key", "0"});
  const auto keyed = Clock::now();
  long volume = before;
  while (Clock::now() - keyed < std::chrono::seconds(2) &&
         (volume = apptest::SinkLeftVolume()) == before) {
  }
  const double speakerMs = std::chrono::duration<double, std::milli>(Clock::now() - keyed).count();
  const bool stillLoadingAfterSpeaker = !Shown("^big\\.flac$");

  // PLAY in the other module window: its loop starts on the right, before the load has ended.
  ClickAt(rightWindow, 2 + 44 + 20, 2 + 296 + 12);
  const bool stillLoadingAfterPlay = !Shown("^big\\.flac$");
  while (Clock::now() - loadAsked < std::chrono::seconds(60) && !Shown("^big\\.flac$")) {
    QThread::msleep(20);
  }
  const auto loaded = Clock::now();
  ASSERT_TRUE(Shown("^big\\.flac$")) << "the big file never opened; " << Diagnosis();
  const double loadMs = std::chrono::duration<double, std::milli>(loaded - loadAsked).count();
  const std::vector<int16_t> heard = capture.get();
  const std::vector<float> rightHeard = testsupport::Channel(heard, 1);
  std::size_t onset = 0;
  while (onset < rightHeard.size() && std::fabs(rightHeard[onset]) < 0.05f) ++onset;
  // The capture begins a little after its call: the sound's time from the call is later than
  // the time it was played, never earlier.
  const double onsetMs = 1000.0 * static_cast<double>(onset) / CaptureRate;
  const double loadedMs =
      std::chrono::duration<double, std::milli>(loaded - captureStarted).count();

  std::printf(
      "the load took at most %.0f ms; SPEAKER reached the sink %.0f ms after the key; the "
      "other loop was heard %.0f ms into the capture, the load ended %.0f ms into it\n",
      loadMs, speakerMs, onsetMs, loadedMs);
  EXPECT_TRUE(stillLoadingAfterSpeaker && stillLoadingAfterPlay)
      << "the load ended before the checks made during it; a bigger file is needed; sink " << volume
      << "; " << Diagnosis();
  EXPECT_EQ(before, 65536);
  EXPECT_NEAR(static_cast<double>(volume), 65531.0, 1.0) << "65530 of 65535 on a scale of 65536";
  EXPECT_LT(speakerMs, 100.0);
  ASSERT_LT(onset, rightHeard.size()) << "PLAY of the other window was never heard";
  EXPECT_LT(onsetMs, loadedMs) << "PLAY of the other window was heard only after the load";
  const std::vector<float> leftHeard = testsupport::Channel(heard, 0);
  ASSERT_GT(leftHeard.size(), static_cast<size_t>(8 * CaptureRate)) << "the capture fell short";
  const testsupport::Continuity continuity =
      testsupport::FindToneBreaks(leftHeard, CaptureRate, 441.0);
  EXPECT_TRUE(continuity.Continuous()) << continuity.Describe(CaptureRate);

  // The probe's figure for the load: its line when the openings settled.
  QString output;
  while (program_.waitForReadyRead(500)) output += QString::fromLocal8Bit(program_.readAll());
  const QRegularExpression stall("longest UI stall (\\d+) ms");
  long longest = -1;
  for (auto it = stall.globalMatch(output); it.hasNext();) longest = it.next().captured(1).toLong();
  std::printf("longest UI stall during the load: %ld ms\n", longest);
  EXPECT_GE(longest, 0) << "the probe said nothing; " << output.toStdString();

  // A second load of the same file, and the master window closed while it runs.
  Run("xdotool", {"windowmove", WaitForWindow("^big\\.flac$"), "800", "0"});
  New(master, big);
  QThread::msleep(200);
  const bool loading = Run("xdotool", {"search", "--onlyvisible", "--name", "^big\\.flac$"})
                           .split('\n', Qt::SkipEmptyParts)
                           .size() < 2;
  ASSERT_TRUE(AskToClose(master));
  const auto closed = Clock::now();
  ASSERT_TRUE(program_.waitForFinished(10000)) << "the program did not end; " << Diagnosis();
  const double quitMs = std::chrono::duration<double, std::milli>(Clock::now() - closed).count();
  std::printf("closed during a load: the program ended %.0f ms after the close\n", quitMs);
  EXPECT_TRUE(loading) << "the second load had ended before the close";
  EXPECT_EQ(program_.exitCode(), 0);
  EXPECT_LT(quitMs, 1000.0);
}

}  // namespace
