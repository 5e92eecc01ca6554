// The system mixer on cards of every shape, served by ALSA itself through the test card plugin:
// which element stands for which line and control, how values map onto the element's raw range,
// changes made from outside, an element that goes away, a sound server that goes away and comes
// back, and a control device that stops answering.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTest>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "TestCard.h"
#include "card/MixerDevice.h"
#include "sound/surface/SoundDevice.h"
#include "tests/mixer/MixerWindowFixture.h"

namespace {

using cardtest::TestCard;
using mixertest::FakeOutput;
using mixertest::WaitUntil;
using namespace card;

constexpr uint32_t kSpeakers = MIXERLINE_COMPONENTTYPE_DST_SPEAKERS;
constexpr uint32_t kWave = MIXERLINE_COMPONENTTYPE_SRC_WAVEOUT;
constexpr uint32_t kVolume = MIXERCONTROL_CONTROLTYPE_VOLUME;
constexpr uint32_t kMute = MIXERCONTROL_CONTROLTYPE_MUTE;
constexpr uint32_t kBass = MIXERCONTROL_CONTROLTYPE_BASS;
constexpr uint32_t kTreble = MIXERCONTROL_CONTROLTYPE_TREBLE;
constexpr uint32_t kPeak = MIXERCONTROL_CONTROLTYPE_PEAKMETER;

// Card shapes met on real machines.
const std::vector<std::string> kMasterWithSwitch = {
    "Master Playback Volume|int|2|0|65536|65536 32768", "Master Playback Switch|bool|2|0|1|1 1"};
const std::vector<std::string> kJoinedMaster = {"Master Playback Volume|int|1|0|31|31",
                                                "Master Playback Switch|bool|2|0|1|1 1"};
const std::vector<std::string> kSpeakerOnly = {"Speaker Playback Volume|int|2|0|127|127 64",
                                               "Speaker Playback Switch|bool|2|0|1|1 1"};
const std::vector<std::string> kMonoMaster = {"Master Playback Volume|int|1|0|31|16"};
const std::vector<std::string> kWithPcm = {"Master Playback Volume|int|2|0|31|31 31",
                                           "PCM Playback Volume|int|2|-64|0|0 -32"};
const std::vector<std::string> kToneControls = {"Master Playback Volume|int|2|0|31|31 31",
                                                "Tone Control - Bass|int|1|0|127|127",
                                                "Tone Control - Treble|int|1|0|127|20"};
const std::vector<std::string> kOldToneNames = {"Master Playback Volume|int|2|0|31|31 31",
                                                "Bass Playback Volume|int|1|-64|0|-16",
                                                "Treble Playback Volume|int|1|0|31|10"};

// An element's raw values once the card holds the expected ones, or as they stand when the bound
// is up: the device makes its writes on its worker, after the call that posted them has returned.
std::vector<long> RawOnceWritten(const TestCard& card, const std::string& element,
                                 const std::vector<long>& expected) {
  WaitUntil([&] { return card.Raw(element) == expected; }, 3000);
  return card.Raw(element);
}

// A device opened on a card, with the program's output beside it.
struct OpenedDevice {
  explicit OpenedDevice(const std::vector<std::string>& elements) : card(elements) {
    device = OpenSystemMixerDevice(&output);
    if (device != nullptr) opened = device->Open();
    if (device != nullptr) device->OnControlChange = [this](uint32_t id) { told.push_back(id); };
  }
  ~OpenedDevice() {
    if (device != nullptr) device->Close();
  }

