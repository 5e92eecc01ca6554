#include "bench/PolyphonyBench.h"

#include <jack/jack.h>
#include <sys/resource.h>
#include <time.h>

#include <dirent.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "sound/output/JackOutput.h"
#include "sound/render/VoiceArena.h"
#include "sound/surface/BufferDescription.h"
#include "sound/surface/DeviceImpl.h"
#include "sound/surface/Owned.h"
#include "sound/surface/SoundBuffer.h"
#include "sound/surface/SoundDevice.h"

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A second client on the same server, with no ports: it hears every xrun the server reports and
// reads the server's DSP load (the share of the period its graph took).
class ServerWatch {
 public:
  ServerWatch() {
    client_ = jack_client_open("larkspin-polyphony-watch", JackNoStartServer, nullptr);
    if (client_ == nullptr) return;
    jack_set_xrun_callback(client_, &ServerWatch::Xrun, this);
    if (jack_activate(client_) != 0) {
      jack_client_close(client_);
      client_ = nullptr;
    }
  }
  ~ServerWatch() {
    if (client_ == nullptr) return;
    jack_deactivate(client_);
    jack_client_close(client_);
  }
  bool Ok() const { return client_ != nullptr; }
  uint64_t Xruns() const { return xruns_.load(std::memory_order_relaxed); }
  double Load() const { return jack_cpu_load(client_); }
  uint32_t Period() const { return jack_get_buffer_size(client_); }

 private:
  static int Xrun(void* self) {
    static_cast<ServerWatch*>(self)->xruns_.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }
  jack_client_t* client_ = nullptr;
  std::atomic<uint64_t> xruns_{0};
};

// Rides on the program's own JACK client (the output's hook) and times every cycle on its
// process thread: when the server began the cycle against when it was due (the server's own
// wake-up), when the client's callback began after that (the client's wake-up), and how long the
// callback's renders took. A cycle whose callback ended after the next cycle began overran: the
// server counts an xrun for it. Each overrun is kept with its three times, so that it can be told
// whether the render was slow or the render began late.
//
// Process thread: the server's clock reads (jack_get_time and jack_get_cycle_times read the
// monotonic clock and the server's shared memory, no system call) and relaxed stores into memory
// made with the timer. The bench's thread reads them while the cycles run; each overrun's record
// is written whole before its count is published.
class CycleTimer final : public sound::JackClientHook {
 public:
  struct Overrun {
    int64_t serverLateUs = 0;  // the cycle began this late against when it was due
    int64_t wakeUs = 0;        // the callback began this long after the cycle began
    int64_t renderUs = 0;      // the callback's renders took this long
    int64_t overUs = 0;        // the callback ended this long after the next cycle began
    uint64_t cycle = 0;        // which cycle of the count
  };
  static constexpr std::size_t kKept = 1024;
  // Lateness of the render's start against the cycle's due time, by microseconds.
  static constexpr std::size_t kLateBuckets = 4096;

  void Attach(jack_client_t* client) override { client_ = client; }
  void Detach() override { client_ = nullptr; }
  void ServerGone() override {}

