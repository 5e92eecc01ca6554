#include "tests/support/SoundServer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace testsupport {
namespace {

constexpr int kCaptureRate = 48000;
constexpr int kCaptureChannels = 2;

// Starts a program found on PATH with the given arguments and environment, its standard input
// from /dev/null, its output to outFd (or /dev/null when -1) and its errors to errFd (or
// /dev/null). No shell is involved, so no argument is ever interpreted. -1 when it cannot start.
pid_t Spawn(const std::vector<std::string>& args, const std::vector<std::string>* environment,
            int outFd, int errFd) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (environment != nullptr) {
    for (const std::string& e : *environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (outFd >= 0)
    posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
  else
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  if (errFd >= 0)
    posix_spawn_file_actions_adddup2(&actions, errFd, STDERR_FILENO);
  else
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // Nothing else of the test's: a daemon started by the child (a sound server brought back) would
  // otherwise keep whatever the test had open, a descriptor of ctest's output pipe among them, and
  // ctest would wait for that pipe's end long after the test had ended.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(),
                              environment != nullptr ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Waits for a child; after the grace time it is killed. Returns its exit status, -1 otherwise.
int Reap(pid_t pid, std::chrono::milliseconds grace) {
  const auto deadline = std::chrono::steady_clock::now() + grace;
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (done < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

int RunToEnd(const std::vector<std::string>& args, const std::vector<std::string>& environment) {
  const pid_t pid = Spawn(args, &environment, -1, -1);
  if (pid < 0) return -1;
  return Reap(pid, std::chrono::seconds(5));
}

// How long a control of the test sound server may take: three starts of PipeWire that fail late.
constexpr std::chrono::seconds kControlLimit(100);

// PipeWire stamps its log lines with the raw monotonic clock, in seconds modulo 100000:
// "[I][35640.123456] pw.node ...".
constexpr double kLogClockWraps = 100000.0;
// It tells one late cycle of a driver, then none for this long.
constexpr double kLogQuietSeconds = 2.0;
// A late cycle is told at the start of the next one, a quantum or two after its silence was
// made; the silence reaches a recording a little later still.
constexpr double kLogMarginSeconds = 0.25;

double LogClockNow() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC_RAW, &now);
  return std::fmod(static_cast<double>(static_cast<unsigned long>(now.tv_sec) & 0x1FFFFFFFul),
                   kLogClockWraps) +
         static_cast<double>(now.tv_nsec) / 1e9;
}

// The stamp of a log line, or a negative value for a line without one.
double LogStamp(const std::string& line) {
  const std::size_t open = line.find("][");
  if (open == std::string::npos) return -1.0;
  char* end = nullptr;
  const double stamp = std::strtod(line.c_str() + open + 2, &end);
  return end != nullptr && *end == ']' ? stamp : -1.0;
}

// b - a on the log's clock, across its wrap.
double LogSecondsBetween(double a, double b) {
  double d = b - a;
  if (d < -kLogClockWraps / 2) d += kLogClockWraps;
  if (d > kLogClockWraps / 2) d -= kLogClockWraps;
  return d;
}

}  // namespace

pid_t StartProgram(const std::vector<std::string>& args) {
  if (args.empty()) return -1;
  return Spawn(args, nullptr, -1, -1);
}

void StopProgram(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  Reap(pid, std::chrono::seconds(1));
}

std::string TestServerKind() {
  const char* kind = std::getenv("LARKSPIN_SOUND_SERVER");
  return kind != nullptr ? std::string(kind) : std::string();
}

ServerLateCycleWatch::ServerLateCycleWatch() : start_(LogClockNow()) {}

uint64_t ServerLateCycleWatch::Count() const {
  const char* log = std::getenv("LARKSPIN_SOUND_SERVER_LOG");
  if (log == nullptr || *log == '\0') return 0;
  const double span = LogSecondsBetween(start_, LogClockNow());
  std::ifstream in(log);
  uint64_t count = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find("client too slow") == std::string::npos &&
        line.find("XRun!") == std::string::npos)
      continue;
    const double stamp = LogStamp(line);
    if (stamp < 0) continue;
    const double at = LogSecondsBetween(start_, stamp);
    if (at > -(kLogQuietSeconds + kLogMarginSeconds) && at < span + kLogMarginSeconds) ++count;
  }
  return count;
}