  // The identifier of a line's control; 0 when the line or control is not found.
  uint32_t Control(uint32_t lineType, uint32_t controlType) {
    LineInfo line;
    uint32_t id = 0;
    if (!device->FindLine(lineType, &line)) return 0;
    if (!device->FindControl(line.lineId, controlType, &id)) return 0;
    return id;
  }
  uint32_t Channels(uint32_t lineType) {
    LineInfo line;
    return device->FindLine(lineType, &line) ? line.channels : 0;
  }
  std::vector<int32_t> Read(uint32_t lineType, uint32_t controlType, uint32_t channels) {
    const uint32_t id = Control(lineType, controlType);
    std::vector<int32_t> values(channels, -1);
    if (id == 0 || !device->ReadValues(id, channels, values.data())) return {};
    return values;
  }
  bool Write(uint32_t lineType, uint32_t controlType, std::vector<int32_t> values) {
    const uint32_t id = Control(lineType, controlType);
    return id != 0 && device->WriteValues(id, static_cast<uint32_t>(values.size()), values.data());
  }
  bool Told(uint32_t id) const { return std::find(told.begin(), told.end(), id) != told.end(); }

  TestCard card;
  FakeOutput output;
  std::unique_ptr<MixerDevice> device;
  bool opened = false;
  std::vector<uint32_t> told;
};

struct ReadCase {
  const char* what;
  const std::vector<std::string>* shape;
  uint32_t line;
  uint32_t control;
  uint32_t channels;
  std::vector<int32_t> expected;  // empty: the control is not found
};

TEST(AlsaMixerShapes, EachElementIsReadAsItsLineAndControlOnTheLevelScale) {
  const std::vector<ReadCase> cases = {
      {"Master 0..65536, stereo", &kMasterWithSwitch, kSpeakers, kVolume, 2, {65535, 32768}},
      {"Master's switch on is mute 0", &kMasterWithSwitch, kSpeakers, kMute, 1, {0}},
      {"joined Master, one volume", &kJoinedMaster, kSpeakers, kVolume, 2, {65535, 65535}},
      {"Speaker 0..127 in place of Master", &kSpeakerOnly, kSpeakers, kVolume, 2, {65535, 33026}},
      {"Speaker's switch is the mute", &kSpeakerOnly, kSpeakers, kMute, 1, {0}},
      {"mono Master 0..31", &kMonoMaster, kSpeakers, kVolume, 1, {33825}},
      {"mono Master without a switch has no mute", &kMonoMaster, kSpeakers, kMute, 1, {}},
      {"PCM -64..0 is the wave-out level", &kWithPcm, kWave, kVolume, 2, {65535, 32768}},
      {"Tone Control - Bass 0..127", &kToneControls, kSpeakers, kBass, 1, {65535}},
      {"Tone Control - Treble 0..127", &kToneControls, kSpeakers, kTreble, 1, {10320}},
      {"Bass -64..0 of older drivers", &kOldToneNames, kSpeakers, kBass, 1, {49151}},
      {"Treble 0..31 of older drivers", &kOldToneNames, kSpeakers, kTreble, 1, {21140}},
      {"no tone elements, no bass", &kMasterWithSwitch, kSpeakers, kBass, 1, {}},
      {"no PCM: the program's own level", &kMasterWithSwitch, kWave, kVolume, 1, {40000}},
      {"the meter is the program's own peak", &kWithPcm, kWave, kPeak, 2, {1200, 32767}},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.what);
    OpenedDevice d(*c.shape);
    ASSERT_NE(d.device, nullptr);
    ASSERT_TRUE(d.opened);
    d.output.SetOutputLevel(40000);
    d.output.SetPeak(1200, 32768);
    EXPECT_EQ(d.Read(c.line, c.control, c.channels), c.expected);
  }
}

