#pragma once

#include <sys/types.h>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace testsupport {

// The test sound server started by scripts/with-sound-server.sh: a PulseAudio daemon whose
// default sink is a null sink named by $LARKSPIN_TEST_SINK. Empty when no such server runs.
std::string TestSinkName();

// What a test that needs the test sound server reports when there is none. Such a test fails:
// it never passes without having run.
inline constexpr const char* kNoTestSoundServer =
    "the test sound server is missing: LARKSPIN_TEST_SINK is not set. Run the tests through "
    "scripts/with-sound-server.sh (it starts a private PulseAudio daemon with a null sink and "
    "names the sink in LARKSPIN_TEST_SINK)";

// Records what the test sink plays, from its monitor source, for the given time: interleaved
// stereo 16-bit samples at 48000 Hz (parec). Empty when the recording could not be made.
std::vector<int16_t> CaptureTestSink(double seconds);

// Waits until the test sink plays what the condition asks for: records short stretches (0.1 s)
// of it until one satisfies the condition, given the stretch's left and right channels, or the
// time is up. Says whether one did. In place of a fixed sleep before a measurement: the output
// has started, has taken new settings, or has fallen silent.
using SinkCondition =
    std::function<bool(const std::vector<float>& left, const std::vector<float>& right)>;
bool WaitForTestSink(const SinkCondition& condition, double timeoutSeconds = 5.0);

// One channel (0 left, 1 right) of interleaved stereo 16-bit samples, as floats in -1..1.
std::vector<float> Channel(const std::vector<int16_t>& interleavedStereo, int channel);

// The kind of the test sound server ("pulseaudio", "pipewire", "jack"): $LARKSPIN_SOUND_SERVER,
// set by scripts/with-sound-server.sh, scripts/with-pipewire.sh and scripts/with-jack.sh.
std::string TestServerKind();

// Watches for the cycles in which the test server's own graph went on without a stream that was
// late, from its construction until Count() is asked: each leaves a quantum of silence in what
// that stream plays, although the stream itself is told of no underrun. PipeWire tells them in
// its log ($LARKSPIN_SOUND_SERVER_LOG, which scripts/with-pipewire.sh sets: "client too slow!",
// "XRun!"), but at most one every 2 s for each driver: after a line it tells, it keeps quiet
// about the rest for 2 s. So a line up to 2 s before the watch began counts too: a silence in
// the watch's time may be one that was not told. Always 0 on a server that keeps no such log.
class ServerLateCycleWatch {
 public:
  ServerLateCycleWatch();
  uint64_t Count() const;

 private:
  double start_;  // seconds, on the clock of the server's log
};

// Works the test sound server through the command its script exports
// ($LARKSPIN_SOUND_SERVER_CONTROL): "stop" (SIGTERM), "kill" (SIGKILL), "freeze" (SIGSTOP) and
// "thaw" (SIGCONT; PulseAudio only) or "start" (again, with its sink, as the default output).
// Waits until the command has done it (up to 100 s: a start that fails is made again from
// nothing); on failure says why in *error.
bool ControlTestServer(const std::string& action, std::string* error);

// Starts a program found on PATH with the given arguments, without a shell, its output and
// errors discarded. -1 when it cannot be started.
pid_t StartProgram(const std::vector<std::string>& args);
// Ends a program that StartProgram started (SIGTERM, SIGKILL after a second) and reaps it.
void StopProgram(pid_t pid);

// A PulseAudio daemon of a test's own, with one null sink as its default output, in a fresh
// runtime directory: the same set-up as the test sound server, for tests that must stop a server
// under a running client. Clients reach it once XDG_RUNTIME_DIR and PULSE_RUNTIME_PATH name its
// directory (UseInThisProcess). The daemon is killed and the directory removed when the object
// goes.
class PrivateSoundServer {
 public:
  explicit PrivateSoundServer(std::string sinkName = "larkspin_private_sink");
  ~PrivateSoundServer();
  PrivateSoundServer(const PrivateSoundServer&) = delete;
  PrivateSoundServer& operator=(const PrivateSoundServer&) = delete;

  // Starts the daemon and waits (up to 10 s) until it answers; on failure says why in *error.
  bool Start(std::string* error);
  // Points this process's sound clients created from now on at this daemon.
  void UseInThisProcess() const;
  // Kills the daemon at once (SIGKILL) and reaps it.
  void Kill();
  bool Running() const { return pid_ > 0; }
  const std::string& RuntimeDir() const { return runtimeDir_; }
  const std::string& SinkName() const { return sinkName_; }

 private:
  std::vector<std::string> Environment() const;

  std::string sinkName_;
  std::string runtimeDir_;
  pid_t pid_ = -1;
};

}  // namespace testsupport
