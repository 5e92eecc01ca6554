// The system mixer's hand-off between the UI thread and its worker, under load: the UI thread
// posts a rising run of speaker levels as fast as it can, reads back after every write and spins
// the event loop for the notices, while the card's bass is changed from outside now and then.
// A read always shows the write before it, the card never takes an older level after a newer one,
// and the last level lands. Built twice: as it is, and with the thread sanitizer.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "TestCard.h"
#include "card/MixerDevice.h"
#include "sound/surface/SoundDevice.h"

namespace {

using cardtest::TestCard;
using namespace card;

class QuietOutput : public sound::OutputTap {
 public:
  void SetOutputLevel(uint16_t level) override { level_ = level; }
  uint16_t OutputLevel() const override { return level_; }
  void TakePeak(int32_t* left, int32_t* right) override {
    *left = 0;
    *right = 0;
  }

 private:
  std::atomic<uint16_t> level_{65535};
};

bool SpinUntil(const std::function<bool()>& condition, int timeoutMs) {
  QElapsedTimer timer;
  timer.start();
  while (!condition()) {
    if (timer.elapsed() > timeoutMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
}

uint32_t ControlOf(MixerDevice& device, uint32_t controlType) {
  LineInfo line;
  uint32_t id = 0;
  if (!device.FindLine(MIXERLINE_COMPONENTTYPE_DST_SPEAKERS, &line)) return 0;
  if (!device.FindControl(line.lineId, controlType, &id)) return 0;
  return id;
}

TEST(MixerDeviceStress, PostedWritesKeepTheirOrderAndTheNewestLands) {
  // Raw ranges of 0 to 65535: a level and its raw value are the same number.
  TestCard card({"Master Playback Volume|int|2|0|65535|0 0",
                 "Master Playback Switch|bool|2|0|1|1 1", "Tone Control - Bass|int|1|0|65535|0"});
  QuietOutput output;
  auto device = OpenSystemMixerDevice(&output);
  ASSERT_NE(device, nullptr);
  ASSERT_TRUE(device->Open());
  const uint32_t volumeId = ControlOf(*device, MIXERCONTROL_CONTROLTYPE_VOLUME);
  const uint32_t muteId = ControlOf(*device, MIXERCONTROL_CONTROLTYPE_MUTE);
  const uint32_t bassId = ControlOf(*device, MIXERCONTROL_CONTROLTYPE_BASS);
  // The bass as read when its change is told: the snapshot has it before anyone is told.
  std::vector<int32_t> bassWhenTold;
  device->OnControlChange = [&](uint32_t id) {
    int32_t bass = -1;
    if (id == bassId && device->ReadValues(bassId, 1, &bass)) bassWhenTold.push_back(bass);
  };
  ASSERT_NE(volumeId, 0u);
  ASSERT_NE(muteId, 0u);
  ASSERT_NE(bassId, 0u);

  constexpr int kWrites = 3000;
  int readsBehind = 0;
  QElapsedTimer timer;
  timer.start();
  for (int i = 1; i <= kWrites; ++i) {
    // Found again on every use, as the window does.
    const uint32_t id = ControlOf(*device, MIXERCONTROL_CONTROLTYPE_VOLUME);
    const int32_t level[2] = {i * 20, i * 20 + 1};
    ASSERT_TRUE(device->WriteValues(id, 2, level));
    int32_t read[2] = {-1, -1};
    ASSERT_TRUE(device->ReadValues(id, 2, read));
    if (read[0] != level[0] || read[1] != level[1]) ++readsBehind;
    const int32_t mute = i % 2;
    ASSERT_TRUE(device->WriteValues(muteId, 1, &mute));
    if (i % 300 == 0) card.SetRaw("Tone Control - Bass", {i});
    if (i % 50 == 0) QCoreApplication::processEvents();
  }
  const qint64 postingMs = timer.elapsed();
  EXPECT_EQ(readsBehind, 0) << "a read did not show the write just before it";

  const std::vector<long> last = {kWrites * 20L, kWrites * 20L + 1};
  const std::vector<long> on = {1, 1};  // the last mute written is 0
  EXPECT_TRUE(SpinUntil(
      [&] {
        return card.Raw("Master Playback Volume") == last &&
               card.Raw("Master Playback Switch") == on;
      },
      5000));
  EXPECT_EQ(card.Raw("Master Playback Volume"), last);
  EXPECT_EQ(card.Raw("Master Playback Switch"), on);

  // Every write that reached the card came after the ones before it in the run.
  const auto writes = card.Writes("Master Playback Volume");
  ASSERT_FALSE(writes.empty());
  long highest = 0;
  int backwards = 0;
  for (const auto& w : writes) {
    if (w.empty()) continue;
    if (w[0] < highest) ++backwards;
    highest = std::max(highest, w[0]);
  }
  EXPECT_EQ(backwards, 0) << "the card took an older level after a newer one";
  std::printf(
      "%d speaker and %d mute writes posted in %lld ms; %zu volume writes reached the card\n",
      kWrites, kWrites, static_cast<long long>(postingMs), writes.size());

  // The outside changes of the bass are told, and read as the card has them when they are.
  EXPECT_TRUE(
      SpinUntil([&] { return !bassWhenTold.empty() && bassWhenTold.back() == kWrites; }, 5000));
  for (int32_t bass : bassWhenTold) EXPECT_EQ(bass % 300, 0) << bass << " was never set";
  int32_t bass = -1;
  EXPECT_TRUE(device->ReadValues(bassId, 1, &bass));
  EXPECT_EQ(bass, kWrites);
  device->OnControlChange = nullptr;
  device->Close();
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
