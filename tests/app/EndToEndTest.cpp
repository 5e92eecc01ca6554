// The real program on a private X server with the test sound server: NEW through Qt's file
// dialog, PLAY, the tone on the sink, a new pitch typed into the module window, and the close of
// the master window ending the program while the module window plays.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <QDir>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/SoundServer.h"
#include "tests/support/ToneAnalysis.h"
#include "tests/support/WavWriter.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr double CaptureRate = 48000.0;

// A private X server on a display that Xvfb picks itself.
class XServer {
 public:
  XServer() {
    process_.setProgram("Xvfb");
    process_.setArguments({"-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"});
    process_.start();
    if (!process_.waitForStarted(5000)) return;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    QByteArray number;
    while (Clock::now() < deadline && !number.contains('\n')) {
      process_.waitForReadyRead(200);
      number += process_.readAllStandardOutput();
    }
    if (number.trimmed().isEmpty()) return;
    display_ = ":" + QString::fromLatin1(number.trimmed());
  }
  ~XServer() {
    if (process_.state() != QProcess::NotRunning) {
      process_.terminate();
      if (!process_.waitForFinished(5000)) process_.kill();
      process_.waitForFinished(2000);
    }
  }
  const QString& Display() const { return display_; }

 private:
  QProcess process_;
  QString display_;
};

class EndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(testsupport::TestSinkName().empty()) << testsupport::kNoTestSoundServer;
    ASSERT_FALSE(x_.Display().isEmpty())
        << "the display is missing: Xvfb, the private X server, did not start";
    environment_ = QProcessEnvironment::systemEnvironment();
    environment_.insert("DISPLAY", x_.Display());
    environment_.insert("QT_QPA_PLATFORM", "xcb");
  }

  void TearDown() override {
    if (program_.state() != QProcess::NotRunning) {
      program_.kill();
      program_.waitForFinished(5000);
    }
  }

  // Runs a tool to its end and gives its standard output; empty when it failed or took too long.
  QString Run(const QString& tool, const QStringList& arguments, int timeoutMs = 10000) {
    QProcess process;
    process.setProcessEnvironment(environment_);
    process.start(tool, arguments);
    if (!process.waitForFinished(timeoutMs)) {
      process.kill();
      process.waitForFinished(2000);
      lastFailure_ = tool + " took too long";
      return {};
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
      lastFailure_ = tool + " failed: " + QString::fromLocal8Bit(process.readAllStandardError());
      return {};
    }
    return QString::fromLocal8Bit(process.readAllStandardOutput());
  }

  // The first visible window whose caption matches the pattern, once it is there. Searched
  // again and again: a search fails outright when a window goes away while it looks (the file
  // dialog closing, say).
  QString WaitForWindow(const QString& captionPattern) {
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline) {
      const QString found = Run("xdotool", {"search", "--onlyvisible", "--name", captionPattern});
      QString window = found.split('\n', Qt::SkipEmptyParts).value(0).trimmed();
      if (!window.isEmpty()) {
        QThread::msleep(400);  // mapped; let the first paint land
        return window;
      }
      QThread::msleep(100);
    }
    return {};
  }

  void ClickAt(const QString& window, int x, int y) {
    Run("xdotool", {"mousemove", "--window", window, QString::number(x), QString::number(y)});
    Run("xdotool", {"click", "1"});
  }

  // The frequency of what the sink plays, from the last second of a 1.5-second recording.
  double SinkFrequency(double* levelDb) {
    const std::vector<int16_t> recorded = testsupport::CaptureTestSink(1.5);
    const std::vector<float> left = testsupport::Channel(recorded, 0);
    if (left.size() < static_cast<std::size_t>(CaptureRate)) return 0.0;
    const std::vector<float> tail =
        testsupport::Slice(left, left.size() - static_cast<std::size_t>(CaptureRate),
                           static_cast<std::size_t>(CaptureRate));
    *levelDb = testsupport::RmsDbfs(tail);
    return testsupport::DominantFrequency(tail, CaptureRate);
  }

  // Asks the window to close, as a window manager does for the user.
  bool AskToClose(const QString& window) {
    xcb_connection_t* connection = xcb_connect(x_.Display().toLatin1().constData(), nullptr);
    if (xcb_connection_has_error(connection)) {
      xcb_disconnect(connection);
      return false;
    }
    auto atom = [connection](const char* name) {
      xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
          connection,
          xcb_intern_atom(connection, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
      const xcb_atom_t value = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
      free(reply);
      return value;
    };
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = window.toUInt();
    message.type = atom("WM_PROTOCOLS");
    message.data.data32[0] = atom("WM_DELETE_WINDOW");
    message.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(connection, 0, message.window, XCB_EVENT_MASK_NO_EVENT,
                   reinterpret_cast<const char*>(&message));
    // A round trip before leaving: the server drops requests of a client that has already gone.
    xcb_generic_error_t* error = nullptr;
    free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), &error));
    const bool sent = error == nullptr;
    free(error);
    xcb_disconnect(connection);
    return sent;
  }

  // What went wrong with the program and the last tool that failed, for a failure's message.
  std::string Diagnosis() {
    return "display " + x_.Display().toStdString() + "; " + lastFailure_.toStdString() +
           "; program state " + std::to_string(program_.state()) +
           ", its output: " + program_.readAll().toStdString();
  }

  XServer x_;
  QString lastFailure_;
  QProcessEnvironment environment_;
  QProcess program_;
};

