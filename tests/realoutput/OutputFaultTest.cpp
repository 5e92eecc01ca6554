// Faults of the real output: the sound goes on after underruns, and comes back by itself when
// its sound server comes back. Run beside the test sound server (PulseAudio or PipeWire).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include "sound/output/OutputKeeper.h"
#include "sound/output/RtOutput.h"
#include "sound/surface/BufferDescription.h"
#include "sound/surface/SoundBuffer.h"
#include "sound/surface/SoundDevice.h"
#include "tests/realoutput/ToneBuffer.h"
#include "tests/support/SettledCapture.h"
#include "tests/support/SoundServer.h"
#include "tests/support/ToneAnalysis.h"
#include "tests/support/WavWriter.h"

namespace {

using namespace sound;
using namespace testsupport;
using Clock = std::chrono::steady_clock;
using realoutputtest::MakeToneBuffer;

constexpr const char* kHowToRun =
    "no test sound server: run this test through scripts/with-sound-server.sh (PulseAudio) or "
    "scripts/with-pipewire.sh (PipeWire), which set LARKSPIN_TEST_SINK";
constexpr double kTone = realoutputtest::kToneHz;
constexpr double kCaptureRate = 48000.0;

void Wait(int milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// Where a tone sets in: the start of the first 10 ms window whose level is above -40 dBFS, in
// seconds from the capture's start; negative when it never does.
double OnsetSeconds(const std::vector<float>& signal) {
  const std::size_t window = static_cast<std::size_t>(kCaptureRate / 100);
  for (std::size_t at = 0; at + window <= signal.size(); at += window) {
    if (RmsDbfs(Slice(signal, at, window)) > -40.0) return static_cast<double>(at) / kCaptureRate;
  }
  return -1.0;
}

// The share of a signal's 10 ms windows in which the tone sounds (above -40 dBFS): 1 for a
// tone that plays throughout, less for each dropout, 0 for one that stopped. A machine busy
// with other work (the tests build and run two at a time) costs the output a dropout now and
// then; a share above one half tells an output that plays on from one that stopped.
double SoundingShare(const std::vector<float>& signal) {
  const std::size_t window = static_cast<std::size_t>(kCaptureRate / 100);
  std::size_t windows = 0, sounding = 0;
  for (std::size_t at = 0; at + window <= signal.size(); at += window) {
    ++windows;
    if (RmsDbfs(Slice(signal, at, window)) > -40.0) ++sounding;
  }
  return windows == 0 ? 0.0 : static_cast<double>(sounding) / static_cast<double>(windows);
}

// The level of a tone while it sounds: the median level of the 10 ms windows in which it does.
// Dropouts (see SoundingShare) do not lower it.
double SoundingLevelDb(const std::vector<float>& signal) {
  const std::size_t window = static_cast<std::size_t>(kCaptureRate / 100);
  std::vector<double> levels;
  for (std::size_t at = 0; at + window <= signal.size(); at += window) {
    const double level = RmsDbfs(Slice(signal, at, window));
    if (level > -40.0) levels.push_back(level);
  }
  if (levels.empty()) return -std::numeric_limits<double>::infinity();
  std::sort(levels.begin(), levels.end());
  return levels[levels.size() / 2];
}

// --- Underruns on the ALSA path ------------------------------------------------------------------

// A render that plays an offline device and, when asked, stalls once for a while first: the audio
// thread held up as on a machine busy elsewhere, long enough for the output's queue to run dry.
struct StallingRender {
  SoundDevice* device = nullptr;
  std::atomic<int> stallMs{0};
  std::atomic<uint64_t> underrunsTold{0};

  static void Render(void* context, float* out, uint32_t frames) {
    auto* self = static_cast<StallingRender*>(context);
    if (const int ms = self->stallMs.exchange(0); ms > 0) Wait(ms);
    self->device->Render(out, frames);
  }
  static void Underrun(void* context) {
    static_cast<StallingRender*>(context)->underrunsTold.fetch_add(1);
  }
};

// A looped tone on an offline device, played through a stalling render that the test hands to an
// output of its choice.
class StallingTone : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(TestSinkName().empty()) << kHowToRun;
    device_ = SoundDevice::CreateOffline(48000);
    ASSERT_NE(device_, nullptr);
    buffer_ = MakeToneBuffer(device_);
    ASSERT_NE(buffer_, nullptr);
    ASSERT_EQ(buffer_->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
    stalling_.device = device_;
  }
  // The outputs are gone before this: they no longer render.
  void TearDown() override {
    if (buffer_ != nullptr) {
      EXPECT_EQ(buffer_->Release(), 0u);
    }
    if (device_ != nullptr) {
      EXPECT_EQ(device_->Release(), 0u);
    }
  }
  detail::RenderTarget Target() {
    detail::RenderTarget target;
    target.render = &StallingRender::Render;
    target.underrun = &StallingRender::Underrun;
    target.context = &stalling_;
    return target;
  }

  SoundDevice* device_ = nullptr;
  SoundBuffer* buffer_ = nullptr;
  StallingRender stalling_;
};

TEST_F(StallingTone, UnderrunsOnTheAlsaPathAreCountedAndTheToneGoesOn) {
  StallingRender& stalling = stalling_;
  std::unique_ptr<detail::RtOutput> output =
      detail::RtOutput::Open(Target(), 48000, detail::Buffering::kStartFrames);
  ASSERT_NE(output, nullptr) << "ALSA's default PCM device did not open (the " << TestServerKind()
                             << " server's ALSA plugin)";

  // The sink is recorded throughout: a null sink consumes at the pace its clients ask for, and
  // the recording asks for a short one, as a card would.
  std::vector<int16_t> capture;
  std::thread recorder([&capture] { capture = CaptureTestSink(5.0); });
  Wait(500);
  // Stalls of 100 to 400 ms, each far longer than the four queued periods, a moment apart.
  for (const int ms : {100, 200, 400, 150, 300}) {
    stalling.stallMs = ms;
    Wait(ms + 250);
  }
  const uint64_t underrunsInStalls = output->Underruns();
  const uint64_t callbacksAfterStalls = output->Callbacks();
  recorder.join();
  const uint64_t underruns = output->Underruns();
  std::printf("ALSA path: %llu underruns reported over 5 stalls, %llu in all\n",
              static_cast<unsigned long long>(underrunsInStalls),
              static_cast<unsigned long long>(underruns));
  EXPECT_GE(underrunsInStalls, 1u) << "no stall made RtAudio report an underrun";
  EXPECT_EQ(stalling.underrunsTold.load(), underruns) << "the target was not told of each one";
  EXPECT_FALSE(output->Lost()) << "the output took an underrun for a failure";
  // About 1.5 s after the last stall: the stream still calls back at its pace...
  const double expectedCallbacks = 1.5 * 48000.0 / output->Period();
  EXPECT_GT(static_cast<double>(output->Callbacks() - callbacksAfterStalls),
            expectedCallbacks * 0.7)
      << "the stream stopped calling back after the underruns";
  // ...and the sink plays the tone over the last second.
  ASSERT_EQ(capture.size(), 480000u) << "the capture of the test sink could not be made";
  const std::vector<float> left = Channel(capture, 0);
  const std::vector<float> lastSecond = Slice(left, left.size() - 48000, 48000);
  EXPECT_NEAR(DominantFrequency(lastSecond, kCaptureRate), kTone, 5.0);
  EXPECT_NEAR(SoundingLevelDb(lastSecond), 20.0 * std::log10(0.5 / std::sqrt(2.0)), 1.0);
  EXPECT_GT(SoundingShare(lastSecond), 0.5);

  output.reset();
}

// --- Growing the buffer after underruns --------------------------------------------------------

// The audio thread held up once for longer than the output queues: the output hears the underrun
// (or the server's near miss), grows its buffer (in place on PulseAudio, by opening ALSA's device
// again with more periods), and from then on the tone plays without a break.
class BufferGrowth : public StallingTone,
                     public ::testing::WithParamInterface<detail::OutputApi> {};

TEST_P(BufferGrowth, AStallGrowsTheBufferAndTheToneThenPlaysWithoutABreak) {
  StallingRender& stalling = stalling_;
  {
    detail::OutputKeeper keeper(Target(), {GetParam()});
    ASSERT_TRUE(keeper.OpenNow()) << detail::ApiName(GetParam()) << " gave no output on the "
                                  << TestServerKind() << " test server";
    keeper.Watch(keeper.Rate());
    const detail::OutputSnapshot start = keeper.Snapshot();
    // Four periods; a libpulse stream on PipeWire starts at two of the graph's quanta.
    const bool pipeWireStream =
        GetParam() == detail::OutputApi::Pulse && TestServerKind() == "pipewire";
    EXPECT_EQ(start.bufferFrames, pipeWireStream
                                      ? detail::Buffering::PipeWireStartFrames(start.rate)
                                      : detail::Buffering::kStartFrames);
    ASSERT_TRUE(WaitForTestSink([](const std::vector<float>& left, const std::vector<float>&) {
      return PeakAbs(left) > 0.25f;
    })) << "the tone never reached the sink";
    // The output may have grown already, on a near miss of a busy machine: what is shown is a
    // growth caused by the stall, from the size it had come to rest at.
    detail::OutputSnapshot before = keeper.Snapshot();
    for (int quiet = 0; quiet < 10;) {
      Wait(50);
      const detail::OutputSnapshot now = keeper.Snapshot();
      quiet =
          now.adaptations == before.adaptations && now.reopens == before.reopens ? quiet + 1 : 0;
      before = now;
    }
    ASSERT_LT(before.bufferFrames, detail::Buffering::CeilingFrames(before.rate))
        << "the output grew to its ceiling before the stall";

    // Three quarters of what the output asks to queue, 60 ms at the least (three times what it
    // starts with, a third of its ceiling): the server runs out, or all but, since it is granted
    // no more than asked. An underrun or a near miss, and either grows the buffer.
    stalling.stallMs = std::max(60, static_cast<int>(750.0 * before.bufferFrames / before.rate));
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(3);
    while (keeper.Snapshot().adaptations == before.adaptations && Clock::now() < deadline) Wait(20);
    const detail::OutputSnapshot grown = keeper.Snapshot();
    std::printf("%s: %llu underruns, buffer %u (at start %u) -> %u frames, latency %u frames\n",
                detail::ApiName(GetParam()), static_cast<unsigned long long>(grown.underruns),
                before.bufferFrames, start.bufferFrames, grown.bufferFrames, grown.latencyFrames);
    EXPECT_GT(grown.adaptations, before.adaptations);
    EXPECT_GT(grown.bufferFrames, before.bufferFrames);

    const ToneCapture settled =
        CaptureSettledTone(1.0, kTone, [&keeper] { return SettlingEvents(keeper.Snapshot()); });
    ASSERT_EQ(settled.samples.size(), 96000u);
    EXPECT_TRUE(settled.settled && settled.Continuous()) << settled.Describe();
    // The watcher publishes the count once per check: an underrun told after its last check shows
    // at the next one. Told and counted must meet.
    const Clock::time_point published = Clock::now() + std::chrono::seconds(3);
    do {
      Wait(2 * static_cast<int>(detail::OutputKeeper::kCheckEvery.count()));
    } while (stalling.underrunsTold.load() != keeper.Snapshot().underruns &&
             Clock::now() < published);
    EXPECT_EQ(stalling.underrunsTold.load(), keeper.Snapshot().underruns)
        << "the target was not told of each underrun";
  }
}

INSTANTIATE_TEST_SUITE_P(PulseAndAlsa, BufferGrowth,
                         ::testing::Values(detail::OutputApi::Pulse, detail::OutputApi::Alsa),
                         [](const ::testing::TestParamInfo<detail::OutputApi>& param) {
                           return std::string(detail::ApiName(param.param));
                         });

// --- The server goes and comes back --------------------------------------------------------------

// The longest a device or buffer call took while the output was gone: the UI thread's view.
struct CallTimer {
  Clock::duration longest{};
  template <typename F>
  void Time(F&& call) {
    const Clock::time_point start = Clock::now();
    call();
    longest = std::max(longest, Clock::now() - start);
  }
  double LongestMs() const { return std::chrono::duration<double, std::milli>(longest).count(); }
};

// A looped tone on a real output, with a state of its own that must survive the server's
// comeback: 6 dB down, the right side 10 dB lower still. Either the sound device as the program
// opens it (the start-up rule: JACK, PulseAudio, ALSA), or a device whose output is kept on ALSA's
// default PCM device alone.
class PlayingLoop {
 public:
  bool Open(bool alsaOnly, std::string* error) {
    if (alsaOnly) {
      device_ = SoundDevice::CreateOffline(48000);
      detail::RenderTarget target;
      target.render = [](void* d, float* out, uint32_t frames) {
        static_cast<SoundDevice*>(d)->Render(out, frames);
      };
      target.context = device_;
      keeper_ = std::make_unique<detail::OutputKeeper>(
          target, std::vector<detail::OutputApi>{detail::OutputApi::Alsa});
      if (!keeper_->OpenNow()) {
        *error = "ALSA's default PCM device did not open (the " + TestServerKind() +
                 " server's ALSA plugin)";
        return false;
      }
      keeper_->Watch(48000);
    } else {
      if (SoundDevice::Create(&device_) != DS_OK || device_ == nullptr) return false;
      if (!device_->HasOutput()) {
        *error = "the sound device found no output on the " + TestServerKind() + " test server";
        return false;
      }
      device_->SetCooperativeLevel(nullptr, DSSCL_EXCLUSIVE);
    }
    buffer_ = MakeToneBuffer(device_);
    return buffer_ != nullptr && buffer_->SetVolume(-600) == DS_OK &&
           buffer_->SetPan(-1000) == DS_OK && buffer_->Play(0, 0, DSBPLAY_LOOPING) == DS_OK;
  }
  ~PlayingLoop() { Close(); }
  // Everything released, the output closed: what the program's quit does.
  void Close() {
    keeper_.reset();
    if (buffer_ != nullptr) {
      EXPECT_EQ(buffer_->Release(), 0u);
      buffer_ = nullptr;
    }
    if (device_ != nullptr) {
      EXPECT_EQ(device_->Release(), 0u);
      device_ = nullptr;
    }
  }
  bool HasOutput() const { return keeper_ != nullptr ? keeper_->Running() : device_->HasOutput(); }
  // The output's growths, reopens and reported underruns so far: a capture over which this moved
  // caught it settling.
  uint64_t SettlingEvents() const {
    return keeper_ != nullptr ? testsupport::SettlingEvents(keeper_->Snapshot())
                              : testsupport::SettlingEvents(device_->Status());
  }
  SoundBuffer& Buffer() { return *buffer_; }

