#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "sound/output/Output.h"

struct pa_threaded_mainloop;
struct pa_context;
struct pa_stream;
struct pa_mainloop_api;
struct pa_time_event;
struct timeval;

namespace sound::detail {

// A playback stream on the default sink of a PulseAudio server (or PipeWire's, through
// pipewire-pulse), asynchronous: the server asks for frames and the stream's own thread renders
// them, so every underrun the server sees comes back as a notice. After each underrun, and after
// each near miss (the server asking for nearly all of the buffer at once), the stream asks the
// server for twice the buffer, up to the ceiling (Buffering), in place and without a break in the
// sound. On PipeWire it starts above the graph's quantum.
//
// Threads: Open, the destructor and the getters run on the owner's thread; the render, the
// underrun notices and the growth run on the stream's thread (libpulse's threaded main loop),
// which never takes a lock of ours and never waits on the owner.
class PulseOutput final : public Output {
 public:
  // Connects to the server (the one libpulse finds: $PULSE_SERVER, else the user's runtime
  // folder) and opens the stream at `rate` (0: the default sink's rate), `bufferFrames` queued.
  // None when there is no server, it does not answer within a second, or it refuses the stream;
  // *unanswered (when given) then says whether a server was there but did not answer in time (a
  // frozen or overloaded one).
  static std::unique_ptr<PulseOutput> Open(const RenderTarget& target, uint32_t rate,
                                           uint32_t bufferFrames, bool* unanswered = nullptr);

  // Stops the stream's thread (no render runs afterwards) and disconnects. Never waits on the
  // server: a server that stopped answering is simply left.
  ~PulseOutput() override;
  PulseOutput(const PulseOutput&) = delete;
  PulseOutput& operator=(const PulseOutput&) = delete;

  OutputApi Api() const override { return OutputApi::Pulse; }
  uint32_t Rate() const override { return rate_; }
  uint32_t Period() const override { return Buffering::kPeriodFrames; }
  uint32_t BufferFrames() const override { return asked_.load(std::memory_order_relaxed); }
  // The latency the server reports (the stream's queue and the sink's together), once it has;
  // until then what the stream's queue was granted.
  uint32_t LatencyFrames() const override {
    const uint32_t reported = latency_.load(std::memory_order_relaxed);
    return reported != 0 ? reported : granted_.load(std::memory_order_relaxed);
  }
  bool Lost() const override { return failed_.load(std::memory_order_relaxed); }
  uint64_t Callbacks() const override { return callbacks_.load(std::memory_order_relaxed); }
  uint64_t Underruns() const override { return underruns_.load(std::memory_order_relaxed); }
  bool AdaptsInPlace() const override { return true; }

 private:
  PulseOutput() = default;
  bool Connect(uint32_t rate, uint32_t bufferFrames);
  // Waits (the main loop's lock held) until `done` says so, the server fails or the time is up.
  template <typename Done>
  bool WaitUntil(Done done, int milliseconds);
  struct ServerFacts {
    uint32_t rate = 0;  // the default sink's, else the server's default; 0 when unknown
    bool pipeWire = false;
  };
  // sinkRate: also ask for the default sink's rate (one more round trip).
  ServerFacts AskServer(bool sinkRate);

  static void OnContextState(pa_context* context, void* self);
  static void OnStreamState(pa_stream* stream, void* self);
  static void OnWrite(pa_stream* stream, std::size_t bytes, void* self);
  static void OnUnderflow(pa_stream* stream, void* self);
  static void OnBufferSet(pa_stream* stream, int success, void* self);
  static void OnLatencyUpdate(pa_stream* stream, void* self);
  static void OnStarted(pa_stream* stream, void* self);
  static void OnQuietTick(pa_mainloop_api* api, pa_time_event* event, const struct timeval* tv,
                          void* self);
  void Grow(pa_stream* stream);
  bool Resize(pa_stream* stream, uint32_t frames);
  void ReadGranted(pa_stream* stream);

  RenderTarget target_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  uint32_t rate_ = 0;
  bool timedOut_ = false;    // under the main loop's lock
  bool unanswered_ = false;  // a wait of the opening ran out of time (under the lock)
  bool growing_ = false;     // stream thread: a new buffer size is on its way to the server
  bool started_ = false;     // stream thread: the stream plays (its first buffer was filled)
  bool refilling_ = false;   // stream thread: the next request refills the start or a new size
  // Stream thread: the least the server has asked for at once since the stream started, the
  // size of its usual draw.
  uint32_t leastRequest_ = UINT32_MAX;
  // Stream thread: the step-down's bookkeeping, looked at once a second by the quiet timer.
  // Underruns and near misses so far (troubles_) and as the timer last saw them; when the
  // current quiet spell began, and when the last step down was made (0: none waiting to be
  // judged); how many quiet spells the next step needs; the size the stream started from.
  uint64_t troubles_ = 0;
  uint64_t troublesSeen_ = 0;
  uint64_t quietSinceUs_ = 0;
  uint64_t shrankAtUs_ = 0;
  uint32_t spellFactor_ = 1;
  uint32_t floor_ = 0;
  pa_time_event* quietTimer_ = nullptr;
  std::atomic<bool> failed_{false};
  std::atomic<uint32_t> asked_{0};
  std::atomic<uint32_t> granted_{0};
  std::atomic<uint32_t> latency_{0};
  std::atomic<uint64_t> callbacks_{0};
  std::atomic<uint64_t> underruns_{0};
  std::atomic<uint64_t> nearMisses_{0};
};

}  // namespace sound::detail
