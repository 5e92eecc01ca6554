#include "sound/render/MixerHandOff.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "sound/render/VoiceMemory.h"

namespace sound::detail {

namespace {

constexpr std::size_t kCommandCapacity = std::size_t{1} << 14;
// How many commands ahead of the one applied its voice's state is fetched.
constexpr std::size_t kCommandsAhead = 8;

}  // namespace

MixerHandOff::MixerHandOff(const std::atomic<uint32_t>& sampleRate,
                           std::function<bool()> noAudioThread)
    : noAudioThread_(std::move(noAudioThread)), queue_(kCommandCapacity), mixer_(sampleRate) {}

bool MixerHandOff::TryTakeToken(uint32_t owner) {
  uint32_t expected = 0;
  // Sequentially consistent (on x86 the same instruction as an acquire): WaitOutRender relies on
  // it.
  return token_.compare_exchange_strong(expected, owner, std::memory_order_seq_cst,
                                        std::memory_order_relaxed);
}

void MixerHandOff::GiveBackToken() {
  token_.store(0, std::memory_order_release);
}

void MixerHandOff::DrainFromUiThread(bool settle) {
  if (TryTakeToken(2)) {
    DrainCommands(settle);
    if (settle) mixer_.Settle();
    GiveBackToken();
  }
  FreeRetired();
}

void MixerHandOff::Send(const Command& command, bool noAudioThread) {
  while (!queue_.Push(command)) {
    // The ring is full: nobody has mixed for a while (no render, a lost output), or the UI thread
    // sends faster than the mixer takes. Apply the commands here between renders.
    DrainFromUiThread(noAudioThread);
    if (!queue_.Push(command)) {
      std::this_thread::yield();
      continue;
    }
    break;
  }
  // With no audio thread at all, nobody else would ever apply them.
  // Nobody would hear a fade either: stops and releases end at once.
  if (noAudioThread) DrainFromUiThread(true);
}

void MixerHandOff::Retire(Voice* voice, bool noAudioThread) {
  voice->retiredNext = nullptr;
  if (retiredTail_ != nullptr) {
    retiredTail_->retiredNext = voice;
  } else {
    retiredHead_ = voice;
  }
  retiredTail_ = voice;
  Command c;
  c.op = CommandOp::Retire;
  c.voice = voice;
  Send(c, noAudioThread);
}

void MixerHandOff::FreeRetired() {
  // The mixer lets go of voices in the order they were retired: free from the oldest on, up to
  // the first it has not let go of yet.
  while (retiredHead_ != nullptr && retiredHead_->retired.load(std::memory_order_acquire)) {
    Voice* voice = retiredHead_;
    retiredHead_ = voice->retiredNext;
    if (retiredHead_ == nullptr) retiredTail_ = nullptr;
    FreeVoice(voice);
  }
}

void MixerHandOff::FinishAll() {
  while (retiredHead_ != nullptr) {
    DrainFromUiThread(true);
    if (retiredHead_ != nullptr) std::this_thread::yield();
  }
}

void MixerHandOff::DrainCommands(bool settle) {
  Command c;
  // Bounded, so that a producer that never stops cannot hold the mixer here.
  for (std::size_t i = 0; i < kCommandCapacity && queue_.Pop(&c); ++i) {
    // The state of the voice a few commands on is asked for now: thousands of commands come
    // together when a set opens or closes, each for a voice whose state is not in the cache.
    if (const Command* later = queue_.Peek(kCommandsAhead);
        later != nullptr && later->voice != nullptr)
      PrefetchVoice(later->voice);
    mixer_.Apply(c, settle);
  }
}

void MixerHandOff::WaitOutRender() {
  // Only watches the token, never takes it: a render that found it taken would play a period of
  // silence. The caller's change, this load, the render's taking of the token and its loads of
  // the peers are all sequentially consistent: a render that began after the change sees it, and
  // one that began before holds the token until it ends.
  while (token_.load(std::memory_order_seq_cst) == 1) std::this_thread::yield();
}

void MixerHandOff::Render(float* out, uint32_t frames, float* clickStereo) {
  // Real-time safe: one compare-and-swap for the token, the ring's atomics and the mixer, which
  // allocates nothing; on a lost token it writes silence and returns without waiting.
  if (!TryTakeToken(1)) {
    // The UI thread is applying commands itself (it found the ring full): one quiet period.
    std::fill(out, out + std::size_t{frames} * 2, 0.0f);
    if (clickStereo != nullptr) std::fill(clickStereo, clickStereo + std::size_t{frames} * 2, 0.0f);
    return;
  }
  DrainCommands(false);
  mixer_.Render(out, frames, clickStereo);
  GiveBackToken();
}

}  // namespace sound::detail
