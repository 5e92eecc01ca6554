#pragma once

// Small helpers for driving an offline sound device from tests.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "sound/render/Simd.h"
#include "sound/render/VoiceMixer.h"
#include "sound/surface/BufferDescription.h"
#include "sound/surface/Owned.h"
#include "sound/surface/SoundDevice.h"

namespace soundtest {

// Every set of the mixer's loops this processor runs, the portable one first.
inline std::vector<sound::SimdPath> SupportedPaths() {
  std::vector<sound::SimdPath> paths;
  for (sound::SimdPath p :
       {sound::SimdPath::Portable, sound::SimdPath::Avx2, sound::SimdPath::Avx512}) {
    if (sound::SimdPathSupported(p)) paths.push_back(p);
  }
  return paths;
}

using DevicePtr = sound::Owned<sound::SoundDevice>;
using BufferPtr = sound::Owned<sound::SoundBuffer>;

inline DevicePtr Offline(uint32_t rate = 48000) {
  return DevicePtr(sound::SoundDevice::CreateOffline(rate));
}

inline sound::WaveFormatEx Format(uint16_t tag, uint16_t bits, uint16_t channels, uint32_t rate) {
  sound::WaveFormatEx f{};
  f.wFormatTag = tag;
  f.nChannels = channels;
  f.nSamplesPerSec = rate;
  f.nBlockAlign = static_cast<uint16_t>(channels * bits / 8);
  f.nAvgBytesPerSec = rate * f.nBlockAlign;
  f.wBitsPerSample = bits;
  return f;
}

inline sound::BufferDesc Desc(const sound::WaveFormatEx* format, uint32_t bytes) {
  return sound::SlotBufferDesc(format, bytes);
}

// Creates a buffer in the format and writes the bytes into it through Lock and Unlock; empty when
// either fails.
inline BufferPtr Filled(sound::SoundDevice& device, const sound::WaveFormatEx& format,
                        const std::vector<uint8_t>& bytes) {
  const sound::BufferDesc desc = Desc(&format, static_cast<uint32_t>(bytes.size()));
  BufferPtr buffer;
  if (device.CreateSoundBuffer(&desc, buffer.Put(), nullptr) != sound::DS_OK) return {};
  void* a1 = nullptr;
  void* a2 = nullptr;
  uint32_t b1 = 0;
  uint32_t b2 = 0;
  if (buffer->Lock(0, desc.dwBufferBytes, &a1, &b1, &a2, &b2, 0) != sound::DS_OK) return {};
  std::memcpy(a1, bytes.data(), b1);
  buffer->Unlock(a1, b1, a2, b2);
  return buffer;
}

// 16-bit samples, interleaved when there are two channels.
inline std::vector<uint8_t> Pcm16(const std::vector<int16_t>& samples) {
  std::vector<uint8_t> out(samples.size() * 2);
  std::memcpy(out.data(), samples.data(), out.size());
  return out;
}

// A mono 16-bit cosine of the given period in frames, whole periods long.
inline std::vector<int16_t> Cosine16(double periodFrames, uint32_t frames, double amplitude) {
  std::vector<int16_t> out(frames);
  for (uint32_t i = 0; i < frames; ++i) {
    out[i] = static_cast<int16_t>(
        std::lround(amplitude * 32767.0 * std::cos(2.0 * M_PI * i / periodFrames)));
  }
  return out;
}

// Renders frames of interleaved stereo in device periods of `block` frames.
inline std::vector<float> Render(sound::SoundDevice& device, uint32_t frames,
                                 uint32_t block = 256) {
  std::vector<float> out(std::size_t{frames} * 2);
  for (uint32_t done = 0; done < frames;) {
    const uint32_t n = std::min(block, frames - done);
    device.Render(out.data() + std::size_t{done} * 2, n);
    done += n;
  }
  return out;
}

// The frames of the fade with which a voice starts, stops, moves or is released.
inline uint32_t FadeFrames(uint32_t rate = 48000) {
  return sound::detail::FadeFrames(rate);
}

// Plays a buffer and renders past its fade-in: what is rendered next is the loop at full level.
inline void PlayPastFadeIn(sound::SoundDevice& device, sound::SoundBuffer& buffer) {
  buffer.Play(0, 0, sound::DSBPLAY_LOOPING);
  Render(device, FadeFrames(device.SampleRate()));
}

inline std::vector<float> Side(const std::vector<float>& stereo, int channel) {
  std::vector<float> out(stereo.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = stereo[2 * i + channel];
  return out;
}

// Frequency of a clean tone from its upward zero crossings, each placed between two samples.
inline double ZeroCrossingFrequency(const std::vector<float>& x, double rate) {
  double first = -1.0;
  double last = -1.0;
  int crossings = 0;
  for (std::size_t i = 1; i < x.size(); ++i) {
    if (x[i - 1] < 0.0f && x[i] >= 0.0f) {
      const double t = static_cast<double>(i - 1) + x[i - 1] / (x[i - 1] - x[i]);
      if (first < 0.0) first = t;
      last = t;
      ++crossings;
    }
  }
  if (crossings < 2) return 0.0;
  return (crossings - 1) * rate / (last - first);
}

// Frames first to first + count of interleaved stereo (clamped to its end).
inline std::vector<float> Frames(const std::vector<float>& stereo, std::size_t first,
                                 std::size_t count) {
  const std::size_t begin = std::min(stereo.size(), first * 2);
  const std::size_t end = std::min(stereo.size(), (first + count) * 2);
  return std::vector<float>(stereo.begin() + static_cast<std::ptrdiff_t>(begin),
                            stereo.begin() + static_cast<std::ptrdiff_t>(end));
}

inline float MaxAbs(const std::vector<float>& x) {
  float m = 0.0f;
  for (float v : x) m = std::max(m, std::fabs(v));
  return m;
}

inline float MaxStep(const std::vector<float>& x) {
  float m = 0.0f;
  for (std::size_t i = 1; i < x.size(); ++i) m = std::max(m, std::fabs(x[i] - x[i - 1]));
  return m;
}

}  // namespace soundtest
