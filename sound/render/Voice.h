#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "sound/render/BandCopies.h"
#include "sound/render/Clock.h"
#include "sound/render/Mix.h"
#include "sound/render/Ramp.h"
#include "sound/render/Sinc.h"
#include "sound/render/VoiceArena.h"

namespace sound::detail {

// Fixed-point playback position and step: 32 bits of frame, 32 bits of fraction.
inline constexpr int kFractionBits = 32;
inline constexpr uint64_t kOneFrame = uint64_t{1} << kFractionBits;

// One read position of a voice with its fade envelope.
struct Head {
  uint64_t position = 0;  // fixed point, always below frames * kOneFrame
  Ramp envelope = Ramp::Steady(1.0f);
  BandSource source = 0;  // the sample itself or the band copy this head reads
};

// The volume and pan gains packed into one word, so that the mixer reads a matching pair.
inline uint64_t PackGains(float left, float right) {
  uint32_t l;
  uint32_t r;
  std::memcpy(&l, &left, 4);
  std::memcpy(&r, &right, 4);
  return uint64_t{l} | (uint64_t{r} << 32);
}

inline void UnpackGains(uint64_t packed, float* left, float* right) {
  const auto l = static_cast<uint32_t>(packed);
  const auto r = static_cast<uint32_t>(packed >> 32);
  std::memcpy(left, &l, 4);
  std::memcpy(right, &r, 4);
}

// The part of a buffer that the audio thread reads. Its format fields and memory are fixed at
// creation.
//
// Three kinds of fields, each with one writer:
// - "Asked" atomics: the UI thread writes them, newest wins (volume, pan and rate). The mixer
//   reads them once per block, so any number of slider steps between two blocks costs nothing.
// - "Mixer state": belongs to whoever holds the device's render token (the audio thread, or the
//   UI thread while no render runs); the UI thread changes it only through the ordered command
//   ring (play, stop, position, retire).
// - "Told by the mixer" atomics: what the mixer tells the UI thread.
struct Voice {
  // Fixed at creation.
  uint8_t* storage = nullptr;  // the allocation this voice heads: then a few bytes, then data
  uint8_t* data = nullptr;     // the first frame
  uint32_t frames = 0;
  uint32_t bytes = 0;
  uint16_t blockAlign = 0;
  uint8_t channels = 0;
  SampleKind kind = SampleKind::S16;
  ArenaSizeClass storageClass = kNotFromArena;  // where `storage` came from
  // The band copies (BandCopies.h), each with a few bytes of lead before it like the data, in an
  // allocation of their own, apart from the voices so that the voices' state and samples lie as
  // close together as without them; none when null (a long sample, or memory ran short: the voice
  // reads the sample with stretched filters).
  uint8_t* bandStorage = nullptr;  // their allocation
  ArenaSizeClass bandStorageClass = kNotFromArena;
  uint8_t* bandData[kBandCopies] = {};
  uint16_t bandBlockAlign = 0;

  // Frames from here to the end were never written: a short file's tail, still zeros. The mixer
  // does not read them (their pages may not be mapped: reading would fault on the audio thread)
  // and plays silence there: it brings to float only the frames before it, so no interpolation
  // tap reaches the unmapped part. Set by Unlock before the buffer plays; it only grows.
  std::atomic<uint32_t> silentFrom{0};

  // Asked by the UI thread.
  std::atomic<uint64_t> askedGains{PackGains(1.0f, 1.0f)};
  std::atomic<uint32_t> askedRate{0};
  // The beats the loop lasts while it follows the clock; 0: it plays free at askedRate.
  std::atomic<uint32_t> askedSteps{0};

  // Mixer state.
  Head main;              // the buffer's own position; sounding while `playing`
  Head tail;              // a fading copy of where main was, while `tailing`
  bool playing = false;   // main sounds (the buffer plays)
  bool tailing = false;   // a fade-out tail sounds
  bool linked = false;    // in the mixer's list
  bool retiring = false;  // released: leaves the list (and may be freed) once its tail ends
  float gainLeft = 1.0f;  // the gains the last block ended at
  float gainRight = 1.0f;
  uint32_t stepRate = 0;  // the rate and output rate `step` was computed for
  uint32_t stepOutputRate = 0;
  uint64_t step = 0;                   // fixed point source frames per output frame
  const SincFilter* filter = nullptr;  // the filter rung for `step`
  // The voice's loops, chosen for its format on `kernelPath` when it is first mixed, and the
  // band-limited one again when its filter rung changes.
  const KernelSet* kernels = nullptr;
  LineKernel sinc = nullptr;               // kernels->sinc for filter's length
  const KernelSet* bandKernels = nullptr;  // the loops of the band copies' format
  uint64_t bandSettledStep = 0;            // the step main's band source was settled for
  SimdPath kernelPath = SimdPath::Portable;
  // Following the clock. While `locked` the position and step are worked out from the clock's
  // position at each block's start (`origin`: the beat at which frame 0 played), not summed.
  uint32_t followSteps = 0;
  bool locked = false;
  bool hasOrigin = false;
  double origin = 0.0;
  ClockWait wait = ClockWait::None;  // a launch or stop waiting for its boundary
  bool waitFromStart = false;        // a waiting launch starts from frame 0, else on in phase
  double waitBeat = 0.0;
  Voice* prev = nullptr;  // links in the list of sounding (and waiting) voices
  Voice* next = nullptr;

  // UI thread: the next voice waiting to be freed.
  Voice* retiredNext = nullptr;

  // Told by the mixer.
  std::atomic<uint32_t> publishedFrame{0};
  std::atomic<uint32_t> seekAcknowledged{0};
  std::atomic<bool> retired{false};
  // The largest absolute sample of each channel that the voice added to the mix since the UI
  // thread took them (exchanging 0 in), after its volume and pan, 0 to 32768 at full scale. Raised
  // once per block by the mixer while `meterBlocks` is above 0.
  std::atomic<uint32_t> peakLeft{0};
  std::atomic<uint32_t> peakRight{0};
  // Blocks still to meter: each reading of the peaks sets it (UI thread), each metered block
  // counts it down (mixer). A lost update between the two only shortens or lengthens the spell.
  std::atomic<uint32_t> meterBlocks{0};
  // What a follower waits for: the sequence of the last request the mixer has taken, the wait it
  // left (a ClockWait) and its beat, and whether it sounds now.
  std::atomic<uint32_t> waitAcknowledged{0};
  std::atomic<uint8_t> toldWait{0};
  std::atomic<double> toldWaitBeat{0.0};
  std::atomic<bool> sounding{false};
  std::atomic<bool> sounded{false};  // it has sounded since it was made
};

// Asks for every line of a voice's state ahead of its use (the mixing walk, the commands). A
// prefetch never faults, whatever the address.
inline void PrefetchVoice(const Voice* v) {
  const auto* at = reinterpret_cast<const char*>(v);
  for (std::size_t offset = 0; offset < sizeof(Voice); offset += 64)
    __builtin_prefetch(at + offset);
}

}  // namespace sound::detail
