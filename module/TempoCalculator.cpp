/*
 * Converts between a loop's time, tempo and pitch in whole numbers, and reads a loop time back
 * from text. A tempo becomes a pitch by chaining MsPerStep, LoopTimeForTempo and PitchForLoopTime:
 * 130 BPM with 4 steps gives 461 ms, then 1844 ms, then pitch 47830 for a 2000 ms sample.
 */
#include "module/TempoCalculator.h"

#include <string>

#include "core/AppError.h"
#include "core/IntegerText.h"

namespace module::tempo {

int64_t LoopTimeMs(int64_t lengthMs, int64_t pitch) {
  return core::DivideOrThrow(lengthMs * NominalRate, pitch);
}

int64_t TempoForLoop(int64_t loopTimeMs, int64_t steps) {
  const int64_t stepTime = core::DivideOrThrow(loopTimeMs, steps);
  return core::DivideOrThrow(MsPerMinute, stepTime);
}

int64_t MsPerStep(int64_t bpm) {
  return core::DivideOrThrow(MsPerMinute, bpm);
}

int64_t LoopTimeForTempo(int64_t msPerStep, int64_t steps) {
  return msPerStep * steps;
}

int64_t PitchForLoopTime(int64_t lengthMs, int64_t loopTimeMs) {
  return core::DivideOrThrow(lengthMs * NominalRate, loopTimeMs);
}

int64_t ReadLoopTime(std::string_view text) {
  // A 32-bit text (the "$" form included) reads as the field conversion reads it.
  if (const auto narrow = core::TryParseInteger(text)) return *narrow;

  std::size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  const auto fail = [&]() -> int64_t { throw core::ConversionError(std::string(text)); };
  if (i == text.size()) return fail();
  // Accumulate negatively so that INT64_MIN reads too.
  int64_t value = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return fail();
    const int digit = c - '0';
    // The limit is tested before the multiplication, which could overflow: at -922337203685477580
    // a digit 8 still fits and a 9 fails.
    if (value < (INT64_MIN + digit) / 10) return fail();
    value = value * 10 - digit;
  }
  if (!negative) {
    // Without a minus sign this value has no 64-bit counterpart, and negating it would overflow.
    if (value == INT64_MIN) return fail();
    value = -value;
  }
  return value;
}

}  // namespace module::tempo
