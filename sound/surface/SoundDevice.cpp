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

void SoundDevice::SetClockTempo(double bpm) {
  Impl(this)->TheMixer().askedBpm.store(ClampBpm(bpm), std::memory_order_relaxed);
}

void SoundDevice::SetClockBeatsPerBar(uint32_t beatsPerBar) {
  Impl(this)->TheMixer().askedBeatsPerBar.store(ClampBeatsPerBar(beatsPerBar),
                                                std::memory_order_relaxed);
}

void SoundDevice::SetClockQuantize(Quantize quantize) {
  Impl(this)->TheMixer().askedQuantize.store(quantize, std::memory_order_relaxed);
}

void SoundDevice::SetMetronome(bool on, uint16_t level) {
  detail::VoiceMixer& mixer = Impl(this)->TheMixer();
  mixer.metronomeLevel.store(level, std::memory_order_relaxed);
  mixer.metronomeOn.store(on, std::memory_order_relaxed);
}

void SoundDevice::StartClock(uint32_t countInBars) {
  detail::Command c;
  c.op = detail::CommandOp::ClockStart;
  c.frame = countInBars;
  Impl(this)->Send(c);
}

void SoundDevice::StopClock() {
  detail::Command c;
  c.op = detail::CommandOp::ClockStop;
  Impl(this)->Send(c);
}

ClockReading SoundDevice::ReadClock() const {
  const detail::VoiceMixer& mixer = Impl(this)->TheMixer();
  ClockReading r;
  r.frame = mixer.toldFrame.load(std::memory_order_acquire);
  r.running = mixer.toldRunning.load(std::memory_order_relaxed);
  r.countingIn = mixer.toldCountingIn.load(std::memory_order_relaxed);
  r.beat = mixer.toldBeat.load(std::memory_order_relaxed);
  r.placed = mixer.toldPlaced.load(std::memory_order_relaxed);
  r.bpm = mixer.toldBpm.load(std::memory_order_relaxed);
  r.beatsPerBar = mixer.toldBeatsPerBar.load(std::memory_order_relaxed);
  r.quantize = mixer.toldQuantize.load(std::memory_order_relaxed);
  r.sampleRate = Impl(this)->sampleRate.load(std::memory_order_relaxed);
  return r;
}

bool SoundDevice::AddClockPeer(ClockPeer* peer) {
  return peer != nullptr && Impl(this)->AddClockPeer(peer);
}

void SoundDevice::RemoveClockPeer(ClockPeer* peer) {
  if (peer != nullptr) Impl(this)->RemoveClockPeer(peer);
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

OutputTap& SoundDevice::Output() {
  return Impl(this)->tap;
}

void SoundDevice::SetReleaseObserver(std::function<void(const void* released)> observer) {
  Impl(this)->releaseObserver = std::move(observer);
}

}  // namespace sound
