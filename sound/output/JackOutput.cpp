#include "sound/output/JackOutput.h"

#include "sound/output/JackClients.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <thread>

namespace sound {

namespace {
std::atomic<JackClientHook*> jackClientHook{nullptr};
}  // namespace

void SetJackClientHook(JackClientHook* hook) {
  jackClientHook.store(hook, std::memory_order_release);
}

}  // namespace sound

namespace sound::detail {
namespace {

// Frames rendered at once on the process thread: a period of up to this many is one render call.
constexpr std::size_t kRenderFrames = 8192;

// The render gate: the process thread holds it while it renders; once detached it never renders
// again.
constexpr int kOpen = 0;
constexpr int kRendering = 1;
constexpr int kDetached = 2;

}  // namespace

struct JackOutput::Client {
  jack_client_t* handle = nullptr;
  jack_port_t* ports[2] = {nullptr, nullptr};
  jack_port_t* clickPorts[2] = {nullptr, nullptr};  // the metronome's own, "click out 0" and 1
  RenderTarget target;
  JackClientHook* hook = nullptr;  // attached before activation, detached before close
  // Interleaved frames the target renders into, made before the client is activated. A period
  // longer than it is rendered in parts.
  std::vector<float> interleaved = std::vector<float>(kRenderFrames * 2, 0.0f);
  std::vector<float> clickInterleaved = std::vector<float>(kRenderFrames * 2, 0.0f);
  std::atomic<int> gate{kOpen};
  std::atomic<uint32_t> period{0};
  std::atomic<uint32_t> playbackLatency{0};  // the port's, as the process thread last read it
  std::atomic<bool> xrun{false};
  std::atomic<bool> shutDown{false};
  std::atomic<uint64_t> callbacks{0};
  std::atomic<uint64_t> underruns{0};

