#pragma once

// The second reader of LoadWaveIntoSlot: every audio file that is not in the canonical 44-byte
// layout, decoded by libsndfile into new samples. No Qt. Runs on any thread but the audio thread.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include "engine/LoadWatch.h"
#include "sound/DirectSoundTypes.h"
#include "sound/surface/PreparedSamples.h"

namespace engine {

// Why a reader did not take a file, as the end of "Cannot load file <path>: <reason>".
class FileRefused : public std::runtime_error {
 public:
  explicit FileRefused(const std::string& reason) : std::runtime_error(reason) {}
};

// The samples of a new buffer that a reader made and filled. No buffer holds them yet and nobody
// plays them: whoever takes them makes a slot's buffer around them, or lets them go. Until then
// this object frees them.
class FilledBuffer {
 public:
  FilledBuffer() = default;
  FilledBuffer(sound::PreparedSamples samples, const sound::WaveFormatEx& format,
               uint32_t dataBytes)
      : samples_(std::move(samples)), format_(format), dataBytes_(dataBytes) {}

  // The format of the samples (what they are now, not what the file held).
  const sound::WaveFormatEx& Format() const { return format_; }
  // Bytes of sample data: the buffer's size.
  uint32_t DataBytes() const { return dataBytes_; }
  explicit operator bool() const { return static_cast<bool>(samples_); }
  // The samples, still held here: for the device to make the buffer around them.
  sound::PreparedSamples& Samples() { return samples_; }

 private:
  sound::PreparedSamples samples_;
  sound::WaveFormatEx format_{};
  uint32_t dataBytes_ = 0;
};

// New zeroed samples for a slot's buffer of `bytes` bytes in `format`; raises FileRefused when the
// output could not hold them (memory).
sound::PreparedSamples PrepareSamples(const sound::WaveFormatEx& format, uint32_t bytes);

// Decodes the open regular file `fd` (of `fileSize` bytes) into new samples, keeping
// the file's precision: 8-bit as 8-bit unsigned, 16-bit (and the codecs of 16 bits or less) as
// 16-bit, 24- and 32-bit as 32-bit signed, float, double and the lossy codecs as 32-bit float.
// Mono and stereo only. A file whose data ends early gives the frames that could be read. The
// sample costs its decoded size: a file whose length its header does not give exactly (an MP3, a
// codec's estimate) is decoded whole before its samples are made, and nothing of the decoding
// stays. Raises FileRefused with the reason when it does not take the file, LoadCancelled when the
// watch (if any) says stop; then nothing is left over.
FilledBuffer DecodeWithSndfile(int fd, uint64_t fileSize, LoadWatch* watch);

}  // namespace engine
