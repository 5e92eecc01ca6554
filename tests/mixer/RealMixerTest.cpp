// The master mixer on the real system mixer: ALSA's "default" device reaching the test sound
// server's sink through the pulse plugin. Levels are checked where the sound server keeps them
// (pactl), and the meter on a tone that really plays.
#include <gtest/gtest.h>

#include <QProcess>
#include <QRegularExpression>
#include <QTest>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "MixerWindowFixture.h"
#include "card/MixerDevice.h"
#include "sound/surface/SoundBuffer.h"
#include "sound/surface/SoundDevice.h"
#include "tests/sound/SoundTestKit.h"
#include "tests/support/SoundServer.h"
#include "tests/support/WavWriter.h"

namespace {

using mixertest::FakeOutput;
using mixertest::MixerWindow;
using mixertest::WaitUntil;

// Runs the mixer against a live sound server and compares two independent views of one sink: what
// the device or the window shows, and what pactl reports. The sink's name comes from the
// environment, and without it the fixture fails each test in SetUp. Tests set a known volume with
// pactl, act through the device or the window's controls, then poll until the sink or the controls
// reach the expected state, because writes and change notices arrive later. The first two tests
// use the device directly, the others put a master window over it. The device is declared before
// the window that borrows it and so outlives it.
QString SinkName() {
  const char* sink = std::getenv("LARKSPIN_TEST_SINK");
  return sink == nullptr ? QString() : QString::fromUtf8(sink);
}

// Runs pactl to its end and returns what it printed. A failed start, a run of over five seconds or
// a non-zero exit code is recorded as a test failure but does not stop the test: the caller gets
// an empty string and goes on.
QString Pactl(const QStringList& arguments) {
  QProcess process;
  process.start("pactl", arguments);
  if (!process.waitForFinished(5000) || process.exitCode() != 0) {
    ADD_FAILURE() << "pactl " << arguments.join(' ').toStdString()
                  << " failed: " << process.readAllStandardError().toStdString();
    return {};
  }
  return QString::fromUtf8(process.readAllStandardOutput());
}

// A side that pactl did not report stays at -1, which no real volume equals, so a failed query
// cannot pass for silence.
struct SinkVolume {
  long left = -1;
  long right = -1;
  bool operator==(const SinkVolume&) const = default;
};

// Lets a failed comparison print the two levels, such as 32767/0, instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const SinkVolume& v) {
  return out << v.left << "/" << v.right;
}

SinkVolume GetSinkVolume() {
  const QString text = Pactl({"get-sink-volume", SinkName()});
  SinkVolume volume;
  // Takes the first number after the channel's name, which is the raw volume: "front-left: 32768 /
  // 50%" gives 32768. The percentage is too coarse for these checks.
  const QRegularExpression channel("(front-left|front-right):\\s*(\\d+)");
  for (auto it = channel.globalMatch(text); it.hasNext();) {
    const auto match = it.next();
    (match.captured(1) == "front-left" ? volume.left : volume.right) = match.captured(2).toLong();
  }
  return volume;
}

// The values are raw volumes, where 65536 is 100 percent, and their order decides the channel:
// left, then right.
void SetSinkVolume(long left, long right) {
  Pactl({"set-sink-volume", SinkName(), QString::number(left), QString::number(right)});
}

// An empty answer from a failed query counts as not muted.
bool SinkMuted() {
  return Pactl({"get-sink-mute", SinkName()}).contains("yes");
}

// The sink's volume once it is the expected one, or as it stands when the bound is up: the mixer
// makes its writes on its worker, after the call that posted them has returned.
SinkVolume SinkVolumeOnceSet(const SinkVolume& expected) {
  // Every look starts a pactl process, and between looks the Qt event loop runs, so the window and
  // the device can go on working meanwhile.
  WaitUntil([&] { return GetSinkVolume() == expected; }, 3000);
  return GetSinkVolume();
}

// If the sink is already in the expected state, the first look ends the wait. Either way the state
// is queried afresh for the result, so a timeout reports what the sink really has.
bool SinkMutedOnceSet(bool expected) {
  WaitUntil([&] { return SinkMuted() == expected; }, 3000);
  return SinkMuted();
}

// With the old text selected, the first key replaces it. No Enter follows, so the level has to
// take effect from the typing alone.
void TypeOverWaveLevel(MixerWindow& w, const char* text) {
  w.form->VolumeWaveE->setFocus();
  w.form->VolumeWaveE->selectAll();
  QTest::keyClicks(w.form->VolumeWaveE, text);
}

