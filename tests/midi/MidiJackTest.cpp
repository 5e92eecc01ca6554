// MIDI control on a real JACK server (jackd2, dummy driver), played by a test client that sends
// and receives MIDI and records the program's output ports. Run through scripts/with-jack.sh.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/Larkspin.h"
#include "app/MasterForm.h"
#include "card/MixerDevice.h"
#include "midi/MidiControl.h"
#include "module/ModuleForm.h"
#include "tests/midi/JackPeer.h"
#include "tests/midi/MidiTestKit.h"
#include "tests/midi/ProgramMidiStartup.h"
#include "tests/support/SoundServer.h"
#include "tests/support/ToneAnalysis.h"
#include "tests/support/WavWriter.h"
#include "widgets/ErrorBox.h"

namespace {

using namespace miditest;
using testsupport::RmsDbfs;
using testsupport::Slice;

constexpr const char* kHowToRun =
    "no JACK server: run this test through scripts/with-jack.sh (it starts jackd with its dummy "
    "driver and sets LARKSPIN_SOUND_SERVER=jack)";
const std::string kControlIn = "Larkspin MIDI in:control in";
const std::string kControlOut = "Larkspin MIDI out:control out";
const std::string kOutLeft = "Larkspin:outport 0";
const std::string kOutRight = "Larkspin:outport 1";
// The looped tone's level at full volume: a sine of amplitude 0.5.
const double kFullDb = 20.0 * std::log10(0.5 / std::sqrt(2.0));

std::vector<uint8_t> Cc(int number, int value, int channel = 0) {
  return {static_cast<uint8_t>(0xB0 | channel), static_cast<uint8_t>(number),
          static_cast<uint8_t>(value)};
}
std::vector<uint8_t> NoteOn(int note, int channel = 0) {
  return {static_cast<uint8_t>(0x90 | channel), static_cast<uint8_t>(note), 100};
}
std::vector<uint8_t> NoteOff(int note, int channel = 0) {
  return {static_cast<uint8_t>(0x80 | channel), static_cast<uint8_t>(note), 0};
}

class MidiOnJack : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testsupport::TestServerKind() != "jack") FAIL() << kHowToRun;
    qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(config_.Path()));
    peer_ = std::make_unique<JackPeer>();
    ASSERT_EQ(peer_->Error(), "");
    tone_ = files_.File("tone.wav");
    // 1000 periods of 1 kHz at 44100 Hz: a loop without a seam.
    ASSERT_TRUE(testsupport::WriteFileBytes(
        tone_, testsupport::CanonicalWav({}, testsupport::SineStereo16(1000, 44100, 44100, 0.5))));
    Start();
  }

  void TearDown() override {
    if (peer_) {
      EXPECT_FALSE(peer_->LightsLost()) << "the test client lost lights it was sent";
    }
    shell_.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    peer_.reset();
    qunsetenv("XDG_CONFIG_HOME");
  }

  // Start-up of the program (no mixer device: the mixer is not what is tested here), its MIDI
  // ports wired to the test client as a patchbay would.
  void Start(bool wire = true) {
    shell_ = std::make_unique<app::Larkspin>(
        engine::SampleEngine::DeviceFactory{},  // the real output: JACK here
        [](sound::OutputTap*) { return std::unique_ptr<card::MixerDevice>(); });
    ASSERT_NE(shell_->Midi(), nullptr);
    ASSERT_TRUE(shell_->Midi()->On()) << "the program's MIDI ports are not on JACK";
    ASSERT_TRUE(peer_->Connect(kControlOut, peer_->PortName("lights")));
    if (wire) {
      ASSERT_TRUE(peer_->Connect(peer_->PortName("controller"), kControlIn));
    }
  }

  module::TModuleForm* OpenTone() {
    shell_->OpenModuleWindow(tone_, "tone.wav");
    return shell_->ModuleList.back().data();
  }

  // Learns the control from its context menu with the message sent by the test client.
  void Learn(QWidget* control, const std::vector<uint8_t>& message) {
    ASSERT_TRUE(ChooseFromMenu(control, QStringLiteral("Learn MIDI")));
    ASSERT_TRUE(control->property("midiLearning").toBool())
        << "the control does not show it learns";
    peer_->Send(message);
    ASSERT_TRUE(WaitUntil([&] { return !shell_->Midi()->Learning(); }))
        << "the message did not reach the program";
    EXPECT_FALSE(control->property("midiLearning").toBool());
  }

  // Sends a message and waits until `done`; the frame it went out at.
  int64_t SendAndWait(const std::vector<uint8_t>& message, const std::function<bool()>& done) {
    const int number = peer_->Send(message);
    EXPECT_TRUE(WaitUntil(done)) << "the program did not answer the message";
    EXPECT_TRUE(WaitUntil([&] { return peer_->SentFrame(number) >= 0; }));
    return peer_->SentFrame(number);
  }

  // The level of the recorded left channel over its last `frames` frames, after waiting for them.
  double RecentLevelDb(std::size_t frames = 4800) {
    const std::size_t start = peer_->Recorded(0).size();
    WaitUntil([&] { return peer_->Recorded(0).size() >= start + frames + 2048; });
    const std::vector<float> left = peer_->Recorded(0);
    return RmsDbfs(Slice(left, left.size() - frames, frames));
  }

  // The first recorded frame at or after `from` where 64-frame blocks reach `level` within 1 dB.
  int64_t FirstFrameAtLevel(int64_t from, double level) {
    const std::vector<float> left = peer_->Recorded(0);
    const auto start = static_cast<int64_t>(peer_->RecordStart());
    for (int64_t at = std::max<int64_t>(from - start, 0);
         at + 64 <= static_cast<int64_t>(left.size()); at += 16) {
      if (std::fabs(RmsDbfs(Slice(left, static_cast<std::size_t>(at), 64)) - level) < 1.0)
        return start + at;
    }
    return -1;
  }

  // The first recorded frame at or after `from` where a 64-frame block is more than 1 dB away from
  // `level`.
  int64_t FirstFrameAwayFrom(int64_t from, double level) {
    const std::vector<float> left = peer_->Recorded(0);
    const auto start = static_cast<int64_t>(peer_->RecordStart());
    for (int64_t at = std::max<int64_t>(from - start, 0);
         at + 64 <= static_cast<int64_t>(left.size()); at += 16) {
      if (std::fabs(RmsDbfs(Slice(left, static_cast<std::size_t>(at), 64)) - level) > 1.0)
        return start + at;
    }
    return -1;
  }

  testsupport::TempDir config_;
  testsupport::TempDir files_;
  std::string tone_;
  widgets::ErrorCollector errors_;
  std::unique_ptr<JackPeer> peer_;
  std::unique_ptr<app::Larkspin> shell_;
};

