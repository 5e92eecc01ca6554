#pragma once

// The first of a load's two steps: the file read and decoded into new samples that no slot holds
// yet. It touches nothing of the engine, so it runs on any thread but the audio thread (the
// loader's worker, or the UI thread itself); SampleEngine::CommitSample then puts the samples into
// a slot on the UI thread. No Qt.

#include <optional>
#include <string>

#include "engine/LoadResult.h"
#include "engine/LoadWatch.h"
#include "engine/SndfileReader.h"
#include "sound/DirectSoundTypes.h"

namespace engine {

struct DecodedSample {
  std::string path;
  // Not Taken: why the file was not read (the samples are then empty).
  LoadResult refusal;
  // The samples, their format and size, when the file was read.
  FilledBuffer filled;
  // The format of a canonical header, when the file had one up to its format: WaveFormat takes it
  // at the commit even when the file is then refused, as the canonical reader leaves it.
  std::optional<sound::WaveFormatEx> headerFormat;
  // The load was cancelled through its watch; nothing is to be committed.
  bool cancelled = false;
};

// Reads the file at `path`: the canonical 44-byte-header WAV layout straight into the new samples,
// every other layout and format through libsndfile. `haveOutput` tells whether the engine has a
// sound output (with none, every file is refused). The watch, when given, follows the progress and
// can cancel the read.
DecodedSample DecodeSample(const std::string& path, bool haveOutput, LoadWatch* watch = nullptr);

}  // namespace engine
