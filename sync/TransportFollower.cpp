/*
 * Turns one transport query per period into a target for the phase lock, which answers with the
 * clock's drive. Each Drive compares the query with the one before it to tell a relocation from
 * steady rolling, and takes the tempo from the slope between stored positions. Calls must
 * therefore come once per period and in order. BarBeatTickOf goes the other way, from beats to
 * bar, beat and tick.
 */
#include "sync/TransportFollower.h"

#include <algorithm>
#include <cmath>

namespace timesync {

double TransportFollower::BeatOf(const TransportSample& s, double bpmForFrame) {
  if (s.bbtValid && s.ticksPerBeat > 0.0) {
    const double perBar = std::max(1.0, std::floor(s.beatsPerBar));
    // In 4/4, bar 3, beat 2, tick 960 of 1920 gives 2 * 4 + 1 + 0.5 = 9.5 beats.
    return (s.bar - 1) * perBar + (s.beat - 1) + s.tick / s.ticksPerBeat;
  }
  const double rate = s.frameRate > 0 ? s.frameRate : 48000.0;
  return static_cast<double>(s.frame) / rate * bpmForFrame / 60.0;
}

sound::ClockDrive TransportFollower::Drive(const TransportSample& now, uint64_t firstFrame,
                                           uint32_t periodFrames) {
  const bool stated = now.bbtValid && now.bpm >= 1.0;
  if (stated) lastBpm_ = now.bpm;
  const double beat = BeatOf(now, lastBpm_);

  // A relocation: the transport's frame is not where the last period left it.
  bool jumped = false;
  if (havePrevious_) {
    // A rolling transport at frame 48000 with a period of 1024 must next show 49024; a stopped one
    // must stay put.
    const uint64_t expected = previous_.frame + (previous_.rolling ? previousPeriod_ : 0);
    jumped = now.frame != expected;
  }
  // The slope holds only across one unbroken roll at one stated tempo; until two new points exist,
  // lastBpm_ stands in.
  if (jumped || !now.rolling || !havePrevious_ || !previous_.rolling ||
      (stated && now.bpm != baselineBpm_)) {
    ResetBaseline();
    measured_ = 0.0;
    baselineBpm_ = stated ? now.bpm : 0.0;
  }
  if (now.rolling && (points_ == 0 || ++sinceLastPoint_ >= kPointEvery)) {
    sinceLastPoint_ = 0;
    pointRing_[points_ % kPoints] = {now.frame, beat};
    ++points_;
    if (points_ >= 2) {
      // Once the ring has wrapped, the next slot to be written holds the oldest point: after 33
      // points the newest is in slot 0, the oldest in slot 1.
      const Point& oldest = pointRing_[points_ > kPoints ? points_ % kPoints : 0];
      const Point& newest = pointRing_[(points_ - 1) % kPoints];
      const double rate = now.frameRate > 0 ? now.frameRate : 48000.0;
      const double frames = static_cast<double>(newest.frame - oldest.frame);
      if (frames > 0.0 && newest.beat > oldest.beat) {
        const double bpmNow = (newest.beat - oldest.beat) / frames * rate * 60.0;
        // Within a hair of the stated tempo it is the stated tempo (the ticks are whole numbers).
        measured_ = stated && std::fabs(bpmNow - now.bpm) < 1e-3 * now.bpm ? now.bpm : bpmNow;
      }
    }
  }
  const double bpm = measured_ > 0.0 ? measured_ : lastBpm_;
  havePrevious_ = true;
  previous_ = now;
  previousPeriod_ = periodFrames;
  previousBeat_ = beat;

  PhaseLock::Target target;
  target.running = now.rolling;
  target.beat = beat;
  target.bpm = bpm;
  target.beatsPerBar = static_cast<uint32_t>(
      std::clamp(std::floor(now.bbtValid ? now.beatsPerBar : 4.0), 1.0, 16.0));
  target.jumped = jumped;
  return lock_.Follow(target, firstFrame);
}

// Beat 9.5 at 4 a bar and 1920 ticks gives bar 3, beat 2, tick 960, with barStartTick 15360. A
// negative beat is placed at the start of bar 1.
BarBeatTick BarBeatTickOf(double beat, uint32_t beatsPerBar, double ticksPerBeat) {
  BarBeatTick bbt;
  const uint32_t perBar = std::max<uint32_t>(beatsPerBar, 1);
  beat = std::max(beat, 0.0);
  const double whole = std::floor(beat);
  const auto beats = static_cast<int64_t>(whole);
  bbt.bar = static_cast<int32_t>(beats / perBar + 1);
  bbt.beat = static_cast<int32_t>(beats % perBar + 1);
  bbt.tick = static_cast<int32_t>(std::floor((beat - whole) * ticksPerBeat));
  if (bbt.tick >= ticksPerBeat) bbt.tick = static_cast<int32_t>(ticksPerBeat) - 1;
  bbt.barStartTick = static_cast<double>(bbt.bar - 1) * perBar * ticksPerBeat;
  return bbt;
}

}  // namespace timesync
