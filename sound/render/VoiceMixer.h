#pragma once

// The mixer: the audio thread's side of the sound layer. The list of sounding voices, the commands
// that change it, the inner loops over each voice, the fades, the output stage (output level,
// clipping) and the peaks.
//
// Thread rule: every member function of Mixer runs only in the holder of the device's render
// token: the audio thread while it renders, or the UI thread while no render runs (DeviceImpl
// takes the token for it). Nothing here locks, waits, allocates, frees, logs or makes a system
// call; it reads sample memory and filter tables that were made before and stay until the voice is
// retired. Other threads reach the mixer only through its atomics below and those of Voice.

#include <atomic>
#include <cstdint>

#include "sound/render/Clock.h"
#include "sound/render/ClockSync.h"
#include "sound/render/ClockTimeline.h"
#include "sound/render/CommandQueue.h"
#include "sound/render/Mix.h"
#include "sound/render/Ramp.h"
#include "sound/render/Simd.h"
#include "sound/render/Voice.h"

namespace sound::detail {

// The length of the fades of starting, stopping, moving and releasing a playing voice.
inline constexpr uint32_t kFadeMilliseconds = 5;
inline constexpr uint32_t FadeFrames(uint32_t sampleRate) {
  return FramesIn(sampleRate, kFadeMilliseconds);
}

enum class Resampling : uint32_t {
  Auto,  // band-limited; the cubic while the render's own cost underruns (VoiceMixer::underruns)
  BandLimited,  // always band-limited
  Cubic,        // always the 4-point cubic
};

class VoiceMixer {
 public:
  // Frames mixed at a time; a render of more frames is mixed in blocks of this many. Each voice
  // is visited once per block, so a longer block spreads the cost of reaching a voice's state and
  // samples over more frames; a render never waits for a block to fill.
  static constexpr uint32_t kBlockFrames = 1024;

  explicit VoiceMixer(const std::atomic<uint32_t>& sampleRate);
  VoiceMixer(const VoiceMixer&) = delete;
  VoiceMixer& operator=(const VoiceMixer&) = delete;

  // Applies one command. `settle`: no render runs now or soon (the UI thread applies it with no
  // output), so a stop or release ends at once instead of fading.
  void Apply(const Command& command, bool settle);
  // Ends every fade-out at once and lets go of released voices (no output is left to hear them).
  void Settle();
  // Mixes the sounding voices into interleaved stereo float, with the clock's peers driving and
  // told around it. The metronome goes into `clickStereo` when there is one (frames of
  // interleaved stereo, written whole), else it is added to the mix.
  void Render(float* interleavedStereo, uint32_t frames, float* clickStereo = nullptr);

  // Written by other threads, read by the mixer.
  std::atomic<uint32_t> outputLevel{65535};  // 0 to 65535 (unity)
  // Counted by the output each time it ran short of frames. An underrun that comes while the
  // mixer's own renders are slow (one of the last half second took kSlowRenderShare of its
  // period or more) steps it down to the cubic, which is cheaper; after a quiet spell it steps
  // back up. One that comes while the renders were fast was the scheduler's (the thread woke
  // late, another program held the core): stepping down would cost quality and buy nothing, so
  // the mixer stays band-limited.
  std::atomic<uint32_t> underruns{0};
  // The clock that times each render, in nanoseconds: CLOCK_MONOTONIC unless a test injects one
  // (offline, before rendering).
  using RenderClock = uint64_t (*)();
  std::atomic<RenderClock> renderClock;
  std::atomic<Resampling> resampling{Resampling::Auto};
  // Told by the mixer.
  std::atomic<uint32_t> peakLeft{0};  // largest absolute sample since taken, 0 to 32768
  std::atomic<uint32_t> peakRight{0};
  std::atomic<bool> steppedDown{false};  // the cubic is in use because of underruns
  // The share of its period the slowest render of the last half second took, in thousandths.
  std::atomic<uint32_t> slowRenderPermille{0};

  // A render that takes this share of its period or more is slow: an underrun then may come from
  // the mixer's own cost.
  static constexpr float kSlowRenderShare = 0.6f;

  // ---- The clock. Asked by the UI thread, newest wins, taken at each render's start.
  static constexpr uint32_t kMaxClockPeers = 4;
  std::atomic<double> askedBpm{120.0};
  std::atomic<uint32_t> askedBeatsPerBar{4};
  std::atomic<Quantize> askedQuantize{Quantize::Bar};
  std::atomic<bool> metronomeOn{false};
  std::atomic<uint32_t> metronomeLevel{32768};  // 0 to 65535 (unity)
  // The programs the clock keeps time with; set by the UI thread (DeviceImpl), read per render.
  std::atomic<ClockPeer*> peers[kMaxClockPeers] = {};
  // Told by the mixer at each render's end (and when the UI thread applies a start or stop).
  std::atomic<bool> toldRunning{false};
  std::atomic<bool> toldCountingIn{false};
  std::atomic<double> toldBeat{0.0};
  std::atomic<bool> toldPlaced{false};
  std::atomic<double> toldBpm{120.0};
  std::atomic<uint32_t> toldBeatsPerBar{4};
  std::atomic<Quantize> toldQuantize{Quantize::Bar};
  std::atomic<uint64_t> toldFrame{0};

