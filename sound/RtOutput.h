#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include <rtaudio/RtAudio.h>

namespace sound::detail {

class DeviceImpl;

// The device's stream to the default playback output through RtAudio: interleaved stereo float,
// the device's preferred rate, a period of at most DeviceImpl::kPeriodFrames frames. Its callback
// renders the device; it never blocks.
class RtOutput {
 public:
  // Opens and starts the default output of the first audio API that works (JACK, PulseAudio,
  // ALSA), after setting the device's rate and period. None when there is no output at all.
  static std::unique_ptr<RtOutput> Open(DeviceImpl* device);
  // Stops the stream (no callback runs afterwards) and closes it.
  ~RtOutput();

  // False once the stream has reported an error (the output was lost): the callback then stops
  // rendering and no further callback will take the render token.
  bool Running() const;

 private:
  RtOutput() = default;
  static std::unique_ptr<RtOutput> TryOpen(DeviceImpl* device, RtAudio::Api api,
                                           RtAudioStreamFlags flags);
  static int Callback(void* out, void* in, unsigned int frames, double streamTime,
                      unsigned int status, void* user);

  std::unique_ptr<RtAudio> audio_;
  DeviceImpl* device_ = nullptr;
  uint32_t errorsAtStart_ = 0;
};

}  // namespace sound::detail
