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

// The low `bytes` bytes of `value`, least significant first (up to 8: a 64-bit field).
inline void PutLe(std::vector<uint8_t>& out, uint64_t value, int bytes) {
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

// A RIFF file built chunk by chunk, for the layouts that common writers do not make. Each chunk is
// its four-byte id, its size (the bytes' count unless `declaredSize` is given) and its bytes, with
// a pad byte after an odd-sized one, as RIFF has it.
struct Chunk {
  std::string id;
  std::vector<uint8_t> bytes;
  int64_t declaredSize = -1;
};

inline std::vector<uint8_t> RiffFile(const std::vector<Chunk>& chunks, const char* riff = "RIFF",
                                     const char* form = "WAVE") {
  std::vector<uint8_t> out(riff, riff + 4);
  PutLe(out, 0, 4);
  out.insert(out.end(), form, form + 4);
  for (const Chunk& c : chunks) {
    out.insert(out.end(), c.id.begin(), c.id.end());
    PutLe(out,
          c.declaredSize >= 0 ? static_cast<uint32_t>(c.declaredSize)
                              : static_cast<uint32_t>(c.bytes.size()),
          4);
    out.insert(out.end(), c.bytes.begin(), c.bytes.end());
    if (c.bytes.size() % 2 != 0) out.push_back(0);
  }
  const auto riffSize = static_cast<uint32_t>(out.size() - 8);
  for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<uint8_t>(riffSize >> (8 * i));
  return out;
}

// The bytes of a "fmt " chunk: the 16 bytes of PCM, 18 with a zero extra size, or 40 of
// WAVE_FORMAT_EXTENSIBLE (tag 0xFFFE) with the sub-format `tag` and valid bits = bits.
enum class FmtShape { Pcm16, Ex18, Extensible40 };
inline std::vector<uint8_t> FmtBytes(const WavSpec& spec, FmtShape shape) {
  const auto blockAlign = static_cast<uint16_t>(spec.channels * spec.bitsPerSample / 8);
  std::vector<uint8_t> out;
  PutLe(out, shape == FmtShape::Extensible40 ? 0xFFFEu : spec.formatTag, 2);
  PutLe(out, spec.channels, 2);
  PutLe(out, spec.sampleRate, 4);
  PutLe(out, spec.sampleRate * blockAlign, 4);
  PutLe(out, blockAlign, 2);
  PutLe(out, spec.bitsPerSample, 2);
  if (shape == FmtShape::Ex18) PutLe(out, 0, 2);
  if (shape == FmtShape::Extensible40) {
    PutLe(out, 22, 2);
    PutLe(out, spec.bitsPerSample, 2);
    PutLe(out, spec.channels == 1 ? 0x4u : 0x3u, 4);  // front centre, or front left and right
    PutLe(out, spec.formatTag, 2);                    // the sub-format GUID's first two bytes
    const uint8_t rest[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                              0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    out.insert(out.end(), rest, rest + 14);
  }
  return out;
}

// 16-bit stereo PCM of a sine at the given frequency and peak amplitude (0..1), both channels.
std::vector<uint8_t> SineStereo16(double frequency, uint32_t sampleRate, uint32_t frames,
                                  double amplitude);

// 24-bit mono PCM of a sine at the given frequency and peak amplitude (0..1).
std::vector<uint8_t> SineMono24(double frequency, uint32_t sampleRate, uint32_t frames,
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