  void CycleBegin(jack_nframes_t /*frames*/) override {
    const jack_time_t now = jack_get_time();
    jack_nframes_t frames = 0;
    jack_time_t current = 0;
    jack_time_t next = 0;
    float periodUs = 0.0f;
    if (jack_get_cycle_times(client_, &frames, &current, &next, &periodUs) != 0) return;
    if (reset_.load(std::memory_order_acquire)) {
      cycles_.store(0, std::memory_order_relaxed);
      overruns_.store(0, std::memory_order_relaxed);
      for (auto& b : late_) b.store(0, std::memory_order_relaxed);
      slowRenders_.store(0, std::memory_order_relaxed);
      lateStarts_.store(0, std::memory_order_relaxed);
      havePrevious_ = false;
      reset_.store(false, std::memory_order_release);
    }
    if (havePrevious_ && previousEnd_ > current) {
      const std::size_t at = overruns_.load(std::memory_order_relaxed);
      if (at < kKept) {
        kept_[at] = {static_cast<int64_t>(previousCurrent_ - previousDue_),
                     static_cast<int64_t>(previousBegin_ - previousCurrent_),
                     static_cast<int64_t>(previousEnd_ - previousBegin_),
                     static_cast<int64_t>(previousEnd_ - current),
                     cycles_.load(std::memory_order_relaxed)};
      }
      overruns_.store(at + 1, std::memory_order_release);
    }
    // When this cycle was due: when the last one said the next would begin (the first cycle of
    // all: when it began).
    const jack_time_t due = havePrevious_ ? previousNext_ : current;
    const int64_t late = static_cast<int64_t>(now) - static_cast<int64_t>(due);
    const std::size_t bucket =
        static_cast<std::size_t>(std::clamp<int64_t>(late, 0, kLateBuckets - 1));
    late_[bucket].store(late_[bucket].load(std::memory_order_relaxed) + 1,
                        std::memory_order_relaxed);
    if (static_cast<double>(late) >= 0.4 * periodUs)
      lateStarts_.store(lateStarts_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    period_ = periodUs;
    previousDue_ = due;
    previousCurrent_ = current;
    previousNext_ = next;
    previousBegin_ = now;
  }

  void CycleEnd() override {
    previousEnd_ = jack_get_time();
    if (static_cast<double>(previousEnd_ - previousBegin_) >= 0.6 * period_)
      slowRenders_.store(slowRenders_.load(std::memory_order_relaxed) + 1,
                         std::memory_order_relaxed);
    havePrevious_ = true;
    cycles_.store(cycles_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }

  // Bench thread: starts counting afresh at the next cycle (waits for it, up to a second).
  void Reset() {
    reset_.store(true, std::memory_order_release);
    for (int i = 0; i < 100 && reset_.load(std::memory_order_acquire); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // Overruns of consecutive cycles are one event: the first of them late makes the next begin
  // late. An event is told by its first cycle.
  struct Summary {
    uint64_t cycles = 0;
    uint64_t overruns = 0;
    uint64_t events = 0;
    uint64_t lateWakeups = 0;    // events whose render would have fit, begun at the usual lateness
    uint64_t slowRenders = 0;    // events whose render alone took the period less that lateness
    uint64_t rendersOver60 = 0;  // every cycle: renders of 60 % of the period or more
    uint64_t startsLate40 = 0;   // every cycle: renders begun 40 % of the period late or more
    int64_t usualLateUs = 0;     // the median lateness of a render's start
    int64_t p999LateUs = 0;
    std::vector<Overrun> kept;
  };

  Summary Read() const {
    Summary s;
    s.cycles = cycles_.load(std::memory_order_relaxed);
    s.overruns = overruns_.load(std::memory_order_acquire);
    s.rendersOver60 = slowRenders_.load(std::memory_order_relaxed);
    s.startsLate40 = lateStarts_.load(std::memory_order_relaxed);
    uint64_t total = 0;
    for (const auto& b : late_) total += b.load(std::memory_order_relaxed);
    uint64_t seen = 0;
    bool haveMedian = false;
    for (std::size_t i = 0; i < kLateBuckets; ++i) {
      seen += late_[i].load(std::memory_order_relaxed);
      if (!haveMedian && 2 * seen >= total) {
        s.usualLateUs = static_cast<int64_t>(i);
        haveMedian = true;
      }
      if (1000 * seen >= 999 * total) {
        s.p999LateUs = static_cast<int64_t>(i);
        break;
      }
    }
    const auto periodUs = static_cast<int64_t>(period_);
    for (std::size_t i = 0; i < std::min<uint64_t>(s.overruns, kKept); ++i) {
      const Overrun& o = kept_[i];
      const bool follows = !s.kept.empty() && s.kept.back().cycle + 1 == o.cycle;
      s.kept.push_back(o);
      if (follows) continue;
      ++s.events;
      if (o.renderUs > periodUs - s.usualLateUs) {
        ++s.slowRenders;
      } else {
        ++s.lateWakeups;
      }
    }
    return s;
  }

 private:
  jack_client_t* client_ = nullptr;
  // The process thread's own.
  bool havePrevious_ = false;
  float period_ = 0.0f;
  jack_time_t previousDue_ = 0;
  jack_time_t previousCurrent_ = 0;
  jack_time_t previousNext_ = 0;
  jack_time_t previousBegin_ = 0;
  jack_time_t previousEnd_ = 0;
  // Written by the process thread, read by the bench's.
  std::atomic<bool> reset_{false};
  std::atomic<uint64_t> cycles_{0};
  std::atomic<uint64_t> overruns_{0};
  std::atomic<uint64_t> slowRenders_{0};
  std::atomic<uint64_t> lateStarts_{0};
  std::atomic<uint32_t> late_[kLateBuckets] = {};
  Overrun kept_[kKept];
};

// What the machine did to the two cores of a trial: the interrupts each took and the time the
// hypervisor gave its vCPU to something else (steal), and how often the real-time threads of the
// bench and of the server were preempted (involuntary context switches of the SCHED_FIFO threads).
struct MachineCounters {
  int benchCpu = -1;
  int serverCpu = -1;
  uint64_t benchIrqs = 0, serverIrqs = 0;
  uint64_t benchSteal = 0, serverSteal = 0;  // clock ticks
  uint64_t benchPreempted = 0, serverPreempted = 0;
};

uint64_t InterruptsOn(int cpu) {
  std::ifstream in("/proc/interrupts");
  std::string header;
  if (cpu < 0 || !std::getline(in, header)) return 0;
  std::istringstream names(header);
  std::string name;
  int column = -1;
  for (int i = 0; names >> name; ++i) {
    if (name == "CPU" + std::to_string(cpu)) column = i;
  }
  if (column < 0) return 0;
  uint64_t total = 0;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string label;
    fields >> label;
    uint64_t value = 0;
    for (int i = 0; i <= column && fields >> value; ++i) {
      if (i == column) total += value;
    }
  }
  return total;
}

uint64_t StealOn(int cpu) {
  std::ifstream in("/proc/stat");
  const std::string label = "cpu" + std::to_string(cpu);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string name;
    fields >> name;
    if (name != label) continue;
    uint64_t v[8] = {};
    for (uint64_t& x : v) fields >> x;
    return v[7];
  }
  return 0;
}

// The fields of /proc/<pid>/task/<tid>/stat after the command's name, from the state on.
std::vector<std::string> StatFields(const std::string& path) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  std::vector<std::string> fields;
  if (close == std::string::npos) return fields;
  std::istringstream rest(text.substr(close + 1));
  for (std::string f; rest >> f;) fields.push_back(f);
  return fields;
}

// The involuntary switches of a process's SCHED_FIFO threads, and the core the last of them ran
// on.
uint64_t FifoPreemptions(const std::string& pid, int* cpu) {
  uint64_t total = 0;
  const std::string tasks = "/proc/" + pid + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) return 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const std::string task = tasks + "/" + entry->d_name;
    const std::vector<std::string> f = StatFields(task + "/stat");
    // Field 41 (policy) and 39 (processor) of stat, counted from the state, field 3.
    if (f.size() < 39 || f[38] != "1") continue;
    if (cpu != nullptr) *cpu = std::atoi(f[36].c_str());
    std::ifstream status(task + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        total += std::strtoull(line.c_str() + 27, nullptr, 10);
    }
  }
  closedir(dir);
  return total;
}

