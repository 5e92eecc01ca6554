#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "sound/DirectSoundTypes.h"
#include "sound/render/MixerPort.h"
#include "sound/surface/PreparedSamples.h"
#include "sound/surface/SoundBuffer.h"

namespace sound {

// What the device's output is doing, as its keeper last saw it (a few milliseconds old).
struct OutputStatus {
  bool running = false;
  std::string api;  // "JACK", "PulseAudio", "ALSA"; empty with no output
  uint32_t rate = 0;
  uint32_t period = 0;         // frames per render call
  uint32_t bufferFrames = 0;   // queued ahead of the server (none on JACK); grows after underruns
  uint32_t latencyFrames = 0;  // the latency the server or device reports
  bool atCeiling = false;      // the buffer can grow no more
  uint64_t underruns = 0;      // since the device opened, over every output it had
  uint64_t adaptations = 0;    // times the buffer grew
  uint64_t stepsDown = 0;      // times it stepped back down after a quiet spell
  uint64_t reopens = 0;        // outputs opened after the first
  // The mixer resamples with the cubic for a while after underruns that came while its own
  // renders were slow, to lighten its load.
  bool steppedDown = false;
  // Every way out has been tried once since the device was made (an output found or none); until
  // then a server that has not answered yet may still give the first output.
  bool firstTryDone = false;
};

// The sound device: the default playback output of the first audio API that works (through
// RtAudio), or, when there is none, a device that keeps every buffer's state and plays nothing.
// All calls come from one thread (the UI thread); mixing runs in the audio thread.
class SoundDevice {
 public:
  // Opens the default playback output. Always gives a device; with no output it is silent. Waits
  // a moment (a fraction of a second) for the output at most: one whose server answers later
  // comes up then, at its own rate, while the device keeps every buffer's state meanwhile.
  static HResult Create(SoundDevice** device);
  // A device with no output at all: its owner calls Render (tests, benchmarks).
  static SoundDevice* CreateOffline(uint32_t sampleRate);

  // The checks CreateSoundBuffer makes before it allocates anything: DS_OK when it would make
  // the buffer (memory allowing), DSERR_BADFORMAT for a format it cannot play (only PCM 8-bit
  // unsigned, 16/24/32-bit signed and 32-bit float, mono or stereo, 100 to 200000 frames per
  // second, nBlockAlign = channels * bits / 8), DSERR_INVALIDPARAM for a description it cannot
  // take (no format, a size of 0 or not a whole number of frames, a primary buffer with a size
  // or a format, an unknown dwSize or a dwReserved other than 0).
  static HResult CheckBufferDesc(const BufferDesc* desc);

  HResult SetCooperativeLevel(void* windowHandle, uint32_t level);
  // Primary (DSBCAPS_PRIMARYBUFFER, no format): held, never played. Secondary: exactly
  // dwBufferBytes in the format lpwfxFormat points to (copied), stopped at 0, volume 0, pan 0, at
  // the format's own rate. Formats it cannot play give DSERR_BADFORMAT and no buffer.
  HResult CreateSoundBuffer(const BufferDesc* desc, SoundBuffer** buffer, void* outer);
  // A secondary buffer around samples prepared elsewhere (made with the same checks, written
  // already): stopped at 0, volume 0, pan 0, at the format's own rate, holding what was written.
  // The samples are taken on success and left where they are on failure. Costs no copy.
  HResult CreateSoundBufferFrom(PreparedSamples& samples, SoundBuffer** buffer);

  // Closes the output and frees the device; every buffer has been released before.
  uint32_t Release();

  // The one render function: the device callback, offline renders and benchmarks call it.
  // Writes interleaved stereo 32-bit float. Real-time safe: no locks, allocation or system calls.
  void Render(float* interleavedStereo, uint32_t frames);

  // The same, with the metronome apart: written whole into `clickStereo` (interleaved stereo,
  // `frames` frames) instead of into the mix. For an output with ports of its own for it.
  void Render(float* interleavedStereo, float* clickStereo, uint32_t frames);

  // The clock, the programs that keep time with it and the program's output level and peaks, in
  // the program's units (sound/render/MixerPort.h): they go there, not through these calls.
  MixerPort& Port();

  uint32_t SampleRate() const;
  // Frames per device period (at most 256 when an output is open).
  uint32_t PeriodFrames() const;
  // True while an output device is open and running.
  bool HasOutput() const;
  OutputStatus Status() const;

  // Test seam: told of every buffer and device release, with the released object's address.
  void SetReleaseObserver(std::function<void(const void* released)> observer);

 protected:
  SoundDevice() = default;
  ~SoundDevice() = default;
};

// DirectSoundCreate: no device identifier, the default playback device, no aggregation.
inline HResult DirectSoundCreate(const void* /*guid*/, SoundDevice** device, void* /*outer*/) {
  return SoundDevice::Create(device);
}

}  // namespace sound
