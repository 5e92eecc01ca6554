// The device's table of buffers: making a buffer (its voice and its UI-side state), keeping the
// set of live buffers, releasing a buffer (its voice retired to the mixer) and releasing the device
// with whatever is left.
//
// Thread rule: UI thread only. Nothing here runs in the audio thread; what it hands the mixer goes
// through MixerHandOff.

#include <new>

#include "sound/output/OutputKeeper.h"
#include "sound/render/VoiceMemory.h"
#include "sound/surface/BufferDescription.h"
#include "sound/surface/DeviceImpl.h"

namespace sound::detail {

BufferImpl::BufferImpl(DeviceImpl* owner, uint32_t descFlags, const WaveFormatEx* fmt, Voice* v)
    : device(owner), flags(descFlags), voice(v), port(owner->HandOff(), v) {
  if (fmt != nullptr) {
    format = *fmt;
    rate = fmt->nSamplesPerSec;
  }
}

DeviceImpl::DeviceImpl(Mode deviceMode, uint32_t rate) : mode(deviceMode), sampleRate(rate) {
  // The filter tables are made here, on the UI thread, before any render can read them.
  PrepareSincFilters();
}

DeviceImpl::~DeviceImpl() = default;

void DeviceImpl::SetResampling(Resampling resampling) {
  handOff_.TheMixer().resampling.store(resampling, std::memory_order_relaxed);
}

bool DeviceImpl::NoAudioThread() const {
  return mode == Mode::Silent || (mode == Mode::Output && !OutputRunning());
}

HResult DeviceImpl::Create(const BufferDesc* desc, SoundBuffer** buffer) {
  if (buffer == nullptr) return DSERR_INVALIDPARAM;
  *buffer = nullptr;
  const HResult check = SoundDevice::CheckBufferDesc(desc);
  if (check != DS_OK) return check;
  handOff_.FreeRetired();

  Voice* voice = nullptr;
  if ((desc->dwFlags & DSBCAPS_PRIMARYBUFFER) == 0) {
    voice = MakeVoice(*desc->lpwfxFormat, desc->dwBufferBytes);
    if (voice == nullptr) return DSERR_OUTOFMEMORY;
  }

  auto* made = new (std::nothrow) BufferImpl(this, desc->dwFlags, desc->lpwfxFormat, voice);
  if (made == nullptr) {
    if (voice != nullptr) FreeVoice(voice);
    return DSERR_OUTOFMEMORY;
  }
  if (voice == nullptr) made->format = WaveFormatEx{};
  try {
    buffers_.insert(made);
  } catch (const std::bad_alloc&) {
    delete made;
    if (voice != nullptr) FreeVoice(voice);
    return DSERR_OUTOFMEMORY;
  }
  *buffer = made;
  return DS_OK;
}

HResult DeviceImpl::Adopt(PreparedSamples& samples, SoundBuffer** buffer) {
  if (buffer == nullptr) return DSERR_INVALIDPARAM;
  *buffer = nullptr;
  if (!samples) return DSERR_INVALIDPARAM;
  handOff_.FreeRetired();
  const WaveFormatEx format = samples.Format();
  auto* made = new (std::nothrow) BufferImpl(this, SlotBufferFlags, &format, nullptr);
  if (made == nullptr) return DSERR_OUTOFMEMORY;
  try {
    buffers_.insert(made);
  } catch (const std::bad_alloc&) {
    delete made;
    return DSERR_OUTOFMEMORY;
  }
  // Only now, with nothing left to fail, does the voice change hands: the mixer reaches it
  // through the buffer's commands from here on, like any voice Create made.
  made->Attach(samples.Take());
  *buffer = made;
  return DS_OK;
}

void DeviceImpl::ReleaseBuffer(BufferImpl* buffer) {
  if (releaseObserver) releaseObserver(buffer);
  Voice* voice = buffer->voice;
  buffers_.erase(buffer);
  delete buffer;
  if (voice != nullptr) handOff_.Retire(voice, NoAudioThread());
  handOff_.FreeRetired();
}

uint32_t DeviceImpl::ReleaseDevice() {
  if (releaseObserver) releaseObserver(this);
  // No callback runs once the output is closed, so nothing the mixer reads is freed before.
  output_.reset();
  // Buffers the owner did not release go with the device.
  while (!buffers_.empty()) {
    BufferImpl* buffer = *buffers_.begin();
    const auto observer = std::move(releaseObserver);
    releaseObserver = nullptr;
    ReleaseBuffer(buffer);
    releaseObserver = observer;
  }
  handOff_.FinishAll();
  delete this;
  return 0;
}

}  // namespace sound::detail
