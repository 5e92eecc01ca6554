/*
 * Creates a device buffer, locks its whole length, computes the sine frame by frame and returns
 * the unlocked buffer, whose reference passes to the caller.
 */
#include "bench/ToneLoop.h"

#include <cmath>
#include <numbers>

#include "sound/surface/BufferDescription.h"

namespace bench {

sound::SoundBuffer* MakeToneLoop(sound::SoundDevice* device, uint32_t rate, double amplitude,
                                 double phase) {
  // Two 2-byte channels make a 4-byte frame, so rate * 4 is one second of sound: 176400 bytes at
  // 44100 Hz.
  sound::WaveFormatEx format{sound::WAVE_FORMAT_PCM, 2, rate, rate * 4, 4, 16, 0};
  const sound::BufferDesc desc = sound::SlotBufferDesc(&format, rate * 4);
  sound::SoundBuffer* buffer = nullptr;
  if (device->CreateSoundBuffer(&desc, &buffer, nullptr) != sound::DS_OK) return nullptr;
  void* region = nullptr;
  void* region2 = nullptr;
  uint32_t bytes = 0, bytes2 = 0;
  if (buffer->Lock(0, rate * 4, &region, &bytes, &region2, &bytes2, 0) != sound::DS_OK) {
    buffer->Release();
    return nullptr;
  }
  auto* pcm = static_cast<int16_t*>(region);
  for (uint32_t i = 0; i < rate; ++i) {
    const double v = amplitude * std::sin(2.0 * std::numbers::pi * 1000.0 * i / rate + phase);
    // With amplitude 0.5 the crest is 16383.5, which lround takes to 16384.
    pcm[2 * i] = pcm[2 * i + 1] = static_cast<int16_t>(std::lround(v * 32767.0));
  }
  buffer->Unlock(region, bytes, region2, bytes2);
  return buffer;
}

}  // namespace bench
