#pragma once

// The gain law: a buffer's volume and pan, in hundredths of a decibel, as the linear gains of its
// two channels.
//
// Thread rule: pure functions of their arguments, with no state; the UI thread calls them when a
// volume or pan is asked, and the mixer only ever sees the gains they give.

#include <cstdint>

namespace sound::detail {

// The gain of a volume: 10^(level / 2000); DSBVOLUME_MIN and below are exact silence.
float VolumeGain(int32_t level);
// The gain of the side that a pan value lowers: |pan| hundredths of a dB, nothing at the ends.
float PanGain(int32_t magnitude);
// Both channels: the volume's gain, with the side the pan lowers lowered further.
void ChannelGains(int32_t volume, int32_t pan, float* left, float* right);

}  // namespace sound::detail
