// What the offline device renders: rates, gains, pan, positions, loops, every sample format, the
// ramps of changes, the output level and the peaks.

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "sound/render/Mix.h"
#include "sound/render/Ramp.h"
#include "sound/render/Simd.h"
#include "sound/surface/DeviceImpl.h"
#include "sound/surface/SoundDevice.h"
#include "tests/sound/SoundTestKit.h"

namespace {

using namespace sound;
using soundtest::Filled;
using soundtest::Format;
using soundtest::Offline;
using soundtest::Render;
using soundtest::Side;

// Plays known samples through an offline device at 48000 Hz and compares the rendered floats with
// values worked out by hand or by formula. The helpers make buffers whose content reveals one
// thing: a cosine shows the rate, a constant shows the gain and a counter shows the position. A
// test sets the controls, starts looped play, often renders past the fade-in, and then examines
// the interleaved stereo output. Changes are made between two calls of Render, so they are heard
// from the next period on. The last group repeats the same rendering with each vector path and
// compares it with the portable loops.
constexpr uint32_t kDeviceRate = 48000;

// A mono 16-bit buffer at 44100 Hz holding 441 periods of a cosine of 100 frames: played at rate r
// it sounds at r / 100 Hz, and its loop point falls on a whole period.
soundtest::BufferPtr CosineBuffer(SoundDevice& device, double amplitude = 0.5) {
  const WaveFormatEx format = Format(WAVE_FORMAT_PCM, 16, 1, 44100);
  return Filled(device, format, soundtest::Pcm16(soundtest::Cosine16(100.0, 44100, amplitude)));
}

// A 16-bit stereo buffer whose every frame is (left, right).
soundtest::BufferPtr ConstantBuffer(SoundDevice& device, int16_t left, int16_t right,
                                    uint32_t frames = 4800, uint32_t rate = kDeviceRate) {
  std::vector<int16_t> samples;
  for (uint32_t i = 0; i < frames; ++i) {
    samples.push_back(left);
    samples.push_back(right);
  }
  return Filled(device, Format(WAVE_FORMAT_PCM, 16, 2, rate), soundtest::Pcm16(samples));
}

// A mono 16-bit buffer at the device's rate whose frame i holds i (a counter to read positions).
soundtest::BufferPtr CounterBuffer(SoundDevice& device, uint32_t frames) {
  std::vector<int16_t> samples(frames);
  // The counter stays readable up to 32767 frames; a longer buffer would wrap to negative values.
  for (uint32_t i = 0; i < frames; ++i) samples[i] = static_cast<int16_t>(i);
  return Filled(device, Format(WAVE_FORMAT_PCM, 16, 1, kDeviceRate), soundtest::Pcm16(samples));
}

// Reads the left sample of a frame and undoes the scaling to floats: a stored 256 is rendered as
// 256 / 32768 = 0.0078125 and comes back as 256. It is meaningful only where the gain is 1.
int CounterAt(const std::vector<float>& stereo, std::size_t frame) {
  return static_cast<int>(std::lround(stereo[2 * frame] * 32768.0f));
}

double Db(double ratio) {
  return 20.0 * std::log10(ratio);
}

// ---- Rate ---------------------------------------------------------------------------------------

class RenderRate : public ::testing::TestWithParam<uint32_t> {};

TEST_P(RenderRate, ToneSoundsAtTheRateSetWithinAThousandth) {
  const uint32_t rate = GetParam();
  auto device = Offline(kDeviceRate);
  soundtest::BufferPtr buffer = CosineBuffer(*device);
  ASSERT_NE(buffer, nullptr);
  ASSERT_EQ(buffer->SetFrequency(rate), DS_OK);
  ASSERT_EQ(buffer->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
  // One period is 100 source frames, so rate 100 sounds at 1 Hz and rate 200000 at 2000 Hz. At 1
  // Hz a single second would hold too few zero crossings to measure, hence the four seconds below.
  const double expected = rate / 100.0;
  // Enough time for a few periods of the slowest tone.
  const uint32_t frames = expected < 10.0 ? kDeviceRate * 4 : kDeviceRate;
  const std::vector<float> left = Side(Render(*device, frames), 0);
  // The fade-in is part of what is measured, but a positive gain does not move the places where
  // the wave crosses zero.
  const double measured = soundtest::ZeroCrossingFrequency(left, kDeviceRate);
  EXPECT_NEAR(measured / expected, 1.0, 1e-3) << "measured " << measured << " Hz";
}

// Both limits are here, with rates below, at and above the device's own and a few that have no
// simple ratio to it.
INSTANTIATE_TEST_SUITE_P(Table, RenderRate,
                         ::testing::Values(100u, 101u, 8000u, 22050u, 44100u, 48000u, 96000u,
                                           123457u, 199999u, 200000u));

TEST(RenderRateRefused, RefusedRateLeavesTheToneAsItWas) {
  auto device = Offline(kDeviceRate);
  soundtest::BufferPtr buffer = CosineBuffer(*device);
  ASSERT_EQ(buffer->SetFrequency(30000), DS_OK);
  buffer->Play(0, 0, DSBPLAY_LOOPING);
  // The tone is already running when the refused calls come, so a rate taken over by mistake would
  // be heard below. At 30000 the tone is 300 Hz.
  Render(*device, 4800);
  for (uint32_t refused : {0u, 99u, 200001u}) {
    EXPECT_EQ(buffer->SetFrequency(refused), DSERR_INVALIDPARAM);
  }
  const double measured =
      soundtest::ZeroCrossingFrequency(Side(Render(*device, kDeviceRate), 0), kDeviceRate);
  EXPECT_NEAR(measured / 300.0, 1.0, 1e-3) << measured;
}

// ---- Gain and pan -------------------------------------------------------------------------------

class RenderVolume : public ::testing::TestWithParam<int32_t> {};

TEST_P(RenderVolume, GainIsTenToTheLevelOverTwoThousand) {
  const int32_t level = GetParam();
  auto device = Offline(kDeviceRate);
  // 16384 is exactly 0.5 as a float, so dividing the output by 0.5 leaves the gain. The right side
  // is negative, which is why its absolute value is taken below.
  soundtest::BufferPtr buffer = ConstantBuffer(*device, 16384, -16384);
  ASSERT_EQ(buffer->SetVolume(level), DS_OK);
  soundtest::PlayPastFadeIn(*device, *buffer);
  const std::vector<float> out = Render(*device, 1024);
  // Levels are hundredths of a decibel: -600 gives 10^(-0.3), about 0.501, which is -6 dB.
  const double expected = Db(std::pow(10.0, level / 2000.0));
  for (std::size_t i = 0; i < out.size(); ++i) {
    ASSERT_NEAR(Db(std::fabs(out[i]) / 0.5), expected, 0.01) << "sample " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, RenderVolume,
                         ::testing::Values(0, -1, -600, -2000, -4321, -8000, -9999));

TEST(RenderVolumeSilence, LowestLevelGivesExactZeros) {
  auto device = Offline(kDeviceRate);
  soundtest::BufferPtr buffer = ConstantBuffer(*device, 32767, -32768);
  // The formula alone would give a gain of 0.00001 here, which is not zero. The lowest level is a
  // case of its own and has to be exact silence from the first frame, so the fade-in is not
  // skipped.
  buffer->SetVolume(DSBVOLUME_MIN);
  buffer->Play(0, 0, DSBPLAY_LOOPING);
  const std::vector<float> out = Render(*device, 2048);
  for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], 0.0f) << "sample " << i;
}

struct PanCase {
  int32_t pan;
  double leftDb;  // attenuation of each side, dB; NAN: exact silence
  double rightDb;
};

class RenderPan : public ::testing::TestWithParam<PanCase> {};

TEST_P(RenderPan, EachSideIsLoweredByThePan) {
  const PanCase& c = GetParam();
  auto device = Offline(kDeviceRate);
  soundtest::BufferPtr buffer = ConstantBuffer(*device, 16384, 16384);
  ASSERT_EQ(buffer->SetVolume(-600), DS_OK);
  ASSERT_EQ(buffer->SetPan(c.pan), DS_OK);
  soundtest::PlayPastFadeIn(*device, *buffer);
  const std::vector<float> out = Render(*device, 512);
  const double sides[2] = {c.leftDb, c.rightDb};
  for (int side = 0; side < 2; ++side) {
    const std::vector<float> x = Side(out, side);
    for (std::size_t i = 0; i < x.size(); ++i) {
      // NAN is equal to nothing, itself included, so the mark for silence has to be found with
      // isnan.
      if (std::isnan(sides[side])) {
        ASSERT_EQ(x[i], 0.0f) << "side " << side << " frame " << i;
      } else {
        // Volume and pan add up in decibels: with pan 2500 the left side is at -6 - 25 = -31 dB
        // and the right stays at -6 dB.
        ASSERT_NEAR(Db(x[i] / 0.5), -6.0 + sides[side], 0.01) << "side " << side << " frame " << i;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, RenderPan,
                         ::testing::Values(PanCase{0, 0.0, 0.0}, PanCase{-3000, 0.0, -30.0},
                                           PanCase{2500, -25.0, 0.0}, PanCase{-1, 0.0, -0.01},
                                           PanCase{9999, -99.99, 0.0}, PanCase{-10000, 0.0, NAN},
                                           PanCase{10000, NAN, 0.0}));

TEST(RenderPanMono, MonoSourceGoesToBothSides) {
  auto device = Offline(kDeviceRate);
  const std::vector<int16_t> samples(4800, 8192);
  soundtest::BufferPtr buffer =
      Filled(*device, Format(WAVE_FORMAT_PCM, 16, 1, kDeviceRate), soundtest::Pcm16(samples));
  soundtest::PlayPastFadeIn(*device, *buffer);
  const std::vector<float> out = Render(*device, 256);
  // 8192 / 32768 is 0.25, and both sides get all of it: a mono source in the centre is not
  // lowered. The source runs at the device's rate, so the comparison can be exact.
  for (float v : out) ASSERT_EQ(v, 0.25f);
}

// ---- Changes while playing ramp over one period -------------------------------------------------

struct RampCase {
  const char* name;
  int32_t volume;
  int32_t pan;
  double leftGain;  // gains reached after the ramp
  double rightGain;
};

class RenderRamp : public ::testing::TestWithParam<RampCase> {};

TEST_P(RenderRamp, ChangeReachesTheSoundWithinOnePeriodWithoutAStep) {
  const RampCase& c = GetParam();
  const uint32_t period = 256;
  auto device = Offline(kDeviceRate);
  soundtest::BufferPtr buffer = ConstantBuffer(*device, 16384, 16384);
  buffer->Play(0, 0, DSBPLAY_LOOPING);
  // This first period has to take up the whole fade-in, because the ramp below is expected to
  // start from the full 0.5.
  Render(*device, period, period);
  buffer->SetVolume(c.volume);
  buffer->SetPan(c.pan);
  const std::vector<float> ramp = Render(*device, period, period);
  const std::vector<float> after = Render(*device, period, period);
  const double gains[2] = {c.leftGain, c.rightGain};
  for (int side = 0; side < 2; ++side) {
    const std::vector<float> x = Side(ramp, side);
    const double from = 0.5;
    // Where a side does not change, as on the left of PanLeft, the allowed step falls to the 1e-7
    // that covers rounding.
    const double to = 0.5 * gains[side];
    // No jump larger than a linear ramp across the period allows.
    EXPECT_LE(soundtest::MaxStep(x), std::fabs(to - from) / period * 1.01 + 1e-7) << side;
    // The first frame has already moved by one step and the last one stands on the target. For
    // VolumeDown the step is (0.05 - 0.5) / 256, about -0.00176, so the period runs from 0.49824
    // to 0.05.
    EXPECT_NEAR(x.front(), from + (to - from) / period, 1e-6) << side;
    EXPECT_NEAR(x.back(), to, 1e-6) << side;
    for (float v : Side(after, side)) ASSERT_NEAR(v, to, 1e-6) << side;
  }
}

// The gains follow from volume and pan together: PanRightAndDown leaves -600 - 1000 = -1600 on the
// left, a gain of about 0.158, and -600 on the right, about 0.501.
INSTANTIATE_TEST_SUITE_P(
    Table, RenderRamp,
    ::testing::Values(RampCase{"VolumeDown", -2000, 0, 0.1, 0.1},
                      RampCase{"VolumeToSilence", -10000, 0, 0.0, 0.0},
                      RampCase{"PanLeft", 0, -10000, 1.0, 0.0},
                      RampCase{"PanRightAndDown", -600, 1000, std::pow(10.0, -1600 / 2000.0),
                               std::pow(10.0, -600 / 2000.0)}),
    [](const ::testing::TestParamInfo<RampCase>& p) { return std::string(p.param.name); });

TEST(RenderRampRate, RateChangeReachesTheSoundWithinOnePeriod) {
  auto device = Offline(kDeviceRate);
  soundtest::BufferPtr buffer = CounterBuffer(*device, 20000);
  buffer->Play(0, 0, DSBPLAY_LOOPING);
  Render(*device, 256, 256);
  // Unlike a gain, the new rate does not glide: the full step of two source frames applies at
  // once. The frames read lie far from the loop point, where the counter would fall from 19999 to
  // 0.
  buffer->SetFrequency(kDeviceRate * 2);
  const std::vector<float> out = Render(*device, 256, 256);
  // The counter now moves by two per frame from the first frame of the next period.
  EXPECT_EQ(CounterAt(out, 0), 256);
  EXPECT_EQ(CounterAt(out, 1), 258);
  EXPECT_EQ(CounterAt(out, 100), 456);
}

// ---- Positions ----------------------------------------------------------------------------------

TEST(RenderPosition, PlayStartsAtTheStartAndStopKeepsTheFrame) {
  const uint32_t fade = soundtest::FadeFrames();
  auto device = Offline(kDeviceRate);
  soundtest::BufferPtr buffer = CounterBuffer(*device, 20000);
  ASSERT_EQ(buffer->SetCurrentPosition(0), DS_OK);
  ASSERT_EQ(buffer->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
  std::vector<float> out = Render(*device, 1000, 250);
  // Fading in from silence, then the counter itself.
  for (std::size_t i = 0; i < fade; ++i) ASSERT_LE(CounterAt(out, i), static_cast<int>(i)) << i;
  // From here the fade is over. The fade-in plays the sound from its start instead of delaying it,
  // so output frame i holds source frame i.
  for (std::size_t i = fade; i < 1000; ++i) ASSERT_EQ(CounterAt(out, i), static_cast<int>(i));

  // Stopped at once as far as the buffer goes: status and position; the sound fades out.
  buffer->Stop();
  uint32_t status = 1;
  buffer->GetStatus(&status);
  EXPECT_EQ(status, 0u);
  uint32_t play = 0;
  buffer->GetCurrentPosition(&play, nullptr);
  // Positions are in bytes and a mono 16-bit frame has two, so 1000 frames are reported as 2000.
  EXPECT_EQ(play, 1000u * 2);
  out = Render(*device, 500);
  EXPECT_GT(soundtest::MaxAbs(soundtest::Frames(out, 0, fade)), 0.0f);
  // What is heard after Stop is a tail that ends in exact zeros, and it must not move the
  // position: the value read next is still 2000.
  EXPECT_EQ(soundtest::MaxAbs(soundtest::Frames(out, fade, 500 - fade)), 0.0f);
  buffer->GetCurrentPosition(&play, nullptr);
  EXPECT_EQ(play, 1000u * 2);

  // A later play goes on from the frame where Stop was asked.
  buffer->Play(0, 0, DSBPLAY_LOOPING);
  out = Render(*device, fade + 10);
  // The frames of the fade-in count as played, so frame i holds 1000 + i. The tail rendered after
  // Stop does not count, or the numbers would be too high.
  for (std::size_t i = fade; i < fade + 10; ++i) {
    ASSERT_EQ(CounterAt(out, i), static_cast<int>(1000 + i)) << i;
  }

  // Rewinding while playing starts it again from the start.
  buffer->SetCurrentPosition(0);
  buffer->GetCurrentPosition(&play, nullptr);
  EXPECT_EQ(play, 0u);
  out = Render(*device, fade + 10);
  for (std::size_t i = fade; i < fade + 10; ++i) ASSERT_EQ(CounterAt(out, i), static_cast<int>(i));
  buffer->GetCurrentPosition(&play, nullptr);
  // After the rewind the position counts from 0 again and includes the fade-in.
  EXPECT_EQ(play, (fade + 10) * 2);
}

TEST(RenderPosition, StopAtAFractionalPositionResumesAtTheSameFraction) {
  const uint32_t fade = soundtest::FadeFrames();
  // The uninterrupted run comes first, on a device of its own, so that nothing carries over to the
  // run that is paused.
  std::vector<float> straight;
  {
    auto device = Offline(kDeviceRate);
    soundtest::BufferPtr reference = CounterBuffer(*device, 20000);
    ASSERT_EQ(reference->SetFrequency(31111), DS_OK);
    reference->Play(0, 0, DSBPLAY_LOOPING);
    straight = Render(*device, 900, 300);
  }
  auto device = Offline(kDeviceRate);
  soundtest::BufferPtr paused = CounterBuffer(*device, 20000);
  // After 300 output frames the source position is 300 * 31111 / 48000 = 194.44375. If Stop kept
  // only the whole frame, everything after the pause would be 0.44375 frames early and the exact
  // comparison would fail.
  paused->SetFrequency(31111);
  paused->Play(0, 0, DSBPLAY_LOOPING);
  Render(*device, 300, 300);
  paused->Stop();
  // Time passes while stopped. The number of frames rendered here must make no difference to the
  // place where play resumes.
  Render(*device, 777);
  paused->Play(0, 0, DSBPLAY_LOOPING);
  const std::vector<float> rest = Render(*device, 600, 300);
  // Once faded in, the resumed sound is the uninterrupted one, sample for sample.
  for (std::size_t i = 2 * fade; i < rest.size(); ++i) {
    // The index counts floats, two for each frame, so the 300 frames played before the pause are
    // skipped as 600 values.
    ASSERT_EQ(rest[i], straight[2 * 300 + i]) << i;
  }
}

// ---- Loops --------------------------------------------------------------------------------------

class RenderLoop : public ::testing::TestWithParam<uint32_t> {};

TEST_P(RenderLoop, LoopPointIsSeamlessAtEveryRate) {
  const uint32_t rate = GetParam();
  auto device = Offline(kDeviceRate);
  // 3 periods of 100 frames: short, so that the loop point comes often; it falls on the cosine's
  // peak, where a gap or a zero read past the end shows most.
  const WaveFormatEx format = Format(WAVE_FORMAT_PCM, 16, 1, 44100);
  soundtest::BufferPtr buffer =
      Filled(*device, format, soundtest::Pcm16(soundtest::Cosine16(100.0, 300, 0.9)));
  buffer->SetFrequency(rate);
  soundtest::PlayPastFadeIn(*device, *buffer);
  // Odd period sizes put the loop point anywhere within a period.
  const std::vector<float> left = Side(Render(*device, 20000, 97), 0);
  const double f = rate / 100.0;
  // A sine of amplitude A and frequency f changes by at most A * 2 * pi * f per second, divided
  // here among the device's frames. At rate 44100 that is 0.9 * 2 * pi * 441 / 48000, about 0.052
  // a frame. A click at the loop point would exceed it.
  const double allowed = 0.9 * 2.0 * M_PI * f / kDeviceRate;
  EXPECT_LE(soundtest::MaxStep(left), allowed * 1.02) << "rate " << rate;
  // The peak rules out the opposite failure, a loop that is smooth only because the sound was lost
  // or weakened.
  EXPECT_NEAR(soundtest::MaxAbs(left), 0.9, 0.01);
}

INSTANTIATE_TEST_SUITE_P(Table, RenderLoop,
                         ::testing::Values(1000u, 22050u, 44100u, 48000u, 70001u, 96000u));

TEST(RenderLoopTiny, OneFrameBufferLoopsOnItsOwnFrame) {
  auto device = Offline(kDeviceRate);
  soundtest::BufferPtr buffer = ConstantBuffer(*device, 12000, -12000, 1);
  // Each output frame moves on by 199999 / 48000, about 4.17 source frames, so the read position
  // wraps several times for a single frame of output.
  buffer->SetFrequency(199999);
  soundtest::PlayPastFadeIn(*device, *buffer);
  const std::vector<float> out = Render(*device, 1000);
  // The longest filter's taps all read the one frame; their sum is 1 to within float rounding.
  for (std::size_t i = 0; i < out.size(); i += 2) {
    ASSERT_NEAR(out[i], 12000.0f / 32768.0f, 4e-6) << i;
    ASSERT_NEAR(out[i + 1], -12000.0f / 32768.0f, 4e-6) << i;
  }
}

// ---- Formats ------------------------------------------------------------------------------------

struct RoundTripCase {
  const char* name;
  uint16_t tag;
  uint16_t bits;
  uint16_t channels;
};

// The bytes of sample value v (on the -1..1 scale, exact in every format) and the value itself.
void AppendSample(std::vector<uint8_t>& out, const RoundTripCase& c, int step, float* value) {
  // Steps of 1/64 are exact in every format, 8-bit included.
  const float v = static_cast<float>(step) / 64.0f;
  *value = v;
  if (c.tag == WAVE_FORMAT_IEEE_FLOAT) {
    uint8_t b[4];
    std::memcpy(b, &v, 4);
    out.insert(out.end(), b, b + 4);
    return;
  }
  const int64_t full = int64_t{1} << (c.bits - 1);
  int64_t q =
      static_cast<int64_t>(std::llround(static_cast<double>(v) * static_cast<double>(full)));
  if (c.bits == 8) q += 128;  // unsigned, centred on 128
  for (int i = 0; i < c.bits / 8; ++i) out.push_back(static_cast<uint8_t>(q >> (8 * i)));
}

class RenderFormats : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(RenderFormats, LockedRampComesOutSampleForSampleAtTheDeviceRate) {
  const RoundTripCase& c = GetParam();
  auto device = Offline(kDeviceRate);
  const uint32_t frames = 300;
  std::vector<uint8_t> bytes;
  std::vector<float> expectedLeft, expectedRight;
  for (uint32_t i = 0; i < frames; ++i) {
    float v = 0.0f;
    // A ramp that wraps within -1..1, the right side mirrored.
    const int step = static_cast<int>(i % 127) - 63;
    AppendSample(bytes, c, step, &v);
    expectedLeft.push_back(v);
    if (c.channels == 2) {
      // The right side is negated and halved, in whole steps so that it stays exact: step -63
      // becomes 31. As the sides differ, swapped channels would be noticed.
      AppendSample(bytes, c, -step / 2, &v);
    }
    // For a mono buffer v still holds the left value, so both outputs are expected to carry the
    // same sample.
    expectedRight.push_back(v);
  }
  soundtest::BufferPtr buffer =
      Filled(*device, Format(c.tag, c.bits, c.channels, kDeviceRate), bytes);
  ASSERT_NE(buffer, nullptr);
  soundtest::PlayPastFadeIn(*device, *buffer);
  const uint32_t from = soundtest::FadeFrames();
  const std::vector<float> out = Render(*device, frames * 2);
  // Play has already passed the fade-in, so the first frame seen is the source frame of that
  // number. The 600 frames are two full turns of the loop, and each has to match exactly.
  for (uint32_t i = 0; i < frames * 2; ++i) {
    ASSERT_EQ(out[2 * i], expectedLeft[(from + i) % frames]) << "left frame " << i;
    ASSERT_EQ(out[2 * i + 1], expectedRight[(from + i) % frames]) << "right frame " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, RenderFormats,
    ::testing::Values(RoundTripCase{"U8Mono", 1, 8, 1}, RoundTripCase{"U8Stereo", 1, 8, 2},
                      RoundTripCase{"S16Mono", 1, 16, 1}, RoundTripCase{"S16Stereo", 1, 16, 2},
                      RoundTripCase{"S24Mono", 1, 24, 1}, RoundTripCase{"S24Stereo", 1, 24, 2},
                      RoundTripCase{"S32Mono", 1, 32, 1}, RoundTripCase{"S32Stereo", 1, 32, 2},
                      RoundTripCase{"FloatMono", 3, 32, 1}, RoundTripCase{"FloatStereo", 3, 32, 2}),
    [](const ::testing::TestParamInfo<RoundTripCase>& p) { return std::string(p.param.name); });

TEST(RenderFormatsFloat, NonFiniteSamplesArePlayedAsSilence) {
  auto device = Offline(kDeviceRate);
  const float samples[4] = {0.25f, NAN, INFINITY, 0.25f};
  std::vector<uint8_t> bytes(sizeof samples);
  std::memcpy(bytes.data(), samples, sizeof samples);
  soundtest::BufferPtr buffer =
      Filled(*device, Format(WAVE_FORMAT_IEEE_FLOAT, 32, 1, kDeviceRate), bytes);
  soundtest::PlayPastFadeIn(*device, *buffer);
  const std::vector<float> out = Render(*device, 8);
  // The two bad samples become 0 and their neighbours are untouched. With equal rates one output
  // frame depends on one source frame, and the eight frames rendered are two turns of the
  // four-frame loop.
  const float expected[4] = {0.25f, 0.0f, 0.0f, 0.25f};
  const uint32_t from = soundtest::FadeFrames();
  for (std::size_t i = 0; i < 8; ++i) ASSERT_EQ(out[2 * i], expected[(from + i) % 4]) << i;
}

// ---- Output level and peaks ---------------------------------------------------------------------

TEST(RenderOutput, LevelScalesTheMixAfterARampAndPeaksFollowIt) {
  auto device = Offline(kDeviceRate);
  OutputTap& tap = device->Port().Output();
  soundtest::BufferPtr buffer = ConstantBuffer(*device, 16384, -8192);
  buffer->Play(0, 0, DSBPLAY_LOOPING);
  Render(*device, 256, 256);
  int32_t left = -1, right = -1;
  tap.TakePeak(&left, &right);
  EXPECT_EQ(left, 16384);
  EXPECT_EQ(right, 8192);
  // Taken: nothing new since.
  tap.TakePeak(&left, &right);
  EXPECT_EQ(left, 0);
  EXPECT_EQ(right, 0);

  tap.SetOutputLevel(32768);
  EXPECT_EQ(tap.OutputLevel(), 32768);
  const std::vector<float> ramp = Side(Render(*device, 256, 256), 0);
  const float target = 0.5f * 32768.0f / 65535.0f;
  EXPECT_LE(soundtest::MaxStep(ramp), (0.5f - target) / 256.0f * 1.01f);
  EXPECT_NEAR(ramp.back(), target, 1e-6);
  tap.TakePeak(&left, &right);
  EXPECT_NEAR(left, 16384, 64);  // the ramp's first frame

  const std::vector<float> after = Render(*device, 256, 256);
  for (std::size_t i = 0; i < after.size(); i += 2) ASSERT_NEAR(after[i], target, 1e-6);
  tap.TakePeak(&left, &right);
  EXPECT_EQ(left, std::lround(target * 32768.0f));
  EXPECT_EQ(right, std::lround(target / 2 * 32768.0f));

  tap.SetOutputLevel(0);
  Render(*device, 256, 256);
  const std::vector<float> silent = Render(*device, 256, 256);
  tap.TakePeak(&left, &right);
  for (float v : silent) ASSERT_EQ(v, 0.0f);
}

TEST(RenderOutput, MixIsClippedAndPeaksTopAtFullScale) {
  auto device = Offline(kDeviceRate);
  soundtest::BufferPtr a = ConstantBuffer(*device, 24000, -24000);
  soundtest::BufferPtr b = ConstantBuffer(*device, 24000, -24000);
  a->Play(0, 0, DSBPLAY_LOOPING);
  b->Play(0, 0, DSBPLAY_LOOPING);
  Render(*device, soundtest::FadeFrames());
  device->Port().Output().TakePeak(nullptr, nullptr);
  const std::vector<float> out = Render(*device, 256);
  for (std::size_t i = 0; i < out.size(); i += 2) {
    ASSERT_EQ(out[i], 1.0f);
    ASSERT_EQ(out[i + 1], -1.0f);
  }
  int32_t left = 0, right = 0;
  device->Port().Output().TakePeak(&left, &right);
  EXPECT_EQ(left, 32768);
  EXPECT_EQ(right, 32768);
}

// ---- Transport without clicks ------------------------------------------------------------------

// A loop with a few harmonics (441 Hz and its 2nd and 3rd at 44100 Hz, whole periods).
std::vector<int16_t> HarmonicLoop() {
  // 44100 frames hold 441 whole periods of 100, so the loop point adds no step of its own.
  std::vector<int16_t> out(44100);
  for (uint32_t i = 0; i < out.size(); ++i) {
    const double t = 2.0 * M_PI * i / 100.0;
    // The three amplitudes add up to 0.75, so the sum cannot leave the 16-bit range whatever the
    // phases.
    out[i] = static_cast<int16_t>(
        std::lround(32767.0 * (0.45 * std::sin(t + 0.3) + 0.2 * std::sin(2 * t + 1.1) +
                               0.1 * std::sin(3 * t + 2.0))));
  }
  return out;
}

// What is done to a buffer that is playing. The switch in the test below turns each value into the
// calls it stands for.
enum class Action { PlayWhilePlaying, Pause, PauseAndResume, LoadOverIt, CloseWindow };

struct TransportCase {
  const char* name;
  Action action;
  bool fallsSilent;  // nothing left of the loop 5 ms after the action
};

class RenderTransport : public ::testing::TestWithParam<TransportCase> {};

TEST_P(RenderTransport, NoStepLargerThanTheLoopsOwn) {
  const TransportCase& c = GetParam();
  const WaveFormatEx format = Format(WAVE_FORMAT_PCM, 16, 1, 44100);
  const std::vector<uint8_t> loop = soundtest::Pcm16(HarmonicLoop());
  float own = 0.0f;
  {
    auto device = Offline(kDeviceRate);
    soundtest::BufferPtr buffer = Filled(*device, format, loop);
    soundtest::PlayPastFadeIn(*device, *buffer);
    // The largest step of the undisturbed loop, taken over one second, is the yardstick for all
    // the actions below.
    own = soundtest::MaxStep(Side(Render(*device, kDeviceRate), 0));
  }
  // Guards the yardstick: if the loop were silent or nearly so, the comparisons would mean little.
  ASSERT_GT(own, 0.05f);
  const uint32_t fiveMs = kDeviceRate / 200;
  // The action at a few places of the wave.
  for (uint32_t offset : {0u, 13u, 37u, 59u, 83u, 111u, 137u, 160u, 199u}) {
    auto device = Offline(kDeviceRate);
    soundtest::BufferPtr buffer = Filled(*device, format, loop);
    soundtest::PlayPastFadeIn(*device, *buffer);
    // The sound before the action is kept in front of what follows, so that the step across the
    // action itself is measured too. The offset moves the action to another point of the wave.
    std::vector<float> out = Render(*device, 1000 + offset);
    switch (c.action) {
      case Action::PlayWhilePlaying:  // PLAY: rewind, then the looped play
        // Two calls in a row on a running buffer: neither the jump to the start nor the second
        // Play may be heard as a step.
        buffer->SetCurrentPosition(0);
        buffer->Play(0, 0, DSBPLAY_LOOPING);
        break;
      case Action::Pause:
        buffer->Stop();
        break;
      case Action::PauseAndResume: {
        buffer->Stop();
        const std::vector<float> gap = Render(*device, 100);
        // The gap is kept as well, so the fade-out, the resumption and the joins between them all
        // fall under the same limit.
        out.insert(out.end(), gap.begin(), gap.end());
        buffer->Play(0, 0, DSBPLAY_LOOPING);
        break;
      }
      case Action::LoadOverIt: {  // the old buffer is released and a new, stopped one made
        // The handle is emptied before the new buffer is made. The released buffer still has to
        // fade out although its owner has let go, and the new one stays silent because nobody
        // plays it.
        buffer.Reset();
        buffer = Filled(*device, format, soundtest::Pcm16(soundtest::Cosine16(50.0, 4410, 0.9)));
        break;
      }
      case Action::CloseWindow:
        buffer.Reset();
        break;
    }
    const std::vector<float> after = Render(*device, 2000);
    out.insert(out.end(), after.begin(), after.end());
    for (int side = 0; side < 2; ++side) {
      // The margin covers float rounding only; a change of gain may not make a step larger than
      // the loop's own.
      EXPECT_LE(soundtest::MaxStep(Side(out, side)), own * 1.0001f)
          << c.name << " offset " << offset << " side " << side;
    }
    if (c.fallsSilent) {
      // Five milliseconds are 48000 / 200 = 240 frames; after them the output has to be exactly
      // zero.
      EXPECT_EQ(soundtest::MaxAbs(soundtest::Frames(after, fiveMs, 2000 - fiveMs)), 0.0f)
          << c.name << " offset " << offset;
      // Ten frames are examined because a single one might fall where the wave crosses zero.
      EXPECT_GT(soundtest::MaxAbs(soundtest::Frames(after, 0, 10)), 0.0f) << "faded, not cut";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, RenderTransport,
    ::testing::Values(TransportCase{"PlayWhilePlaying", Action::PlayWhilePlaying, false},
                      TransportCase{"Pause", Action::Pause, true},
                      TransportCase{"PauseAndResume", Action::PauseAndResume, false},
                      TransportCase{"LoadOverIt", Action::LoadOverIt, true},
                      TransportCase{"CloseWindow", Action::CloseWindow, true}),
    [](const ::testing::TestParamInfo<TransportCase>& p) { return std::string(p.param.name); });

// A start and a stop fade along the raised cosine, each frame within 0.25 % of full scale of it,
// whatever the periods cut the fade into: a constant sample shows the envelope itself.
TEST(RenderFade, StartAndStopFollowTheRaisedCosine) {
  constexpr float kLevel = 0.5f;  // the sample's constant value
  for (uint32_t period : {64u, 100u, 128u, 256u}) {
    SCOPED_TRACE(period);
    auto device = Offline(kDeviceRate);
    soundtest::BufferPtr buffer = ConstantBuffer(*device, 16384, 16384);
    const uint32_t fade = detail::FadeFrames(kDeviceRate);
    buffer->Play(0, 0, DSBPLAY_LOOPING);
    const std::vector<float> in = Side(Render(*device, fade + 50, period), 0);
    Render(*device, 1000, period);
    buffer->Stop();
    const std::vector<float> out = Side(Render(*device, fade + 50, period), 0);
    float worstIn = 0.0f;
    float worstOut = 0.0f;
    for (uint32_t k = 0; k < fade + 50; ++k) {
      const float shape = detail::RaisedCosine(static_cast<float>(k + 1) / fade);
      worstIn = std::max(worstIn, std::fabs(in[k] - kLevel * shape));
      worstOut = std::max(worstOut, std::fabs(out[k] - kLevel * (1.0f - shape)));
    }
    EXPECT_LT(worstIn, 0.0025f) << "the fade-in strays from its shape";
    EXPECT_LT(worstOut, 0.0025f) << "the fade-out strays from its shape";
  }
}

// Without any fade the same actions would step by far more than the loop does: the check above
// can fail.
TEST(RenderTransportCut, StartingAtAPeakWithoutAFadeWouldStep) {
  const std::vector<int16_t> loop = HarmonicLoop();
  float own = 0.0f;
  float largest = 0.0f;
  for (std::size_t i = 1; i < loop.size(); ++i) {
    // The difference of two 16-bit samples is taken as an int, so it cannot overflow.
    own = std::max(own, std::fabs(static_cast<float>(loop[i] - loop[i - 1])));
    largest = std::max(largest, std::fabs(static_cast<float>(loop[i])));
  }
  // Starting or cutting at the peak without a fade is a jump between 0 and that peak, more than
  // four times the largest step of the loop, so the limit used above would catch it.
  EXPECT_GT(largest, 4.0f * own);
}

// ---- The inner loops agree ---------------------------------------------------------------------

// Every vector set against the portable loops, for every format and channel count, both
// resamplers and rates that make the filter shorter than, as long as and longer than the
// unstretched one.
struct SampleLayout {
  const char* name;
  uint16_t tag;
  uint16_t bits;
};

const SampleLayout kLayouts[] = {
    {"U8", WAVE_FORMAT_PCM, 8},   {"S16", WAVE_FORMAT_PCM, 16},        {"S24", WAVE_FORMAT_PCM, 24},
    {"S32", WAVE_FORMAT_PCM, 32}, {"F32", WAVE_FORMAT_IEEE_FLOAT, 32},
};

// One combination to be rendered by each path. The source is stored at 44100 Hz, and the rate here
// is the playback frequency set on it.
struct KernelCase {
  SampleLayout layout;
  uint16_t channels;
  uint32_t rate;
  detail::Resampling resampling;
};

// Builds names such as S16Stereo48000Cubic. Test names must be unique and free of spaces, so each
// member that varies has its part in the name.
std::string KernelCaseName(const ::testing::TestParamInfo<KernelCase>& p) {
  const KernelCase& c = p.param;
  return std::string(c.layout.name) + (c.channels == 1 ? "Mono" : "Stereo") +
         std::to_string(c.rate) +
         (c.resampling == detail::Resampling::Cubic ? "Cubic" : "BandLimited");
}

std::vector<KernelCase> KernelCases() {
  std::vector<KernelCase> cases;
  for (const SampleLayout& layout : kLayouts) {
    for (uint16_t channels : {uint16_t{1}, uint16_t{2}}) {
      // 92640 Hz, a step of 1.93: the cubic's groups read just under or just over the span its
      // windowed loads cover, so a stretch takes both ways.
      for (uint32_t rate : {100u, 22050u, 48000u, 88200u, 92640u, 123456u, 200000u}) {
        for (detail::Resampling r : {detail::Resampling::BandLimited, detail::Resampling::Cubic}) {
          cases.push_back({layout, channels, rate, r});
        }
      }
    }
  }
  return cases;
}

// Full-scale values that jump about (no two neighbours alike), stored in the layout.
std::vector<uint8_t> JumpyBytes(const SampleLayout& layout, uint32_t samples) {
  std::vector<uint8_t> bytes;
  for (uint32_t i = 0; i < samples; ++i) {
    const double v = static_cast<double>(static_cast<int>((i * 7919u) % 65536u) - 32768) / 32768.0;
    if (layout.tag == WAVE_FORMAT_IEEE_FLOAT) {
      const auto f = static_cast<float>(v);
      uint8_t b[4];
      std::memcpy(b, &f, 4);
      bytes.insert(bytes.end(), b, b + 4);
      continue;
    }
    const double full = std::ldexp(1.0, layout.bits - 1);
    int64_t q =
        std::min(static_cast<int64_t>(std::llround(v * full)), static_cast<int64_t>(full) - 1);
    if (layout.bits == 8) q += 128;  // unsigned, centred on 128
    for (int k = 0; k < layout.bits / 8; ++k) bytes.push_back(static_cast<uint8_t>(q >> (8 * k)));
  }
  return bytes;
}

class RenderSimd : public ::testing::TestWithParam<KernelCase> {};

// Renders one case from a fresh device with the given path, so two calls differ in nothing but the
// path. The path is chosen for the whole process and stays set on return; the caller has to
// restore it. Failures are recorded with EXPECT because ASSERT cannot be used in a function that
// returns a value.
std::vector<float> RenderWith(SimdPath path, const KernelCase& c) {
  EXPECT_TRUE(SetSimdPath(path));
  auto device = Offline(kDeviceRate);
  // The resampler can be chosen only on the implementation class, so the cast relies on the kit's
  // device being of that class.
  static_cast<detail::DeviceImpl*>(device.Get())->SetResampling(c.resampling);
  soundtest::BufferPtr buffer =
      Filled(*device, Format(c.layout.tag, c.layout.bits, c.channels, 44100),
             JumpyBytes(c.layout, 1001u * c.channels));
  EXPECT_NE(buffer, nullptr);
  if (buffer == nullptr) return {};
  buffer->SetFrequency(c.rate);
  buffer->SetVolume(-300);
  buffer->Play(0, 0, DSBPLAY_LOOPING);
  // Odd periods give stretches of every length, loop points within them and ramps across them.
  std::vector<float> out = Render(*device, 3000, 100);
  // Changing the pan during play makes the paths run their ramps too, now with a different period
  // length.
  buffer->SetPan(-700);
  const std::vector<float> more = Render(*device, 3000, 251);
  out.insert(out.end(), more.begin(), more.end());
  return out;
}

TEST_P(RenderSimd, FastLoopsMatchThePortableOne) {
  const KernelCase& c = GetParam();
  // The portable loops are the reference. A failed creation returns an empty result, which the
  // loudness check below is there to stop.
  const std::vector<float> portable = RenderWith(SimdPath::Portable, c);
  // The loop was heard: no comparison of silences.
  ASSERT_GT(soundtest::MaxAbs(portable), 0.1f);
  int compared = 0;
  for (SimdPath path : {SimdPath::Avx2, SimdPath::Avx512}) {
    // A path this processor lacks is passed over, since its instructions could not run here.
    if (!SimdPathSupported(path)) continue;
    const std::vector<float> fast = RenderWith(path, c);
    ASSERT_EQ(fast.size(), portable.size());
    for (std::size_t i = 0; i < fast.size(); ++i) {
      // The paths may add up in a different order, so they are held to a small difference and not
      // to equal bits.
      ASSERT_NEAR(fast[i], portable[i], 2e-6) << "sample " << i << " with " << SimdPathName(path);
    }
    ++compared;
  }
  // Goes back to the fastest path, as the choice would otherwise carry over to the tests that run
  // after this one.
  SetSimdEnabled(true);
  // With nothing compared the case is reported as skipped, so that a pass means a real comparison
  // took place.
  if (compared == 0) GTEST_SKIP() << "this processor has no fast loop";
}

INSTANTIATE_TEST_SUITE_P(Table, RenderSimd, ::testing::ValuesIn(KernelCases()), KernelCaseName);

// Every path's converters bring a buffer's last frames to float without reading a byte past them
// (the page after the frames is not mapped: a read there ends the test) and give the portable
// converter's values, for every count of frames from 1 to 40 in every format.
TEST(RenderSimdConverters, LastFramesOfABufferAreReadAloneAndAlike) {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  void* const mapped =
      mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  uint8_t* const end = static_cast<uint8_t*>(mapped) + page;
  ASSERT_EQ(mprotect(end, page, PROT_NONE), 0);
  int compared = 0;
  for (uint32_t kind = 0; kind < detail::kSampleKinds; ++kind) {
    const SampleLayout& layout = kLayouts[kind];
    for (uint8_t channels : {uint8_t{1}, uint8_t{2}}) {
      for (uint32_t frames = 1; frames <= 40; ++frames) {
        const std::vector<uint8_t> bytes = JumpyBytes(layout, frames * channels);
        // The portable converter reads its copy from inside an ordinary allocation.
        std::vector<uint8_t> copy(bytes.size() + 8);
        std::copy(bytes.begin(), bytes.end(), copy.begin() + 4);
        std::vector<float> wantLeft(frames), wantRight(frames);
        detail::KernelsFor(static_cast<detail::SampleKind>(kind), channels, SimdPath::Portable)
            .load(copy.data() + 4, frames, wantLeft.data(),
                  channels == 2 ? wantRight.data() : nullptr);
        uint8_t* const at = end - bytes.size();
        std::copy(bytes.begin(), bytes.end(), at);
        for (SimdPath path : {SimdPath::Portable, SimdPath::Avx2, SimdPath::Avx512}) {
          if (!SimdPathSupported(path)) continue;
          std::vector<float> left(frames + 16, 9.0f), right(frames + 16, 9.0f);
          detail::KernelsFor(static_cast<detail::SampleKind>(kind), channels, path)
              .load(at, frames, left.data(), channels == 2 ? right.data() : nullptr);
          for (uint32_t i = 0; i < frames; ++i) {
            ASSERT_EQ(left[i], wantLeft[i]) << layout.name << " frame " << i << " of " << frames
                                            << " with " << SimdPathName(path);
            if (channels == 2) {
              ASSERT_EQ(right[i], wantRight[i]) << layout.name << " right frame " << i << " of "
                                                << frames << " with " << SimdPathName(path);
            }
          }
          // Nothing written past the frames asked for.
          ASSERT_EQ(left[frames], 9.0f) << layout.name << " with " << SimdPathName(path);
          ASSERT_EQ(right[frames], 9.0f) << layout.name << " with " << SimdPathName(path);
          ++compared;
        }
      }
    }
  }
  munmap(mapped, 2 * page);
  EXPECT_GE(compared, static_cast<int>(detail::kSampleKinds) * 2 * 40);
}

TEST(RenderSimdChoice, PortableLoopCanBeForcedAndFastestComesBack) {
  SetSimdEnabled(false);
  EXPECT_EQ(ActiveSimdPath(), SimdPath::Portable);
  EXPECT_FALSE(SimdEnabled());
  SetSimdEnabled(true);
  // Repeats the expected order of preference: AVX-512 if supported, then AVX2, then the portable
  // loops, which are there on every processor.
  const SimdPath fastest = SimdPathSupported(SimdPath::Avx512) ? SimdPath::Avx512
                           : SimdPathSupported(SimdPath::Avx2) ? SimdPath::Avx2
                                                               : SimdPath::Portable;
  EXPECT_EQ(ActiveSimdPath(), fastest);
  EXPECT_TRUE(SimdPathSupported(SimdPath::Portable));
  EXPECT_STREQ(SimdPathName(SimdPath::Portable), "portable");
  EXPECT_STREQ(SimdPathName(SimdPath::Avx2), "avx2");
  EXPECT_STREQ(SimdPathName(SimdPath::Avx512), "avx512");
}

}  // namespace