TEST(AlsaMixerShapes, LinesHaveTheirElementsChannels) {
  struct Case {
    const char* what;
    const std::vector<std::string>* shape;
    uint32_t speakers;
    uint32_t wave;
  };
  const std::vector<Case> cases = {
      {"stereo Master, no PCM: the program's stereo output", &kMasterWithSwitch, 2, 2},
      {"joined Master keeps its two channels", &kJoinedMaster, 2, 2},
      {"mono Master", &kMonoMaster, 1, 2},
      {"Speaker", &kSpeakerOnly, 2, 2},
      {"PCM", &kWithPcm, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OpenedDevice d(*c.shape);
    ASSERT_NE(d.device, nullptr);
    EXPECT_EQ(d.Channels(kSpeakers), c.speakers);
    EXPECT_EQ(d.Channels(kWave), c.wave);
  }
}

struct WriteCase {
  const char* what;
  const std::vector<std::string>* shape;
  uint32_t line;
  uint32_t control;
  std::vector<int32_t> values;
  const char* element;
  std::vector<long> raw;  // the element's raw values after the write
};

TEST(AlsaMixerShapes, WritesReachTheElementInItsRawRangeRoundedToNearest) {
  // clang-format off
  const std::vector<WriteCase> cases = {
      {"Master 0..65536 per channel", &kMasterWithSwitch, kSpeakers, kVolume, {65535, 32768},
       "Master Playback Volume", {65536, 32769}},
      {"one value sets all channels", &kMasterWithSwitch, kSpeakers, kVolume, {0},
       "Master Playback Volume", {0, 0}},
      {"mute 1 turns the switch off", &kMasterWithSwitch, kSpeakers, kMute, {1},
       "Master Playback Switch", {0, 0}},
      {"joined Master takes the louder channel", &kJoinedMaster, kSpeakers, kVolume, {32768, 20000},
       "Master Playback Volume", {16}},
      {"mono Master 0..31", &kMonoMaster, kSpeakers, kVolume, {20000},
       "Master Playback Volume", {9}},
      {"Speaker 0..127", &kSpeakerOnly, kSpeakers, kVolume, {0, 32768},
       "Speaker Playback Volume", {0, 64}},
      {"Speaker's switch", &kSpeakerOnly, kSpeakers, kMute, {1},
       "Speaker Playback Switch", {0, 0}},
      {"PCM -64..0", &kWithPcm, kWave, kVolume, {32768},
       "PCM Playback Volume", {-32, -32}},
      {"Tone Control - Bass", &kToneControls, kSpeakers, kBass, {32768},
       "Tone Control - Bass", {64}},
      {"Tone Control - Treble", &kToneControls, kSpeakers, kTreble, {0},
       "Tone Control - Treble", {0}},
      {"Bass of older drivers", &kOldToneNames, kSpeakers, kBass, {0},
       "Bass Playback Volume", {-64}},
      {"Treble of older drivers", &kOldToneNames, kSpeakers, kTreble, {65535},
       "Treble Playback Volume", {31}},
  };
  // clang-format on
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.what);
    OpenedDevice d(*c.shape);
    ASSERT_NE(d.device, nullptr);
    EXPECT_TRUE(d.Write(c.line, c.control, c.values));
    EXPECT_EQ(RawOnceWritten(d.card, c.element, c.raw), c.raw);
  }
}

TEST(AlsaMixerShapes, WaveLevelWithoutPcmIsTheProgramsOwnAndTouchesNoElement) {
  OpenedDevice d(kMasterWithSwitch);
  ASSERT_NE(d.device, nullptr);
  EXPECT_TRUE(d.Write(kWave, kVolume, {12345}));
  EXPECT_EQ(d.output.OutputLevel(), 12345);
  EXPECT_EQ(d.card.Raw("Master Playback Volume"), (std::vector<long>{65536, 32768}));
  EXPECT_FALSE(d.Write(kWave, kPeak, {0, 0}));
}

// On a Master whose channels share one volume, a balance is kept as written while the element
// holds the level it was written as; the element carries the louder channel.
TEST(AlsaMixerShapes, JoinedMasterKeepsTheBalanceItWasGiven) {
  // Below full level at first, so that the write is seen reaching the element.
  OpenedDevice d({"Master Playback Volume|int|1|0|31|20", kJoinedMaster[1]});
  ASSERT_NE(d.device, nullptr);
  ASSERT_TRUE(d.Write(kSpeakers, kVolume, {65535, 16384}));
  EXPECT_EQ(RawOnceWritten(d.card, "Master Playback Volume", {31}), (std::vector<long>{31}));
  ASSERT_TRUE(WaitUntil([&] { return !d.told.empty(); }, 2000));  // the card's event of the write
  d.told.clear();
  EXPECT_EQ(d.Read(kSpeakers, kVolume, 2), (std::vector<int32_t>{65535, 16384}));

  // A change from elsewhere is the element's own value on both channels again.
  d.card.SetRaw("Master Playback Volume", {10});
  ASSERT_TRUE(WaitUntil([&] { return !d.told.empty(); }, 2000));
  EXPECT_EQ(d.Read(kSpeakers, kVolume, 2), (std::vector<int32_t>{21140, 21140}));
}

