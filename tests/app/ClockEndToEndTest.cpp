// The clock on the real program, heard from the test sound server's sink: two impulse loops of
// 2 s and 1.2345 s that follow a clock at 120 BPM from a set, the second launched by a click off
// the bar, stay together to the millisecond; a count-in's clicks come before bar 1; the
// metronome is heard on the beats when it is on and not when it is off.
#include <algorithm>
#include <cmath>
#include <thread>

#include "tests/app/ProgramOnX.h"

namespace {

using apptest::CaptureRate;

constexpr double kMs = CaptureRate / 1000.0;  // capture frames per millisecond

// A 16-bit stereo 44100 Hz loop of `frames` frames, silent but for a full-scale impulse on its
// first frame.
std::vector<uint8_t> ImpulseLoop(uint32_t frames) {
  std::vector<uint8_t> data(std::size_t{frames} * 4, 0);
  for (int byte : {0, 2}) {
    data[static_cast<std::size_t>(byte)] = 0xFF;
    data[static_cast<std::size_t>(byte) + 1] = 0x7F;
  }
  return testsupport::CanonicalWav({}, data);
}

// Where sounds begin on one channel: the peak within 2 ms after each rise above the threshold,
// a new one no sooner than `gapMs` after the last.
std::vector<double> Onsets(const std::vector<float>& x, float threshold, double gapMs = 300.0) {
  std::vector<double> onsets;
  double last = -1e9;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (std::fabs(x[i]) < threshold || static_cast<double>(i) - last < gapMs * kMs) continue;
    std::size_t peak = i;
    for (std::size_t j = i; j < std::min(x.size(), i + static_cast<std::size_t>(2 * kMs)); ++j) {
      if (std::fabs(x[j]) > std::fabs(x[peak])) peak = j;
    }
    onsets.push_back(static_cast<double>(peak));
    last = static_cast<double>(peak);
    i = peak;
  }
  return onsets;
}

double NearestDistance(const std::vector<double>& onsets, double at) {
  double best = 1e18;
  for (double o : onsets) best = std::min(best, std::fabs(o - at));
  return best;
}

class ClockEndToEndTest : public apptest::ProgramOnX {
 protected:
  // Keys to a window of the program, given the input focus first (there is no window manager).
  void KeysTo(const QString& window, const QStringList& keys) {
    Run("xdotool", {"windowfocus", "--sync", window});
    QThread::msleep(200);
    Run("xdotool", QStringList{"key", "--clearmodifiers"} + keys);
  }

  void StartProgram(const QStringList& arguments) {
    program_.setProcessEnvironment(environment_);
    program_.setProcessChannelMode(QProcess::MergedChannels);
    program_.start(LARKSPIN_PROGRAM, arguments);
    ASSERT_TRUE(program_.waitForStarted(5000));
  }

  void Quit() {
    const QString master = WaitForWindow("^Larkspin$");
    if (!master.isEmpty()) AskToClose(master);
    program_.waitForFinished(10000);
  }

  std::string WriteSet(const std::string& name, const std::string& json) {
    const std::string path = files_.File(name);
    EXPECT_TRUE(testsupport::WriteFileBytes(path, std::vector<uint8_t>(json.begin(), json.end())));
    return path;
  }

  testsupport::TempDir files_;
};