TEST_F(MidiOnJack, TheProgramHasItsPortsFromStartUp) {
  shell_.reset();  // only the program itself here
  RunningProgram program;
  ASSERT_TRUE(program.Started());
  EXPECT_TRUE(WaitUntil(
      [&] { return peer_->PortExists(kControlIn) && peer_->PortExists(kControlOut); }, 10000))
      << "stderr: " << program.Errors().toStdString();
  EXPECT_TRUE(program.Running());
  EXPECT_FALSE(program.Errors().contains("MIDI is off")) << program.Errors().toStdString();
}

TEST_F(MidiOnJack, TheRealProgramTakesItsKeptBindingsAndInputsAtStartUp) {
  shell_.reset();
  // As a run of the program leaves them: the master window's balance slider on controller 10,
  // the test client's port among the inputs.
  const std::string folder = config_.Path() + "/larkspin";
  ASSERT_TRUE(QDir().mkpath(QString::fromStdString(folder)));
  ASSERT_TRUE(testsupport::WriteFileBytes(folder + "/midi.json", [&] {
    const std::string json =
        R"({"master": {"PanF": {"type": "cc", "channel": 1, "number": 10, "pickup": true}},)"
        R"( "inputs": [")" +
        peer_->PortName("controller") + R"("]})";
    return std::vector<uint8_t>(json.begin(), json.end());
  }()));
  RunningProgram program(config_.Path());
  ASSERT_TRUE(program.Started());
  ASSERT_TRUE(
      WaitUntil([&] { return peer_->Connected(peer_->PortName("controller"), kControlIn); }, 10000))
      << "the kept input was not connected; stderr: " << program.Errors().toStdString();
  ASSERT_TRUE(WaitUntil([&] { return peer_->Connect(kControlOut, peer_->PortName("lights")); }));
  // The slider stands in the middle (64 of 127): the controller catches it there, then takes it
  // to the right end, and the program's light says so.
  peer_->Send(Cc(10, 64));
  peer_->Send(Cc(10, 127));
  EXPECT_TRUE(WaitUntil(
      [&] {
        for (const JackPeer::Event& e : peer_->Received())
          if (e.bytes == std::vector<uint8_t>{0xB0, 10, 127}) return true;
        return false;
      },
      5000))
      << "the kept binding did not work the slider; stderr: " << program.Errors().toStdString();
  EXPECT_TRUE(program.Running());
}

