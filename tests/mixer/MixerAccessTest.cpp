// The six mixer operations and their records on an in-process device: what reaches the device,
// and that no identifier outlives a failed lookup.
#include <gtest/gtest.h>

#include <QTest>

#include "mixer/MixerAccess.h"
#include "tests/support/InProcessMixerDevice.h"

namespace {

using mixer::MixerAccess;
using testsupport::InProcessMixerDevice;
using Kind = InProcessMixerDevice::CallKind;

// Drives a MixerAccess against an in-process device and checks both ends: the records that the
// lookups fill and the calls that the device logs. The path is to open, find a line, find a
// control on that line, then read or write the values of the control found last. A step whose
// predecessor failed has to stop before it reaches the device. Several tests therefore make a good
// lookup first, let a later one fail, clear the log and look for calls that should not be there.
constexpr uint32_t kSpeakers = card::MIXERLINE_COMPONENTTYPE_DST_SPEAKERS;
constexpr uint32_t kWaveOut = card::MIXERLINE_COMPONENTTYPE_SRC_WAVEOUT;
constexpr uint32_t kVolume = card::MIXERCONTROL_CONTROLTYPE_VOLUME;
constexpr uint32_t kBass = card::MIXERCONTROL_CONTROLTYPE_BASS;

class MixerAccessTest : public testing::Test {
 protected:
  void SetUp() override {
    device.AddLine(kSpeakers, 7, 2);
    device.AddControl(7, kVolume, 70);
    device.SetValuesQuietly(70, {111, 222});
  }
  // Declared before access, which takes its address, so the device is built first and destroyed
  // last.
  InProcessMixerDevice device;
  MixerAccess access{&device};
};

TEST_F(MixerAccessTest, LookupsFillTheRecordsAndReadsTheBuffers) {
  ASSERT_TRUE(access.OpenMixer(nullptr));
  access.FindMixerLine(access.SpeakerLine, kSpeakers);
  EXPECT_TRUE(access.SpeakerLine.found);
  EXPECT_EQ(access.SpeakerLine.dwLineID, 7u);
  EXPECT_EQ(access.SpeakerLine.cChannels, 2u);
  EXPECT_EQ(access.SpeakerLine.cControls, 1u);
  access.FindLineControl(access.SpeakerLine, kVolume);
  EXPECT_EQ(access.LineControls.dwLineID, 7u);
  EXPECT_EQ(access.LineControls.cControls, 1u);
  EXPECT_TRUE(access.MatchesFoundControl(70));
  access.ReadControlValues(access.SpeakerLine.cChannels, access.ChannelValues);
  EXPECT_EQ(access.ChannelValues[0], 111);
  EXPECT_EQ(access.ChannelValues[1], 222);
  EXPECT_EQ(access.ControlDetails.dwControlID, 70u);
  EXPECT_EQ(access.ControlDetails.cChannels, 2u);
}

// Bass is searched for on the same line after volume 70 was found. If the old 70 stayed behind,
// the write below would put the bass value 5 into the volume.
TEST_F(MixerAccessTest, AFailedControlLookupLeavesNoIdentifierBehind) {
  access.OpenMixer(nullptr);
  access.FindMixerLine(access.SpeakerLine, kSpeakers);
  access.FindLineControl(access.SpeakerLine, kVolume);
  ASSERT_TRUE(access.MatchesFoundControl(70));
  access.FindLineControl(access.SpeakerLine, kBass);  // the line has no bass control
  EXPECT_FALSE(access.MixerControl.found);
  EXPECT_FALSE(access.MatchesFoundControl(70));
  device.ClearCalls();
  access.BassValue = 5;
  access.WriteControlValues(1, &access.BassValue);
  access.ReadControlValues(1, &access.BassValue);
  EXPECT_TRUE(device.Calls().empty());
  EXPECT_EQ(access.BassValue, 5);
  EXPECT_EQ(device.Values(70), (std::vector<int32_t>{111, 222}));
}

TEST_F(MixerAccessTest, AFailedLineLookupSkipsTheControlLookup) {
  access.OpenMixer(nullptr);
  // The wave record is filled from the speaker line first, so that it holds a real identifier, 7,
  // for the failed lookup to wipe.
  access.FindMixerLine(access.WaveLine, kSpeakers);
  access.FindLineControl(access.WaveLine, kVolume);
  ASSERT_TRUE(access.MatchesFoundControl(70));
  access.FindMixerLine(access.WaveLine, kWaveOut);  // no wave-out line on this card
  EXPECT_FALSE(access.WaveLine.found);
  EXPECT_EQ(access.WaveLine.dwLineID, 0u);
  device.ClearCalls();
  // With no line found the search ends before the device, yet control 70 from the earlier search
  // must still be forgotten.
  access.FindLineControl(access.WaveLine, kVolume);
  EXPECT_TRUE(device.Calls().empty());
  EXPECT_FALSE(access.MatchesFoundControl(70));
}

TEST(MixerAccessChannels, MoreChannelsThanTheBuffersHoldCountAsNotFound) {
  for (uint32_t channels : {1025u, 1026u}) {
    SCOPED_TRACE(channels);
    InProcessMixerDevice device;
    device.AddLine(kSpeakers, 7, channels);
    device.AddControl(7, kVolume, 70);
    // One value stands for all channels here: the last element read for 1025 channels, index 1024,
    // is expected to be 9 as well.
    device.SetValuesQuietly(70, {9});
    MixerAccess access(&device);
    access.OpenMixer(nullptr);
    access.FindMixerLine(access.SpeakerLine, kSpeakers);
    access.FindLineControl(access.SpeakerLine, kVolume);
    access.ReadControlValues(access.SpeakerLine.cChannels, access.ChannelValues);
    // A line that is too wide counts as not found, which stops the control lookup and the read
    // after it, so the buffer keeps its zeros.
    const bool fits = channels <= mixer::kMaxChannels;
    EXPECT_EQ(access.SpeakerLine.found, fits);
    EXPECT_EQ(access.ChannelValues[0], fits ? 9 : 0);
    EXPECT_EQ(access.ChannelValues[1024], fits ? 9 : 0);
    EXPECT_EQ(device.CallsOf(Kind::Read).size(), fits ? 1u : 0u);
  }
}

TEST_F(MixerAccessTest, AReadThatFailsLeavesTheBufferAsItWas) {
  access.OpenMixer(nullptr);
  access.FindMixerLine(access.SpeakerLine, kSpeakers);
  access.FindLineControl(access.SpeakerLine, kVolume);
  access.ChannelValues[0] = -1;
  access.ChannelValues[1] = -2;
  access.ReadControlValues(3, access.ChannelValues);  // a count the control refuses
  device.SetBroken(true);
  access.ReadControlValues(2, access.ChannelValues);
  // Both attempts are in the log, so the values are unchanged because the reads failed and not
  // because they were skipped.
  EXPECT_EQ(device.CallsOf(Kind::Read).size(), 2u);
  EXPECT_EQ(access.ChannelValues[0], -1);
  EXPECT_EQ(access.ChannelValues[1], -2);
}

TEST_F(MixerAccessTest, OpenAndCloseReachTheDeviceOnlyWhenThereIsOne) {
  // Without a device the whole sequence must run through harmlessly, since callers need not check
  // the result of OpenMixer before they go on.
  MixerAccess none(nullptr);
  EXPECT_FALSE(none.OpenMixer(nullptr));
  none.FindMixerLine(none.SpeakerLine, kSpeakers);
  none.FindLineControl(none.SpeakerLine, kVolume);
  none.ReadControlValues(2, none.ChannelValues);
  none.CloseMixer();
  EXPECT_FALSE(none.SpeakerLine.found);

  access.CloseMixer();  // before opening: no effect
  EXPECT_TRUE(device.Calls().empty());
  uint32_t told = 0;
  ASSERT_TRUE(access.OpenMixer([&](uint32_t id) { told = id; }));
  // The change waits in the device until DeliverPending hands it to the callback given to
  // OpenMixer.
  device.ChangeFromElsewhere(70, {1, 2});
  device.DeliverPending();
  EXPECT_EQ(told, 70u);
  access.CloseMixer();
  EXPECT_EQ(device.Calls().back().kind, Kind::Close);
  EXPECT_FALSE(device.IsOpen());
  // A closed mixer tells nothing and takes nothing.
  told = 0;
  device.ChangeFromElsewhere(70, {3, 4});
  EXPECT_EQ(device.DeliverPending(), 0);
  EXPECT_EQ(told, 0u);
  access.FindMixerLine(access.SpeakerLine, kSpeakers);
  EXPECT_FALSE(access.SpeakerLine.found);
}

// OpenMixer answers whether there is a device, and IsOpen whether it opened. A device that refuses
// to open therefore gives true and false, and later lookups and closes stay away from it.
TEST_F(MixerAccessTest, ADeviceThatDoesNotOpenStillCountsAsPresent) {
  device.SetBroken(true);
  EXPECT_TRUE(access.OpenMixer(nullptr));
  EXPECT_FALSE(access.IsOpen());
  device.ClearCalls();
  access.FindMixerLine(access.SpeakerLine, kSpeakers);
  access.CloseMixer();
  EXPECT_TRUE(device.Calls().empty());
}

}  // namespace