// The server's process, from the pid file the test harness keeps beside it; empty if none.
std::string ServerPid() {
  const char* runtime = std::getenv("LARKSPIN_JACK_RUNTIME");
  if (runtime == nullptr) return {};
  std::ifstream in(std::string(runtime) + "/jackd.pid");
  std::string pid;
  in >> pid;
  return pid;
}

MachineCounters ReadMachine() {
  MachineCounters m;
  m.benchPreempted = FifoPreemptions("self", &m.benchCpu);
  const std::string server = ServerPid();
  if (!server.empty()) m.serverPreempted = FifoPreemptions(server, &m.serverCpu);
  m.benchIrqs = InterruptsOn(m.benchCpu);
  m.serverIrqs = InterruptsOn(m.serverCpu);
  m.benchSteal = StealOn(m.benchCpu);
  m.serverSteal = StealOn(m.serverCpu);
  return m;
}

void PrintMachine(const MachineCounters& a, const MachineCounters& b, double seconds) {
  const double tick = 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  std::printf(
      "    machine bench_cpu=%d irqs_per_s=%.0f steal_ms=%.0f fifo_preempted=%llu | server_cpu=%d "
      "irqs_per_s=%.0f steal_ms=%.0f fifo_preempted=%llu\n",
      b.benchCpu, static_cast<double>(b.benchIrqs - a.benchIrqs) / seconds,
      static_cast<double>(b.benchSteal - a.benchSteal) * tick,
      static_cast<unsigned long long>(b.benchPreempted - a.benchPreempted), b.serverCpu,
      static_cast<double>(b.serverIrqs - a.serverIrqs) / seconds,
      static_cast<double>(b.serverSteal - a.serverSteal) * tick,
      static_cast<unsigned long long>(b.serverPreempted - a.serverPreempted));
  std::fflush(stdout);
}

struct Trial {
  std::size_t voices = 0;
  uint64_t xruns = 0;
  bool steppedDown = false;
  double meanLoad = 0.0;
  double maxLoad = 0.0;
  CycleTimer::Summary cycles;
  MachineCounters machineBefore, machineAfter;
  bool Held() const { return xruns == 0 && !steppedDown; }
};

class Pool {
 public:
  Pool(sound::SoundDevice& device, const std::vector<VoiceSpec>& specs)
      : device_(device), specs_(specs) {}
  ~Pool() {
    for (auto& b : buffers_) b->Stop();
  }

  // The first n voices play, the others are stopped. New ones start in batches, so that the
  // start of many voices at once (a cost of its own) is not what is measured.
  bool PlayFirst(std::size_t n, bool together = false) {
    n = std::min(n, specs_.size());
    while (buffers_.size() < n) {
      if (!Make(specs_[buffers_.size()])) return false;
    }
    for (std::size_t i = n; i < playing_; ++i) buffers_[i]->Stop();
    for (std::size_t i = playing_; i < n; ++i) {
      buffers_[i]->Play(0, 0, sound::DSBPLAY_LOOPING);
      if (!together && (i + 1) % 128 == 0) std::this_thread::sleep_for(10ms);
    }
    playing_ = n;
    return true;
  }

 private:
  bool Make(const VoiceSpec& v) {
    const Sample& sample = *v.sample;
    const uint32_t bits = 8 * BytesPerSample(sample.format);
    const auto align = static_cast<uint16_t>(sample.channels * bits / 8);
    const sound::WaveFormatEx format{
        sample.format == SampleFormat::F32 ? sound::WAVE_FORMAT_IEEE_FLOAT : sound::WAVE_FORMAT_PCM,
        sample.channels,
        kSourceRate,
        kSourceRate * align,
        align,
        static_cast<uint16_t>(bits),
        0};
    const auto bytes = static_cast<uint32_t>(sample.bytes.size());
    const sound::BufferDesc desc = sound::SlotBufferDesc(&format, bytes);
    sound::Owned<sound::SoundBuffer> made;
    if (device_.CreateSoundBuffer(&desc, made.Put(), nullptr) != sound::DS_OK || made == nullptr)
      return false;
    void* r1 = nullptr;
    void* r2 = nullptr;
    uint32_t b1 = 0, b2 = 0;
    if (made->Lock(0, bytes, &r1, &b1, &r2, &b2, 0) != sound::DS_OK) return false;
    std::copy(sample.bytes.begin(), sample.bytes.end(), static_cast<uint8_t*>(r1));
    made->Unlock(r1, b1, r2, b2);
    made->SetFrequency(v.rate);
    made->SetVolume(v.volume);
    buffers_.push_back(std::move(made));
    return true;
  }

