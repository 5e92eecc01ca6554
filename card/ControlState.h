#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace card {

// One control of the card as the system mixer keeps it: its element's raw range and the raw value
// of each playback channel (for the mute, the playback switch of each channel, 1 on).
struct ControlState {
  bool present = false;
  bool isSwitch = false;  // the speakers' mute; otherwise a volume
  bool joined = false;    // the channels share one value on the element
  long rawMin = 0;
  long rawMax = 0;
  std::vector<long> raw;  // one per playback channel
  bool operator==(const ControlState&) const = default;
};

// On a volume whose channels share one raw value, the levels last written per channel, kept while
// the element still holds the raw value they were written as: a balance given to such an element
// reads back as given.
struct JoinedWrite {
  long raw = 0;
  std::vector<int32_t> levels;
};

// A write of `channels` values on the 0 to 65535 scale (one value: every channel alike; for the
// mute, 1 is the switch off) applied to `state` as the card applies it: the raw values the element
// holds afterwards, and the joined levels kept. False, changing nothing, when the count is neither
// 1 nor the element's own. The card's writes and the window's view of a write not yet made both
// come from here, so that the window reads what the card will hold.
bool ApplyWrite(ControlState& state, std::optional<JoinedWrite>& kept, uint32_t channels,
                const int32_t* values);

// Reads `channels` values of `state` on the 0 to 65535 scale (mute 1: the switch off). False when
// the count is neither 1 nor the element's own. A kept joined write that no longer matches the
// element is let go, as reading the card lets it go.
bool ReadLevels(const ControlState& state, std::optional<JoinedWrite>& kept, uint32_t channels,
                int32_t* values);

}  // namespace card
