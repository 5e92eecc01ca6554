// The master window's mixer sections on an in-process mixer, driven through real widgets: what
// each handler writes, in which order and how often, and what the controls show.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>
#include <vector>

#include "MixerWindowFixture.h"
#include "mixer/MixerRules.h"
#include "tests/support/InProcessMixerDevice.h"

namespace {

using testsupport::InProcessMixerDevice;
using Kind = InProcessMixerDevice::CallKind;
using Values = std::vector<int32_t>;
using mixertest::MixerWindow;

// These are the types a lookup asks for: a line is found by its component type, a control by its
// line's identifier and its own type. Reads and writes then name the control by its identifier, so
// the types and the identifiers below are not interchangeable in an expected call.
constexpr uint32_t kSpeakers = card::MIXERLINE_COMPONENTTYPE_DST_SPEAKERS;
constexpr uint32_t kWaveOut = card::MIXERLINE_COMPONENTTYPE_SRC_WAVEOUT;
constexpr uint32_t kVolume = card::MIXERCONTROL_CONTROLTYPE_VOLUME;
constexpr uint32_t kBass = card::MIXERCONTROL_CONTROLTYPE_BASS;
constexpr uint32_t kTreble = card::MIXERCONTROL_CONTROLTYPE_TREBLE;
constexpr uint32_t kMute = card::MIXERCONTROL_CONTROLTYPE_MUTE;
constexpr uint32_t kPeak = card::MIXERCONTROL_CONTROLTYPE_PEAKMETER;

// The card the tests lay out: identifiers chosen apart from each other and from the types.
constexpr uint32_t kSpeakerLineId = 10;
constexpr uint32_t kWaveLineId = 20;
constexpr uint32_t kSpeakerVolumeId = 100;
constexpr uint32_t kBassId = 101;
constexpr uint32_t kTrebleId = 102;
constexpr uint32_t kMuteId = 103;
constexpr uint32_t kWaveVolumeId = 200;
constexpr uint32_t kPeakId = 201;

// The defaults are values that match what the window shows before any read: tone at its centre
// (text "0") and wave at full level (text "65535"). A test that keeps them therefore sees no tone
// or wave write at start-up; a test that wants one changes a member.
struct Card {
  uint32_t speakerChannels = 2;
  bool tone = true;
  uint32_t waveChannels = 2;
  Values speakers = {30000, 30000};
  // Tone runs around 32768: the field shows the value less 32768 and the slider the opposite sign,
  // so 40000 shows as "7232" with the slider at -7232.
  int32_t bass = 32768;
  int32_t treble = 32768;
  // One value even for a two-channel line, because the window reads and writes the wave level with
  // a channel count of 1.
  int32_t wave = 65535;
};

// Has to run before the window's Create(), which looks the lines up and reads the levels. None of
// these calls appears in the device's log, so a start-up test finds Open as its first entry.
void LayOut(InProcessMixerDevice& device, const Card& card) {
  device.AddLine(kSpeakers, kSpeakerLineId, card.speakerChannels);
  device.AddControl(kSpeakerLineId, kVolume, kSpeakerVolumeId);
  device.AddControl(kSpeakerLineId, kMute, kMuteId);
  // Without tone the two controls are not added at all, so the window's bass and treble lookups
  // fail; their values are skipped too, as there is no control to hold them.
  if (card.tone) {
    device.AddControl(kSpeakerLineId, kBass, kBassId);
    device.AddControl(kSpeakerLineId, kTreble, kTrebleId);
    device.SetValuesQuietly(kBassId, {card.bass});
    device.SetValuesQuietly(kTrebleId, {card.treble});
  }
  device.AddLine(kWaveOut, kWaveLineId, card.waveChannels);
  device.AddControl(kWaveLineId, kVolume, kWaveVolumeId);
  device.AddControl(kWaveLineId, kPeak, kPeakId);
  device.SetValuesQuietly(kSpeakerVolumeId, card.speakers);
  device.SetValuesQuietly(kWaveVolumeId, {card.wave});
}

// The values written to one control, in order.
std::vector<Values> WritesTo(const InProcessMixerDevice& device, uint32_t controlId) {
  // The result is a copy, so it outlives a later ClearCalls(). Writes to other controls are
  // dropped, so a test that must exclude them checks the other identifier or the whole log as
  // well.
  std::vector<Values> out;
  for (const auto& call : device.Calls()) {
    if (call.kind == Kind::Write && call.a == controlId) out.push_back(call.values);
  }
  return out;
}

// Collects the control identifiers of the reads in call order, repeats included, whichever line
// they belong to. Comparing it with a one-element list thus also proves that nothing else was
// read.
std::vector<uint32_t> ReadsFrom(const InProcessMixerDevice& device) {
  std::vector<uint32_t> out;
  for (const auto& call : device.Calls()) {
    if (call.kind == Kind::Read) out.push_back(call.a);
  }
  return out;
}

// A call as the tests spell it: kind and its two arguments.
struct Step {
  Kind kind;
  // What the two arguments hold depends on the kind: component type and 0 for FindLine, line
  // identifier and control type for FindControl, control identifier and channel count for Read and
  // Write, and 0 and 0 for Open.
  uint32_t a;
  uint32_t b;
};

// Compares the whole log, so one extra or missing call fails it. The written values are not
// compared; use WritesTo for those. The size check is an ASSERT because the loop indexes both
// lists, and it leaves this helper only: the calling test goes on after a failure.
void ExpectCalls(const InProcessMixerDevice& device, const std::vector<Step>& steps) {
  const auto& calls = device.Calls();
  ASSERT_EQ(calls.size(), steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "call " << i);
    // Compared as text so that a failure names the two kinds.
    EXPECT_EQ(testsupport::ToString(calls[i].kind), testsupport::ToString(steps[i].kind));
    EXPECT_EQ(calls[i].a, steps[i].a);
    EXPECT_EQ(calls[i].b, steps[i].b);
  }
}

