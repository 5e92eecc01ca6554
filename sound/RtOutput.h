#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include <rtaudio/RtAudio.h>

namespace sound::detail {

// What an output plays: render fills interleaved stereo float frames; underrun is told of each
// underrun the output reports. Both run on the audio thread and must be real-time safe.
struct RenderTarget {
  void (*render)(void* context, float* interleavedStereo, uint32_t frames) = nullptr;
  void (*underrun)(void* context) = nullptr;
  void* context = nullptr;
  // Kept alive as long as the output (the context may live in it).
  std::shared_ptr<void> owner;
};

// One stream to the default playback output of an audio API through RtAudio: interleaved stereo
// float, a period of about kPeriodFrames frames, four periods queued. Its callback calls the
// target's render function and never blocks. Underruns are counted and survived: the stream plays
// on. A stream that fails (its server or device gone) stops calling the target and reports Lost;
// its owner closes it and opens another.
class RtOutput {
 public:
  static constexpr uint32_t kPeriodFrames = 256;

  // The APIs tried at start-up, in order: JACK, PulseAudio, ALSA (those RtAudio was built with).
  static std::vector<RtAudio::Api> StartupOrder();

  // Opens and starts the default output of the first API of `apis` that works, at `rate` frames
  // per second (0: the output's preferred rate). None when no API gives an output at that rate.
  // Blocks while the APIs are tried; the libraries' complaints are kept off the terminal.
  static std::unique_ptr<RtOutput> Open(const RenderTarget& target, uint32_t rate,
                                        const std::vector<RtAudio::Api>& apis = StartupOrder());

  // Stops the stream (no callback runs afterwards) and closes it. May block on a lost server.
  ~RtOutput();
  RtOutput(const RtOutput&) = delete;
  RtOutput& operator=(const RtOutput&) = delete;

  uint32_t Rate() const { return rate_; }
  uint32_t Period() const { return period_; }
  RtAudio::Api Api() const { return api_; }

  // True once the stream has failed (an error other than an underrun, or the stream stopped
  // without being told to): the callback then plays silence and no longer calls the target.
  bool Lost() const;
  // Callbacks run so far.
  uint64_t Callbacks() const { return callbacks_.load(std::memory_order_relaxed); }
  uint64_t Underruns() const { return underruns_.load(std::memory_order_relaxed); }

  // The owner takes the stream as lost and is about to close it: the close first lets a close
  // that RtAudio began by itself end.
  void Abandon() { abandoned_ = true; }

  // Audio thread: an error the stream reported (RtAudio's error callback).
  void NoteError(RtAudioError::Type type, const std::string& text);

 private:
  RtOutput() = default;
  static std::unique_ptr<RtOutput> TryOpen(const RenderTarget& target, RtAudio::Api api,
                                           uint32_t rate, RtAudioStreamFlags flags);
  static int Callback(void* out, void* in, unsigned int frames, double streamTime,
                      unsigned int status, void* user);

  std::unique_ptr<RtAudio> audio_;
  RenderTarget target_;
  RtAudio::Api api_ = RtAudio::UNSPECIFIED;
  uint32_t rate_ = 0;
  uint32_t period_ = 0;
  std::atomic<bool> failed_{false};
  bool abandoned_ = false;
  std::atomic<uint64_t> callbacks_{0};
  std::atomic<uint64_t> underruns_{0};
};

}  // namespace sound::detail