TEST_F(MidiOnJack, ControllerLearntOnTheVolumeSliderMovesItAndTheLevelOnTheOutputPorts) {
  module::TModuleForm* form = OpenTone();
  QTest::mouseClick(form->Play, Qt::LeftButton);
  ASSERT_TRUE(peer_->Record(kOutLeft, kOutRight));
  EXPECT_NEAR(RecentLevelDb(), kFullDb, 1.0) << "the loop does not play at full volume";

  Learn(form->VolumeF, Cc(7, 127));
  const QJsonObject kept = midi::ExportBindings(*form).toObject();
  EXPECT_EQ(kept.value("VolumeF").toObject().value("type").toString(), "cc");
  EXPECT_EQ(kept.value("VolumeF").toObject().value("number").toInt(), 7);
  EXPECT_EQ(kept.value("VolumeF").toObject().value("channel").toInt(), 1);

  // Fader up is the slider's top, its minimum: full volume. 64 of 127 is position 1587 of 3200.
  SendAndWait(Cc(7, 127), [] { return true; });
  double previousDb = kFullDb;
  struct Step {
    int value;
    int position;
    const char* field;
  };
  for (const Step& step : {Step{64, 1587, "1613"}, Step{100, 680, "2520"}, Step{0, 3200, "0"}}) {
    SCOPED_TRACE(step.value);
    const int64_t sent =
        SendAndWait(Cc(7, step.value), [&] { return form->VolumeF->Position() == step.position; });
    // The slider's change handler ran: the field and the sound followed it.
    EXPECT_EQ(form->VolumeE->Text().toStdString(), step.field);
    const double expected = step.position == 3200 ? -200.0 : kFullDb - step.position / 100.0;
    const double level = RecentLevelDb();
    if (step.position == 3200)
      EXPECT_LT(level, -80.0);
    else
      EXPECT_NEAR(level, expected, 1.0);
    if (step.position != 3200 && previousDb > -200.0) {
      const int64_t reached = FirstFrameAtLevel(sent, expected);
      const int64_t left = FirstFrameAwayFrom(sent, previousDb);
      std::printf(
          "controller value %d -> level leaves %.1f dBFS after %lld frames, reaches "
          "%.1f dBFS (within 1 dB) after %lld frames on the output port (period %u at %u "
          "Hz)\n",
          step.value, previousDb, static_cast<long long>(left - sent), expected,
          static_cast<long long>(reached - sent), peer_->Period(), peer_->Rate());
      EXPECT_GE(reached, sent) << "the new level never showed on the output port";
      EXPECT_GE(left, sent);
    }
    previousDb = expected;
  }
  EXPECT_TRUE(errors_.Texts().empty());
}