// Replaces a field's whole text by typing, key by key, as the user does.
void TypeOver(widgets::EditField* field, const char* text) {
  // The first key replaces the selection and each further key changes the text again, so the
  // field's handler sees every prefix: "12345" passes through "1", "12", "123" and "1234". Tests
  // that count writes have to count these steps.
  field->setFocus();
  field->selectAll();
  QTest::keyClicks(field, text);
}

// Holds one device and one window for tests that need a single card. Tests that loop over cases
// build their own pair in each round instead, so that no level or log entry carries over.
class MasterMixerTest : public testing::Test {
 protected:
  void Start(const Card& card = Card{}) {
    LayOut(device, card);
    // A failed ASSERT here returns from Start() alone; the test body still runs on.
    ASSERT_TRUE(w.Create());
  }

  // Declared before the window, which keeps a pointer to it: members are built in this order and
  // destroyed in reverse, so the device outlives its user.
  InProcessMixerDevice device;
  MixerWindow w{&device};
};

// ---- Start-up -------------------------------------------------------------------------------

TEST_F(MasterMixerTest, StartupReadsInOrderAndWritesNothingBackWhenFieldsStay) {
  // The speaker text does change here, from "65535" to "30000", but the speaker handlers do
  // nothing while the window is inactive. Bass, treble and wave have values whose texts are
  // already shown, so their fields do not change and write nothing.
  Start(Card{.speakers = {30000, 20000}, .bass = 32768, .treble = 32768, .wave = 65535});
  ExpectCalls(device, {{Kind::Open, 0, 0},
                       {Kind::FindLine, kSpeakers, 0},
                       {Kind::FindControl, kSpeakerLineId, kVolume},
                       {Kind::Read, kSpeakerVolumeId, 2},
                       {Kind::FindControl, kSpeakerLineId, kBass},
                       {Kind::Read, kBassId, 1},
                       {Kind::FindControl, kSpeakerLineId, kTreble},
                       {Kind::Read, kTrebleId, 1},
                       {Kind::FindLine, kWaveOut, 0},
                       {Kind::FindControl, kWaveLineId, kVolume},
                       {Kind::Read, kWaveVolumeId, 1}});
  EXPECT_EQ(w.form->VolumeSpeakerE->Text(), "30000");
  // The louder channel read is the level the balance slider works from.
  w.Activate();
  device.ClearCalls();
  QTest::keyClick(w.form->PanF, Qt::Key_Home);
  EXPECT_EQ(WritesTo(device, kSpeakerVolumeId), (std::vector<Values>{{30000, 0}}));
}

// The level shown is the louder channel and its slider runs downwards, at 65535 less the level.
// The balance is the share by which the quieter channel falls short, negative towards the left:
// for 30000/20000 the slider stands at 35535 and the balance at -(10000 / 30000) * 65535 = -21845.
// With both channels at 0 there is no ratio and the balance stays 0.
TEST(MasterMixerStartup, SpeakerLevelsShowOnTheControls) {
  const struct {
    Values speakers;
    int volumePosition;
    const char* volumeText;
    int panPosition;
    const char* panText;
  } cases[] = {
      {{65535, 32767}, 0, "65535", -32768, "-32768"},
      {{30000, 20000}, 35535, "30000", -21845, "-21845"},
      {{20000, 30000}, 35535, "30000", 21845, "21845"},
      {{0, 40000}, 25535, "40000", 65535, "65535"},
      {{40000, 0}, 25535, "40000", -65535, "-65535"},
      {{0, 0}, 65535, "0", 0, "0"},
      {{50000, 50000}, 15535, "50000", 0, "0"},
      // Device values beyond the range are taken at its ends.
      {{70000, -5}, 0, "65535", -65535, "-65535"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.speakers[0] << "/" << c.speakers[1]);
    InProcessMixerDevice device;
    LayOut(device, Card{.speakers = c.speakers});
    MixerWindow w(&device);
    ASSERT_TRUE(w.Create());
    EXPECT_EQ(w.form->VolumeSpeakerF->Position(), c.volumePosition);
    EXPECT_EQ(w.form->VolumeSpeakerE->Text(), c.volumeText);
    EXPECT_EQ(w.form->PanF->Position(), c.panPosition);
    EXPECT_EQ(w.form->PanE->Text(), c.panText);
    EXPECT_TRUE(WritesTo(device, kSpeakerVolumeId).empty());  // inactive at start-up
  }
}

