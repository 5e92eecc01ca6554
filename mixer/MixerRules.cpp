/*
 * Turns a level and a balance into a left and right pair, and a pair back into slider positions,
 * in plain integer arithmetic.
 */
#include "mixer/MixerRules.h"

#include <algorithm>

namespace mixer {

ChannelPair SliderRule(int32_t level, int32_t balance) {
  if (balance == 0) return {level, level};
  // Halving the level first keeps the product in 32 bits: 65535 * 32767 fits, 65535 * 65535 would
  // not. Level 50000 at -32768 gives 32767 * 25000 / 65535 = 12499, doubled to 24998.
  if (balance < 0) return {level, (65535 + balance) * (level / 2) / 65535 * 2};
  return {(65535 - balance) * (level / 2) / 65535 * 2, level};
}

ChannelPair FieldRule(int32_t level, int32_t balance) {
  if (balance == 0) return {level, level};
  if (balance < 0) return {level, (level * 10000 / 65535) * (balance + 65535) / 10000};
  return {(level * 10000 / 65535) * (65535 - balance) / 10000, level};
}

SpeakerView ReadBackRule(int32_t left, int32_t right) {
  SpeakerView view;
  if (left == right) {
    view.setsBalance = left != 0;
    view.balancePosition = 0;
    view.volumePosition = 65535 - left;
    view.level = left;
  } else if (left > right) {
    view.volumePosition = 65535 - left;
    view.level = left;
    view.setsBalance = true;
    // The left side is above the right and so at least 1, which makes the division valid. For
    // 50000 and 25000: 13107 * 25000 / 10000 = 32767, less 65535 is -32768.
    view.balancePosition = 655350000 / left * right / 10000 - 65535;
  } else {
    view.volumePosition = 65535 - right;
    view.level = right;
    view.setsBalance = true;
    view.balancePosition = 65535 - 655350000 / right * left / 10000;
  }
  return view;
}

int32_t ClampLevel(int32_t value) {
  return std::clamp(value, 0, 65535);
}

int32_t PeakMagnitude(int32_t value) {
  const int32_t clamped = std::clamp(value, -32768, 32767);
  return clamped < 0 ? -clamped : clamped;
}

}  // namespace mixer
