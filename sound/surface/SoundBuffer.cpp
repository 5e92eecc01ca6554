// The result-code surface of a sound buffer: each call checked and answered with its result code
// in the buffer's own units (bytes, hundredths of a decibel, Hz); what passes the checks goes to
// the buffer's voice: ordered changes through the device's command ring, volume, pan and rate as
// newest-wins values, sample writes through voice memory. Play, stop and position go on in frames
// through the buffer's voice port (sound/render/MixerPort.h), which keeps what was asked.
//
// Thread rule: UI thread only. The audio thread sees a buffer only through its voice.

#include "sound/surface/SoundBuffer.h"

#include <algorithm>
#include <cstdint>

#include "sound/render/VoiceMemory.h"
#include "sound/surface/DeviceImpl.h"
#include "sound/surface/GainLaw.h"

namespace sound {

using detail::BufferImpl;

namespace {

BufferImpl* Impl(SoundBuffer* b) {
  return static_cast<BufferImpl*>(b);
}

const BufferImpl* Impl(const SoundBuffer* b) {
  return static_cast<const BufferImpl*>(b);
}

}  // namespace

HResult SoundBuffer::Lock(uint32_t offset, uint32_t bytes, void** audio1, uint32_t* bytes1,
                          void** audio2, uint32_t* bytes2, uint32_t flags) {
  constexpr uint32_t kFromWriteCursor = 0x1;
  constexpr uint32_t kEntireBuffer = 0x2;
  BufferImpl* b = Impl(this);
  if (b->voice == nullptr) return DSERR_INVALIDCALL;
  if (audio1 == nullptr || bytes1 == nullptr) return DSERR_INVALIDPARAM;
  const uint32_t size = b->voice->bytes;
  if ((flags & kFromWriteCursor) != 0) {
    uint32_t play = 0;
    GetCurrentPosition(&play, &offset);
  }
  if ((flags & kEntireBuffer) != 0) bytes = size;
  if (offset >= size || bytes == 0 || bytes > size) return DSERR_INVALIDPARAM;
  const uint32_t first = std::min(bytes, size - offset);
  *audio1 = b->voice->data + offset;
  *bytes1 = first;
  if (audio2 != nullptr && bytes2 != nullptr) {
    *audio2 = first < bytes ? b->voice->data : nullptr;
    *bytes2 = bytes - first;
  }
  b->locked = true;
  return DS_OK;
}

HResult SoundBuffer::Unlock(void* audio1, uint32_t bytes1, void* audio2, uint32_t bytes2) {
  BufferImpl* b = Impl(this);
  if (b->voice == nullptr) return DSERR_INVALIDCALL;
  detail::Voice& v = *b->voice;
  const auto inside = [&v](const void* p, uint32_t n) {
    const auto* q = static_cast<const uint8_t*>(p);
    return n == 0 || (q >= v.data && q + n <= v.data + v.bytes);
  };
  if (!inside(audio1, bytes1) || !inside(audio2, bytes2)) return DSERR_INVALIDPARAM;
  detail::TakeWritten(v, static_cast<const uint8_t*>(audio1), bytes1,
                      static_cast<const uint8_t*>(audio2), bytes2);
  b->locked = false;
  return DS_OK;
}

HResult SoundBuffer::Play(uint32_t /*reserved1*/, uint32_t /*priority*/, uint32_t flags) {
  BufferImpl* b = Impl(this);
  if (b->voice == nullptr) return DSERR_INVALIDCALL;
  // Buffers play as loops; a single pass to the end is not offered.
  if ((flags & DSBPLAY_LOOPING) == 0) return DSERR_INVALIDPARAM;
  b->port.Play();
  return DS_OK;
}

HResult SoundBuffer::Stop() {
  BufferImpl* b = Impl(this);
  if (b->voice == nullptr) return DSERR_INVALIDCALL;
  b->port.Stop();
  return DS_OK;
}

HResult SoundBuffer::SetCurrentPosition(uint32_t bytePosition) {
  BufferImpl* b = Impl(this);
  if (b->voice == nullptr) return DSERR_INVALIDCALL;
  if (bytePosition >= b->voice->bytes) return DSERR_INVALIDPARAM;
  b->port.MoveTo(bytePosition / b->voice->blockAlign);
  return DS_OK;
}

namespace {

// Newest wins: the mixer reads the pair at its next block, however many came before.
void AskGains(BufferImpl* b) {
  float left;
  float right;
  detail::ChannelGains(b->volume, b->pan, &left, &right);
  b->voice->askedGains.store(detail::PackGains(left, right), std::memory_order_relaxed);
}

}  // namespace

HResult SoundBuffer::SetVolume(int32_t level) {
  BufferImpl* b = Impl(this);
  if ((b->flags & DSBCAPS_CTRLVOLUME) == 0 || b->voice == nullptr) return DSERR_CONTROLUNAVAIL;
  if (level < DSBVOLUME_MIN || level > DSBVOLUME_MAX) return DSERR_INVALIDPARAM;
  b->volume = level;
  AskGains(b);
  return DS_OK;
}

HResult SoundBuffer::SetPan(int32_t pan) {
  BufferImpl* b = Impl(this);
  if ((b->flags & DSBCAPS_CTRLPAN) == 0 || b->voice == nullptr) return DSERR_CONTROLUNAVAIL;
  if (pan < DSBPAN_LEFT || pan > DSBPAN_RIGHT) return DSERR_INVALIDPARAM;
  b->pan = pan;
  AskGains(b);
  return DS_OK;
}

HResult SoundBuffer::SetFrequency(uint32_t rate) {
  BufferImpl* b = Impl(this);
  if ((b->flags & DSBCAPS_CTRLFREQUENCY) == 0 || b->voice == nullptr) {
    return DSERR_CONTROLUNAVAIL;
  }
  if (rate < DSBFREQUENCY_MIN || rate > DSBFREQUENCY_MAX) return DSERR_INVALIDPARAM;
  b->rate = rate;
  // Newest wins, as the gains; the mixer turns it into a step for the output's rate.
  b->voice->askedRate.store(rate, std::memory_order_relaxed);
  return DS_OK;
}

HResult SoundBuffer::GetStatus(uint32_t* status) const {
  if (status == nullptr) return DSERR_INVALIDPARAM;
  *status = Impl(this)->port.Playing() ? (DSBSTATUS_PLAYING | DSBSTATUS_LOOPING) : 0;
  return DS_OK;
}

HResult SoundBuffer::GetCurrentPosition(uint32_t* playCursor, uint32_t* writeCursor) const {
  const BufferImpl* b = Impl(this);
  uint32_t bytes = 0;
  if (b->voice != nullptr) bytes = b->port.PositionFrame() * b->voice->blockAlign;
  if (playCursor != nullptr) *playCursor = bytes;
  if (writeCursor != nullptr) *writeCursor = bytes;
  return DS_OK;
}

HResult SoundBuffer::GetVolume(int32_t* level) const {
  if (level == nullptr) return DSERR_INVALIDPARAM;
  *level = Impl(this)->volume;
  return DS_OK;
}

HResult SoundBuffer::GetPan(int32_t* pan) const {
  if (pan == nullptr) return DSERR_INVALIDPARAM;
  *pan = Impl(this)->pan;
  return DS_OK;
}

HResult SoundBuffer::GetFrequency(uint32_t* rate) const {
  if (rate == nullptr) return DSERR_INVALIDPARAM;
  if (Impl(this)->voice == nullptr) return DSERR_CONTROLUNAVAIL;
  *rate = Impl(this)->rate;
  return DS_OK;
}

HResult SoundBuffer::GetFormat(WaveFormatEx* format) const {
  if (format == nullptr) return DSERR_INVALIDPARAM;
  if (Impl(this)->voice == nullptr) return DSERR_INVALIDCALL;
  *format = Impl(this)->format;
  return DS_OK;
}

uint32_t SoundBuffer::Size() const {
  const BufferImpl* b = Impl(this);
  return b->voice != nullptr ? b->voice->bytes : 0;
}

VoicePort* SoundBuffer::Port() {
  BufferImpl* b = Impl(this);
  return b->voice != nullptr ? &b->port : nullptr;
}

const VoicePort* SoundBuffer::Port() const {
  const BufferImpl* b = Impl(this);
  return b->voice != nullptr ? &b->port : nullptr;
}

bool SoundBuffer::IsPrimary() const {
  return (Impl(this)->flags & DSBCAPS_PRIMARYBUFFER) != 0;
}

uint32_t SoundBuffer::Release() {
  BufferImpl* b = Impl(this);
  b->device->ReleaseBuffer(b);
  return 0;
}

}  // namespace sound
