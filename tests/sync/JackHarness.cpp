/*
 * Runs the program's JACK output with a test clock in its process callback, and gives the tests
 * outside views of the result. In each period the callback asks the sync object what its peer
 * wants, adds the requests the test thread left in atomics, moves the clock on by one render and
 * tells the sync object the span. Separate JACK clients read the transport or record audio, opened
 * and closed under the lock shared with the program's own clients. Example tools run as child
 * processes with their output in a file, and the last helpers write bursts to a WAV and find them
 * again in recorded samples.
 */
#include "tests/sync/JackHarness.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "sound/output/JackClients.h"

namespace synctest {

JackHarness::JackHarness(timesync::JackSync& sync, double bpm)
    : sync_(sync), clock_(bpm, 48000), bpm_(bpm), appliedBpm_(bpm) {
  // Set before the first attempt to open, and cleared by the destructor only after the output is
  // closed.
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
    // An open client counts only once it has had four callbacks. Without them in two seconds it is
    // dropped, and the loop tries again, three times in all.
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
  // The callback uses this object and sync_, so the output must be gone before either of them is.
  output_.reset();
  sound::SetJackClientHook(nullptr);
}

void JackHarness::Start(double beat, uint32_t atOffset) {
  // The beat is stored before the request, so the render that takes the request reads the beat
  // that belongs to it.
  startBeat_.store(beat);
  startRequest_.store(static_cast<int>(atOffset));
}

void JackHarness::Stop(uint32_t atOffset) {
  stopRequest_.store(static_cast<int>(atOffset));
}

// The process thread: the clock asks its peer, renders (silence) and tells.
void JackHarness::Render(void* context, float* out, uint32_t frames) {
  auto* self = static_cast<JackHarness*>(context);
  // Two floats a frame, one for each channel.
  for (uint32_t i = 0; i < 2 * frames; ++i) out[i] = 0.0f;
  TestClock& clock = self->clock_;
  const sound::ClockDrive drive = self->sync_.Drive(clock.Frame(), frames, self->rate_);
  int64_t startAt = -1;
  int64_t stopAt = -1;
  double startBeat = clock.Beat();
  if (drive.speaks) {
    clock.Apply(drive, &startAt, &stopAt);
    // Read again, since a locate in the drive may have moved the clock.
    startBeat = clock.Beat();
  } else {
    const double bpm = self->bpm_.load();
    // Only a change made by the test is applied. When a peer that set 130 falls silent, bpm_ still
    // equals appliedBpm_, so the clock runs on at 130 and does not fall back to the harness's own
    // tempo.
    if (bpm != self->appliedBpm_) clock.SetBpm(bpm);
    self->appliedBpm_ = bpm;
  }
  // The exchange takes a request once; a start that finds the clock running is dropped, not kept
  // for later. An offset past the render is held to its last frame: 100 in a 64-frame period
  // becomes 63.
  const int start = self->startRequest_.exchange(-1);
  if (start >= 0 && !clock.Running()) {
    startAt = std::min<int64_t>(start, frames - 1);
    startBeat = self->startBeat_.load();
  }
  const int stop = self->stopRequest_.exchange(-1);
  // Judged by the state before this render, so a stop that finds the clock standing is used up
  // without effect, even when a start falls in the same render.
  if (stop >= 0 && clock.Running()) stopAt = std::min<int64_t>(stop, frames - 1);
  if (startAt >= 0 && clock.Running()) startAt = -1;
  // With a start at beat 0 on frame 100 of 256, at 120 BPM and 48 kHz (24000 frames a beat), the
  // clock ends at 156 / 24000 = 0.0065 beats.
  const sound::ClockSpan span = clock.Next(frames, startAt, stopAt, startBeat);
  self->sync_.Told(span);
  self->beat_.store(clock.Beat());
  self->shownBpm_.store(span.bpm);
  self->running_.store(clock.Running());
  self->renders_.fetch_add(1);
}

// The child puts both its outputs into the file and becomes the tool. If the pipe cannot be made,
// pid_ stays -1 and nothing is started.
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
      // The child's copy of the write end must go, or the tool would hold its own input open and
      // never see it end.
      close(fds[1]);
    }
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only when execvp fails. _exit leaves out the exit handlers and stdio buffers the
    // child copied from the test process.
    _exit(127);
  }
  if (pipeStdin) {
    close(fds[0]);
    stdinFd_ = fds[1];
  }
}