TEST_F(MidiOnJack, NoteHeldOnPlusBendsThePitchAndItsReleaseReturnsIt) {
  module::TModuleForm* form = OpenTone();
  QTest::mouseClick(form->Play, Qt::LeftButton);
  ASSERT_TRUE(peer_->Record(kOutLeft, kOutRight));
  Learn(form->PitchUP, NoteOn(60));
  // The learning note's release arrives too, and works nothing.
  peer_->Send(NoteOff(60));

  SendAndWait(NoteOn(60), [&] { return form->PitchE->Text() == "46305"; });
  EXPECT_TRUE(form->PitchUP->isDown()) << "the button is not held while the note is";
  EXPECT_EQ(form->PitchF->Position(), 46305);
  RecentLevelDb(48000);
  std::vector<float> left = peer_->Recorded(0);
  EXPECT_NEAR(testsupport::DominantFrequency(Slice(left, left.size() - 24000, 24000), 48000.0),
              1000.0 * 46305 / 44100, 5.0);

  SendAndWait(NoteOff(60), [&] { return form->PitchE->Text() == "44100"; });
  EXPECT_FALSE(form->PitchUP->isDown());
  RecentLevelDb(48000);
  left = peer_->Recorded(0);
  EXPECT_NEAR(testsupport::DominantFrequency(Slice(left, left.size() - 24000, 24000), 48000.0),
              1000.0, 5.0);
}

TEST_F(MidiOnJack, PickupMovesTheSliderOnlyOnceTheControllerCrossesIt) {
  module::TModuleForm* form = OpenTone();
  form->VolumeE->SetText("1600");  // the slider at 1600 of 3200: a controller's 63.5
  ASSERT_EQ(form->VolumeF->Position(), 1600);
  Learn(form->VolumeF, Cc(7, 0));
  EXPECT_EQ(form->VolumeF->Position(), 1600) << "the learning message moved the slider";

  // Far below and still below: nothing moves. Each message is followed by a marker the test
  // waits for, a learnt PAN controller, so that "nothing moved" is seen after the message came.
  Learn(form->PanF, Cc(10, 64));
  // The marker alternates between 64 and 65 of 127, pan positions 79 and 236 of -10000..10000.
  int marker = 1;
  const auto sendThenMark = [&](int value) {
    peer_->Send(Cc(7, value));
    marker = 1 - marker;
    const int pan = marker == 0 ? 79 : 236;
    SendAndWait(Cc(10, 64 + marker), [&] { return form->PanF->Position() == pan; });
  };
  sendThenMark(10);
  EXPECT_EQ(form->VolumeF->Position(), 1600);
  sendThenMark(40);
  EXPECT_EQ(form->VolumeF->Position(), 1600);
  // Across the slider's place: caught, and it follows from then on.
  sendThenMark(100);
  EXPECT_EQ(form->VolumeF->Position(), 680);
  sendThenMark(90);
  EXPECT_EQ(form->VolumeF->Position(), 932);
  // Moved by the field: the controller has to catch it again.
  form->VolumeE->SetText("3200");
  ASSERT_EQ(form->VolumeF->Position(), 0);
  sendThenMark(80);
  EXPECT_EQ(form->VolumeF->Position(), 0);
  // Pickup switched off from the context menu: the controller moves it at once.
  ASSERT_TRUE(ChooseFromMenu(form->VolumeF, QStringLiteral("Pickup")));
  EXPECT_FALSE(
      midi::ExportBindings(*form).toObject().value("VolumeF").toObject().value("pickup").toBool(
          true));
  sendThenMark(80);
  EXPECT_EQ(form->VolumeF->Position(), 3200 - 2016);
}

