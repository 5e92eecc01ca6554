#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

#include "sync/JackSync.h"
#include "sync/LinkPeer.h"
#include "sync/SyncHub.h"
#include "sync/SyncModel.h"
#include "sync/SyncSettings.h"

namespace {

using timesync::ClockSource;

QJsonObject Json(const char* text) {
  return QJsonDocument::fromJson(QByteArray(text)).object();
}

// The set's fields, read as written and back; what is not understood keeps its default and is
// told; Link is never read from a set.
TEST(SyncSettings, ReadAndWrite) {
  const struct {
    const char* json;
    ClockSource source;
    bool master;
    double offset;
    int problems;
  } cases[] = {
      {"{}", ClockSource::Internal, false, 0.0, 0},
      {R"({"source":"jack","timebaseMaster":true,"clockOutOffsetMs":-12.5})", ClockSource::Jack,
       true, -12.5, 0},
      {R"({"source":"midi","clockOutOffsetMs":9000})", ClockSource::Midi, false, 500.0, 0},
      {R"({"source":"link","timebaseMaster":"yes","clockOutOffsetMs":"3"})", ClockSource::Internal,
       false, 0.0, 3},
      {R"({"source":7,"link":true})", ClockSource::Internal, false, 0.0, 1},
  };
  for (const auto& c : cases) {
    QStringList problems;
    const timesync::SyncSettings s = timesync::ReadSyncSettings(Json(c.json), &problems);
    EXPECT_EQ(s.source, c.source) << c.json;
    EXPECT_EQ(s.timebaseMaster, c.master) << c.json;
    EXPECT_DOUBLE_EQ(s.clockOutOffsetMs, c.offset) << c.json;
    EXPECT_EQ(problems.size(), c.problems) << c.json;

    QJsonObject clock{{"bpm", 128.0}};
    timesync::WriteSyncSettings(s, &clock);
    EXPECT_DOUBLE_EQ(clock.value("bpm").toDouble(), 128.0) << "the clock's other fields stay";
    EXPECT_FALSE(clock.contains("link"));
    const timesync::SyncSettings again = timesync::ReadSyncSettings(clock, nullptr);
    EXPECT_EQ(again.source, s.source);
    EXPECT_EQ(again.timebaseMaster, s.timebaseMaster);
    EXPECT_DOUBLE_EQ(again.clockOutOffsetMs, s.clockOutOffsetMs);
  }
}

// A set asking for JACK on a machine where the sound does not go through JACK: the program says
// why and keeps the internal clock; Link stays off whatever the set says.
TEST(SyncModel, JackChoicesWithoutJack) {
  timesync::JackSync jack;
  timesync::LinkPeer link;
  bool throughJack = false;
  timesync::SyncModel model(&jack, &link, [&] { return throughJack; });
  QStringList problems;
  const timesync::SyncSettings wanted =
      timesync::ReadSyncSettings(Json(R"({"source":"jack","timebaseMaster":true,
                                           "clockOutOffsetMs":4,"link":true})"),
                                 nullptr);
  timesync::ApplySyncSettings(wanted, &model, &problems);
  EXPECT_EQ(model.Source(), ClockSource::Internal);
  EXPECT_EQ(jack.Following(), timesync::JackSync::Follow::None);
  EXPECT_FALSE(model.TimebaseMasterWanted());
  ASSERT_EQ(problems.size(), 2);
  EXPECT_TRUE(problems[0].contains("does not go through JACK")) << problems[0].toStdString();
  EXPECT_TRUE(problems[1].contains("timebase master")) << problems[1].toStdString();
  EXPECT_DOUBLE_EQ(jack.ClockOutOffsetMs(), 4.0);
  EXPECT_FALSE(model.Link());
  EXPECT_FALSE(link.Enabled());
  EXPECT_EQ(model.Status(), "Internal clock");

  // Through JACK, the choices take; the JACK client not being up is no refusal of the source.
  throughJack = true;
  EXPECT_EQ(model.SetSource(ClockSource::Midi), "");
  EXPECT_EQ(jack.Following(), timesync::JackSync::Follow::MidiClock);
  EXPECT_EQ(model.SetSource(ClockSource::Jack), "");
  EXPECT_EQ(jack.Following(), timesync::JackSync::Follow::Transport);
  EXPECT_NE(model.SetTimebaseMaster(true), "");  // no client yet: waits for it
  EXPECT_TRUE(model.TimebaseMasterWanted());
  EXPECT_FALSE(model.TimebaseMaster());
  EXPECT_EQ(timesync::SettingsOf(model).source, ClockSource::Jack);
  EXPECT_TRUE(timesync::SettingsOf(model).timebaseMaster);
  model.SetClockOutOffsetMs(-900.0);
  EXPECT_DOUBLE_EQ(jack.ClockOutOffsetMs(), -500.0);
}

// The hub: Link, when it speaks, leads; the JACK side is asked every render all the same; both
// are told.
TEST(SyncHub, LinkLeadsAndEveryoneIsTold) {
  struct Fake : sound::ClockPeer {
    bool speaks = false;
    double bpm = 0.0;
    int drives = 0, tolds = 0;
    sound::ClockDrive Drive(uint64_t, uint32_t, uint32_t) override {
      ++drives;
      sound::ClockDrive d;
      d.speaks = speaks;
      d.bpm = bpm;
      return d;
    }
    void Told(const sound::ClockSpan&) override { ++tolds; }
  };
  Fake jack, link;
  jack.speaks = true;
  jack.bpm = 100.0;
  link.bpm = 140.0;
  timesync::SyncHub hub(&jack, &link);
  EXPECT_DOUBLE_EQ(hub.Drive(0, 256, 48000).bpm, 100.0);
  link.speaks = true;
  EXPECT_DOUBLE_EQ(hub.Drive(256, 256, 48000).bpm, 140.0);
  hub.Told(sound::ClockSpan{});
  EXPECT_EQ(jack.drives, 2);
  EXPECT_EQ(link.drives, 2);
  EXPECT_EQ(jack.tolds, 1);
  EXPECT_EQ(link.tolds, 1);
  timesync::SyncHub alone(nullptr, nullptr);
  EXPECT_FALSE(alone.Drive(0, 256, 48000).speaks);
}

}  // namespace
