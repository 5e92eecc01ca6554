#include "sound/output/Output.h"

#include <rtaudio/RtAudio.h>

#include <algorithm>

#include "sound/output/JackOutput.h"
#include "sound/output/LibraryNoise.h"
#include "sound/output/PulseOutput.h"
#include "sound/output/RtOutput.h"

namespace sound::detail {

const char* ApiName(OutputApi api) {
  switch (api) {
    case OutputApi::Jack:
      return "JACK";
    case OutputApi::Pulse:
      return "PulseAudio";
    case OutputApi::Alsa:
      return "ALSA";
  }
  return "?";
}

std::vector<OutputApi> StartupOrder() {
  std::vector<RtAudio::Api> compiled;
  RtAudio::getCompiledApi(compiled);
  std::vector<OutputApi> order{OutputApi::Jack, OutputApi::Pulse};
  if (std::find(compiled.begin(), compiled.end(), RtAudio::LINUX_ALSA) != compiled.end())
    order.push_back(OutputApi::Alsa);
  return order;
}

uint32_t Buffering::CeilingFrames(uint32_t rate) {
  const uint64_t frames = uint64_t{rate} * kCeilingMs / 1000;
  const uint64_t periods = std::max<uint64_t>(frames / kPeriodFrames, kStartFrames / kPeriodFrames);
  return static_cast<uint32_t>(periods * kPeriodFrames);
}

uint32_t Buffering::Grown(uint32_t frames, uint32_t rate) {
  const uint32_t ceiling = CeilingFrames(rate);
  if (frames >= ceiling) return frames;
  return static_cast<uint32_t>(std::min<uint64_t>(uint64_t{frames} * 2, ceiling));
}

std::unique_ptr<Output> OpenOutput(const RenderTarget& target, uint32_t rate,
                                   const std::vector<OutputApi>& apis, uint32_t bufferFrames) {
  QuietenSoundLibraries();
  for (const OutputApi api : apis) {
    std::unique_ptr<Output> output;
    if (api == OutputApi::Jack) {
      output = JackOutput::Open(target, rate);
    } else if (api == OutputApi::Pulse) {
      bool unanswered = false;
      output = PulseOutput::Open(target, rate, bufferFrames, &unanswered);
      // A PulseAudio server that is there but does not answer (frozen, overloaded) is tried again
      // at the next round rather than passed over for ALSA: ALSA's default device is then that
      // server's plugin, which waits on it without a time limit, and an output that did come up
      // through it would be the plugin's fixed buffer in place of the server's own stream.
      if (output == nullptr && unanswered) return nullptr;
    } else {
      output = RtOutput::Open(target, rate, bufferFrames);
    }
    if (output != nullptr) return output;
  }
  return nullptr;
}

}  // namespace sound::detail
