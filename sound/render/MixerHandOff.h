#pragma once

// The hand-off between the UI thread and the mixer: the render token that says who may run the
// mixer, the ordered command ring (play, stop, position, retire) and the list of retired voices
// waiting to be freed.
//
// Thread rule: Render runs in the audio thread (or whichever thread renders offline), one call at
// a time, and takes nothing but the token: no locks, waits, allocation, frees or system calls.
// Every other member function runs on the UI thread; the UI thread never waits for a render, and
// it frees a retired voice only once the mixer has marked it let go (Voice::retired).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "sound/render/CommandQueue.h"
#include "sound/render/Voice.h"
#include "sound/render/VoiceMixer.h"

namespace sound::detail {

class MixerHandOff {
 public:
  // `noAudioThread` tells, on the UI thread, whether nobody renders now (no output, or a silent
  // device): the commands sent without saying so follow it.
  MixerHandOff(const std::atomic<uint32_t>& sampleRate, std::function<bool()> noAudioThread);
  MixerHandOff(const MixerHandOff&) = delete;
  MixerHandOff& operator=(const MixerHandOff&) = delete;

  // The mixer, for its atomics (levels, peaks, underruns, resampling): other threads touch nothing
  // else of it.
  VoiceMixer& TheMixer() { return mixer_; }
  const VoiceMixer& TheMixer() const { return mixer_; }

  // UI thread. Puts a command on the ring. `noAudioThread`: nobody renders (no output, or a
  // silent device), so the UI thread applies the ring itself, and a stop or release ends at once.
  void Send(const Command& command, bool noAudioThread);
  // UI thread. The same, asking whether anybody renders now.
  void Send(const Command& command) { Send(command, noAudioThread_()); }
  // UI thread. The voice's buffer is gone: the mixer lets go of it (after its fade) and the voice
  // is freed once it has.
  void Retire(Voice* voice, bool noAudioThread);
  // UI thread. Frees the retired voices the mixer has let go of, oldest first.
  void FreeRetired();
  // UI thread, with no render running any more (the output is closed): applies what is left and
  // frees every retired voice.
  void FinishAll();

  // UI thread. Returns once no render that began before the call is still running: a clock peer
  // taken off the list is then no longer called. Waits at most one render, and never keeps one
  // from starting.
  void WaitOutRender();

  // The render entry point: interleaved stereo float (the metronome into `clickStereo` when
  // given, else into the mix). Real-time safe.
  void Render(float* interleavedStereo, uint32_t frames, float* clickStereo = nullptr);

 private:
  bool TryTakeToken(uint32_t owner);
  void GiveBackToken();
  void DrainCommands(bool settle);
  void DrainFromUiThread(bool settle);

  std::function<bool()> noAudioThread_;
  CommandQueue queue_;
  // 0: free; 1: the mixer renders; 2: the UI thread applies commands itself.
  std::atomic<uint32_t> token_{0};
  VoiceMixer mixer_;

  // UI thread state: released voices, oldest first, freed once the mixer has let go of them.
  Voice* retiredHead_ = nullptr;
  Voice* retiredTail_ = nullptr;
};

}  // namespace sound::detail
