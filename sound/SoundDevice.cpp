#include "sound/SoundDevice.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include <sys/mman.h>
#include <unistd.h>

#include "sound/BufferDescription.h"
#include "sound/DeviceImpl.h"
#include "sound/Mixer.h"
#include "sound/OutputKeeper.h"

namespace sound {
namespace detail {
namespace {

constexpr std::size_t kCommandCapacity = std::size_t{1} << 14;
#ifdef MADV_POPULATE_READ
constexpr int kMadvisePopulateRead = MADV_POPULATE_READ;
#else
constexpr int kMadvisePopulateRead = 22;  // Linux 5.14 and later
#endif

bool KindOf(const WaveFormatEx& f, SampleKind* kind) {
  if (f.wFormatTag == WAVE_FORMAT_PCM) {
    switch (f.wBitsPerSample) {
      case 8:
        *kind = SampleKind::U8;
        return true;
      case 16:
        *kind = SampleKind::S16;
        return true;
      case 24:
        *kind = SampleKind::S24;
        return true;
      case 32:
        *kind = SampleKind::S32;
        return true;
      default:
        return false;
    }
  }
  if (f.wFormatTag == WAVE_FORMAT_IEEE_FLOAT && f.wBitsPerSample == 32) {
    *kind = SampleKind::F32;
    return true;
  }
  return false;
}

float VolumeGain(int32_t level) {
  if (level <= DSBVOLUME_MIN) return 0.0f;
  return static_cast<float>(std::pow(10.0, level / 2000.0));
}

// The gain of the side that a pan value lowers: |pan| hundredths of a dB, nothing at the ends.
float PanGain(int32_t magnitude) {
  if (magnitude >= DSBPAN_RIGHT) return 0.0f;
  return static_cast<float>(std::pow(10.0, -magnitude / 2000.0));
}

void ChannelGains(int32_t volume, int32_t pan, float* left, float* right) {
  const float gain = VolumeGain(volume);
  *left = pan > 0 ? gain * PanGain(pan) : gain;
  *right = pan < 0 ? gain * PanGain(-pan) : gain;
}

// A voice and its samples share one allocation: the voice first, then the guard frames before,
// the frames and the guard frames after. The mixer finds a voice's state and its samples on the
// same pages.
constexpr std::size_t kVoiceBytes = (sizeof(Voice) + 63) / 64 * 64;

void FreeVoice(Voice* voice) {
  void* storage = voice->storage;
  voice->~Voice();
  std::free(storage);
}

BufferImpl* Impl(SoundBuffer* b) { return static_cast<BufferImpl*>(b); }
const BufferImpl* Impl(const SoundBuffer* b) { return static_cast<const BufferImpl*>(b); }
DeviceImpl* Impl(SoundDevice* d) { return static_cast<DeviceImpl*>(d); }
const DeviceImpl* Impl(const SoundDevice* d) { return static_cast<const DeviceImpl*>(d); }

}  // namespace

void RefreshGuardFrames(Voice& v) {
  const uint32_t frameBytes = v.blockAlign;
  for (uint32_t g = 1; g <= kGuardFramesBefore; ++g) {
    const uint32_t source = v.frames - 1 - (g - 1) % v.frames;
    std::memcpy(v.data - std::ptrdiff_t{g} * frameBytes, v.data + std::size_t{source} * frameBytes,
                frameBytes);
  }
  for (uint32_t g = 0; g < kGuardFramesAfter; ++g) {
    const uint32_t source = g % v.frames;
    std::memcpy(v.data + (std::size_t{v.frames} + g) * frameBytes,
                v.data + std::size_t{source} * frameBytes, frameBytes);
  }
}

static void SilenceNonFiniteFloats(Voice& v, const uint8_t* region, uint32_t bytes) {
  if (region == nullptr || bytes == 0) return;
  // Whole samples of the region, counted from the buffer's start; 64-bit offsets, so the loop
  // ends for every size.
  const std::size_t from = (static_cast<std::size_t>(region - v.data) + 3) / 4 * 4;
  const std::size_t to = static_cast<std::size_t>(region - v.data) + bytes;
  for (std::size_t i = from; i + 4 <= to; i += 4) {
    float x;
    std::memcpy(&x, v.data + i, 4);
    if (!std::isfinite(x)) {
      x = 0.0f;
      std::memcpy(v.data + i, &x, 4);
    }
  }
}

// Marks what the regions wrote as played, and maps it for the audio thread. Memory the UI thread
// never wrote (the tail of a short file in a large allocation) is not mapped yet: the audio
// thread's first read of it would take a page fault. The written part and a margin after it are
// mapped here, reading only (zeros share the kernel's zero page and cost no memory); the mixer
// plays the rest as silence without reading it (Voice::silentFrom).
static void MarkWritten(Voice& v, const uint8_t* region1, uint32_t bytes1, const uint8_t* region2,
                        uint32_t bytes2) {
  std::size_t writtenEnd = 0;
  if (region1 != nullptr && bytes1 != 0) {
    writtenEnd = static_cast<std::size_t>(region1 - v.data) + bytes1;
  }
  if (region2 != nullptr && bytes2 != 0) {
    writtenEnd = std::max(writtenEnd, static_cast<std::size_t>(region2 - v.data) + bytes2);
  }
  const std::size_t writtenFrames = (writtenEnd + v.blockAlign - 1) / v.blockAlign;
  const auto silentFrom = static_cast<uint32_t>(
      std::min<std::size_t>(writtenFrames + kSilentTailMargin, v.frames));
  if (silentFrom <= v.silentFrom.load(std::memory_order_relaxed)) return;

  const long pageSize = ::sysconf(_SC_PAGESIZE);
  const auto page = static_cast<uintptr_t>(pageSize > 0 ? pageSize : 4096);
  const auto map = [page](const uint8_t* from, const uint8_t* to) {
    const uintptr_t first = reinterpret_cast<uintptr_t>(from) / page * page;
    const auto end = reinterpret_cast<uintptr_t>(to);
    if (end <= first) return;
    if (::madvise(reinterpret_cast<void*>(first), end - first, kMadvisePopulateRead) == 0) return;
    // Kernels before 5.14 lack the advice: one read per page does the same, more slowly.
    for (uintptr_t at = std::max(first, reinterpret_cast<uintptr_t>(from)); at < end;
         at = (at / page + 1) * page) {
      (void)*reinterpret_cast<const volatile uint8_t*>(at);
    }
  };
  // From the voice's head and the guard frames before the data, over what the mixer reads: up
  // to the silent tail and the furthest an interpolation reaches past it.
  const std::size_t readFrames =
      std::min<std::size_t>(std::size_t{silentFrom} + kSilentTailMargin, v.frames);
  map(v.storage, v.data + readFrames * v.blockAlign);
  // The guard frames after the end.
  map(v.data + std::size_t{v.bytes},
      v.data + std::size_t{v.bytes} + std::size_t{kGuardFramesAfter} * v.blockAlign);
  v.silentFrom.store(silentFrom, std::memory_order_relaxed);
}

// ---- Buffers ----------------------------------------------------------------------------------

BufferImpl::BufferImpl(DeviceImpl* owner, uint32_t descFlags, const WaveFormatEx* fmt, Voice* v)
    : device(owner), flags(descFlags), voice(v) {
  if (fmt != nullptr) {
    format = *fmt;
    rate = fmt->nSamplesPerSec;
  }
}

// ---- Output tap -------------------------------------------------------------------------------

void OutputTapImpl::SetOutputLevel(uint16_t level) {
  device_->mixer_.outputLevel.store(level, std::memory_order_relaxed);
}

uint16_t OutputTapImpl::OutputLevel() const {
  return static_cast<uint16_t>(device_->mixer_.outputLevel.load(std::memory_order_relaxed));
}

void OutputTapImpl::TakePeak(int32_t* left, int32_t* right) {
  const uint32_t l = device_->mixer_.peakLeft.exchange(0, std::memory_order_relaxed);
  const uint32_t r = device_->mixer_.peakRight.exchange(0, std::memory_order_relaxed);
  if (left != nullptr) *left = static_cast<int32_t>(l);
  if (right != nullptr) *right = static_cast<int32_t>(r);
}

// ---- Device: UI thread ------------------------------------------------------------------------

DeviceImpl::DeviceImpl(Mode deviceMode, uint32_t rate)
    : mode(deviceMode), sampleRate(rate), queue_(kCommandCapacity) {
  // The filter tables are made here, on the UI thread, before any render can read them.
  PrepareSincFilters();
}

DeviceImpl::~DeviceImpl() = default;

void DeviceImpl::SetResampling(Resampling resampling) {
  mixer_.resampling.store(resampling, std::memory_order_relaxed);
}

void DeviceImpl::SetOutput(std::unique_ptr<OutputKeeper> output) { output_ = std::move(output); }

bool DeviceImpl::OutputRunning() const { return output_ != nullptr && output_->Running(); }

OutputStatus DeviceImpl::Status() const {
  OutputStatus status;
  status.steppedDown = SteppedDown();
  if (output_ == nullptr) return status;
  const OutputSnapshot s = output_->Snapshot();
  status.running = s.running && output_->Running();
  if (s.rate != 0) status.api = ApiName(s.api);
  status.rate = s.rate;
  status.period = s.period;
  status.bufferFrames = s.bufferFrames;
  status.latencyFrames = s.latencyFrames;
  status.atCeiling = s.api == OutputApi::Jack || s.bufferFrames >= Buffering::CeilingFrames(s.rate);
  status.underruns = s.underruns;
  status.adaptations = s.adaptations;
  status.reopens = s.reopens;
  return status;
}

bool DeviceImpl::TryTakeToken(uint32_t owner) {
  uint32_t expected = 0;
  return token_.compare_exchange_strong(expected, owner, std::memory_order_acquire,
                                        std::memory_order_relaxed);
}

void DeviceImpl::GiveBackToken() { token_.store(0, std::memory_order_release); }

bool DeviceImpl::NoAudioThread() const {
  return mode == Mode::Silent || (mode == Mode::Output && !OutputRunning());
}

void DeviceImpl::DrainFromUiThread(bool settle) {
  if (TryTakeToken(2)) {
    DrainCommands(settle);
    if (settle) mixer_.Settle();
    GiveBackToken();
  }
  FreeRetired();
}

void DeviceImpl::Send(const Command& command) {
  while (!queue_.Push(command)) {
    // The ring is full: nobody has mixed for a while (no render, a lost output), or the UI thread
    // sends faster than the mixer takes. Apply the commands here between renders.
    DrainFromUiThread(NoAudioThread());
    if (!queue_.Push(command)) {
      std::this_thread::yield();
      continue;
    }
    break;
  }
  // With no audio thread at all, nobody else would ever apply them.
  // Nobody would hear a fade either: stops and releases end at once.
  if (NoAudioThread()) DrainFromUiThread(true);
}

void DeviceImpl::FreeRetired() {
  // The mixer lets go of voices in the order they were retired: free from the oldest on, up to
  // the first it has not let go of yet.
  while (retiredHead_ != nullptr && retiredHead_->retired.load(std::memory_order_acquire)) {
    Voice* voice = retiredHead_;
    retiredHead_ = voice->retiredNext;
    if (retiredHead_ == nullptr) retiredTail_ = nullptr;
    FreeVoice(voice);
  }
}

HResult DeviceImpl::Create(const BufferDesc* desc, SoundBuffer** buffer) {
  if (buffer == nullptr) return DSERR_INVALIDPARAM;
  *buffer = nullptr;
  const HResult check = SoundDevice::CheckBufferDesc(desc);
  if (check != DS_OK) return check;
  FreeRetired();

  Voice* voice = nullptr;
  if ((desc->dwFlags & DSBCAPS_PRIMARYBUFFER) == 0) {
    const WaveFormatEx& f = *desc->lpwfxFormat;
    const std::size_t total = kVoiceBytes + std::size_t{desc->dwBufferBytes} +
                              std::size_t{kGuardFramesBefore + kGuardFramesAfter} * f.nBlockAlign;
    auto* storage = static_cast<uint8_t*>(std::calloc(total, 1));
    if (storage == nullptr) return DSERR_OUTOFMEMORY;
    voice = new (storage) Voice;
    voice->storage = storage;
    KindOf(f, &voice->kind);
    voice->blockAlign = f.nBlockAlign;
    voice->channels = static_cast<uint8_t>(f.nChannels);
    voice->bytes = desc->dwBufferBytes;
    voice->frames = desc->dwBufferBytes / f.nBlockAlign;
    voice->data = storage + kVoiceBytes + std::size_t{kGuardFramesBefore} * f.nBlockAlign;
    voice->askedRate.store(f.nSamplesPerSec, std::memory_order_relaxed);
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

void DeviceImpl::ReleaseBuffer(BufferImpl* buffer) {
  if (releaseObserver) releaseObserver(buffer);
  Voice* voice = buffer->voice;
  buffers_.erase(buffer);
  delete buffer;
  if (voice != nullptr) {
    voice->retiredNext = nullptr;
    if (retiredTail_ != nullptr) {
      retiredTail_->retiredNext = voice;
    } else {
      retiredHead_ = voice;
    }
    retiredTail_ = voice;
    Command c;
    c.op = CommandOp::Retire;
    c.voice = voice;
    Send(c);
  }
  FreeRetired();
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
  while (retiredHead_ != nullptr) {
    DrainFromUiThread(true);
    if (retiredHead_ != nullptr) std::this_thread::yield();
  }
  delete this;
  return 0;
}

// ---- Device: the hand-off to the mixer -------------------------------------------------------

void DeviceImpl::DrainCommands(bool settle) {
  Command c;
  // Bounded, so that a producer that never stops cannot hold the mixer here.
  for (std::size_t i = 0; i < kCommandCapacity && queue_.Pop(&c); ++i) mixer_.Apply(c, settle);
}

void DeviceImpl::Render(float* out, uint32_t frames) {
  if (!TryTakeToken(1)) {
    // The UI thread is applying commands itself (it found the ring full): one quiet period.
    std::fill(out, out + std::size_t{frames} * 2, 0.0f);
    return;
  }
  DrainCommands(false);
  mixer_.Render(out, frames);
  GiveBackToken();
}

}  // namespace detail

using detail::BufferImpl;
using detail::Command;
using detail::CommandOp;
using detail::DeviceImpl;
using detail::Impl;

// ---- SoundDevice ------------------------------------------------------------------------------

namespace {

// What the device's outputs play (audio thread).
void RenderDevice(void* device, float* interleavedStereo, uint32_t frames) {
  static_cast<DeviceImpl*>(device)->Render(interleavedStereo, frames);
}
void NoteDeviceUnderrun(void* device) { static_cast<DeviceImpl*>(device)->NoteUnderrun(); }

}  // namespace

HResult SoundDevice::Create(SoundDevice** device) {
  if (device == nullptr) return DSERR_INVALIDPARAM;
  *device = nullptr;
  auto* made = new (std::nothrow) DeviceImpl(DeviceImpl::Mode::Silent, 48000);
  if (made == nullptr) return DSERR_OUTOFMEMORY;
  detail::RenderTarget target;
  target.render = &RenderDevice;
  target.underrun = &NoteDeviceUnderrun;
  target.context = made;
  std::unique_ptr<detail::OutputKeeper> output(new (std::nothrow) detail::OutputKeeper(target));
  if (output != nullptr) {
    // The device takes the rate and period its output opened with; with no output at start-up,
    // it keeps its own rate, and an output that comes later opens at that rate.
    if (output->OpenNow()) {
      made->sampleRate = output->Rate();
      made->periodFrames = std::min(output->Period(), DeviceImpl::kPeriodFrames);
    }
    output->Watch(made->sampleRate);
    made->mode = DeviceImpl::Mode::Output;
    made->SetOutput(std::move(output));
  }
  *device = made;
  return DS_OK;
}

SoundDevice* SoundDevice::CreateOffline(uint32_t sampleRate) {
  if (sampleRate == 0) return nullptr;
  return new (std::nothrow) DeviceImpl(DeviceImpl::Mode::Offline, sampleRate);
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
      f.nBlockAlign != f.nChannels * f.wBitsPerSample / 8 ||
      f.nSamplesPerSec < DSBFREQUENCY_MIN || f.nSamplesPerSec > DSBFREQUENCY_MAX) {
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

HResult SoundDevice::CreateSoundBuffer(const BufferDesc* desc, SoundBuffer** buffer,
                                       void* outer) {
  if (outer != nullptr) {
    if (buffer != nullptr) *buffer = nullptr;
    return DSERR_INVALIDPARAM;
  }
  return Impl(this)->Create(desc, buffer);
}

uint32_t SoundDevice::Release() { return Impl(this)->ReleaseDevice(); }

void SoundDevice::Render(float* interleavedStereo, uint32_t frames) {
  Impl(this)->Render(interleavedStereo, frames);
}

uint32_t SoundDevice::SampleRate() const { return Impl(this)->sampleRate; }

uint32_t SoundDevice::PeriodFrames() const { return Impl(this)->periodFrames; }

bool SoundDevice::HasOutput() const { return Impl(this)->OutputRunning(); }

OutputStatus SoundDevice::Status() const { return Impl(this)->Status(); }

OutputTap& SoundDevice::Output() { return Impl(this)->tap; }

void SoundDevice::SetReleaseObserver(std::function<void(const void* released)> observer) {
  Impl(this)->releaseObserver = std::move(observer);
}

// ---- SoundBuffer ------------------------------------------------------------------------------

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
  if (v.kind == detail::SampleKind::F32) {
    // A sample that is not a finite number would spoil the whole mix for good. Only the bytes
    // written are looked at: the rest of a new buffer is zeros, and a short file's untouched tail
    // is never brought into memory by the scan.
    detail::SilenceNonFiniteFloats(v, static_cast<const uint8_t*>(audio1), bytes1);
    detail::SilenceNonFiniteFloats(v, static_cast<const uint8_t*>(audio2), bytes2);
  }
  detail::RefreshGuardFrames(v);
  detail::MarkWritten(v, static_cast<const uint8_t*>(audio1), bytes1,
                      static_cast<const uint8_t*>(audio2), bytes2);
  b->locked = false;
  return DS_OK;
}

HResult SoundBuffer::Play(uint32_t /*reserved1*/, uint32_t /*priority*/, uint32_t flags) {
  BufferImpl* b = Impl(this);
  if (b->voice == nullptr) return DSERR_INVALIDCALL;
  // Buffers play as loops; a single pass to the end is not offered.
  if ((flags & DSBPLAY_LOOPING) == 0) return DSERR_INVALIDPARAM;
  if (b->playing) return DS_OK;
  b->playing = true;
  Command c;
  c.op = CommandOp::Play;
  c.voice = b->voice;
  b->device->Send(c);
  return DS_OK;
}

HResult SoundBuffer::Stop() {
  BufferImpl* b = Impl(this);
  if (b->voice == nullptr) return DSERR_INVALIDCALL;
  if (!b->playing) return DS_OK;
  b->playing = false;
  Command c;
  c.op = CommandOp::Stop;
  c.voice = b->voice;
  b->device->Send(c);
  return DS_OK;
}

HResult SoundBuffer::SetCurrentPosition(uint32_t bytePosition) {
  BufferImpl* b = Impl(this);
  if (b->voice == nullptr) return DSERR_INVALIDCALL;
  if (bytePosition >= b->voice->bytes) return DSERR_INVALIDPARAM;
  b->seekFrame = bytePosition / b->voice->blockAlign;
  ++b->seekSequence;
  Command c;
  c.op = CommandOp::Seek;
  c.voice = b->voice;
  c.frame = b->seekFrame;
  c.sequence = b->seekSequence;
  b->device->Send(c);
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
  *status = Impl(this)->playing ? (DSBSTATUS_PLAYING | DSBSTATUS_LOOPING) : 0;
  return DS_OK;
}

HResult SoundBuffer::GetCurrentPosition(uint32_t* playCursor, uint32_t* writeCursor) const {
  const BufferImpl* b = Impl(this);
  uint32_t bytes = 0;
  if (b->voice != nullptr) {
    const bool seekPending =
        b->voice->seekAcknowledged.load(std::memory_order_acquire) != b->seekSequence;
    const uint32_t frame =
        seekPending ? b->seekFrame : b->voice->publishedFrame.load(std::memory_order_relaxed);
    bytes = frame * b->voice->blockAlign;
  }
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

bool SoundBuffer::IsPrimary() const { return (Impl(this)->flags & DSBCAPS_PRIMARYBUFFER) != 0; }

uint32_t SoundBuffer::Release() {
  BufferImpl* b = Impl(this);
  b->device->ReleaseBuffer(b);
  return 0;
}

}  // namespace sound
