#include "card/ControlState.h"

#include <algorithm>

#include "card/LevelScale.h"

namespace card {

namespace {
bool CountFits(const ControlState& state, uint32_t channels) {
  return channels == 1 || channels == state.raw.size();
}
}  // namespace

bool ApplyWrite(ControlState& state, std::optional<JoinedWrite>& kept, uint32_t channels,
                const int32_t* values) {
  if (!state.present || state.raw.empty() || !CountFits(state, channels)) return false;
  const std::size_t count = state.raw.size();
  if (state.isSwitch) {
    // A switch shared by the channels, or one value for all, sets every channel alike.
    for (std::size_t i = 0; i < count; ++i) {
      const int32_t mute = values[channels == 1 || state.joined ? 0 : i];
      state.raw[i] = mute != 0 ? 0 : 1;
    }
    return true;
  }
  if (state.joined) {
    // One volume for all channels: the element takes the loudest of the levels (the line's level
    // stays where the user set it), and the levels themselves are kept.
    const int32_t loudest = std::clamp(*std::max_element(values, values + channels), 0, 65535);
    const long raw = static_cast<long>(RawFromLevel(loudest, state.rawMin, state.rawMax));
    std::fill(state.raw.begin(), state.raw.end(), raw);
    JoinedWrite written;
    written.raw = raw;
    written.levels.assign(values, values + channels);
    for (int32_t& level : written.levels) level = std::clamp(level, 0, 65535);
    kept = std::move(written);
    return true;
  }
  kept.reset();
  for (std::size_t i = 0; i < count; ++i) {
    const int32_t level = values[channels == 1 ? 0 : i];
    state.raw[i] = static_cast<long>(RawFromLevel(level, state.rawMin, state.rawMax));
  }
  return true;
}

bool ReadLevels(const ControlState& state, std::optional<JoinedWrite>& kept, uint32_t channels,
                int32_t* values) {
  if (!state.present || state.raw.empty() || !CountFits(state, channels)) return false;
  if (state.isSwitch) {
    for (uint32_t i = 0; i < channels; ++i) values[i] = state.raw[i] != 0 ? 0 : 1;
    return true;
  }
  if (kept.has_value()) {
    if (state.raw[0] == kept->raw && kept->levels.size() == channels) {
      std::copy(kept->levels.begin(), kept->levels.end(), values);
      return true;
    }
    kept.reset();
  }
  for (uint32_t i = 0; i < channels; ++i) {
    values[i] = LevelFromRaw(state.raw[i], state.rawMin, state.rawMax);
  }
  return true;
}

}  // namespace card
