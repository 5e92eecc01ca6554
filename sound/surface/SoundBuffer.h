#pragma once

#include <cstdint>

#include "sound/DirectSoundTypes.h"
#include "sound/render/MixerPort.h"

namespace sound {

class SoundDevice;

// One sound buffer of a SoundDevice. A secondary buffer holds a whole sample in its own format and
// plays it as an endless loop at its own volume, pan and rate; the primary buffer is only held.
// All calls are made from one thread (the UI thread); playback goes on in the device's audio
// thread. Buffers are made by SoundDevice::CreateSoundBuffer and end with Release.
class SoundBuffer {
 public:
  // Write access to the whole buffer as at most two regions (the second of size 0 here). A new
  // buffer's memory is zeroed. The buffer is written while it is stopped, as the WAV reader does
  // with a new buffer: the audio thread reads a playing buffer's memory without locks.
  HResult Lock(uint32_t offset, uint32_t bytes, void** audio1, uint32_t* bytes1, void** audio2,
               uint32_t* bytes2, uint32_t flags);
  // What was written into the regions is what the buffer plays from now on.
  HResult Unlock(void* audio1, uint32_t bytes1, void* audio2, uint32_t bytes2);

  // Plays from the current position; with DSBPLAY_LOOPING it goes on from the start at the end.
  // Buffers only loop: without DSBPLAY_LOOPING the call is refused (DSERR_INVALIDPARAM).
  HResult Play(uint32_t reserved1, uint32_t priority, uint32_t flags);
  // Stops; the position stays so that a later Play goes on from it.
  HResult Stop();
  // Byte position, a whole frame; playback (now or at the next Play) goes on from it.
  HResult SetCurrentPosition(uint32_t bytePosition);
  // Attenuation in hundredths of a dB, DSBVOLUME_MIN (silence) to 0.
  HResult SetVolume(int32_t level);
  // -10000 to 10000 hundredths of a dB: negative lowers the right channel, positive the left.
  HResult SetPan(int32_t pan);
  // Playback rate in Hz, DSBFREQUENCY_MIN to DSBFREQUENCY_MAX; others are refused, nothing changes.
  HResult SetFrequency(uint32_t rate);

  HResult GetStatus(uint32_t* status) const;
  HResult GetCurrentPosition(uint32_t* playCursor, uint32_t* writeCursor) const;
  HResult GetVolume(int32_t* level) const;
  HResult GetPan(int32_t* pan) const;
  HResult GetFrequency(uint32_t* rate) const;
  HResult GetFormat(WaveFormatEx* format) const;
  uint32_t Size() const;
  bool IsPrimary() const;

  // The buffer's voice in the program's units (frames, beats, linear peaks, its samples for
  // reading; sound/render/MixerPort.h): the clock's following, the meters and the waveforms go
  // there, not through these calls. Null for the primary buffer. Lives as long as the buffer.
  VoicePort* Port();
  const VoicePort* Port() const;

  // The buffer falls silent at once; its memory is freed once the audio thread can no longer
  // reach it. The pointer must not be used afterwards. Returns the remaining reference count, 0.
  uint32_t Release();

 protected:
  SoundBuffer() = default;
  ~SoundBuffer() = default;
};

}  // namespace sound
