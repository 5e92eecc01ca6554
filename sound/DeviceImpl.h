#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_set>
#include <vector>

#include "sound/CommandQueue.h"
#include "sound/Mixer.h"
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

// The device: its buffers and the hand-off to the mixer (the ordered command ring for play, stop,
// position and release; the render token), the mixer itself and the output.
class DeviceImpl final : public SoundDevice {
 public:
  static constexpr uint32_t kBlockFrames = Mixer::kBlockFrames;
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
  void SetOutput(std::unique_ptr<OutputKeeper> output);
  bool OutputRunning() const;
  OutputStatus Status() const;
  // Test and benchmark seam: which resampler the mixer uses (Auto unless told).
  void SetResampling(Resampling resampling);

  // The render entry point of the output's callback (and of offline renders): interleaved stereo
  // float at `sampleRate`. Real-time safe: no locks, waits, allocation, frees or system calls.
  // Called by one thread at a time; the UI thread never waits for it.
  void Render(float* interleavedStereo, uint32_t frames);
  // The output ran short of frames (an underrun, xrun): the mixer steps down to the cubic while
  // they keep coming and back up after a quiet spell. Real-time safe, from any thread: one
  // relaxed atomic increment.
  void NoteUnderrun() { mixer_.underruns.fetch_add(1, std::memory_order_relaxed); }
  bool SteppedDown() const { return mixer_.steppedDown.load(std::memory_order_relaxed); }

  Mode mode;
  // Written by the output when it opens (before its stream runs), read by the mixer per render.
  std::atomic<uint32_t> sampleRate;
  uint32_t periodFrames = kPeriodFrames;
  OutputTapImpl tap{this};
  std::function<void(const void*)> releaseObserver;

 private:
  friend class OutputTapImpl;
  bool TryTakeToken(uint32_t owner);
  void GiveBackToken();
  void DrainCommands(bool settle);
  void DrainFromUiThread(bool settle);
  bool NoAudioThread() const;
  void FreeRetired();

  CommandQueue queue_;
  // 0: free; 1: the mixer renders; 2: the UI thread applies commands itself.
  std::atomic<uint32_t> token_{0};
  Mixer mixer_{sampleRate};

  // UI thread state.
  std::unordered_set<BufferImpl*> buffers_;
  // Released voices, oldest first, freed once the mixer has let go of them.
  Voice* retiredHead_ = nullptr;
  Voice* retiredTail_ = nullptr;
  std::unique_ptr<OutputKeeper> output_;
};

}  // namespace sound::detail
