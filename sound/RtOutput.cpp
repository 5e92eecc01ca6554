#include "sound/RtOutput.h"

#include <fcntl.h>
#include <unistd.h>

#include <rtaudio/RtAudio.h>

#include <algorithm>
#include <vector>

#include "sound/DeviceImpl.h"
#include "sound/SoundDevice.h"

namespace sound::detail {
namespace {

// RtAudio's error callback carries no context; errors of any stream count here, and a stream that
// sees the count rise after it started takes its output as lost.
std::atomic<uint32_t> gStreamErrors{0};

void OnStreamError(RtAudioError::Type type, const std::string& /*text*/) {
  if (type == RtAudioError::DEBUG_WARNING) return;
  gStreamErrors.fetch_add(1, std::memory_order_relaxed);
}

// While the APIs are tried, the libraries below RtAudio (JACK's client, ALSA) print their own
// complaints about missing servers and devices to stderr; a program with no output says nothing.
class QuietStderr {
 public:
  QuietStderr() {
    saved_ = dup(STDERR_FILENO);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved_ >= 0 && null >= 0) dup2(null, STDERR_FILENO);
    if (null >= 0) close(null);
  }
  ~QuietStderr() {
    if (saved_ >= 0) {
      dup2(saved_, STDERR_FILENO);
      close(saved_);
    }
  }
  QuietStderr(const QuietStderr&) = delete;
  QuietStderr& operator=(const QuietStderr&) = delete;

 private:
  int saved_ = -1;
};

}  // namespace

int RtOutput::Callback(void* out, void* /*in*/, unsigned int frames, double /*streamTime*/,
                       unsigned int /*status*/, void* user) {
  auto* self = static_cast<RtOutput*>(user);
  auto* samples = static_cast<float*>(out);
  if (!self->Running()) {
    std::fill(samples, samples + std::size_t{frames} * 2, 0.0f);
    return 2;  // abort: the output is gone
  }
  self->device_->Render(samples, frames);
  return 0;
}

bool RtOutput::Running() const {
  return gStreamErrors.load(std::memory_order_relaxed) == errorsAtStart_;
}

std::unique_ptr<RtOutput> RtOutput::Open(DeviceImpl* device) {
  QuietStderr quiet;
  std::vector<RtAudio::Api> compiled;
  RtAudio::getCompiledApi(compiled);
  const RtAudio::Api order[] = {RtAudio::UNIX_JACK, RtAudio::LINUX_PULSE, RtAudio::LINUX_ALSA};
  for (const RtAudio::Api api : order) {
    if (std::find(compiled.begin(), compiled.end(), api) == compiled.end()) continue;
    // Real-time scheduling of the callback thread where the system grants it; where it does not
    // (no privilege for it), the same output without.
    for (const RtAudioStreamFlags flags : {RtAudioStreamFlags{RTAUDIO_SCHEDULE_REALTIME},
                                           RtAudioStreamFlags{0}}) {
      if (auto output = TryOpen(device, api, flags)) return output;
    }
  }
  return nullptr;
}

std::unique_ptr<RtOutput> RtOutput::TryOpen(DeviceImpl* device, RtAudio::Api api,
                                            RtAudioStreamFlags flags) {
  std::unique_ptr<RtOutput> output(new (std::nothrow) RtOutput);
  if (output == nullptr) return nullptr;
  output->device_ = device;
  try {
    output->audio_ = std::make_unique<RtAudio>(api);
    RtAudio& audio = *output->audio_;
    audio.showWarnings(false);
    if (audio.getDeviceCount() == 0) return nullptr;
    const unsigned int id = audio.getDefaultOutputDevice();
    const RtAudio::DeviceInfo info = audio.getDeviceInfo(id);
    if (!info.probed || info.outputChannels < 2) return nullptr;
    unsigned int rate = info.preferredSampleRate != 0 ? info.preferredSampleRate : 48000;
    RtAudio::StreamParameters parameters;
    parameters.deviceId = id;
    parameters.nChannels = 2;
    unsigned int period = DeviceImpl::kPeriodFrames;
    RtAudio::StreamOptions options;
    options.streamName = "Larkspin";
    // Four periods queued (about 21 ms at 48 kHz): short enough to play at once, long enough
    // that a busy machine does not starve the output.
    options.numberOfBuffers = 4;
    options.flags = flags;
    output->errorsAtStart_ = gStreamErrors.load(std::memory_order_relaxed);
    audio.openStream(&parameters, nullptr, RTAUDIO_FLOAT32, rate, &period, &RtOutput::Callback,
                     output.get(), &options, &OnStreamError);
    if (!audio.isStreamOpen()) return nullptr;
    rate = audio.getStreamSampleRate();
    device->sampleRate = rate;
    device->periodFrames = std::min(period, DeviceImpl::kPeriodFrames);
    audio.startStream();
    if (!audio.isStreamRunning() || !output->Running()) {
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
  QuietStderr quiet;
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
