/*
 * Finds the places where a recorded sine goes silent or slips in phase, and words them for a
 * message. FindToneBreaks first trims the quiet ends, then collects silent runs, and last tests
 * the remaining samples against a sine recurrence whose frequency and amplitude come from the
 * signal itself. The silences must be known before the recurrence pass, which skips their edges.
 * Both kinds of break end up in one list ordered by position, which Describe and Jumps read.
 */
#include "tests/support/ToneContinuity.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>

#include "tests/support/ToneAnalysis.h"

namespace testsupport {

std::size_t Continuity::Jumps() const {
  return static_cast<std::size_t>(
      std::count_if(breaks.begin(), breaks.end(),
                    [](const ToneBreak& b) { return b.kind == ToneBreak::Kind::Jump; }));
}

// The rate serves to turn samples into time: 480 silent samples at 48000 Hz read as 10.0 ms.
std::string Continuity::Describe(double sampleRate) const {
  if (breaks.empty()) return "no break";
  std::string text = std::to_string(breaks.size()) + (breaks.size() == 1 ? " break" : " breaks");
  char part[96];
  std::snprintf(part, sizeof part,
                " (%.1f ms of silence):", 1000.0 * static_cast<double>(silentSamples) / sampleRate);
  text += part;
  for (std::size_t i = 0; i < breaks.size() && i < 8; ++i) {
    const ToneBreak& b = breaks[i];
    if (b.kind == ToneBreak::Kind::Silence) {
      std::snprintf(part, sizeof part, " silence of %zu samples at %zu;", b.length, b.at);
    } else {
      std::snprintf(part, sizeof part, " jump at %zu;", b.at);
    }
    text += part;
  }
  if (breaks.size() > 8) text += " ...";
  return text;
}

Continuity FindToneBreaks(const std::vector<float>& signal, double sampleRate, double toneHz,
                          double silenceMs, double jumpShare) {
  Continuity result;
  // One and a half 16-bit steps, so captured values of -1, 0 and 1 count as quiet and 2 does not.
  constexpr float kZero = 1.5f / 32768.0f;
  const auto quiet = [&](std::size_t i) { return std::fabs(signal[i]) < kZero; };
  std::size_t first = 0;
  while (first < signal.size() && quiet(first)) ++first;
  // An empty or wholly quiet signal returns here with no breaks and both bounds 0.
  if (first == signal.size()) return result;
  std::size_t last = signal.size() - 1;
  while (last > first && quiet(last)) --last;
  result.firstSound = first;
  result.lastSound = last;

  // Silences first: their edges are jumps of their own and are not counted twice.
  const auto longest = static_cast<std::size_t>(std::ceil(silenceMs * sampleRate / 1000.0));
  std::vector<std::pair<std::size_t, std::size_t>> silences;  // [begin, end)
  for (std::size_t i = first; i <= last;) {
    if (!quiet(i)) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end <= last && quiet(end)) ++end;
    // A run must exceed the limit: 1 ms at 48000 Hz gives 48, so 49 quiet samples are the shortest
    // silence reported.
    if (end - i > longest) {
      silences.emplace_back(i, end);
      result.breaks.push_back({ToneBreak::Kind::Silence, i, end - i});
      result.silentSamples += end - i;
    }
    i = end;
  }

  // The tone's frequency and amplitude, from the examined stretch (a second at most suffices).
  const std::vector<float> stretch = Slice(
      signal, first, std::min<std::size_t>(last - first + 1, static_cast<std::size_t>(sampleRate)));
  const double measured = DominantFrequency(stretch, sampleRate);
  // An estimate 5% or more off is dropped for the nominal value; for 1000 Hz, 1020 is kept and
  // 1100 is not.
  const double hz = std::fabs(measured - toneHz) < toneHz * 0.05 ? measured : toneHz;
  const double amplitude = PeakAbs(stretch);
  const double c = 2.0 * std::cos(2.0 * std::numbers::pi * hz / sampleRate);
  const double limit = jumpShare * amplitude;

  std::size_t nextSilence = 0;
  for (std::size_t n = first + 2; n <= last; ++n) {
    // Skip the samples a silence touches: the recurrence reaches two back.
    while (nextSilence < silences.size() && silences[nextSilence].second + 2 <= n) ++nextSilence;
    // For a silence [100, 150), n from 100 to 151 is skipped; 152 is the first whose three samples
    // all lie beyond it.
    if (nextSilence < silences.size() && n >= silences[nextSilence].first &&
        n < silences[nextSilence].second + 2)
      continue;
    // Near zero for a sine at this frequency whatever its phase, so a phase step shows up as a
    // large residual.
    const double e = signal[n] - c * signal[n - 1] + signal[n - 2];
    if (std::fabs(e) > limit) {
      result.breaks.push_back({ToneBreak::Kind::Jump, n, 1});
      n += 2;  // one jump disturbs the next two residuals
    }
  }
  // Jumps were appended after all silences; sorting makes the eight that Describe lists the
  // earliest ones.
  std::sort(result.breaks.begin(), result.breaks.end(),
            [](const ToneBreak& a, const ToneBreak& b) { return a.at < b.at; });
  return result;
}

}  // namespace testsupport
