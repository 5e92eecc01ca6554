// The real program beside a JACK server that is stopped or killed and started again 30 times: each
// time its sound output and MIDI ports come back on the new server, and what it holds in memory
// does not grow with the restarts (within 1 MB from the first restart to the last). Under
// scripts/with-jack.sh only.
#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/SoundServer.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string Output(const QString& tool, const QStringList& arguments) {
  QProcess process;
  process.start(tool, arguments);
  if (!process.waitForFinished(10000)) {
    process.kill();
    process.waitForFinished(2000);
    return {};
  }
  return process.readAllStandardOutput().toStdString();
}

// Whether the server lists the program's output port and its MIDI input, every one once.
bool ProgramOnServer() {
  const std::string ports = Output("jack_lsp", {});
  return ports.find("Larkspin:outport 0\n") != std::string::npos &&
         ports.find("Larkspin MIDI in:control in\n") != std::string::npos;
}

bool WaitFor(const std::function<bool()>& condition, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (Clock::now() < deadline) {
    if (condition()) return true;
    QThread::msleep(100);
  }
  return condition();
}

// The resident memory of a process in kB (VmRSS); 0 when it cannot be read.
long ResidentKb(qint64 pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

TEST(JackRestarts, ThirtyRestartsCostNoMemory) {
  ASSERT_EQ(testsupport::TestServerKind(), "jack")
      << "the test JACK server is missing: run this test through scripts/with-jack.sh";
  QProcess program;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert("QT_QPA_PLATFORM", "offscreen");
  program.setProcessEnvironment(environment);
  program.setProcessChannelMode(QProcess::MergedChannels);
  program.start(LARKSPIN_PROGRAM, {});
  ASSERT_TRUE(program.waitForStarted(5000));
  struct Kill {
    QProcess& p;
    ~Kill() {
      if (p.state() != QProcess::NotRunning) {
        p.kill();
        p.waitForFinished(5000);
      }
    }
  } kill{program};
  ASSERT_TRUE(WaitFor(ProgramOnServer, 10000))
      << "the program's ports never came up on the server: " << program.readAll().toStdString();

  constexpr int kRestarts = 30;
  long afterFirst = 0;
  long afterLast = 0;
  for (int restart = 1; restart <= kRestarts; ++restart) {
    std::string error;
    // Stopped (SIGTERM) and killed (SIGKILL) in turn.
    ASSERT_TRUE(testsupport::ControlTestServer(restart % 2 == 0 ? "kill" : "stop", &error))
        << error;
    ASSERT_TRUE(testsupport::ControlTestServer("start", &error)) << error;
    ASSERT_TRUE(WaitFor(ProgramOnServer, 10000))
        << "the program's ports did not come back after restart " << restart << ": "
        << program.readAll().toStdString();
    ASSERT_EQ(program.state(), QProcess::Running) << "the program ended at restart " << restart;
    QThread::msleep(500);  // whatever the program does after the comeback is done
    const long resident = ResidentKb(program.processId());
    if (restart == 1) afterFirst = resident;
    afterLast = resident;
    if (restart == 1 || restart % 5 == 0)
      std::printf("after restart %2d: resident %ld kB\n", restart, resident);
  }
  ASSERT_GT(afterFirst, 0) << "the program's resident memory could not be read";
  const long grewKb = afterLast - afterFirst;
  std::printf("from the first restart to the last: %+ld kB (%.1f kB a restart)\n", grewKb,
              static_cast<double>(grewKb) / (kRestarts - 1));
  EXPECT_LT(grewKb, 1024) << "the program's memory grew with the server's restarts";

  program.terminate();
  EXPECT_TRUE(program.waitForFinished(5000)) << "the program did not end on SIGTERM";
}

}  // namespace