class RealMixerTest : public testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here skips the test body, but TearDown still runs, which is why it checks
    // the name again.
    ASSERT_FALSE(SinkName().isEmpty()) << testsupport::kNoTestSoundServer;
    Pactl({"set-sink-mute", SinkName(), "0"});
  }
  void TearDown() override {
    if (SinkName().isEmpty()) return;
    // The sink outlives the tests, so it goes back to full volume and unmuted for whatever uses it
    // next.
    SetSinkVolume(65536, 65536);
    Pactl({"set-sink-mute", SinkName(), "0"});
  }
};

TEST_F(RealMixerTest, SystemMixerDeviceMapsTheSinksMasterElement) {
  using namespace card;
  // Different sides show whether left and right are kept apart. The device scales raw 0..65536 to
  // 0..65535.
  SetSinkVolume(65536, 16384);
  FakeOutput output;
  auto device = OpenSystemMixerDevice(&output);
  ASSERT_NE(device, nullptr);
  LineInfo line;
  EXPECT_FALSE(device->FindLine(MIXERLINE_COMPONENTTYPE_DST_SPEAKERS, &line));  // not yet open
  ASSERT_TRUE(device->Open());

  ASSERT_TRUE(device->FindLine(MIXERLINE_COMPONENTTYPE_DST_SPEAKERS, &line));
  EXPECT_EQ(line.channels, 2u);
  EXPECT_EQ(line.controls, 2u);  // volume and switch; the sink has no tone controls
  uint32_t volumeId = 0;
  uint32_t muteId = 0;
  uint32_t unused = 0;
  ASSERT_TRUE(device->FindControl(line.lineId, MIXERCONTROL_CONTROLTYPE_VOLUME, &volumeId));
  ASSERT_TRUE(device->FindControl(line.lineId, MIXERCONTROL_CONTROLTYPE_MUTE, &muteId));
  EXPECT_NE(volumeId, muteId);
  EXPECT_FALSE(device->FindControl(line.lineId, MIXERCONTROL_CONTROLTYPE_BASS, &unused));
  EXPECT_FALSE(device->FindControl(line.lineId, MIXERCONTROL_CONTROLTYPE_TREBLE, &unused));
  EXPECT_FALSE(device->FindControl(line.lineId, MIXERCONTROL_CONTROLTYPE_PEAKMETER, &unused));

  // There are three slots because the refused read below asks for three channels.
  int32_t values[3] = {-1, -1, -1};
  ASSERT_TRUE(device->ReadValues(volumeId, 2, values));
  EXPECT_EQ(values[0], 65535);
  EXPECT_EQ(values[1], 16384);                            // raw 16384 of 65536, rounded to nearest
  EXPECT_FALSE(device->ReadValues(volumeId, 3, values));  // not the element's channel count
  // One value sets every channel alike.
  const int32_t half = 32768;
  ASSERT_TRUE(device->WriteValues(volumeId, 1, &half));
  // Level 32768 is 32768.5 on the raw scale and rounds up to 32769, so a middle level written does
  // not come out as the same raw number.
  EXPECT_EQ(SinkVolumeOnceSet(SinkVolume{32769, 32769}), (SinkVolume{32769, 32769}));
  const int32_t muted = 1;
  ASSERT_TRUE(device->WriteValues(muteId, 1, &muted));
  EXPECT_TRUE(SinkMutedOnceSet(true));
  int32_t mute = 0;
  ASSERT_TRUE(device->ReadValues(muteId, 1, &mute));
  EXPECT_EQ(mute, 1);

  // The wave-out line is the program's own output: its level and its peaks.
  LineInfo wave;
  ASSERT_TRUE(device->FindLine(MIXERLINE_COMPONENTTYPE_SRC_WAVEOUT, &wave));
  EXPECT_NE(wave.lineId, line.lineId);
  EXPECT_EQ(wave.channels, 2u);
  uint32_t waveId = 0;
  uint32_t peakId = 0;
  ASSERT_TRUE(device->FindControl(wave.lineId, MIXERCONTROL_CONTROLTYPE_VOLUME, &waveId));
  ASSERT_TRUE(device->FindControl(wave.lineId, MIXERCONTROL_CONTROLTYPE_PEAKMETER, &peakId));
  const int32_t level = 20000;
  ASSERT_TRUE(device->WriteValues(waveId, 1, &level));
  // Checked without a wait: the wave level goes straight to the program's output, not through the
  // sound server.
  EXPECT_EQ(output.OutputLevel(), 20000);
  // Starting from -1 shows that the read really stored the zeros of an output on which nothing has
  // played.
  int32_t peaks[2] = {-1, -1};
  ASSERT_TRUE(device->ReadValues(peakId, 2, peaks));
  EXPECT_EQ(peaks[0], 0);
  EXPECT_EQ(peaks[1], 0);
  // The peak meter can be read but not written.
  EXPECT_FALSE(device->WriteValues(peakId, 2, peaks));

  device->Close();
  EXPECT_FALSE(device->FindLine(MIXERLINE_COMPONENTTYPE_DST_SPEAKERS, &line));
}