TEST_F(MidiOnJack, PlayAndPauseLightTheControllerAndANoteStartsTheLoop) {
  module::TModuleForm* form = OpenTone();
  Learn(form->Play, NoteOn(36, 9));
  Learn(form->Pause, NoteOn(37, 9));
  ASSERT_TRUE(WaitUntil([&] { return peer_->Received().size() >= 2; }))
      << "learning sent no lights";
  EXPECT_EQ(peer_->Received()[0].bytes, (std::vector<uint8_t>{0x89, 36, 0}));
  EXPECT_EQ(peer_->Received()[1].bytes, (std::vector<uint8_t>{0x89, 37, 0}));
  peer_->Send(NoteOff(36, 9));
  peer_->Send(NoteOff(37, 9));
  ASSERT_TRUE(peer_->Record(kOutLeft, kOutRight));
  RecentLevelDb(2048);
  ASSERT_LT(RmsDbfs(peer_->Recorded(0)), -100.0) << "the loop sounds before PLAY";

  // The note that starts the loop, and the first sound of it on the output port.
  const int64_t sent = SendAndWait(NoteOn(36, 9), [&] { return form->Playing; });
  peer_->Send(NoteOff(36, 9));
  RecentLevelDb(2048);
  const std::vector<float> left = peer_->Recorded(0);
  int64_t firstSound = -1;
  for (std::size_t i = 0; i < left.size(); ++i) {
    if (std::fabs(left[i]) > 0.001f) {
      firstSound = static_cast<int64_t>(peer_->RecordStart() + i);
      break;
    }
  }
  ASSERT_GE(firstSound, sent) << "no sound of PLAY on the output port";
  std::printf(
      "note-on -> first sound of PLAY on the output port: %lld frames (period %u at %u Hz)\n",
      static_cast<long long>(firstSound - sent), peer_->Period(), peer_->Rate());

  // Lights: what the controller hears on each change of PLAY's and PAUSE's state.
  const auto lightsAfter = [&](const std::function<void()>& act, std::size_t count) {
    const std::size_t before = peer_->Received().size();
    act();
    WaitUntil([&] { return peer_->Received().size() >= before + count; }, 2000);
    std::vector<std::vector<uint8_t>> got;
    const auto all = peer_->Received();
    for (std::size_t i = before; i < all.size(); ++i) got.push_back(all[i].bytes);
    return got;
  };
  using Bytes = std::vector<std::vector<uint8_t>>;
  EXPECT_EQ(lightsAfter([&] { QTest::mouseClick(form->Pause, Qt::LeftButton); }, 2),
            (Bytes{{0x89, 36, 0}, {0x99, 37, 127}}));
  EXPECT_EQ(lightsAfter([&] { QTest::mouseClick(form->Pause, Qt::LeftButton); }, 2),
            (Bytes{{0x99, 36, 127}, {0x89, 37, 0}}));
  // By the controller too: PAUSE's note stops the loop, and the lights follow.
  EXPECT_EQ(lightsAfter([&] { peer_->Send(NoteOn(37, 9)); }, 2),
            (Bytes{{0x89, 36, 0}, {0x99, 37, 127}}));
  EXPECT_FALSE(form->Playing);
  // A slider moved by the keyboard, and the field its handler writes: their values go out.
  // Learning sends the control's state at once.
  EXPECT_EQ(lightsAfter([&] { Learn(form->VolumeF, Cc(7, 127)); }, 1), (Bytes{{0xB0, 7, 127}}));
  EXPECT_EQ(lightsAfter([&] { Learn(form->VolumeE, Cc(8, 127)); }, 1), (Bytes{{0xB0, 8, 127}}));
  EXPECT_EQ(lightsAfter([&] { QTest::keyClick(form->VolumeF, Qt::Key_End); }, 2),
            (Bytes{{0xB0, 7, 0}, {0xB0, 8, 0}}));
  EXPECT_EQ(lightsAfter([&] { form->VolumeE->SetText("1600"); }, 2),
            (Bytes{{0xB0, 7, 64}, {0xB0, 8, 64}}));
}

TEST_F(MidiOnJack, BindingsAndInputsAreKeptAcrossARestart) {
  module::TModuleForm* form = OpenTone();
  Learn(form->VolumeF, Cc(7, 127));
  Learn(shell_->MasterForm->VolumeSpeakerF, Cc(20, 127, 2));
  // The test client's port kept as an input (ticked in "MIDI Inputs": the next test does that).
  shell_->Midi()->SetInputWanted(QString::fromStdString(peer_->PortName("controller")), true);

  shell_.reset();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  Start(/*wire=*/false);  // the program connects the kept input itself
  ASSERT_TRUE(WaitUntil([&] {
    return peer_->Connected(peer_->PortName("controller"), kControlIn);
  })) << "the kept input was not connected at start-up";
  form = OpenTone();
  SendAndWait(Cc(7, 127), [] { return true; });
  SendAndWait(Cc(7, 0), [&] { return form->VolumeF->Position() == 3200; });
  app::TMasterForm& master = *shell_->MasterForm;
  SendAndWait(Cc(20, 127, 2), [] { return true; });
  SendAndWait(Cc(20, 0, 2), [&] { return master.VolumeSpeakerF->Position() == 65535; });
}