TEST_F(ClockEndToEndTest, TwoFollowingLoopsOneLaunchedOffTheBarStayTogetherToTheMillisecond) {
  ASSERT_TRUE(testsupport::WriteFileBytes(files_.File("two.wav"), ImpulseLoop(88200)));
  ASSERT_TRUE(testsupport::WriteFileBytes(files_.File("odd.wav"), ImpulseLoop(54441)));
  // two.wav plays on the left from the start; odd.wav, on the right, waits for its PLAY.
  const std::string set = WriteSet("timed.larkspin", R"({"format": "larkspin-set", "version": 2,
      "clock": {"bpm": 120, "beatsPerBar": 4, "quantize": "bar", "running": true,
                "metronome": false, "metronomeLevel": 50, "countIn": 0},
      "modules": [
        {"sample": "two.wav", "steps": "4", "bpm": "120", "pan": "-10000", "playing": true,
         "followsClock": true},
        {"sample": "odd.wav", "steps": "4", "bpm": "120", "pan": "10000", "playing": false,
         "followsClock": true}]})");
  StartProgram({QString::fromStdString(set)});
  ASSERT_FALSE(WaitForWindow("^Larkspin$").isEmpty()) << Diagnosis();
  const QString odd = WaitForWindow("^odd\\.wav$");
  ASSERT_FALSE(odd.isEmpty()) << Diagnosis();
  Run("xdotool", {"windowmove", odd, "600", "0"});
  // On an onset of the first loop, 0.77 s later: PLAY of the second, off the bar.
  ASSERT_TRUE(testsupport::WaitForTestSink(
      [](const std::vector<float>& left, const auto&) {
        return std::any_of(left.begin(), left.end(), [](float v) { return std::fabs(v) > 0.25f; });
      },
      10.0))
      << "the first loop was not heard; " << Diagnosis();
  QThread::msleep(770 - 100);  // the stretch that heard it lasted 0.1 s
  ClickAt(odd, 2 + 44 + 20, 2 + 296 + 12);

  for (int attempt = 1; attempt <= 2; ++attempt) {
    SCOPED_TRACE(attempt);
    const std::vector<int16_t> recorded = testsupport::CaptureTestSink(62.0);
    const std::vector<float> left = testsupport::Channel(recorded, 0);
    const std::vector<float> right = testsupport::Channel(recorded, 1);
    ASSERT_GE(left.size(), static_cast<std::size_t>(60 * CaptureRate)) << "a short capture";
    const std::vector<double> first = Onsets(left, 0.25f);
    const std::vector<double> second = Onsets(right, 0.25f);
    double worstSpacing = 0.0;
    for (std::size_t i = 1; i < first.size(); ++i) {
      worstSpacing = std::max(worstSpacing, std::fabs(first[i] - first[i - 1] - 2000 * kMs));
    }
    double worstTogether = 0.0;
    for (double onset : second)
      worstTogether = std::max(worstTogether, NearestDistance(first, onset));
    std::printf(
        "[ figure ] sink, 60 s: %zu onsets of the 2 s loop, spaced 2.000 s within %.3f ms; "
        "%zu of the 1.2345 s loop, each within %.3f ms of one of the first's\n",
        first.size(), worstSpacing / kMs, second.size(), worstTogether / kMs);
    const bool held =
        first.size() >= 29 && second.size() >= 28 && worstSpacing <= kMs && worstTogether <= kMs;
    if (held || attempt == 2) {
      EXPECT_GE(first.size(), 29u);
      EXPECT_GE(second.size(), 28u) << "the second loop was not launched";
      EXPECT_LE(worstSpacing, kMs);
      EXPECT_LE(worstTogether, kMs);
      break;
    }
    std::printf("taken again: a break of the server's output moves every later onset\n");
  }
  Quit();
}

