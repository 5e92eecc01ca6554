// The output on a JACK server (jackd2, dummy driver): the program is a JACK client whose two
// ports feed the server's playback ports and carry the loop, and it comes back by itself when
// the server does. Run through scripts/with-jack.sh.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sound/surface/BufferDescription.h"
#include "sound/surface/SoundBuffer.h"
#include "sound/surface/SoundDevice.h"
#include "tests/support/SoundServer.h"
#include "tests/support/ToneAnalysis.h"
#include "tests/support/ToneContinuity.h"
#include "tests/support/WavWriter.h"

namespace {

using namespace sound;
using namespace testsupport;
using Clock = std::chrono::steady_clock;

constexpr const char* kHowToRun =
    "no JACK server: run this test through scripts/with-jack.sh (it starts jackd with its dummy "
    "driver and sets LARKSPIN_SOUND_SERVER=jack)";
constexpr double kTone = 1000.0;
constexpr double kJackRate = 48000.0;  // the rate scripts/with-jack.sh gives the server
const std::string kClient = "Larkspin:";

void Wait(int milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// The standard output of a command run through the shell (what jack_lsp prints).
std::string Output(const std::string& command) {
  std::string text;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char chunk[4096];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) text.append(chunk, n);
    pclose(pipe);
  }
  return text;
}

// Every port of the server with the ports it is connected to, as jack_lsp -c lists them.
std::map<std::string, std::vector<std::string>> Connections() {
  std::map<std::string, std::vector<std::string>> ports;
  std::istringstream lines(Output("jack_lsp -c 2>/dev/null"));
  std::string line, port;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    if (line[0] == ' ') {
      if (!port.empty()) ports[port].push_back(line.substr(line.find_first_not_of(' ')));
    } else {
      port = line;
      ports[port];
    }
  }
  return ports;
}

// The program's ports whose names begin so ("outport": the main pair; "click out": the
// metronome's).
std::vector<std::string> ProgramPorts(const std::map<std::string, std::vector<std::string>>& all,
                                      const std::string& kind = "outport") {
  std::vector<std::string> ports;
  for (const auto& [port, connections] : all)
    if (port.rfind(kClient + kind, 0) == 0) ports.push_back(port);
  return ports;
}

std::string Quoted(const std::string& text) {
  return "'" + text + "'";
}

// What the given ports carry, recorded by jack_rec for whole seconds: one channel per port.
// Empty when the recording could not be made.
std::vector<std::vector<float>> RecordPorts(const std::vector<std::string>& ports, int seconds) {
  TempDir dir;
  const std::string file = dir.File("ports.wav");
  std::string command = "jack_rec -f " + Quoted(file) + " -d " + std::to_string(seconds) + " -b 16";
  for (const std::string& p : ports) command += " " + Quoted(p);
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) return {};
  std::ifstream in(file, std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  // A RIFF file of chunks: find "data" (16-bit samples, interleaved by port).
  std::size_t at = 12;
  while (at + 8 <= bytes.size()) {
    uint32_t size = 0;
    std::memcpy(&size, bytes.data() + at + 4, 4);
    if (std::memcmp(bytes.data() + at, "data", 4) == 0) {
      const std::size_t count = std::min<std::size_t>(size, bytes.size() - at - 8) / 2;
      std::vector<std::vector<float>> channels(ports.size());
      for (std::size_t i = 0; i < count; ++i) {
        int16_t sample;
        std::memcpy(&sample, bytes.data() + at + 8 + 2 * i, 2);
        channels[i % ports.size()].push_back(static_cast<float>(sample) / 32768.0f);
      }
      return channels;
    }
    at += 8 + size + (size & 1);
  }
  return {};
}

// The level of a tone while it sounds: the median over the 10 ms windows above -40 dBFS.
double SoundingLevelDb(const std::vector<float>& signal) {
  const std::size_t window = static_cast<std::size_t>(kJackRate / 100);
  std::vector<double> levels;
  for (std::size_t at = 0; at + window <= signal.size(); at += window) {
    const double level = RmsDbfs(Slice(signal, at, window));
    if (level > -40.0) levels.push_back(level);
  }
  if (levels.empty()) return -1000.0;
  std::sort(levels.begin(), levels.end());
  return levels[levels.size() / 2];
}

class JackOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    if (TestServerKind() != "jack") FAIL() << kHowToRun;
    ASSERT_EQ(SoundDevice::Create(&device_), DS_OK);
    ASSERT_NE(device_, nullptr);
    ASSERT_TRUE(device_->HasOutput()) << "the sound device found no output on the JACK server";
    static const WaveFormatEx format{WAVE_FORMAT_PCM, 2, 44100, 44100 * 4, 4, 16, 0};
    constexpr uint32_t kFrames = 44100;  // 1000 periods of 1 kHz: a loop without a seam
    const BufferDesc desc = SlotBufferDesc(&format, kFrames * 4);
    ASSERT_EQ(device_->CreateSoundBuffer(&desc, &buffer_, nullptr), DS_OK);
    const std::vector<uint8_t> pcm = SineStereo16(kTone, 44100, kFrames, 0.5);
    void* r1 = nullptr;
    void* r2 = nullptr;
    uint32_t b1 = 0, b2 = 0;
    ASSERT_EQ(buffer_->Lock(0, kFrames * 4, &r1, &b1, &r2, &b2, 0), DS_OK);
    std::memcpy(r1, pcm.data(), pcm.size());
    ASSERT_EQ(buffer_->Unlock(r1, b1, r2, b2), DS_OK);
    // The right side 10 dB down: each port must carry its own channel.
    ASSERT_EQ(buffer_->SetPan(-1000), DS_OK);
    ASSERT_EQ(buffer_->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
  }
  void TearDown() override {
    if (buffer_ != nullptr) {
      EXPECT_EQ(buffer_->Release(), 0u);
    }
    if (device_ != nullptr) {
      // What the program's quit does, after whatever the server went through: within a second.
      const Clock::time_point start = Clock::now();
      EXPECT_EQ(device_->Release(), 0u);
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      std::printf("the device closed %.1f ms after it was told to\n", ms);
      EXPECT_LT(ms, 1000.0);
    }
  }

  // The program's ports feed system:playback_1 and _2, in that order, and carry the loop.
  void ExpectClientPlayingTheLoop() {
    const auto all = Connections();
    const std::vector<std::string> ports = ProgramPorts(all);
    ASSERT_EQ(ports.size(), 2u) << "the program is not a JACK client with two ports";
    EXPECT_EQ(all.at(ports[0]), std::vector<std::string>{"system:playback_1"}) << ports[0];
    EXPECT_EQ(all.at(ports[1]), std::vector<std::string>{"system:playback_2"}) << ports[1];
    const std::vector<std::vector<float>> channels = RecordPorts(ports, 2);
    ASSERT_EQ(channels.size(), 2u) << "jack_rec could not record the program's ports";
    ASSERT_GE(channels[0].size(), static_cast<std::size_t>(kJackRate));
    const std::vector<float> left = Slice(channels[0], channels[0].size() - 48000, 48000);
    const std::vector<float> right = Slice(channels[1], channels[1].size() - 48000, 48000);
    EXPECT_NEAR(DominantFrequency(left, kJackRate), kTone, 5.0);
    EXPECT_NEAR(DominantFrequency(right, kJackRate), kTone, 5.0);
    const double full = 20.0 * std::log10(0.5 / std::sqrt(2.0));
    EXPECT_NEAR(SoundingLevelDb(left), full, 1.0);
    EXPECT_NEAR(SoundingLevelDb(right), full - 10.0, 1.0);
    // The loop runs on without a break: the program renders in the server's cycle.
    for (const std::vector<float>* channel : {&left, &right}) {
      const Continuity breaks = FindToneBreaks(*channel, kJackRate, kTone);
      EXPECT_TRUE(breaks.Continuous()) << breaks.Describe(kJackRate);
    }
  }

  SoundDevice* device_ = nullptr;
  SoundBuffer* buffer_ = nullptr;
};

TEST_F(JackOutput, ProgramIsAClientFeedingThePlaybackPortsWithTheLoop) {
  EXPECT_EQ(device_->SampleRate(), 48000u) << "the device did not take the server's rate";
  ExpectClientPlayingTheLoop();
}

// The latency the device reports is the server's for the port as it is wired now: what a peer
// on a shared timeline (Link) adds to say when a frame is heard. Wired to the playback ports it
// is the server's figure for them, more than the period; unwired, the period alone; wired back,
// the first figure again.
TEST_F(JackOutput, TheLatencyReportedFollowsThePortsWiring) {
  const auto latency = [this] { return device_->Status().latencyFrames; };
  const auto within = [&](auto done) {
    for (int i = 0; i < 100 && !done(); ++i) Wait(20);
    return done();
  };
  const uint32_t period = device_->Status().period;
  ASSERT_GT(period, 0u);
  ASSERT_TRUE(within([&] { return latency() > period; }))
      << "wired to the playback ports, the latency reported is " << latency() << " frames, "
      << "no more than the period of " << period;
  const uint32_t wired = latency();
  const std::string port = kClient + "outport 0";
  ASSERT_EQ(std::system(("jack_disconnect " + Quoted(port) + " system:playback_1").c_str()), 0);
  EXPECT_TRUE(within([&] { return latency() == period; }))
      << "unwired, the port still reports " << latency() << " frames";
  ASSERT_EQ(std::system(("jack_connect " + Quoted(port) + " system:playback_1").c_str()), 0);
  EXPECT_TRUE(within([&] { return latency() == wired; }))
      << "wired back, the port reports " << latency() << " frames, not " << wired;
  std::printf("[ figure ] JACK: latency %u frames wired to the playback ports, period %u\n", wired,
              period);
}

