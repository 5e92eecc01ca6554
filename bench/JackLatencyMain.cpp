// larkspin-jack-latency: on a JACK server, how many frames pass from the moment PLAY reaches the
// sound device to the first sound on the program's output ports, and the latency the server
// reports for those ports. A probe client of its own records the program's ports in the same
// process cycle as the program renders, and reads the server's frame clock at the PLAY.
//
//   LARKSPIN_JACK_PERIOD=128 scripts/with-jack.sh build/bench/larkspin-jack-latency [--trials N]
#include <jack/jack.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/ToneLoop.h"
#include "sound/surface/SoundBuffer.h"
#include "sound/surface/SoundDevice.h"

namespace {

struct Probe {
  jack_client_t* client = nullptr;
  jack_port_t* in[2] = {nullptr, nullptr};
  // Frame time of the first non-zero sample since armed; 0 while none.
  std::atomic<jack_nframes_t> firstSound{0};
  std::atomic<bool> armed{false};
  std::atomic<bool> silent{true};  // the last cycle was all zeros

  static int Process(jack_nframes_t frames, void* self) {
    auto* probe = static_cast<Probe*>(self);
    const jack_nframes_t start = jack_last_frame_time(probe->client);
    bool anything = false;
    for (jack_port_t* port : probe->in) {
      const auto* samples = static_cast<const float*>(jack_port_get_buffer(port, frames));
      for (jack_nframes_t i = 0; i < frames; ++i) {
        if (samples[i] == 0.0f) continue;
        anything = true;
        if (probe->armed.load(std::memory_order_relaxed) &&
            probe->firstSound.load(std::memory_order_relaxed) == 0) {
          probe->firstSound.store(start + i, std::memory_order_relaxed);
        }
        break;
      }
    }
    probe->silent.store(!anything, std::memory_order_relaxed);
    return 0;
  }
};

}  // namespace

int main(int argc, char** argv) {
  int trials = 20;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--trials") == 0 && i + 1 < argc) {
      trials = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: larkspin-jack-latency [--trials N]\n");
      return 2;
    }
  }
  sound::SoundDevice* device = nullptr;
  if (sound::SoundDevice::Create(&device) != sound::DS_OK || !device->HasOutput() ||
      device->Status().api != "JACK") {
    std::fprintf(stderr,
                 "the sound device found no JACK output: run through scripts/with-jack.sh\n");
    return 1;
  }
  Probe probe;
  probe.client = jack_client_open("latency-probe", JackNoStartServer, nullptr);
  if (probe.client == nullptr) {
    std::fprintf(stderr, "the probe could not reach the JACK server\n");
    return 1;
  }
  probe.in[0] =
      jack_port_register(probe.client, "in_1", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
  probe.in[1] =
      jack_port_register(probe.client, "in_2", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
  jack_set_process_callback(probe.client, &Probe::Process, &probe);
  jack_activate(probe.client);
  const char** ours =
      jack_get_ports(probe.client, "^Larkspin:", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput);
  if (ours == nullptr || ours[0] == nullptr || ours[1] == nullptr) {
    std::fprintf(stderr, "the program's JACK ports were not found\n");
    return 1;
  }
  jack_connect(probe.client, ours[0], jack_port_name(probe.in[0]));
  jack_connect(probe.client, ours[1], jack_port_name(probe.in[1]));
  jack_latency_range_t range{};
  jack_port_get_latency_range(jack_port_by_name(probe.client, ours[0]), JackPlaybackLatency,
                              &range);
  jack_free(ours);

  // A looped 1 kHz tone that starts at its peak, so the first frame of the fade-in sounds.
  sound::SoundBuffer* buffer = bench::MakeToneLoop(device, 48000, 0.5, M_PI / 2);
  if (buffer == nullptr) return 1;

  const jack_nframes_t period = jack_get_buffer_size(probe.client);
  std::vector<double> latencies;
  for (int t = 0; t < trials; ++t) {
    // Wait for silence, then a random moment within a period.
    while (!probe.silent.load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::this_thread::sleep_for(std::chrono::microseconds(3000 + (t * 7919) % 5000));
    probe.firstSound = 0;
    probe.armed = true;
    const jack_nframes_t played = jack_frame_time(probe.client);
    buffer->SetCurrentPosition(0);
    buffer->Play(0, 0, sound::DSBPLAY_LOOPING);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (probe.firstSound.load() == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    probe.armed = false;
    const jack_nframes_t heard = probe.firstSound.load();
    buffer->Stop();
    if (heard == 0) {
      std::fprintf(stderr, "trial %d: no sound within 2 s\n", t);
      continue;
    }
    latencies.push_back(static_cast<double>(static_cast<int32_t>(heard - played)));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  const sound::OutputStatus status = device->Status();
  buffer->Release();
  jack_deactivate(probe.client);
  jack_client_close(probe.client);
  device->Release();
  if (latencies.empty()) return 1;
  std::sort(latencies.begin(), latencies.end());
  const double rate = status.rate > 0 ? status.rate : 48000.0;
  std::printf(
      "jack period=%u rate=%.0f trials=%zu play_to_port_frames min=%.0f median=%.0f "
      "max=%.0f (max %.2f ms) port_latency_frames=%u-%u program_buffer_frames=0\n",
      period, rate, latencies.size(), latencies.front(), latencies[latencies.size() / 2],
      latencies.back(), 1000.0 * latencies.back() / rate, range.min, range.max);
  return 0;
}
