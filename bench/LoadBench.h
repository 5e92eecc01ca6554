#pragma once

namespace bench {

// 100 MB through LoadWaveIntoSlot: the canonical layout and a LIST-chunk layout against a plain
// read, and FLAC against the flac tool (or sox) decoding to /dev/null. Prints "fileload" lines.
void RunFileLoadBench();

}  // namespace bench
