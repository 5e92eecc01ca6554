// A slot's sample in the program's units. Level, pan, rate, play, stop and a new position are
// converted to the sound output's units (hundredths of a decibel, bytes) and carried out on the
// slot's buffer through its result-code surface, in the same calls and order that the buffer's own
// users would make. Where it stands, its peaks and its samples come from the buffer's voice port
// in frames and linear values (sound/render/MixerPort.h). UI thread only.

#include <optional>

#include "engine/EngineDetail.h"
#include "engine/SampleEngine.h"
#include "engine/SlotUnits.h"
#include "engine/WaveformMaker.h"

namespace engine {

namespace {

// Only DS_OK counts as done; any other code becomes Refused, so the buffer's particular reason
// goes no further than here.
SlotResult Outcome(sound::HResult result) {
  return result == sound::DS_OK ? SlotResult::Done : SlotResult::Refused;
}

// The format tag has to be looked at first: 32-bit float and 32-bit integer samples have the same
// bit count. Among integers, wave data of 8 bits is unsigned with its middle at 128, and wider
// samples are signed.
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
  // Whole frames only: 1002 bytes of 4-byte frames give 250, while dataBytes still says 1002. A
  // block size of 0 gives 0 frames instead of a division by zero.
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
  // Zeroed first, so that a GetFormat that fills in nothing leads to a rate of 0 and 0 frames, not
  // to stray values.
  sound::WaveFormatEx format{};
  buffer->GetFormat(&format);
  return FactsOf(format, buffer->Size());
}

// Draws on two sources: level, pan and rate come from the buffer's settings and are converted back
// (a volume of -600 reads as -6 dB), while playing and position come from the voice port. Without
// either there is no state at all, never a half-filled one.
std::optional<SlotState> SampleEngine::State(int32_t slot) const {
  const sound::SoundBuffer* buffer = SlotBuffer(slot);
  if (buffer == nullptr) return std::nullopt;
  const sound::VoicePort* voice = buffer->Port();
  if (voice == nullptr) return std::nullopt;
  int32_t volume = 0;
  int32_t pan = 0;
  SlotState state;
  buffer->GetVolume(&volume);
  buffer->GetPan(&pan);
  buffer->GetFrequency(&state.rateHz);
  state.playing = voice->Playing();
  state.levelDb = LevelDbOf(volume);
  state.panDb = PanDbOf(pan);
  state.positionFrame = voice->PositionFrame();
  return state;
}

SlotResult SampleEngine::SetLevelDb(int32_t slot, double levelDb) {
  sound::SoundBuffer* buffer = SlotBuffer(slot);
  if (buffer == nullptr) return SlotResult::NoSample;
  // A level that does not convert is refused before the buffer is touched, so the old level stays.
  // +1 dB is refused, not lowered to 0; -6.02 dB goes on as -602.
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
  // No range check here: the buffer judges the rate, and its answer is the result.
  return Outcome(buffer->SetFrequency(rateHz));
}

SlotResult SampleEngine::Play(int32_t slot) {
  sound::SoundBuffer* buffer = SlotBuffer(slot);
  if (buffer == nullptr) return SlotResult::NoSample;
  // Looping, so the sample repeats until it is stopped. No position is set here; a start from a
  // given frame needs SetPositionFrame as well.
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
  // The frame size turns frames into bytes: frame 1000 of 16-bit stereo is byte 4000. Only a
  // product beyond 32 bits is refused here; the sample's length is not compared, so a frame past
  // the end is left to the buffer's answer.
  const std::optional<uint32_t> bytes = BytePosition(frame, format.nBlockAlign);
  if (!bytes) return SlotResult::Refused;
  return Outcome(buffer->SetCurrentPosition(*bytes));
}

std::optional<SlotPeak> SampleEngine::TakePeak(int32_t slot) {
  sound::VoicePort* voice = SlotVoice(slot);
  if (voice == nullptr) return std::nullopt;
  const sound::StereoPeak peak = voice->TakePeak();
  return SlotPeak{peak.left, peak.right};
}

std::shared_ptr<const Waveform> SampleEngine::SampleWaveform(int32_t slot) {
  sound::SoundBuffer* buffer = SlotBuffer(slot);
  if (buffer == nullptr || buffer->Port() == nullptr) return nullptr;
  sound::WaveFormatEx format{};
  if (buffer->GetFormat(&format) != sound::DS_OK || format.nBlockAlign == 0) return nullptr;
  const sound::SampleFrames samples = buffer->Port()->Samples();
  // The view points at the buffer's own samples and copies none of them. It carries the written
  // frames apart from the total.
  SampleView view;
  view.data = samples.data;
  view.frames = samples.frames;
  view.writtenFrames = samples.writtenFrames;
  view.channels = format.nChannels;
  view.bitsPerSample = format.wBitsPerSample;
  view.encoding = EncodingOf(format);
  // Made at the first request for a waveform and kept for later ones.
  if (waveforms_ == nullptr) waveforms_ = std::make_unique<WaveformMaker>();
  return waveforms_->Get(slot, buffer, view);
}

OutputTap* SampleEngine::ProgramOutput() {
  return SoundDevice != nullptr ? &SoundDevice->Port().Output() : nullptr;
}

sound::MixerPort* SampleEngine::Mixer() const {
  return SoundDevice != nullptr ? &SoundDevice->Port() : nullptr;
}

// Null both for an empty slot and for a buffer without a port, so callers such as TakePeak need
// one check.
sound::VoicePort* SampleEngine::SlotVoice(int32_t slot) const {
  sound::SoundBuffer* buffer = SlotBuffer(slot);
  return buffer != nullptr ? buffer->Port() : nullptr;
}

std::string SampleEngine::OutputApi() const {
  return SoundDevice != nullptr ? SoundDevice->Status().api : std::string();
}

// True also without a device, as no first try is then pending. It tells that waiting is over, not
// that the output works.
bool SampleEngine::OutputTried() const {
  return SoundDevice == nullptr || SoundDevice->Status().firstTryDone;
}

}  // namespace engine
