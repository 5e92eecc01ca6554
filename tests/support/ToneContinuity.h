#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace testsupport {

// A break in a steady tone as a listener hears it: a silent stretch (the output ran dry), or a
// place where the tone's phase jumps (frames skipped or played twice).
struct ToneBreak {
  enum class Kind { Silence, Jump };
  Kind kind;
  std::size_t at;      // sample index in the signal
  std::size_t length;  // samples of silence; 1 for a jump
};

struct Continuity {
  std::size_t firstSound = 0;  // the stretch examined: from the first sound...
  std::size_t lastSound = 0;   // ...to the last
  std::vector<ToneBreak> breaks;
  std::size_t silentSamples = 0;  // in the silent breaks

  bool Continuous() const { return breaks.empty(); }
  std::size_t Jumps() const;
  // "2 breaks: silence of 256 samples at 12000, jump at 30211" (at most the first few listed).
  std::string Describe(double sampleRate) const;
};

// Examines a captured steady sine of about `toneHz` between its first and its last sound:
// - silence: a run of samples within one step of the 16-bit scale of zero lasting longer than
//   `silenceMs` (a sine of any audible level crosses zero in a sample or two);
// - jump: a sample the sine's own recurrence (x[n] = 2 cos(w) x[n-1] - x[n-2]) misses by more
//   than `jumpShare` of the tone's amplitude, away from the edges of a silence. Quantisation,
//   resampling images and gain ramps stay far below; a phase step of a hundredth of a cycle
//   does not.
// The frequency is refined from the signal itself, so a rate a little off does not count.
Continuity FindToneBreaks(const std::vector<float>& signal, double sampleRate, double toneHz,
                          double silenceMs = 1.0, double jumpShare = 0.05);

}  // namespace testsupport
