#pragma once

// The second reader of LoadWaveIntoSlot: every audio file that is not in the canonical 44-byte
// layout, decoded by libsndfile into a new sound buffer. No Qt.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include "sound/DirectSoundTypes.h"
#include "sound/Owned.h"
#include "sound/SoundBuffer.h"
#include "sound/SoundDevice.h"

namespace engine {

// Why a reader did not take a file, as the end of "Cannot load file <path>: <reason>".
class FileRefused : public std::runtime_error {
 public:
  explicit FileRefused(const std::string& reason) : std::runtime_error(reason) {}
};

// A new buffer that a reader made and filled. Nobody plays it yet and no slot holds it: whoever
// takes it puts it into a slot, or lets it go. Until then this object releases it.
class FilledBuffer {
 public:
  FilledBuffer() = default;
  FilledBuffer(sound::Owned<sound::SoundBuffer> buffer, const sound::WaveFormatEx& format,
               uint32_t dataBytes)
      : buffer_(std::move(buffer)), format_(format), dataBytes_(dataBytes) {}

  // The format of the buffer (what the samples are now, not what the file held).
  const sound::WaveFormatEx& Format() const { return format_; }
  // Bytes of sample data in the buffer: its size.
  uint32_t DataBytes() const { return dataBytes_; }
  // The buffer, still held here: for writing it before it is taken.
  sound::SoundBuffer* Buffer() const { return buffer_.Get(); }
  explicit operator bool() const { return buffer_ != nullptr; }
  // Gives the buffer away; this object no longer releases it.
  sound::Owned<sound::SoundBuffer> Take() { return std::move(buffer_); }

 private:
  sound::Owned<sound::SoundBuffer> buffer_;
  sound::WaveFormatEx format_{};
  uint32_t dataBytes_ = 0;
};

// Decodes the open regular file `fd` (of `fileSize` bytes) into a new buffer of `device`, keeping
// the file's precision: 8-bit as 8-bit unsigned, 16-bit (and the codecs of 16 bits or less) as
// 16-bit, 24- and 32-bit as 32-bit signed, float, double and the lossy codecs as 32-bit float.
// Mono and stereo only. A file whose data ends early gives the frames that could be read. The
// sample costs its decoded size: a file whose length its header does not give exactly (an MP3, a
// codec's estimate) is decoded whole before its buffer is made, and nothing of the decoding stays.
// Raises FileRefused with the reason when it does not take the file; then nothing is left over.
FilledBuffer DecodeWithSndfile(sound::SoundDevice& device, int fd, uint64_t fileSize);

}  // namespace engine
