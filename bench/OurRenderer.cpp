/*
 * Plays a set of test voices through the project's own offline sound device and renders them on
 * demand, behind the common Renderer interface. Start turns each voice's encoded sample into a
 * looping buffer, and Render then pulls mixed stereo from the device, which mixes whatever is
 * playing. The sample helpers below supply the encoded bytes and their format widths, so a
 * buffer's format description and its data agree. Start has to come before Render.
 */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "bench/Renderers.h"
#include "sound/surface/BufferDescription.h"
#include "sound/surface/DeviceImpl.h"
#include "sound/surface/Owned.h"
#include "sound/surface/SoundBuffer.h"
#include "sound/surface/SoundDevice.h"

namespace bench {
namespace {

class OurRenderer final : public Renderer {
 public:
  OurRenderer(bool cubic, bool metered)
      : device_(sound::SoundDevice::CreateOffline(kOutputRate)), metered_(metered) {
    // A device that could not be made is not reported here: Start checks for it again and returns
    // 0 with an error text.
    if (device_ != nullptr) {
      static_cast<sound::detail::DeviceImpl*>(device_.Get())
          ->SetResampling(cubic ? sound::detail::Resampling::Cubic
                                : sound::detail::Resampling::BandLimited);
    }
  }

  ~OurRenderer() override {
    // Every buffer before the device.
    buffers_.clear();
    device_.Reset();
  }

  // A voice that fails sets the error and ends the loop, but the earlier voices keep playing and
  // the warm-up still runs, so the error text is what tells a partial start.
  std::size_t Start(const std::vector<VoiceSpec>& voices, std::string* error) override {
    if (device_ == nullptr) {
      *error = "no offline device";
      return 0;
    }
    for (const VoiceSpec& v : voices) {
      const Sample& sample = *v.sample;
      const uint32_t bits = 8 * BytesPerSample(sample.format);
      // Bytes in one frame over all channels: 24-bit stereo gives 2 * 24 / 8 = 6, and the byte
      // rate below is kSourceRate * 6.
      const auto align = static_cast<uint16_t>(sample.channels * bits / 8);
      const sound::WaveFormatEx format{sample.format == SampleFormat::F32
                                           ? sound::WAVE_FORMAT_IEEE_FLOAT
                                           : sound::WAVE_FORMAT_PCM,
                                       sample.channels,
                                       kSourceRate,
                                       kSourceRate * align,
                                       align,
                                       static_cast<uint16_t>(bits),
                                       0};
      const auto bytes = static_cast<uint32_t>(sample.bytes.size());
      const sound::BufferDesc desc = sound::SlotBufferDesc(&format, bytes);
      sound::Owned<sound::SoundBuffer> made;
      if (device_->CreateSoundBuffer(&desc, made.Put(), nullptr) != sound::DS_OK ||
          made == nullptr) {
        *error = "CreateSoundBuffer failed";
        break;
      }
      // Taken before the move, which leaves the local owner empty. The pointer stays good when the
      // vector grows, since only the owners move.
      sound::SoundBuffer* const buffer = made.Get();
      buffers_.push_back(std::move(made));
      void* r1 = nullptr;
      void* r2 = nullptr;
      uint32_t b1 = 0, b2 = 0;
      if (buffer->Lock(0, bytes, &r1, &b1, &r2, &b2, 0) != sound::DS_OK) {
        *error = "Lock failed";
        break;
      }
      std::memcpy(r1, sample.bytes.data(), b1);
      buffer->Unlock(r1, b1, r2, b2);
      buffer->SetFrequency(v.rate);
      buffer->SetVolume(v.volume);
      buffer->Play(0, 0, sound::DSBPLAY_LOOPING);
    }
    // Past the voices' fade-in: what is measured is the loops themselves.
    std::vector<float> warm(2 * 1024);
    device_->Render(warm.data(), 1024);
    return buffers_.size();
  }

  // Uses device_ without a check, so call it only after Start has found a device.
  void Render(float* interleavedStereo, uint32_t frames) override {
    // Metered: every buffer's own peak is read before each render, as a window that shows every
    // voice's meter reads them, so the mixer works out each voice's peak in every block.
    if (metered_) {
      for (const sound::Owned<sound::SoundBuffer>& buffer : buffers_) buffer->Port()->TakePeak();
    }
    device_->Render(interleavedStereo, frames);
  }

 private:
  sound::Owned<sound::SoundDevice> device_;
  bool metered_ = false;
  std::vector<sound::Owned<sound::SoundBuffer>> buffers_;
};

}  // namespace

std::unique_ptr<Renderer> MakeOurRenderer(bool cubic, bool metered) {
  return std::make_unique<OurRenderer>(cubic, metered);
}

const char* FormatName(SampleFormat format) {
  switch (format) {
    case SampleFormat::U8:
      return "u8";
    case SampleFormat::S16:
      return "s16";
    case SampleFormat::S24:
      return "s24";
    case SampleFormat::S32:
      return "s32";
    case SampleFormat::F32:
      // Leaves the switch for the return below, which also answers for a value outside the enum.
      break;
  }
  return "f32";
}

uint32_t BytesPerSample(SampleFormat format) {
  switch (format) {
    case SampleFormat::U8:
      return 1;
    case SampleFormat::S16:
      return 2;
    case SampleFormat::S24:
      return 3;
    // S32 and F32 both take four bytes.
    default:
      return 4;
  }
}

// Fills bytes with the encoded data and floats with the same values as read back after rounding,
// so the two match. The channel count is only recorded; values keep their order.
Sample Encode(const std::vector<double>& values, SampleFormat format, uint16_t channels) {
  Sample s;
  s.format = format;
  s.channels = channels;
  s.floats.reserve(values.size());
  for (double value : values) {
    const double v = std::clamp(value, -1.0, 1.0);
    if (format == SampleFormat::F32) {
      const auto f = static_cast<float>(v);
      uint8_t b[4];
      std::memcpy(b, &f, 4);
      s.bytes.insert(s.bytes.end(), b, b + 4);
      s.floats.push_back(f);
      // Floats need no rounding to integer steps.
      continue;
    }
    const uint32_t bits = 8 * BytesPerSample(format);
    const double full = std::ldexp(1.0, static_cast<int>(bits) - 1);
    // Positive full scale has no integer code: for S16, 1.0 gives 32768 and is held to 32767,
    // while -1.0 gives -32768 exactly.
    const auto q = static_cast<int64_t>(std::clamp(
        std::llround(v * full), -static_cast<long long>(full), static_cast<long long>(full) - 1));
    s.floats.push_back(static_cast<float>(static_cast<double>(q) / full));
    const int64_t stored = format == SampleFormat::U8 ? q + 128 : q;  // 8-bit is unsigned
    // Lowest byte first: -2 in S24 is stored as FE FF FF.
    for (uint32_t i = 0; i < bits / 8; ++i)
      s.bytes.push_back(static_cast<uint8_t>(stored >> (8 * i)));
  }
  return s;
}

}  // namespace bench
