#pragma once

// The device behind the result-code surface: its table of buffers (making, tracking and releasing
// them), with the hand-off to the mixer and the output it owns.
//
// Thread rule: UI thread, except Render, NoteUnderrun and SteppedDown, which the audio thread may
// call (each real-time safe, as stated there); the UI thread never waits for the audio thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_set>
#include <vector>

#include "sound/output/Output.h"
#include "sound/render/CommandQueue.h"
#include "sound/render/MixerHandOff.h"
#include "sound/render/MixerPort.h"
#include "sound/render/Voice.h"
#include "sound/render/VoiceMixer.h"
#include "sound/surface/SoundBuffer.h"
#include "sound/surface/SoundDevice.h"

namespace sound::detail {

class DeviceImpl;
class OutputKeeper;

// The UI thread's side of a buffer: what it was told last in the buffer's own units (the getters
// answer from here) and the port that steers its voice in frames (play, stop, place, following).
class BufferImpl final : public SoundBuffer {
 public:
  BufferImpl(DeviceImpl* device, uint32_t flags, const WaveFormatEx* format, Voice* voice);

  // The voice, from Adopt's hand-over on.
  void Attach(Voice* adopted) {
    voice = adopted;
    port.Attach(adopted);
  }

  DeviceImpl* device;
  uint32_t flags;
  WaveFormatEx format{};
  Voice* voice;  // none for the primary buffer
  VoicePort port;
  int32_t volume = 0;
  int32_t pan = 0;
  uint32_t rate = 0;
  bool locked = false;
};

// The device: its buffers, the hand-off to the mixer (MixerHandOff) and the output.
class DeviceImpl final : public SoundDevice {
 public:
  static constexpr uint32_t kBlockFrames = VoiceMixer::kBlockFrames;
  // The device period asked of the output: changes reach the sound within one period.
  static constexpr uint32_t kPeriodFrames = Buffering::kPeriodFrames;
  // How long the device's making waits for its first output: a server that answers later (frozen,
  // slow) is taken up when it answers, and the program starts meanwhile.
  static constexpr std::chrono::milliseconds kFirstOutputWait{250};

  enum class Mode { Offline, Output, Silent };

  DeviceImpl(Mode mode, uint32_t sampleRate);
  ~DeviceImpl();

  // UI thread.
  HResult Create(const BufferDesc* desc, SoundBuffer** buffer);
  HResult Adopt(PreparedSamples& samples, SoundBuffer** buffer);
  void ReleaseBuffer(BufferImpl* buffer);
  uint32_t ReleaseDevice();
  void SetOutput(std::unique_ptr<OutputKeeper> output);
  bool OutputRunning() const;
  OutputStatus Status() const;
  // Test and benchmark seam: which resampler the mixer uses (Auto unless told).
  void SetResampling(Resampling resampling);
  // Test seam: the clock that times each render (nanoseconds), set before rendering starts.
  void SetRenderClock(VoiceMixer::RenderClock clock) {
    handOff_.TheMixer().renderClock.store(clock, std::memory_order_relaxed);
  }

  // The render entry point of the output's callback (and of offline renders): interleaved stereo
  // float at `sampleRate`. Real-time safe: no locks, waits, allocation, frees or system calls.
  // Called by one thread at a time; the UI thread never waits for it.
  void Render(float* interleavedStereo, uint32_t frames, float* clickStereo = nullptr) {
    handOff_.Render(interleavedStereo, frames, clickStereo);
  }
  VoiceMixer& TheMixer() { return handOff_.TheMixer(); }
  const VoiceMixer& TheMixer() const { return handOff_.TheMixer(); }
  MixerHandOff& HandOff() { return handOff_; }
  // The clock, its peers and the program's output, in program units, straight to the hand-off.
  MixerPort& Port() { return port_; }
  // The output ran short of frames (an underrun, xrun): when the mixer's own renders were slow it
  // steps down to the cubic while they keep coming and back up after a quiet spell. Real-time
  // safe, from any thread: one relaxed atomic increment.
  void NoteUnderrun() { handOff_.TheMixer().underruns.fetch_add(1, std::memory_order_relaxed); }
  bool SteppedDown() const {
    return handOff_.TheMixer().steppedDown.load(std::memory_order_relaxed);
  }

  Mode mode;
  // Written when the first output opens (before its renders reach the device, on the output
  // keeper's thread), read by the mixer per render and by the UI thread.
  std::atomic<uint32_t> sampleRate;
  std::atomic<uint32_t> periodFrames{kPeriodFrames};
  std::function<void(const void*)> releaseObserver;

 private:
  // Nobody renders: a silent device, or an output that is not running.
  bool NoAudioThread() const;

  MixerHandOff handOff_{sampleRate, [this] { return NoAudioThread(); }};
  MixerPort port_{handOff_, sampleRate};

  // UI thread state.
  std::unordered_set<BufferImpl*> buffers_;
  std::unique_ptr<OutputKeeper> output_;
};

// Wires a new device to the default output (through its keeper, which reopens it when it is
// lost): the device takes the rate and period the output opened with, and plays through it. With
// no output at start-up the device keeps its rate, and an output that comes later opens at it.
// UI thread.
void ConnectOutput(DeviceImpl& device);

}  // namespace sound::detail