 private:
  SoundDevice* device_ = nullptr;
  SoundBuffer* buffer_ = nullptr;
  std::unique_ptr<detail::OutputKeeper> keeper_;
};

struct Comeback {
  const char* name;
  bool alsaOnly;
  const char* how;  // how the server goes: "stop" as a session ends (SIGTERM), "kill" (SIGKILL)
};

class ServerComeback : public ::testing::TestWithParam<Comeback> {};

TEST_P(ServerComeback, PlayingLoopIsHeardAgainWithinTwoSecondsOfTheServersReturn) {
  if (TestSinkName().empty()) FAIL() << kHowToRun;
  PlayingLoop loop;
  std::string error;
  ASSERT_TRUE(loop.Open(GetParam().alsaOnly, &error)) << error;
  SoundBuffer& buffer = loop.Buffer();
  // The sink is recorded while the loop plays before the server goes: a null sink consumes at the
  // pace its clients ask for, and the recording asks for a short one, as a card would.
  const std::vector<int16_t> before = CaptureTestSink(1.0);
  ASSERT_EQ(before.size(), 96000u);
  ASSERT_NEAR(DominantFrequency(Channel(before, 0), kCaptureRate), kTone, 5.0)
      << "the loop did not play before the server went";

  ASSERT_TRUE(ControlTestServer(GetParam().how, &error)) << error;

  // While there is no server the program goes on working its buffer, and no call waits.
  CallTimer timer;
  const Clock::time_point outageEnd = Clock::now() + std::chrono::milliseconds(1500);
  bool sawNoOutput = false;
  uint32_t position = 0;
  while (Clock::now() < outageEnd) {
    uint32_t status = 0, write = 0;
    timer.Time([&] { buffer.GetStatus(&status); });
    timer.Time([&] { buffer.SetVolume(-600); });
    timer.Time([&] { buffer.GetCurrentPosition(&position, &write); });
    timer.Time([&] { sawNoOutput = sawNoOutput || !loop.HasOutput(); });
    EXPECT_NE(status & DSBSTATUS_PLAYING, 0u);
    Wait(20);
  }
  EXPECT_TRUE(sawNoOutput) << "the output did not notice its server go";
  std::printf("longest call while the server was gone: %.2f ms\n", timer.LongestMs());
  EXPECT_LT(timer.LongestMs(), 100.0) << "a call waited on the missing server";

  ASSERT_TRUE(ControlTestServer("start", &error)) << error;
  // The server is back and its sink is the default: from here the loop must sound within 2 s.
  const std::vector<int16_t> after = CaptureTestSink(3.0);
  ASSERT_EQ(after.size(), 288000u) << "the capture of the new server's sink could not be made";
  const std::vector<float> left = Channel(after, 0);
  const std::vector<float> right = Channel(after, 1);
  const double onset = OnsetSeconds(left);
  std::printf("%s: the loop sounded again %.2f s after the server was back\n", GetParam().name,
              onset);
  ASSERT_GE(onset, 0.0) << "the loop was not heard on the new server";
  EXPECT_LE(onset, 2.0);
  EXPECT_TRUE(loop.HasOutput());

  // The same loop as before: its frequency, volume and pan kept.
  const std::vector<float> lastLeft = Slice(left, left.size() - 48000, 48000);
  const std::vector<float> lastRight = Slice(right, right.size() - 48000, 48000);
  EXPECT_NEAR(DominantFrequency(lastLeft, kCaptureRate), kTone, 5.0);
  const double expectedLeft = 20.0 * std::log10(0.5 / std::sqrt(2.0)) - 6.0;
  EXPECT_NEAR(SoundingLevelDb(lastLeft), expectedLeft, 1.0);
  EXPECT_NEAR(SoundingLevelDb(lastLeft) - SoundingLevelDb(lastRight), 10.0, 0.5);
  EXPECT_GT(SoundingShare(lastLeft), 0.5);

  // Once the new output has settled, the loop plays on without a break.
  const ToneCapture settled =
      CaptureSettledTone(1.0, kTone, [&loop] { return loop.SettlingEvents(); });
  ASSERT_EQ(settled.samples.size(), 96000u);
  EXPECT_TRUE(settled.settled && settled.Continuous()) << settled.Describe();

  // The program's quit after the fault: within a second.
  const Clock::time_point quitStart = Clock::now();
  loop.Close();
  const double quitMs = std::chrono::duration<double, std::milli>(Clock::now() - quitStart).count();
  std::printf("%s: closed %.1f ms after it was told to\n", GetParam().name, quitMs);
  EXPECT_LT(quitMs, 1000.0);
}

INSTANTIATE_TEST_SUITE_P(StoppedOrKilled, ServerComeback,
                         ::testing::Values(Comeback{"DeviceServerStopped", false, "stop"},
                                           Comeback{"DeviceServerKilled", false, "kill"},
                                           Comeback{"AlsaServerStopped", true, "stop"},
                                           Comeback{"AlsaServerKilled", true, "kill"}),
                         [](const ::testing::TestParamInfo<Comeback>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