// The tone slider stands at 32768 less the value, held within -32767 to 32767, and the wave slider
// at 65535 less the value. Unlike the speaker fields, these fields write even while the window is
// inactive, so a changed text sends the value just read back to the device once.
TEST(MasterMixerStartup, ToneAndWaveReadBackWritesOnlyWhenAFieldChanges) {
  const struct {
    int32_t bass, treble, wave;
    int bassPosition;
    const char* bassText;
    // Empty where the read value leaves the field's text as it was, since then its handler does
    // not run.
    std::vector<Values> bassWrites;
    int treblePosition;
    const char* trebleText;
    std::vector<Values> trebleWrites;
    int wavePosition;
    const char* waveText;
    std::vector<Values> waveWrites;
  } cases[] = {
      // Bass 0 stands past the slider's bottom: clamped, and 0 written back by the field.
      {0, 32768, 65535, 32767, "-32768", {{0}}, 0, "0", {}, 0, "65535", {}},
      {32768, 40000, 20000, 0, "0", {}, -7232, "7232", {{40000}}, 45535, "20000", {{20000}}},
      {65535, 1, 0, -32767, "32767", {{65535}}, 32767, "-32767", {{1}}, 65535, "0", {{0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bass << " " << c.treble << " " << c.wave);
    InProcessMixerDevice device;
    LayOut(device, Card{.bass = c.bass, .treble = c.treble, .wave = c.wave});
    MixerWindow w(&device);
    ASSERT_TRUE(w.Create());
    EXPECT_EQ(w.form->EQLoF->Position(), c.bassPosition);
    EXPECT_EQ(w.form->EQLoE->Text(), c.bassText);
    EXPECT_EQ(WritesTo(device, kBassId), c.bassWrites);
    EXPECT_EQ(w.form->EQHiF->Position(), c.treblePosition);
    EXPECT_EQ(w.form->EQHiE->Text(), c.trebleText);
    EXPECT_EQ(WritesTo(device, kTrebleId), c.trebleWrites);
    EXPECT_EQ(w.form->VolumeWaveF->Position(), c.wavePosition);
    EXPECT_EQ(w.form->VolumeWaveE->Text(), c.waveText);
    EXPECT_EQ(WritesTo(device, kWaveVolumeId), c.waveWrites);
  }
}

// ---- Speaker level and balance --------------------------------------------------------------

TEST_F(MasterMixerTest, VolumeSliderToTheTopWritesByTheFieldRuleThenBySliderRule) {
  Start(Card{.speakers = {30000, 30000}});
  w.Activate();
  // Setting the position from code runs no handler, so the balance field and the device keep their
  // old values until the key below.
  w.form->PanF->SetPosition(-32768);
  device.ClearCalls();
  // The slider's handler first sets the field, whose own handler runs inside it and writes by the
  // field rule; then the slider's handler writes by its own rule. At balance -32768 the two differ
  // by one on the right, 32767 against 32766, which makes the order of the writes visible.
  QTest::keyClick(w.form->VolumeSpeakerF, Qt::Key_Home);
  EXPECT_EQ(w.form->VolumeSpeakerF->Position(), 0);
  EXPECT_EQ(w.form->VolumeSpeakerE->Text(), "65535");
  ExpectCalls(device, {{Kind::FindLine, kSpeakers, 0},
                       {Kind::FindControl, kSpeakerLineId, kVolume},
                       {Kind::Write, kSpeakerVolumeId, 2},
                       {Kind::FindLine, kSpeakers, 0},
                       {Kind::FindControl, kSpeakerLineId, kVolume},
                       {Kind::Write, kSpeakerVolumeId, 2}});
  EXPECT_EQ(WritesTo(device, kSpeakerVolumeId),
            (std::vector<Values>{{65535, 32767}, {65535, 32766}}));
  EXPECT_EQ(device.Values(kSpeakerVolumeId), (Values{65535, 32766}));
  // The slider rule's values stay: a balance step then works from the louder, 65535.
  device.ClearCalls();
  // One step right moves the balance from -32768 to -32767. The balance handler writes by the
  // field rule and just once, with no nested level write.
  QTest::keyClick(w.form->PanF, Qt::Key_Right);
  EXPECT_EQ(WritesTo(device, kSpeakerVolumeId),
            (std::vector<Values>{{65535, mixer::FieldRule(65535, -32767).right}}));
}

TEST_F(MasterMixerTest, VolumeSliderStepThatLeavesTheFieldWritesOnce) {
  Start(Card{.speakers = {30000, 30000}});
  w.Activate();
  device.ClearCalls();
  // Slider and field at the top already (the field's own handler writes once on the way).
  w.form->VolumeSpeakerF->SetPosition(0);
  // The window is active, so this change from "30000" runs the field's handler and writes; the log
  // is cleared again afterwards to leave the key's own write alone.
  w.form->VolumeSpeakerE->SetText("65535");
  device.ClearCalls();
  // A key at the end moves nothing, yet the handler runs; the field's text stays, so one write.
  QTest::keyClick(w.form->VolumeSpeakerF, Qt::Key_Up);
  EXPECT_EQ(WritesTo(device, kSpeakerVolumeId), (std::vector<Values>{{65535, 65535}}));
}

TEST_F(MasterMixerTest, TypedLevelAboveTheRangeIsCorrectedAndWrittenTwiceByTheFieldRule) {
  Start(Card{.speakers = {30000, 30000}});
  w.Activate();
  w.form->PanF->SetPosition(-32768);
  device.ClearCalls();
  TypeOver(w.form->VolumeSpeakerE, "70000");
  EXPECT_EQ(w.form->VolumeSpeakerE->Text(), "65535");
  EXPECT_EQ(w.form->VolumeSpeakerF->Position(), 0);
  const auto writes = WritesTo(device, kSpeakerVolumeId);
  // "7", "70", "700", "7000", then "70000": corrected (a nested run) and the outer run.
  ASSERT_EQ(writes.size(), 6u);
  EXPECT_EQ(writes[3], (Values{7000, mixer::FieldRule(7000, -32768).right}));
  // The right value 32767 shows that both runs used the field rule; the slider rule would give
  // 32766 at this level and balance. It also shows that moving the slider to 0 from the field did
  // not run the slider's handler.
  EXPECT_EQ(writes[4], (Values{65535, 32767}));
  EXPECT_EQ(writes[5], (Values{65535, 32767}));
}

TEST_F(MasterMixerTest, TypedLevelThatDoesNotConvertEndsQuietly) {
  Start();
  w.Activate();
  device.ClearCalls();
  TypeOver(w.form->VolumeSpeakerE, "1x");
  EXPECT_EQ(w.form->VolumeSpeakerE->Text(), "1x");
  // "1" was written; "1x" ends the handler before any lookup.
  ASSERT_EQ(device.Calls().size(), 3u);
  EXPECT_EQ(WritesTo(device, kSpeakerVolumeId), (std::vector<Values>{{1, 1}}));
}

// The louder level goes to the favoured side and the other side is lowered in proportion, down to
// 0 at either end. At the centre both sides get the louder level, so 30000/20000 becomes
// 30000/30000, but nothing is written when the two are equal already.
TEST(MasterMixerBalance, BalanceSliderWorksFromTheLouderLevel) {
  const struct {
    const char* name;
    Values speakers;
    int presetPosition;  // set silently before the key
    Qt::Key key;
    int position;
    std::vector<Values> writes;
  } cases[] = {
      {"to centre, equal channels", {30000, 30000}, 1, Qt::Key_Left, 0, {}},
      {"to centre, unequal channels", {30000, 20000}, -1, Qt::Key_Right, 0, {{30000, 30000}}},
      {"to the left end", {30000, 30000}, 0, Qt::Key_Home, -65535, {{30000, 0}}},
      {"to the right end", {30000, 20000}, 0, Qt::Key_End, 65535, {{0, 30000}}},
      {"one step left", {65535, 65535}, -32767, Qt::Key_Left, -32768, {{65535, 32767}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InProcessMixerDevice device;
    LayOut(device, Card{.speakers = c.speakers});
    MixerWindow w(&device);
    ASSERT_TRUE(w.Create());
    w.Activate();
    w.form->PanF->SetPosition(c.presetPosition);
    device.ClearCalls();
    QTest::keyClick(w.form->PanF, c.key);
    EXPECT_EQ(w.form->PanF->Position(), c.position);
    EXPECT_EQ(w.form->PanE->Text(), QString::number(c.position));
    EXPECT_EQ(WritesTo(device, kSpeakerVolumeId), c.writes);
  }
}

// The field drops the sixth character, so "-65535" ends as "-6553" and the ends of the slider's
// range cannot be typed. Typing reaches no part of the device, not even a lookup, so the log stays
// empty over both entries.
TEST_F(MasterMixerTest, TypedBalanceMovesTheSliderOnlyAndTakesFiveCharacters) {
  Start(Card{.speakers = {30000, 30000}});
  w.Activate();
  device.ClearCalls();
  TypeOver(w.form->PanE, "-9999");
  EXPECT_EQ(w.form->PanF->Position(), -9999);
  TypeOver(w.form->PanE, "-65535");
  EXPECT_EQ(w.form->PanE->Text(), "-6553");
  EXPECT_EQ(w.form->PanF->Position(), -6553);
  EXPECT_TRUE(device.Calls().empty());
  // The balance reaches the mixer with the next level change.
  QTest::keyClick(w.form->VolumeSpeakerF, Qt::Key_Down);
  const auto writes = WritesTo(device, kSpeakerVolumeId);
  ASSERT_FALSE(writes.empty());
  EXPECT_EQ(writes.back(),
            (Values{mixer::SliderRule(29999, -6553).left, mixer::SliderRule(29999, -6553).right}));
}

TEST_F(MasterMixerTest, SpeakerHandlersDoNothingWhileInactive) {
  Start(Card{.speakers = {30000, 20000}});
  w.Deactivate();
  device.ClearCalls();
  // A slider moves by itself and the activity check sits in the handlers, so the position changes
  // while the text, the lookups and the device's values stay as they were.
  QTest::keyClick(w.form->VolumeSpeakerF, Qt::Key_Home);
  QTest::keyClick(w.form->PanF, Qt::Key_End);
  TypeOver(w.form->VolumeSpeakerE, "123");
  TypeOver(w.form->PanE, "456");
  EXPECT_TRUE(device.Calls().empty());
  // The sliders moved under the user's hand, but nothing followed them.
  EXPECT_EQ(w.form->VolumeSpeakerF->Position(), 0);
  EXPECT_EQ(w.form->PanF->Position(), 65535);
  EXPECT_EQ(w.form->VolumeSpeakerE->Text(), "123");
  EXPECT_EQ(w.form->PanE->Text(), "456");
  EXPECT_EQ(device.Values(kSpeakerVolumeId), (Values{30000, 20000}));
}

// ---- Tone and wave level --------------------------------------------------------------------

TEST(MasterMixerTone, SliderToTheTopWrites65535ThreeTimes) {
  for (bool bass : {true, false}) {
    SCOPED_TRACE(bass ? "bass" : "treble");
    InProcessMixerDevice device;
    LayOut(device, Card{});
    MixerWindow w(&device);
    ASSERT_TRUE(w.Create());
    w.Activate();
    device.ClearCalls();
    widgets::TrackBar* slider = bass ? w.form->EQLoF : w.form->EQHiF;
    widgets::EditField* field = bass ? w.form->EQLoE : w.form->EQHiE;
    const uint32_t id = bass ? kBassId : kTrebleId;
    // Home takes the slider to its least position, -32767, which stands for 32768 + 32767 = 65535
    // and the text "32767". The top gives three equal writes, whereas the bottom gives two, so the
    // count here is particular to this end.
    QTest::keyClick(slider, Qt::Key_Home);
    EXPECT_EQ(WritesTo(device, id), (std::vector<Values>{{65535}, {65535}, {65535}}));
    EXPECT_EQ(WritesTo(device, bass ? kTrebleId : kBassId).size(), 0u);
    EXPECT_EQ(slider->Position(), -32767);
    EXPECT_EQ(field->Text(), "32767");
    // The tone handlers take the speakers line as the start-up read left it.
    EXPECT_TRUE(device.CallsOf(Kind::FindLine).empty());
  }
}

TEST_F(MasterMixerTest, ToneFieldTypedBelowTheSliderWritesZero) {
  // The window is not activated: the tone handlers work in either state, unlike the speaker ones.
  Start();
  device.ClearCalls();
  TypeOver(w.form->EQLoE, "-32768");
  // The typed -32768 lies one past the slider's range, so the slider stops at 32767 while the
  // field keeps its text and writes 32768 - 32768 = 0. That makes 0 reachable from the field but
  // not from the slider.
  EXPECT_EQ(w.form->EQLoF->Position(), 32767);
  EXPECT_EQ(w.form->EQLoE->Text(), "-32768");
  const auto writes = WritesTo(device, kBassId);
  ASSERT_FALSE(writes.empty());
  EXPECT_EQ(writes.back(), Values{0});
  // The slider's bottom, worked by the user, stands for 1.
  device.ClearCalls();
  // The slider is at its bottom already, yet the key still runs its handler. It changes the text
  // from "-32768" to "-32767", so the field writes 1 and then the slider writes 1 again.
  QTest::keyClick(w.form->EQLoF, Qt::Key_End);
  EXPECT_EQ(w.form->EQLoE->Text(), "-32767");
  EXPECT_EQ(WritesTo(device, kBassId), (std::vector<Values>{{1}, {1}}));
}

TEST_F(MasterMixerTest, WaveLevelFollowsItsSliderAndField) {
  Start();
  device.ClearCalls();
  // The slider's bottom, 65535, is level 0. As with the speakers, the field's nested handler
  // writes first and the slider's second, each after its own line and control lookup. No
  // activation is needed.
  QTest::keyClick(w.form->VolumeWaveF, Qt::Key_End);
  EXPECT_EQ(w.form->VolumeWaveE->Text(), "0");
  ExpectCalls(device, {{Kind::FindLine, kWaveOut, 0},
                       {Kind::FindControl, kWaveLineId, kVolume},
                       {Kind::Write, kWaveVolumeId, 1},
                       {Kind::FindLine, kWaveOut, 0},
                       {Kind::FindControl, kWaveLineId, kVolume},
                       {Kind::Write, kWaveVolumeId, 1}});
  EXPECT_EQ(WritesTo(device, kWaveVolumeId), (std::vector<Values>{{0}, {0}}));

  device.ClearCalls();
  TypeOver(w.form->VolumeWaveE, "12345");
  EXPECT_EQ(w.form->VolumeWaveF->Position(), 65535 - 12345);
  EXPECT_EQ(WritesTo(device, kWaveVolumeId).back(), Values{12345});
  // The window writes one value with a channel count of 1, and the device gives it to both
  // channels of the line.
  EXPECT_EQ(device.Values(kWaveVolumeId), (Values{12345, 12345}));
}

// ---- Mute -----------------------------------------------------------------------------------

TEST(MasterMixerMute, PressingLetsTheSpeakersSoundAndReleasingMutes) {
  enum class Act { MouseDown, MouseUp, KeyDown, KeyUp };
  struct Event {
    Act act;
    // Read for the key events alone; the mouse rows fill it with Qt::Key_unknown.
    Qt::Key key;
  };
  const struct {
    const char* name;
    std::vector<Event> events;
    std::vector<Values> writes;
  } cases[] = {
      {"mouse", {{Act::MouseDown, Qt::Key_unknown}, {Act::MouseUp, Qt::Key_unknown}}, {{0}, {1}}},
      {"right mouse button",
       {{Act::MouseDown, Qt::Key_unknown}, {Act::MouseUp, Qt::Key_unknown}},
       {{0}, {1}}},
      {"space", {{Act::KeyDown, Qt::Key_Space}, {Act::KeyUp, Qt::Key_Space}}, {{0}, {0}, {1}}},
      // Muted by a click first; a letter then turns the sound on and leaves it on.
      {"letter while muted",
       {{Act::MouseDown, Qt::Key_unknown},
        {Act::MouseUp, Qt::Key_unknown},
        {Act::KeyDown, Qt::Key_A},
        {Act::KeyUp, Qt::Key_A}},
       {{0}, {1}, {1}, {0}, {0}}},
      {"arrow key", {{Act::KeyDown, Qt::Key_Left}, {Act::KeyUp, Qt::Key_Left}}, {{0}, {0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InProcessMixerDevice device;
    LayOut(device, Card{});
    MixerWindow w(&device);
    ASSERT_TRUE(w.Create());
    device.ClearCalls();
    // The button is picked by the case's name, so renaming that row would quietly turn it into a
    // second left-button case.
    const Qt::MouseButton button =
        std::string(c.name) == "right mouse button" ? Qt::RightButton : Qt::LeftButton;
    for (const Event& e : c.events) {
      switch (e.act) {
        case Act::MouseDown:
          QTest::mousePress(w.form->MasterMute, button);
          break;
        case Act::MouseUp:
          QTest::mouseRelease(w.form->MasterMute, button);
          break;
        case Act::KeyDown:
          QTest::keyPress(w.form->MasterMute, e.key);
          break;
        case Act::KeyUp:
          QTest::keyRelease(w.form->MasterMute, e.key);
          break;
      }
    }
    EXPECT_EQ(WritesTo(device, kMuteId), c.writes);
    // Every write follows its own line and control lookup.
    const auto& calls = device.Calls();
    // Three calls for each write leaves no room for a read: the handlers write a fixed value
    // without asking for the current state. It is an ASSERT because the loop looks one entry
    // ahead.
    ASSERT_EQ(calls.size(), 3 * c.writes.size());
    for (std::size_t i = 0; i < calls.size(); i += 3) {
      EXPECT_EQ(calls[i].kind, Kind::FindLine);
      EXPECT_EQ(calls[i].a, kSpeakers);
      EXPECT_EQ(calls[i + 1].kind, Kind::FindControl);
      EXPECT_EQ(calls[i + 1].b, kMute);
    }
  }
}

// ---- Meter ----------------------------------------------------------------------------------

TEST(MasterMixerMeter, ShowsAbsolutePeaksOnGaugesAndFields) {
  const struct {
    uint32_t channels;
    Values peaks;
    int left, right;
  } cases[] = {
      {2, {-32768, 1000}, 32768, 1000},   {2, {16384, -16384}, 16384, 16384},
      {2, {40000, -40000}, 32767, 32768}, {1, {-2000}, 2000, 0},
      {3, {5, -6, 32767}, 5, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.channels << " channels, " << c.peaks[0]);
    InProcessMixerDevice device;
    LayOut(device, Card{.waveChannels = c.channels});
    MixerWindow w(&device);
    ASSERT_TRUE(w.Create());
    device.SetValuesQuietly(kPeakId, c.peaks);
    // The peaks are set and the log cleared after Create(), so the three calls checked below
    // belong to this one tick. The line and the control are looked up anew on the tick.
    device.ClearCalls();
    w.Tick();
    ExpectCalls(device, {{Kind::FindLine, kWaveOut, 0},
                         {Kind::FindControl, kWaveLineId, kPeak},
                         {Kind::Read, kPeakId, c.channels}});
    EXPECT_EQ(w.form->MeterLG->Progress(), c.left);
    EXPECT_EQ(w.form->MeterRG->Progress(), c.right);
    EXPECT_EQ(w.form->MeterLE->Text(), QString::number(c.left));
    EXPECT_EQ(w.form->MeterRE->Text(), QString::number(c.right));
  }
}

TEST_F(MasterMixerTest, MeterShowsEachTickAfreshWithoutHold) {
  Start();
  device.SetValuesQuietly(kPeakId, {30000, 20000});
  w.Tick();
  // A far lower peak straight after a high one would expose a held or slowly falling display: the
  // left side has to drop from 30000 to 10 at once, and the right side to 0.
  device.SetValuesQuietly(kPeakId, {10, 0});
  w.Tick();
  EXPECT_EQ(w.form->MeterLE->Text(), "10");
  EXPECT_EQ(w.form->MeterRE->Text(), "0");
  EXPECT_EQ(w.form->MeterLG->Progress(), 10);
}

// ---- Change notifications -------------------------------------------------------------------

TEST_F(MasterMixerTest, SpeakerChangeElsewhereShowsWithoutWritingBack) {
  Start(Card{.speakers = {30000, 30000}});
  device.ClearCalls();
  device.ChangeFromElsewhere(kSpeakerVolumeId, {65535, 32767});
  // A change from elsewhere waits until it is delivered; the return value is the number of notices
  // handed over. The window has not been activated, so it takes the notice, and for the same
  // reason the speaker field's changed text writes nothing back.
  EXPECT_EQ(device.DeliverPending(), 1);
  EXPECT_EQ(w.form->VolumeSpeakerF->Position(), 0);
  EXPECT_EQ(w.form->VolumeSpeakerE->Text(), "65535");
  EXPECT_EQ(w.form->PanF->Position(), -32768);
  EXPECT_EQ(w.form->PanE->Text(), "-32768");
  EXPECT_TRUE(device.CallsOf(Kind::Write).empty());
  EXPECT_EQ(ReadsFrom(device), std::vector<uint32_t>{kSpeakerVolumeId});
}

TEST_F(MasterMixerTest, SilencedSpeakersElsewhereKeepTheBalanceShown) {
  Start(Card{.speakers = {30000, 20000}});
  device.ChangeFromElsewhere(kSpeakerVolumeId, {0, 0});
  device.DeliverPending();
  EXPECT_EQ(w.form->VolumeSpeakerF->Position(), 65535);
  EXPECT_EQ(w.form->VolumeSpeakerE->Text(), "0");
  // Two silent channels give no ratio to work out a balance from, so the value from 30000/20000
  // stays instead of jumping to the centre.
  EXPECT_EQ(w.form->PanF->Position(), -21845);
  EXPECT_EQ(w.form->PanE->Text(), "-21845");
}

// Showing the new value changes the bass text from "0" to "7232", and the tone field's handler
// writes whatever the window's state. Its own control lookup is the second one for bass in the
// list below. The value written is the one just read, so the device's level does not change.
TEST_F(MasterMixerTest, BassChangedElsewhereIsWrittenBackOnce) {
  Start();
  device.ClearCalls();
  device.ChangeFromElsewhere(kBassId, {40000});
  device.DeliverPending();
  EXPECT_EQ(w.form->EQLoF->Position(), -7232);
  EXPECT_EQ(w.form->EQLoE->Text(), "7232");
  EXPECT_EQ(WritesTo(device, kBassId), std::vector<Values>{{40000}});
  EXPECT_EQ(ReadsFrom(device), std::vector<uint32_t>{kBassId});
  // The four lookups run in order; only the bass step reads.
  ExpectCalls(device, {{Kind::FindLine, kSpeakers, 0},
                       {Kind::FindControl, kSpeakerLineId, kVolume},
                       {Kind::FindControl, kSpeakerLineId, kBass},
                       {Kind::Read, kBassId, 1},
                       {Kind::FindControl, kSpeakerLineId, kBass},
                       {Kind::Write, kBassId, 1},
                       {Kind::FindControl, kSpeakerLineId, kTreble},
                       {Kind::FindLine, kWaveOut, 0},
                       {Kind::FindControl, kWaveLineId, kVolume}});
}

TEST_F(MasterMixerTest, TrebleAndWaveChangedElsewhereShowAndWriteBack) {
  Start();
  device.ClearCalls();
  device.ChangeFromElsewhere(kTrebleId, {1000});
  device.ChangeFromElsewhere(kWaveVolumeId, {5000});
  device.DeliverPending();
  // 32768 - 1000 = 31768, with the opposite sign in the field; the wave slider below stands at
  // 65535 - 5000 = 60535.
  EXPECT_EQ(w.form->EQHiF->Position(), 31768);
  EXPECT_EQ(w.form->EQHiE->Text(), "-31768");
  EXPECT_EQ(w.form->VolumeWaveF->Position(), 60535);
  EXPECT_EQ(w.form->VolumeWaveE->Text(), "5000");
  EXPECT_EQ(WritesTo(device, kTrebleId), std::vector<Values>{{1000}});
  EXPECT_EQ(WritesTo(device, kWaveVolumeId), std::vector<Values>{{5000}});
}

TEST_F(MasterMixerTest, OtherControlsChangedElsewhereChangeNothing) {
  Start(Card{.speakers = {30000, 20000}});
  device.ClearCalls();
  device.ChangeFromElsewhere(kMuteId, {1});
  device.ChangeFromElsewhere(kPeakId, {123, 456});
  EXPECT_EQ(device.DeliverPending(), 2);
  EXPECT_TRUE(ReadsFrom(device).empty());
  EXPECT_TRUE(device.CallsOf(Kind::Write).empty());
  // Every notice goes through all the steps before it is found to match none: two line and four
  // control lookups each, so two notices make four and eight. A peak notice does not move the
  // meter either; that is left to the tick.
  EXPECT_EQ(device.CallsOf(Kind::FindLine).size(), 4u);
  EXPECT_EQ(device.CallsOf(Kind::FindControl).size(), 8u);
  EXPECT_EQ(w.form->VolumeSpeakerE->Text(), "30000");
  EXPECT_EQ(w.form->MeterLE->Text(), "0");
}

TEST_F(MasterMixerTest, NotificationsDoNothingWhileActive) {
  Start(Card{.speakers = {30000, 30000}});
  w.Activate();
  device.ClearCalls();
  for (uint32_t id : {kSpeakerVolumeId, kBassId, kTrebleId, kWaveVolumeId}) {
    device.ChangeFromElsewhere(id, {12345});
  }
  // All four notices are delivered, but while active the window drops them before the first
  // lookup, so the user's own work on a control is not overwritten by its echo.
  EXPECT_EQ(device.DeliverPending(), 4);
  EXPECT_TRUE(device.Calls().empty());
  EXPECT_EQ(w.form->VolumeSpeakerE->Text(), "30000");
  EXPECT_EQ(w.form->EQLoE->Text(), "0");
  EXPECT_EQ(w.form->EQHiE->Text(), "0");
  EXPECT_EQ(w.form->VolumeWaveE->Text(), "65535");
}

// Nothing calls DeliverPending() here: the queued notice has to come in while WaitUntil runs the
// event loop.
TEST_F(MasterMixerTest, NotificationsArriveThroughTheEventLoop) {
  Start(Card{.speakers = {30000, 30000}});
  device.ChangeFromElsewhere(kSpeakerVolumeId, {20000, 40000});
  EXPECT_EQ(w.form->VolumeSpeakerE->Text(), "30000");  // not before the event loop runs
  EXPECT_TRUE(
      mixertest::WaitUntil([&] { return w.form->VolumeSpeakerE->Text() == "40000"; }, 2000));
  EXPECT_EQ(w.form->PanF->Position(), 32769);
}

TEST_F(MasterMixerTest, AfterANotifiedLevelTheBalanceWorksFromTheLevelShown) {
  Start(Card{.speakers = {60000, 60000}});
  device.ChangeFromElsewhere(kSpeakerVolumeId, {20000, 20000});
  device.DeliverPending();
  w.Activate();
  device.ClearCalls();
  // The balance has to start from the level the notice brought. Had the handler kept the level
  // read at start-up, this would write {60000, 0} and make the speakers suddenly louder.
  QTest::keyClick(w.form->PanF, Qt::Key_Home);
  EXPECT_EQ(WritesTo(device, kSpeakerVolumeId), (std::vector<Values>{{20000, 0}}));
}

// ---- Lines of other shapes ------------------------------------------------------------------

TEST(MasterMixerLines, OneChannelSpeakersLine) {
  InProcessMixerDevice device;
  LayOut(device, Card{.speakerChannels = 1, .speakers = {40000}});
  MixerWindow w(&device);
  ASSERT_TRUE(w.Create());
  EXPECT_EQ(ReadsFrom(device).front(), kSpeakerVolumeId);
  // The fourth call is the first read, after Open, FindLine and FindControl.
  EXPECT_EQ(device.Calls()[3].b, 1u);  // the read's channel count
  // Entry 1 stayed 0, so the single channel reads back as full left balance.
  EXPECT_EQ(w.form->VolumeSpeakerE->Text(), "40000");
  EXPECT_EQ(w.form->PanF->Position(), -65535);
  w.Activate();
  device.ClearCalls();
  QTest::keyClick(w.form->VolumeSpeakerF, Qt::Key_Home);
  // The slider rule at full left balance; one value goes to the line.
  EXPECT_EQ(WritesTo(device, kSpeakerVolumeId), (std::vector<Values>{{65535}, {65535}}));
  EXPECT_EQ(device.Values(kSpeakerVolumeId), Values{65535});
}

TEST(MasterMixerLines, ThreeChannelSpeakersLineKeepsTheThirdChannel) {
  InProcessMixerDevice device;
  LayOut(device, Card{.speakerChannels = 3, .speakers = {30000, 20000, 12345}});
  MixerWindow w(&device);
  ASSERT_TRUE(w.Create());
  EXPECT_EQ(w.form->PanF->Position(), -21845);
  w.Activate();
  device.ClearCalls();
  // The slider goes from 35535 to 35536. The balance is worked out from the first two channels,
  // and the third is sent back as it was read; without it a level change would overwrite that
  // channel.
  QTest::keyClick(w.form->VolumeSpeakerF, Qt::Key_Down);  // level 29999
  const auto writes = WritesTo(device, kSpeakerVolumeId);
  ASSERT_EQ(writes.size(), 2u);
  const auto slider = mixer::SliderRule(29999, -21845);
  EXPECT_EQ(writes[1], (Values{slider.left, slider.right, 12345}));
  EXPECT_EQ(device.Values(kSpeakerVolumeId), (Values{slider.left, slider.right, 12345}));
}

TEST(MasterMixerLines, SpeakersLineWithoutToneControls) {
  InProcessMixerDevice device;
  LayOut(device, Card{.tone = false, .speakers = {30000, 30000}});
  MixerWindow w(&device);
  ASSERT_TRUE(w.Create());
  // No tone control was found: nothing is read and the tone controls keep their designed
  // values, instead of showing cells that were never read as the slider's bottom.
  EXPECT_EQ(ReadsFrom(device), (std::vector<uint32_t>{kSpeakerVolumeId, kWaveVolumeId}));
  EXPECT_EQ(w.form->EQLoE->Text(), "0");
  EXPECT_EQ(w.form->EQLoF->Position(), 0);
  EXPECT_EQ(w.form->EQHiE->Text(), "0");
  EXPECT_EQ(w.form->EQHiF->Position(), 0);
  EXPECT_TRUE(device.CallsOf(Kind::Write).empty());

  // A speaker-volume notice matches the speaker step only: a stale identifier left by the
  // failed bass lookup would read the speaker volume as bass and write it back.
  device.ClearCalls();
  device.ChangeFromElsewhere(kSpeakerVolumeId, {10000, 10000});
  device.DeliverPending();
  EXPECT_EQ(ReadsFrom(device), std::vector<uint32_t>{kSpeakerVolumeId});
  EXPECT_TRUE(device.CallsOf(Kind::Write).empty());
  EXPECT_EQ(w.form->VolumeSpeakerE->Text(), "10000");
  EXPECT_EQ(w.form->EQLoE->Text(), "0");
  EXPECT_EQ(w.form->EQLoF->Position(), 0);
  EXPECT_EQ(w.form->EQHiE->Text(), "0");

  // Working a tone slider writes nowhere.
  device.ClearCalls();
  QTest::keyClick(w.form->EQLoF, Qt::Key_Down);
  EXPECT_TRUE(device.CallsOf(Kind::Write).empty());
  EXPECT_EQ(device.Values(kSpeakerVolumeId), (Values{10000, 10000}));
}

// ---- No mixer device ------------------------------------------------------------------------

TEST(MasterMixerWithoutDevice, KeepsTheLayoutAndNothingFails) {
  MixerWindow w(nullptr);
  // Create() reports the absent device, but the form exists all the same, and the values below are
  // the ones it was designed with.
  EXPECT_FALSE(w.Create());
  EXPECT_EQ(w.form->VolumeSpeakerF->Position(), 0);
  EXPECT_EQ(w.form->VolumeSpeakerE->Text(), "65535");
  EXPECT_EQ(w.form->PanF->Position(), 0);
  EXPECT_EQ(w.form->PanE->Text(), "0");
  EXPECT_EQ(w.form->EQLoF->Position(), 0);
  EXPECT_EQ(w.form->EQLoE->Text(), "0");
  EXPECT_EQ(w.form->EQHiE->Text(), "0");
  EXPECT_EQ(w.form->VolumeWaveF->Position(), 0);
  EXPECT_EQ(w.form->VolumeWaveE->Text(), "65535");

  // Activated first, because the speaker handlers would otherwise return at the activity check and
  // never get as far as the absent device.
  w.Activate();
  QTest::keyClick(w.form->VolumeSpeakerF, Qt::Key_Down);
  QTest::keyClick(w.form->PanF, Qt::Key_Home);
  QTest::keyClick(w.form->EQLoF, Qt::Key_Home);
  QTest::keyClick(w.form->VolumeWaveF, Qt::Key_End);
  QTest::mousePress(w.form->MasterMute, Qt::LeftButton);
  QTest::mouseRelease(w.form->MasterMute, Qt::LeftButton);
  for (int tick = 0; tick < 3; ++tick) w.Tick();
  w.Deactivate();
  // Called directly, since there is no device to send a notice, and after Deactivate(), because an
  // active window ignores notices before doing any lookup.
  w.Mixer().MixerControlChange(0);
  EXPECT_EQ(w.form->MeterLG->Progress(), 0);
  EXPECT_EQ(w.form->MeterRG->Progress(), 0);
  EXPECT_EQ(w.form->MeterLE->Text(), "0");
  EXPECT_EQ(w.form->MeterRE->Text(), "0");
  // The handlers ran on the controls alone.
  EXPECT_EQ(w.form->VolumeSpeakerE->Text(), "65534");
  EXPECT_EQ(w.form->EQLoE->Text(), "32767");
  // Closed twice on purpose: closing has to be harmless when nothing was opened and when it is
  // repeated.
  w.Mixer().CloseMixer();
  w.Mixer().CloseMixer();
}

}  // namespace
