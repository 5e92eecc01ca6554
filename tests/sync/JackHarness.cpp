#include "tests/sync/JackHarness.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "sound/output/JackClients.h"

namespace synctest {

JackHarness::JackHarness(timesync::JackSync& sync, double bpm)
    : sync_(sync), clock_(bpm, 48000), bpm_(bpm), appliedBpm_(bpm) {
  sound::SetJackClientHook(&sync_);
  sound::detail::RenderTarget target;
  target.render = &JackHarness::Render;
  target.context = this;
  // A client that joins a server just started may miss its first wake-up (a JACK 2 quirk of the
  // test client's own): it is opened again.
  for (int attempt = 0; attempt < 3 && !output_; ++attempt) {
    output_ = sound::detail::JackOutput::Open(target, 0);
    if (!output_) continue;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (output_->Callbacks() < 4 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (output_->Callbacks() < 4) output_.reset();
  }
  if (!output_) {
    error_ = "the program's JACK output did not open or got no periods";
    return;
  }
  rate_ = output_->Rate();
}

JackHarness::~JackHarness() {
  output_.reset();
  sound::SetJackClientHook(nullptr);
}

void JackHarness::Start(double beat, uint32_t atOffset) {
  startBeat_.store(beat);
  startRequest_.store(static_cast<int>(atOffset));
}

void JackHarness::Stop(uint32_t atOffset) {
  stopRequest_.store(static_cast<int>(atOffset));
}

// The process thread: the clock asks its peer, renders (silence) and tells.
void JackHarness::Render(void* context, float* out, uint32_t frames) {
  auto* self = static_cast<JackHarness*>(context);
  for (uint32_t i = 0; i < 2 * frames; ++i) out[i] = 0.0f;
  TestClock& clock = self->clock_;
  const sound::ClockDrive drive = self->sync_.Drive(clock.Frame(), frames, self->rate_);
  int64_t startAt = -1;
  int64_t stopAt = -1;
  double startBeat = clock.Beat();
  if (drive.speaks) {
    clock.Apply(drive, &startAt, &stopAt);
    startBeat = clock.Beat();
  } else {
    const double bpm = self->bpm_.load();
    if (bpm != self->appliedBpm_) clock.SetBpm(bpm);
    self->appliedBpm_ = bpm;
  }
  const int start = self->startRequest_.exchange(-1);
  if (start >= 0 && !clock.Running()) {
    startAt = std::min<int64_t>(start, frames - 1);
    startBeat = self->startBeat_.load();
  }
  const int stop = self->stopRequest_.exchange(-1);
  if (stop >= 0 && clock.Running()) stopAt = std::min<int64_t>(stop, frames - 1);
  if (startAt >= 0 && clock.Running()) startAt = -1;
  const sound::ClockSpan span = clock.Next(frames, startAt, stopAt, startBeat);
  self->sync_.Told(span);
  self->beat_.store(clock.Beat());
  self->shownBpm_.store(span.bpm);
  self->running_.store(clock.Running());
  self->renders_.fetch_add(1);
}

ExampleClient::ExampleClient(const std::vector<std::string>& argv, const std::string& outputFile,
                             bool pipeStdin)
    : file_(outputFile) {
  int fds[2] = {-1, -1};
  if (pipeStdin && pipe(fds) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    const int fd = open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    dup2(fd, 2);
    if (pipeStdin) {
      dup2(fds[0], 0);
      close(fds[1]);
    }
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  if (pipeStdin) {
    close(fds[0]);
    stdinFd_ = fds[1];
  }
}

ExampleClient::~ExampleClient() {
  if (stdinFd_ >= 0) close(stdinFd_);
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  for (int i = 0; i < 50; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

bool ExampleClient::Running() const {
  return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0;
}

void ExampleClient::Type(const std::string& line) {
  if (stdinFd_ < 0) return;
  const std::string text = line + "\n";
  [[maybe_unused]] const ssize_t n = write(stdinFd_, text.data(), text.size());
}

std::string ExampleClient::Output() const {
  std::ifstream in(file_);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

Probe::Probe() {
  // One of the process's JACK clients like the program's own: it opens once the program's
  // clients of a server that went away are closed (sound::JackClients), within a fraction of a
  // second.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    {
      const std::lock_guard<std::mutex> lock(sound::JackClients::Lock());
      if (sound::JackClients::MayOpen()) {
        client_ = jack_client_open("larkspin-probe", JackNoStartServer, nullptr);
        if (client_ != nullptr) sound::JackClients::Hold();
        break;
      }
    }
    if (std::chrono::steady_clock::now() >= until) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (client_ == nullptr) return;
  // A process callback makes the client's process thread start at activation and stop at its
  // close. Without one, JACK 2 starts that thread when the client takes the timebase role and,
  // the role given up again, leaves it running past jack_client_close: it then wakes on the freed
  // client when the server goes away, and the process crashes.
  jack_set_process_callback(client_, &Probe::Process, nullptr);
  jack_activate(client_);
}

Probe::~Probe() {
  if (client_ == nullptr) return;
  const std::lock_guard<std::mutex> lock(sound::JackClients::Lock());
  jack_client_close(client_);
  sound::JackClients::Release();
}

Probe::Now Probe::Query() const {
  Now now;
  jack_position_t pos;
  const jack_transport_state_t state = jack_transport_query(client_, &pos);
  now.rolling = state == JackTransportRolling;
  now.frame = pos.frame;
  now.bbt = (pos.valid & JackPositionBBT) != 0;
  if (now.bbt) {
    now.beat = (pos.bar - 1) * static_cast<double>(pos.beats_per_bar) + (pos.beat - 1) +
               pos.tick / pos.ticks_per_beat;
    now.bpm = pos.beats_per_minute;
  }
  return now;
}

int Probe::TryTimebase() {
  const int result = jack_set_timebase_callback(client_, 1, &Probe::Timebase, nullptr);
  if (result == 0) jack_release_timebase(client_);
  return result;
}

std::string NeedJack() {
  const char* kind = std::getenv("LARKSPIN_SOUND_SERVER");
  if (kind == nullptr || std::string(kind) != "jack")
    return "these tests need the test JACK server: run them under scripts/with-jack.sh";
  return {};
}

bool RunTool(const std::string& command) {
  return std::system(command.c_str()) == 0;
}

}  // namespace synctest
