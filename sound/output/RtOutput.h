#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <rtaudio/RtAudio.h>

#include "sound/output/Output.h"

namespace sound::detail {

// A stream to the default playback device of ALSA through RtAudio: interleaved stereo float, in
// periods of Buffering::kPeriodFrames frames, as many as the buffer asked for. RtAudio reports the
// underruns ALSA sees, and the owner opens the stream again with more.
class RtOutput final : public Output {
 public:
  // Opens and starts the default ALSA output at `rate` (0: the device's preferred rate). None
  // when it does not open at that rate.
  static std::unique_ptr<RtOutput> Open(const RenderTarget& target, uint32_t rate,
                                        uint32_t bufferFrames);

  // Stops the stream (no callback runs afterwards) and closes it. May block on a lost server.
  ~RtOutput() override;
  RtOutput(const RtOutput&) = delete;
  RtOutput& operator=(const RtOutput&) = delete;

  OutputApi Api() const override { return OutputApi::Alsa; }
  uint32_t Rate() const override { return rate_; }
  uint32_t Period() const override { return period_; }
  uint32_t BufferFrames() const override { return bufferFrames_; }
  uint32_t LatencyFrames() const override { return latencyFrames_; }
  // True once the stream has failed (an error other than an underrun, or the stream stopped
  // without being told to): the callback then plays silence and no longer calls the target.
  bool Lost() const override;
  uint64_t Callbacks() const override { return callbacks_.load(std::memory_order_relaxed); }
  uint64_t Underruns() const override { return underruns_.load(std::memory_order_relaxed); }
  // Audio thread: an error the stream reported (RtAudio's error callback).
  void NoteError(RtAudioError::Type type, const std::string& text);

 private:
  RtOutput() = default;
  static std::unique_ptr<RtOutput> TryOpen(const RenderTarget& target, uint32_t rate,
                                           uint32_t bufferFrames, RtAudioStreamFlags flags);
  static int Callback(void* out, void* in, unsigned int frames, double streamTime,
                      unsigned int status, void* user);

  std::unique_ptr<RtAudio> audio_;
  RenderTarget target_;
  uint32_t rate_ = 0;
  uint32_t period_ = 0;
  uint32_t bufferFrames_ = 0;
  uint32_t latencyFrames_ = 0;
  std::atomic<bool> failed_{false};
  std::atomic<uint64_t> callbacks_{0};
  std::atomic<uint64_t> underruns_{0};
};

}  // namespace sound::detail
