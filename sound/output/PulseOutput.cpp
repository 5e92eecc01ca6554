#include "sound/output/PulseOutput.h"

#include <pthread.h>
#include <sched.h>

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

namespace sound::detail {
namespace {

constexpr std::size_t kFrameBytes = 2 * sizeof(float);
// How long a server may take to answer a step of the opening.
constexpr int kAnswerMs = 1000;
// How often the stream's thread looks whether its buffer has had a quiet spell.
constexpr pa_usec_t kQuietTickUs = 1000 * 1000;

bool Failed(pa_context_state_t state) {
  return state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED;
}
bool Failed(pa_stream_state_t state) {
  return state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED;
}

// The stream's thread renders: where the system grants it, it runs ahead of ordinary work, as
// a card's interrupt would. Run once, from the main loop, before the stream connects.
void ScheduleRealtime(pa_mainloop_api* api, pa_defer_event* event, void* /*unused*/) {
  sched_param param{};
  param.sched_priority =
      std::min(sched_get_priority_min(SCHED_FIFO) + 19, sched_get_priority_max(SCHED_FIFO));
  pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
  api->defer_free(event);
}

pa_buffer_attr Attributes(uint32_t bufferFrames) {
  pa_buffer_attr attr;
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.tlength = static_cast<uint32_t>(bufferFrames * kFrameBytes);
  // The stream starts once it holds what it was asked to queue (the server's default).
  attr.prebuf = static_cast<uint32_t>(-1);
  // The server asks for at least one period at a time: what a render call makes.
  attr.minreq = static_cast<uint32_t>(Buffering::kPeriodFrames * kFrameBytes);
  attr.fragsize = static_cast<uint32_t>(-1);
  return attr;
}

}  // namespace

std::unique_ptr<PulseOutput> PulseOutput::Open(const RenderTarget& target, uint32_t rate,
                                               uint32_t bufferFrames, bool* unanswered) {
  if (unanswered != nullptr) *unanswered = false;
  if (target.render == nullptr) return nullptr;
  std::unique_ptr<PulseOutput> output(new (std::nothrow) PulseOutput);
  if (output == nullptr) return nullptr;
  output->target_ = target;
  if (!output->Connect(rate, bufferFrames)) {
    if (unanswered != nullptr) *unanswered = output->unanswered_;
    return nullptr;
  }
  return output;
}

template <typename Done>
bool PulseOutput::WaitUntil(Done done, int milliseconds) {
  timedOut_ = false;
  pa_time_event* timer = pa_context_rttime_new(
      context_, pa_rtclock_now() + static_cast<pa_usec_t>(milliseconds) * 1000,
      [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
        auto* output = static_cast<PulseOutput*>(self);
        output->timedOut_ = true;
        pa_threaded_mainloop_signal(output->loop_, 0);
      },
      this);
  if (timer == nullptr) return false;
  bool ok = false;
  for (;;) {
    if (done()) {
      ok = true;
      break;
    }
    if (timedOut_ || Failed(pa_context_get_state(context_))) break;
    pa_threaded_mainloop_wait(loop_);
  }
  pa_threaded_mainloop_get_api(loop_)->time_free(timer);
  if (!ok && timedOut_) unanswered_ = true;
  return ok;
}

PulseOutput::ServerFacts PulseOutput::AskServer(bool sinkRate) {
  // Whether the server is PipeWire's; and, asked for, the default sink's own rate, so the server
  // need not resample (the server's default rate when it names no default sink).
  struct Query {
    PulseOutput* output = nullptr;
    bool done = false;
    std::string sink;
    ServerFacts facts;
  };
  Query query;
  query.output = this;
  pa_operation* op = pa_context_get_server_info(
      context_,
      [](pa_context*, const pa_server_info* info, void* q) {
        auto* asked = static_cast<Query*>(q);
        if (info != nullptr) {
          asked->facts.rate = info->sample_spec.rate;
          if (info->default_sink_name != nullptr) asked->sink = info->default_sink_name;
          // pipewire-pulse names itself "PulseAudio (on PipeWire x.y.z)".
          asked->facts.pipeWire =
              info->server_name != nullptr && std::strstr(info->server_name, "PipeWire") != nullptr;
        }
        asked->done = true;
        pa_threaded_mainloop_signal(asked->output->loop_, 0);
      },
      &query);
  if (op == nullptr) return {};
  const bool answered = WaitUntil([&] { return query.done; }, kAnswerMs);
  if (!answered) pa_operation_cancel(op);
  pa_operation_unref(op);
  if (!answered) return {};
  if (!sinkRate || query.sink.empty()) return query.facts;

  query.done = false;
  op = pa_context_get_sink_info_by_name(
      context_, query.sink.c_str(),
      [](pa_context*, const pa_sink_info* info, int eol, void* q) {
        auto* asked = static_cast<Query*>(q);
        if (eol == 0 && info != nullptr) asked->facts.rate = info->sample_spec.rate;
        if (eol != 0) {
          asked->done = true;
          pa_threaded_mainloop_signal(asked->output->loop_, 0);
        }
      },
      &query);
  if (op == nullptr) return query.facts;
  if (!WaitUntil([&] { return query.done; }, kAnswerMs)) pa_operation_cancel(op);
  pa_operation_unref(op);
  return query.facts;
}

bool PulseOutput::Connect(uint32_t rate, uint32_t bufferFrames) {
  loop_ = pa_threaded_mainloop_new();
  if (loop_ == nullptr) return false;
  pa_threaded_mainloop_set_name(loop_, "larkspin-pulse");
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Larkspin");
  pa_proplist_sets(props, PA_PROP_APPLICATION_ICON_NAME, "larkspin");
  pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "music");
  context_ = pa_context_new_with_proplist(api, "Larkspin", props);
  pa_proplist_free(props);
  if (context_ == nullptr) return false;
  pa_context_set_state_callback(context_, &PulseOutput::OnContextState, this);
  // No autospawn: a server is started by the session, not by a player that looks for one.
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
  api->defer_new(api, &ScheduleRealtime, nullptr);
  if (pa_threaded_mainloop_start(loop_) < 0) return false;

