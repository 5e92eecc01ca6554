#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_set>
#include <vector>

#include "sound/CommandQueue.h"
#include "sound/SoundBuffer.h"
#include "sound/SoundDevice.h"
#include "sound/Voice.h"

namespace sound::detail {

class DeviceImpl;
class OutputKeeper;

// The UI thread's side of a buffer: what it was told last (GetStatus and the getters answer from
// here) and the voice it steers through the device's commands.
class BufferImpl final : public SoundBuffer {
 public:
  BufferImpl(DeviceImpl* device, uint32_t flags, const WaveFormatEx* format, Voice* voice);

  DeviceImpl* device;
  uint32_t flags;
  WaveFormatEx format{};
  Voice* voice;  // none for the primary buffer
  bool playing = false;
  int32_t volume = 0;
  int32_t pan = 0;
  uint32_t rate = 0;
  uint32_t seekSequence = 0;  // of the last SetCurrentPosition
  uint32_t seekFrame = 0;
  bool locked = false;
};

class OutputTapImpl final : public OutputTap {
 public:
  explicit OutputTapImpl(DeviceImpl* device) : device_(device) {}
  void SetOutputLevel(uint16_t level) override;
  uint16_t OutputLevel() const override;
  void TakePeak(int32_t* left, int32_t* right) override;

 private:
  DeviceImpl* device_;
};

// The device: its buffers, the command ring to the mixer, the mixer itself and the output.
class DeviceImpl final : public SoundDevice {
 public:
  // Frames mixed at a time; a render of more frames is mixed in blocks of this many. Each voice
  // is visited once per block, so a longer block spreads the cost of reaching a voice's state and
  // samples over more frames; a render never waits for a block to fill.
  static constexpr uint32_t kBlockFrames = 1024;
  // The device period asked of the output: changes reach the sound within one period.
  static constexpr uint32_t kPeriodFrames = 256;

  enum class Mode { Offline, Output, Silent };

  DeviceImpl(Mode mode, uint32_t sampleRate);
  ~DeviceImpl();

  // UI thread.
  HResult Create(const BufferDesc* desc, SoundBuffer** buffer);
  void Send(const Command& command);
  void ReleaseBuffer(BufferImpl* buffer);
  uint32_t ReleaseDevice();
  uint64_t StepFor(uint32_t rate) const;
  void SetOutput(std::unique_ptr<OutputKeeper> output);
  bool OutputRunning() const;

  // Audio thread (or the UI thread holding the render token).
  void RenderBlocks(float* interleavedStereo, uint32_t frames);
  // Audio thread: the output reported an underrun. A relaxed increment: never blocks.
  void NoteUnderrun() { underruns.fetch_add(1, std::memory_order_relaxed); }

  Mode mode;
  uint32_t sampleRate;
  uint32_t periodFrames = kPeriodFrames;
  OutputTapImpl tap{this};
  std::atomic<uint32_t> outputLevel{65535};
  std::atomic<uint32_t> peakLeft{0};
  std::atomic<uint32_t> peakRight{0};
  std::atomic<uint64_t> underruns{0};
  std::function<void(const void*)> releaseObserver;

 private:
  bool TryTakeToken(uint32_t owner);
  void GiveBackToken();
  void DrainCommands();
  void Apply(const Command& command);
  void Link(Voice* voice);
  void Unlink(Voice* voice);
  void MixBlock(float* out, uint32_t frames);
  void MixVoice(Voice& voice, uint32_t frames);
  void DrainFromUiThread();
  void FreeRetired();

  CommandQueue queue_;
  // 0: free; 1: the mixer renders; 2: the UI thread applies commands itself.
  std::atomic<uint32_t> token_{0};

  // Mixer state.
  Voice* playing_ = nullptr;
  float levelNow_ = 1.0f;
  alignas(64) float left_[kBlockFrames];
  alignas(64) float right_[kBlockFrames];

  // UI thread state.
  std::unordered_set<BufferImpl*> buffers_;
  // Released voices, oldest first, freed once the mixer has let go of them.
  Voice* retiredHead_ = nullptr;
  Voice* retiredTail_ = nullptr;
  std::unique_ptr<OutputKeeper> output_;
};

}  // namespace sound::detail