  static int Process(jack_nframes_t frames, void* context);
  static int Xrun(void* context);
  static int BufferSize(jack_nframes_t frames, void* context);
  static void ShutDown(jack_status_t code, const char* reason, void* context);
};

// Process thread: atomics, the target's real-time render into memory made at open, copies. The
// gate is taken with a compare-and-swap, never waited for: a detached client plays silence.
int JackOutput::Client::Process(jack_nframes_t frames, void* context) {
  auto* self = static_cast<Client*>(context);
  self->callbacks.fetch_add(1, std::memory_order_relaxed);
  // The port's latency as the server has it now: a read of the port's figures, which on this
  // thread never waits for a change of the graph to settle (on any other thread the library may
  // sleep until it does, for seconds while the server goes away).
  jack_latency_range_t latency{0, 0};
  jack_port_get_latency_range(self->ports[0], JackPlaybackLatency, &latency);
  self->playbackLatency.store(latency.max, std::memory_order_relaxed);
  auto* left = static_cast<float*>(jack_port_get_buffer(self->ports[0], frames));
  auto* right = static_cast<float*>(jack_port_get_buffer(self->ports[1], frames));
  auto* clickLeft = static_cast<float*>(jack_port_get_buffer(self->clickPorts[0], frames));
  auto* clickRight = static_cast<float*>(jack_port_get_buffer(self->clickPorts[1], frames));
  int open = kOpen;
  if (!self->gate.compare_exchange_strong(open, kRendering, std::memory_order_acquire)) {
    std::fill(left, left + frames, 0.0f);
    std::fill(right, right + frames, 0.0f);
    std::fill(clickLeft, clickLeft + frames, 0.0f);
    std::fill(clickRight, clickRight + frames, 0.0f);
    return 0;
  }
  const RenderTarget& target = self->target;
  if (self->xrun.exchange(false, std::memory_order_relaxed)) {
    self->underruns.fetch_add(1, std::memory_order_relaxed);
    if (target.underrun != nullptr) target.underrun(target.context);
  }
  float* interleaved = self->interleaved.data();
  if (self->hook != nullptr) self->hook->CycleBegin(frames);
  float* click = self->clickInterleaved.data();
  for (jack_nframes_t done = 0; done < frames;) {
    const auto part = static_cast<uint32_t>(std::min<std::size_t>(frames - done, kRenderFrames));
    if (target.renderApart != nullptr) {
      target.renderApart(target.context, interleaved, click, part);
    } else {
      target.render(target.context, interleaved, part);
      std::fill(click, click + std::size_t{part} * 2, 0.0f);
    }
    for (uint32_t i = 0; i < part; ++i) {
      left[done + i] = interleaved[2 * i];
      right[done + i] = interleaved[2 * i + 1];
      clickLeft[done + i] = click[2 * i];
      clickRight[done + i] = click[2 * i + 1];
    }
    done += part;
  }
  if (self->hook != nullptr) self->hook->CycleEnd();
  self->gate.store(kOpen, std::memory_order_release);
  return 0;
}

// Process thread, between periods: a flag for the next period.
int JackOutput::Client::Xrun(void* context) {
  static_cast<Client*>(context)->xrun.store(true, std::memory_order_relaxed);
  return 0;
}

int JackOutput::Client::BufferSize(jack_nframes_t frames, void* context) {
  static_cast<Client*>(context)->period.store(frames, std::memory_order_relaxed);
  return 0;
}

// Notification thread: the server is gone. The owner sees Lost, drops this output and opens
// another once a server answers.
void JackOutput::Client::ShutDown(jack_status_t, const char*, void* context) {
  auto* self = static_cast<Client*>(context);
  if (self->hook != nullptr) self->hook->ServerGone();
  JackClients::ServerGone();
  self->shutDown.store(true, std::memory_order_release);
}

std::unique_ptr<JackOutput> JackOutput::Open(const RenderTarget& target, uint32_t rate) {
  if (target.render == nullptr) return nullptr;
  std::unique_ptr<JackOutput> output(new (std::nothrow) JackOutput);
  if (output == nullptr) return nullptr;
  if (!output->Start(target, rate)) return nullptr;  // the destructor closes what was opened
  return output;
}

bool JackOutput::Start(const RenderTarget& target, uint32_t rate) {
  client_ = new (std::nothrow) Client;
  if (client_ == nullptr) return false;
  Client& c = *client_;
  c.target = target;
  {
    const std::lock_guard<std::mutex> lock(JackClients::Lock());
    // Clients of a server that went away are still closing: the next try opens.
    if (!JackClients::MayOpen()) return false;
    c.handle = jack_client_open("Larkspin", JackNoStartServer, nullptr);
    if (c.handle == nullptr) return false;
    JackClients::Hold();
  }
  rate_ = jack_get_sample_rate(c.handle);
  // The caller's buffers would play at the wrong pitch at another rate than the one it needs.
  if (rate != 0 && rate_ != rate) return false;
  c.period.store(jack_get_buffer_size(c.handle), std::memory_order_relaxed);
  c.ports[0] =
      jack_port_register(c.handle, "outport 0", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
  c.ports[1] =
      jack_port_register(c.handle, "outport 1", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
  c.clickPorts[0] =
      jack_port_register(c.handle, "click out 0", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
  c.clickPorts[1] =
      jack_port_register(c.handle, "click out 1", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
  if (c.ports[0] == nullptr || c.ports[1] == nullptr || c.clickPorts[0] == nullptr ||
      c.clickPorts[1] == nullptr)
    return false;
  if (jack_set_process_callback(c.handle, &Client::Process, &c) != 0 ||
      jack_set_xrun_callback(c.handle, &Client::Xrun, &c) != 0 ||
      jack_set_buffer_size_callback(c.handle, &Client::BufferSize, &c) != 0)
    return false;
  jack_on_info_shutdown(c.handle, &Client::ShutDown, &c);
  c.hook = jackClientHook.load(std::memory_order_acquire);
  if (c.hook != nullptr) c.hook->Attach(c.handle);
  if (jack_activate(c.handle) != 0) return false;

  // To the first two physical playback ports, as a stereo output is heard; a server without any
  // still runs the client (a patchbay may wire it).
  if (const char** playback = jack_get_ports(c.handle, nullptr, JACK_DEFAULT_AUDIO_TYPE,
                                             JackPortIsPhysical | JackPortIsInput)) {
    // The metronome's ports go where the main output goes, until the user wires them elsewhere
    // (headphones only, say).
    for (int i = 0; i < 2 && playback[i] != nullptr; ++i) {
      jack_connect(c.handle, jack_port_name(c.ports[i]), playback[i]);
      jack_connect(c.handle, jack_port_name(c.clickPorts[i]), playback[i]);
    }
    jack_free(playback);
  }
  return !Lost();
}

JackOutput::~JackOutput() {
  if (client_ == nullptr) return;
  if (client_->handle == nullptr) {
    delete client_;
    return;
  }
  if (!Lost()) {
    const std::lock_guard<std::mutex> lock(JackClients::Lock());
    jack_deactivate(client_->handle);  // the process thread has stopped once this returns
    if (client_->hook != nullptr) client_->hook->Detach();
    jack_client_close(client_->handle);
    JackClients::Release();
    delete client_;
    return;
  }
  // Lost: the process thread waits on a server that is gone. The gate is shut between two of its
  // renders (a render takes a fraction of a period; the wait is bounded) and the render target is
  // let go; then the client is closed, which ends that thread, before any new client opens.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (int open = kOpen;
       !client_->gate.compare_exchange_weak(open, kDetached, std::memory_order_acquire);
       open = kOpen) {
    if (std::chrono::steady_clock::now() >= until) {
      // A render stuck: its target and the client stay as they are, and the library frees the
      // client at the next opening; nothing of ours touches it again.
      const std::lock_guard<std::mutex> lock(JackClients::Lock());
      JackClients::Release();
      return;
    }
    std::this_thread::yield();
  }
  client_->target = RenderTarget{};
  if (client_->hook != nullptr) client_->hook->Detach();
  const std::lock_guard<std::mutex> lock(JackClients::Lock());
  jack_client_close(client_->handle);
  JackClients::Release();
  delete client_;
}

uint32_t JackOutput::Period() const {
  return client_->period.load(std::memory_order_relaxed);
}

// The latency the server reports from the port to the speaker, at least the period the client
// renders ahead. Read by the process thread every cycle, never kept from the opening: the server
// computes it once the connections are made (it may not have when jack_connect returns, on a busy
// machine), and again whenever the port is wired elsewhere.
uint32_t JackOutput::LatencyFrames() const {
  return std::max(client_->playbackLatency.load(std::memory_order_relaxed),
                  client_->period.load(std::memory_order_relaxed));
}

bool JackOutput::Lost() const {
  return client_->shutDown.load(std::memory_order_acquire);
}

uint64_t JackOutput::Callbacks() const {
  return client_->callbacks.load(std::memory_order_relaxed);
}

uint64_t JackOutput::Underruns() const {
  return client_->underruns.load(std::memory_order_relaxed);
}

}  // namespace sound::detail