  pa_threaded_mainloop_lock(loop_);
  struct Unlock {
    pa_threaded_mainloop* loop;
    ~Unlock() { pa_threaded_mainloop_unlock(loop); }
  } unlock{loop_};

  if (!WaitUntil([&] { return pa_context_get_state(context_) == PA_CONTEXT_READY; }, kAnswerMs))
    return false;
  const ServerFacts server = AskServer(rate == 0);
  rate_ = rate != 0 ? rate : server.rate;
  if (rate_ == 0) rate_ = 48000;

  pa_sample_spec spec{};
  spec.format = PA_SAMPLE_FLOAT32NE;
  spec.channels = 2;
  spec.rate = rate_;
  pa_channel_map map;
  pa_channel_map_init_stereo(&map);
  stream_ = pa_stream_new(context_, "Playback", &spec, &map);
  if (stream_ == nullptr) return false;
  pa_stream_set_state_callback(stream_, &PulseOutput::OnStreamState, this);
  pa_stream_set_write_callback(stream_, &PulseOutput::OnWrite, this);
  pa_stream_set_underflow_callback(stream_, &PulseOutput::OnUnderflow, this);
  pa_stream_set_latency_update_callback(stream_, &PulseOutput::OnLatencyUpdate, this);
  pa_stream_set_started_callback(stream_, &PulseOutput::OnStarted, this);

  // PipeWire's graph takes a whole quantum from the stream at a time: a buffer of one quantum or
  // less runs dry at its first late cycle, and those gaps come with no underrun notice.
  const uint32_t least =
      server.pipeWire ? Buffering::PipeWireStartFrames(rate_) : 2 * Buffering::kPeriodFrames;
  bufferFrames = std::min(std::max(bufferFrames, least), Buffering::CeilingFrames(rate_));
  // What a step down comes back to: the size a stream starts with on this server (one opened
  // again at a grown size steps down from there).
  const uint32_t usualStart = std::max(Buffering::kStartFrames, least);
  floor_ = std::min(bufferFrames, std::min(usualStart, Buffering::CeilingFrames(rate_)));
  asked_.store(bufferFrames, std::memory_order_relaxed);
  const pa_buffer_attr attr = Attributes(bufferFrames);
  // The buffer is the whole latency (the server sizes the sink's own share inside it), as a
  // client asking for a latency does; timing updates keep the reported latency current.
  const auto flags = static_cast<pa_stream_flags_t>(
      PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_INTERPOLATE_TIMING);
  if (pa_stream_connect_playback(stream_, nullptr, &attr, flags, nullptr, nullptr) < 0)
    return false;
  if (!WaitUntil([&] { return pa_stream_get_state(stream_) == PA_STREAM_READY || Lost(); },
                 kAnswerMs) ||
      Lost())
    return false;
  ReadGranted(stream_);
  quietSinceUs_ = pa_rtclock_now();
  quietTimer_ = pa_context_rttime_new(context_, quietSinceUs_ + kQuietTickUs,
                                      &PulseOutput::OnQuietTick, this);
  return true;
}

