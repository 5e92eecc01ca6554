#pragma once

#include <cstdint>

#include "sound/surface/SoundBuffer.h"
#include "sound/surface/SoundDevice.h"

namespace bench {

// A sound buffer of one second of a 1 kHz sine in 16-bit stereo at `rate` (a whole number of
// periods: it loops without a seam), at `amplitude` of full scale, starting `phase` radians into
// the sine. None when the device does not make it.
sound::SoundBuffer* MakeToneLoop(sound::SoundDevice* device, uint32_t rate, double amplitude,
                                 double phase = 0.0);

}  // namespace bench
