#pragma once

// Ableton Link: the clock shares tempo and beat phase (quantum = beats per bar) with the
// programs and devices of a Link session, and, when asked, start and stop.
//
// Link is off unless the user turns it on: nothing of Link exists, no socket is opened and no
// thread runs until SetEnabled(true), and the program never calls that by itself. While it is
// on, the clock follows the session: the session's beat, at the time a render is heard (its
// host time plus the output's latency), is where the clock's beat must be, and its phase within
// a bar is locked to the session's. A tempo the user gives the clock goes to the session.
//
// Threads: SetEnabled and the other setters and getters run on the UI thread; Drive and Told on
// the rendering thread, where they use only Link's real-time calls (capture and commit of the
// audio session state), the host-time filter made with the object (its points reserved; a reset
// keeps them), the host clock (clock_gettime through the vDSO: no system call), the output's
// FrameTimes (real-time safe) and atomics. The Link object is
// made once, on the UI thread, before it is published to the rendering thread, and lives as
// long as this object, which outlives every render that reaches it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "sound/render/ClockSync.h"
#include "sync/FrameTimes.h"
#include "sync/PhaseLock.h"

namespace timesync {

class LinkPeer final : public sound::ClockPeer {
 public:
  LinkPeer();
  ~LinkPeer() override;
  LinkPeer(const LinkPeer&) = delete;
  LinkPeer& operator=(const LinkPeer&) = delete;

  // UI thread. Joins or leaves the session. The first join makes Link, at `bpm` as its tempo.
  void SetEnabled(bool on, double bpm = 120.0);
  bool Enabled() const { return enabled_.load(std::memory_order_acquire); }
  void SetStartStopSync(bool on);
  bool StartStopSync() const { return startStopSync_.load(std::memory_order_relaxed); }
  // UI thread: the user started (true) or stopped (false) the clock. The renderer takes a start
  // or stop before it asks its peers, so Link learns the user's wish here, not from the clock's
  // account: without start/stop sync the clock runs as the user last said, with it the user's
  // start or stop goes to the session and the session's to the clock.
  void SetClockRunning(bool running);
  // UI thread: the user set the clock's tempo. The renderer takes the session's tempo before the
  // user's, so it goes to the session here (a tempo within 0.01 BPM of the session's is none).
  void SetUserTempo(double bpm);
  // The output's latency in frames (the latency the output reports, or the JACK port latency).
  void SetOutputLatencyFrames(uint32_t frames) {
    latencyFrames_.store(frames, std::memory_order_relaxed);
  }
  // Set once, before the renders begin: the output's own account of when each render is due
  // (the JACK client's), asked before the estimate made from the renders' own timing.
  void SetFrameTimes(const FrameTimes* times) {
    frameTimes_.store(times, std::memory_order_release);
  }
  // Peers in the session besides this program (0 while off).
  std::size_t Peers() const;
  // The session's tempo as the UI thread sees it (0 while off).
  double SessionBpm() const;
  // How far the clock was from the session's phase at the last render, in milliseconds.
  double PhaseErrorMs() const { return errorMs_.load(std::memory_order_relaxed); }

  // sound::ClockPeer
  sound::ClockDrive Drive(uint64_t firstFrame, uint32_t frames, uint32_t sampleRate) override;
  void Told(const sound::ClockSpan& span) override;

 private:
  struct Session;  // Link and its host-time filter
  std::unique_ptr<Session> session_;
  std::atomic<Session*> live_{nullptr};
  std::atomic<bool> enabled_{false};
  std::atomic<bool> startStopSync_{false};
  std::atomic<uint32_t> latencyFrames_{0};
  std::atomic<const FrameTimes*> frameTimes_{nullptr};
  std::atomic<double> errorMs_{0.0};
  std::atomic<bool> wish_{false};
  std::atomic<uint32_t> wishSerial_{0};

  // Rendering thread only.
  PhaseLock lock_;
  bool drove_ = false;
  double drivenBpm_ = 0.0;
  uint32_t beatsPerBar_ = 4;
  uint32_t seenSerial_ = 0;
  int64_t heardMicros_ = 0;     // the host time the last render's first frame is heard at
  bool timedByOutput_ = false;  // the last render's time came from the output's account
};

}  // namespace timesync
