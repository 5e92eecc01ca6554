#pragma once

// Keeping time with other JACK programs, on the program's own JACK client: the MIDI ports
// "clock out" and "clock in", following the JACK transport, and being its timebase master.
//
// The object is the client's hook (sound::JackClientHook) and a peer of the clock
// (sound::ClockPeer). At the start of each period it reads the transport and what came in on
// "clock in"; the clock's first render of the period may then follow one of them; after each
// render the MIDI clock for it is written into "clock out" at its frames, and the clock's state
// is kept for the timebase callback, which JACK runs right after the period's renders. As
// master, the clock's start and stop roll and stop the transport; when the client closes (the
// program ends) a transport the clock rolled is stopped before the role is given up.
//
// Threads: the setters, Maintain and the status getters run on the UI thread (or any one thread
// that is not the process thread); CycleBegin, CycleEnd, Drive, Told and the timebase callback on
// the process thread, where they touch only what this object made before the client went active,
// atomics and libjack's real-time calls (port buffers, MIDI events, transport query, start,
// stop). Attach and Detach run where the output opens and closes; they and the UI thread's calls
// that reach the server (taking and giving up the timebase) share a mutex the process thread
// never takes.

#include <jack/jack.h>
#include <jack/transport.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "sound/output/JackOutput.h"
#include "sound/render/ClockSync.h"
#include "sync/FrameTimes.h"
#include "sync/MidiClockFollower.h"
#include "sync/MidiClockScheduler.h"
#include "sync/TransportFollower.h"

namespace timesync {

class JackSync final : public sound::JackClientHook, public sound::ClockPeer, public FrameTimes {
 public:
  enum class Follow : int { None, Transport, MidiClock };
  static constexpr const char* kClockOutPort = "clock out";
  static constexpr const char* kClockInPort = "clock in";

  JackSync() = default;
  ~JackSync() override;
  JackSync(const JackSync&) = delete;
  JackSync& operator=(const JackSync&) = delete;

  // UI thread: which source the clock follows, the clock-out offset (held within
  // MidiClockScheduler::kMaxOffsetMs), and whether to be timebase master.
  void SetFollow(Follow follow) { follow_.store(follow, std::memory_order_relaxed); }
  Follow Following() const { return follow_.load(std::memory_order_relaxed); }
  void SetClockOutOffsetMs(double ms);
  double ClockOutOffsetMs() const { return offsetMs_.load(std::memory_order_relaxed); }
  // Asks for the timebase master role, or gives it up. Taken only when no other client holds it;
  // Maintain tries again while it is wanted and not held. True when the role is held afterwards
  // (asked) or was given up (not asked).
  bool SetTimebaseMaster(bool wanted);
  // UI thread: rolls or stops the JACK transport (the user's start or stop of a clock that
  // follows it). False when there is no client.
  bool RollTransport(bool roll);
  // UI thread, every few hundred milliseconds: takes the role when it is wanted and free, and
  // notices when another client took it over.
  void Maintain();

  // Status, any thread.
  bool Attached() const { return attached_.load(std::memory_order_acquire); }
  bool TimebaseMasterWanted() const { return masterWanted_.load(std::memory_order_relaxed); }
  bool TimebaseMaster() const { return masterHeld_.load(std::memory_order_acquire); }
  bool TransportRolling() const { return rolling_.load(std::memory_order_relaxed); }
  double TransportBpm() const { return transportBpm_.load(std::memory_order_relaxed); }
  double ClockInBpm() const { return clockInBpm_.load(std::memory_order_relaxed); }
  bool ClockInSilent() const { return clockInSilent_.load(std::memory_order_relaxed); }
  bool ClockInStarted() const { return clockInStarted_.load(std::memory_order_relaxed); }
  // How far the clock was from the source it follows at the last period, in milliseconds
  // (positive: the source is ahead).
  double FollowErrorMs() const { return followErrorMs_.load(std::memory_order_relaxed); }
  uint64_t ClockOutDropped() const { return clockOutDropped_.load(std::memory_order_relaxed); }

  // sound::JackClientHook
  void Attach(jack_client_t* client) override;
  void CycleBegin(jack_nframes_t frames) override;
  void CycleEnd() override;
  void ServerGone() override;
  void Detach() override;

  // sound::ClockPeer
  sound::ClockDrive Drive(uint64_t firstFrame, uint32_t frames, uint32_t sampleRate) override;
  void Told(const sound::ClockSpan& span) override;

  // FrameTimes: inside a JACK period, once Drive was asked for its first render, from the
  // period's start on JACK's clock.
  bool MicrosSinceDue(uint64_t firstFrame, double* micros) const override;

 private:
  struct InEvent {
    uint32_t time = 0;
    uint32_t size = 0;
    uint8_t bytes[3] = {0, 0, 0};
  };
  static constexpr uint32_t kInEvents = 512;

  static void Timebase(jack_transport_state_t state, jack_nframes_t frames, jack_position_t* pos,
                       int newPosition, void* self);
  bool TakeTimebase();     // with mutex_ held
  void ReleaseTimebase();  // with mutex_ held

  std::atomic<Follow> follow_{Follow::None};
  std::atomic<double> offsetMs_{0.0};
  std::atomic<bool> masterWanted_{false};
  std::atomic<bool> masterHeld_{false};
  std::atomic<bool> attached_{false};
  std::atomic<bool> serverGone_{false};
  std::atomic<bool> rolling_{false};
  std::atomic<double> transportBpm_{0.0};
  std::atomic<double> clockInBpm_{0.0};
  std::atomic<bool> clockInSilent_{false};
  std::atomic<bool> clockInStarted_{false};
  std::atomic<uint64_t> clockOutDropped_{0};
  std::atomic<double> followErrorMs_{0.0};
  std::atomic<uint64_t> cycles_{0};
  std::atomic<uint64_t> timebaseCycle_{0};  // the cycle count at the last timebase callback

  std::mutex mutex_;  // Attach, Detach and the timebase calls; never the process thread
  jack_client_t* client_ = nullptr;
  jack_port_t* clockOut_ = nullptr;
  jack_port_t* clockIn_ = nullptr;
  std::atomic<uint64_t> masterSince_{0};  // the cycle count when the role was taken
  // The clock, as master, runs and rolled the transport: the process thread's masterRan_, for
  // the close.
  std::atomic<bool> clockRollsTransport_{false};

  // Process thread only.
  bool inCycle_ = false;
  bool cycleDriven_ = false;
  jack_nframes_t cycleFrames_ = 0;
  uint64_t cycleFirstFrame_ = 0;  // the output's frame count at the period's first frame
  // The period's start and length on JACK's clock, when JACK gave them.
  bool cycleTimesKnown_ = false;
  double cycleUsecs_ = 0.0;
  double cycleUsecsPerFrame_ = 0.0;
  void* outBuffer_ = nullptr;
  std::array<InEvent, kInEvents> inEvents_{};
  uint32_t inCount_ = 0;
  TransportSample transport_;
  TransportFollower transportFollower_;
  MidiClockFollower clockInFollower_;
  MidiClockScheduler clockOutScheduler_;
  MidiBlock block_;
  bool masterRan_ = false;  // the clock ran at the end of the last render, as master saw it
  // The clock at the end of the period's last render, for the timebase callback.
  double endBeat_ = 0.0;
  double endBpm_ = 120.0;
  uint32_t endBeatsPerBar_ = 4;
  bool spanSeen_ = false;
};

}  // namespace timesync
