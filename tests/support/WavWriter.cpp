/*
 * Makes PCM sine data for tests and writes bytes to files, with a temporary directory to hold
 * them. The sine functions return bare little-endian samples without a header, which CanonicalWav
 * can take as its data. TempDir ties the directory's life to the object, so files in it must be
 * used before that object goes.
 */
#include "tests/support/WavWriter.h"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace testsupport {

std::vector<uint8_t> SineStereo16(double frequency, uint32_t sampleRate, uint32_t frames,
                                  double amplitude) {
  std::vector<uint8_t> out;
  out.reserve(frames * 4);
  for (uint32_t i = 0; i < frames; ++i) {
    const double v = amplitude * 32767.0 * std::sin(2.0 * M_PI * frequency * i / sampleRate);
    // Amplitude 1.0 peaks at 32767, which still fits; a larger one would not.
    const auto s = static_cast<int16_t>(std::lround(v));
    for (int c = 0; c < 2; ++c) {
      out.push_back(static_cast<uint8_t>(s & 0xFF));
      out.push_back(static_cast<uint8_t>((s >> 8) & 0xFF));
    }
  }
  return out;
}

std::vector<uint8_t> SineMono24(double frequency, uint32_t sampleRate, uint32_t frames,
                                double amplitude) {
  std::vector<uint8_t> out;
  out.reserve(std::size_t{frames} * 3);
  for (uint32_t i = 0; i < frames; ++i) {
    const double x = amplitude * std::sin(2.0 * M_PI * frequency * i / sampleRate);
    // A negative sample keeps its two's complement form in the low three bytes: -1 becomes FF FF
    // FF.
    PutLe(out, static_cast<uint32_t>(std::lround(x * 8388607.0)), 3);
  }
  return out;
}

bool WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file) return false;
  file.write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(file);
}

TempDir::TempDir() {
  // A writable array, because mkdtemp replaces the X's in place.
  char pattern[] = "/tmp/larkspin-test.XXXXXX";
  const char* made = mkdtemp(pattern);
  path_ = made ? made : "/tmp";
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The constructor falls back to /tmp itself when mkdtemp fails, and that shared directory must
  // not be deleted.
  if (path_ != "/tmp") std::filesystem::remove_all(path_, ignored);
}

}  // namespace testsupport
