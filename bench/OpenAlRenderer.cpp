/*
 * Plays a set of looping voices through an OpenAL loopback device, which mixes into the caller's
 * memory when asked instead of feeding a sound card. Start opens the device, makes a context
 * current, finds the resampler by name, then gives each voice a source and a buffer; Render pulls
 * mixed frames. The al calls act on the current context, so it has to stay current from Start
 * until the destructor. Render needs a Start that returned more than zero, since its function
 * pointer is fetched there.
 */
#include <AL/al.h>
#include <AL/alc.h>
#include <AL/alext.h>

#include <cmath>
#include <cstring>

#include "bench/Renderers.h"

namespace bench {
namespace {

template <typename F>
F AlcFunction(ALCdevice* device, const char* name) {
  return reinterpret_cast<F>(alcGetProcAddress(device, name));
}
// Used only once a context is current. F must match the real signature, as the cast hides a
// mismatch from the compiler.
template <typename F>
F AlFunction(const char* name) {
  return reinterpret_cast<F>(alGetProcAddress(name));
}

class OpenAlRenderer final : public Renderer {
 public:
  explicit OpenAlRenderer(const char* resampler) : resamplerName_(resampler) {}
  // The order matters: OpenAL refuses to delete a buffer still attached to a source, or to close a
  // device that still has a context. The guards let this run after a Start that gave up at an
  // early step.
  ~OpenAlRenderer() override {
    if (!sources_.empty()) {
      alSourceStopv(static_cast<ALsizei>(sources_.size()), sources_.data());
      alDeleteSources(static_cast<ALsizei>(sources_.size()), sources_.data());
    }
    if (!buffers_.empty()) alDeleteBuffers(static_cast<ALsizei>(buffers_.size()), buffers_.data());
    if (context_ != nullptr) {
      alcMakeContextCurrent(nullptr);
      alcDestroyContext(context_);
    }
    if (device_ != nullptr) alcCloseDevice(device_);
  }

