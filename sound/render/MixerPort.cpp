// The engine's way to the mixer in program units: each call stores an atomic the mixer reads at
// its next block or render, loads one it publishes, or puts a command on the hand-off's ring.
//
// Thread rule: UI thread (the output tap from any thread). Nothing here runs in the audio thread,
// and nothing waits for it but RemoveClockPeer (MixerHandOff::WaitOutRender).

#include "sound/render/MixerPort.h"

#include <algorithm>

#include "sound/render/CommandQueue.h"
#include "sound/render/MixerHandOff.h"
#include "sound/render/Voice.h"
#include "sound/render/VoiceMixer.h"

namespace sound {

using detail::Command;
using detail::CommandOp;

namespace {

// Blocks metered after a reading of a voice's peaks: at least a second at 256-frame periods.
constexpr uint32_t kMeteredBlocks = 256;
// The 16-bit scale the mixer keeps peaks on: full scale.
constexpr float kPeakFullScale = 32768.0f;

}  // namespace

// ---- One voice.

void VoicePort::Play() {
  if (playing_) return;
  playing_ = true;
  everPlayed_ = true;
  Command c;
  c.op = CommandOp::Play;
  c.voice = voice_;
  handOff_.Send(c);
}

void VoicePort::Stop() {
  if (!playing_) return;
  playing_ = false;
  Command c;
  c.op = CommandOp::Stop;
  c.voice = voice_;
  handOff_.Send(c);
}

void VoicePort::MoveTo(uint32_t frame) {
  moveFrame_ = frame;
  ++moveSequence_;
  Command c;
  c.op = CommandOp::Seek;
  c.voice = voice_;
  c.frame = moveFrame_;
  c.sequence = moveSequence_;
  handOff_.Send(c);
}

uint32_t VoicePort::PositionFrame() const {
  // Until the mixer has taken the last move, the place asked is where the voice stands.
  const bool movePending =
      voice_->seekAcknowledged.load(std::memory_order_acquire) != moveSequence_;
  return movePending ? moveFrame_ : voice_->publishedFrame.load(std::memory_order_relaxed);
}

uint32_t VoicePort::Frames() const {
  return voice_->frames;
}

void VoicePort::Follow(uint32_t steps) {
  followSteps_ = steps;
  // Newest wins; the mixer takes it at its next block, keeping the loop where it stands.
  voice_->askedSteps.store(steps, std::memory_order_relaxed);
}

void VoicePort::SendWait(CommandOp op, uint32_t frame, ClockWait asked) {
  ++waitSequence_;
  askedWait_ = asked;
  Command c;
  c.op = op;
  c.voice = voice_;
  c.frame = frame;
  c.sequence = waitSequence_;
  handOff_.Send(c);
}

void VoicePort::PlayOnBoundary(bool fromStart) {
  playing_ = true;
  SendWait(CommandOp::Launch, fromStart ? 1 : 0, ClockWait::Launch);
}

void VoicePort::StopOnBoundary() {
  playing_ = false;
  SendWait(CommandOp::Halt, 0, ClockWait::Stop);
}

void VoicePort::CancelWait(bool playing) {
  playing_ = playing;
  SendWait(CommandOp::Cancel, playing ? 1 : 0, ClockWait::None);
}

FollowStatus VoicePort::Following() const {
  FollowStatus status;
  const detail::Voice& v = *voice_;
  status.steps = followSteps_;
  // The mixer acknowledges a request after it has told its wait: acquire, so those are as new.
  status.placed = v.waitAcknowledged.load(std::memory_order_acquire) == waitSequence_;
  status.sounding = v.sounding.load(std::memory_order_relaxed);
  status.everPlayed = everPlayed_ || v.sounded.load(std::memory_order_relaxed);
  if (status.placed) {
    status.wait = static_cast<ClockWait>(v.toldWait.load(std::memory_order_relaxed));
    status.waitBeat = v.toldWaitBeat.load(std::memory_order_relaxed);
  } else {
    status.wait = askedWait_;
  }
  return status;
}

StereoPeak VoicePort::TakePeak() {
  // An exchange: what the mixer raises after it counts towards the next call.
  const uint32_t left = voice_->peakLeft.exchange(0, std::memory_order_relaxed);
  const uint32_t right = voice_->peakRight.exchange(0, std::memory_order_relaxed);
  // The mixer meters the voice only while it is read: for the next second or so of blocks.
  voice_->meterBlocks.store(kMeteredBlocks, std::memory_order_relaxed);
  return StereoPeak{static_cast<float>(left) / kPeakFullScale,
                    static_cast<float>(right) / kPeakFullScale};
}

SampleFrames VoicePort::Samples() const {
  SampleFrames samples;
  samples.data = voice_->data;
  samples.frames = voice_->frames;
  // Acquire: the frames before it were written before it grew.
  samples.writtenFrames =
      std::min(voice_->silentFrom.load(std::memory_order_acquire), voice_->frames);
  return samples;
}

// ---- The clock and the output.

MixerPort::MixerPort(detail::MixerHandOff& handOff, const std::atomic<uint32_t>& sampleRate)
    : handOff_(handOff), sampleRate_(sampleRate) {}

void MixerPort::SetClockTempo(double bpm) {
  handOff_.TheMixer().askedBpm.store(ClampBpm(bpm), std::memory_order_relaxed);
}

void MixerPort::SetClockBeatsPerBar(uint32_t beatsPerBar) {
  handOff_.TheMixer().askedBeatsPerBar.store(ClampBeatsPerBar(beatsPerBar),
                                             std::memory_order_relaxed);
}

void MixerPort::SetClockQuantize(Quantize quantize) {
  handOff_.TheMixer().askedQuantize.store(quantize, std::memory_order_relaxed);
}

void MixerPort::SetMetronome(bool on, uint16_t level) {
  detail::VoiceMixer& mixer = handOff_.TheMixer();
  mixer.metronomeLevel.store(level, std::memory_order_relaxed);
  mixer.metronomeOn.store(on, std::memory_order_relaxed);
}

void MixerPort::StartClock(uint32_t countInBars) {
  Command c;
  c.op = CommandOp::ClockStart;
  c.frame = countInBars;
  handOff_.Send(c);
}

void MixerPort::StopClock() {
  Command c;
  c.op = CommandOp::ClockStop;
  handOff_.Send(c);
}

ClockReading MixerPort::ReadClock() const {
  const detail::VoiceMixer& mixer = handOff_.TheMixer();
  ClockReading r;
  r.frame = mixer.toldFrame.load(std::memory_order_acquire);
  r.running = mixer.toldRunning.load(std::memory_order_relaxed);
  r.countingIn = mixer.toldCountingIn.load(std::memory_order_relaxed);
  r.beat = mixer.toldBeat.load(std::memory_order_relaxed);
  r.placed = mixer.toldPlaced.load(std::memory_order_relaxed);
  r.bpm = mixer.toldBpm.load(std::memory_order_relaxed);
  r.beatsPerBar = mixer.toldBeatsPerBar.load(std::memory_order_relaxed);
  r.quantize = mixer.toldQuantize.load(std::memory_order_relaxed);
  r.sampleRate = sampleRate_.load(std::memory_order_relaxed);
  return r;
}

bool MixerPort::AddClockPeer(ClockPeer* peer) {
  if (peer == nullptr) return false;
  for (auto& slot : handOff_.TheMixer().peers) {
    ClockPeer* empty = nullptr;
    // Release: a render that loads the pointer sees the peer made.
    if (slot.compare_exchange_strong(empty, peer, std::memory_order_release)) return true;
  }
  return false;
}

void MixerPort::RemoveClockPeer(ClockPeer* peer) {
  if (peer == nullptr) return;
  for (auto& slot : handOff_.TheMixer().peers) {
    ClockPeer* held = peer;
    slot.compare_exchange_strong(held, nullptr, std::memory_order_seq_cst);
  }
  // A render that loaded the pointer before it went may still be calling it.
  handOff_.WaitOutRender();
}

OutputTap& MixerPort::Output() {
  return tap_;
}

void MixerPort::Tap::SetOutputLevel(uint16_t level) {
  handOff_.TheMixer().outputLevel.store(level, std::memory_order_relaxed);
}

uint16_t MixerPort::Tap::OutputLevel() const {
  return static_cast<uint16_t>(handOff_.TheMixer().outputLevel.load(std::memory_order_relaxed));
}

void MixerPort::Tap::TakePeak(int32_t* left, int32_t* right) {
  detail::VoiceMixer& mixer = handOff_.TheMixer();
  const uint32_t l = mixer.peakLeft.exchange(0, std::memory_order_relaxed);
  const uint32_t r = mixer.peakRight.exchange(0, std::memory_order_relaxed);
  if (left != nullptr) *left = static_cast<int32_t>(l);
  if (right != nullptr) *right = static_cast<int32_t>(r);
}

}  // namespace sound
