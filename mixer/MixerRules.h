#pragma once

#include <cstdint>

// The mixer sections' arithmetic, apart from the widgets. Signed 32-bit integer arithmetic,
// division truncating toward zero, each formula evaluated in the order written. Levels are 0 to
// 65535 and balances -65535 to 65535 (the callers clamp device values first), so no intermediate
// result leaves the 32-bit range.
namespace mixer {

struct ChannelPair {
  int32_t left = 0;
  int32_t right = 0;
  bool operator==(const ChannelPair&) const = default;
};

// The volume slider's rule: the quieter side in steps of two.
ChannelPair SliderRule(int32_t level, int32_t balance);

// The rule of the level field and the balance slider.
ChannelPair FieldRule(int32_t level, int32_t balance);

// What the speaker controls show for a left and a right value.
struct SpeakerView {
  int32_t volumePosition = 0;   // VolumeSpeakerF
  int32_t level = 0;            // VolumeSpeakerE
  bool setsBalance = false;     // false: PanF and PanE keep what they show
  int32_t balancePosition = 0;  // PanF (PanE shows the slider's resulting position)
  bool operator==(const SpeakerView&) const = default;
};
SpeakerView ReadBackRule(int32_t left, int32_t right);

// Tone controls: a slider position stands for 32768 - position, a field value for value + 32768.
inline int32_t ToneSliderPosition(int32_t value) {
  return 32768 - value;
}
inline int32_t ToneFieldValue(int32_t value) {
  return value - 32768;
}
inline int32_t ToneValueFromSlider(int32_t position) {
  return 32768 - position;
}
inline int32_t ToneValueFromField(int32_t fieldValue) {
  return fieldValue + 32768;
}

// Wave level: the slider's position stands for 65535 - position.
inline int32_t WaveSliderPosition(int32_t value) {
  return 65535 - value;
}
inline int32_t WaveValueFromSlider(int32_t position) {
  return 65535 - position;
}

// Device values taken into the ranges the rules assume.
int32_t ClampLevel(int32_t value);     // 0 to 65535
int32_t PeakMagnitude(int32_t value);  // |value| after clamping to -32768..32767: 0 to 32768

}  // namespace mixer