// Closes the tool's input, asks it to end, and polls for about a second (50 times 20 ms) before
// SIGKILL. The waitpid calls also reap the child, so no zombie stays behind.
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
  // With WNOHANG, 0 means the child is still running; its pid or an error means it is not.
  return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0;
}

void ExampleClient::Type(const std::string& line) {
  if (stdinFd_ < 0) return;
  const std::string text = line + "\n";
  [[maybe_unused]] const ssize_t n = write(stdinFd_, text.data(), text.size());
}

// Reads the file afresh on each call, so it shows what the tool has written out so far.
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
      // The check, the opening and Hold share one lock, so no other client that keeps to it can
      // come between them. Only a refusal by MayOpen is tried again; a failed open ends the loop.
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
  // The bar and beat fields mean something only when the valid flag is set; otherwise beat and bpm
  // stay 0.
  if (now.bbt) {
    // Bars and beats count from 1: bar 3, beat 2, tick 960 of 1920 in 4 beats a bar is 8 + 1 + 0.5
    // = 9.5.
    now.beat = (pos.bar - 1) * static_cast<double>(pos.beats_per_bar) + (pos.beat - 1) +
               pos.tick / pos.ticks_per_beat;
    now.bpm = pos.beats_per_minute;
  }
  return now;
}

int Probe::TryTimebase() {
  // The 1 makes the request conditional, so it fails while another client is master. A role that
  // was taken is given back at once, leaving it free for the next check.
  const int result = jack_set_timebase_callback(client_, 1, &Probe::Timebase, nullptr);
  if (result == 0) jack_release_timebase(client_);
  return result;
}

// One period slot for every 16 samples and one more, so with periods of 16 frames or longer the
// samples run out first.
Capture::Capture(std::size_t frames) : samples_(frames, 0.0f), periods_(frames / 16 + 1) {
  // Opened under the clients' rules, as the probe is.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    {
      const std::lock_guard<std::mutex> lock(sound::JackClients::Lock());
      if (sound::JackClients::MayOpen()) {
        client_ = jack_client_open("larkspin-capture", JackNoStartServer, nullptr);
        if (client_ != nullptr) sound::JackClients::Hold();
        break;
      }
    }
    if (std::chrono::steady_clock::now() >= until) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (client_ == nullptr) return;
  port_ = jack_port_register(client_, "in", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
  jack_set_process_callback(client_, &Capture::Process, this);
  if (port_ == nullptr || jack_activate(client_) != 0) {
    const std::lock_guard<std::mutex> lock(sound::JackClients::Lock());
    jack_client_close(client_);
    sound::JackClients::Release();
    // Null makes Open() false and keeps the destructor from closing and releasing a second time.
    client_ = nullptr;
  }
}

Capture::~Capture() {
  if (client_ == nullptr) return;
  const std::lock_guard<std::mutex> lock(sound::JackClients::Lock());
  jack_client_close(client_);
  sound::JackClients::Release();
}

std::vector<float> Capture::Samples() const {
  // Samples below count_ are not written again, so they can be copied while recording goes on.
  return {samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(count_.load())};
}

std::vector<Capture::Period> Capture::Periods() const {
  return {periods_.begin(), periods_.begin() + static_cast<std::ptrdiff_t>(periodCount_.load())};
}

// Finds the period that holds the index and places the sample in it by proportion. A 256-frame
// period that lasts 5376 µs has 21 µs a frame, so sample 128 with `later` at 10 is 138 * 21 = 2898
// µs after its start.
double Capture::UsecsOf(std::size_t index, double later) const {
  const std::size_t count = periodCount_.load();
  for (std::size_t i = 0; i < count; ++i) {
    const Period& p = periods_[i];
    if (index < p.at || index >= p.at + p.frames) continue;
    // JACK's clock runs on at the period's own rate from its start to the next's.
    const double usecsPerFrame =
        static_cast<double>(p.nextUsecs - p.usecs) / static_cast<double>(p.frames);
    return static_cast<double>(p.usecs) +
           (static_cast<double>(index - p.at) + later) * usecsPerFrame;
  }
  return 0.0;
}

