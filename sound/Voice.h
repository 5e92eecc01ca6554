#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace sound::detail {

// How one sample of a buffer is stored.
enum class SampleKind : uint8_t { U8, S16, S24, S32, F32 };

// Guard frames kept around a buffer's frames so that the 4-point interpolation reads across the
// loop point without a test per sample: one frame before the start holds the last frame, the
// frames after the end hold the first ones (more than the taps need, for the rounding of the
// per-block positions).
inline constexpr uint32_t kGuardFramesBefore = 4;
inline constexpr uint32_t kGuardFramesAfter = 4;

// Fixed-point playback position and step: 32 bits of frame, 32 bits of fraction.
inline constexpr int kFractionBits = 32;
inline constexpr uint64_t kOneFrame = uint64_t{1} << kFractionBits;

// The part of a buffer that the audio thread reads. Its format fields and memory are fixed at
// creation. The fields under "mixer state" belong to whoever holds the device's render token
// (the audio thread, or the UI thread while no render runs); the UI thread changes them only
// through commands. The atomics carry what the mixer tells the UI thread.
struct Voice {
  // Fixed at creation.
  uint8_t* storage = nullptr;  // the allocation this voice heads: then guard frames, data, guards
  uint8_t* data = nullptr;     // the first frame
  uint32_t frames = 0;
  uint32_t bytes = 0;
  uint16_t blockAlign = 0;
  uint8_t channels = 0;
  SampleKind kind = SampleKind::S16;

  // Frames from here to the end were never written: a short file's tail, still zeros. The mixer
  // does not read them (their pages may not be mapped: reading would fault on the audio thread)
  // and plays silence there. It covers a margin of written-as-zero frames past the last frame
  // written, mapped by the UI thread, so that no interpolation tap reaches the unmapped part.
  // Set by Unlock before the buffer plays; it only grows.
  std::atomic<uint32_t> silentFrom{0};

  // Mixer state.
  uint64_t position = 0;  // fixed point, always below frames * kOneFrame
  uint64_t step = 0;      // fixed point frames per output frame
  float gainLeft = 1.0f;  // the gains the last block ended at
  float gainRight = 1.0f;
  float targetLeft = 1.0f;  // the gains asked for
  float targetRight = 1.0f;
  Voice* prev = nullptr;  // links in the list of playing voices
  Voice* next = nullptr;
  bool playing = false;

  // UI thread: the next voice waiting to be freed.
  Voice* retiredNext = nullptr;

  // Told by the mixer.
  std::atomic<uint32_t> publishedFrame{0};
  std::atomic<uint32_t> seekAcknowledged{0};
  std::atomic<bool> retired{false};
};

// Frames past the last frame written that the UI thread maps and the mixer still reads: more
// than any interpolation reaches.
inline constexpr uint32_t kSilentTailMargin = 64;

// Rewrites the guard frames from the buffer's own frames (after its data changed).
void RefreshGuardFrames(Voice& voice);

}  // namespace sound::detail
