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

// Whether the test's sound server is JACK; the reason when not.
std::string NeedJack();
// Runs a JACK command-line tool to the end (jack_connect ...); true on success.
bool RunTool(const std::string& command);

}  // namespace synctest
