#include "sound/output/RtOutput.h"

#include "sound/output/LibraryNoise.h"

#include <rtaudio/RtAudio.h>

#include <algorithm>
#include <string_view>

namespace sound::detail {
namespace {

// The stream whose callback runs on this thread. RtAudio's error callback carries no context, but
// a running stream reports its errors from its own callback thread, right around the callback;
// errors reported elsewhere (while a stream opens) are seen by the opener through the stream's
// state. A plain pointer in the thread's own storage: no allocation, no lock.
thread_local RtOutput* tStream = nullptr;

void OnStreamError(RtAudioError::Type type, const std::string& text) {
  if (tStream != nullptr) tStream->NoteError(type, text);
}

}  // namespace

void RtOutput::NoteError(RtAudioError::Type type, const std::string& text) {
  if (type == RtAudioError::DEBUG_WARNING) return;
  // An underrun is a warning after which the stream plays on (RtAudio has already prepared the
  // device again); the callback hears of it through its status. Every other error means the
  // server or device failed under the stream.
  if (type == RtAudioError::WARNING &&
      std::string_view(text).find("underrun") != std::string_view::npos)
    return;
  failed_.store(true, std::memory_order_relaxed);
}

// Audio thread: atomics, the target's real-time render, nothing else.
int RtOutput::Callback(void* out, void* /*in*/, unsigned int frames, double /*streamTime*/,
                       unsigned int status, void* user) {
  auto* self = static_cast<RtOutput*>(user);
  tStream = self;
  self->callbacks_.fetch_add(1, std::memory_order_relaxed);
  auto* samples = static_cast<float*>(out);
  if (self->failed_.load(std::memory_order_relaxed)) {
    std::fill(samples, samples + std::size_t{frames} * 2, 0.0f);
    // Abort: a stream whose writes fail would otherwise call back as fast as it fails. Its owner
    // closes it.
    return 2;
  }
  if ((status & RTAUDIO_OUTPUT_UNDERFLOW) != 0) {
    self->underruns_.fetch_add(1, std::memory_order_relaxed);
    if (self->target_.underrun != nullptr) self->target_.underrun(self->target_.context);
  }
  self->target_.render(self->target_.context, samples, frames);
  return 0;
}

bool RtOutput::Lost() const {
  if (failed_.load(std::memory_order_relaxed)) return true;
  // A stream stops by itself only when it failed.
  return audio_ == nullptr || !audio_->isStreamRunning();
}

std::unique_ptr<RtOutput> RtOutput::Open(const RenderTarget& target, uint32_t rate,
                                         uint32_t bufferFrames) {
  if (target.render == nullptr) return nullptr;
  QuietenSoundLibraries();
  // Real-time scheduling of the callback thread where the system grants it; where it does not
  // (no privilege for it), the same output without.
  for (const RtAudioStreamFlags flags :
       {RtAudioStreamFlags{RTAUDIO_SCHEDULE_REALTIME}, RtAudioStreamFlags{0}}) {
    if (auto output = TryOpen(target, rate, bufferFrames, flags)) return output;
  }
  return nullptr;
}

std::unique_ptr<RtOutput> RtOutput::TryOpen(const RenderTarget& target, uint32_t rate,
                                            uint32_t bufferFrames, RtAudioStreamFlags flags) {
  std::unique_ptr<RtOutput> output(new (std::nothrow) RtOutput);
  if (output == nullptr) return nullptr;
  output->target_ = target;
  try {
    output->audio_ = std::make_unique<RtAudio>(RtAudio::LINUX_ALSA);
    RtAudio& audio = *output->audio_;
    audio.showWarnings(false);
    unsigned int asked = rate;
    // Counting and probing devices opens each of them: only the first open, which takes the
    // device's preferred rate, asks. Later opens ask for the rate they need, and a device that
    // cannot give it, or two channels, fails to open.
    if (asked == 0 && audio.getDeviceCount() == 0) return nullptr;
    const unsigned int id = audio.getDefaultOutputDevice();
    if (asked == 0) {
      const RtAudio::DeviceInfo info = audio.getDeviceInfo(id);
      if (!info.probed || info.outputChannels < 2) return nullptr;
      asked = info.preferredSampleRate != 0 ? info.preferredSampleRate : 48000;
    }
    RtAudio::StreamParameters parameters;
    parameters.deviceId = id;
    parameters.nChannels = 2;
    unsigned int period = Buffering::kPeriodFrames;
    RtAudio::StreamOptions options;
    options.streamName = "Larkspin";
    // ALSA queues this many periods.
    options.numberOfBuffers = std::max(2u, bufferFrames / Buffering::kPeriodFrames);
    options.flags = flags;
    audio.openStream(&parameters, nullptr, RTAUDIO_FLOAT32, asked, &period, &RtOutput::Callback,
                     output.get(), &options, &OnStreamError);
    if (!audio.isStreamOpen()) return nullptr;
    // A device may open at another rate than the one asked for; the caller's buffers would then
    // play at the wrong pitch.
    if (rate != 0 && audio.getStreamSampleRate() != rate) {
      audio.closeStream();
      return nullptr;
    }
    output->rate_ = audio.getStreamSampleRate();
    output->period_ = period;
    output->bufferFrames_ = static_cast<uint32_t>(period * options.numberOfBuffers);
    // What RtAudio reports, else the buffer the device was opened with.
    output->latencyFrames_ = static_cast<uint32_t>(audio.getStreamLatency());
    if (output->latencyFrames_ == 0) output->latencyFrames_ = output->bufferFrames_;
    audio.startStream();
    if (!audio.isStreamRunning() || output->Lost()) {
      if (audio.isStreamRunning()) audio.abortStream();
      if (audio.isStreamOpen()) audio.closeStream();
      return nullptr;
    }
    return output;
  } catch (const RtAudioError&) {
    return nullptr;
  } catch (const std::exception&) {
    return nullptr;
  }
}

RtOutput::~RtOutput() {
  if (audio_ == nullptr) return;
  try {
    // abortStream drops what is queued instead of waiting for it to play: it does not wait on a
    // sound server that is gone.
    if (audio_->isStreamRunning()) audio_->abortStream();
  } catch (const std::exception&) {
  }
  try {
    if (audio_->isStreamOpen()) audio_->closeStream();
  } catch (const std::exception&) {
  }
  try {
    audio_.reset();
  } catch (...) {
  }
}

}  // namespace sound::detail