TEST_F(EndToEndTest, NewPlaysTheChosenLoopAndATypedPitchChangesItsFrequency) {
  // One second of a 441 Hz sine at 44100 Hz: a seamless loop.
  testsupport::TempDir files;
  const std::string path = files.File("sine.wav");
  ASSERT_TRUE(testsupport::WriteFileBytes(
      path, testsupport::CanonicalWav({}, testsupport::SineStereo16(441.0, 44100, 44100, 0.5))));

  program_.setProcessEnvironment(environment_);
  program_.setProcessChannelMode(QProcess::MergedChannels);
  program_.start(LARKSPIN_PROGRAM, {});
  ASSERT_TRUE(program_.waitForStarted(5000));

  // NEW, at its place in the master window's client area; then the path typed into Qt's dialog.
  const QString master = WaitForWindow("^Larkspin$");
  ASSERT_FALSE(master.isEmpty()) << Diagnosis();
  ClickAt(master, 2 + 14 + 20, 2 + 205 + 12);
  ASSERT_FALSE(WaitForWindow("^Open").isEmpty()) << "no open-file dialog; " << Diagnosis();
  Run("xdotool", {"type", "--delay", "15", QString::fromStdString(path)}, 30000);
  Run("xdotool", {"key", "Return"});

  // The module window, captioned with the file name: PLAY.
  const QString module = WaitForWindow("^sine\\.wav$");
  ASSERT_FALSE(module.isEmpty()) << Diagnosis();
  ClickAt(module, 2 + 44 + 20, 2 + 296 + 12);
  EXPECT_TRUE(testsupport::WaitForTestSink([](const std::vector<float>& left, const auto&) {
    return testsupport::PeakAbs(left) > 0.1f;
  })) << "PLAY was not heard; "
      << Diagnosis();
  double level = -200.0;
  const double played = SinkFrequency(&level);
  std::printf("played %.2f Hz at %.1f dBFS\n", played, level);
  EXPECT_NEAR(played, 441.0, 441.0 * 0.005);
  EXPECT_GT(level, -30.0);

  // PITCH "44100" becomes "64100": Home, Delete ("4100"), then "6". Every step is a valid rate.
  ClickAt(module, 2 + 68 + 20, 2 + 22 + 10);
  Run("xdotool", {"key", "Home", "Delete"});
  Run("xdotool", {"type", "6"});
  EXPECT_TRUE(testsupport::WaitForTestSink([](const std::vector<float>& left, const auto&) {
    return testsupport::DominantFrequency(left, CaptureRate) > 600.0;
  })) << "the new pitch was not heard; "
      << Diagnosis();
  const double bent = SinkFrequency(&level);
  std::printf("after the new pitch %.2f Hz at %.1f dBFS\n", bent, level);
  EXPECT_NEAR(bent, 441.0 * 64100.0 / 44100.0, 641.0 * 0.005);
  EXPECT_GT(level, -30.0);

  // PAUSE there; then NEW with a file in another layout than the canonical one: 24-bit mono at
  // 48000 Hz in the EXTENSIBLE format, with a LIST chunk before its data. It plays at its own
  // rate until the pitch is set, so its 441 Hz tone is heard as 441 Hz.
  ClickAt(module, 2 + 84 + 20, 2 + 296 + 12);
  // With no window manager the module window lies over the master window's NEW: move it aside.
  Run("xdotool", {"windowmove", module, "700", "0"});
  testsupport::WavSpec spec;
  spec.channels = 1;
  spec.sampleRate = 48000;
  spec.bitsPerSample = 24;
  const std::vector<uint8_t> data = testsupport::SineMono24(441.0, 48000, 48000, 0.5);
  const std::string other = files.File("mono24.wav");
  ASSERT_TRUE(testsupport::WriteFileBytes(
      other, testsupport::RiffFile(
                 {{"fmt ", testsupport::FmtBytes(spec, testsupport::FmtShape::Extensible40)},
                  {"LIST", {'I', 'N', 'F', 'O', 'I', 'S', 'F', 'T', 2, 0, 0, 0, 'x', 0}},
                  {"data", data}})));
  ClickAt(master, 2 + 14 + 20, 2 + 205 + 12);
  ASSERT_FALSE(WaitForWindow("^Open").isEmpty()) << "no open-file dialog; " << Diagnosis();
  Run("xdotool", {"type", "--delay", "15", QString::fromStdString(other)}, 30000);
  Run("xdotool", {"key", "Return"});
  const QString second = WaitForWindow("^mono24\\.wav$");
  ASSERT_FALSE(second.isEmpty()) << Diagnosis();
  ClickAt(second, 2 + 44 + 20, 2 + 296 + 12);
  QThread::msleep(500);
  const double opened = SinkFrequency(&level);
  std::printf("the 24-bit mono file: %.2f Hz at %.1f dBFS\n", opened, level);
  EXPECT_NEAR(opened, 441.0, 441.0 * 0.005);
  EXPECT_GT(level, -30.0);

  // Closing the master window ends the program, the module window still open and playing.
  ASSERT_TRUE(AskToClose(master));
  ASSERT_TRUE(program_.waitForFinished(10000)) << "the program did not end; " << Diagnosis();
  EXPECT_EQ(program_.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(program_.exitCode(), 0);
  const std::vector<float> after = testsupport::Channel(testsupport::CaptureTestSink(0.5), 0);
  ASSERT_FALSE(after.empty());
  EXPECT_LT(testsupport::PeakAbs(after), 0.01f) << "the sink still plays after the program ended";
}

}  // namespace