TEST(AlsaMixerShapes, JoinedMasterBalanceThroughTheWindow) {
  TestCard card(kJoinedMaster);
  FakeOutput output;
  auto device = OpenSystemMixerDevice(&output);
  ASSERT_NE(device, nullptr);
  mixertest::MixerWindow w(device.get());
  ASSERT_TRUE(w.Create());
  w.Activate();  // the user works the window
  EXPECT_EQ(w.form->VolumeSpeakerE->Text(), "65535");
  QTest::keyClick(w.form->PanF, Qt::Key_Home);  // balance fully left
  const int32_t left = w.form->PanF->Position();
  EXPECT_LT(left, 0);
  // The level stays on the card: the louder (left) channel is at full scale.
  EXPECT_EQ(card.Raw("Master Playback Volume"), (std::vector<long>{31}));
  QTest::qWait(100);  // the card's own event of the write comes and goes
  w.Deactivate();
  LineInfo line;
  uint32_t volumeId = 0;
  ASSERT_TRUE(device->FindLine(kSpeakers, &line));
  ASSERT_TRUE(device->FindControl(line.lineId, kVolume, &volumeId));
  w.Mixer().MixerControlChange(volumeId);  // as a notification reads it back
  EXPECT_EQ(w.form->PanF->Position(), left);
  EXPECT_EQ(w.form->VolumeSpeakerE->Text(), "65535");
}

TEST(AlsaMixerEvents, ChangesFromOutsideAreToldPerControl) {
  const std::vector<std::string> shape = {
      "Master Playback Volume|int|2|0|31|31 31", "Master Playback Switch|bool|2|0|1|1 1",
      "PCM Playback Volume|int|2|0|31|31 31", "Tone Control - Bass|int|1|0|127|64",
      "Tone Control - Treble|int|1|0|127|64"};
  struct Case {
    const char* element;
    std::vector<long> raw;
    uint32_t line;
    uint32_t control;
  };
  const std::vector<Case> cases = {
      {"Master Playback Volume", {10, 31}, kSpeakers, kVolume},
      {"Master Playback Switch", {0, 0}, kSpeakers, kMute},
      {"PCM Playback Volume", {5, 5}, kWave, kVolume},
      {"Tone Control - Bass", {0}, kSpeakers, kBass},
      {"Tone Control - Treble", {127}, kSpeakers, kTreble},
  };
  OpenedDevice d(shape);
  ASSERT_NE(d.device, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.element);
    d.told.clear();
    const uint32_t id = d.Control(c.line, c.control);
    ASSERT_NE(id, 0u);
    d.card.SetRaw(c.element, c.raw);
    EXPECT_TRUE(WaitUntil([&] { return d.Told(id); }, 2000));
    QTest::qWait(50);
    EXPECT_EQ(d.told, std::vector<uint32_t>{id}) << "only the changed control is told";
  }
  EXPECT_EQ(d.Read(kSpeakers, kVolume, 2), (std::vector<int32_t>{21140, 65535}));
}

