/*
 * Measures mixer cost by rendering looping stereo voices offline and dividing the wall time by
 * voices and frames. RunClockBench calls NsPerVoiceFrame twice per tempo, and each call builds its
 * own device and buffers, so the two runs share no voices. Within a call the voices are filled and
 * set up first, then the clock settings, then playback; the timer starts only after some untimed
 * blocks.
 */
#include "bench/ClockBench.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "sound/surface/BufferDescription.h"
#include "sound/surface/Owned.h"
#include "sound/surface/SoundBuffer.h"
#include "sound/surface/SoundDevice.h"

namespace bench {
namespace {

constexpr uint32_t kRate = 48000;
constexpr uint32_t kPeriod = 256;  // the device period the outputs render in
constexpr std::size_t kVoices = 256;

// Free: each voice at the whole rate nearest the one following would give it, the clock stopped.
// Following: the clock runs and every voice follows it, its position worked out at each block.
enum class Way { Free, Following };

double NsPerVoiceFrame(Way way, double bpm, bool click, double seconds) {
  sound::Owned<sound::SoundDevice> device(sound::SoundDevice::CreateOffline(kRate));
  std::vector<sound::Owned<sound::SoundBuffer>> buffers;
  for (std::size_t i = 0; i < kVoices; ++i) {
    const uint32_t frames = 44100 + static_cast<uint32_t>(i) * 37;  // each a length of its own
    const sound::WaveFormatEx format{sound::WAVE_FORMAT_PCM, 2, 44100, 44100 * 4, 4, 16, 0};
    const sound::BufferDesc desc = sound::SlotBufferDesc(&format, frames * 4);
    sound::Owned<sound::SoundBuffer> buffer;
    device->CreateSoundBuffer(&desc, buffer.Put(), nullptr);
    void* a1 = nullptr;
    void* a2 = nullptr;
    uint32_t b1 = 0;
    uint32_t b2 = 0;
    buffer->Lock(0, frames * 4, &a1, &b1, &a2, &b2, 0);
    auto* samples = static_cast<int16_t*>(a1);
    // f counts samples, not frames: with 2 channels a buffer holds frames * 2 values of 16 bits,
    // which is the frames * 4 bytes locked above.
    for (uint32_t f = 0; f < frames * 2; ++f) {
      samples[f] =
          static_cast<int16_t>(3000.0 * std::sin(0.01 * f * static_cast<double>(1 + i % 7)));
    }
    buffer->Unlock(a1, b1, a2, b2);
    buffer->SetVolume(-2400);
    const uint32_t steps = 2 + static_cast<uint32_t>(i % 7);
    // Makes one loop last the given number of beats. Voice 6 has 44322 frames and 8 steps, so 120
    // BPM gives 44322 * 2 / 8 = 11080.5, rounded to 11081 Hz.
    buffer->SetFrequency(static_cast<uint32_t>(std::lround(frames * bpm / 60.0 / steps)));
    if (way == Way::Following) buffer->Port()->Follow(steps);
    buffers.push_back(std::move(buffer));
  }
  device->Port().SetClockTempo(bpm);
  device->Port().SetMetronome(click, 30000);
  device->Port().SetClockQuantize(sound::Quantize::Off);
  for (auto& buffer : buffers) {
    if (way == Way::Free) {
      buffer->Play(0, 0, sound::DSBPLAY_LOOPING);
    } else {
      buffer->Port()->PlayOnBoundary(true);
    }
  }
  // Comes after the loop above, so that each voice has its play request in before the clock runs.
  if (way != Way::Free) device->Port().StartClock(0);
  std::vector<float> out(kPeriod * 2);
  for (int i = 0; i < 64; ++i) device->Render(out.data(), kPeriod);  // first touches
  const auto frames = static_cast<uint64_t>(seconds * kRate);
  const auto start = std::chrono::steady_clock::now();
  for (uint64_t done = 0; done < frames; done += kPeriod) device->Render(out.data(), kPeriod);
  const double ns =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  // The elapsed time is already taken, so releasing the voices is not counted.
  buffers.clear();
  return ns / (static_cast<double>(kVoices) * static_cast<double>(frames));
}

}  // namespace

void RunClockBench(double seconds) {
  for (const double bpm : {120.0, 300.0}) {
    const bool click = bpm == 300.0;
    // The click is off here at both tempos, so at 300 BPM the ratio holds the metronome's cost as
    // well as that of following.
    const double free = NsPerVoiceFrame(Way::Free, bpm, false, seconds);
    const double following = NsPerVoiceFrame(Way::Following, bpm, click, seconds);
    std::printf(
        "clock N=%zu period=%u bpm=%.0f metronome=%s free_ns=%.2f following_ns=%.2f "
        "ratio=%.3f\n",
        kVoices, kPeriod, bpm, click ? "on" : "off", free, following, following / free);
  }
}

}  // namespace bench