TEST_F(RealMixerTest, SystemMixerDeviceTellsVolumeAndSwitchChangesApart) {
  using namespace card;
  // Set before the device opens, so that the change made further down is the one under test.
  SetSinkVolume(40000, 40000);
  FakeOutput output;
  auto device = OpenSystemMixerDevice(&output);
  ASSERT_NE(device, nullptr);
  std::vector<uint32_t> told;
  device->OnControlChange = [&](uint32_t id) { told.push_back(id); };
  ASSERT_TRUE(device->Open());
  LineInfo line;
  uint32_t volumeId = 0;
  uint32_t muteId = 0;
  ASSERT_TRUE(device->FindLine(MIXERLINE_COMPONENTTYPE_DST_SPEAKERS, &line));
  ASSERT_TRUE(device->FindControl(line.lineId, MIXERCONTROL_CONTROLTYPE_VOLUME, &volumeId));
  ASSERT_TRUE(device->FindControl(line.lineId, MIXERCONTROL_CONTROLTYPE_MUTE, &muteId));

  SetSinkVolume(50000, 20000);
  // Waiting also runs the event loop, through which the notice arrives.
  ASSERT_TRUE(WaitUntil([&] { return !told.empty(); }, 5000));
  QTest::qWait(100);  // anything else the change raised
  // Both channels changed, yet the volume is told once, and the mute control not at all.
  EXPECT_EQ(told, std::vector<uint32_t>{volumeId});

  told.clear();
  Pactl({"set-sink-mute", SinkName(), "1"});
  ASSERT_TRUE(WaitUntil([&] { return !told.empty(); }, 5000));
  QTest::qWait(100);
  EXPECT_EQ(told, std::vector<uint32_t>{muteId});

  // The program's own wave level has no ALSA event; it is told through the event loop alike.
  told.clear();
  LineInfo wave;
  uint32_t waveId = 0;
  ASSERT_TRUE(device->FindLine(MIXERLINE_COMPONENTTYPE_SRC_WAVEOUT, &wave));
  ASSERT_TRUE(device->FindControl(wave.lineId, MIXERCONTROL_CONTROLTYPE_VOLUME, &waveId));
  const int32_t level = 1234;
  device->WriteValues(waveId, 1, &level);
  // Nothing may be told from inside WriteValues itself. A callback that ran there would re-enter
  // the caller in the middle of its write.
  EXPECT_TRUE(told.empty());
  EXPECT_TRUE(WaitUntil([&] { return told == std::vector<uint32_t>{waveId}; }, 2000));
}

TEST_F(RealMixerTest, StartupShowsTheSinksLevels) {
  // The slider shows 65535 - level, and the balance comes from the scaled levels: 65536 and 32768
  // become 65535 and 32768, which differ by 32767, so the balance is -32767. Raw 40000 is 39999.4
  // on the mixer's scale and shows as 39999, at position 25536.
  const struct {
    long left, right;
    const char* level;
    int volumePosition;
    int balance;
  } cases[] = {
      // Raw 0..65536 scaled to 0..65535: 65536 is 65535, 32768 stays 32768.
      {65536, 32768, "65535", 0, -32767},
      {32768, 65536, "65535", 0, 32767},
      {19661, 19661, "19661", 45874, 0},
      {0, 40000, "39999", 25536, 65535},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.left << "/" << c.right);
    SetSinkVolume(c.left, c.right);
    FakeOutput output;
    // The window's borrowed device refers to this one and clears its callback when it goes, so
    // this one has to be destroyed after the window.
    auto device = card::OpenSystemMixerDevice(&output);
    ASSERT_NE(device, nullptr);
    MixerWindow w(device.get());
    ASSERT_TRUE(w.Create());
    EXPECT_EQ(w.form->VolumeSpeakerE->Text(), c.level);
    EXPECT_EQ(w.form->VolumeSpeakerF->Position(), c.volumePosition);
    EXPECT_EQ(w.form->PanF->Position(), c.balance);
    EXPECT_EQ(w.form->PanE->Text(), QString::number(c.balance));
    // The start-up read writes nothing back.
    EXPECT_EQ(GetSinkVolume(), (SinkVolume{c.left, c.right}));
  }
}

