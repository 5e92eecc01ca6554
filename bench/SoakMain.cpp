// larkspin-soak: plays a looped 1 kHz tone through the program's own sound device for a given
// time, and the same tone through reference clients (paplay, one per latency asked for, 21 and
// 85 ms unless told) on sinks of their own, at the same moment on the same server; records every
// sink and prints, side by side, the breaks a listener would hear (gaps per minute, time lost,
// and when each came, in seconds from the start of the recordings, which start together) and
// the latency in force of each client as the server reports it, averaged over the last 5 s.
// Beside PipeWire it also prints the cycles its graph went on without a late stream, by node.
//
// Run it beside a PulseAudio or PipeWire server whose default sink is the one to play on:
//   scripts/with-sound-server.sh build/bench/larkspin-soak --seconds 600 [--load]
//   scripts/with-pipewire.sh     build/bench/larkspin-soak --seconds 600 [--load]
// --load runs one CPU-bound process beside it for the whole time.
//
// Beside JACK (scripts/with-jack.sh, its period from LARKSPIN_JACK_PERIOD) what is compared is the
// server's own account: the cycles in which jackd found each client not finished in time (its
// log's "client = NAME was not finished"). That account depends on a client's place in the graph
// as much as on its work: on two CPUs the second client to join is found late several times as
// often as the first, jack_simple_clients all. So the program is compared with a
// jack_simple_client in its own place: the run is cut into legs (--legs, 10 unless told), in turn
// the program and a jack_simple_client in the second place, between two jack_simple_clients that
// stay in the first and third for the whole run.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/ToneLoop.h"
#include "sound/output/Output.h"
#include "sound/surface/SoundBuffer.h"
#include "sound/surface/SoundDevice.h"
#include "tests/support/RunQuietly.h"
#include "tests/support/ToneContinuity.h"

extern char** environ;

namespace {

constexpr double kTone = 1000.0;
constexpr uint32_t kRate = 48000;
constexpr const char* kReferenceSink = "larkspin_soak_reference";

pid_t Spawn(const std::vector<std::string>& args, const std::string& outPath) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO,
                                   outPath.empty() ? "/dev/null" : outPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

void Stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
}

std::string SinkOf(const std::string& name) {
  return name + ".monitor";
}

std::string DefaultSink() {
  const char* sink = std::getenv("LARKSPIN_TEST_SINK");
  return sink != nullptr ? sink : "";
}

// A canonical 16-bit stereo WAV of the tone, `seconds` long (1000 whole periods per 44100 frames
// would not matter here: paplay plays the file once, from start to end).
bool WriteToneWav(const std::string& path, double seconds) {
  const auto frames = static_cast<uint32_t>(seconds * kRate);
  std::ofstream out(path, std::ios::binary);
  const auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  const auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out.write("RIFF", 4);
  u32(36 + frames * 4);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(2);
  u32(kRate);
  u32(kRate * 4);
  u16(4);
  u16(16);
  out.write("data", 4);
  u32(frames * 4);
  std::vector<int16_t> block(2 * 4800);
  for (uint32_t at = 0; at < frames; at += 4800) {
    const uint32_t n = std::min<uint32_t>(4800, frames - at);
    for (uint32_t i = 0; i < n; ++i) {
      const double v = 0.5 * std::sin(2.0 * M_PI * kTone * (at + i) / kRate);
      block[2 * i] = block[2 * i + 1] = static_cast<int16_t>(std::lround(v * 32767.0));
    }
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n) * 4);
  }
  return static_cast<bool>(out);
}

std::vector<float> LeftOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<float> left;
  int16_t frame[2];
  while (in.read(reinterpret_cast<char*>(frame), sizeof frame))
    left.push_back(static_cast<float>(frame[0]) / 32768.0f);
  return left;
}

struct Figures {
  std::size_t breaks = 0;
  double lostMs = 0.0;
  double minutes = 0.0;
  std::string when;  // "12.3s:20ms 301.0s:jump", seconds from the start of the recording
};