  sound::SoundDevice& device_;
  const std::vector<VoiceSpec>& specs_;
  std::vector<sound::Owned<sound::SoundBuffer>> buffers_;
  std::size_t playing_ = 0;
};

bool SteppedDown(sound::SoundDevice& device) {
  return static_cast<sound::detail::DeviceImpl&>(device).SteppedDown();
}

// Plays n voices, lets the output settle (any xrun of the start and a step-down it caused pass),
// then watches for `seconds`.
Trial RunTrial(sound::SoundDevice& device, Pool& pool, const ServerWatch& watch, CycleTimer& timer,
               std::size_t n, double seconds) {
  Trial t;
  t.voices = n;
  pool.PlayFirst(n);
  const auto settleUntil = Clock::now() + 20s;
  std::this_thread::sleep_for(1s);
  while (SteppedDown(device) && Clock::now() < settleUntil) std::this_thread::sleep_for(100ms);
  const uint64_t xrunsBefore = watch.Xruns();
  const uint64_t underrunsBefore = device.Status().underruns;
  timer.Reset();
  t.machineBefore = ReadMachine();
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  double loadSum = 0.0;
  int loads = 0;
  while (Clock::now() < end) {
    std::this_thread::sleep_for(50ms);
    t.steppedDown = t.steppedDown || SteppedDown(device);
    const double load = watch.Load();
    loadSum += load;
    t.maxLoad = std::max(t.maxLoad, load);
    ++loads;
  }
  t.xruns = std::max(watch.Xruns() - xrunsBefore, device.Status().underruns - underrunsBefore);
  t.cycles = timer.Read();
  t.machineAfter = ReadMachine();
  t.meanLoad = loads > 0 ? loadSum / loads : 0.0;
  return t;
}

// The overruns of the program's client beside the server's xruns, each told by its cause.
void PrintCycles(const CycleTimer::Summary& c) {
  std::printf(
      "    cycles=%llu overran=%llu overrun_events=%llu late_wakeup=%llu slow_render=%llu "
      "renders_over60=%llu starts_late40=%llu start_late_p50_us=%lld start_late_p99.9_us=%lld\n",
      static_cast<unsigned long long>(c.cycles), static_cast<unsigned long long>(c.overruns),
      static_cast<unsigned long long>(c.events), static_cast<unsigned long long>(c.lateWakeups),
      static_cast<unsigned long long>(c.slowRenders),
      static_cast<unsigned long long>(c.rendersOver60),
      static_cast<unsigned long long>(c.startsLate40), static_cast<long long>(c.usualLateUs),
      static_cast<long long>(c.p999LateUs));
  int shown = 0;
  for (std::size_t i = 0; i < c.kept.size() && shown < 6; ++i) {
    const CycleTimer::Overrun& o = c.kept[i];
    if (i > 0 && c.kept[i - 1].cycle + 1 == o.cycle) continue;  // the same event
    ++shown;
    std::size_t length = 1;
    while (i + length < c.kept.size() && c.kept[i + length].cycle == o.cycle + length) ++length;
    std::printf(
        "      overrun server_late_us=%lld wake_us=%lld render_us=%lld over_us=%lld "
        "cycles_overrun_in_a_row=%zu\n",
        static_cast<long long>(o.serverLateUs), static_cast<long long>(o.wakeUs),
        static_cast<long long>(o.renderUs), static_cast<long long>(o.overUs), length);
  }
  std::fflush(stdout);
}

void Print(const Trial& t, uint32_t period, double seconds) {
  std::printf(
      "  trial period=%u voices=%zu xruns=%llu stepped_down=%d dsp_load=%.1f max_dsp_load=%.1f "
      "seconds=%g\n",
      period, t.voices, static_cast<unsigned long long>(t.xruns), t.steppedDown ? 1 : 0, t.meanLoad,
      t.maxLoad, seconds);
  PrintCycles(t.cycles);
  PrintMachine(t.machineBefore, t.machineAfter, seconds);
}

// The page faults this thread took so far (the offline renders run on it).
long MinorFaults() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt + usage.ru_majflt;
}

double Milliseconds(Clock::time_point from) {
  return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
}

}  // namespace

