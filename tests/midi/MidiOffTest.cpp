// The program without MIDI: with no JACK server (the sound goes elsewhere) and no ALSA sequencer
// (/dev/snd/seq, absent in most containers), it runs as without MIDI and says once on stderr why
// MIDI is off. On a machine with the sequencer its ports are there instead.
#include <gtest/gtest.h>

#include <unistd.h>
#include <QFile>
#include <QTextStream>
#include <chrono>
#include <thread>

#include "tests/midi/MidiTestKit.h"
#include "tests/midi/ProgramMidiStartup.h"
#include "tests/support/SoundServer.h"

namespace {

using namespace miditest;

TEST(MidiOff, TheProgramRunsAndSaysOnceWhyMidiIsOff) {
  if (testsupport::TestServerKind() == "jack")
    FAIL() << "this test is for a run without a JACK server (scripts/with-jack.sh starts one)";
  RunningProgram program;
  ASSERT_TRUE(program.Started());
  const bool sequencer = access("/dev/snd/seq", F_OK) == 0;
  if (!sequencer) {
    ASSERT_TRUE(WaitUntil([&] { return program.Errors().contains("MIDI is off"); }, 10000))
        << "nothing said on stderr; it said: " << program.Errors().toStdString();
    EXPECT_TRUE(program.Errors().contains("/dev/snd/seq is missing"))
        << program.Errors().toStdString();
  } else {
    // The sequencer's own list of clients names the program's.
    ASSERT_TRUE(WaitUntil(
        [] {
          QFile clients("/proc/asound/seq/clients");
          return clients.open(QIODevice::ReadOnly) &&
                 QString::fromLocal8Bit(clients.readAll()).contains("Larkspin MIDI in");
        },
        10000))
        << "no ports on the ALSA sequencer; stderr: " << program.Errors().toStdString();
  }
  // Still running a second later, having said it at most once.
  WaitUntil([] { return false; }, 1000);
  EXPECT_TRUE(program.Running()) << program.Errors().toStdString();
  EXPECT_EQ(program.Errors().count("MIDI is off"), sequencer ? 0 : 1)
      << program.Errors().toStdString();
}

}  // namespace
