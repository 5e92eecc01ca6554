// The real program and the signals that end it: SIGTERM, SIGINT and SIGHUP each run the master
// window's close and end the program normally, at any time, also while it is still starting (the
// signal waits until the program can close, rather than killing it on the spot).
#include <signal.h>

#include <QFile>

#include "tests/app/ProgramOnX.h"

namespace {

struct EndingSignal {
  const char* name;
  int number;
};

void PrintTo(const EndingSignal& signal, std::ostream* out) {
  *out << signal.name;
}

// A mask line of /proc/PID/status ("SigBlk:", "ShdPnd:"): the signals it holds, bit n-1 for
// signal n; nullopt when the process or the line is gone.
std::optional<unsigned long long> StatusMask(qint64 pid, const QByteArray& line) {
  QFile status(QStringLiteral("/proc/%1/status").arg(pid));
  if (!status.open(QIODevice::ReadOnly)) return std::nullopt;
  for (const QByteArray& entry : status.readAll().split('\n')) {
    if (entry.startsWith(line)) return entry.mid(line.size()).trimmed().toULongLong(nullptr, 16);
  }
  return std::nullopt;
}

unsigned long long Bit(int signal) {
  return 1ULL << (signal - 1);
}

class TerminationTest : public apptest::ProgramOnX,
                        public ::testing::WithParamInterface<EndingSignal> {
 protected:
  void StartProgram() {
    program_.setProcessEnvironment(environment_);
    program_.setProcessChannelMode(QProcess::MergedChannels);
    program_.start(LARKSPIN_PROGRAM, {});
  }

  // Ended by its own close: a normal exit with status 0, as the master window's close gives, not
  // a death by the signal (a shell's 128 + n).
  void ExpectClosedNormally(const char* when) {
    const auto sent = apptest::Clock::now();
    const bool ended = program_.waitForFinished(10000);
    const double ms =
        std::chrono::duration<double, std::milli>(apptest::Clock::now() - sent).count();
    std::printf("%s %s: the program ended %.0f ms after the signal\n", GetParam().name, when, ms);
    ASSERT_TRUE(ended) << "still running 10 s after " << GetParam().name << "; " << Diagnosis();
    EXPECT_EQ(program_.exitStatus(), QProcess::NormalExit)
        << GetParam().name << " killed the program without its close; " << Diagnosis();
    EXPECT_EQ(program_.exitCode(), 0) << Diagnosis();
  }
};

TEST_P(TerminationTest, WhileRunningTheSignalClosesTheProgram) {
  StartProgram();
  ASSERT_TRUE(program_.waitForStarted(5000));
  ASSERT_FALSE(WaitForWindow("^Larkspin$").isEmpty()) << Diagnosis();
  ASSERT_EQ(::kill(static_cast<pid_t>(program_.processId()), GetParam().number), 0);
  ExpectClosedNormally("while running");
}

TEST_P(TerminationTest, DuringStartUpTheSignalWaitsAndThenClosesTheProgram) {
  StartProgram();
  ASSERT_TRUE(program_.waitForStarted(5000));
  const qint64 pid = program_.processId();
  // The moment the program holds the signals back for its start-up; sent then, the signal must
  // be seen waiting (pending) before the program takes it.
  const auto deadline = apptest::Clock::now() + std::chrono::seconds(10);
  bool held = false;
  while (!held && apptest::Clock::now() < deadline) {
    const std::optional<unsigned long long> blocked = StatusMask(pid, "SigBlk:");
    if (!blocked) break;
    held = (*blocked & Bit(GetParam().number)) != 0;
    if (!held) QThread::usleep(100);
  }
  ASSERT_TRUE(held) << "the program never held " << GetParam().name << " back while it started; "
                    << Diagnosis();
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), GetParam().number), 0);
  const std::optional<unsigned long long> pending = StatusMask(pid, "ShdPnd:");
  ASSERT_TRUE(pending.has_value()) << "the program ended at once; " << Diagnosis();
  EXPECT_NE(*pending & Bit(GetParam().number), 0u)
      << "the signal was not held: the program had finished starting already";
  ExpectClosedNormally("during start-up");
}

INSTANTIATE_TEST_SUITE_P(TermIntHup, TerminationTest,
                         ::testing::Values(EndingSignal{"SIGTERM", SIGTERM},
                                           EndingSignal{"SIGINT", SIGINT},
                                           EndingSignal{"SIGHUP", SIGHUP}),
                         [](const ::testing::TestParamInfo<EndingSignal>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
