#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace bench {

// A looping 16-bit stereo 44100 Hz voice: its sample (interleaved, shared by several voices, but
// every voice gets its own buffer or source) and its playback rate in Hz.
struct VoiceSpec {
  const std::vector<int16_t>* pcm = nullptr;
  uint32_t rate = 44100;
  // Attenuation in hundredths of a dB (our buffers' volume; 10^(volume/2000) as OpenAL's gain).
  int32_t volume = 0;
};

constexpr uint32_t kSourceRate = 44100;
constexpr uint32_t kOutputRate = 48000;

// One mixing engine rendering interleaved stereo float at 48000 Hz.
class Renderer {
 public:
  virtual ~Renderer() = default;
  // Makes one buffer or source per voice, all looping and playing. Returns how many voices it
  // could make (all of them, or fewer when the engine ran out); on failure says why in *error.
  virtual std::size_t Start(const std::vector<VoiceSpec>& voices, std::string* error) = 0;
  virtual void Render(float* interleavedStereo, uint32_t frames) = 0;
};

// Our sound layer: an offline device, one sound buffer per voice; band-limited, or with `cubic`
// the 4-point cubic it steps down to when the output underruns.
std::unique_ptr<Renderer> MakeOurRenderer(bool cubic = false);

// OpenAL Soft's loopback device, float stereo, one source per voice with the named resampler
// ("Cubic", or "23rd order Sinc": its bsinc24), direct channels (each of the buffer's channels to
// the same output channel, as our mixer does).
std::unique_ptr<Renderer> MakeOpenAlRenderer(const char* resampler);
inline constexpr const char* kOpenAlCubic = "Cubic";
inline constexpr const char* kOpenAlBsinc24 = "23rd order Sinc";

}  // namespace bench