// The metronome has its own pair of ports, wired to the same playback ports as the main pair; a
// loop launched on the beat begins on the very frame the beat's click begins, each on its ports.
TEST_F(JackOutput, TheClickHasItsOwnPortsAndALaunchLandsOnItsBeatsFrame) {
  const auto all = Connections();
  const std::vector<std::string> clicks = ProgramPorts(all, "click out");
  ASSERT_EQ(clicks.size(), 2u) << "no \"click out\" pair of ports";
  EXPECT_EQ(all.at(clicks[0]), std::vector<std::string>{"system:playback_1"}) << clicks[0];
  EXPECT_EQ(all.at(clicks[1]), std::vector<std::string>{"system:playback_2"}) << clicks[1];
  const std::vector<std::string> mains = ProgramPorts(all);
  ASSERT_EQ(mains.size(), 2u);

  ASSERT_EQ(buffer_->Stop(), DS_OK);
  // A loop of constant level that lasts one beat: its first frame is plain on the ports.
  static const WaveFormatEx format{WAVE_FORMAT_PCM, 1, 48000, 48000 * 2, 2, 16, 0};
  const std::vector<int16_t> level(24000, 16384);
  const BufferDesc desc = SlotBufferDesc(&format, 24000 * 2);
  SoundBuffer* loop = nullptr;
  ASSERT_EQ(device_->CreateSoundBuffer(&desc, &loop, nullptr), DS_OK);
  void* r1 = nullptr;
  void* r2 = nullptr;
  uint32_t b1 = 0, b2 = 0;
  ASSERT_EQ(loop->Lock(0, 24000 * 2, &r1, &b1, &r2, &b2, 0), DS_OK);
  std::memcpy(r1, level.data(), 24000 * 2);
  ASSERT_EQ(loop->Unlock(r1, b1, r2, b2), DS_OK);
  loop->Port()->Follow(1);
  device_->Port().SetClockQuantize(Quantize::Beat);
  device_->Port().SetMetronome(true, 65535);
  device_->Port().StartClock(0);
  Wait(700);  // into the second beat at 120 BPM
  loop->Port()->PlayOnBoundary(true);

  const std::vector<std::vector<float>> channels = RecordPorts({mains[0], clicks[0]}, 2);

  ASSERT_EQ(channels.size(), 2u) << "jack_rec could not record the program's ports";
  // The clicks' first frames, and the loop's first sounding frame.
  std::vector<std::size_t> clickStarts;
  std::size_t quiet = 1000;
  for (std::size_t i = 0; i < channels[1].size(); ++i) {
    const bool loud = std::fabs(channels[1][i]) > 1e-3f;
    if (loud && quiet > 1000) clickStarts.push_back(i);
    quiet = loud ? 0 : quiet + 1;
  }
  std::size_t first = 0;
  while (first < channels[0].size() && std::fabs(channels[0][first]) < 1e-4f) ++first;
  ASSERT_LT(first, channels[0].size()) << "the launched loop was not heard";
  ASSERT_GE(clickStarts.size(), 3u) << "the metronome was not heard on its ports";
  for (std::size_t i = 1; i < clickStarts.size(); ++i) {
    EXPECT_EQ(clickStarts[i] - clickStarts[i - 1], 24000u) << "clicks a beat apart at 48 kHz";
  }
  const auto beat =
      std::min_element(clickStarts.begin(), clickStarts.end(), [first](auto a, auto b) {
        return std::llabs(static_cast<long long>(a) - static_cast<long long>(first)) <
               std::llabs(static_cast<long long>(b) - static_cast<long long>(first));
      });
  const long long offset = static_cast<long long>(first) - static_cast<long long>(*beat);
  std::printf(
      "[ figure ] JACK: the launched loop's first frame on the ports lies %lld frames "
      "after its beat's click began (the fade's first frame is at 0)\n",
      offset);
  // The fade's first frames may lie below what 16 bits record: a few frames, never a period.
  EXPECT_GE(offset, 0);
  EXPECT_LE(offset, 8);
  EXPECT_EQ(loop->Release(), 0u);
}

TEST_F(JackOutput, LoopIsPlayedAgainWithinTwoSecondsOfTheServersReturn) {
  for (const char* how : {"kill", "stop"}) {
    SCOPED_TRACE(how);
    std::string error;
    ASSERT_TRUE(ControlTestServer(how, &error)) << error;
    const Clock::time_point outageEnd = Clock::now() + std::chrono::milliseconds(1500);
    bool sawNoOutput = false;
    while (Clock::now() < outageEnd) {
      sawNoOutput = sawNoOutput || !device_->HasOutput();
      Wait(20);
    }
    EXPECT_TRUE(sawNoOutput) << "the output did not notice its server go";

    ASSERT_TRUE(ControlTestServer("start", &error)) << error;
    const Clock::time_point back = Clock::now();
    // Back when the device has an output again (its stream started, its ports connected).
    double seconds = -1.0;
    while (Clock::now() - back < std::chrono::seconds(5)) {
      if (device_->HasOutput()) {
        seconds = std::chrono::duration<double>(Clock::now() - back).count();
        break;
      }
      Wait(5);
    }
    std::printf("%s: the program was a client of the new server %.2f s after its return\n", how,
                seconds);
    ASSERT_GE(seconds, 0.0) << "the program did not come back to the server";
    EXPECT_LE(seconds, 2.0);
    ExpectClientPlayingTheLoop();
  }
}

}  // namespace
