// The Set window of the real program on a private X server with the test sound server: three
// loops opened from the command line and started with the Set window's keys; two pictures of the
// window taken half a second apart show each loop's playhead moved on by that time's share of
// its own loop. The pictures are kept in $LARKSPIN_SCREENSHOT_DIR when it is set.
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <algorithm>
#include <cmath>

#include "tests/app/ProgramOnX.h"

namespace {

const QRgb kWaveBackground = qRgb(18, 22, 28);
const QRgb kPlayhead = qRgb(255, 255, 255);

// Where a row's waveform lies on one line of a picture and where its playhead stands on it.
struct WaveLine {
  int y = 0;
  int left = 0;  // the waveform's first and last column
  int right = 0;
  double playhead = 0.0;  // the middle of the playhead's columns
};

// Whether the waveform's area reaches down from line `from` to line `to` at column x: the rows'
// own background (and the window's) lies between two waveforms.
bool SameWave(const QImage& image, int x, int from, int to) {
  for (int y = from; y <= to; ++y) {
    const QRgb pixel = image.pixel(x, y);
    if (pixel == qRgb(30, 34, 40) || pixel == qRgb(12, 14, 18)) return false;
  }
  return true;
}

// The lines of the picture that cross a waveform above its wave: a long run of nothing but the
// waveform's background and one playhead. One line per row, top to bottom.
std::vector<WaveLine> FindWaves(const QImage& image) {
  std::vector<WaveLine> found;
  for (int y = 0; y < image.height(); ++y) {
    int x = 0;
    while (x < image.width()) {
      const QRgb first = image.pixel(x, y);
      if (first != kWaveBackground && first != kPlayhead) {
        ++x;
        continue;
      }
      const int start = x;
      int whiteFrom = -1, whiteTo = -1, whiteRuns = 0;
      while (x < image.width() &&
             (image.pixel(x, y) == kWaveBackground || image.pixel(x, y) == kPlayhead)) {
        if (image.pixel(x, y) == kPlayhead) {
          if (whiteTo != x - 1) ++whiteRuns;
          if (whiteFrom < 0) whiteFrom = x;
          whiteTo = x;
        }
        ++x;
      }
      const bool known =
          !found.empty() && found.back().left == start && SameWave(image, start, found.back().y, y);
      if (x - start >= 200 && whiteRuns == 1 && whiteTo - whiteFrom <= 2 && !known) {
        found.push_back({y, start, x - 1, (whiteFrom + whiteTo) / 2.0});
      }
    }
  }
  return found;
}

class SetWindowOnXTest : public apptest::ProgramOnX {
 protected:
  QImage Picture(const QString& window, const QString& name) {
    const QString path = QDir(folder_).filePath(name);
    Run("import", {"-window", window, path});
    return QImage(path);
  }

  QString folder_;
};

TEST_F(SetWindowOnXTest, PlayheadsMoveByTheirShareOfEachLoop) {
  testsupport::TempDir files;
  const char* keep = std::getenv("LARKSPIN_SCREENSHOT_DIR");
  folder_ = keep != nullptr ? QString::fromLocal8Bit(keep) : QString::fromStdString(files.Path());
  QDir().mkpath(folder_);
  // Loops of 2, 3 and 4 seconds at 44100 Hz, quiet enough that the top of each waveform is clear.
  const double seconds[3] = {2.0, 3.0, 4.0};
  QStringList paths;
  for (int i = 0; i < 3; ++i) {
    const std::string path = files.File("loop" + std::to_string(i + 1) + ".wav");
    ASSERT_TRUE(testsupport::WriteFileBytes(
        path, testsupport::CanonicalWav(
                  {}, testsupport::SineStereo16(220.0 * (i + 1), 44100,
                                                static_cast<uint32_t>(44100 * seconds[i]), 0.4))));
    paths << QString::fromStdString(path);
  }
  program_.setProcessEnvironment(environment_);
  program_.setProcessChannelMode(QProcess::MergedChannels);
  program_.start(LARKSPIN_PROGRAM, paths);
  ASSERT_TRUE(program_.waitForStarted(5000));
  const QString master = WaitForWindow("^Larkspin$");
  ASSERT_FALSE(master.isEmpty()) << Diagnosis();
  ASSERT_FALSE(WaitForWindow("^loop3.wav$").isEmpty()) << Diagnosis();

  // Ctrl+L in the master window opens the Set window; its keys 1, 2 and 3 start the loops.
  Run("xdotool", {"windowfocus", "--sync", master});
  Run("xdotool", {"key", "--clearmodifiers", "ctrl+l"});
  const QString set = WaitForWindow("^Set$");
  ASSERT_FALSE(set.isEmpty()) << "no Set window; " << Diagnosis();
  Run("xdotool", {"windowsize", "--sync", set, "1000", "330"});
  Run("xdotool", {"windowmove", "--sync", set, "0", "300"});
  Run("xdotool", {"windowfocus", "--sync", set});
  QThread::msleep(300);
  Run("xdotool", {"key", "--clearmodifiers", "1", "2", "3"});
  QThread::msleep(1500);  // playing, the waveforms made

  QElapsedTimer clock;
  clock.start();
  const QImage first = Picture(set, "set-window-1.png");
  const qint64 firstAt = clock.elapsed();
  QThread::msleep(static_cast<unsigned long>(std::max<qint64>(0, 500 - firstAt)));
  const QImage second = Picture(set, "set-window-2.png");
  ASSERT_FALSE(first.isNull() || second.isNull()) << "no picture; " << Diagnosis();

  const std::vector<WaveLine> before = FindWaves(first);
  const std::vector<WaveLine> after = FindWaves(second);
  ASSERT_EQ(before.size(), 3u) << "waveforms with a playhead in the first picture";
  ASSERT_EQ(after.size(), 3u) << "waveforms with a playhead in the second picture";

  // Each playhead moved by the share of its loop that the time between the pictures plays. That
  // time is the pictures' own (the window draws 30 times a second), the same for all three: it is
  // worked out from them, and must be about half a second.
  double moved[3];
  double width[3];
  double timeSum = 0.0;
  for (int i = 0; i < 3; ++i) {
    width[i] = before[i].right - before[i].left + 1;
    EXPECT_EQ(after[i].left, before[i].left);
    EXPECT_EQ(after[i].right, before[i].right);
    moved[i] = after[i].playhead - before[i].playhead;
    if (moved[i] < 0) moved[i] += width[i];  // round the loop's end
    timeSum += moved[i] / width[i] * seconds[i];
  }
  const double elapsed = timeSum / 3.0;
  EXPECT_NEAR(elapsed, 0.5, 0.2) << "seconds between the pictures, as their playheads tell";
  for (int i = 0; i < 3; ++i) {
    const double expected = elapsed / seconds[i] * width[i];
    EXPECT_NEAR(moved[i], expected, 2.0)
        << "loop " << i + 1 << ": moved " << moved[i] << " of " << width[i] << " columns";
  }
  std::printf(
      "pictures %lld ms apart by the clock, %.3f s by the playheads; moved %.1f, %.1f, "
      "%.1f of %.0f columns; kept in %s\n",
      static_cast<long long>(clock.elapsed() - firstAt), elapsed, moved[0], moved[1], moved[2],
      width[0], folder_.toLocal8Bit().constData());

  ASSERT_TRUE(AskToClose(master));
  ASSERT_TRUE(program_.waitForFinished(10000)) << "the program did not end; " << Diagnosis();
}

}  // namespace
