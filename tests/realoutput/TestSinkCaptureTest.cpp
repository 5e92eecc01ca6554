// The capture of the test sink: its length, its channels, and that the null sink passes what is
// played at its own rate through unchanged, so that levels measured in a capture are the levels
// that were played.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/RunQuietly.h"
#include "tests/support/SoundServer.h"
#include "tests/support/ToneAnalysis.h"
#include "tests/support/WavWriter.h"

namespace {

using namespace testsupport;

class TestSinkCapture : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(TestSinkName().empty()) << kNoTestSoundServer; }
};

TEST_F(TestSinkCapture, RecordsTheAskedLengthOfSilenceWhenNothingPlays) {
  const std::vector<int16_t> capture = CaptureTestSink(0.5);
  ASSERT_EQ(capture.size(), 48000u);  // 24000 frames, two channels
  EXPECT_EQ(PeakAbs(Channel(capture, 0)), 0.0f);
  EXPECT_EQ(PeakAbs(Channel(capture, 1)), 0.0f);
}

TEST_F(TestSinkCapture, NullSinkPassesSamplesThroughUnchanged) {
  // 10 s at the sink's own rate: 1 kHz at half scale on the left, 1.5 kHz at a quarter on the
  // right. Long enough to outlast the wait for it and the capture on a busy machine; the player is
  // stopped once the capture is made.
  constexpr int kRate = 48000;
  constexpr int kFrames = 10 * kRate;
  const int16_t leftPeak = 16384, rightPeak = 8192;
  std::vector<uint8_t> pcm;
  pcm.reserve(kFrames * 4);
  for (int i = 0; i < kFrames; ++i) {
    const double t = static_cast<double>(i) / kRate;
    const auto l =
        static_cast<int16_t>(std::lround(leftPeak * std::sin(2 * std::numbers::pi * 1000 * t)));
    const auto r =
        static_cast<int16_t>(std::lround(rightPeak * std::sin(2 * std::numbers::pi * 1500 * t)));
    PutLe(pcm, static_cast<uint16_t>(l), 2);
    PutLe(pcm, static_cast<uint16_t>(r), 2);
  }
  TempDir dir;
  const std::string file = dir.File("tone.raw");
  ASSERT_TRUE(WriteFileBytes(file, pcm));

  // The sink at unity and unmuted: the mixer tests that share the server leave it where they put
  // it.
  ASSERT_EQ(RunQuietly({"pactl", "set-sink-volume", TestSinkName(), "100%"}), 0);
  ASSERT_EQ(RunQuietly({"pactl", "set-sink-mute", TestSinkName(), "0"}), 0);
  const pid_t player = StartProgram({"pacat", "--raw", "--format=s16le", "--channels=2",
                                     "--rate=48000", "-d", TestSinkName(), file});
  ASSERT_GT(player, 0) << "cannot start pacat";
  EXPECT_TRUE(WaitForTestSink([&](const std::vector<float>& left, const std::vector<float>&) {
    return PeakAbs(left) == leftPeak / 32768.0f;
  })) << "the sink never played the tone";
  const std::vector<int16_t> capture = CaptureTestSink(1.0);
  StopProgram(player);
  ASSERT_EQ(capture.size(), 96000u) << "the capture could not be made";

  const std::vector<float> left = Channel(capture, 0);
  const std::vector<float> right = Channel(capture, 1);
  EXPECT_NEAR(DominantFrequency(left, kRate), 1000.0, 0.5);
  EXPECT_NEAR(DominantFrequency(right, kRate), 1500.0, 0.75);
  // Unchanged samples: the same peaks to the last bit, the same levels.
  EXPECT_EQ(PeakAbs(left), leftPeak / 32768.0f);
  EXPECT_EQ(PeakAbs(right), rightPeak / 32768.0f);
  EXPECT_NEAR(RmsDbfs(left), 20 * std::log10(0.5 / std::sqrt(2.0)), 0.01);
  EXPECT_NEAR(RmsDbfs(right), 20 * std::log10(0.25 / std::sqrt(2.0)), 0.01);
}

TEST(TestSinkCaptureWithoutServer, GivesNothingWhenNoSinkIsNamed) {
  const char* saved = std::getenv("LARKSPIN_TEST_SINK");
  const std::string restore = saved != nullptr ? saved : "";
  unsetenv("LARKSPIN_TEST_SINK");
  EXPECT_EQ(TestSinkName(), "");
  EXPECT_TRUE(CaptureTestSink(0.2).empty());
  if (saved != nullptr) setenv("LARKSPIN_TEST_SINK", restore.c_str(), 1);
}

TEST(TestSinkCaptureWithoutServer, GivesNothingForASinkThatDoesNotExist) {
  const char* saved = std::getenv("LARKSPIN_TEST_SINK");
  const std::string restore = saved != nullptr ? saved : "";
  setenv("LARKSPIN_TEST_SINK", "larkspin_no_such_sink", 1);
  EXPECT_TRUE(CaptureTestSink(0.2).empty());
  if (saved != nullptr)
    setenv("LARKSPIN_TEST_SINK", restore.c_str(), 1);
  else
    unsetenv("LARKSPIN_TEST_SINK");
}

}  // namespace
