#pragma once

#include <cstdint>

namespace sound {

// Results of the sound layer's operations, in the manner of HRESULT: 0 is success.
using HResult = int32_t;
inline constexpr HResult DS_OK = 0;
inline constexpr HResult DSERR_INVALIDPARAM = -2147024809;    // 0x80070057
inline constexpr HResult DSERR_INVALIDCALL = -2005401550;     // 0x88780032
inline constexpr HResult DSERR_BADFORMAT = -2005401500;       // 0x88780064
inline constexpr HResult DSERR_OUTOFMEMORY = -2147024882;     // 0x8007000E
inline constexpr HResult DSERR_CONTROLUNAVAIL = -2005401570;  // 0x8878001E

inline constexpr uint32_t DSSCL_EXCLUSIVE = 3;

// Buffer description flags.
inline constexpr uint32_t DSBCAPS_PRIMARYBUFFER = 0x1;
inline constexpr uint32_t DSBCAPS_STATIC = 0x2;
inline constexpr uint32_t DSBCAPS_CTRLFREQUENCY = 0x20;
inline constexpr uint32_t DSBCAPS_CTRLPAN = 0x40;
inline constexpr uint32_t DSBCAPS_CTRLVOLUME = 0x80;
inline constexpr uint32_t DSBCAPS_STICKYFOCUS = 0x4000;
inline constexpr uint32_t DSBCAPS_GLOBALFOCUS = 0x8000;

inline constexpr uint32_t DSBPLAY_LOOPING = 1;

inline constexpr uint32_t DSBSTATUS_PLAYING = 0x1;
inline constexpr uint32_t DSBSTATUS_LOOPING = 0x4;

inline constexpr int32_t DSBVOLUME_MIN = -10000;
inline constexpr int32_t DSBVOLUME_MAX = 0;
inline constexpr int32_t DSBPAN_LEFT = -10000;
inline constexpr int32_t DSBPAN_RIGHT = 10000;
inline constexpr uint32_t DSBFREQUENCY_MIN = 100;
inline constexpr uint32_t DSBFREQUENCY_MAX = 200000;

inline constexpr uint16_t WAVE_FORMAT_PCM = 1;
inline constexpr uint16_t WAVE_FORMAT_IEEE_FLOAT = 3;

// The PCM format record, laid out as WAVEFORMATEX (18 bytes, packed, little-endian fields).
#pragma pack(push, 1)
struct WaveFormatEx {
  uint16_t wFormatTag;
  uint16_t nChannels;
  uint32_t nSamplesPerSec;
  uint32_t nAvgBytesPerSec;
  uint16_t nBlockAlign;
  uint16_t wBitsPerSample;
  uint16_t cbSize;
};
#pragma pack(pop)
static_assert(sizeof(WaveFormatEx) == 18);

// A buffer description, laid out as DSBUFFERDESC's five fields.
struct BufferDesc {
  uint32_t dwSize;
  uint32_t dwFlags;
  uint32_t dwBufferBytes;
  uint32_t dwReserved;
  const WaveFormatEx* lpwfxFormat;
};

}  // namespace sound