PulseOutput::~PulseOutput() {
  if (loop_ == nullptr) return;
  pa_threaded_mainloop_lock(loop_);
  if (quietTimer_ != nullptr) {
    pa_threaded_mainloop_get_api(loop_)->time_free(quietTimer_);
    quietTimer_ = nullptr;
  }
  if (stream_ != nullptr) {
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_write_callback(stream_, nullptr, nullptr);
    pa_stream_set_underflow_callback(stream_, nullptr, nullptr);
    pa_stream_set_latency_update_callback(stream_, nullptr, nullptr);
    pa_stream_set_started_callback(stream_, nullptr, nullptr);
    if (pa_stream_get_state(stream_) == PA_STREAM_READY) pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
  }
  if (context_ != nullptr) {
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
  }
  pa_threaded_mainloop_unlock(loop_);
  // Joins the stream's thread, which only ever waits in its poll: quick whatever the server does.
  pa_threaded_mainloop_stop(loop_);
  pa_threaded_mainloop_free(loop_);
}

void PulseOutput::OnContextState(pa_context* context, void* self) {
  auto* output = static_cast<PulseOutput*>(self);
  if (Failed(pa_context_get_state(context))) output->failed_.store(true, std::memory_order_relaxed);
  pa_threaded_mainloop_signal(output->loop_, 0);
}

void PulseOutput::OnStreamState(pa_stream* stream, void* self) {
  auto* output = static_cast<PulseOutput*>(self);
  if (Failed(pa_stream_get_state(stream))) output->failed_.store(true, std::memory_order_relaxed);
  pa_threaded_mainloop_signal(output->loop_, 0);
}

