// The real program on a private X server with the test sound server: NEW through Qt's file
// dialog, PLAY, the tone on the sink, a new pitch typed into the module window, and the close of
// the master window ending the program while the module window plays.
#include "tests/app/ProgramOnX.h"

namespace {

using apptest::CaptureRate;
using EndToEndTest = apptest::ProgramOnX;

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
  // 48000 Hz in the EXTENSIBLE format, with a LIST chunk before its data. It plays at the 44100
  // Hz its PITCH shows, as after LOAD, so its 441 Hz tone is heard at 441 x 44100 / 48000 Hz.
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
  const double atPitch = 441.0 * 44100.0 / 48000.0;
  EXPECT_NEAR(opened, atPitch, atPitch * 0.005);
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
  const char* how;  // "kill" (SIGKILL), "stop" (SIGTERM) or "freeze" (SIGSTOP)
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
  const auto closed = apptest::Clock::now();
  const bool ended = program_.waitForFinished(10000);
  const double ms =
      std::chrono::duration<double, std::milli>(apptest::Clock::now() - closed).count();
  if (!fault.backBeforeQuit) {
    const char* back = std::string(fault.how) == "freeze" ? "thaw" : "start";
    EXPECT_TRUE(testsupport::ControlTestServer(back, &error)) << error;
  }
  std::printf("%s: the program ended %.0f ms after its master window was closed\n", fault.name, ms);
  ASSERT_TRUE(ended) << "the program did not end; " << Diagnosis();
  EXPECT_EQ(program_.exitStatus(), QProcess::NormalExit);
  EXPECT_LT(ms, 1000.0);
}

INSTANTIATE_TEST_SUITE_P(KilledStoppedOrGone, QuitAfterServerFault,
                         ::testing::Values(ServerFault{"ServerKilledAndBack", "kill", true},
                                           ServerFault{"ServerStoppedAndBack", "stop", true},
                                           ServerFault{"ServerKilledAndGone", "kill", false},
                                           ServerFault{"ServerStoppedAndGone", "stop", false},
                                           ServerFault{"ServerFrozen", "freeze", false}),
                         [](const ::testing::TestParamInfo<ServerFault>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
