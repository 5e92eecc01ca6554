// The system mixer on ALSA's PipeWire control device when the PipeWire daemon dies under it: the
// window answers every mixer use at once, the meter goes on, and once PipeWire is back the mixer
// is opened again by itself and its writes reach the new server.
// Runs beside a private PipeWire (scripts/with-pipewire.sh), whose control command kills and
// restarts the daemons.
#include <gtest/gtest.h>
#include <signal.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <string>

#include "card/MixerDevice.h"
#include "sound/surface/SoundDevice.h"
#include "tests/mixer/MixerWindowFixture.h"

namespace {

using mixertest::FakeOutput;
using mixertest::WaitUntil;

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

bool Control(const char* what) {
  const std::string command = Env("LARKSPIN_SOUND_SERVER_CONTROL") + " " + what;
  return std::system(command.c_str()) == 0;
}

// The sink's volume per channel, as pactl gives it; -1 when pactl cannot tell.
long SinkVolumeLeft() {
  QProcess pactl;
  pactl.start("pactl", {"get-sink-volume", QString::fromStdString(Env("LARKSPIN_TEST_SINK"))});
  if (!pactl.waitForFinished(5000) || pactl.exitCode() != 0) return -1;
  const auto match = QRegularExpression("front-left:\\s*(\\d+)")
                         .match(QString::fromUtf8(pactl.readAllStandardOutput()));
  return match.hasMatch() ? match.captured(1).toLong() : -1;
}

// The process id of the PipeWire daemon itself, from the list the test command keeps.
pid_t PipeWirePid() {
  std::ifstream pids(Env("XDG_RUNTIME_DIR") + "/larkspin-pipewire.pids");
  long pid = 0;
  std::string name;
  while (pids >> pid >> name) {
    if (name == "pipewire") return static_cast<pid_t>(pid);
  }
  return -1;
}

// Times a few uses of the mixer (a speaker write each, and a meter read); gives the slowest.
qint64 SlowestUse(mixertest::MixerWindow& w, std::initializer_list<Qt::Key> keys) {
  qint64 slowest = 0;
  for (Qt::Key key : keys) {
    QElapsedTimer timer;
    timer.start();
    QTest::keyClick(w.form->VolumeSpeakerF, key);
    w.Tick();
    slowest = std::max(slowest, timer.elapsed());
  }
  return slowest;
}

// The system mixer beside the private PipeWire, with the master window on it.
class PipeWireMixer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Env("LARKSPIN_SOUND_SERVER"), "pipewire")
        << "needs a private PipeWire: run through scripts/with-pipewire.sh";
    output_.SetPeak(3000, 4000);
    device_ = card::OpenSystemMixerDevice(&output_);
    ASSERT_NE(device_, nullptr);
    window_ = std::make_unique<mixertest::MixerWindow>(device_.get());
    ASSERT_TRUE(window_->Create());
  }

  // In this order: the window goes before the device, the device before the output it taps.
  FakeOutput output_;
  std::unique_ptr<card::MixerDevice> device_;
  std::unique_ptr<mixertest::MixerWindow> window_;
};

// A daemon that stops answering (stopped, not dead) leaves the plugin's calls waiting for its
// reply: the window still answers at once.
TEST_F(PipeWireMixer, DaemonHangingTheWindowAnswers) {
  mixertest::MixerWindow& w = *window_;
  w.Activate();
  const pid_t daemon = PipeWirePid();
  ASSERT_GT(daemon, 0) << "no PipeWire daemon listed";

  ASSERT_EQ(kill(daemon, SIGSTOP), 0);
  const qint64 slowest = SlowestUse(w, {Qt::Key_End, Qt::Key_Home, Qt::Key_End, Qt::Key_Home});
  kill(daemon, SIGCONT);
  std::printf("with the PipeWire daemon hanging, the slowest mixer use took %lld ms\n",
              static_cast<long long>(slowest));
  EXPECT_LT(slowest, 1000) << "the UI thread waited on the hanging daemon";
  EXPECT_EQ(w.form->MeterLE->Text(), "3000");

  // Answering again, the daemon takes writes again.
  QTest::keyClick(w.form->VolumeSpeakerF, Qt::Key_End);
  EXPECT_TRUE(WaitUntil(
      [&] {
        QTest::keyClick(w.form->VolumeSpeakerF, Qt::Key_Home);
        QTest::keyClick(w.form->VolumeSpeakerF, Qt::Key_End);
        return SinkVolumeLeft() == 0;
      },
      10000))
      << "the sink's volume is " << SinkVolumeLeft();
}

TEST_F(PipeWireMixer, DaemonKilledTheWindowAnswersAndTheMixerComesBack) {
  mixertest::MixerWindow& w = *window_;
  card::LineInfo line;
  ASSERT_TRUE(device_->FindLine(card::MIXERLINE_COMPONENTTYPE_DST_SPEAKERS, &line))
      << "ALSA's default control device has no Master: is it PipeWire's?";
  w.Activate();
  QTest::keyClick(w.form->VolumeSpeakerF, Qt::Key_PageDown);
  ASSERT_TRUE(WaitUntil([] { return SinkVolumeLeft() < 65536; }, 3000))
      << "a write did not reach PipeWire";

  ASSERT_TRUE(Control("kill")) << "cannot kill the PipeWire daemons";

  // Every use of the mixer answers at once, whatever the dead daemon's plugin does: the first ones
  // right after the kill, before the control device may have told of it, and later ones.
  qint64 slowest = SlowestUse(w, {Qt::Key_End, Qt::Key_Home});
  QTest::qWait(500);
  slowest = std::max(slowest, SlowestUse(w, {Qt::Key_End, Qt::Key_Home}));
  std::printf(
      "with the PipeWire daemon killed, the slowest mixer write and meter read took %lld ms\n",
      static_cast<long long>(slowest));
  EXPECT_LT(slowest, 1000) << "the UI thread waited on the dead daemon";
  EXPECT_EQ(w.form->MeterLE->Text(), "3000");
  EXPECT_EQ(w.form->MeterRE->Text(), "4000");

  // PipeWire back: the mixer is opened again and its writes reach the new daemon.
  ASSERT_TRUE(Control("start")) << "cannot start the PipeWire daemons again";
  QElapsedTimer back;
  back.start();
  EXPECT_TRUE(WaitUntil(
      [&] { return device_->FindLine(card::MIXERLINE_COMPONENTTYPE_DST_SPEAKERS, &line); }, 10000))
      << "the mixer was not opened again";
  std::printf("mixer opened again %lld ms after PipeWire was started again\n",
              static_cast<long long>(back.elapsed()));
  QTest::keyClick(w.form->VolumeSpeakerF, Qt::Key_Home);
  QTest::keyClick(w.form->VolumeSpeakerF, Qt::Key_End);
  EXPECT_TRUE(WaitUntil([] { return SinkVolumeLeft() == 0; }, 3000))
      << "the sink's volume is " << SinkVolumeLeft();
}

}  // namespace
