// The arithmetic of MIDI control and the bindings' stored form, apart from any window.
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <vector>

#include "midi/Binding.h"
#include "midi/ControlRules.h"

namespace {

using namespace midi;

// The minimum is added after scaling by (maximum - minimum) / top and rounding: 64 of 127 onto
// 0..3200 is 1612.6, so 1613, and onto -10000..10000 it is -10000 + 10078.7, so 79. Values outside
// 0..top are held to the nearer end.
TEST(Scaling, ControllerValuesCoverTheWholeRangeRounded) {
  struct Case {
    int value, top;
    int64_t minimum, maximum, expected;
  };
  const std::vector<Case> cases = {
      {0, 127, 0, 3200, 0},
      {127, 127, 0, 3200, 3200},
      {64, 127, 0, 3200, 1613},
      {63, 127, 0, 3200, 1587},  // 1587.4
      {1, 127, 0, 3200, 25},
      {2, 127, 0, 3200, 50},  // 25.2, 50.4
      {64, 127, -10000, 10000, 79},
      {0, 127, -65535, 65535, -65535},
      {127, 127, 100, 88200, 88200},
      {16383, kTop14, 0, 65535, 65535},
      {8192, kTop14, 0, 65535, 32770},
      {200, 127, 0, 10, 10},  // beyond the top: the top
      {-5, 127, 0, 10, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.value << "/" << c.top << " onto " << c.minimum << ".." << c.maximum);
    EXPECT_EQ(ScaleToRange(c.value, c.top, c.minimum, c.maximum), c.expected);
  }
}

// Going back must undo the rounding. That works while neighbouring values land on different
// positions, as on 0..3200, where 7-bit values lie about 25 positions apart.
TEST(Scaling, PositionsGoBackToTheValuesThatMadeThem) {
  for (const auto& [minimum, maximum] : std::vector<std::pair<int64_t, int64_t>>{
           {0, 3200}, {-10000, 10000}, {0, 65535}, {100, 88200}}) {
    for (int top : {kTop7, kTop14}) {
      // 0..3200 is left out for 14-bit values: 16384 values share 3201 positions there, so a
      // position cannot tell which value made it.
      if (maximum - minimum < top) continue;  // fewer positions than values: not one to one
      // All 128 coarse values are tried, but only each 97th of the 14-bit ones.
      for (int value = 0; value <= top; value += top == kTop7 ? 1 : 97) {
        const int64_t position = ScaleToRange(value, top, minimum, maximum);
        ASSERT_EQ(ScaleFromRange(position, minimum, maximum, top), value)
            << minimum << ".." << maximum << " top " << top;
      }
    }
  }
  // Positions outside the range give the value of the nearer end, never one below 0 or above top.
  EXPECT_EQ(ScaleFromRange(-99999, 0, 3200, 127), 0);
  EXPECT_EQ(ScaleFromRange(99999, 0, 3200, 127), 127);
}

TEST(Scaling, SlidersWithTheirMinimumAtTheTopAreWorkedAsTheyAreSeen) {
  // Fader up (127) puts the thumb at the top: the minimum of such a slider.
  EXPECT_EQ(SliderPositionFor(127, 127, 0, 3200, true), 0);
  EXPECT_EQ(SliderPositionFor(0, 127, 0, 3200, true), 3200);
  // The inverted position is 3200 - 1613 = 1587, mirrored after scaling.
  EXPECT_EQ(SliderPositionFor(64, 127, 0, 3200, true), 1587);
  EXPECT_EQ(SliderPositionFor(127, 127, -10000, 10000, false), 10000);
  EXPECT_EQ(SliderValueOf(0, 127, 0, 3200, true), 127);
  // The way back mirrors first: 3200 - 1587 = 1613, and 1613 * 127 / 3200 is 64.02, so 64.
  EXPECT_EQ(SliderValueOf(1587, 127, 0, 3200, true), 64);
  EXPECT_EQ(SliderValueOf(10000, 127, -10000, 10000, false), 127);
}

// The steps share one Pickup and depend on their order, since crossing is judged against the
// target before: 2192 then 680 passes 1600, while 1184 then 1300 stays above 0.
TEST(PickupRule, CatchesOnlyNearOrAcrossThenFollowsUntilMovedElsewhere) {
  struct Step {
    int64_t target, position;
    bool allowed;
    const char* why;
  };
  // A slider at 1600, one controller step of 26.
  const std::vector<Step> steps = {
      {2948, 1600, false, "far below"},
      {2192, 1600, false, "nearer, not across"},
      {680, 1600, true, "across the slider's place"},
      {932, 680, true, "caught: follows"},
      {1184, 0, false, "moved elsewhere: must catch again"},
      {1300, 0, false, "still on one side"},
      {20, 0, true, "within one step"},
  };
  Pickup pickup;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.why);
    const bool allowed = pickup.Allows(s.target, s.position, 26);
    EXPECT_EQ(allowed, s.allowed);
    // Moved is told only of targets that were let through. The next Allows compares the slider's
    // position with that target: at 680 it still follows, but at 0 after a move to 932 it has to
    // catch again.
    if (allowed) pickup.Moved(s.target);
  }
  pickup.Reset();
  EXPECT_FALSE(pickup.Caught());
  EXPECT_TRUE(pickup.Allows(1610, 1600, 26)) << "a first value within a step catches at once";
}