void RunStartBurst(std::size_t n, uint32_t period, const std::vector<VoiceSpec>& pool) {
  sound::Owned<sound::SoundDevice> device(sound::SoundDevice::CreateOffline(kOutputRate));
  Pool voices(*device, pool);
  std::vector<float> out(std::size_t{period} * 2);
  // Made and stopped; then every one started between two renders, as a set that opens with its
  // loops playing does.
  voices.PlayFirst(0);
  if (!voices.PlayFirst(n, true)) {
    std::printf("start_burst failed: could not make %zu voices\n", n);
    return;
  }
  // A render of no frames applies the waiting commands and mixes nothing: the starts' own cost.
  const auto drainStart = Clock::now();
  device->Render(out.data(), 0);
  const double drainMs = Milliseconds(drainStart);
  double first[8];
  const long faultsBefore = MinorFaults();
  for (double& ms : first) {
    const auto start = Clock::now();
    device->Render(out.data(), period);
    ms = Milliseconds(start);
  }
  const long faults = MinorFaults() - faultsBefore;
  // Well past the fade-in: the voices' steady cost.
  for (int i = 0; i < 200; ++i) device->Render(out.data(), period);
  double steady = 1e30;
  double steadySum = 0.0;
  constexpr int kSteady = 200;
  for (int i = 0; i < kSteady; ++i) {
    const auto start = Clock::now();
    device->Render(out.data(), period);
    const double ms = Milliseconds(start);
    steady = std::min(steady, ms);
    steadySum += ms;
  }
  // The same voices stopped, faded out, and started together again: what a second start costs.
  // The stop, all at once between two renders, is timed too: every voice fades out in the
  // renders after it.
  voices.PlayFirst(0);
  const auto drainStop = Clock::now();
  device->Render(out.data(), 0);
  const double stopsMs = Milliseconds(drainStop);
  double stopped[4];
  for (double& ms : stopped) {
    const auto start = Clock::now();
    device->Render(out.data(), period);
    ms = Milliseconds(start);
  }
  for (int i = 0; i < 50; ++i) device->Render(out.data(), period);
  voices.PlayFirst(n, true);
  device->Render(out.data(), 0);
  double again[2];
  for (double& ms : again) {
    const auto start = Clock::now();
    device->Render(out.data(), period);
    ms = Milliseconds(start);
  }
  const double periodMs = 1000.0 * period / kOutputRate;
  std::printf("start_burst N=%zu period=%u period_ms=%.3f starts_ms=%.3f", n, period, periodMs,
              drainMs);
  for (int i = 0; i < 8; ++i) std::printf(" render%d_ms=%.3f", i + 1, first[i]);
  std::printf(" page_faults_in_them=%ld", faults);
  std::printf(
      " again_render1_ms=%.3f again_render2_ms=%.3f steady_mean_ms=%.3f steady_best_ms=%.3f "
      "(offline, the renders after all start at once)\n",
      again[0], again[1], steadySum / kSteady, steady);
  std::printf("stop_burst N=%zu period=%u stops_ms=%.3f", n, period, stopsMs);
  for (int i = 0; i < 4; ++i) std::printf(" render%d_ms=%.3f", i + 1, stopped[i]);
  std::printf(" (offline, the renders after all stop at once)\n");
  std::fflush(stdout);
}

namespace {

// The clock each render and each anchor run is timed with: the one the mixer times its own
// renders with.
uint64_t NowNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

// Fixed arithmetic work that touches no memory: four independent chains of 64-bit multiply-adds
// kept in registers. Its time moves only with what the machine does to the core (interrupts, the
// hypervisor, another thread on it), never with caches or the page tables.
uint64_t AnchorWork(uint64_t rounds) {
  uint64_t a = 1, b = 2, c = 3, d = 4;
  for (uint64_t i = 0; i < rounds; ++i) {
    a = a * 6364136223846793005u + 1442695040888963407u;
    b = b * 6364136223846793005u + 1442695040888963407u;
    c = c * 6364136223846793005u + 1442695040888963407u;
    d = d * 6364136223846793005u + 1442695040888963407u;
    asm volatile("" : "+r"(a), "+r"(b), "+r"(c), "+r"(d));
  }
  return a ^ b ^ c ^ d;
}

// Memory work of a fixed pattern: eight independent chases, each through a random cycle of the
// cache lines of its own 8 MiB (64 MiB in all, on huge pages, so that the page tables take no
// part): each step is a read that misses the caches. Its time moves with what the memory system
// does, shared with the other cores (their traffic, the hypervisor's), not with the mixer.
class MemoryAnchor {
 public:
  static constexpr std::size_t kChains = 8;
  static constexpr std::size_t kLinesPerChain = (std::size_t{8} << 20) / 64;
  MemoryAnchor() {
    constexpr std::size_t bytes = kChains * kLinesPerChain * 64;
    void* p = std::aligned_alloc(std::size_t{2} << 20, bytes);
    memory_ = static_cast<uint32_t*>(p);
    if (memory_ == nullptr) return;
    madvise(p, bytes, MADV_HUGEPAGE);
    std::mt19937 random(7);
    std::vector<uint32_t> order(kLinesPerChain);
    for (std::size_t c = 0; c < kChains; ++c) {
      for (std::size_t i = 0; i < kLinesPerChain; ++i) order[i] = static_cast<uint32_t>(i);
      std::shuffle(order.begin(), order.end(), random);
      // Each line holds the index of the next line of its chain's cycle.
      for (std::size_t i = 0; i < kLinesPerChain; ++i)
        memory_[Slot(c, order[i])] = order[(i + 1) % kLinesPerChain];
      at_[c] = order[0];
    }
  }
  ~MemoryAnchor() { std::free(memory_); }
  MemoryAnchor(const MemoryAnchor&) = delete;
  MemoryAnchor& operator=(const MemoryAnchor&) = delete;
  bool Ok() const { return memory_ != nullptr; }
  uint64_t Work(uint64_t steps) {
    for (uint64_t s = 0; s < steps; ++s) {
      for (std::size_t c = 0; c < kChains; ++c) at_[c] = memory_[Slot(c, at_[c])];
    }
    return at_[0];
  }

