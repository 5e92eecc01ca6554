#include "engine/SampleEngine.h"

#include <utility>

#include "engine/EngineDetail.h"
#include "engine/WaveformMaker.h"

namespace engine {

namespace {

// Every sample length is a whole multiple of 10 ms: this many frames at the nominal 44100 Hz.
constexpr uint32_t FramesPer10Ms = 441;

}  // namespace

SampleEngine::SampleEngine(DeviceFactory makeDevice) : makeDevice_(std::move(makeDevice)) {}

SampleEngine::~SampleEngine() {
  // An engine still open at the end gives everything back in the usual order. CloseSampleEngine
  // on a closed engine calls nothing, so this is always safe.
  CloseSampleEngine();
  waveforms_.reset();
}

void SampleEngine::StartSampleEngine(void* windowHandle) {
  // Runs once, on a closed engine. Were it to run again, whatever is still held goes back first,
  // in the closing order (buffers before their device).
  CloseSampleEngine();
  ModuleCount = 0;

  if (makeDevice_) {
    SoundDevice.Reset(makeDevice_());
  } else {
    sound::DirectSoundCreate(nullptr, SoundDevice.Put(), nullptr);
  }

  // No result is looked at: with no device there is nothing to set up, and every later step that
  // needs the device skips it.
  if (SoundDevice != nullptr) {
    SoundDevice->SetCooperativeLevel(windowHandle, sound::DSSCL_EXCLUSIVE);

    const sound::BufferDesc desc = sound::PrimaryBufferDesc();
    SoundDevice->CreateSoundBuffer(&desc, PrimaryBuffer.Put(), nullptr);
    Clock.PushSettings();
  }
}

void SampleEngine::ReleaseSlot(int32_t slot) {
  if (!IsSlotNumber(slot)) return;
  // No summary reads the samples once they are released.
  if (waveforms_ != nullptr && SlotBuffer(slot) != nullptr) waveforms_->Forget(slot);
  // The entry is cleared before the buffer is released, so that no released buffer is reached
  // again.
  SoundBuffers[static_cast<size_t>(slot)].Reset();
}

void SampleEngine::CloseSampleEngine() {
  for (int32_t slot = 0; slot < MaxSlots; ++slot) ReleaseSlot(slot);
  PrimaryBuffer.Reset();
  // The device outlives every buffer: it goes last.
  SoundDevice.Reset();
}

void SampleEngine::RecordSampleLength(int32_t slot) {
  if (!IsSlotNumber(slot)) return;
  // Frames, not bytes: mono, 24-bit, float and compressed files get their true length. The count
  // is unsigned, so no length is ever negative; the largest (4294967295 frames) gives
  // 97391540 ms, well inside 32 bits.
  SampleLengthMs[static_cast<size_t>(slot)] =
      static_cast<int32_t>(LoadedFrames / FramesPer10Ms * 10u);
}

sound::SoundBuffer* SampleEngine::SlotBuffer(int32_t slot) const {
  if (!IsSlotNumber(slot)) return nullptr;
  return SoundBuffers[static_cast<size_t>(slot)].Get();
}

std::string FileNamePart(const std::string& path) {
  const std::string::size_type slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace engine