Figures Judge(const std::vector<float>& left) {
  Figures f;
  const testsupport::Continuity c = testsupport::FindToneBreaks(left, kRate, kTone);
  f.breaks = c.breaks.size();
  f.lostMs = 1000.0 * static_cast<double>(c.silentSamples) / kRate;
  // Each jump costs at least a period of what was meant to be heard; counted as breaks only.
  f.minutes = static_cast<double>(c.lastSound - c.firstSound) / kRate / 60.0;
  char part[48];
  for (std::size_t i = 0; i < c.breaks.size() && i < 12; ++i) {
    const testsupport::ToneBreak& b = c.breaks[i];
    const double at = static_cast<double>(b.at) / kRate;
    if (b.kind == testsupport::ToneBreak::Kind::Silence) {
      std::snprintf(part, sizeof part, "%s%.1fs:%.0fms", i == 0 ? "" : ",", at,
                    1000.0 * static_cast<double>(b.length) / kRate);
    } else {
      std::snprintf(part, sizeof part, "%s%.1fs:jump", i == 0 ? "" : ",", at);
    }
    f.when += part;
  }
  if (c.breaks.size() > 12) f.when += ",...";
  if (f.when.empty()) f.when = "-";
  return f;
}

// What a command prints on its standard output (empty when it cannot be run).
std::string OutputOf(const std::string& command) {
  std::string text;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return text;
  char chunk[4096];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) text.append(chunk, n);
  pclose(pipe);
  return text;
}

// The latency in force of the server's playback stream of process `pid`, as the server reports
// it (what the stream holds plus the sink's own share, as the program's own figure is): -1 when
// the server lists no such stream or reports nothing for it.
double StreamLatencyMs(pid_t pid) {
  const std::string list = OutputOf("LC_ALL=C pactl list sink-inputs 2>/dev/null");
  const std::string owner = "application.process.id = \"" + std::to_string(pid) + "\"";
  const std::size_t at = list.find(owner);
  if (at == std::string::npos) return -1.0;
  const std::size_t begin = list.rfind("Sink Input #", at);
  if (begin == std::string::npos) return -1.0;
  const auto usecAfter = [&](const char* label) -> double {
    const std::size_t p = list.find(label, begin);
    if (p == std::string::npos || p > at) return -1.0;
    return std::atof(list.c_str() + p + std::strlen(label));
  };
  const double buffered = usecAfter("Buffer Latency: "), sink = usecAfter("Sink Latency: ");
  // pipewire-pulse lists its streams with both at 0: it reports none.
  if (buffered < 0 || sink < 0 || buffered + sink == 0) return -1.0;
  return (buffered + sink) / 1000.0;
}

// The mean of the samples taken; -1 when none was.
struct Mean {
  double sum = 0.0;
  int count = 0;
  void Add(double v) {
    if (v < 0) return;
    sum += v;
    ++count;
  }
  double Value() const { return count > 0 ? sum / count : -1.0; }
};

std::size_t CountLines(const std::string& path, const std::string& needle) {
  std::ifstream in(path);
  std::size_t count = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find(needle) != std::string::npos) ++count;
  }
  return count;
}

sound::SoundBuffer* PlayToneLoop(sound::SoundDevice* device) {
  sound::SoundBuffer* buffer = bench::MakeToneLoop(device, 44100, 0.5);
  if (buffer != nullptr) buffer->Play(0, 0, sound::DSBPLAY_LOOPING);
  return buffer;
}

// What jackd charged in one kind of leg: the cycles it found each of the three places of the graph
// not finished in, and its driver's own missed cycles.
struct JackTally {
  double seconds = 0.0;
  std::size_t first = 0, second = 0, third = 0, server = 0;

  JackTally& operator+=(const JackTally& leg) {
    seconds += leg.seconds;
    first += leg.first;
    second += leg.second;
    third += leg.third;
    server += leg.server;
    return *this;
  }
};

