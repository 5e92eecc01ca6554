#pragma once

// What a load tells its caller: the facts of the sample the slot now holds, or why the file was
// not taken, with the text a window shows for it.

#include <cstdint>
#include <string>

namespace engine {

// How the slot keeps each sample.
enum class SampleEncoding : uint8_t { UnsignedInteger, SignedInteger, Float };

// The sample as the slot holds it (a file the decoder converted reads as what it became: 24-bit
// data as 32-bit signed, compressed data as float).
struct SampleFacts {
  uint32_t rateHz = 0;  // its own rate, at which it plays until a rate is set
  uint16_t channels = 0;
  uint16_t bitsPerSample = 0;
  SampleEncoding encoding = SampleEncoding::SignedInteger;
  uint32_t frames = 0;
  uint32_t dataBytes = 0;  // frames times channels times bytes per sample
};

enum class LoadRefusal : uint8_t {
  None,        // the file was taken
  NoSuchSlot,  // the slot number lies outside the slot tables
  CannotOpen,  // the path names no regular file that can be read
  NotTaken,    // read, but not taken: not an audio file, a format the output cannot play, ...
};

struct LoadResult {
  LoadRefusal refusal = LoadRefusal::None;
  SampleFacts facts;    // when taken
  std::string reason;   // why it was not taken, in words; empty for CannotOpen
  std::string message;  // the error text for a refusal: "Cannot open file <path>" or
                        // "Cannot load file <path>: <reason>"

  bool Taken() const { return refusal == LoadRefusal::None; }
};

}  // namespace engine
