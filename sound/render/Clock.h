#pragma once

// The clock every following loop keeps time with, as the UI thread sees it: its settings, what it
// last told, and what a buffer that follows it is waiting for. The clock itself runs inside the
// mixer on the rendering thread (sound/render/ClockTimeline.h, sound/render/VoiceMixerClock.cpp).
//
// Thread rule: plain values, no behaviour; the device and its buffers hand them across.

#include <cmath>
#include <cstdint>

namespace sound {

inline constexpr double kClockMinBpm = 20.0;
inline constexpr double kClockMaxBpm = 300.0;
inline constexpr uint32_t kClockMinBeatsPerBar = 1;
inline constexpr uint32_t kClockMaxBeatsPerBar = 16;
inline constexpr uint32_t kClockMaxCountInBars = 2;

// The grid on which a following loop's launch or stop takes effect.
enum class Quantize : uint8_t { Off, Beat, Bar, TwoBars, FourBars };

// Beats between two boundaries of the grid; 0 for Off.
inline constexpr uint32_t QuantizeBeats(Quantize quantize, uint32_t beatsPerBar) {
  switch (quantize) {
    case Quantize::Off:
      return 0;
    case Quantize::Beat:
      return 1;
    case Quantize::Bar:
      return beatsPerBar;
    case Quantize::TwoBars:
      return 2 * beatsPerBar;
    case Quantize::FourBars:
      return 4 * beatsPerBar;
  }
  return beatsPerBar;
}

// A tempo inside the clock's range; not a number gives the default 120.
inline double ClampBpm(double bpm) {
  if (!std::isfinite(bpm)) return 120.0;
  return bpm < kClockMinBpm ? kClockMinBpm : (bpm > kClockMaxBpm ? kClockMaxBpm : bpm);
}

inline uint32_t ClampBeatsPerBar(uint32_t beats) {
  return beats < kClockMinBeatsPerBar
             ? kClockMinBeatsPerBar
             : (beats > kClockMaxBeatsPerBar ? kClockMaxBeatsPerBar : beats);
}

// What the clock told at the end of its last render.
struct ClockReading {
  bool running = false;     // started: counting in or playing
  bool countingIn = false;  // started, bar 1 not reached yet (the position is negative)
  double bpm = 120.0;
  uint32_t beatsPerBar = 4;
  Quantize quantize = Quantize::Bar;
  double beat = 0.0;  // beats since bar 1, beat 1 (0.0), at the render's end
  // Stopped where a peer placed it (a transport located while stopped): `beat` is that place.
  bool placed = false;
  uint64_t frame = 0;  // output frames rendered since the device was made
  uint32_t sampleRate = 0;
};

// What a following buffer is about to do.
enum class ClockWait : uint8_t {
  None,
  Launch,  // starts (from its beginning, or on in phase) at waitBeat
  Stop,    // stops at waitBeat
  Start,   // plays once the clock starts: on bar 1 after its count-in
};

struct FollowStatus {
  uint32_t steps = 0;  // the beats the loop lasts while it follows; 0: it plays free
  ClockWait wait = ClockWait::None;
  // The beat at which a Launch or Stop takes effect, once the mixer has placed it; until then
  // (`placed` false) the request has not reached the mixer yet.
  bool placed = false;
  double waitBeat = 0.0;
  bool sounding = false;    // the mixer plays it now
  bool everPlayed = false;  // played (or was asked to, not on the clock) since it was made
};

}  // namespace sound