// One reader keeps its state across all these calls. The first fine part switches it to pairs for
// good here, so the same kind of coarse call that gave a value at first gives none later.
TEST(FourteenBitPairs, CoarseValuesStandAloneUntilAFinePartIsSeen) {
  ControllerReader reader;
  auto v = reader.Take(100, false);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->value, 100);
  EXPECT_EQ(v->top, kTop7);
  EXPECT_FALSE(reader.FourteenBit());
  // The coarse part is worth 128 each: 100 * 128 + 5 = 12805, out of 16383 instead of 127.
  v = reader.Take(5, true);  // the fine part completes the coarse one before it
  ASSERT_TRUE(v);
  EXPECT_EQ(v->value, 100 * 128 + 5);
  EXPECT_EQ(v->top, kTop14);
  EXPECT_FALSE(reader.Take(64, false)) << "a coarse part is held for its fine part";
  v = reader.Take(0, true);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->value, 64 * 128);
}

// The high half of the status byte chooses the kind and the low half is the channel counted from
// 0, so 0x9F is a note-on for channel 15.
TEST(Messages, NotesAndControllersAreReadAndTheRestLeftOut) {
  struct Case {
    std::vector<uint8_t> bytes;
    std::optional<Message::Kind> kind;
    int channel, number, value;
  };
  const std::vector<Case> cases = {
      {{0x90, 60, 100}, Message::Kind::NoteOn, 0, 60, 100},
      {{0x9F, 36, 0}, Message::Kind::NoteOff, 15, 36, 0},  // velocity 0 ends the note
      {{0x83, 61, 64}, Message::Kind::NoteOff, 3, 61, 64},
      {{0xB1, 7, 127}, Message::Kind::Controller, 1, 7, 127},
      {{0xE0, 0, 64}, std::nullopt, 0, 0, 0},  // pitch wheel
      {{0xC0, 5}, std::nullopt, 0, 0, 0},      // program change, two bytes
      {{0xF8}, std::nullopt, 0, 0, 0},
  };
  for (const Case& c : cases) {
    const std::optional<Message> m = Message::Parse(c.bytes.data(), c.bytes.size());
    // This has to stop the test on a mismatch, because the lines below dereference both optionals.
    // The cast prints the status byte as a number and not as a character.
    ASSERT_EQ(m.has_value(), c.kind.has_value()) << int(c.bytes[0]);
    if (!m) continue;
    EXPECT_EQ(m->kind, *c.kind);
    EXPECT_EQ(m->channel, c.channel);
    EXPECT_EQ(m->number, c.number);
    EXPECT_EQ(m->value, c.value);
  }
}

// PanF is stored with pickup off, so the round trip also shows that the flag is written and not
// just filled in by its default.
TEST(StoredBindings, RoundTripAndBadEntriesAreLeftOut) {
  BindingMap bindings;
  bindings["VolumeF"] = Binding{Binding::Kind::Controller, 0, 7, true};
  bindings["Play"] = Binding{Binding::Kind::Note, 9, 36, true};
  bindings["PanF"] = Binding{Binding::Kind::Controller, 15, 127, false};
  const QJsonObject json = ToJson(bindings);
  EXPECT_EQ(json.value("Play").toObject().value("channel").toInt(), 10) << "channels count from 1";
  EXPECT_EQ(FromJson(json), bindings);

  // Each of A to E breaks one rule: channel below 1, channel above 16, number above 127, unknown
  // type, not an object. F sits on the allowed edges, channel 16 and number 0, and must survive
  // its bad neighbours.
  const QJsonDocument stored = QJsonDocument::fromJson(R"({
    "A": {"type": "cc", "channel": 0, "number": 7},
    "B": {"type": "cc", "channel": 17, "number": 7},
    "C": {"type": "cc", "channel": 1, "number": 128},
    "D": {"type": "pitch", "channel": 1, "number": 1},
    "E": "cc 7",
    "F": {"type": "note", "channel": 16, "number": 0}
  })");
  const BindingMap read = FromJson(stored.object());
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read.at("F"), (Binding{Binding::Kind::Note, 15, 0, true})) << "pickup on by default";
  EXPECT_TRUE(FromJson(QJsonValue()).empty());
}

}  // namespace
