#pragma once

// The engine's way to the mixer in the program's own units: the clock (tempo in BPM, beats, the
// grid, the metronome, start and stop, what it told), the programs that keep time with it, the
// program's output level and peaks (linear), and each voice's play, stop and place in frames, its
// following of the clock, its peaks (0 to 1) and its samples for reading. No result codes, no
// hundredths of a decibel, no byte positions: those stay with the buffers' own calls.
//
// Thread rule: UI thread, except what says otherwise. Each entry point only stores an atomic the
// mixer reads at its next block or render, loads one the mixer publishes, or puts a command on the
// hand-off's ring (MixerHandOff::Send): none waits for a render, except RemoveClockPeer, which
// waits out the one render under way (never keeps one from starting).

#include <atomic>
#include <cstdint>

#include "sound/render/Clock.h"
#include "sound/render/ClockSync.h"

namespace sound {

namespace detail {
class MixerHandOff;
struct Voice;
enum class CommandOp : uint32_t;
}  // namespace detail

// The program's own output level and peaks, after its buffers are mixed: the wave-out line of
// the mixer when the card has no wave level of its own, and always its peak meter. Any thread
// (each call is one relaxed atomic store, load or exchange on the mixer's output stage).
class OutputTap {
 public:
  virtual ~OutputTap() = default;
  // 0 (silence) to 65535 (unity), linear in amplitude; reaches the sound within one period.
  virtual void SetOutputLevel(uint16_t level) = 0;
  virtual uint16_t OutputLevel() const = 0;
  // The largest absolute sample of each channel since the previous call, after the output level,
  // on the 16-bit scale 0 to 32768 (full scale 32768).
  virtual void TakePeak(int32_t* left, int32_t* right) = 0;
};

// The largest absolute sample of each channel, 0 to 1 at full scale (louder float samples read
// above 1).
struct StereoPeak {
  float left = 0.0f;
  float right = 0.0f;
};

// A voice's samples for reading: the first frame, its length, and how many frames from the first
// were written. The frames past `writtenFrames` are silence and must not be read (their memory may
// not be there yet).
struct SampleFrames {
  const uint8_t* data = nullptr;
  uint32_t frames = 0;
  uint32_t writtenFrames = 0;
};

// One voice as the UI thread steers it: what it last asked of the voice (GetStatus and the
// following status answer from here) and the commands it sends. One per secondary buffer, made
// and used on the UI thread; the audio thread sees only the voice.
class VoicePort {
 public:
  VoicePort(detail::MixerHandOff& handOff, detail::Voice* voice)
      : handOff_(handOff), voice_(voice) {}
  VoicePort(const VoicePort&) = delete;
  VoicePort& operator=(const VoicePort&) = delete;

  // The voice the port steers, given once when it comes later (samples prepared elsewhere).
  void Attach(detail::Voice* voice) { voice_ = voice; }

  // ---- The buffer's own play, stop and place. Each is one command on the ordered ring.
  // Plays from where it stands, as an endless loop; nothing when it plays.
  void Play();
  // Stops; the position stays so that Play goes on from it. Nothing when it is stopped.
  void Stop();
  // Playback (now or at the next Play) goes on from `frame`, below Frames().
  void MoveTo(uint32_t frame);
  // Playing as last asked (by Play, Stop or a launch or stop on the clock's boundary).
  bool Playing() const { return playing_; }
  // The frame it plays at (a block old at most), or where it was last moved to until the mixer
  // has taken the move. Two atomic loads.
  uint32_t PositionFrame() const;
  uint32_t Frames() const;

  // ---- Following the device's clock (sound/render/Clock.h).
  // The voice's frames last `steps` beats at the clock's tempo while the clock runs, its position
  // a function of the clock's; 0: it plays free at its own rate. Newest wins (one atomic store).
  void Follow(uint32_t steps);
  // Plays (from frame 0, or on in phase with the clock as if it had played on unheard) on the
  // clock's next boundary; once the clock starts when it is stopped. A free voice plays at once.
  void PlayOnBoundary(bool fromStart);
  // Stops on the clock's next boundary (at once when the clock does not run).
  void StopOnBoundary();
  // Calls off a waiting launch or stop; `playing`: the state it keeps (or gets back at once, when
  // the boundary came before the call reached it).
  void CancelWait(bool playing);
  FollowStatus Following() const;

  // ---- Reading it.
  // The largest absolute sample of each channel that the voice added to the mix since the
  // previous call, after its volume and pan. A stopped voice reads 0 once its fade has ended. The
  // mixer works the peaks out only while they are read (for about a second after each call), so
  // the first call after a pause reads 0. Two atomic exchanges and a store.
  StereoPeak TakePeak();
  // Readable from any thread until the buffer is released; only written before it first plays.
  SampleFrames Samples() const;

 private:
  void SendWait(detail::CommandOp op, uint32_t frame, ClockWait asked);

  detail::MixerHandOff& handOff_;
  detail::Voice* voice_;
  bool playing_ = false;
  bool everPlayed_ = false;
  uint32_t moveSequence_ = 0;  // of the last MoveTo
  uint32_t moveFrame_ = 0;
  uint32_t followSteps_ = 0;
  uint32_t waitSequence_ = 0;  // of the last PlayOnBoundary, StopOnBoundary or CancelWait
  ClockWait askedWait_ = ClockWait::None;
};

// The device-wide side: the clock and its peers, and the program's output.
class MixerPort {
 public:
  MixerPort(detail::MixerHandOff& handOff, const std::atomic<uint32_t>& sampleRate);
  MixerPort(const MixerPort&) = delete;
  MixerPort& operator=(const MixerPort&) = delete;

  // ---- The clock the following voices keep time with. Settings reach the render at its next
  // start, newest wins (one atomic store each); start and stop fall in order with the voices' own
  // requests (the command ring). Out-of-range values are clamped.
  void SetClockTempo(double bpm);
  void SetClockBeatsPerBar(uint32_t beatsPerBar);
  void SetClockQuantize(Quantize quantize);
  // 0 to 65535 (unity), the click's own level, apart from the output level.
  void SetMetronome(bool on, uint16_t level);
  // From bar 1, after `countInBars` (0 to 2) bars clicked; nothing when it runs.
  void StartClock(uint32_t countInBars);
  void StopClock();
  // What the clock told at its last render (a period old at most while an output runs): atomic
  // loads of what the mixer published, the frame count last (acquire), so the rest is as new.
  ClockReading ReadClock() const;
  // A program the clock keeps time with (at most 4): called before and after every render from
  // the next on. False when the list is full (or the peer is null). Lock-free: one
  // compare-and-swap on the mixer's list. RemoveClockPeer returns once it is no longer called
  // (it waits out a render that is under way).
  bool AddClockPeer(ClockPeer* peer);
  void RemoveClockPeer(ClockPeer* peer);

  // The program's own output level and peaks.
  OutputTap& Output();

 private:
  class Tap final : public OutputTap {
   public:
    explicit Tap(detail::MixerHandOff& handOff) : handOff_(handOff) {}
    void SetOutputLevel(uint16_t level) override;
    uint16_t OutputLevel() const override;
    void TakePeak(int32_t* left, int32_t* right) override;

   private:
    detail::MixerHandOff& handOff_;
  };

  detail::MixerHandOff& handOff_;
  const std::atomic<uint32_t>& sampleRate_;
  Tap tap_{handOff_};
};

}  // namespace sound
