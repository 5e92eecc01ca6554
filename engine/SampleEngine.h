#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "sound/DirectSoundTypes.h"
#include "sound/Owned.h"
#include "sound/SoundBuffer.h"
#include "sound/SoundDevice.h"

namespace engine {

// The sample engine: the one sound device, its primary buffer and the table of sample slots. The
// application creates one; tests make a fresh one. Everything runs on the UI thread.
class SampleEngine {
 public:
  static constexpr int32_t MaxSlots = 10240;

  // Opens a device for StartSampleEngine; the default opens the real output. Tests hand in one
  // that makes an offline device.
  using DeviceFactory = std::function<sound::SoundDevice*()>;
  explicit SampleEngine(DeviceFactory makeDevice = {});
  ~SampleEngine();  // closes the engine if it is still open
  SampleEngine(const SampleEngine&) = delete;
  SampleEngine& operator=(const SampleEngine&) = delete;

  // ModuleCount 0, the device on the default output in exclusive use, the primary buffer, every
  // slot empty.
  void StartSampleEngine(void* windowHandle);
  // Releases the slot's buffer, if any, and empties the slot.
  void ReleaseSlot(int32_t slot);
  // Every slot in rising order, then the primary buffer, then the device.
  void CloseSampleEngine();
  // SampleLengthMs[slot] := LoadedFrames div 441 * 10: 441 frames per 10 ms at the nominal
  // 44100 Hz, whatever the format (for 16-bit stereo, LoadedDataSize div 1764 * 10).
  void RecordSampleLength(int32_t slot);
  // Reads an audio file into the slot: the canonical 44-byte-header WAV layout straight into the
  // buffer, every other layout and format through libsndfile. Raises core::AppError with
  // "Cannot open file <path>" when it cannot be opened, and with a message naming the path and the
  // reason when the file is not accepted or the output cannot hold it; the slot is then unchanged.
  void LoadWaveIntoSlot(const std::string& path, int32_t slot);

  // The slot's buffer, or null when the slot is empty (or the number is out of range).
  sound::SoundBuffer* SlotBuffer(int32_t slot) const;

  // Each reference is held by its own handle, which releases it once; CloseSampleEngine resets
  // them in the order the device needs. They read as the raw pointers they hold.
  sound::Owned<sound::SoundDevice> SoundDevice;
  sound::Owned<sound::SoundBuffer> PrimaryBuffer;
  std::array<sound::Owned<sound::SoundBuffer>, MaxSlots> SoundBuffers{};
  std::array<int32_t, MaxSlots> SampleLengthMs{};
  int32_t ModuleCount = 0;
  std::string LastFilePath;
  std::string LastFileName;
  uint32_t LoadedDataSize = 0;  // unsigned: a length is never negative
  // Frames of the last accepted file (LoadedDataSize over its frame size): the length rule's count.
  uint32_t LoadedFrames = 0;
  sound::WaveFormatEx WaveFormat{};

 private:
  DeviceFactory makeDevice_;
};

// The file-name part of a path: what follows its last '/'.
std::string FileNamePart(const std::string& path);

}  // namespace engine
