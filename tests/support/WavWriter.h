#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace testsupport {

// Bytes of a canonical 44-byte-header WAV file: "RIFF", size, "WAVE", "fmt ", 16, the format,
// "data", the data size, the data. Tests change single bytes of the result to make bad files.
struct WavSpec {
  uint16_t formatTag = 1;
  uint16_t channels = 2;
  uint32_t sampleRate = 44100;
  uint16_t bitsPerSample = 16;
};

inline void PutLe(std::vector<uint8_t>& out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

inline std::vector<uint8_t> CanonicalWav(const WavSpec& spec, const std::vector<uint8_t>& data,
                                         uint32_t declaredDataSize) {
  const uint16_t blockAlign = static_cast<uint16_t>(spec.channels * spec.bitsPerSample / 8);
  std::vector<uint8_t> out;
  out.insert(out.end(), {'R', 'I', 'F', 'F'});
  PutLe(out, 36 + declaredDataSize, 4);
  out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  PutLe(out, 16, 4);
  PutLe(out, spec.formatTag, 2);
  PutLe(out, spec.channels, 2);
  PutLe(out, spec.sampleRate, 4);
  PutLe(out, spec.sampleRate * blockAlign, 4);
  PutLe(out, blockAlign, 2);
  PutLe(out, spec.bitsPerSample, 2);
  out.insert(out.end(), {'d', 'a', 't', 'a'});
  PutLe(out, declaredDataSize, 4);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

inline std::vector<uint8_t> CanonicalWav(const WavSpec& spec, const std::vector<uint8_t>& data) {
  return CanonicalWav(spec, data, static_cast<uint32_t>(data.size()));
}

// 16-bit stereo PCM of a sine at the given frequency and peak amplitude (0..1), both channels.
std::vector<uint8_t> SineStereo16(double frequency, uint32_t sampleRate, uint32_t frames,
                                  double amplitude);

// Writes bytes to a file; returns false when it cannot.
bool WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes);

// A fresh directory under /tmp, removed when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace testsupport