int JackSoak(double seconds, bool load, int legs) {
  const char* runtime = std::getenv("LARKSPIN_JACK_RUNTIME");
  if (runtime == nullptr) {
    std::fprintf(stderr, "no JACK server of scripts/with-jack.sh (LARKSPIN_JACK_RUNTIME)\n");
    return 1;
  }
  const std::string log = std::string(runtime) + "/jackd.log";
  const auto notFinished = [&log](const char* client) {
    return CountLines(log, std::string("client = ") + client + " was not finished");
  };
  const std::string any = "JackTimedDriver::Process XRun";
  const auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(1000)); };

  // jackd takes a new client into the first free place of its graph, so the second place, freed
  // by one leg's client, is the next one's.
  const pid_t first = Spawn({"jack_simple_client", "reference_first"}, "");
  settle();
  pid_t third = -1, burner = -1;
  // The two kinds of leg, by what holds the second place: [0] the program, [1] a reference.
  static const char* const kSecondPlace[2] = {"larkspin", "jack_simple_client"};
  JackTally tally[2];
  sound::OutputStatus status;
  uint64_t xrunsTold = 0;
  const double legSeconds = seconds / legs;
  for (int leg = 0; leg < legs; ++leg) {
    const bool ours = leg % 2 == 0;
    sound::SoundDevice* device = nullptr;
    sound::SoundBuffer* buffer = nullptr;
    pid_t second = -1;
    if (ours) {
      if (sound::SoundDevice::Create(&device) != sound::DS_OK || device->Status().api != "JACK") {
        std::fprintf(stderr, "the sound device found no JACK output\n");
        if (device != nullptr) device->Release();
        Stop(burner);
        Stop(third);
        Stop(first);
        return 1;
      }
      buffer = PlayToneLoop(device);
    } else {
      second = Spawn({"jack_simple_client", "reference_second"}, "");
    }
    if (leg == 0) {
      settle();
      third = Spawn({"jack_simple_client", "reference_third"}, "");
      if (load) burner = Spawn({"sh", "-c", "while :; do :; done"}, "");
    }
    settle();
    const char* secondName = ours ? "Larkspin" : "reference_second";
    const std::size_t first0 = notFinished("reference_first"), second0 = notFinished(secondName),
                      third0 = notFinished("reference_third"), any0 = CountLines(log, any);
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int64_t>(legSeconds * 1000)));
    JackTally here;
    here.seconds = legSeconds;
    here.first = notFinished("reference_first") - first0;
    here.second = notFinished(secondName) - second0;
    here.third = notFinished("reference_third") - third0;
    here.server = CountLines(log, any) - any0;
    tally[ours ? 0 : 1] += here;
    std::printf("leg=%d second=%s not_finished first=%zu second=%zu third=%zu server=%zu\n",
                leg + 1, kSecondPlace[ours ? 0 : 1], here.first, here.second, here.third,
                here.server);
    std::fflush(stdout);
    if (ours) {
      status = device->Status();
      xrunsTold += status.underruns;
      buffer->Release();
      device->Release();
    } else {
      Stop(second);
    }
    settle();  // the second place is free again before the next leg's client takes it
  }
  Stop(burner);
  Stop(third);
  Stop(first);

  std::printf("server=jack load=%s seconds=%.0f legs=%d period=%u rate=%u\n",
              load ? "one-cpu-bound-process" : "idle", seconds, legs, status.period, status.rate);
  const auto perMin = [](std::size_t n, double s) {
    return s > 0 ? static_cast<double>(n) * 60.0 / s : 0.0;
  };
  for (int kind = 0; kind < 2; ++kind) {
    const JackTally& t = tally[kind];
    std::printf("legs_with=%s seconds=%.0f xruns_of_the_server=%zu\n", kSecondPlace[kind],
                t.seconds, t.server);
    std::printf("  place=second client=%s not_finished=%zu per_min=%.2f", kSecondPlace[kind],
                t.second, perMin(t.second, t.seconds));
    if (kind == 0)
      std::printf(" own_buffer_frames=0 port_latency_ms=%.1f xruns_told=%llu",
                  1000.0 * status.latencyFrames / std::max<uint32_t>(status.rate, 1),
                  static_cast<unsigned long long>(xrunsTold));
    std::printf("\n");
    std::printf("  place=first client=jack_simple_client not_finished=%zu per_min=%.2f\n", t.first,
                perMin(t.first, t.seconds));
    std::printf("  place=third client=jack_simple_client not_finished=%zu per_min=%.2f\n", t.third,
                perMin(t.third, t.seconds));
  }
  return 0;
}

