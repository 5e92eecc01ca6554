#include "midi/ControlRules.h"

#include <algorithm>
#include <cstdlib>

namespace midi {

namespace {

// Rounded a * b / c for a, b >= 0 and c > 0.
int64_t MulDivRounded(int64_t a, int64_t b, int64_t c) {
  return (2 * a * b + c) / (2 * c);
}

}  // namespace

int64_t ScaleToRange(int value, int top, int64_t minimum, int64_t maximum) {
  if (top <= 0 || maximum <= minimum) return minimum;
  const int64_t v = std::clamp<int64_t>(value, 0, top);
  return minimum + MulDivRounded(v, maximum - minimum, top);
}

int ScaleFromRange(int64_t position, int64_t minimum, int64_t maximum, int top) {
  if (top <= 0 || maximum <= minimum) return 0;
  const int64_t p = std::clamp(position, minimum, maximum) - minimum;
  return static_cast<int>(MulDivRounded(p, top, maximum - minimum));
}

int64_t SliderPositionFor(int value, int top, int64_t minimum, int64_t maximum, bool minimumAtTop) {
  const int64_t along = ScaleToRange(value, top, minimum, maximum);
  return minimumAtTop ? minimum + maximum - along : along;  // mirrored: rounds alike both ways
}

int SliderValueOf(int64_t position, int top, int64_t minimum, int64_t maximum, bool minimumAtTop) {
  return ScaleFromRange(minimumAtTop ? minimum + maximum - position : position, minimum, maximum,
                        top);
}

bool Pickup::Allows(int64_t target, int64_t position, int64_t step) {
  // Moved by something else (the mouse, a field, a restore) since the controller moved it last:
  // the controller has to catch it again.
  if (caught_ && movedTo_ && *movedTo_ != position) caught_ = false;
  if (!caught_) {
    const bool near = std::llabs(target - position) <= std::max<int64_t>(step, 0);
    const bool crossed = lastTarget_ && ((*lastTarget_ <= position && target >= position) ||
                                         (*lastTarget_ >= position && target <= position));
    caught_ = near || crossed;
  }
  lastTarget_ = target;
  return caught_;
}

std::optional<ControllerReader::Value> ControllerReader::Take(int data, bool fine) {
  data = std::clamp(data, 0, 127);
  if (fine) {
    fourteenBit_ = true;
    return Value{coarse_ * 128 + data, kTop14};
  }
  coarse_ = data;
  if (fourteenBit_) return std::nullopt;  // completed by the fine part that follows
  return Value{data, kTop7};
}

}  // namespace midi
