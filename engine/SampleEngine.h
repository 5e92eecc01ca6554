#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/ClockControl.h"
#include "engine/DecodedSample.h"
#include "engine/LoadResult.h"
#include "engine/Slots.h"
#include "engine/Waveform.h"

#include "sound/DirectSoundTypes.h"
#include "sound/render/MixerPort.h"
#include "sound/surface/Owned.h"
#include "sound/surface/SoundBuffer.h"
#include "sound/surface/SoundDevice.h"

namespace engine {

// The program's own output level and peaks, after its buffers are mixed (for the mixer device).
using OutputTap = sound::OutputTap;  // sound/render/MixerPort.h

// What became of an operation on a slot's sample.
enum class SlotResult : uint8_t {
  Done,
  NoSample,  // the slot is empty (or there is no such slot): nothing was called
  Refused,   // the value has no place in the sound output, or the output refused it: no change
};

// A slot's sample as it plays, in the program's units.
struct SlotState {
  bool playing = false;
  double levelDb = 0.0;  // SilentDb when silent
  double panDb = 0.0;
  uint32_t rateHz = 0;
  uint32_t positionFrame = 0;
};

// What a slot's sample added to the mix since it was last asked: the largest absolute sample of
// each channel after its volume and pan, 0 to 1 at full scale.
struct SlotPeak {
  float left = 0.0f;
  float right = 0.0f;
};

class WaveformMaker;

// The sample engine: the one sound device, its primary buffer and the table of sample slots. The
// application creates one; tests make a fresh one. Everything runs on the UI thread (a file is
// read beforehand on any thread by DecodeSample, engine/DecodedSample.h).
class SampleEngine {
 public:
  static constexpr int32_t MaxSlots = engine::MaxSlots;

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
  // Releases the slot's buffer, if any, and empties the slot. Every release of a slot's buffer
  // comes here: its waveform goes with it, and no summary reads its memory afterwards.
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

  // ---- A slot's sample, in the program's units. Each operation on an empty slot calls nothing
  // and gives NoSample; a value with no place in the sound output gives Refused and changes
  // nothing. Levels and pans in decibels (engine/SlotUnits.h), rates in Hz, positions in frames.

  // Reads the file into the slot, as LoadWaveIntoSlot, and tells what came of it instead of
  // raising: the facts of the sample taken, or the refusal with its reason and error text.
  LoadResult LoadSample(const std::string& path, int32_t slot);
  // The second step of a load whose file was read beforehand (DecodeSample, on any thread): puts
  // the decoded samples into the slot exactly as LoadSample does once it has read the file, and
  // tells what came of it. UI thread.
  LoadResult CommitSample(DecodedSample decoded, int32_t slot);
  bool HasSample(int32_t slot) const;
  // The facts of the slot's sample; none for an empty slot.
  std::optional<SampleFacts> Facts(int32_t slot) const;
  // Where it stands and how it sounds; none for an empty slot.
  std::optional<SlotState> State(int32_t slot) const;
  SlotResult SetLevelDb(int32_t slot, double levelDb);
  SlotResult SetPanDb(int32_t slot, double panDb);
  SlotResult SetRateHz(int32_t slot, uint32_t rateHz);
  // Plays as an endless loop from where the sample stands.
  SlotResult Play(int32_t slot);
  // Stops; the position stays, so that Play goes on from it.
  SlotResult Stop(int32_t slot);
  // Moves to a frame (0: the start); playback, now or at the next Play, goes on from it.
  SlotResult SetPositionFrame(int32_t slot, uint32_t frame);
  // The slot's own peaks since the last call; none for an empty slot. They are worked out only
  // while they are read (at display rate): the first call after a pause reads 0.
  std::optional<SlotPeak> TakePeak(int32_t slot);
  // The waveform of the slot's sample, made once per sample on a thread of its own and kept
  // until the sample goes: null for an empty slot and while it is being made (the first call
  // starts it; ask again at display rate).
  std::shared_ptr<const Waveform> SampleWaveform(int32_t slot);

  // ---- The output.
  // The program's own output level and peaks; null with no device.
  OutputTap* ProgramOutput();
  // The audio API the output plays through ("JACK", "PulseAudio", "ALSA"); empty with none.
  std::string OutputApi() const;
  // Whether every way out has been tried once since the engine started (an output found or none):
  // until then OutputApi may still name the server that answers first.
  bool OutputTried() const;

  // The slot's buffer, or null when the slot is empty (or the number is out of range).
  sound::SoundBuffer* SlotBuffer(int32_t slot) const;
  // The slot's voice in frames, beats and linear values, or null when the slot is empty: where
  // it stands, its following of the clock, its peaks and its samples go there.
  sound::VoicePort* SlotVoice(int32_t slot) const;
  // The clock, the programs that keep time with it and the program's output, in the program's
  // units; null with no device.
  sound::MixerPort* Mixer() const;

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

  // The clock the slots' loops may follow, and its settings (engine/ClockControl.h).
  ClockControl Clock{*this};

 private:
  DeviceFactory makeDevice_;
  std::unique_ptr<WaveformMaker> waveforms_;  // made at the first waveform asked for
};

// The file-name part of a path: what follows its last '/'.
std::string FileNamePart(const std::string& path);

}  // namespace engine