// The PipeWire graph's own account of the cycles it went on without a stream that was late, by
// node ("Larkspin-52:1 paplay-60:2"), from the lines of its log after the first `skip` of them;
// "-" when there were none. Such a cycle leaves a quantum of silence in that stream, told to no
// client.
std::string LateCyclesByNode(const std::string& log, std::size_t skip) {
  std::ifstream in(log);
  std::vector<std::pair<std::string, int>> nodes;
  std::size_t index = 0;
  for (std::string line; std::getline(in, line); ++index) {
    const std::size_t at = line.find(") client too slow");
    if (index < skip || at == std::string::npos) continue;
    const std::size_t open = line.rfind('(', at);
    if (open == std::string::npos) continue;
    const std::string node = line.substr(open + 1, at - open - 1);
    auto known =
        std::find_if(nodes.begin(), nodes.end(), [&](const auto& n) { return n.first == node; });
    if (known == nodes.end()) {
      nodes.emplace_back(node, 1);
    } else {
      ++known->second;
    }
  }
  std::string text;
  for (const auto& [node, count] : nodes)
    text += (text.empty() ? "" : " ") + node + ":" + std::to_string(count);
  return text.empty() ? "-" : text;
}

// One reference client: paplay at a latency, on a null sink of its own, recorded from its monitor.
struct Reference {
  int latencyMs = 0;
  std::string sink;
  std::string raw;
  pid_t player = -1;
  pid_t recorder = -1;
  Mean inForce;
};