// Stream thread: the audio callback. Renders straight into the server's shared memory, one
// period per render call; atomics and the target's real-time render, nothing that waits.
void PulseOutput::OnWrite(pa_stream* stream, std::size_t bytes, void* self) {
  auto* output = static_cast<PulseOutput*>(self);
  output->callbacks_.fetch_add(1, std::memory_order_relaxed);
  // A request for most of the buffer, more than the server's usual draw, comes when it had
  // almost nothing left of it: a near miss. The buffer grows now, before the next hiccup of the
  // same kind becomes a gap. The first request after the start, and after a new size lands, is the
  // server filling its own queue or the room just added: not a sign of running low.
  const bool judged = output->started_ && !output->refilling_;
  if (output->started_) output->refilling_ = false;
  const auto requested = static_cast<uint32_t>(bytes / kFrameBytes);
  if (judged) output->leastRequest_ = std::min(output->leastRequest_, requested);
  const bool nearMiss =
      judged && Buffering::NearMiss(requested, output->granted_.load(std::memory_order_relaxed),
                                    output->leastRequest_);
  while (bytes >= kFrameBytes) {
    void* data = nullptr;
    std::size_t size = bytes;
    if (pa_stream_begin_write(stream, &data, &size) < 0 || data == nullptr) return;
    size = std::min(size, bytes);
    size -= size % kFrameBytes;
    if (size == 0) {
      pa_stream_cancel_write(stream);
      return;
    }
    auto* samples = static_cast<float*>(data);
    const auto frames = static_cast<uint32_t>(size / kFrameBytes);
    for (uint32_t done = 0; done < frames;) {
      const uint32_t n = std::min(frames - done, Buffering::kPeriodFrames);
      output->target_.render(output->target_.context, samples + std::size_t{done} * 2, n);
      done += n;
    }
    if (pa_stream_write(stream, data, size, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
    bytes -= size;
  }
  if (nearMiss) {
    output->nearMisses_.fetch_add(1, std::memory_order_relaxed);
    ++output->troubles_;
    output->Grow(stream);
  }
}

// Stream thread: the stream has begun to play (its first buffer is full): from now on a large
// request means the server ran low.
void PulseOutput::OnStarted(pa_stream* /*stream*/, void* self) {
  auto* output = static_cast<PulseOutput*>(self);
  output->started_ = true;
  output->refilling_ = true;
}

// Stream thread: the server ran out of frames. The sound had a gap: it is counted, the target
// told, and the buffer grown so that the next hiccup of the same size passes unheard.
void PulseOutput::OnUnderflow(pa_stream* stream, void* self) {
  auto* output = static_cast<PulseOutput*>(self);
  output->underruns_.fetch_add(1, std::memory_order_relaxed);
  ++output->troubles_;
  if (output->target_.underrun != nullptr) output->target_.underrun(output->target_.context);
  output->Grow(stream);
}

void PulseOutput::Grow(pa_stream* stream) {
  // One growth at a time: the notices of one starved stretch come before the new size lands.
  if (growing_) return;
  const uint32_t asked = asked_.load(std::memory_order_relaxed);
  Resize(stream, Buffering::Grown(asked, rate_));
}

// Stream thread: asks the server for a new target size. False when it is the size already, or the
// request could not be made.
bool PulseOutput::Resize(pa_stream* stream, uint32_t frames) {
  if (frames == asked_.load(std::memory_order_relaxed)) return false;
  const pa_buffer_attr attr = Attributes(frames);
  pa_operation* op = pa_stream_set_buffer_attr(stream, &attr, &PulseOutput::OnBufferSet, this);
  if (op == nullptr) return false;
  pa_operation_unref(op);
  growing_ = true;
  asked_.store(frames, std::memory_order_relaxed);
  return true;
}

// Stream thread, once a second, between the server's requests: whether the buffer has been quiet
// (no underrun, no near miss) for a whole spell at its size, and then one step down. Trouble within
// a spell of a step down means the machine did not hold it: the growth that trouble brings stands,
// and the next step waits twice as long.
void PulseOutput::OnQuietTick(pa_mainloop_api* /*api*/, pa_time_event* event,
                              const struct timeval* /*tv*/, void* self) {
  auto* output = static_cast<PulseOutput*>(self);
  const uint64_t now = pa_rtclock_now();
  const uint64_t spellUs = uint64_t{Buffering::kQuietSpellMs} * 1000 * output->spellFactor_;
  if (output->troubles_ != output->troublesSeen_) {
    output->troublesSeen_ = output->troubles_;
    if (output->shrankAtUs_ != 0 && now - output->shrankAtUs_ < spellUs)
      output->spellFactor_ = std::min(output->spellFactor_ * 2, Buffering::kLongestSpellFactor);
    output->shrankAtUs_ = 0;
    output->quietSinceUs_ = now;
  } else if (output->growing_) {
    output->quietSinceUs_ = now;  // the spell is counted at the size that lands
  } else if (output->shrankAtUs_ != 0 && now - output->shrankAtUs_ >= spellUs) {
    output->shrankAtUs_ = 0;  // the step down held
  }
  const uint32_t asked = output->asked_.load(std::memory_order_relaxed);
  if (!output->growing_ && asked > output->floor_ && now - output->quietSinceUs_ >= spellUs &&
      output->stream_ != nullptr &&
      output->Resize(output->stream_, Buffering::Shrunk(asked, output->floor_))) {
    output->shrankAtUs_ = now;
    output->quietSinceUs_ = now;
  }
  pa_context_rttime_restart(output->context_, event, now + kQuietTickUs);
}

void PulseOutput::OnBufferSet(pa_stream* stream, int /*success*/, void* self) {
  auto* output = static_cast<PulseOutput*>(self);
  output->growing_ = false;
  output->refilling_ = true;
  output->ReadGranted(stream);
}

void PulseOutput::ReadGranted(pa_stream* stream) {
  const pa_buffer_attr* attr = pa_stream_get_buffer_attr(stream);
  if (attr != nullptr)
    granted_.store(static_cast<uint32_t>(attr->tlength / kFrameBytes), std::memory_order_relaxed);
}

// Stream thread, a few times a second: the server's latest timing. What is queued in the stream
// and in the sink together: the time from a render to its sound.
void PulseOutput::OnLatencyUpdate(pa_stream* stream, void* self) {
  auto* output = static_cast<PulseOutput*>(self);
  pa_usec_t usec = 0;
  int negative = 0;
  if (pa_stream_get_latency(stream, &usec, &negative) != 0 || negative != 0) return;
  const uint64_t frames = usec * output->rate_ / 1000000;
  output->latency_.store(static_cast<uint32_t>(std::min<uint64_t>(frames, UINT32_MAX)),
                         std::memory_order_relaxed);
}

}  // namespace sound::detail