TEST_F(RealMixerTest, SpeakerSliderAndBalanceSetTheSinksLevels) {
  SetSinkVolume(65536, 65536);
  FakeOutput output;
  auto device = card::OpenSystemMixerDevice(&output);
  ASSERT_NE(device, nullptr);
  MixerWindow w(device.get());
  ASSERT_TRUE(w.Create());
  w.Activate();

  // The slider's lower end is position 65535, which stands for level 0.
  QTest::keyClick(w.form->VolumeSpeakerF, Qt::Key_End);  // level 0
  EXPECT_EQ(SinkVolumeOnceSet(SinkVolume{0, 0}), (SinkVolume{0, 0}));

  w.form->VolumeSpeakerF->SetPosition(32769);
  // One step up from 32769 is position 32768, and 65535 - 32768 is level 32767.
  QTest::keyClick(w.form->VolumeSpeakerF, Qt::Key_Up);  // level 32767: raw 32767 of 65536
  EXPECT_EQ(w.form->VolumeSpeakerE->Text(), "32767");
  EXPECT_EQ(SinkVolumeOnceSet(SinkVolume{32767, 32767}), (SinkVolume{32767, 32767}));

  // The balance lowers the far side and leaves the near one at 32767.
  QTest::keyClick(w.form->PanF, Qt::Key_Home);  // balance fully left
  EXPECT_EQ(SinkVolumeOnceSet(SinkVolume{32767, 0}), (SinkVolume{32767, 0}));
  QTest::keyClick(w.form->PanF, Qt::Key_End);  // fully right
  EXPECT_EQ(SinkVolumeOnceSet(SinkVolume{0, 32767}), (SinkVolume{0, 32767}));

  // Half balance to the left at full level: right = 32766 of 65535, raw 32766.
  w.form->PanF->SetPosition(-32768);
  QTest::keyClick(w.form->VolumeSpeakerF, Qt::Key_Home);
  // The slider rule has to be the one at work: the field rule would leave 32767 on the right. The
  // left level 65535 scales to raw 65536.
  EXPECT_EQ(SinkVolumeOnceSet(SinkVolume{65536, 32766}), (SinkVolume{65536, 32766}));
}

// The button does not toggle. Going down leaves the sink unmuted and coming up leaves it muted,
// with the mouse as with the space bar. The second press starts from a muted sink, so there the
// sound has to come back while the key is held.
TEST_F(RealMixerTest, MuteButtonWorksTheSinksMute) {
  FakeOutput output;
  auto device = card::OpenSystemMixerDevice(&output);
  ASSERT_NE(device, nullptr);
  MixerWindow w(device.get());
  ASSERT_TRUE(w.Create());
  EXPECT_FALSE(SinkMuted());
  QTest::mousePress(w.form->MasterMute, Qt::LeftButton);
  EXPECT_FALSE(SinkMutedOnceSet(false));
  QTest::mouseRelease(w.form->MasterMute, Qt::LeftButton);
  EXPECT_TRUE(SinkMutedOnceSet(true));
  QTest::keyPress(w.form->MasterMute, Qt::Key_Space);
  EXPECT_FALSE(SinkMutedOnceSet(false));
  QTest::keyRelease(w.form->MasterMute, Qt::Key_Space);
  EXPECT_TRUE(SinkMutedOnceSet(true));
}

// The program is never activated here. Changes made with pactl must reach the controls through the
// device's notices alone, and showing them must not write a level back.
TEST_F(RealMixerTest, LevelsSetElsewhereMoveTheControlsWhileInactive) {
  SetSinkVolume(30000, 30000);
  FakeOutput output;
  auto device = card::OpenSystemMixerDevice(&output);
  ASSERT_NE(device, nullptr);
  MixerWindow w(device.get());
  ASSERT_TRUE(w.Create());
  // The balance starts in the middle, so reaching -32767 below proves that a notice moved it.
  ASSERT_EQ(w.form->PanF->Position(), 0);

  SetSinkVolume(65536, 32768);
  EXPECT_TRUE(WaitUntil([&] { return w.form->PanF->Position() == -32767; }, 5000))
      << "PanF at " << w.form->PanF->Position();
  EXPECT_EQ(w.form->VolumeSpeakerE->Text(), "65535");
  EXPECT_EQ(w.form->VolumeSpeakerF->Position(), 0);
  EXPECT_EQ(w.form->PanE->Text(), "-32767");
  // Shown, not written back.
  EXPECT_EQ(GetSinkVolume(), (SinkVolume{65536, 32768}));

  // A mute switched elsewhere is told apart from the volume, and changes nothing shown.
  Pactl({"set-sink-mute", SinkName(), "1"});
  SetSinkVolume(0, 0);
  EXPECT_TRUE(WaitUntil([&] { return w.form->VolumeSpeakerE->Text() == "0"; }, 5000));
  EXPECT_EQ(w.form->PanF->Position(), -32767);  // both silent: the balance stays
  // Still muted after the volume notice was shown, so taking in the new volume did not touch the
  // switch.
  EXPECT_TRUE(SinkMuted());
}