TEST_F(ClockEndToEndTest, ACountInClicksBeforeBarOneAndTheMetronomeOnlyWhenOn) {
  ASSERT_TRUE(testsupport::WriteFileBytes(files_.File("two.wav"), ImpulseLoop(88200)));
  // The clock waits; the loop waits for it. Space in the Clock window starts it.
  const std::string counted = WriteSet("counted.larkspin", R"({"format": "larkspin-set",
      "version": 2, "clock": {"bpm": 120, "beatsPerBar": 4, "quantize": "bar", "running": false,
      "metronome": false, "metronomeLevel": 100, "countIn": 1},
      "modules": [{"sample": "two.wav", "steps": "4", "bpm": "120", "pan": "-10000",
                   "playing": true, "followsClock": true}]})");
  StartProgram({QString::fromStdString(counted)});
  const QString master = WaitForWindow("^Larkspin$");
  ASSERT_FALSE(master.isEmpty()) << Diagnosis();
  ASSERT_FALSE(WaitForWindow("^two\\.wav$").isEmpty()) << Diagnosis();
  KeysTo(master, {"ctrl+k"});
  const QString clock = WaitForWindow("^Clock$");
  ASSERT_FALSE(clock.isEmpty()) << "Ctrl+K opened no Clock window; " << Diagnosis();
  std::vector<int16_t> recorded;
  std::thread capture([&recorded] { recorded = testsupport::CaptureTestSink(12.0); });
  QThread::msleep(4000);  // parec records by then, even on a busy machine
  KeysTo(clock, {"space"});
  capture.join();
  Quit();
  {
    // The loop is on the left only; the clicks are on both sides: the right hears them alone.
    const std::vector<double> clicks = Onsets(testsupport::Channel(recorded, 1), 0.2f);
    // The left less the right: the loop alone.
    std::vector<float> loopOnly = testsupport::Channel(recorded, 0);
    const std::vector<float> right = testsupport::Channel(recorded, 1);
    for (std::size_t i = 0; i < loopOnly.size(); ++i) loopOnly[i] -= right[i];
    const std::vector<double> loop = Onsets(loopOnly, 0.25f);
    ASSERT_EQ(clicks.size(), 4u) << "a bar counted in at 4/4, and no metronome after it";
    for (std::size_t i = 1; i < clicks.size(); ++i) {
      EXPECT_NEAR(clicks[i] - clicks[i - 1], 500 * kMs, kMs) << "click " << i;
    }
    const double barOne = clicks[0] + 2000 * kMs;
    ASSERT_GE(loop.size(), 2u) << "the loop was not heard after the count-in";
    for (double onset : loop) {
      EXPECT_GT(onset, clicks.back()) << "the loop before the count-in's end";
      const double bars = (onset - barOne) / (2000 * kMs);
      EXPECT_NEAR(bars, std::round(bars), kMs / (2000 * kMs)) << "an onset off the bars";
    }
    std::printf(
        "[ figure ] count-in clicks at %.1f, %.1f, %.1f, %.1f ms; the loop's first heard "
        "onset %.1f ms after the first click\n",
        clicks[0] / kMs, clicks[1] / kMs, clicks[2] / kMs, clicks[3] / kMs,
        (loop[0] - clicks[0]) / kMs);
  }

  // With the metronome on: a click on every beat.
  const std::string clicking = WriteSet("clicking.larkspin", R"({"format": "larkspin-set",
      "version": 2, "clock": {"bpm": 120, "beatsPerBar": 4, "quantize": "bar", "running": true,
      "metronome": true, "metronomeLevel": 100, "countIn": 0},
      "modules": [{"sample": "two.wav", "steps": "4", "bpm": "120", "pan": "-10000",
                   "playing": true, "followsClock": true}]})");
  StartProgram({QString::fromStdString(clicking)});
  ASSERT_TRUE(testsupport::WaitForTestSink(
      [](const auto&, const std::vector<float>& right) {
        return std::any_of(right.begin(), right.end(), [](float v) { return std::fabs(v) > 0.2f; });
      },
      10.0))
      << "no click heard; " << Diagnosis();
  recorded = testsupport::CaptureTestSink(5.0);
  const std::vector<double> beats = Onsets(testsupport::Channel(recorded, 1), 0.2f);
  EXPECT_GE(beats.size(), 9u);
  for (std::size_t i = 1; i < beats.size(); ++i) {
    EXPECT_NEAR(beats[i] - beats[i - 1], 500 * kMs, kMs) << "beat " << i;
  }
  Quit();
}

}  // namespace