TEST(AlsaMixerEvents, AnElementRemovedWhileRunning) {
  const std::vector<std::string> both = {"Master Playback Volume|int|2|0|31|31 31",
                                         "Speaker Playback Volume|int|2|0|127|0 0"};
  OpenedDevice d(both);
  ASSERT_NE(d.device, nullptr);
  ASSERT_EQ(d.Read(kSpeakers, kVolume, 2), (std::vector<int32_t>{65535, 65535}));

  // Master goes: the speakers line is Speaker from then on.
  d.card.Change({both[1]});
  ASSERT_TRUE(WaitUntil(
      [&] {
        return d.Read(kSpeakers, kVolume, 2) == std::vector<int32_t>{0, 0};
      },
      2000));
  EXPECT_TRUE(d.Write(kSpeakers, kVolume, {65535}));
  EXPECT_EQ(RawOnceWritten(d.card, "Speaker Playback Volume", {127, 127}),
            (std::vector<long>{127, 127}));

  // Speaker goes too: no speakers line, nothing written anywhere.
  d.card.Change({});
  ASSERT_TRUE(WaitUntil([&] { return d.Channels(kSpeakers) == 0; }, 2000));
  EXPECT_FALSE(d.Write(kSpeakers, kVolume, {0}));

  // Master comes back: it is told as a change and found again.
  d.told.clear();
  d.card.Change({"Master Playback Volume|int|2|0|31|0 31"});
  ASSERT_TRUE(WaitUntil([&] { return !d.told.empty(); }, 2000));
  EXPECT_EQ(d.Read(kSpeakers, kVolume, 2), (std::vector<int32_t>{0, 65535}));
}

TEST(AlsaMixerServer, ServerGoneClosesTheMixerAndServerBackOpensItAgain) {
  OpenedDevice d(kMasterWithSwitch);
  ASSERT_NE(d.device, nullptr);
  const uint32_t volumeId = d.Control(kSpeakers, kVolume);
  ASSERT_NE(volumeId, 0u);

  d.card.StopServer();
  // The hang-up closes the mixer: the speakers line is gone, the program's own output stays.
  ASSERT_TRUE(WaitUntil([&] { return d.Channels(kSpeakers) == 0; }, 2000));
  EXPECT_FALSE(d.Write(kSpeakers, kVolume, {0}));
  EXPECT_EQ(d.card.Raw("Master Playback Volume"), (std::vector<long>{65536, 32768}));
  d.output.SetPeak(700, 900);
  EXPECT_EQ(d.Read(kWave, kPeak, 2), (std::vector<int32_t>{700, 900}));

  // Meanwhile the level changes on the server; when it is back, the mixer opens again by itself
  // and the change is told as a notification would tell it.
  d.card.SetRaw("Master Playback Volume", {0, 65536});
  d.told.clear();
  QElapsedTimer back;
  back.start();
  d.card.StartServer();
  // The device tries again twice a second; the bound only tells "again" from "never".
  ASSERT_TRUE(WaitUntil([&] { return d.Told(volumeId); }, 5000));
  std::printf("mixer opened again %lld ms after its server came back\n",
              static_cast<long long>(back.elapsed()));
  EXPECT_EQ(d.Read(kSpeakers, kVolume, 2), (std::vector<int32_t>{0, 65535}));
  EXPECT_TRUE(d.Write(kSpeakers, kVolume, {65535}));
  EXPECT_EQ(RawOnceWritten(d.card, "Master Playback Volume", {65536, 65536}),
            (std::vector<long>{65536, 65536}));
}

