// The real program started while its sound server is frozen (SIGSTOP: its sockets open, no answer
// to anything): the master window comes up at once, NEW opens a file and PLAY is taken while the
// server stays frozen, and once the server runs again the loop is heard. On the test PulseAudio
// server, or on the test JACK server under scripts/with-jack.sh.
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "tests/app/ProgramOnX.h"

namespace {

using apptest::Clock;
using apptest::ProgramOnX;

constexpr double kTone = 441.0;

// Thaws the test server when it goes, however the test ends: a server left frozen would stop
// every test after this one.
class FrozenServer {
 public:
  bool Freeze(std::string* error) {
    frozen_ = testsupport::ControlTestServer("freeze", error);
    return frozen_;
  }
  bool Thaw(std::string* error) {
    if (!frozen_) return true;
    frozen_ = false;
    return testsupport::ControlTestServer("thaw", error);
  }
  ~FrozenServer() {
    std::string error;
    Thaw(&error);
  }

 private:
  bool frozen_ = false;
};

// What a JACK port carries, recorded by jack_rec for whole seconds. Empty when the recording
// could not be made.
std::vector<float> RecordJackPort(const std::string& port, int seconds) {
  testsupport::TempDir dir;
  const std::string file = dir.File("port.wav");
  const std::string command = "jack_rec -f '" + file + "' -d " + std::to_string(seconds) +
                              " -b 16 '" + port + "' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) return {};
  std::ifstream in(file, std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  for (std::size_t at = 12; at + 8 <= bytes.size();) {
    uint32_t size = 0;
    std::memcpy(&size, bytes.data() + at + 4, 4);
    if (std::memcmp(bytes.data() + at, "data", 4) == 0) {
      std::vector<float> samples;
      const std::size_t count = std::min<std::size_t>(size, bytes.size() - at - 8) / 2;
      for (std::size_t i = 0; i < count; ++i) {
        int16_t sample = 0;
        std::memcpy(&sample, bytes.data() + at + 8 + 2 * i, 2);
        samples.push_back(static_cast<float>(sample) / 32768.0f);
      }
      return samples;
    }
    at += 8 + size + (size & 1);
  }
  return {};
}

class FrozenServerStart : public ProgramOnX {
 protected:
  void SetUp() override {
    // The JACK test server has no sink of its own to record: the program's port is recorded.
    onJack_ = testsupport::TestServerKind() == "jack";
    if (onJack_) {
      ASSERT_FALSE(x_.Display().isEmpty())
          << "the display is missing: Xvfb, the private X server, did not start";
      environment_ = QProcessEnvironment::systemEnvironment();
      environment_.insert("DISPLAY", x_.Display());
      environment_.insert("QT_QPA_PLATFORM", "xcb");
    } else {
      ProgramOnX::SetUp();
    }
  }

  // Milliseconds from now until a visible window captioned by the pattern is there; negative
  // when none came within the time.
  double MsUntilWindow(Clock::time_point since, const QString& captionPattern, QString* window,
                       int timeoutMs) {
    const auto deadline = since + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < deadline) {
      const QString found = Run("xdotool", {"search", "--onlyvisible", "--name", captionPattern});
      *window = found.split('\n', Qt::SkipEmptyParts).value(0).trimmed();
      if (!window->isEmpty())
        return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
      QThread::msleep(20);
    }
    return -1.0;
  }

  // The tone the program plays, one second of it, once it sounds: from the test sink, or from
  // the program's JACK port. Empty when nothing was heard within the time.
  std::vector<float> HeardTone(int timeoutSeconds) {
    const auto deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
    while (Clock::now() < deadline) {
      std::vector<float> left;
      if (onJack_) {
        left = RecordJackPort("Larkspin:outport 0", 2);
      } else {
        left = testsupport::Channel(testsupport::CaptureTestSink(1.5), 0);
      }
      if (left.size() >= 48000) {
        std::vector<float> last = testsupport::Slice(left, left.size() - 48000, 48000);
        if (testsupport::PeakAbs(last) > 0.1f) return last;
      }
      QThread::msleep(200);
    }
    return {};
  }

  bool onJack_ = false;
};

TEST_F(FrozenServerStart, WindowAtOnceNewOpensAndTheLoopIsHeardOnceTheServerRuns) {
  testsupport::TempDir files;
  const std::string path = files.File("sine.wav");
  ASSERT_TRUE(testsupport::WriteFileBytes(
      path, testsupport::CanonicalWav({}, testsupport::SineStereo16(kTone, 44100, 44100, 0.5))));

  FrozenServer server;
  std::string error;
  ASSERT_TRUE(server.Freeze(&error)) << error;

  program_.setProcessEnvironment(environment_);
  program_.setProcessChannelMode(QProcess::MergedChannels);
  const auto started = Clock::now();
  program_.start(LARKSPIN_PROGRAM, {});
  ASSERT_TRUE(program_.waitForStarted(5000));
  QString master;
  const double shownMs = MsUntilWindow(started, "^Larkspin$", &master, 20000);
  std::printf("%s frozen: the master window was there %.0f ms after the start\n",
              testsupport::TestServerKind().c_str(), shownMs);
  ASSERT_GE(shownMs, 0.0) << "no master window while the server is frozen; " << Diagnosis();
  EXPECT_LT(shownMs, 1000.0) << "the master window waited on the frozen server";

  // NEW through Qt's dialog, PLAY: all while the server stays frozen.
  QThread::msleep(300);  // the first paint lands
  ClickAt(master, 2 + 14 + 20, 2 + 205 + 12);
  ASSERT_FALSE(WaitForWindow("^Open").isEmpty()) << "no open-file dialog; " << Diagnosis();
  Run("xdotool", {"type", "--delay", "15", QString::fromStdString(path)}, 30000);
  Run("xdotool", {"key", "Return"});
  const QString module = WaitForWindow("^sine\\.wav$");
  ASSERT_FALSE(module.isEmpty()) << "NEW opened no window while the server was frozen; "
                                 << Diagnosis();
  ClickAt(module, 2 + 44 + 20, 2 + 296 + 12);
  QThread::msleep(500);

  ASSERT_TRUE(server.Thaw(&error)) << error;
  const std::vector<float> heard = HeardTone(15);
  ASSERT_FALSE(heard.empty()) << "the loop was not heard once the server ran again; "
                              << Diagnosis();
  const double frequency = testsupport::DominantFrequency(heard, 48000.0);
  const double level = testsupport::RmsDbfs(heard);
  std::printf("after the thaw: %.2f Hz at %.1f dBFS\n", frequency, level);
  EXPECT_NEAR(frequency, kTone, kTone * 0.005);
  EXPECT_GT(level, -30.0);

  ASSERT_TRUE(AskToClose(master));
  ASSERT_TRUE(program_.waitForFinished(10000)) << "the program did not end; " << Diagnosis();
  EXPECT_EQ(program_.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(program_.exitCode(), 0);
}

}  // namespace

namespace {

// The server freezes under the running program, its output and (on JACK) its MIDI ports open on
// it: closing the master window still ends the program within a second.
TEST_F(FrozenServerStart, ProgramEndsWithinASecondOfTheCloseWhileTheServerIsFrozen) {
  program_.setProcessEnvironment(environment_);
  program_.setProcessChannelMode(QProcess::MergedChannels);
  program_.start(LARKSPIN_PROGRAM, {});
  ASSERT_TRUE(program_.waitForStarted(5000));
  const QString master = WaitForWindow("^Larkspin$");
  ASSERT_FALSE(master.isEmpty()) << Diagnosis();
  QThread::msleep(1000);  // the output and the MIDI ports are open

  FrozenServer server;
  std::string error;
  ASSERT_TRUE(server.Freeze(&error)) << error;
  QThread::msleep(1000);
  ASSERT_TRUE(AskToClose(master));
  const auto closed = Clock::now();
  const bool ended = program_.waitForFinished(10000);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - closed).count();
  std::printf("%s frozen: the program ended %.0f ms after its master window was closed\n",
              testsupport::TestServerKind().c_str(), ms);
  ASSERT_TRUE(ended) << "the program did not end; " << Diagnosis();
  EXPECT_EQ(program_.exitStatus(), QProcess::NormalExit);
  EXPECT_LT(ms, 1000.0);
}

}  // namespace
