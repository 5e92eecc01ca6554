// A buffer's voice in program units on the offline device: its place in frames against the
// buffer's byte position, its samples as far as they were written, its peaks on the 0-to-1 scale
// after the buffer's volume and pan, and one play state shared with the buffer's own calls.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "sound/render/MixerPort.h"
#include "sound/surface/SoundDevice.h"
#include "tests/sound/SoundTestKit.h"

namespace {

using namespace sound;
using soundtest::Format;
using soundtest::Offline;

constexpr uint32_t kRate = 48000;
constexpr uint32_t kFrames = 4800;
constexpr uint32_t kFrameBytes = 4;  // 16-bit stereo

// A 16-bit stereo buffer holding a constant on both channels.
soundtest::BufferPtr Constant(SoundDevice& device, int16_t value) {
  std::vector<int16_t> samples(std::size_t{kFrames} * 2, value);
  return soundtest::Filled(device, Format(WAVE_FORMAT_PCM, 16, 2, kRate),
                           soundtest::Pcm16(samples));
}

TEST(VoicePortPlace, FramesAndTheBuffersBytesTellTheSamePlace) {
  auto device = Offline(kRate);
  auto buffer = Constant(*device, 1000);
  ASSERT_NE(buffer.Get(), nullptr);
  VoicePort* voice = buffer->Port();
  ASSERT_NE(voice, nullptr);
  EXPECT_EQ(voice->Frames(), kFrames);

  // A byte position is a place in frames, before and after the mixer has taken it.
  ASSERT_EQ(buffer->SetCurrentPosition(100 * kFrameBytes), DS_OK);
  EXPECT_EQ(voice->PositionFrame(), 100u) << "the place asked, before any render";
  soundtest::Render(*device, 256);
  EXPECT_EQ(voice->PositionFrame(), 100u) << "a stopped voice stays where it was put";

  // And a place in frames is the buffer's byte position.
  voice->MoveTo(1000);
  uint32_t play = 0;
  uint32_t write = 0;
  buffer->GetCurrentPosition(&play, &write);
  EXPECT_EQ(play, 1000 * kFrameBytes);

  // Playing at the output's own rate, it moves one frame per frame rendered, in both units.
  ASSERT_EQ(buffer->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
  soundtest::Render(*device, 512);
  EXPECT_EQ(voice->PositionFrame(), 1512u);
  buffer->GetCurrentPosition(&play, &write);
  EXPECT_EQ(play, voice->PositionFrame() * kFrameBytes);
}

TEST(VoicePortSamples, TellTheFramesWrittenAndNoMore) {
  auto device = Offline(kRate);
  const WaveFormatEx format = Format(WAVE_FORMAT_PCM, 16, 2, kRate);
  const BufferDesc desc = soundtest::Desc(&format, kFrames * kFrameBytes);
  soundtest::BufferPtr buffer;
  ASSERT_EQ(device->CreateSoundBuffer(&desc, buffer.Put(), nullptr), DS_OK);
  ASSERT_NE(buffer->Port(), nullptr);
  EXPECT_EQ(buffer->Port()->Samples().writtenFrames, 0u) << "nothing written yet";

  // A short file: only its first 300 frames are written.
  void* a1 = nullptr;
  void* a2 = nullptr;
  uint32_t b1 = 0;
  uint32_t b2 = 0;
  ASSERT_EQ(buffer->Lock(0, desc.dwBufferBytes, &a1, &b1, &a2, &b2, 0), DS_OK);
  const std::vector<int16_t> written(600, 1234);
  std::memcpy(a1, written.data(), written.size() * 2);
  ASSERT_EQ(buffer->Unlock(a1, 300 * kFrameBytes, nullptr, 0), DS_OK);

  const SampleFrames samples = buffer->Port()->Samples();
  EXPECT_EQ(samples.data, a1);
  EXPECT_EQ(samples.frames, kFrames);
  EXPECT_EQ(samples.writtenFrames, 300u);
  int16_t last = 0;
  std::memcpy(&last, samples.data + (samples.writtenFrames * kFrameBytes) - 2, 2);
  EXPECT_EQ(last, 1234) << "the last frame written is the last one told";
}

struct PeakCase {
  const char* name;
  int32_t volume;  // the buffer's own units: hundredths of a dB
  int32_t pan;
  float left;  // the peaks told, 0 to 1
  float right;
};

class VoicePortPeaks : public ::testing::TestWithParam<PeakCase> {};

TEST_P(VoicePortPeaks, AreOnTheFullScaleAfterVolumeAndPan) {
  const PeakCase& c = GetParam();
  auto device = Offline(kRate);
  auto buffer = Constant(*device, 16384);  // half of full scale
  ASSERT_NE(buffer.Get(), nullptr);
  ASSERT_EQ(buffer->SetVolume(c.volume), DS_OK);
  ASSERT_EQ(buffer->SetPan(c.pan), DS_OK);
  VoicePort& voice = *buffer->Port();
  const StereoPeak before = voice.TakePeak();  // arms the meter
  EXPECT_EQ(before.left, 0.0f) << "nothing was mixed before";
  soundtest::PlayPastFadeIn(*device, *buffer);
  voice.TakePeak();  // the fade-in's peaks go
  soundtest::Render(*device, 2048);
  const StereoPeak peak = voice.TakePeak();
  EXPECT_NEAR(peak.left, c.left, 0.005f);
  EXPECT_NEAR(peak.right, c.right, 0.005f);
}

INSTANTIATE_TEST_SUITE_P(Cases, VoicePortPeaks,
                         ::testing::Values(PeakCase{"Full", 0, 0, 0.5f, 0.5f},
                                           // 10^(-600/2000): 6 dB down is about half.
                                           PeakCase{"SixDbDown", -600, 0, 0.2506f, 0.2506f},
                                           PeakCase{"RightSilenced", 0, DSBPAN_LEFT, 0.5f, 0.0f},
                                           PeakCase{"LeftSixDbDown", 0, 600, 0.2506f, 0.5f},
                                           PeakCase{"Silent", DSBVOLUME_MIN, 0, 0.0f, 0.0f}),
                         [](const ::testing::TestParamInfo<PeakCase>& p) {
                           return std::string(p.param.name);
                         });

TEST(VoicePortState, AGridLaunchAndTheBuffersOwnStopAndPlayShareOneState) {
  auto device = Offline(kRate);
  auto buffer = Constant(*device, 8000);
  ASSERT_NE(buffer.Get(), nullptr);
  VoicePort& voice = *buffer->Port();
  uint32_t status = 0;

  // A free voice launched "on the grid" plays at once, and the buffer says it plays.
  voice.PlayOnBoundary(true);
  soundtest::Render(*device, 1024);
  buffer->GetStatus(&status);
  EXPECT_EQ(status, DSBSTATUS_PLAYING | DSBSTATUS_LOOPING);
  EXPECT_TRUE(voice.Following().sounding);

  // The buffer's own Stop stops what the launch started (it is not taken for a stopped buffer).
  ASSERT_EQ(buffer->Stop(), DS_OK);
  EXPECT_FALSE(voice.Playing());
  const uint32_t stoppedAt = voice.PositionFrame();
  soundtest::Render(*device, 4096);
  EXPECT_FALSE(voice.Following().sounding) << "silent after the fade";
  EXPECT_EQ(voice.PositionFrame(), stoppedAt);

  // A stop on the grid of a buffer started by Play: Play then starts it again.
  ASSERT_EQ(buffer->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
  voice.StopOnBoundary();
  soundtest::Render(*device, 4096);
  buffer->GetStatus(&status);
  EXPECT_EQ(status, 0u);
  EXPECT_FALSE(voice.Following().sounding);
  ASSERT_EQ(buffer->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
  soundtest::Render(*device, 1024);
  EXPECT_TRUE(voice.Following().sounding) << "Play after a stop on the grid plays again";
  EXPECT_TRUE(voice.Following().everPlayed);
}

}  // namespace