bool ControlTestServer(const std::string& action, std::string* error) {
  const char* control = std::getenv("LARKSPIN_SOUND_SERVER_CONTROL");
  if (control == nullptr || *control == '\0') {
    if (error != nullptr)
      *error =
          "no test sound server to control: LARKSPIN_SOUND_SERVER_CONTROL is not set "
          "(run the test through scripts/with-sound-server.sh or scripts/with-pipewire.sh)";
    return false;
  }
  // The control command is a script path and its first argument, as the script exported it.
  int errPipe[2];
  if (pipe2(errPipe, O_CLOEXEC) != 0) return false;
  const pid_t pid =
      Spawn({"sh", "-c", std::string(control) + " \"$0\"", action}, nullptr, -1, errPipe[1]);
  close(errPipe[1]);
  // A start that fails is tried again from nothing by the script, up to three times; a command
  // cut short would leave a half-started server to every later test, so it is given the time
  // of all three.
  const auto deadline = std::chrono::steady_clock::now() + kControlLimit;
  std::string said;
  char chunk[512];
  if (pid >= 0) {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{errPipe[0], POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      const ssize_t n = read(errPipe[0], chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      said.append(chunk, static_cast<std::size_t>(n));
    }
  }
  close(errPipe[0]);
  const int status = pid >= 0 ? Reap(pid, std::chrono::seconds(5)) : -1;
  if (status != 0 && error != nullptr)
    *error = "the test sound server's control (" + action + ") failed: " + said;
  // What a control that succeeded said (a start taken again) belongs in the test's log too.
  if (status == 0 && !said.empty())
    std::fprintf(stderr, "the test sound server's control (%s) said:\n%s", action.c_str(),
                 said.c_str());
  return status == 0;
}

std::string TestSinkName() {
  const char* sink = std::getenv("LARKSPIN_TEST_SINK");
  return sink != nullptr ? std::string(sink) : std::string();
}

std::vector<int16_t> CaptureTestSink(double seconds) {
  const std::string sink = TestSinkName();
  if (sink.empty() || !(seconds > 0.0)) return {};
  // PipeWire's PulseAudio server records from a default source when the one asked for does not
  // exist: only a monitor that the server lists is recorded.
  {
    int listPipe[2];
    if (pipe2(listPipe, O_CLOEXEC) != 0) return {};
    const pid_t lister = Spawn({"pactl", "list", "short", "sources"}, nullptr, listPipe[1], -1);
    close(listPipe[1]);
    std::string listed;
    char chunk[4096];
    for (ssize_t n; lister >= 0 && (n = read(listPipe[0], chunk, sizeof chunk)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      listed.append(chunk, static_cast<std::size_t>(n));
    }
    close(listPipe[0]);
    if (lister < 0 || Reap(lister, std::chrono::seconds(5)) != 0) return {};
    if (listed.find("\t" + sink + ".monitor\t") == std::string::npos) return {};
  }
  const auto frames = static_cast<std::size_t>(std::llround(seconds * kCaptureRate));
  const std::size_t wantedBytes = frames * kCaptureChannels * sizeof(int16_t);
  // A recording begins with what the monitor held before it started (silence on PipeWire, one
  // period of the graph): that much is recorded first and dropped.
  const std::size_t leadBytes =
      static_cast<std::size_t>(kCaptureRate / 10) * kCaptureChannels * sizeof(int16_t);

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  // A short record latency: the monitor hands its data over in small pieces as it plays, so the
  // capture takes about as long as the sound it holds.
  const pid_t pid = Spawn({"parec", "-d", sink + ".monitor", "--raw", "--format=s16le",
                           "--channels=2", "--rate=48000", "--latency-msec=20"},
                          nullptr, fds[1], -1);
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    return {};
  }

  std::vector<int16_t> samples((leadBytes + wantedBytes) / sizeof(int16_t));
  auto* out = reinterpret_cast<char*>(samples.data());
  std::size_t got = 0;
  const std::size_t totalBytes = leadBytes + wantedBytes;
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000.0) + 5100);
  while (got < totalBytes) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    const ssize_t n = read(fds[0], out + got, totalBytes - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // parec ended (no server, no such source)
    got += static_cast<std::size_t>(n);
  }
  kill(pid, SIGTERM);
  close(fds[0]);
  Reap(pid, std::chrono::seconds(2));
  if (got < totalBytes) return {};
  samples.erase(samples.begin(),
                samples.begin() + static_cast<std::ptrdiff_t>(leadBytes / sizeof(int16_t)));
  return samples;
}

