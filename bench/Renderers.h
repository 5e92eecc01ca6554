#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace bench {

// How a sample's values are stored, as our buffers take them.
enum class SampleFormat { U8, S16, S24, S32, F32 };

// "u8", "s16", "s24", "s32" or "f32".
const char* FormatName(SampleFormat format);
uint32_t BytesPerSample(SampleFormat format);

// A looping 44100 Hz sample in one format: its bytes as a WAV file's data holds them
// (interleaved when stereo), and the same frames as float on the -1..1 scale (interleaved too),
// for an engine that cannot take the format itself.
struct Sample {
  SampleFormat format = SampleFormat::S16;
  uint16_t channels = 2;
  std::vector<uint8_t> bytes;
  std::vector<float> floats;
  uint32_t Frames() const { return static_cast<uint32_t>(floats.size() / channels); }
};

// Stores values in -1..1 (interleaved) in a format, rounding to nearest; the float copy is the
// stored values read back.
Sample Encode(const std::vector<double>& values, SampleFormat format, uint16_t channels);

// A looping voice: its sample (shared by several voices, but every voice gets its own buffer or
// source) and its playback rate in Hz.
struct VoiceSpec {
  const Sample* sample = nullptr;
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
  // Empty, or how the engine was fed a format it does not take itself.
  virtual std::string Note() const { return {}; }
};

// Our sound layer: an offline device, one sound buffer per voice; band-limited, or with `cubic`
// the 4-point cubic it steps down to when the output underruns.
// `metered`: every voice's own peak is read before each render (the mixer then meters them all).
std::unique_ptr<Renderer> MakeOurRenderer(bool cubic = false, bool metered = false);

// OpenAL Soft's loopback device, float stereo, one source per voice with the named resampler
// ("Cubic", or "23rd order Sinc": its bsinc24), direct channels (each of the buffer's channels to
// the same output channel, as our mixer does). 8-bit, 16-bit and float samples go in as they are
// (AL_FORMAT_*8, *16, AL_EXT_FLOAT32); 24- and 32-bit integer ones, which it does not take, as
// their float conversion.
std::unique_ptr<Renderer> MakeOpenAlRenderer(const char* resampler);
inline constexpr const char* kOpenAlCubic = "Cubic";
inline constexpr const char* kOpenAlBsinc24 = "23rd order Sinc";

}  // namespace bench
