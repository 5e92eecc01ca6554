#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// The test sound server started by scripts/with-sound-server.sh: a PulseAudio daemon whose
// default sink is a null sink named by $LARKSPIN_TEST_SINK. Empty when no such server runs.
std::string TestSinkName();

// Records what the test sink plays, from its monitor source, for the given time: interleaved
// stereo 16-bit samples at 48000 Hz (parec). Empty when the recording could not be made.
std::vector<int16_t> CaptureTestSink(double seconds);

// One channel (0 left, 1 right) of interleaved stereo 16-bit samples, as floats in -1..1.
std::vector<float> Channel(const std::vector<int16_t>& interleavedStereo, int channel);

}  // namespace testsupport