bool WaitForTestSink(const SinkCondition& condition, double timeoutSeconds) {
  if (TestSinkName().empty()) return false;
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(static_cast<int64_t>(timeoutSeconds * 1000.0));
  do {
    const std::vector<int16_t> stretch = CaptureTestSink(0.1);
    if (!stretch.empty() && condition(Channel(stretch, 0), Channel(stretch, 1))) return true;
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

std::vector<float> Channel(const std::vector<int16_t>& interleavedStereo, int channel) {
  std::vector<float> out;
  if (channel < 0 || channel > 1) return out;
  out.reserve(interleavedStereo.size() / 2);
  for (std::size_t i = static_cast<std::size_t>(channel); i < interleavedStereo.size(); i += 2)
    out.push_back(static_cast<float>(interleavedStereo[i]) / 32768.0f);
  return out;
}

PrivateSoundServer::PrivateSoundServer(std::string sinkName) : sinkName_(std::move(sinkName)) {}

PrivateSoundServer::~PrivateSoundServer() {
  Kill();
  if (!runtimeDir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(runtimeDir_, ignored);
  }
}

std::vector<std::string> PrivateSoundServer::Environment() const {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    if (entry.starts_with("XDG_RUNTIME_DIR=") || entry.starts_with("PULSE_RUNTIME_PATH=") ||
        entry.starts_with("PULSE_SERVER="))
      continue;
    env.push_back(entry);
  }
  env.push_back("XDG_RUNTIME_DIR=" + runtimeDir_);
  env.push_back("PULSE_RUNTIME_PATH=" + runtimeDir_ + "/pulse");
  if (std::getenv("HOME") == nullptr) env.push_back("HOME=/root");
  return env;
}

bool PrivateSoundServer::Start(std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error != nullptr) *error = why;
    Kill();
    return false;
  };
  if (Running()) return true;
  if (runtimeDir_.empty()) {
    char pattern[] = "/tmp/larkspin-private-pulse.XXXXXX";
    if (mkdtemp(pattern) == nullptr) return fail("cannot make a runtime directory");
    runtimeDir_ = pattern;
    chmod(runtimeDir_.c_str(), 0700);
  }
  const std::string logPath = runtimeDir_ + "/daemon.log";
  const int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const std::vector<std::string> env = Environment();
  pid_ = Spawn({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
                "--load=module-null-sink sink_name=" + sinkName_ + " rate=48000",
                "--load=module-native-protocol-unix"},
               &env, log, log);
  if (log >= 0) close(log);
  if (pid_ < 0) return fail("cannot start pulseaudio");

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    if (RunToEnd({"pactl", "info"}, env) == 0) break;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      std::ifstream in(logPath);
      std::stringstream text;
      text << in.rdbuf();
      return fail("the PulseAudio daemon ended at start: " + text.str());
    }
    if (std::chrono::steady_clock::now() >= deadline)
      return fail("the PulseAudio daemon did not answer within 10 s");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (RunToEnd({"pactl", "set-default-sink", sinkName_}, env) != 0)
    return fail("cannot make " + sinkName_ + " the default sink");
  return true;
}

void PrivateSoundServer::UseInThisProcess() const {
  setenv("XDG_RUNTIME_DIR", runtimeDir_.c_str(), 1);
  setenv("PULSE_RUNTIME_PATH", (runtimeDir_ + "/pulse").c_str(), 1);
  unsetenv("PULSE_SERVER");
  // ALSA's default devices too: the system's configuration leads them through the pulse plugin
  // to this server, where a wrapper's (scripts/with-pipewire.sh) would lead them to its PipeWire.
  unsetenv("ALSA_CONFIG_PATH");
  unsetenv("PIPEWIRE_RUNTIME_DIR");
}

void PrivateSoundServer::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

}  // namespace testsupport
