#pragma once

// Following a JACK transport: what jack_transport_query says at the start of each period becomes
// the clock's tempo, meter, running state and position. The position is the timebase master's
// bar, beat and tick; the tempo is the rate at which that position advances (which is what the
// master's beats sound like: a master whose own arithmetic lags its stated tempo is followed
// where its beats are). A transport without bar and beat is placed by its frame at the last
// tempo known.
//
// Thread rule: the rendering thread only (pure arithmetic over the query's copy).

#include <cstdint>

#include "sound/render/ClockSync.h"
#include "sync/PhaseLock.h"

namespace timesync {

// The parts of a jack_position_t the follower reads, and the state.
struct TransportSample {
  bool rolling = false;
  uint32_t frameRate = 48000;
  uint64_t frame = 0;  // the transport's frame at the period's start
  bool bbtValid = false;
  int32_t bar = 1;   // from 1
  int32_t beat = 1;  // from 1
  int32_t tick = 0;
  double ticksPerBeat = 1920.0;
  double beatsPerBar = 4.0;
  double bpm = 120.0;
};

class TransportFollower {
 public:
  // One call per period, for the render that starts it (`firstFrame` on the output's count,
  // `periodFrames` long).
  sound::ClockDrive Drive(const TransportSample& now, uint64_t firstFrame, uint32_t periodFrames);
  void Heard(const sound::ClockSpan& span) { lock_.Heard(span); }

  // The tempo the master's position advances at, as last measured (0: not yet).
  double MeasuredBpm() const { return measured_; }
  // The master's beat minus the clock's at the last Drive.
  double LastError() const { return lock_.LastError(); }

  // The master's position in beats since bar 1, beat 1.
  static double BeatOf(const TransportSample& s, double bpmForFrame);

 private:
  void ResetBaseline() { points_ = 0; }

  PhaseLock lock_;
  // The master's position every kPointEvery periods, over about a second and a half: the tempo is
  // the slope across them, so the master's whole ticks do not shake it.
  static constexpr uint32_t kPoints = 32;
  static constexpr uint32_t kPointEvery = 8;
  struct Point {
    uint64_t frame;
    double beat;
  };
  Point pointRing_[kPoints] = {};
  uint32_t points_ = 0;  // how many were taken since the baseline began
  uint32_t sinceLastPoint_ = 0;
  double baselineBpm_ = 0.0;  // the stated tempo the baseline was taken under
  bool havePrevious_ = false;
  TransportSample previous_;
  uint32_t previousPeriod_ = 0;
  double previousBeat_ = 0.0;
  double measured_ = 0.0;
  double lastBpm_ = 120.0;
};

// The bar, beat and tick a timebase master publishes for a position `beat` (beats since bar 1,
// beat 1) with `beatsPerBar` beats a bar, at `ticksPerBeat` ticks a beat.
struct BarBeatTick {
  int32_t bar = 1;
  int32_t beat = 1;
  int32_t tick = 0;
  double barStartTick = 0.0;
};
BarBeatTick BarBeatTickOf(double beat, uint32_t beatsPerBar, double ticksPerBeat);

}  // namespace timesync
