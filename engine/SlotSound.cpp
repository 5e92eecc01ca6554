// A slot's sample in the program's units: each operation converted to the sound output's units
// (hundredths of a decibel, bytes) and carried out on the slot's buffer through its result-code
// surface, in the same calls and order that the buffer's own users would make. UI thread only.

#include <optional>

#include "engine/EngineDetail.h"
#include "engine/SampleEngine.h"
#include "engine/SlotUnits.h"
#include "engine/WaveformMaker.h"

namespace engine {

namespace {

SlotResult Outcome(sound::HResult result) {
  return result == sound::DS_OK ? SlotResult::Done : SlotResult::Refused;
}

SampleEncoding EncodingOf(const sound::WaveFormatEx& format) {
  if (format.wFormatTag == sound::WAVE_FORMAT_IEEE_FLOAT) return SampleEncoding::Float;
  return format.wBitsPerSample == 8 ? SampleEncoding::UnsignedInteger
                                    : SampleEncoding::SignedInteger;
}

}  // namespace

SampleFacts FactsOf(const sound::WaveFormatEx& format, uint32_t dataBytes) {
  SampleFacts facts;
  facts.rateHz = format.nSamplesPerSec;
  facts.channels = format.nChannels;
  facts.bitsPerSample = format.wBitsPerSample;
  facts.encoding = EncodingOf(format);
  facts.frames = format.nBlockAlign != 0 ? dataBytes / format.nBlockAlign : 0;
  facts.dataBytes = dataBytes;
  return facts;
}

bool SampleEngine::HasSample(int32_t slot) const {
  return SlotBuffer(slot) != nullptr;
}

std::optional<SampleFacts> SampleEngine::Facts(int32_t slot) const {
  const sound::SoundBuffer* buffer = SlotBuffer(slot);
  if (buffer == nullptr) return std::nullopt;
  sound::WaveFormatEx format{};
  buffer->GetFormat(&format);
  return FactsOf(format, buffer->Size());
}

std::optional<SlotState> SampleEngine::State(int32_t slot) const {
  const sound::SoundBuffer* buffer = SlotBuffer(slot);
  if (buffer == nullptr) return std::nullopt;
  uint32_t status = 0;
  int32_t volume = 0;
  int32_t pan = 0;
  uint32_t play = 0;
  uint32_t write = 0;
  sound::WaveFormatEx format{};
  SlotState state;
  buffer->GetStatus(&status);
  buffer->GetVolume(&volume);
  buffer->GetPan(&pan);
  buffer->GetFrequency(&state.rateHz);
  buffer->GetCurrentPosition(&play, &write);
  buffer->GetFormat(&format);
  state.playing = (status & sound::DSBSTATUS_PLAYING) != 0;
  state.levelDb = LevelDbOf(volume);
  state.panDb = PanDbOf(pan);
  state.positionFrame = format.nBlockAlign != 0 ? play / format.nBlockAlign : 0;
  return state;
}

SlotResult SampleEngine::SetLevelDb(int32_t slot, double levelDb) {
  sound::SoundBuffer* buffer = SlotBuffer(slot);
  if (buffer == nullptr) return SlotResult::NoSample;
  const std::optional<int32_t> volume = VolumeHundredths(levelDb);
  if (!volume) return SlotResult::Refused;
  return Outcome(buffer->SetVolume(*volume));
}

SlotResult SampleEngine::SetPanDb(int32_t slot, double panDb) {
  sound::SoundBuffer* buffer = SlotBuffer(slot);
  if (buffer == nullptr) return SlotResult::NoSample;
  const std::optional<int32_t> pan = PanHundredths(panDb);
  if (!pan) return SlotResult::Refused;
  return Outcome(buffer->SetPan(*pan));
}

SlotResult SampleEngine::SetRateHz(int32_t slot, uint32_t rateHz) {
  sound::SoundBuffer* buffer = SlotBuffer(slot);
  if (buffer == nullptr) return SlotResult::NoSample;
  return Outcome(buffer->SetFrequency(rateHz));
}

SlotResult SampleEngine::Play(int32_t slot) {
  sound::SoundBuffer* buffer = SlotBuffer(slot);
  if (buffer == nullptr) return SlotResult::NoSample;
  return Outcome(buffer->Play(0, 0, sound::DSBPLAY_LOOPING));
}

SlotResult SampleEngine::Stop(int32_t slot) {
  sound::SoundBuffer* buffer = SlotBuffer(slot);
  if (buffer == nullptr) return SlotResult::NoSample;
  return Outcome(buffer->Stop());
}

SlotResult SampleEngine::SetPositionFrame(int32_t slot, uint32_t frame) {
  sound::SoundBuffer* buffer = SlotBuffer(slot);
  if (buffer == nullptr) return SlotResult::NoSample;
  sound::WaveFormatEx format{};
  buffer->GetFormat(&format);
  const std::optional<uint32_t> bytes = BytePosition(frame, format.nBlockAlign);
  if (!bytes) return SlotResult::Refused;
  return Outcome(buffer->SetCurrentPosition(*bytes));
}

std::optional<SlotPeak> SampleEngine::TakePeak(int32_t slot) {
  sound::SoundBuffer* buffer = SlotBuffer(slot);
  if (buffer == nullptr) return std::nullopt;
  int32_t left = 0;
  int32_t right = 0;
  if (buffer->TakePeak(&left, &right) != sound::DS_OK) return std::nullopt;
  return SlotPeak{static_cast<float>(left) / 32768.0f, static_cast<float>(right) / 32768.0f};
}

std::shared_ptr<const Waveform> SampleEngine::SampleWaveform(int32_t slot) {
  sound::SoundBuffer* buffer = SlotBuffer(slot);
  if (buffer == nullptr) return nullptr;
  sound::WaveFormatEx format{};
  const void* data = nullptr;
  uint32_t written = 0;
  if (buffer->GetFormat(&format) != sound::DS_OK || format.nBlockAlign == 0 ||
      buffer->GetSamples(&data, &written) != sound::DS_OK) {
    return nullptr;
  }
  SampleView view;
  view.data = static_cast<const uint8_t*>(data);
  view.frames = buffer->Size() / format.nBlockAlign;
  view.writtenFrames = written / format.nBlockAlign;
  view.channels = format.nChannels;
  view.bitsPerSample = format.wBitsPerSample;
  view.encoding = EncodingOf(format);
  if (waveforms_ == nullptr) waveforms_ = std::make_unique<WaveformMaker>();
  return waveforms_->Get(slot, buffer, view);
}

OutputTap* SampleEngine::ProgramOutput() {
  return SoundDevice != nullptr ? &SoundDevice->Output() : nullptr;
}

std::string SampleEngine::OutputApi() const {
  return SoundDevice != nullptr ? SoundDevice->Status().api : std::string();
}

bool SampleEngine::OutputTried() const {
  return SoundDevice == nullptr || SoundDevice->Status().firstTryDone;
}

}  // namespace engine