TEST_F(MidiOnJack, ControllerPortRemovedAndRecreatedIsConnectedAgain) {
  const QString port = QString::fromStdString(peer_->PortName("controller"));
  // Not wired by the test: ticked in the master window's "MIDI Inputs".
  shell_.reset();
  Start(/*wire=*/false);
  ASSERT_TRUE(WaitUntil([&] { return shell_->Midi()->Ports()->Sources().contains(port); }));
  QMenu* menu = OpenContextMenu(shell_->MasterForm);
  QAction* inputs = ActionStartingWith(menu, QStringLiteral("MIDI Inputs"));
  ASSERT_NE(inputs, nullptr);
  QAction* tick = ActionStartingWith(inputs->menu(), port);
  ASSERT_NE(tick, nullptr) << "the test client's port is not offered";
  EXPECT_FALSE(tick->isChecked());
  tick->trigger();
  menu->close();
  ASSERT_TRUE(WaitUntil([&] { return peer_->Connected(port.toStdString(), kControlIn); }));

  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(peer_->RemoveController());
    ASSERT_TRUE(WaitUntil([&] { return !shell_->Midi()->Ports()->Sources().contains(port); }));
    if (round == 0) {
      // While it is away the menu keeps it, ticked, and says it is absent.
      QMenu* absent = OpenContextMenu(shell_->MasterForm);
      QAction* kept = ActionStartingWith(
          ActionStartingWith(absent, QStringLiteral("MIDI Inputs"))->menu(), port);
      ASSERT_NE(kept, nullptr);
      EXPECT_EQ(kept->text(), port + " (absent)");
      EXPECT_TRUE(kept->isChecked());
      absent->close();
    }
    ASSERT_TRUE(peer_->AddController());
    const auto back = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitUntil([&] { return peer_->Connected(port.toStdString(), kControlIn); }, 2000))
        << "the port was not connected again within 2 s";
    std::printf("the controller's port was connected again %.3f s after it came back\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - back).count());
  }
  // And messages come through it.
  module::TModuleForm* form = OpenTone();
  Learn(form->PanF, Cc(10, 0));

  // Unticked: disconnected and no longer kept.
  menu = OpenContextMenu(shell_->MasterForm);
  tick = ActionStartingWith(ActionStartingWith(menu, QStringLiteral("MIDI Inputs"))->menu(), port);
  ASSERT_NE(tick, nullptr);
  EXPECT_TRUE(tick->isChecked());
  tick->trigger();
  menu->close();
  EXPECT_TRUE(WaitUntil([&] { return !peer_->Connected(port.toStdString(), kControlIn); }));
  EXPECT_FALSE(shell_->Midi()->WantedInputs().contains(port));
}

TEST_F(MidiOnJack, PortsComeBackWithTheServerAndBindingsWorkAgain) {
  module::TModuleForm* form = OpenTone();
  Learn(form->PanF, Cc(10, 64));
  int value = 65;  // 64 (pan 79, within pickup's reach of 0), then 65 (236)
  for (const char* how : {"kill", "stop"}) {
    SCOPED_TRACE(how);
    std::string error;
    peer_.reset();  // the test client goes with its server
    ASSERT_TRUE(testsupport::ControlTestServer(how, &error)) << error;
    WaitUntil([] { return false; }, 500);
    ASSERT_TRUE(testsupport::ControlTestServer("start", &error)) << error;
    const auto back = std::chrono::steady_clock::now();
    peer_ = std::make_unique<JackPeer>();
    ASSERT_EQ(peer_->Error(), "");
    ASSERT_TRUE(WaitUntil(
        [&] { return peer_->PortExists(kControlIn) && peer_->PortExists(kControlOut); }, 3000))
        << "the program's MIDI ports did not come back with the server";
    std::printf("%s: the MIDI ports were back %.3f s after the server\n", how,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - back).count());
    ASSERT_TRUE(peer_->Connect(peer_->PortName("controller"), kControlIn));
    value = value == 64 ? 65 : 64;
    const int pan = value == 64 ? 79 : 236;
    SendAndWait(Cc(10, value), [&] { return form->PanF->Position() == pan; });
    EXPECT_EQ(form->PanF->Position(), pan);
  }
}

}  // namespace