 private:
  static std::size_t Slot(std::size_t chain, uint32_t line) {
    return (chain * kLinesPerChain + line) * 16;  // 16 words to a line
  }
  uint32_t* memory_ = nullptr;
  uint32_t at_[kChains] = {};
};

struct Spread {
  double mean = 0.0, p50 = 0.0, p99 = 0.0, p999 = 0.0, max = 0.0;  // milliseconds
  std::size_t over60 = 0;   // took 60 % of the period or more
  std::size_t over100 = 0;  // took the whole period or more
};

Spread SpreadOf(std::vector<uint32_t> ns, double periodMs) {
  Spread s;
  if (ns.empty()) return s;
  double sum = 0.0;
  for (uint32_t t : ns) {
    const double ms = t / 1e6;
    sum += ms;
    if (ms >= 0.6 * periodMs) ++s.over60;
    if (ms >= periodMs) ++s.over100;
  }
  s.mean = sum / static_cast<double>(ns.size());
  std::sort(ns.begin(), ns.end());
  const auto at = [&](double q) {
    const auto i = static_cast<std::size_t>(q * static_cast<double>(ns.size() - 1));
    return ns[i] / 1e6;
  };
  s.p50 = at(0.5);
  s.p99 = at(0.99);
  s.p999 = at(0.999);
  s.max = ns.back() / 1e6;
  return s;
}

}  // namespace

