/*
 * Turns hundredths of a decibel into linear factors: the volume's scales both channels, the pan's
 * only the side it lowers.
 */
#include "sound/surface/GainLaw.h"

#include <cmath>

#include "sound/DirectSoundTypes.h"

namespace sound::detail {

float VolumeGain(int32_t level) {
  if (level <= DSBVOLUME_MIN) return 0.0f;
  return static_cast<float>(std::pow(10.0, level / 2000.0));
}

float PanGain(int32_t magnitude) {
  if (magnitude >= DSBPAN_RIGHT) return 0.0f;
  // A magnitude of 2000 (20 dB) gives 10^-1, a gain of 0.1.
  return static_cast<float>(std::pow(10.0, -magnitude / 2000.0));
}

void ChannelGains(int32_t volume, int32_t pan, float* left, float* right) {
  const float gain = VolumeGain(volume);
  *left = pan > 0 ? gain * PanGain(pan) : gain;
  *right = pan < 0 ? gain * PanGain(-pan) : gain;
}

}  // namespace sound::detail
