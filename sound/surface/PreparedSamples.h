#pragma once

// Samples made and written before any buffer holds them: the memory of a future secondary buffer,
// filled on a worker thread while the UI thread goes on, then handed to the device on the UI
// thread (SoundDevice::CreateSoundBufferFrom), which makes the buffer around it at once.
//
// Thread rule: any thread but the audio thread, one thread at a time. Making, writing and
// dropping prepared samples allocates, frees and makes system calls (madvise); the mixer never
// sees them until the device has taken them on the UI thread.

#include <cstdint>

#include "sound/DirectSoundTypes.h"

namespace sound {

namespace detail {
struct Voice;
}

class PreparedSamples {
 public:
  PreparedSamples() = default;
  ~PreparedSamples();
  PreparedSamples(PreparedSamples&& other) noexcept;
  PreparedSamples& operator=(PreparedSamples&& other) noexcept;
  PreparedSamples(const PreparedSamples&) = delete;
  PreparedSamples& operator=(const PreparedSamples&) = delete;

  // Memory for a secondary buffer of the description (a format the device plays, a size of whole
  // frames), every byte zero. The checks are CreateSoundBuffer's (SoundDevice::CheckBufferDesc);
  // DSERR_OUTOFMEMORY when the memory is not there. Whatever this held before is dropped.
  HResult Make(const BufferDesc* desc);

  explicit operator bool() const { return voice_ != nullptr; }
  uint8_t* Data() const;
  uint32_t Bytes() const;
  const WaveFormatEx& Format() const { return format_; }

  // The first `bytes` bytes were written: they are what the buffer plays (float samples that are
  // not finite numbers are silenced, the pages are brought into memory). The rest stays silent.
  void Written(uint32_t bytes);

  // Gives the voice away (to the device); null when empty.
  detail::Voice* Take();

 private:
  detail::Voice* voice_ = nullptr;
  WaveFormatEx format_{};
};

}  // namespace sound
