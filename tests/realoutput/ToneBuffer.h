#pragma once

// The looped tone the real-output tests play.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "sound/surface/BufferDescription.h"
#include "sound/surface/SoundBuffer.h"
#include "sound/surface/SoundDevice.h"
#include "tests/support/WavWriter.h"

namespace realoutputtest {

inline constexpr double kToneHz = 1000.0;

// A new buffer of the device holding a 1 kHz tone at half scale: one second of 16-bit stereo at
// 44100 Hz, 1000 periods, so that it loops without a seam. Null when the buffer cannot be made;
// the tone is in it when Lock works.
inline sound::SoundBuffer* MakeToneBuffer(sound::SoundDevice* device) {
  static const sound::WaveFormatEx format{sound::WAVE_FORMAT_PCM, 2, 44100, 44100 * 4, 4, 16, 0};
  constexpr uint32_t kFrames = 44100;
  const sound::BufferDesc desc = sound::SlotBufferDesc(&format, kFrames * 4);
  sound::SoundBuffer* buffer = nullptr;
  if (device->CreateSoundBuffer(&desc, &buffer, nullptr) != sound::DS_OK || buffer == nullptr) {
    return nullptr;
  }
  const std::vector<uint8_t> pcm = testsupport::SineStereo16(kToneHz, 44100, kFrames, 0.5);
  void* r1 = nullptr;
  void* r2 = nullptr;
  uint32_t b1 = 0;
  uint32_t b2 = 0;
  if (buffer->Lock(0, kFrames * 4, &r1, &b1, &r2, &b2, 0) != sound::DS_OK) return buffer;
  std::memcpy(r1, pcm.data(), std::min<std::size_t>(b1, pcm.size()));
  buffer->Unlock(r1, b1, r2, b2);
  return buffer;
}

}  // namespace realoutputtest