namespace {

// The program ends within a second of its master window's close whatever its sound server went
// through: killed or stopped and back, still gone at the close, or frozen (its sockets open, no
// answer to anything). The output and the mixer both reach that server.
struct ServerFault {
  const char* name;
  const char* how;     // "kill" (SIGKILL), "stop" (SIGTERM) or "freeze" (SIGSTOP)
  bool backBeforeQuit;
};

class QuitAfterServerFault : public EndToEndTest,
                             public ::testing::WithParamInterface<ServerFault> {};

TEST_P(QuitAfterServerFault, ProgramEndsWithinASecondOfTheClose) {
  const ServerFault& fault = GetParam();
  program_.setProcessEnvironment(environment_);
  program_.setProcessChannelMode(QProcess::MergedChannels);
  program_.start(LARKSPIN_PROGRAM, {});
  ASSERT_TRUE(program_.waitForStarted(5000));
  const QString master = WaitForWindow("^Larkspin$");
  ASSERT_FALSE(master.isEmpty()) << Diagnosis();

  std::string error;
  ASSERT_TRUE(testsupport::ControlTestServer(fault.how, &error)) << error;
  QThread::msleep(1000);  // the program notices, and tries the server again meanwhile
  if (fault.backBeforeQuit) {
    ASSERT_TRUE(testsupport::ControlTestServer("start", &error)) << error;
    QThread::msleep(1500);  // the output and the mixer open again
  }

  ASSERT_TRUE(AskToClose(master));
  const auto closed = Clock::now();
  const bool ended = program_.waitForFinished(10000);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - closed).count();
  if (!fault.backBeforeQuit) {
    const char* back = std::string(fault.how) == "freeze" ? "thaw" : "start";
    EXPECT_TRUE(testsupport::ControlTestServer(back, &error)) << error;
  }
  std::printf("%s: the program ended %.0f ms after its master window was closed\n", fault.name, ms);
  ASSERT_TRUE(ended) << "the program did not end; " << Diagnosis();
  EXPECT_EQ(program_.exitStatus(), QProcess::NormalExit);
  EXPECT_LT(ms, 1000.0);
}

INSTANTIATE_TEST_SUITE_P(
    KilledStoppedOrGone, QuitAfterServerFault,
    ::testing::Values(ServerFault{"ServerKilledAndBack", "kill", true},
                      ServerFault{"ServerStoppedAndBack", "stop", true},
                      ServerFault{"ServerKilledAndGone", "kill", false},
                      ServerFault{"ServerStoppedAndGone", "stop", false},
                      ServerFault{"ServerFrozen", "freeze", false}),
    [](const ::testing::TestParamInfo<ServerFault>& param) {
      return std::string(param.param.name);
    });

}  // namespace
