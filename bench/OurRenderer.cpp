#include <cstring>
#include <utility>
#include <vector>

#include "bench/Renderers.h"
#include "sound/BufferDescription.h"
#include "sound/DeviceImpl.h"
#include "sound/Owned.h"
#include "sound/SoundBuffer.h"
#include "sound/SoundDevice.h"

namespace bench {
namespace {

class OurRenderer final : public Renderer {
 public:
  explicit OurRenderer(bool cubic) : device_(sound::SoundDevice::CreateOffline(kOutputRate)) {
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

  std::size_t Start(const std::vector<VoiceSpec>& voices, std::string* error) override {
    if (device_ == nullptr) {
      *error = "no offline device";
      return 0;
    }
    const sound::WaveFormatEx format{sound::WAVE_FORMAT_PCM, 2, kSourceRate, kSourceRate * 4, 4, 16, 0};
    for (const VoiceSpec& v : voices) {
      const auto bytes = static_cast<uint32_t>(v.pcm->size() * sizeof(int16_t));
      const sound::BufferDesc desc = sound::SlotBufferDesc(&format, bytes);
      sound::Owned<sound::SoundBuffer> made;
      if (device_->CreateSoundBuffer(&desc, made.Put(), nullptr) != sound::DS_OK ||
          made == nullptr) {
        *error = "CreateSoundBuffer failed";
        break;
      }
      sound::SoundBuffer* const buffer = made.Get();
      buffers_.push_back(std::move(made));
      void* r1 = nullptr;
      void* r2 = nullptr;
      uint32_t b1 = 0, b2 = 0;
      if (buffer->Lock(0, bytes, &r1, &b1, &r2, &b2, 0) != sound::DS_OK) {
        *error = "Lock failed";
        break;
      }
      std::memcpy(r1, v.pcm->data(), b1);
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

  void Render(float* interleavedStereo, uint32_t frames) override {
    device_->Render(interleavedStereo, frames);
  }

 private:
  sound::Owned<sound::SoundDevice> device_;
  std::vector<sound::Owned<sound::SoundBuffer>> buffers_;
};

}  // namespace

std::unique_ptr<Renderer> MakeOurRenderer(bool cubic) { return std::make_unique<OurRenderer>(cubic); }

}  // namespace bench