std::vector<int> ParseLatencies(const std::string& list) {
  std::vector<int> latencies;
  for (std::size_t at = 0; at <= list.size();) {
    const std::size_t comma = std::min(list.find(',', at), list.size());
    const int ms = std::atoi(list.substr(at, comma - at).c_str());
    if (ms > 0) latencies.push_back(ms);
    at = comma + 1;
  }
  return latencies;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 60.0;
  // paplay at the program's starting latency, and at the size it settles at on a loaded machine.
  std::string referenceList = "21,85";
  bool load = false;
  int legs = 10;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--seconds" && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else if (a == "--reference-latency-msec" && i + 1 < argc) {
      referenceList = argv[++i];
    } else if (a == "--load") {
      load = true;
    } else if (a == "--legs" && i + 1 < argc) {
      legs = std::max(2, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr,
                   "usage: larkspin-soak [--seconds N] [--reference-latency-msec MS[,MS...]] "
                   "[--load] [--legs N (beside JACK)]\n");
      return 2;
    }
  }
  const char* kind = std::getenv("LARKSPIN_SOUND_SERVER");
  if (kind != nullptr && std::string(kind) == "jack") return JackSoak(seconds, load, legs);
  const std::string sink = DefaultSink();
  if (sink.empty()) {
    std::fprintf(stderr,
                 "no test sound server: run through scripts/with-sound-server.sh or "
                 "scripts/with-pipewire.sh (they set LARKSPIN_TEST_SINK)\n");
    return 1;
  }
  const std::vector<int> latencies = ParseLatencies(referenceList);
  if (latencies.empty()) {
    std::fprintf(stderr, "--reference-latency-msec takes milliseconds, such as 21,85\n");
    return 2;
  }
  char folderPattern[] = "/tmp/larkspin-soak.XXXXXX";
  const std::string folder = mkdtemp(folderPattern);
  const std::string toneWav = folder + "/tone.wav";
  if (!WriteToneWav(toneWav, seconds + 10.0)) return 1;
  std::vector<Reference> references(latencies.size());
  for (std::size_t i = 0; i < latencies.size(); ++i) {
    Reference& r = references[i];
    r.latencyMs = latencies[i];
    r.sink = std::string(kReferenceSink) + "_" + std::to_string(i);
    r.raw = folder + "/reference" + std::to_string(i) + ".raw";
    testsupport::RunQuietly(
        {"pactl", "load-module", "module-null-sink", "sink_name=" + r.sink, "rate=48000"});
  }

  // The program's own device on the default sink, a looped tone of 1000 whole periods.
  sound::SoundDevice* device = nullptr;
  if (sound::SoundDevice::Create(&device) != sound::DS_OK || !device->HasOutput()) {
    std::fprintf(stderr, "the sound device found no output\n");
    return 1;
  }
  sound::SoundBuffer* buffer = PlayToneLoop(device);
  if (buffer == nullptr) return 1;

  pid_t burner = -1;
  if (load) burner = Spawn({"sh", "-c", "while :; do :; done"}, "");
  for (Reference& r : references) {
    r.player = Spawn(
        {"paplay", "--device=" + r.sink, "--latency-msec=" + std::to_string(r.latencyMs), toneWav},
        "");
  }
  // All start before the recordings, which then run for the whole time.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  const std::string ourRaw = folder + "/ours.raw";
  const std::vector<std::string> parec = {"parec",        "--raw",        "--format=s16le",
                                          "--channels=2", "--rate=48000", "--latency-msec=20"};
  auto recordArgs = [&](const std::string& source) {
    std::vector<std::string> args = parec;
    args.push_back("--device=" + source);
    return args;
  };
  const char* serverLog = std::getenv("LARKSPIN_SOUND_SERVER_LOG");
  const std::size_t logLinesBefore = serverLog != nullptr ? CountLines(serverLog, "") : 0;
  const pid_t ourRecorder = Spawn(recordArgs(SinkOf(sink)), ourRaw);
  for (Reference& r : references) r.recorder = Spawn(recordArgs(SinkOf(r.sink)), r.raw);
  // The latency in force of every client, sampled once a second over the last five seconds.
  const auto total = std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
  const auto sampled = std::min<std::chrono::milliseconds>(total, std::chrono::seconds(5));
  std::this_thread::sleep_for(total - sampled);
  Mean ourLatency;
  for (auto left = sampled; left.count() > 0; left -= std::chrono::seconds(1)) {
    const sound::OutputStatus now = device->Status();
    ourLatency.Add(1000.0 * now.latencyFrames / std::max<uint32_t>(now.rate, 1));
    for (Reference& r : references) r.inForce.Add(StreamLatencyMs(r.player));
    std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(left, std::chrono::seconds(1)));
  }
  Stop(ourRecorder);
  for (Reference& r : references) Stop(r.recorder);
  for (Reference& r : references) Stop(r.player);
  Stop(burner);
  const sound::OutputStatus status = device->Status();
  buffer->Release();
  device->Release();

  const Figures ours = Judge(LeftOf(ourRaw));
  std::remove(ourRaw.c_str());
  const char* server = std::getenv("LARKSPIN_SOUND_SERVER");
  const auto perMinute = [](const Figures& f) {
    return f.minutes > 0 ? static_cast<double>(f.breaks) / f.minutes : 0.0;
  };
  std::printf("server=%s load=%s seconds=%.0f\n", server != nullptr ? server : "?",
              load ? "one-cpu-bound-process" : "idle", seconds);
  std::printf(
      "client=larkspin api=%s breaks=%zu breaks_per_min=%.2f lost_ms=%.1f "
      "buffer_ms=%.1f latency_ms=%.1f underruns=%llu growths=%llu breaks_at=%s\n",
      status.api.c_str(), ours.breaks, perMinute(ours), ours.lostMs,
      1000.0 * status.bufferFrames / std::max<uint32_t>(status.rate, 1), ourLatency.Value(),
      static_cast<unsigned long long>(status.underruns),
      static_cast<unsigned long long>(status.adaptations), ours.when.c_str());
  for (Reference& r : references) {
    const Figures ref = Judge(LeftOf(r.raw));
    std::remove(r.raw.c_str());
    char inForce[32] = "unreported";
    if (r.inForce.Value() >= 0) std::snprintf(inForce, sizeof inForce, "%.1f", r.inForce.Value());
    std::printf(
        "client=paplay latency_msec=%d breaks=%zu breaks_per_min=%.2f lost_ms=%.1f "
        "latency_ms=%s breaks_at=%s\n",
        r.latencyMs, ref.breaks, perMinute(ref), ref.lostMs, inForce, ref.when.c_str());
  }
  if (serverLog != nullptr)
    std::printf("server_late_cycles=%s\n", LateCyclesByNode(serverLog, logLinesBefore).c_str());
  std::remove(toneWav.c_str());
  rmdir(folder.c_str());
  return 0;
}
