#include "bench/PolyphonyBench.h"

#include <jack/jack.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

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

struct Trial {
  std::size_t voices = 0;
  uint64_t xruns = 0;
  bool steppedDown = false;
  double meanLoad = 0.0;
  double maxLoad = 0.0;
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
Trial RunTrial(sound::SoundDevice& device, Pool& pool, const ServerWatch& watch, std::size_t n,
               double seconds) {
  Trial t;
  t.voices = n;
  pool.PlayFirst(n);
  const auto settleUntil = Clock::now() + 20s;
  std::this_thread::sleep_for(1s);
  while (SteppedDown(device) && Clock::now() < settleUntil) std::this_thread::sleep_for(100ms);
  const uint64_t xrunsBefore = watch.Xruns();
  const uint64_t underrunsBefore = device.Status().underruns;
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
  t.meanLoad = loads > 0 ? loadSum / loads : 0.0;
  return t;
}

void Print(const Trial& t, uint32_t period, double seconds) {
  std::printf(
      "  trial period=%u voices=%zu xruns=%llu stepped_down=%d dsp_load=%.1f max_dsp_load=%.1f "
      "seconds=%g\n",
      period, t.voices, static_cast<unsigned long long>(t.xruns), t.steppedDown ? 1 : 0, t.meanLoad,
      t.maxLoad, seconds);
  std::fflush(stdout);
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
  voices.PlayFirst(0);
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
  std::fflush(stdout);
}

bool RunPolyphony(const PolyphonyOptions& options, const std::vector<Sample>& /*samples*/,
                  const std::vector<VoiceSpec>& pool) {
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
      const Trial t = RunTrial(*device, voices, watch, n, options.seconds);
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
      std::fflush(stdout);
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
