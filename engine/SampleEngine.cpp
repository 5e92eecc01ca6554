#include "engine/SampleEngine.h"

#include <utility>

#include "engine/EngineDetail.h"

namespace engine {

namespace {

static_assert(SlotCount == SampleEngine::MaxSlots);

// Every sample length is a whole multiple of 10 ms: this many frames at the nominal 44100 Hz.
constexpr uint32_t FramesPer10Ms = 441;

}  // namespace

SampleEngine::SampleEngine(DeviceFactory makeDevice) : makeDevice_(std::move(makeDevice)) {}

SampleEngine::~SampleEngine() {
  // An engine still open at the end gives everything back in the usual order. CloseSampleEngine
  // on a closed engine calls nothing, so this is always safe.
  CloseSampleEngine();
}

void SampleEngine::StartSampleEngine(void* windowHandle) {
  ModuleCount = 0;

  SoundDevice = nullptr;
  if (makeDevice_) {
    SoundDevice = makeDevice_();
  } else {
    sound::DirectSoundCreate(nullptr, &SoundDevice, nullptr);
  }

  // No result is looked at: with no device there is nothing to set up, and every later step that
  // needs the device skips it.
  if (SoundDevice != nullptr) {
    SoundDevice->SetCooperativeLevel(windowHandle, sound::DSSCL_EXCLUSIVE);

    const sound::BufferDesc desc = sound::PrimaryBufferDesc();
    PrimaryBuffer = nullptr;
    SoundDevice->CreateSoundBuffer(&desc, &PrimaryBuffer, nullptr);
  }

  SoundBuffers.fill(nullptr);
}

void SampleEngine::ReleaseSlot(int32_t slot) {
  if (!IsSlotNumber(slot)) return;
  sound::SoundBuffer*& entry = SoundBuffers[static_cast<size_t>(slot)];
  if (entry == nullptr) return;
  sound::SoundBuffer* buffer = entry;
  // The entry is cleared at once so that no released buffer is reached again.
  entry = nullptr;
  buffer->Release();
}

void SampleEngine::CloseSampleEngine() {
  for (int32_t slot = 0; slot < MaxSlots; ++slot) ReleaseSlot(slot);
  if (PrimaryBuffer != nullptr) {
    sound::SoundBuffer* primary = PrimaryBuffer;
    PrimaryBuffer = nullptr;
    primary->Release();
  }
  // The device outlives every buffer: it goes last.
  if (SoundDevice != nullptr) {
    sound::SoundDevice* device = SoundDevice;
    SoundDevice = nullptr;
    device->Release();
  }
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
  return SoundBuffers[static_cast<size_t>(slot)];
}

std::string FileNamePart(const std::string& path) {
  const std::string::size_type slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace engine
