// The arithmetic the system mixer shares between the card's writes and the window's view of a
// write the card has not had yet: raw values after a write, and levels read from raw values.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "card/ControlState.h"

namespace {

using card::ApplyWrite;
using card::ControlState;
using card::JoinedWrite;
using card::ReadLevels;

ControlState Volume(long rawMin, long rawMax, std::vector<long> raw, bool joined = false) {
  ControlState state;
  state.present = true;
  state.joined = joined;
  state.rawMin = rawMin;
  state.rawMax = rawMax;
  state.raw = std::move(raw);
  return state;
}

ControlState Switch(std::vector<long> raw, bool joined = false) {
  ControlState state;
  state.present = true;
  state.isSwitch = true;
  state.joined = joined;
  state.raw = std::move(raw);
  return state;
}

struct WriteCase {
  const char* what;
  ControlState before;
  std::vector<int32_t> values;
  bool taken;
  std::vector<long> rawAfter;
  std::vector<int32_t> readAfter;  // read with as many channels as were written
};

TEST(ControlState, WritesAndTheirReadBack) {
  // clang-format off
  const std::vector<WriteCase> cases = {
      {"per channel, rounded to the nearest raw step", Volume(0, 31, {31, 31}), {20000, 65535},
       true, {9, 31}, {19026, 65535}},
      {"one value sets every channel", Volume(-64, 0, {0, 0}), {32768}, true, {-32, -32}, {32768}},
      {"levels beyond the scale are taken at its ends", Volume(0, 100, {50, 50}), {-5, 70000},
       true, {0, 100}, {0, 65535}},
      {"a count that is not the element's is refused", Volume(0, 31, {1, 2}), {1, 2, 3},
       false, {1, 2}, {}},
      {"joined channels take the loudest, the balance reads back as given",
       Volume(0, 31, {0, 0}, true), {32768, 20000}, true, {16, 16}, {32768, 20000}},
      {"mute 1 turns every channel's switch off", Switch({1, 1}), {1}, true, {0, 0}, {1}},
      {"mute per channel", Switch({1, 1}), {0, 1}, true, {1, 0}, {0, 1}},
      {"a joined switch follows the first value", Switch({0, 0}, true), {0, 1}, true, {1, 1},
       {0, 0}},
  };
  // clang-format on
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.what);
    ControlState state = c.before;
    std::optional<JoinedWrite> kept;
    const auto channels = static_cast<uint32_t>(c.values.size());
    EXPECT_EQ(ApplyWrite(state, kept, channels, c.values.data()), c.taken);
    EXPECT_EQ(state.raw, c.rawAfter);
    if (!c.taken) continue;
    std::vector<int32_t> read(channels, -1);
    ASSERT_TRUE(ReadLevels(state, kept, channels, read.data()));
    EXPECT_EQ(read, c.readAfter);
  }
}

TEST(ControlState, AJoinedBalanceHoldsWhileTheElementKeepsItsValue) {
  ControlState state = Volume(0, 31, {31, 31}, true);
  std::optional<JoinedWrite> kept;
  const int32_t written[2] = {65535, 16384};
  ASSERT_TRUE(ApplyWrite(state, kept, 2, written));
  int32_t read[2] = {};

  // Read with another count, the element's own value: the kept balance is let go.
  ControlState same = state;
  std::optional<JoinedWrite> keptOnce = kept;
  ASSERT_TRUE(ReadLevels(same, keptOnce, 1, read));
  EXPECT_EQ(read[0], 65535);
  EXPECT_FALSE(keptOnce.has_value());

  // Moved elsewhere: the element's own value on both channels, and the balance is gone for good.
  state.raw = {10, 10};
  ASSERT_TRUE(ReadLevels(state, kept, 2, read));
  EXPECT_EQ(read[0], 21140);
  EXPECT_EQ(read[1], 21140);
  EXPECT_FALSE(kept.has_value());
  state.raw = {31, 31};
  ASSERT_TRUE(ReadLevels(state, kept, 2, read));
  EXPECT_EQ(read[1], 65535);

  // A write on channels that do not share a value lets a kept balance go.
  ControlState separate = Volume(0, 31, {31, 31});
  std::optional<JoinedWrite> old = JoinedWrite{31, {65535, 0}};
  ASSERT_TRUE(ApplyWrite(separate, old, 1, written));
  EXPECT_FALSE(old.has_value());
}

TEST(ControlState, AbsentControlsAreNeitherReadNorWritten) {
  ControlState absent;
  std::optional<JoinedWrite> kept;
  int32_t value = 7;
  EXPECT_FALSE(ApplyWrite(absent, kept, 1, &value));
  EXPECT_FALSE(ReadLevels(absent, kept, 1, &value));
  EXPECT_EQ(value, 7);
}

}  // namespace