TEST_F(RealMixerTest, MeterFollowsAToneAndTheWaveLevel) {
  sound::SoundDevice* opened = nullptr;
  sound::SoundDevice::Create(&opened);
  const soundtest::DevicePtr sound(opened);
  ASSERT_NE(sound, nullptr);
  ASSERT_TRUE(sound->HasOutput()) << "the sound device found no output on the test sound server";
  // Half-scale 440 Hz sine, one second, looping.
  const uint32_t rate = 48000;
  // One second holds 440 whole periods, so the loop joins without a jump that could add a false
  // peak.
  const std::vector<uint8_t> data = testsupport::SineStereo16(440.0, rate, rate, 0.5);
  // Two channels of 16 bits make four bytes a frame, hence rate * 4 bytes a second.
  const sound::WaveFormatEx format{sound::WAVE_FORMAT_PCM, 2, rate, rate * 4, 4, 16, 0};
  const soundtest::BufferPtr buffer(soundtest::Filled(*sound, format, data));
  ASSERT_NE(buffer, nullptr);

  {
    // The mixer's wave line refers to the sound device's output. The inner block ends the window
    // and the mixer device before the sound device goes.
    auto device = card::OpenSystemMixerDevice(&sound->Port().Output());
    ASSERT_NE(device, nullptr);
    MixerWindow w(device.get());
    ASSERT_TRUE(w.Create());
    EXPECT_EQ(w.form->VolumeWaveE->Text(), "65535");

    // One tick of the meter, at the meter's own period: the louder side's reading.
    auto tick = [&] {
      QTest::qWait(64);
      w.Tick();
      return std::max(w.form->MeterLE->Text().toInt(), w.form->MeterRE->Text().toInt());
    };
    // Ticks until a reading satisfies the condition (at most maxTicks); the last reading.
    auto tickUntil = [&](const std::function<bool(int)>& condition, int maxTicks) {
      int reading = tick();
      // The first reading is already one of the maxTicks, so counting starts at 1. With 80 ticks
      // of 64 ms the bound is about five seconds.
      for (int i = 1; i < maxTicks && !condition(reading); ++i) reading = tick();
      return reading;
    };
    // A single reading may fall on a gap or an incomplete period, so the highest of several is
    // taken as the tone's peak.
    auto loudest = [&](int ticks) {
      int most = 0;
      for (int i = 0; i < ticks; ++i) most = std::max(most, tick());
      return most;
    };
    w.Tick();
    EXPECT_EQ(w.form->MeterLE->Text(), "0");  // nothing has played yet

    buffer->Play(0, 0, sound::DSBPLAY_LOOPING);
    // The output stream takes a moment to start.
    ASSERT_GT(tickUntil([](int reading) { return reading > 0; }, 80), 0)
        << "no sound reached the meter";
    const int full = loudest(8);
    std::printf("meter at wave level 65535: %d\n", full);
    EXPECT_GT(full, 14000);  // a half-scale sine peaks near 16384
    EXPECT_LT(full, 18000);
    EXPECT_EQ(w.form->MeterLG->Progress(), w.form->MeterLE->Text().toInt());
    EXPECT_EQ(w.form->MeterRG->Progress(), w.form->MeterRE->Text().toInt());

    TypeOverWaveLevel(w, "16384");
    EXPECT_EQ(sound->Port().Output().OutputLevel(), 16384);
    // Sound made at the old level may still be on its way, so this waits for a lower reading. Zero
    // does not count, as it may be a moment of silence.
    tickUntil([&](int reading) { return reading > 0 && reading < full / 2; }, 80);
    const int quarter = loudest(8);
    std::printf("meter at wave level 16384: %d\n", quarter);
    // 16384 is a quarter of 65535, so about a quarter of the full reading is expected, near 4096
    // for a peak of 16384. The bounds of an eighth and a half leave room for the live stream.
    EXPECT_GT(quarter, full / 8);
    EXPECT_LT(quarter, full / 2);

    buffer->Stop();
    // The last reading comes back even when the ticks run out, so a meter stuck above zero fails
    // here with its value.
    EXPECT_EQ(tickUntil([](int reading) { return reading == 0; }, 80), 0);
  }
}

}  // namespace