void RunRenderSpread(std::size_t n, uint32_t period, double seconds,
                     const std::vector<VoiceSpec>& pool, const char* dumpPrefix, bool memoryAnchor,
                     bool paced) {
  sound::Owned<sound::SoundDevice> device(sound::SoundDevice::CreateOffline(kOutputRate));
  static_cast<sound::detail::DeviceImpl&>(*device).SetResampling(
      sound::detail::Resampling::BandLimited);
  Pool voices(*device, pool);
  std::vector<float> out(std::size_t{period} * 2);
  if (!voices.PlayFirst(n, true)) {
    std::printf("render_spread failed: could not make %zu voices\n", n);
    return;
  }
  device->Render(out.data(), 0);
  // Past the fade-in and the first touches: two seconds of sound.
  for (uint32_t done = 0; done < 2 * kOutputRate; done += period)
    device->Render(out.data(), period);
  // The anchor's rounds for the renders' mean time, from a short measure of each.
  uint64_t probeNs = 0;
  constexpr int kProbe = 400;
  for (int i = 0; i < kProbe; ++i) {
    const uint64_t t0 = NowNs();
    device->Render(out.data(), period);
    probeNs += NowNs() - t0;
  }
  constexpr uint64_t kProbeRounds = 100000;
  uint64_t anchorProbeNs = ~uint64_t{0};
  uint64_t sink = 0;
  for (int i = 0; i < 20; ++i) {
    const uint64_t t0 = NowNs();
    sink += AnchorWork(kProbeRounds);
    anchorProbeNs = std::min(anchorProbeNs, NowNs() - t0);
  }
  const auto rounds = static_cast<uint64_t>(static_cast<double>(probeNs) / kProbe /
                                            static_cast<double>(anchorProbeNs) * kProbeRounds);
  // The memory anchor's steps, the same way.
  std::unique_ptr<MemoryAnchor> chase;
  uint64_t chaseSteps = 0;
  if (memoryAnchor) {
    chase = std::make_unique<MemoryAnchor>();
    if (!chase->Ok()) {
      std::printf("render_spread failed: no memory for the memory anchor\n");
      return;
    }
    constexpr uint64_t kProbeSteps = 2000;
    uint64_t chaseProbeNs = ~uint64_t{0};
    for (int i = 0; i < 20; ++i) {
      const uint64_t t0 = NowNs();
      sink += chase->Work(kProbeSteps);
      chaseProbeNs = std::min(chaseProbeNs, NowNs() - t0);
    }
    chaseSteps = static_cast<uint64_t>(static_cast<double>(probeNs) / kProbe /
                                       static_cast<double>(chaseProbeNs) * kProbeSteps);
  }
  const auto blocks = static_cast<std::size_t>(seconds * kOutputRate / period);
  std::vector<uint32_t> mix(blocks);
  std::vector<uint32_t> anchor(blocks);
  std::vector<uint32_t> chased(memoryAnchor ? blocks : 0);
  const long faultsBefore = MinorFaults();
  // In turn, block by block: a render, then the anchor, each between two reads of the clock, so
  // both see the same moments of the machine. Paced: each in a period of its own, the thread
  // asleep till the next period begins, as on a real output (the core idles between renders).
  const uint64_t periodNs = uint64_t{period} * 1000000000u / kOutputRate;
  uint64_t due = NowNs();
  const auto sleepTillNextPeriod = [&] {
    if (!paced) return;
    due += periodNs;
    const uint64_t now = NowNs();
    if (due < now) due = now;  // behind: the next period begins now
    timespec at{static_cast<time_t>(due / 1000000000u), static_cast<long>(due % 1000000000u)};
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
  };
  for (std::size_t i = 0; i < blocks; ++i) {
    sleepTillNextPeriod();
    const uint64_t t0 = NowNs();
    device->Render(out.data(), period);
    const uint64_t t1 = NowNs();
    sleepTillNextPeriod();
    const uint64_t t1a = paced ? NowNs() : t1;
    sink += AnchorWork(rounds);
    const uint64_t t2 = NowNs();
    mix[i] = static_cast<uint32_t>(std::min<uint64_t>(t1 - t0, UINT32_MAX));
    anchor[i] = static_cast<uint32_t>(std::min<uint64_t>(t2 - t1a, UINT32_MAX));
    if (chase != nullptr) {
      sleepTillNextPeriod();
      const uint64_t t2a = paced ? NowNs() : t2;
      sink += chase->Work(chaseSteps);
      chased[i] = static_cast<uint32_t>(std::min<uint64_t>(NowNs() - t2a, UINT32_MAX));
    }
  }
  const long faults = MinorFaults() - faultsBefore;
  const sound::detail::ArenaUse arena = sound::detail::ArenaInUse();
  const double periodMs = 1000.0 * period / kOutputRate;
  const Spread m = SpreadOf(mix, periodMs);
  const Spread a = SpreadOf(anchor, periodMs);
  // The renders that took a quarter more than their median, and of those, the ones beside an
  // anchor run (in the same block or the next) that took a quarter more than its own: there the
  // machine held up the core, whatever the mixer did.
  std::size_t slowMix = 0;
  std::size_t besideSlowAnchor = 0;
  const auto slowAnchor = [&](std::size_t i) {
    return i < blocks && anchor[i] / 1e6 >= 1.25 * a.p50;
  };
  for (std::size_t i = 0; i < blocks; ++i) {
    if (mix[i] / 1e6 < 1.25 * m.p50) continue;
    ++slowMix;
    if (slowAnchor(i) || slowAnchor(i + 1) || (i > 0 && slowAnchor(i - 1))) ++besideSlowAnchor;
  }
  std::string memoryPart;
  if (chase != nullptr) {
    const Spread c = SpreadOf(chased, periodMs);
    const auto slowChase = [&](std::size_t i) {
      return i < blocks && chased[i] / 1e6 >= 1.25 * c.p50;
    };
    std::size_t besideSlowChase = 0;
    for (std::size_t i = 0; i < blocks; ++i) {
      if (mix[i] / 1e6 < 1.25 * m.p50) continue;
      if (slowChase(i) || slowChase(i + 1) || (i > 0 && slowChase(i - 1))) ++besideSlowChase;
    }
    char text[256];
    std::snprintf(text, sizeof text,
                  " | memory_anchor_mean_ms=%.3f p50=%.3f p99=%.3f p99.9=%.3f max=%.3f over100=%zu"
                  " slow_mix_beside_slow_memory_anchor=%zu",
                  c.mean, c.p50, c.p99, c.p999, c.max, c.over100, besideSlowChase);
    memoryPart = text;
  }
  if (dumpPrefix != nullptr) {
    // Every block's two times, for a look at when the slow ones came.
    const std::string path =
        std::string(dumpPrefix) + "-" + std::to_string(period) + "-" + std::to_string(n) + ".txt";
    if (FILE* f = std::fopen(path.c_str(), "w")) {
      for (std::size_t i = 0; i < blocks; ++i) std::fprintf(f, "%u %u\n", mix[i], anchor[i]);
      std::fclose(f);
    }
  }
  std::printf(
      "render_spread period=%u period_ms=%.3f N=%zu memory=%s%s blocks=%zu"
      " mix_mean_ms=%.3f p50=%.3f p99=%.3f p99.9=%.3f max=%.3f over60=%zu over100=%zu"
      " | anchor_mean_ms=%.3f p50=%.3f p99=%.3f p99.9=%.3f max=%.3f over60=%zu over100=%zu"
      " | mix_over_1.25x_p50=%zu of_them_beside_slow_anchor=%zu page_faults=%ld"
      " arena_on_huge_pages=%.2f%s (check %llu)\n",
      period, periodMs, n, sound::detail::VoiceArenaEnabled() ? "arena" : "heap",
      paced ? " paced=1" : "", blocks, m.mean, m.p50, m.p99, m.p999, m.max, m.over60, m.over100,
      a.mean, a.p50, a.p99, a.p999, a.max, a.over60, a.over100, slowMix, besideSlowAnchor, faults,
      arena.hugeShare, memoryPart.c_str(), static_cast<unsigned long long>(sink & 1));
  std::fflush(stdout);
}