 private:
  void Link(Voice* voice);
  void Unlink(Voice* voice);
  void StartMain(Voice& voice, uint32_t delay);
  void StartTail(Voice& voice, uint32_t length);
  void LetGoIfQuiet(Voice& voice);
  void SetRate(uint32_t rate);
  void WarmLoops();
  void ChooseResampling(uint32_t frames);
  void NoteRenderTime(uint64_t nanoseconds, uint32_t frames);
  void MixBlock(float* out, uint32_t frames);
  void PrepareVoice(Voice& voice);
  void ChooseBand(Voice& voice);
  void MixVoice(Voice& voice, uint32_t frames);
  void MixHead(const Voice& voice, Head& head, uint32_t frames, const Ramp& gainLeft,
               const Ramp& gainRight);
  void FillLine(const Voice& voice, const uint8_t* data, uint16_t blockAlign, LoadKernel load,
                int64_t first, uint32_t count, uint32_t silentFrom);

  // The loudest float sample of each channel that the heads of the voice being mixed read over
  // the block, times the largest gain that met it: the voice's own peak (Voice::peakLeft).
  float voicePeakLeft_ = 0.0f;
  float voicePeakRight_ = 0.0f;
  bool metering_ = false;  // the voice being mixed is metered (Voice::meterBlocks)
  // The clock (sound/render/VoiceMixerClock.cpp).
  void ApplyClock(const Command& command);
  void ApplyFollow(const Command& command);
  void StartClock(uint32_t countInBars);
  void StopClock();
  void Locate(double beat);
  void BeginClockRender(uint32_t frames);
  void EndClockRender(uint32_t frames);
  uint32_t ClockBlock(uint32_t frames);
  void FireBeat(double beat);
  void BeginFollowing();
  void Follow(Voice& voice);
  void LaunchNow(Voice& voice, bool fromStart, double beat);
  void StopNow(Voice& voice);
  void SetStep(Voice& voice, uint64_t step);
  uint32_t GridBeats() const;
  void StartClick(bool accent);
  void MixClick(float* out, float* clickStereo, uint32_t frames);
  void TellClock();
  static void TellWait(Voice& voice);

  const std::atomic<uint32_t>& sampleRate_;
  uint32_t rate_ = 0;        // the output rate of the current render
  uint32_t fadeFrames_ = 1;  // worked out once per output rate (SetRate)
  bool bandLimited_ = true;
  const SincFilter* unstretched_ = nullptr;  // the filter the band copies are read with
  SimdPath path_ = SimdPath::Portable;       // the loops of the current render

  // Stepping down to the cubic and back up.
  uint32_t seenUnderruns_ = 0;
  bool cubic_ = false;
  uint64_t rendered_ = 0;  // frames
  uint64_t cubicUntil_ = 0;
  uint64_t steppedUpAt_ = 0;
  uint64_t holdSeconds_ = 5;
  // The slowest render's share of its period in this quarter second and the one before.
  float slowestShare_[2] = {0.0f, 0.0f};
  uint64_t quarterStart_ = 0;  // frames

  ClockTimeline timeline_;
  bool clockRunning_ = false;
  bool countingIn_ = false;  // running, bar 1 not reached yet
  double nextBeat_ = 0.0;    // the next whole beat whose events have not fired
  double stoppedBeat_ = 0.0;
  bool stoppedPlaced_ = false;  // stoppedBeat_ is where a peer's locate put the stopped clock
  uint32_t beatsPerBar_ = 4;
  Quantize quantize_ = Quantize::Bar;
  uint64_t clockFrame_ = 0;  // output frames rendered
  // Where the clock stands at the block's first frame, for the followers (BeginFollowing).
  bool followLive_ = false;
  double followBeat_ = 0.0;
  uint64_t minFollowStep_ = 0;  // the steps of the rates a buffer may play, at the output rate
  uint64_t maxFollowStep_ = 0;
  uint64_t renderFirst_ = 0;
  bool startPending_ = false;  // for the span: where the clock started or stopped
  bool stopPending_ = false;
  uint64_t startedAt_ = 0;
  uint64_t stoppedAt_ = 0;
  ClockSpan span_;
  ClockPeer* renderPeers_[kMaxClockPeers] = {};  // the peers driving the render under way
  // The metronome's click as it sounds.
  uint32_t clickLeft_ = 0;
  double clickPhase_ = 0.0;
  double clickStep_ = 0.0;
  float clickEnvelope_ = 0.0f;
  float clickDecay_ = 1.0f;
  float click_[kBlockFrames] = {};

  Voice* playing_ = nullptr;
  Ramp level_ = Ramp::Steady(1.0f);  // the output level over the current block
  alignas(64) float left_[kBlockFrames]{};
  alignas(64) float right_[kBlockFrames]{};
  // The float lines of the head being mixed, one per channel: made with the mixer, so the audio
  // thread never allocates them.
  // Past the frames a stretch reads, room for one more vector: the cubic's windowed loads read
  // up to 2 * 16 frames from a group's first tap and use only the lanes inside the stretch.
  static constexpr uint32_t kLinePadding = 32;
  alignas(64) float line_[2][kLineFrames + kLinePadding]{};
};

}  // namespace sound::detail
