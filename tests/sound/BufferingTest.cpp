// How the output judges its buffer: how far it grows, and which of the server's requests say it
// nearly ran out. The requests are those the servers make: PulseAudio asks for a period or two
// at a time out of a buffer of a few periods; PipeWire asks for one whole graph quantum each
// cycle and keeps little more than a quantum queued.
#include <gtest/gtest.h>

#include "sound/output/Output.h"

namespace {

using sound::detail::Buffering;

TEST(Buffering, NearMissIsARequestForNearlyAllTheBufferBeyondTheServersUsualDraw) {
  struct Case {
    const char* what;
    uint32_t requested, queued, usualDraw;
    bool nearMiss;
  };
  const Case cases[] = {
      {"PulseAudio, a period of a 768-frame buffer", 256, 768, 256, false},
      {"PulseAudio, two periods: a period left", 512, 768, 256, true},
      {"PulseAudio, 510 frames: 258 left, more than a period", 510, 768, 256, false},
      {"PulseAudio, the whole buffer", 768, 768, 256, true},
      {"PulseAudio, a quarter of 4096 left", 3072, 4096, 256, true},
      {"PulseAudio, a third of 4096 left", 2731, 4096, 256, false},
      {"PipeWire, its quantum of a 1280-frame buffer: the next draw is a cycle away", 1024, 1280,
       1024, false},
      {"PipeWire, more than its quantum of 1280 frames", 1280, 1280, 1024, true},
      {"PipeWire, a quantum of 2304 frames", 1024, 2304, 1024, false},
      {"PipeWire, two quanta of 2304 frames", 2048, 2304, 1024, true},
      {"no buffer granted yet", 1024, 0, 256, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Buffering::NearMiss(c.requested, c.queued, c.usualDraw), c.nearMiss) << c.what;
  }
}

TEST(Buffering, GrowthDoublesUpToTheCeilingAndStaysThere) {
  const uint32_t ceiling = Buffering::CeilingFrames(48000);
  EXPECT_EQ(ceiling % Buffering::kPeriodFrames, 0u);
  EXPECT_LE(ceiling, 48000u * Buffering::kCeilingMs / 1000);
  EXPECT_GT(ceiling, 48000u * Buffering::kCeilingMs / 1000 - Buffering::kPeriodFrames);
  EXPECT_EQ(Buffering::Grown(1024, 48000), 2048u);
  EXPECT_EQ(Buffering::Grown(8192, 48000), ceiling);
  EXPECT_EQ(Buffering::Grown(ceiling, 48000), ceiling);
  // At a low rate the ceiling is never below the start.
  EXPECT_GE(Buffering::CeilingFrames(8000), Buffering::kStartFrames);
}

}  // namespace