// A control device whose calls never return (a plugin waiting for a dead server) costs the UI
// thread a moment per use at most; the device is given up, another one is opened, and its values
// reach the window as a change notification would bring them.
TEST(AlsaMixerServer, AStuckControlDeviceDoesNotFreezeTheWindow) {
  TestCard card(kMasterWithSwitch);
  FakeOutput output;
  auto device = OpenSystemMixerDevice(&output);
  ASSERT_NE(device, nullptr);
  mixertest::MixerWindow w(device.get());
  ASSERT_TRUE(w.Create());
  w.Activate();

  card.BlockThoseOpenedSoFar();
  QElapsedTimer timer;
  timer.start();
  QTest::keyClick(w.form->VolumeSpeakerF, Qt::Key_End);  // the write that meets the stuck device
  const qint64 firstWrite = timer.elapsed();
  timer.restart();
  QTest::keyClick(w.form->VolumeSpeakerF, Qt::Key_Home);
  QTest::keyClick(w.form->VolumeSpeakerF, Qt::Key_End);
  QTest::mousePress(w.form->MasterMute, Qt::LeftButton);
  QTest::mouseRelease(w.form->MasterMute, Qt::LeftButton);
  output.SetPeak(5000, 6000);
  w.Tick();
  const qint64 laterCalls = timer.elapsed();
  std::printf(
      "UI thread answered a write to a stuck control device in %lld ms; "
      "the next five uses took %lld ms\n",
      static_cast<long long>(firstWrite), static_cast<long long>(laterCalls));
  // "Never returns" would hang here; these bounds only tell a moment from a stall.
  EXPECT_LT(firstWrite, 1000);
  EXPECT_LT(laterCalls, 1000);
  EXPECT_EQ(w.form->VolumeSpeakerE->Text(), "0");
  EXPECT_EQ(w.form->MeterLE->Text(), "5000");  // the meter goes on without the card
  EXPECT_EQ(w.form->MeterRE->Text(), "6000");

  card.SetRaw("Master Playback Volume", {32768, 32768});
  w.Deactivate();
  timer.restart();
  EXPECT_TRUE(WaitUntil([&] { return w.form->VolumeSpeakerE->Text() == "32768"; }, 8000))
      << "speaker level shown: " << w.form->VolumeSpeakerE->Text().toStdString();
  std::printf("a new control device told the window of the card's level %lld ms later\n",
              static_cast<long long>(timer.elapsed()));
  w.Activate();
  QTest::keyClick(w.form->VolumeSpeakerF, Qt::Key_End);
  EXPECT_EQ(RawOnceWritten(card, "Master Playback Volume", {0, 0}), (std::vector<long>{0, 0}));
  card.Block(false);  // the stuck device may go now
}