int64_t Capture::PlaybackLatencyOf(const std::string& port) const {
  jack_port_t* other = jack_port_by_name(client_, port.c_str());
  if (other == nullptr) return -1;
  jack_latency_range_t range{0, 0};
  jack_port_get_latency_range(other, JackPlaybackLatency, &range);
  return range.max;
}

// Process thread: the period's samples and its times into memory made beforehand.
int Capture::Process(jack_nframes_t frames, void* self) {
  auto* c = static_cast<Capture*>(self);
  if (!c->recording_.load()) return 0;
  const auto* in = static_cast<const float*>(jack_port_get_buffer(c->port_, frames));
  std::size_t at = c->count_.load();
  const std::size_t periods = c->periodCount_.load();
  // A period that does not fit whole is left out, so each Period has all its samples.
  if (at + frames > c->samples_.size() || periods >= c->periods_.size()) return 0;
  Period& p = c->periods_[periods];
  float periodUsecs = 0.0f;
  if (jack_get_cycle_times(c->client_, &p.frame, &p.usecs, &p.nextUsecs, &periodUsecs) != 0)
    return 0;
  // Ties the period to its place in samples_, so times stay right when recording was paused
  // between two periods.
  p.at = at;
  p.frames = frames;
  for (jack_nframes_t i = 0; i < frames; ++i) c->samples_[at++] = in[i];
  // The counts are stored after the data they cover, and the period's first, so a sample that
  // shows in count_ already has its period.
  c->periodCount_.store(periods + 1);
  c->count_.store(at);
  return 0;
}

void WriteBurstWav(const std::string& path, uint32_t frames, const std::vector<uint32_t>& at,
                   const std::vector<double>& levels) {
  std::vector<int16_t> data(std::size_t{frames} * 2, 0);
  for (std::size_t b = 0; b < at.size(); ++b) {
    const auto level = static_cast<int16_t>(32767.0 * levels[b]);
    // A burst near the end is cut off at the last frame.
    for (std::size_t i = 0; i < 64 && at[b] + i < frames; ++i) {
      data[(at[b] + i) * 2] = level;
      data[(at[b] + i) * 2 + 1] = level;
    }
  }
  const auto bytes = static_cast<uint32_t>(data.size() * 2);
  std::ofstream out(path, std::ios::binary);
  const auto u32 = [&out](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  const auto u16 = [&out](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out.write("RIFF", 4);
  // The RIFF size leaves out its own first 8 bytes: the 44-byte header counts as 36.
  u32(36 + bytes);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(2);
  u32(44100);
  // Bytes a second: two channels of two bytes make 4 a frame.
  u32(44100 * 4);
  u16(4);
  u16(16);
  out.write("data", 4);
  u32(bytes);
  out.write(reinterpret_cast<const char*>(data.data()), bytes);
}

std::vector<std::size_t> Onsets(const std::vector<float>& samples, float threshold,
                                std::size_t quiet) {
  std::vector<std::size_t> onsets;
  std::size_t lastLoud = 0;
  bool any = false;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (std::fabs(samples[i]) < threshold) continue;
    // The gap is measured from the last loud sample, so dips inside a burst start no new one. With
    // `quiet` at 1000, loud samples at 100 to 163 and at 5000 give onsets 100 and 5000. `any` lets
    // the first loud sample count however early it comes.
    if (!any || i - lastLoud >= quiet) onsets.push_back(i);
    any = true;
    lastLoud = i;
  }
  return onsets;
}

// The range is cut at the end of the samples; one that starts past it gives 0.
float PeakFrom(const std::vector<float>& samples, std::size_t from, std::size_t frames) {
  float peak = 0.0f;
  for (std::size_t i = from; i < samples.size() && i < from + frames; ++i)
    peak = std::max(peak, std::fabs(samples[i]));
  return peak;
}

// An empty string means JACK is there. The tests assert on it, so without the server they fail and
// are not skipped.
std::string NeedJack() {
  const char* kind = std::getenv("LARKSPIN_SOUND_SERVER");
  if (kind == nullptr || std::string(kind) != "jack")
    return "these tests need the test JACK server: run them under scripts/with-jack.sh";
  return {};
}

bool RunTool(const std::string& command) {
  // Goes through the shell, so quoted port names and redirections in the command work.
  return std::system(command.c_str()) == 0;
}

}  // namespace synctest
