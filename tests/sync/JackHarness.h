#pragma once

// The program's own JACK client (sound::detail::JackOutput) with the time-keeping hook on it,
// rendering silence under a test clock that plays the part of the renderer's clock: before each
// render it asks the peer (Drive) and obeys it, after it tells the peer what it did (Told). The
// test starts and stops the clock and sets its tempo from its own thread.
//
// Also: running one of jackd2's example clients with its output kept in a file.

#include <jack/jack.h>
#include <jack/transport.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sound/output/JackOutput.h"
#include "sync/JackSync.h"
#include "tests/sync/ClockSpans.h"

namespace synctest {

class JackHarness {
 public:
  explicit JackHarness(timesync::JackSync& sync, double bpm = 120.0);
  ~JackHarness();

  // Empty when the output runs and gets periods; else why not.
  const std::string& Error() const { return error_; }
  uint32_t Rate() const { return rate_; }

  // Test thread: the clock starts (from `beat`) or stops at the given frame offset of the next
  // render, or takes a new tempo there.
  void Start(double beat = 0.0, uint32_t atOffset = 100);
  void Stop(uint32_t atOffset = 100);
  void SetBpm(double bpm) { bpm_.store(bpm); }
  // The clock as the last render left it.
  double Beat() const { return beat_.load(); }
  double Bpm() const { return shownBpm_.load(); }
  bool Running() const { return running_.load(); }
  uint64_t Renders() const { return renders_.load(); }

 private:
  static void Render(void* context, float* out, uint32_t frames);

  timesync::JackSync& sync_;
  std::unique_ptr<sound::detail::JackOutput> output_;
  std::string error_;
  uint32_t rate_ = 0;
  TestClock clock_;
  std::atomic<double> bpm_;
  double appliedBpm_;
  std::atomic<int> startRequest_{-1};
  std::atomic<double> startBeat_{0.0};
  std::atomic<int> stopRequest_{-1};
  std::atomic<double> beat_{0.0};
  std::atomic<double> shownBpm_{0.0};
  std::atomic<bool> running_{false};
  std::atomic<uint64_t> renders_{0};
};

// One of the JACK example clients, its standard output and error into a file.
class ExampleClient {
 public:
  ExampleClient(const std::vector<std::string>& argv, const std::string& outputFile,
                bool pipeStdin = false);
  ~ExampleClient();  // SIGTERM, then SIGKILL
  bool Running() const;
  pid_t Pid() const { return pid_; }
  // Writes a line to its standard input (when made with pipeStdin).
  void Type(const std::string& line);
  std::string Output() const;

 private:
  pid_t pid_ = -1;
  int stdinFd_ = -1;
  std::string file_;
};

// A plain JACK client of the test's own, opened and closed under sound::JackClients' rules: reads
// the transport, and tries the timebase role.
class Probe {
 public:
  Probe();
  ~Probe();
  bool Open() const { return client_ != nullptr; }
  // The transport now: rolling, the master's position in beats since bar 1 (when it gives bar
  // and beat), its tempo.
  struct Now {
    bool rolling = false;
    bool bbt = false;
    double beat = 0.0;
    double bpm = 0.0;
    uint64_t frame = 0;
  };
  Now Query() const;
  // jack_set_timebase_callback, conditional: 0 when taken (then released again at once).
  int TryTimebase();

 private:
  static int Process(jack_nframes_t, void*) { return 0; }
  static void Timebase(jack_transport_state_t, jack_nframes_t, jack_position_t*, int, void*) {}
  jack_client_t* client_ = nullptr;
};

// A JACK client of the test's own that records one input port ("larkspin-capture:in"), for what
// the program plays, with the JACK time of every period it recorded: when each sample was in
// the graph. Its process callback only copies into memory made beforehand.
class Capture {
 public:
  // Room for `frames` samples; what comes after is not kept.
  explicit Capture(std::size_t frames);
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  bool Open() const { return client_ != nullptr; }
  void Record(bool on) { recording_.store(on); }
  // What was recorded so far.
  std::vector<float> Samples() const;
  // A recorded period: its first sample's index in Samples(), the period's first frame on the
  // server's frame clock and its start and the next period's start on JACK's clock
  // (jack_get_cycle_times).
  struct Period {
    std::size_t at = 0;
    uint32_t frames = 0;
    jack_nframes_t frame = 0;
    jack_time_t usecs = 0;
    jack_time_t nextUsecs = 0;
  };
  std::vector<Period> Periods() const;
  // JACK's clock at the moment a sample recorded at `index` was in the graph, plus `later`
  // frames (a playback latency); 0 when no recorded period holds it.
  double UsecsOf(std::size_t index, double later) const;
  // The playback latency another client's port reports (its range's maximum), in frames; -1
  // when there is no such port.
  int64_t PlaybackLatencyOf(const std::string& port) const;
  // JACK's clock now.
  jack_time_t Now() const { return jack_get_time(); }

 private:
  static int Process(jack_nframes_t frames, void* self);
  jack_client_t* client_ = nullptr;
  jack_port_t* port_ = nullptr;
  std::vector<float> samples_;
  std::vector<Period> periods_;
  std::atomic<std::size_t> count_{0};
  std::atomic<std::size_t> periodCount_{0};
  std::atomic<bool> recording_{false};
};

// A 16-bit stereo WAV at 44100 Hz, silent but for bursts of 64 frames of one level (a pulse with
// a sharp front, heard through any resampling): one at each of the frames given, at `levels`
// (0 to 1) of full scale.
void WriteBurstWav(const std::string& path, uint32_t frames, const std::vector<uint32_t>& at,
                   const std::vector<double>& levels);
// The indices where a burst begins: above the threshold after at least `quiet` samples below it.
std::vector<std::size_t> Onsets(const std::vector<float>& samples, float threshold,
                                std::size_t quiet);
// The loudest magnitude in [from, from + frames).
float PeakFrom(const std::vector<float>& samples, std::size_t from, std::size_t frames);

// Whether the test's sound server is JACK; the reason when not.
std::string NeedJack();
// Runs a JACK command-line tool to the end (jack_connect ...); true on success.
bool RunTool(const std::string& command);

}  // namespace synctest
