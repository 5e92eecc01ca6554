// The system mixer when its sound server goes away under it: the window goes on working on its
// controls alone, and the mixer stops watching a control device that can tell nothing more.
// A test program of its own: it points this process's sound clients at a private server.
#include <gtest/gtest.h>

#include <QAbstractEventDispatcher>
#include <QTest>

#include "MixerWindowFixture.h"
#include "card/MixerDevice.h"
#include "tests/support/SoundServer.h"

namespace {

// How often the event loop wakes while it waits for the given time.
int WakeupsDuring(int milliseconds) {
  int wakeups = 0;
  auto* dispatcher = QAbstractEventDispatcher::instance();
  const auto connection =
      QObject::connect(dispatcher, &QAbstractEventDispatcher::awake, [&] { ++wakeups; });
  QTest::qWait(milliseconds);
  QObject::disconnect(connection);
  return wakeups;
}

TEST(MixerServerLoss, MixerGoesQuietAndTheWindowGoesOn) {
  testsupport::PrivateSoundServer server("larkspin_mixer_loss_sink");
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;
  server.UseInThisProcess();
  auto device = card::OpenSystemMixerDevice(nullptr);
  ASSERT_NE(device, nullptr);
  mixertest::MixerWindow w(device.get());
  ASSERT_TRUE(w.Create());
  EXPECT_EQ(w.form->VolumeSpeakerE->Text(), "65535");  // the new sink's full level

  const int idle = WakeupsDuring(1000);
  server.Kill();
  // A control device left readable for ever would wake the loop thousands of times a second.
  const int afterLoss = WakeupsDuring(1000);
  std::printf("event loop wakeups in 1 s: %d with the server, %d after it went\n", idle, afterLoss);
  EXPECT_LT(afterLoss, 400);

  w.Activate();
  QTest::keyClick(w.form->VolumeSpeakerF, Qt::Key_End);
  QTest::mousePress(w.form->MasterMute, Qt::LeftButton);
  QTest::mouseRelease(w.form->MasterMute, Qt::LeftButton);
  w.Tick();
  EXPECT_EQ(w.form->VolumeSpeakerE->Text(), "0");
  EXPECT_EQ(w.form->MeterLE->Text(), "0");
  w.Mixer().CloseMixer();
}

}  // namespace
