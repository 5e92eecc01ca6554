#pragma once

// What one row of the Set window shows, as plain data: the row's inputs from the module window,
// the engine and the clock, and the pure rules that turn them into what is drawn. Tests feed
// these directly; the window fills them at display rate.

#include <QString>
#include <cstdint>
#include <optional>
#include <vector>

namespace setwindow {

enum class RowState : uint8_t {
  NoSample,  // the window holds no sample
  Stopped,   // loaded, never played since its load, or standing at its start
  Waiting,   // a launch or a stop waits for the clock's next boundary
  Playing,
  Paused,   // stopped by PAUSE somewhere inside the loop: PAUSE goes on from there
  Loading,  // a file is being read into the window (shown once it has taken 0.3 s)
};

// What the clock says of a window that follows it. A window that does not follow it (or a program
// whose clock is stopped) leaves `following` false and the rest unused.
struct ClockView {
  bool following = false;
  uint32_t beatsPerBar = 4;
  double loopBeats = 0.0;  // the loop's length in beats (its STEP)
  enum class Waiting : uint8_t { None, Launch, Stop };
  Waiting waiting = Waiting::None;
  // Where in the loop the waiting launch or stop falls, 0 to 1, and the beats until it does;
  // unplaced while the clock has not yet told where it falls.
  bool placed = true;
  double waitingAt = 0.0;
  double beatsLeft = 0.0;
};

// What the clock tells of a slot's loop, in the clock's own terms.
struct LoopClockFacts {
  bool following = false;  // follows the clock with `steps` beats a pass
  uint32_t steps = 0;
  uint32_t beatsPerBar = 4;
  bool waitingLaunch = false;
  bool waitingStop = false;
  bool boundaryKnown = false;  // where the launch or stop falls has been placed
  double boundaryBeat = 0.0;   // beats since bar 1, beat 1
  double beatsLeft = 0.0;
};

// A row's clock inputs from the clock's facts: a following loop's pass lasts `steps` beats, so a
// boundary at beat b falls at (b mod steps) / steps of its waveform.
ClockView ClockViewOf(const LoopClockFacts& facts);

// Everything a row draws.
struct RowView {
  QString name;  // the window's caption
  bool hasSample = false;
  bool playing = false;          // the sample sounds
  uint32_t frames = 0;           // the sample's length
  uint32_t position = 0;         // its play position, in frames
  std::optional<int32_t> steps;  // STEP, when it holds a number of at least 1
  ClockView clock;
  // While a file is being read into the window: how much of it, 0 to 1. `showLoading` is set by
  // the row once the load has run for kShowLoadingAfterMs, so that short loads show nothing.
  std::optional<double> loadProgress;
  bool showLoading = false;
  float peakLeft = 0.0f;  // the row's meter, 0 to 1 at full scale
  float peakRight = 0.0f;
};

inline constexpr int kShowLoadingAfterMs = 300;

// The state a row shows.
RowState StateOf(const RowView& row);
// Its word, in capitals for the stage: "NO SAMPLE", "STOPPED", "WAITING", "PLAYING", "PAUSED",
// "LOADING".
QString StateText(RowState state);
// The words under the state while a launch or stop waits: "starts in 3 beats", "stops in 1 beat";
// while a load is shown: "45 %".
QString WaitingText(const ClockView& clock);
QString DetailText(const RowView& row);

// The pixel column of a play position on a waveform `width` columns wide: frame * width / frames,
// the last column at most; 0 for an empty sample.
int PlayheadColumn(uint32_t position, uint32_t frames, int width);
// The columns of the tick marks of `count` equal parts of a `width`-column waveform: one at the
// start of each part (the first at column 0).
std::vector<int> PartColumns(double count, int width);

// A field's text as a step count: a whole number of at least 1, else none.
std::optional<int32_t> StepsOf(const QString& stepText);

}  // namespace setwindow
