// Writes the fuzzer's seed files into a folder: small samples of every layout and format the
// readers take, made here (by hand for the WAV chunk layouts, through libsndfile's writers for the
// other containers and codecs). Usage: larkspin_fuzz_seeds FOLDER

#include <sndfile.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/WavWriter.h"

namespace {

using testsupport::Chunk;
using testsupport::FmtBytes;
using testsupport::FmtShape;
using testsupport::RiffFile;
using testsupport::WavSpec;

// The "fact" chunk of extensible.wav spells this count out by hand: 0x2C, 0x01 is 44 + 256 = 300,
// so change both together.
constexpr int Frames = 300;

// Gives false when libsndfile cannot open the path for this format, channel count and rate. No
// handle exists then, so the reason is asked for with a null one.
bool WriteWithSndfile(const std::string& path, int format, int channels, int rate) {
  SF_INFO info{};
  info.format = format;
  info.channels = channels;
  info.samplerate = rate;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (file == nullptr) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), sf_strerror(nullptr));
    return false;
  }
  std::vector<float> samples(static_cast<size_t>(Frames * channels));
  for (int i = 0; i < Frames; ++i) {
    for (int c = 0; c < channels; ++c) {
      // Samples are interleaved and each channel carries the same half-scale 1000 Hz sine: in
      // stereo, frame 1 fills elements 2 and 3.
      samples[static_cast<size_t>(i * channels + c)] =
          static_cast<float>(0.5 * std::sin(2 * M_PI * 1000.0 * i / rate));
    }
  }
  // The count is in frames, so a stereo file takes 600 floats here. libsndfile converts them to
  // the sample type that the format asks for.
  sf_writef_float(file, samples.data(), Frames);
  sf_close(file);
  return true;
}

}  // namespace

// Exits with 2 on wrong usage, 1 when a seed could not be written, 0 otherwise.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  bool ok = true;

  const WavSpec cd;
  const std::vector<uint8_t> data = testsupport::SineStereo16(1000, 44100, Frames, 0.5);
  WavSpec mono8;
  mono8.channels = 1;
  mono8.bitsPerSample = 8;
  WavSpec float32;
  // Tag 3 marks IEEE float samples in a WAV header.
  float32.formatTag = 3;
  float32.bitsPerSample = 32;
  // The canonical entries keep the layout that ReadCanonical accepts. In chunks.wav the JUNK chunk
  // moves "fmt" away from offset 12, and in odd.wav the "abcd" chunk keeps "data" from offset 36,
  // so both go on to libsndfile. The 23 bytes of "abcd" are an odd length, for which RIFF calls
  // for a pad byte.
  const std::vector<std::pair<std::string, std::vector<uint8_t>>> built = {
      {"canonical.wav", testsupport::CanonicalWav(cd, data)},
      {"canonical-short.wav", testsupport::CanonicalWav(cd, data, 100000)},
      {"canonical-8bit.wav", testsupport::CanonicalWav(mono8, std::vector<uint8_t>(Frames, 128))},
      {"canonical-float.wav", testsupport::CanonicalWav(float32, std::vector<uint8_t>(8 * 50, 0))},
      {"chunks.wav",
       RiffFile({{"JUNK", std::vector<uint8_t>(28, 0)},
                 {"fmt ", FmtBytes(cd, FmtShape::Pcm16)},
                 {"LIST", {'I', 'N', 'F', 'O', 'I', 'N', 'A', 'M', 3, 0, 0, 0, 'A', 'b', 0, 0}},
                 {"data", data},
                 {"cue ", {0, 0, 0, 0}}})},
      {"odd.wav", RiffFile({{"fmt ", FmtBytes(cd, FmtShape::Ex18)},
                            {"abcd", std::vector<uint8_t>(23, 2)},
                            {"data", data}})},
      {"extensible.wav", RiffFile({{"fmt ", FmtBytes(cd, FmtShape::Extensible40)},
                                   {"fact", {0x2C, 0x01, 0, 0}},
                                   {"data", data}})},
  };
  for (const auto& [name, bytes] : built) {
    // The write stands left of && so that it still runs after an earlier failure.
    ok = testsupport::WriteFileBytes(folder + "/" + name, bytes) && ok;
  }

  struct Made {
    const char* name;
    int format;
    int channels;
  };
  // Between them these subtypes reach the S16, S32 and F32 cases of StoreFor; none of them gives
  // U8.
  const Made made[] = {
      {"sf-pcm24.wav", SF_FORMAT_WAVEX | SF_FORMAT_PCM_24, 1},
      {"sf-float.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2},
      {"sf-ima.wav", SF_FORMAT_WAV | SF_FORMAT_IMA_ADPCM, 1},
      {"sf-ulaw.wav", SF_FORMAT_WAV | SF_FORMAT_ULAW, 1},
      {"sf-rf64.wav", SF_FORMAT_RF64 | SF_FORMAT_PCM_16, 2},
      {"sf-w64.w64", SF_FORMAT_W64 | SF_FORMAT_PCM_16, 2},
      {"sf.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 2},
      {"sf-float.aifc", SF_FORMAT_AIFF | SF_FORMAT_FLOAT, 1},
      {"sf.caf", SF_FORMAT_CAF | SF_FORMAT_PCM_24, 2},
      {"sf16.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2},
      {"sf24.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 1},
      {"sf.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 2},
      {"sf.opus", SF_FORMAT_OGG | SF_FORMAT_OPUS, 1},
      {"sf.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 2},
  };
  for (const Made& m : made) {
    // Opus does not support 44100 Hz, so opening the file at that rate would fail. The mask drops
    // the container bits, leaving the codec to compare.
    const int rate = (m.format & SF_FORMAT_SUBMASK) == SF_FORMAT_OPUS ? 48000 : 44100;
    ok = WriteWithSndfile(folder + "/" + m.name, m.format, m.channels, rate) && ok;
  }
  return ok ? 0 : 1;
}
