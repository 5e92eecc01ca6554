#pragma once

#include <cstdint>
#include <string_view>

// The arithmetic of the tempo calculator, apart from the window. Every product is a true 64-bit
// product and every division truncates toward zero; a zero divisor raises core::DivisionByZero.
namespace module::tempo {

inline constexpr int64_t NominalRate = 44100;  // the rate at which a sample lasts its length
inline constexpr int64_t MsPerMinute = 60000;

// The loop's time in ms when a sample of lengthMs plays at pitch Hz: (L x 44100) div P.
int64_t LoopTimeMs(int64_t lengthMs, int64_t pitch);

// Whole steps per minute for a loop of loopTimeMs holding steps steps:
// 60000 div (T div N). A step time of 0 ms raises DivisionByZero.
int64_t TempoForLoop(int64_t loopTimeMs, int64_t steps);

// Milliseconds per step at a tempo: 60000 div B.
int64_t MsPerStep(int64_t bpm);

// The loop time wanted for a tempo: Q x N.
int64_t LoopTimeForTempo(int64_t msPerStep, int64_t steps);

// The pitch at which a sample of lengthMs loops in loopTimeMs: (L x 44100) div D. Not clamped:
// the pitch slider clamps it.
int64_t PitchForLoopTime(int64_t lengthMs, int64_t loopTimeMs);

// Reads back a loop time written as decimal text. It takes the field texts' integer form, but in
// 64 bits, because a loop time may pass the 32-bit range (up to 60000 x 99999). Raises
// core::ConversionError naming the text when it does not convert.
int64_t ReadLoopTime(std::string_view text);

}  // namespace module::tempo