  std::size_t Start(const std::vector<VoiceSpec>& voices, std::string* error) override {
    if (!alcIsExtensionPresent(nullptr, "ALC_SOFT_loopback")) {
      *error = "no ALC_SOFT_loopback";
      return 0;
    }
    // Looked up with a null device because this function is what creates the device.
    const auto openLoopback =
        AlcFunction<LPALCLOOPBACKOPENDEVICESOFT>(nullptr, "alcLoopbackOpenDeviceSOFT");
    device_ = openLoopback(nullptr);
    if (device_ == nullptr) {
      *error = "alcLoopbackOpenDeviceSOFT failed";
      return 0;
    }
    render_ = AlcFunction<LPALCRENDERSAMPLESSOFT>(device_, "alcRenderSamplesSOFT");
    ALCint monoSources = 0;
    ALCint stereoSources = 0;
    // The conditional picks which counter to raise, so the context below is asked for as many mono
    // and stereo sources as there are voices.
    for (const VoiceSpec& v : voices) ++(v.sample->channels == 1 ? monoSources : stereoSources);
    // Key and value pairs ended by a 0. Channels and type fix the output as stereo float, which is
    // what Render's caller passes memory for; HRTF and the limiter are off so that neither alters
    // the mix.
    const ALCint attributes[] = {ALC_FORMAT_CHANNELS_SOFT,
                                 ALC_STEREO_SOFT,
                                 ALC_FORMAT_TYPE_SOFT,
                                 ALC_FLOAT_SOFT,
                                 ALC_FREQUENCY,
                                 static_cast<ALCint>(kOutputRate),
                                 ALC_MONO_SOURCES,
                                 monoSources,
                                 ALC_STEREO_SOURCES,
                                 stereoSources,
                                 ALC_HRTF_SOFT,
                                 ALC_FALSE,
                                 ALC_OUTPUT_LIMITER_SOFT,
                                 ALC_FALSE,
                                 0};
    context_ = alcCreateContext(device_, attributes);
    if (context_ == nullptr || !alcMakeContextCurrent(context_)) {
      *error = "alcCreateContext failed";
      return 0;
    }
    if (!alIsExtensionPresent("AL_SOFT_source_resampler")) {
      *error = "no AL_SOFT_source_resampler";
      return 0;
    }
    const auto resamplerName = AlFunction<LPALGETSTRINGISOFT>("alGetStringiSOFT");
    const ALint resamplers = alGetInteger(AL_NUM_RESAMPLERS_SOFT);
    ALint chosen = -1;
    // The index that matches is itself the value AL_SOURCE_RESAMPLER_SOFT takes further down.
    for (ALint i = 0; i < resamplers; ++i)
      if (std::strcmp(resamplerName(AL_RESAMPLER_NAME_SOFT, i), resamplerName_) == 0) chosen = i;
    if (chosen < 0) {
      *error = std::string("no resampler named ") + resamplerName_;
      return 0;
    }
    alDistanceModel(AL_NONE);

    for (const VoiceSpec& v : voices) {
      // Clears an error left from before, so that the checks below speak for this voice alone.
      alGetError();
      ALuint source = 0;
      alGenSources(1, &source);
      if (alGetError() != AL_NO_ERROR) {
        *error = "alGenSources refused source " + std::to_string(sources_.size() + 1);
        // Leaves the loop but keeps the earlier voices: if source 257 is refused, 256 still play
        // and are counted, with the error set.
        break;
      }
      ALuint buffer = 0;
      alGenBuffers(1, &buffer);
      const Sample& sample = *v.sample;
      const bool stereo = sample.channels == 2;
      switch (sample.format) {
        case SampleFormat::U8:
        case SampleFormat::S16:
          alBufferData(buffer,
                       sample.format == SampleFormat::U8
                           ? (stereo ? AL_FORMAT_STEREO8 : AL_FORMAT_MONO8)
                           : (stereo ? AL_FORMAT_STEREO16 : AL_FORMAT_MONO16),
                       sample.bytes.data(), static_cast<ALsizei>(sample.bytes.size()),
                       static_cast<ALsizei>(kSourceRate));
          break;
        default:
          // Float as it is; 24- and 32-bit integers, which OpenAL Soft does not take, as the float
          // conversion of the same values.
          if (!alIsExtensionPresent("AL_EXT_FLOAT32")) {
            alDeleteSources(1, &source);
            alDeleteBuffers(1, &buffer);
            *error = "no AL_EXT_FLOAT32";
            return sources_.size();
          }
          if (sample.format != SampleFormat::F32) {
            note_ = std::string("fed the float conversion of ") + FormatName(sample.format) +
                    " (OpenAL Soft takes no 24- or 32-bit integer samples)";
          }
          alBufferData(buffer, stereo ? AL_FORMAT_STEREO_FLOAT32 : AL_FORMAT_MONO_FLOAT32,
                       sample.floats.data(),
                       static_cast<ALsizei>(sample.floats.size() * sizeof(float)),
                       static_cast<ALsizei>(kSourceRate));
          break;
      }
      if (alGetError() != AL_NO_ERROR) {
        // Neither name is in the vectors yet, so the destructor would not free them.
        alDeleteSources(1, &source);
        alDeleteBuffers(1, &buffer);
        *error = "alBufferData failed";
        break;
      }
      // Recorded before the properties are set, so the destructor frees both even if a property is
      // refused.
      buffers_.push_back(buffer);
      sources_.push_back(source);
      alSourcei(source, AL_BUFFER, static_cast<ALint>(buffer));
      alSourcei(source, AL_LOOPING, AL_TRUE);
      // Relative to the listener at distance zero, the source gets no panning from position;
      // direct channels send stereo samples straight to their outputs.
      alSourcei(source, AL_SOURCE_RELATIVE, AL_TRUE);
      alSource3f(source, AL_POSITION, 0.0f, 0.0f, 0.0f);
      alSourcei(source, AL_DIRECT_CHANNELS_SOFT, AL_TRUE);
      alSourcei(source, AL_SOURCE_RESAMPLER_SOFT, chosen);
      // Volume is in hundredths of a decibel: 0 gives a gain of 1, and -600 gives 10^-0.3, about
      // 0.5.
      alSourcef(source, AL_GAIN, static_cast<float>(std::pow(10.0, v.volume / 2000.0)));
      // Pitch is a ratio to the buffer's own rate, so a voice at twice kSourceRate gets 2.0.
      alSourcef(source, AL_PITCH, static_cast<float>(static_cast<double>(v.rate) / kSourceRate));
      // One check covers the whole run of calls above, because OpenAL holds the first error until
      // it is read.
      if (alGetError() != AL_NO_ERROR) {
        *error = "a source property was refused";
        break;
      }
    }
    // Starts the voices in one call; on a loopback device they advance only as Render asks for
    // frames.
    if (!sources_.empty()) alSourcePlayv(static_cast<ALsizei>(sources_.size()), sources_.data());
    return sources_.size();
  }

  void Render(float* interleavedStereo, uint32_t frames) override {
    render_(device_, interleavedStereo, static_cast<ALCsizei>(frames));
  }

  std::string Note() const override { return note_; }

 private:
  std::string note_;
  // Only the pointer is kept, so the string must live until Start has compared it.
  const char* resamplerName_;
  ALCdevice* device_ = nullptr;
  ALCcontext* context_ = nullptr;
  LPALCRENDERSAMPLESSOFT render_ = nullptr;
  std::vector<ALuint> sources_;
  std::vector<ALuint> buffers_;
};

}  // namespace

// Touches no OpenAL state, so a missing extension or resampler shows up in Start, not here.
std::unique_ptr<Renderer> MakeOpenAlRenderer(const char* resampler) {
  return std::make_unique<OpenAlRenderer>(resampler);
}

}  // namespace bench
