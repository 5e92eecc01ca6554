#pragma once

// Voice memory: the one allocation that holds a buffer's voice and its samples, and the pages the
// audio thread will read, brought in before it reads them.
//
// Thread rule: UI thread only. Everything here allocates, frees, writes sample memory or makes
// system calls (madvise, sysconf), which the audio thread never does; the audio thread only reads
// memory that these functions prepared before the voice was handed to the mixer, and a voice is
// freed here only after the mixer has let go of it (Voice::retired).

#include <cstdint>

#include "sound/DirectSoundTypes.h"
#include "sound/render/Voice.h"

namespace sound::detail {

// How a voice stores the samples of a format; false for a format no voice can hold.
bool KindOf(const WaveFormatEx& format, SampleKind* kind);

// A new voice for `bytes` bytes of samples in `format` (a format KindOf takes, `bytes` a whole
// number of frames), at the format's own rate, every sample zero, with room for its band copies
// (BandCopies.h). Null when memory runs out.
Voice* MakeVoice(const WaveFormatEx& format, uint32_t bytes);
// Frees a voice that MakeVoice made, with its samples.
void FreeVoice(Voice* voice);

// What a writer put into the voice's samples (at most two regions inside them, either of size 0)
// becomes what it plays: float samples that are not finite numbers are silenced, the band copies
// are remade around what was written, and the pages the mixer will read are brought into memory.
void TakeWritten(Voice& voice, const uint8_t* region1, uint32_t bytes1, const uint8_t* region2,
                 uint32_t bytes2);

}  // namespace sound::detail
