// The result-code surface of the sound device: what a description must hold before a buffer is
// made, and each device call as its result code, forwarded to the device behind it (DeviceImpl).
//
// Thread rule: UI thread only, except Render, which forwards to the device's real-time-safe render
// for whichever thread renders (the output's audio thread, or the owner of an offline device).

#include "sound/surface/SoundDevice.h"

#include <new>

#include "sound/render/VoiceMemory.h"
#include "sound/surface/BufferDescription.h"
#include "sound/surface/DeviceImpl.h"

namespace sound {

namespace {

detail::DeviceImpl* Impl(SoundDevice* d) {
  return static_cast<detail::DeviceImpl*>(d);
}
const detail::DeviceImpl* Impl(const SoundDevice* d) {
  return static_cast<const detail::DeviceImpl*>(d);
}

}  // namespace

HResult SoundDevice::Create(SoundDevice** device) {
  if (device == nullptr) return DSERR_INVALIDPARAM;
  *device = nullptr;
  auto* made = new (std::nothrow) detail::DeviceImpl(detail::DeviceImpl::Mode::Silent, 48000);
  if (made == nullptr) return DSERR_OUTOFMEMORY;
  detail::ConnectOutput(*made);
  *device = made;
  return DS_OK;
}

SoundDevice* SoundDevice::CreateOffline(uint32_t sampleRate) {
  if (sampleRate == 0) return nullptr;
  return new (std::nothrow) detail::DeviceImpl(detail::DeviceImpl::Mode::Offline, sampleRate);
}

HResult SoundDevice::CheckBufferDesc(const BufferDesc* desc) {
  if (desc == nullptr) return DSERR_INVALIDPARAM;
  if (desc->dwSize != BufferDescSize && desc->dwSize != sizeof(BufferDesc)) {
    return DSERR_INVALIDPARAM;
  }
  if (desc->dwReserved != 0) return DSERR_INVALIDPARAM;
  if ((desc->dwFlags & DSBCAPS_PRIMARYBUFFER) != 0) {
    return desc->dwBufferBytes == 0 && desc->lpwfxFormat == nullptr ? DS_OK : DSERR_INVALIDPARAM;
  }
  if (desc->lpwfxFormat == nullptr) return DSERR_INVALIDPARAM;
  const WaveFormatEx& f = *desc->lpwfxFormat;
  detail::SampleKind kind;
  if (!detail::KindOf(f, &kind) || (f.nChannels != 1 && f.nChannels != 2) ||
      f.nBlockAlign != f.nChannels * f.wBitsPerSample / 8 || f.nSamplesPerSec < DSBFREQUENCY_MIN ||
      f.nSamplesPerSec > DSBFREQUENCY_MAX) {
    return DSERR_BADFORMAT;
  }
  // A buffer holds whole frames, at least one.
  if (desc->dwBufferBytes == 0 || desc->dwBufferBytes % f.nBlockAlign != 0) {
    return DSERR_INVALIDPARAM;
  }
  return DS_OK;
}

HResult SoundDevice::SetCooperativeLevel(void* /*windowHandle*/, uint32_t /*level*/) {
  return DS_OK;
}

HResult SoundDevice::CreateSoundBuffer(const BufferDesc* desc, SoundBuffer** buffer, void* outer) {
  if (outer != nullptr) {
    if (buffer != nullptr) *buffer = nullptr;
    return DSERR_INVALIDPARAM;
  }
  return Impl(this)->Create(desc, buffer);
}

HResult SoundDevice::CreateSoundBufferFrom(PreparedSamples& samples, SoundBuffer** buffer) {
  return Impl(this)->Adopt(samples, buffer);
}

uint32_t SoundDevice::Release() {
  return Impl(this)->ReleaseDevice();
}

void SoundDevice::Render(float* interleavedStereo, uint32_t frames) {
  Impl(this)->Render(interleavedStereo, frames);
}

void SoundDevice::Render(float* interleavedStereo, float* clickStereo, uint32_t frames) {
  Impl(this)->Render(interleavedStereo, frames, clickStereo);
}

MixerPort& SoundDevice::Port() {
  return Impl(this)->Port();
}

uint32_t SoundDevice::SampleRate() const {
  return Impl(this)->sampleRate;
}

uint32_t SoundDevice::PeriodFrames() const {
  return Impl(this)->periodFrames;
}

bool SoundDevice::HasOutput() const {
  return Impl(this)->OutputRunning();
}

OutputStatus SoundDevice::Status() const {
  return Impl(this)->Status();
}

void SoundDevice::SetReleaseObserver(std::function<void(const void* released)> observer) {
  Impl(this)->releaseObserver = std::move(observer);
}

}  // namespace sound
