/*
 * Holds at most one voice: Make allocates it, the caller fills it through Data and reports the
 * bytes with Written, and Take gives it away, leaving null so the destructor frees nothing.
 */
#include "sound/surface/PreparedSamples.h"

#include <utility>

#include "sound/render/Voice.h"
#include "sound/render/VoiceMemory.h"
#include "sound/surface/SoundDevice.h"

namespace sound {

PreparedSamples::~PreparedSamples() {
  // Never handed to the mixer: freed here, on whichever thread drops it.
  if (voice_ != nullptr) detail::FreeVoice(voice_);
}

PreparedSamples::PreparedSamples(PreparedSamples&& other) noexcept
    : voice_(std::exchange(other.voice_, nullptr)), format_(other.format_) {}

PreparedSamples& PreparedSamples::operator=(PreparedSamples&& other) noexcept {
  if (this != &other) {
    if (voice_ != nullptr) detail::FreeVoice(voice_);
    voice_ = std::exchange(other.voice_, nullptr);
    format_ = other.format_;
  }
  return *this;
}

HResult PreparedSamples::Make(const BufferDesc* desc) {
  // Dropped before the checks, so a failed Make leaves this empty instead of holding the earlier
  // samples.
  if (voice_ != nullptr) detail::FreeVoice(std::exchange(voice_, nullptr));
  const HResult check = SoundDevice::CheckBufferDesc(desc);
  if (check != DS_OK) return check;
  // The check accepts a primary description, whose lpwfxFormat is null, so it is refused before
  // the dereference below.
  if ((desc->dwFlags & DSBCAPS_PRIMARYBUFFER) != 0) return DSERR_INVALIDPARAM;
  voice_ = detail::MakeVoice(*desc->lpwfxFormat, desc->dwBufferBytes);
  if (voice_ == nullptr) return DSERR_OUTOFMEMORY;
  format_ = *desc->lpwfxFormat;
  return DS_OK;
}

uint8_t* PreparedSamples::Data() const {
  return voice_ != nullptr ? voice_->data : nullptr;
}

uint32_t PreparedSamples::Bytes() const {
  return voice_ != nullptr ? voice_->bytes : 0;
}

void PreparedSamples::Written(uint32_t bytes) {
  if (voice_ == nullptr || bytes == 0) return;
  // A count past the end is cut to the voice's size: 500 for a 400-byte voice becomes 400.
  if (bytes > voice_->bytes) bytes = voice_->bytes;
  detail::TakeWritten(*voice_, voice_->data, bytes, nullptr, 0);
}

detail::Voice* PreparedSamples::Take() {
  return std::exchange(voice_, nullptr);
}

}  // namespace sound
