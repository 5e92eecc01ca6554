#pragma once

#include <cstdint>
#include <optional>

// The arithmetic of working controls from a MIDI controller, apart from the windows: scaling in
// both directions, 14-bit pairs and pickup.
namespace midi {

inline constexpr int kTop7 = 127;     // a 7-bit controller's or a velocity's top
inline constexpr int kTop14 = 16383;  // the top of a pair of controllers n and n + 32

// A controller value 0..top onto [minimum, maximum], rounded to the nearest step.
int64_t ScaleToRange(int value, int top, int64_t minimum, int64_t maximum);
// A position in [minimum, maximum] (clamped) back onto 0..top, rounded.
int ScaleFromRange(int64_t position, int64_t minimum, int64_t maximum, int top);

// The controller's value of a slider position, and the position a value asks for, as the slider
// is seen: 0 at the bottom or left, top at the top or right. `minimumAtTop`: a vertical slider
// whose minimum is drawn at the top (the program's sliders are).
int64_t SliderPositionFor(int value, int top, int64_t minimum, int64_t maximum, bool minimumAtTop);
int SliderValueOf(int64_t position, int top, int64_t minimum, int64_t maximum, bool minimumAtTop);

// Pickup (soft takeover) of one slider by one controller: the controller moves the slider only
// once it has reached the slider's position, coming within one of its steps or passing across it
// between two messages. Once caught, it moves the slider until something else moves it.
class Pickup {
 public:
  // The controller asks for `target` while the slider stands at `position`; `step` is the span
  // of one controller step in slider units. True: the slider may go to `target`.
  bool Allows(int64_t target, int64_t position, int64_t step);
  // The position the controller moved the slider to (after an allowed move).
  void Moved(int64_t position) { movedTo_ = position; }
  // Forget everything (a new binding, pickup switched).
  void Reset() { *this = Pickup(); }
  bool Caught() const { return caught_; }

 private:
  bool caught_ = false;
  std::optional<int64_t> lastTarget_;
  std::optional<int64_t> movedTo_;
};

// Reads a controller that may send 14-bit values as the pair n (the coarse part) and n + 32 (the
// fine part), n below 32. Until a fine part has been seen each coarse value is a 7-bit value of
// its own; after that, a coarse value is held and the fine part that follows completes it.
class ControllerReader {
 public:
  struct Value {
    int value;
    int top;  // kTop7 or kTop14
  };
  // A message of the bound controller (`fine` false) or of its fine partner (`fine` true).
  std::optional<Value> Take(int data, bool fine);
  bool FourteenBit() const { return fourteenBit_; }
  void Reset() { *this = ControllerReader(); }

 private:
  bool fourteenBit_ = false;
  int coarse_ = 0;
};

}  // namespace midi