bool RunPolyphony(const PolyphonyOptions& options, const std::vector<Sample>& /*samples*/,
                  const std::vector<VoiceSpec>& pool) {
  // The timer rides on the output's client from its opening and outlives the device.
  CycleTimer timer;
  struct HookSet {
    explicit HookSet(sound::JackClientHook* hook) { sound::SetJackClientHook(hook); }
    ~HookSet() { sound::SetJackClientHook(nullptr); }
    HookSet(const HookSet&) = delete;
    HookSet& operator=(const HookSet&) = delete;
  } hookSet(&timer);
  sound::Owned<sound::SoundDevice> device;
  sound::SoundDevice* made = nullptr;
  if (sound::SoundDevice::Create(&made) != sound::DS_OK || made == nullptr) {
    std::printf("polyphony failed: no sound device\n");
    return false;
  }
  device.Reset(made);
  for (int i = 0; i < 100 && !device->Status().running; ++i) std::this_thread::sleep_for(50ms);
  const sound::OutputStatus status = device->Status();
  if (!status.running || status.api != "JACK") {
    std::printf(
        "polyphony failed: the output is %s, not a JACK server (run inside scripts/with-jack.sh)\n",
        status.running ? status.api.c_str() : "not running");
    return false;
  }
  ServerWatch watch;
  if (!watch.Ok()) {
    std::printf("polyphony failed: cannot open a second client on the JACK server\n");
    return false;
  }
  const uint32_t period = watch.Period();
  std::printf(
      "# polyphony on JACK: %u Hz, period %u frames; %zu-voice pool of the benchmark's mix; "
      "%g s per trial\n",
      status.rate, period, pool.size(), options.seconds);
  Pool voices(*device, pool);
  Trial best;
  // A machine shared with other programs wakes the server late now and then, whatever the load:
  // an N that fails is tried once more, and holds when one of its two runs held.
  const auto run = [&](std::size_t n) {
    for (int attempt = 0; attempt < options.attempts; ++attempt) {
      const Trial t = RunTrial(*device, voices, watch, timer, n, options.seconds);
      Print(t, period, options.seconds);
      if (t.Held()) {
        if (t.voices > best.voices) best = t;
        return true;
      }
    }
    return false;
  };
  if (options.together > 0) {
    // All at once between two renders, from silence, as a set that opens with its loops playing;
    // the xruns of the next seconds, each start counted on its own.
    for (int attempt = 0; attempt < options.attempts * 2; ++attempt) {
      voices.PlayFirst(0);
      std::this_thread::sleep_for(2s);
      const uint64_t xrunsBefore = watch.Xruns();
      const uint64_t underrunsBefore = device->Status().underruns;
      timer.Reset();
      const MachineCounters before = ReadMachine();
      if (!voices.PlayFirst(options.together, true)) {
        std::printf("start_together failed: could not make %zu voices\n", options.together);
        return false;
      }
      bool stepped = false;
      for (int i = 0; i < 100; ++i) {
        std::this_thread::sleep_for(50ms);
        stepped = stepped || SteppedDown(*device);
      }
      const uint64_t xruns =
          std::max(watch.Xruns() - xrunsBefore, device->Status().underruns - underrunsBefore);
      std::printf("start_together period=%u voices=%zu xruns=%llu stepped_down=%d seconds=5\n",
                  period, options.together, static_cast<unsigned long long>(xruns),
                  stepped ? 1 : 0);
      PrintCycles(timer.Read());
      PrintMachine(before, ReadMachine(), 5.0);

      // And all stopped at once, as a set is closed or a scene cut: every voice fades out in
      // the same block.
      const uint64_t stopXrunsBefore = watch.Xruns();
      const uint64_t stopUnderrunsBefore = device->Status().underruns;
      timer.Reset();
      const MachineCounters beforeStop = ReadMachine();
      voices.PlayFirst(0);
      std::this_thread::sleep_for(2s);
      const uint64_t stopXruns = std::max(watch.Xruns() - stopXrunsBefore,
                                          device->Status().underruns - stopUnderrunsBefore);
      std::printf("stop_together period=%u voices=%zu xruns=%llu seconds=2\n", period,
                  options.together, static_cast<unsigned long long>(stopXruns));
      PrintCycles(timer.Read());
      PrintMachine(beforeStop, ReadMachine(), 2.0);
    }
    return true;
  }
  if (!options.exact.empty()) {
    for (std::size_t n : options.exact) run(std::min(n, pool.size()));
  } else {
    // From the first N up (or down) in steps of 1024 to the first change, then halve the gap
    // down to the granularity.
    std::size_t n = std::min(options.start > 0 ? options.start : 2048, pool.size());
    std::size_t low = 0;
    std::size_t high = 0;
    if (run(n)) {
      for (low = n; low < pool.size(); low = n) {
        n = std::min(low + 1024, pool.size());
        if (!run(n)) {
          high = n;
          break;
        }
      }
    } else {
      for (high = n; high > 1024; high = n) {
        n = high - 1024;
        if (run(n)) {
          low = n;
          break;
        }
      }
    }
    while (high > 0 && high - low > options.granularity) {
      const std::size_t mid = (low + high) / 2 / options.granularity * options.granularity;
      if (mid <= low) break;
      if (run(mid)) {
        low = mid;
      } else {
        high = mid;
      }
    }
  }
  if (best.voices == 0) {
    std::printf("polyphony period=%u voices=0 (no trial held without an xrun or a step-down)\n",
                period);
  } else {
    std::printf("polyphony period=%u voices=%zu xruns=0 dsp_load=%.1f seconds=%g\n", period,
                best.voices, best.meanLoad, options.seconds);
  }
  std::fflush(stdout);
  return true;
}

}  // namespace bench
