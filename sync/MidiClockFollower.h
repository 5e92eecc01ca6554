#pragma once

// Following a MIDI clock: 24 clocks a quarter note, Start, Stop, Continue and Song Position
// Pointer, each stamped with the output frame it arrived at (on JACK, the frame of the period it
// was written at).
//
// The tempo is the slope of a least-squares line through the last two beats of clocks, so the
// jitter of single clocks averages out. A clock far off that line (more than kOutlierMs) is held
// back: alone, it is taken as late and the line's own time stands in for it; when the next one
// is off the same way, the tempo has changed, and the line starts again from those two, so a
// change is followed within a beat. The position is read off the same line (clock k lies at beat
// k / 24 from the start or the song position) and the clock is locked to it through PhaseLock.
// When no clock has come for kSilenceSeconds the follower stops speaking: the clock runs on at
// its last tempo by itself, and Silent() says so; when clocks come back they join the clock where
// it is.
//
// Thread rule: the rendering thread only; fixed arrays, real-time safe.

#include <array>
#include <cstdint>

#include "sound/render/ClockSync.h"
#include "sync/PhaseLock.h"

namespace timesync {

class MidiClockFollower {
 public:
  static constexpr uint32_t kWindow = 48;
  static constexpr double kOutlierMs = 3.0;
  static constexpr double kSilenceSeconds = 1.0;

  explicit MidiClockFollower(uint32_t sampleRate = 48000) : rate_(sampleRate) {}
  void SetRate(uint32_t sampleRate) { rate_ = sampleRate; }

  // A message that arrived at output frame `frame`; anything but the five messages is ignored.
  void Message(uint64_t frame, const uint8_t* bytes, uint32_t size);

  // The drive for the render at `firstFrame`; speaks only while clocks come.
  sound::ClockDrive Drive(uint64_t firstFrame);
  void Heard(const sound::ClockSpan& span);

  // The tempo of the clocks (0 before two have come); Started() after Start or Continue until
  // Stop; Silent() once clocks stopped coming for kSilenceSeconds after some had come.
  double Bpm() const { return bpm_; }
  bool Started() const { return started_; }
  bool Silent() const { return silent_; }
  uint32_t BeatsPerBar() const { return beatsPerBar_; }
  // The clocks' beat minus the clock's at the last Drive that ran.
  double LastError() const { return lock_.LastError(); }
  void SetBeatsPerBar(uint32_t beats) { beatsPerBar_ = beats; }

 private:
  void Clock(uint64_t frame);
  void Restart() { count_ = 0; }
  void Fit();
  double FrameOfIndex(double index) const { return intercept_ + slope_ * index; }

  uint32_t rate_;
  uint32_t beatsPerBar_ = 4;
  // The window: clock fit indices and their frames, oldest first from (first_ % kWindow).
  std::array<double, kWindow> frames_{};
  std::array<int64_t, kWindow> indices_{};
  uint32_t first_ = 0;
  uint32_t count_ = 0;
  double slope_ = 0.0;  // frames a clock
  double intercept_ = 0.0;
  bool fitted_ = false;
  double bpm_ = 0.0;
  // The clock held back as possibly late, and on which side of the line it lay.
  bool suspect_ = false;
  double suspectFrame_ = 0.0;
  int suspectSign_ = 0;

  // Every clock gets the next fit index; its place in the song is its fit index + offset_.
  int64_t fitIndex_ = 0;
  int64_t offset_ = 0;
  int64_t nextIndex_ = 0;  // the place in the song (in clocks) of the next clock
  bool started_ = false;
  bool waitingFirst_ = false;  // Start or Continue came; the first clock after it is the place
  bool running_ = false;       // the first clock after Start or Continue has come
  uint64_t runFrom_ = 0;       // its frame
  bool anyClock_ = false;
  uint64_t lastClock_ = 0;
  bool silent_ = false;
  bool located_ = false;  // a song position came while stopped
  PhaseLock lock_;
  // Where the clock's own last render left it (to join it after a silence).
  bool heard_ = false;
  uint64_t heardFrame_ = 0;
  double heardBeat_ = 0.0;
  double heardBpm_ = 120.0;
  bool rejoin_ = false;
};

}  // namespace timesync