// Lets the card go if the calls under watch have not all returned within the bound, so that a UI
// thread waiting on the held worker fails the test instead of hanging it.
class Watchdog {
 public:
  Watchdog(TestCard& card, std::chrono::milliseconds bound)
      : thread_([this, &card, bound] {
          std::unique_lock lock(mutex_);
          if (!wake_.wait_for(lock, bound, [this] { return returned_; })) {
            fired_ = true;
            card.Block(false);
          }
        }) {}
  ~Watchdog() {
    if (thread_.joinable()) Returned();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Ends the watch; whether every call had returned before the bound was up.
  bool Returned() {
    {
      std::lock_guard lock(mutex_);
      returned_ = true;
    }
    wake_.notify_all();
    thread_.join();
    return !fired_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool returned_ = false;
  bool fired_ = false;
  std::thread thread_;
};

// Whether any write in the list gave any of the values.
bool AnyWriteGave(const std::vector<std::vector<long>>& writes, const std::vector<long>& values) {
  for (const auto& write : writes) {
    for (long v : write) {
      if (std::find(values.begin(), values.end(), v) != values.end()) return true;
    }
  }
  return false;
}

// The worker held inside the card (a plugin call that does not return until the card is let go):
// slider steps, typed levels, the mute button, the meter and a change notice all answer while it
// is held, the window showing what was written; once it goes on, the newest value of each control
// reaches the card and the values between were never written.
TEST(AlsaMixerHeldWorker, TheWindowGoesOnAndTheNewestValuesLandOnceTheWorkerIsFree) {
  // Raw ranges of 0 to 65535, so that a level and its raw value are the same number.
  TestCard card({"Master Playback Volume|int|2|0|65535|65535 65535",
                 "Master Playback Switch|bool|2|0|1|0 0", "Tone Control - Bass|int|1|0|65535|32768",
                 "PCM Playback Volume|int|2|0|65535|65535 65535"});
  FakeOutput output;
  auto device = OpenSystemMixerDevice(&output);
  ASSERT_NE(device, nullptr);
  mixertest::MixerWindow w(device.get());
  ASSERT_TRUE(w.Create());
  ASSERT_EQ(w.form->VolumeSpeakerE->Text(), "65535");
  ASSERT_EQ(w.form->VolumeWaveE->Text(), "65535");
  w.Activate();

  card.Block(true);
  std::vector<long> speakerSteps;
  std::vector<long> bassSteps;
  bool held = false;
  uint32_t volumeId = 0;
  {
    Watchdog watchdog(card, std::chrono::milliseconds(5000));
    // The first step's write takes the worker into the card, where it stays.
    QTest::keyClick(w.form->VolumeSpeakerF, Qt::Key_End);
    speakerSteps.push_back(w.form->VolumeSpeakerE->Text().toLong());
    held = WaitUntil([&] { return card.Holding(); }, 4000);
    QElapsedTimer timer;
    timer.start();

    for (int position : {30000, 20000, 10000}) {
      w.form->VolumeSpeakerF->SetPosition(position);
      QTest::keyClick(w.form->VolumeSpeakerF, Qt::Key_Up);
      speakerSteps.push_back(w.form->VolumeSpeakerE->Text().toLong());
    }
    for (int position : {1000, -2000}) {
      w.form->EQLoF->SetPosition(position);
      QTest::keyClick(w.form->EQLoF, Qt::Key_Up);
      bassSteps.push_back(32768 - w.form->EQLoF->Position());
    }
    // Typed: every keystroke is a level of its own (1, 12, 123, 1234, 12345).
    w.form->VolumeWaveE->setFocus();
    w.form->VolumeWaveE->selectAll();
    QTest::keyClicks(w.form->VolumeWaveE, "12345");
    // Pressed, the button lets the speakers sound; released, it mutes them again.
    QTest::mousePress(w.form->MasterMute, Qt::LeftButton);
    QTest::mouseRelease(w.form->MasterMute, Qt::LeftButton);
    output.SetPeak(5000, 6000);
    w.Tick();

    // A change notice while the program is inactive reads the written level back.
    w.Deactivate();
    LineInfo line;
    ASSERT_TRUE(device->FindLine(kSpeakers, &line));
    ASSERT_TRUE(device->FindControl(line.lineId, kVolume, &volumeId));
    w.form->VolumeSpeakerE->SetNumber(1);
    w.Mixer().MixerControlChange(volumeId);
    const qint64 elapsed = timer.elapsed();
    EXPECT_TRUE(watchdog.Returned()) << "a call of the UI thread waited on the held worker";
    std::printf(
        "with the worker held: 3 speaker steps, 2 bass steps, 5 typed levels, the mute button, "
        "a meter tick and a change notice took %lld ms in all\n",
        static_cast<long long>(elapsed));
  }
  ASSERT_TRUE(held) << "the worker never reached the blocked card";
  const long speaker = speakerSteps.back();
  const long bass = bassSteps.back();
  const std::vector<long> speakerBetween(speakerSteps.begin() + 1, speakerSteps.end() - 1);
  // The steps are levels of their own, apart from the card's and the first step's.
  ASSERT_EQ(std::set<long>(speakerSteps.begin(), speakerSteps.end()).size(), speakerSteps.size());
  ASSERT_EQ(speakerSteps.front(), 0);
  ASSERT_EQ(std::count(speakerSteps.begin(), speakerSteps.end(), 65535), 0);
  ASSERT_NE(bassSteps.front(), bass);

  // The window shows what was written, and the meter what the program plays.
  EXPECT_EQ(w.form->VolumeSpeakerE->Text().toLong(), speaker);
  EXPECT_EQ(w.form->VolumeWaveE->Text(), "12345");
  EXPECT_EQ(w.form->MeterLE->Text(), "5000");
  EXPECT_EQ(w.form->MeterRE->Text(), "6000");
  // Nothing has reached the card yet.
  EXPECT_EQ(card.Raw("Master Playback Volume"), (std::vector<long>{65535, 65535}));
  EXPECT_EQ(card.Raw("PCM Playback Volume"), (std::vector<long>{65535, 65535}));
  EXPECT_EQ(card.Raw("Tone Control - Bass"), (std::vector<long>{32768}));

  card.Block(false);
  EXPECT_EQ(RawOnceWritten(card, "Master Playback Volume", {speaker, speaker}),
            (std::vector<long>{speaker, speaker}));
  EXPECT_EQ(RawOnceWritten(card, "PCM Playback Volume", {12345, 12345}),
            (std::vector<long>{12345, 12345}));
  EXPECT_EQ(RawOnceWritten(card, "Tone Control - Bass", {bass}), (std::vector<long>{bass}));
  EXPECT_EQ(card.Raw("Master Playback Switch"), (std::vector<long>{0, 0}));

  // What reached the card: the write that held the worker, then the newest values alone.
  const auto masterWrites = card.Writes("Master Playback Volume");
  ASSERT_FALSE(masterWrites.empty());
  EXPECT_EQ(masterWrites.back(), (std::vector<long>{speaker, speaker}));
  EXPECT_FALSE(AnyWriteGave(masterWrites, speakerBetween)) << "a level between reached the card";
  const auto pcmWrites = card.Writes("PCM Playback Volume");
  ASSERT_FALSE(pcmWrites.empty());
  EXPECT_EQ(pcmWrites.back(), (std::vector<long>{12345, 12345}));
  EXPECT_FALSE(AnyWriteGave(pcmWrites, {1, 12, 123, 1234})) << "a typed level between reached it";
  EXPECT_EQ(card.Writes("Tone Control - Bass"), (std::vector<std::vector<long>>{{bass}}));
  EXPECT_FALSE(AnyWriteGave(card.Writes("Master Playback Switch"), {1}))
      << "the press that the release followed reached the card";

  // Read back from the card's own values now, the window shows the same.
  w.form->VolumeSpeakerE->SetNumber(1);
  w.Mixer().MixerControlChange(volumeId);
  EXPECT_EQ(w.form->VolumeSpeakerE->Text().toLong(), speaker);
}

// A write posted just before the program ends still reaches the card: the worker, held in the
// write before it, makes it once it goes on, before it closes the control device.
TEST(AlsaMixerHeldWorker, TheLastWritesReachTheCardAtTheEnd) {
  TestCard card({"Master Playback Volume|int|2|0|65535|65535 65535"});
  {
    FakeOutput output;
    auto device = OpenSystemMixerDevice(&output);
    ASSERT_NE(device, nullptr);
    ASSERT_TRUE(device->Open());
    LineInfo line;
    uint32_t id = 0;
    ASSERT_TRUE(device->FindLine(kSpeakers, &line));
    ASSERT_TRUE(device->FindControl(line.lineId, kVolume, &id));
    card.Block(true);
    const int32_t first = 1000;
    const int32_t last = 2000;
    ASSERT_TRUE(device->WriteValues(id, 1, &first));
    ASSERT_TRUE(WaitUntil([&] { return card.Holding(); }, 4000));
    ASSERT_TRUE(device->WriteValues(id, 1, &last));
    card.Block(false);
    device.reset();  // the program's end
  }
  EXPECT_EQ(RawOnceWritten(card, "Master Playback Volume", {2000, 2000}),
            (std::vector<long>{2000, 2000}));
}

// With no control device at all (no card, no sound server) the meter still shows what the program
// plays, and the wave-out level is the program's own.
TEST(AlsaMixerServer, MeterWithoutAMixer) {
  TestCard card(kMasterWithSwitch);
  card.StopServer();
  FakeOutput output;
  auto device = OpenSystemMixerDevice(&output);
  ASSERT_NE(device, nullptr) << "the program's own output is a mixer of its own";
  mixertest::MixerWindow w(device.get());
  ASSERT_TRUE(w.Create());
  EXPECT_EQ(w.form->VolumeSpeakerE->Text(), "65535");  // no speakers line: the designed values stay
  EXPECT_EQ(w.form->PanE->Text(), "0");
  output.SetPeak(16000, 32768);
  w.Tick();
  EXPECT_EQ(w.form->MeterLE->Text(), "16000");
  EXPECT_EQ(w.form->MeterRE->Text(), "32767");
  EXPECT_EQ(w.form->MeterLG->Progress(), 16000);
  w.Activate();
  QTest::keyClick(w.form->VolumeWaveF, Qt::Key_End);
  EXPECT_EQ(output.OutputLevel(), 0);
  // Without a program output either, there is no mixer.
  EXPECT_EQ(OpenSystemMixerDevice(nullptr), nullptr);
}

}  // namespace
