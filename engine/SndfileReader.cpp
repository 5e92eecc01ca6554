#include "engine/SndfileReader.h"

#include <sndfile.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "engine/EngineDetail.h"

namespace engine {

namespace {

// How the decoded samples are stored in the buffer.
enum class Store { U8, S16, S32, F32 };

Store StoreFor(int format) {
  switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
      return Store::U8;
    case SF_FORMAT_PCM_16:
    case SF_FORMAT_ULAW:
    case SF_FORMAT_ALAW:
    case SF_FORMAT_IMA_ADPCM:
    case SF_FORMAT_MS_ADPCM:
    case SF_FORMAT_GSM610:
    case SF_FORMAT_VOX_ADPCM:
    case SF_FORMAT_NMS_ADPCM_16:
    case SF_FORMAT_NMS_ADPCM_24:
    case SF_FORMAT_NMS_ADPCM_32:
    case SF_FORMAT_G721_32:
    case SF_FORMAT_G723_24:
    case SF_FORMAT_G723_40:
    case SF_FORMAT_DWVW_12:
    case SF_FORMAT_DWVW_16:
    case SF_FORMAT_DPCM_8:
    case SF_FORMAT_DPCM_16:
    case SF_FORMAT_ALAC_16:
      return Store::S16;
    case SF_FORMAT_PCM_24:
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_DWVW_24:
    case SF_FORMAT_DWVW_N:
    case SF_FORMAT_ALAC_20:
    case SF_FORMAT_ALAC_24:
    case SF_FORMAT_ALAC_32:
      return Store::S32;
    default:  // float, double, Vorbis, Opus, MPEG and whatever else decodes to float
      return Store::F32;
  }
}

uint16_t BytesPerSample(Store store) {
  switch (store) {
    case Store::U8:
      return 1;
    case Store::S16:
      return 2;
    default:
      return 4;
  }
}

// libsndfile reads the file through these, at positions of its own, with plain preads: the file
// is never mapped, and a read past its end gives nothing.
struct Source {
  int fd;
  sf_count_t size;
  sf_count_t position;
};

// Whether the header gives the number of frames the file decodes to, so that the decoder can
// write straight into a buffer of that size. An MP3's count is an estimate from its bit rate, which
// runs long by the encoder's padding (seconds, on a long file); a count of 0 or SF_COUNT_MAX is
// unknown (a FLAC written to a pipe). Every other format states its count, and a file that decodes
// to fewer frames than it states is damaged or cut short (handled, at the cost of a copy, below).
bool FrameCountIsStated(const SF_INFO& info) {
  return (info.format & SF_FORMAT_TYPEMASK) != SF_FORMAT_MPEG && info.frames > 0 &&
         info.frames != SF_COUNT_MAX;
}

sf_count_t SourceLength(void* user) {
  return static_cast<Source*>(user)->size;
}

sf_count_t SourceSeek(sf_count_t offset, int whence, void* user) {
  auto* s = static_cast<Source*>(user);
  sf_count_t base = 0;
  switch (whence) {
    case SEEK_SET:
      base = 0;
      break;
    case SEEK_CUR:
      base = s->position;
      break;
    case SEEK_END:
      base = s->size;
      break;
    default:
      return -1;
  }
  // Offsets from a header can be anything: no wrap, no position before the start.
  if ((offset > 0 && base > INT64_MAX - offset) || base + offset < 0) return -1;
  s->position = base + offset;
  return s->position;
}

sf_count_t SourceRead(void* into, sf_count_t count, void* user) {
  auto* s = static_cast<Source*>(user);
  if (count <= 0 || s->position >= s->size) return 0;
  const sf_count_t wanted = std::min(count, s->size - s->position);
  auto* at = static_cast<unsigned char*>(into);
  sf_count_t done = 0;
  while (done < wanted) {
    const ssize_t got = ::pread(s->fd, at + done, static_cast<size_t>(wanted - done),
                                static_cast<off_t>(s->position + done));
    if (got > 0) {
      done += got;
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  s->position += done;
  return done;
}

sf_count_t SourceWrite(const void*, sf_count_t, void*) {
  return 0;
}

sf_count_t SourceTell(void* user) {
  return static_cast<Source*>(user)->position;
}

struct CloseSndfile {
  void operator()(SNDFILE* file) const { sf_close(file); }
};
using Sndfile = std::unique_ptr<SNDFILE, CloseSndfile>;

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// What the first bytes of a file that libsndfile does not know say it is.
// libsndfile's text as a clause inside the reason's parentheses: without its own full stop, which
// would otherwise stand before the closing parenthesis and the sentence's stop after it.
std::string Clause(const char* text) {
  std::string clause = Trimmed(text);
  while (!clause.empty() && clause.back() == '.') clause.pop_back();
  return Trimmed(clause);
}

std::string NotAudioReason(const Source& source, int error) {
  if (source.size == 0) return "it is empty";
  unsigned char head[12] = {};
  Source peek = source;
  peek.position = 0;
  const sf_count_t got = SourceRead(head, sizeof head, &peek);
  const auto starts = [&](const char* magic, size_t at = 0) {
    const size_t n = std::strlen(magic);
    return static_cast<size_t>(got) >= at + n && std::memcmp(head + at, magic, n) == 0;
  };
  if (starts("MThd") || (starts("RIFF") && starts("RMID", 8))) {
    return "it is a MIDI file: it holds notes to play, not a recording of sound";
  }
  if (error == SF_ERR_UNRECOGNISED_FORMAT) {
    if (starts("RIFF") || starts("RIFX") || starts("RF64") || starts("FORM")) {
      return "its header is damaged or of an unknown kind";
    }
    return "it is not an audio file";
  }
  const std::string detail = Clause(sf_error_number(error));
  if (detail.find("SF_INFO") != std::string::npos) {
    return "its header gives a format that cannot be (a rate, channel count or sample size of 0 "
           "or out of range)";
  }
  return "it cannot be read as audio (" + detail + ")";
}

[[noreturn]] void Refuse(const std::string& reason) {
  throw FileRefused(reason);
}

std::string SizeText(uint64_t bytes) {
  return std::to_string(bytes) + " bytes";
}

}  // namespace

sound::PreparedSamples PrepareSamples(const sound::WaveFormatEx& format, uint32_t bytes) {
  const sound::BufferDesc desc = sound::SlotBufferDesc(&format, bytes);
  sound::PreparedSamples samples;
  if (samples.Make(&desc) != sound::DS_OK) {
    Refuse("the sound output cannot hold its data (" + SizeText(bytes) + ")");
  }
  return samples;
}

namespace {

// Decodes up to `frames` frames into `into`; gives the frames decoded.
sf_count_t DecodeBlock(SNDFILE* file, Store store, int channels, void* into, sf_count_t frames) {
  switch (store) {
    case Store::S16:
      return sf_readf_short(file, static_cast<short*>(into), frames);
    case Store::S32:
      return sf_readf_int(file, static_cast<int*>(into), frames);
    case Store::F32:
      return sf_readf_float(file, static_cast<float*>(into), frames);
    case Store::U8:
      break;
  }
  // 8-bit: through a small block of 16-bit samples, whose low byte is always 0 here.
  constexpr sf_count_t Block = 4096;
  std::vector<short> block(static_cast<size_t>(Block * channels));
  auto* out = static_cast<uint8_t*>(into);
  sf_count_t done = 0;
  while (done < frames) {
    const sf_count_t got = sf_readf_short(file, block.data(), std::min(Block, frames - done));
    if (got <= 0) break;
    for (sf_count_t i = 0; i < got * channels; ++i) {
      *out++ = static_cast<uint8_t>((block[static_cast<size_t>(i)] >> 8) + 128);
    }
    done += got;
  }
  return done;
}

// Decodes up to `frames` frames of `frameBytes` bytes into `into`, block by block, telling the
// watch after each; gives the frames decoded.
sf_count_t Decode(SNDFILE* file, Store store, int channels, uint8_t* into, sf_count_t frames,
                  uint32_t frameBytes, LoadWatch* watch) {
  const sf_count_t blockFrames = std::max<sf_count_t>(1, LoadBlockBytes / frameBytes);
  sf_count_t done = 0;
  while (done < frames) {
    const sf_count_t want = std::min(blockFrames, frames - done);
    const sf_count_t got =
        DecodeBlock(file, store, channels, into + static_cast<size_t>(done) * frameBytes, want);
    if (got > 0) done += got;
    NoteLoadProgress(watch, static_cast<uint64_t>(done) * frameBytes);
    if (got < want) break;
  }
  return done;
}

// The frames of a file whose length is known only once it has been decoded, in blocks of memory of
// their own. Each block is mapped for itself and unmapped as soon as it has been copied out: on its
// way into the buffer the sample is in memory once (and one block), and nothing of the decoding
// stays behind afterwards (an allocator would keep freed blocks of this size for later).
class DecodedBlocks {
 public:
  explicit DecodedBlocks(uint16_t blockAlign)
      : blockAlign_(blockAlign), framesPerBlock_(BlockBytes / blockAlign) {}
  ~DecodedBlocks() {
    for (const Block& block : blocks_) Unmap(block);
  }
  DecodedBlocks(const DecodedBlocks&) = delete;
  DecodedBlocks& operator=(const DecodedBlocks&) = delete;

  // Decodes to the end of the file, refusing it once it gives more than maxFrames. Raises
  // std::bad_alloc when memory runs out.
  void DecodeAll(SNDFILE* file, Store store, int channels, uint64_t maxFrames) {
    for (bool ended = false; !ended;) {
      blocks_.push_back(Block{});
      Block& block = blocks_.back();
      void* mapped =
          ::mmap(nullptr, BlockBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (mapped == MAP_FAILED) throw std::bad_alloc();
      block.data = static_cast<uint8_t*>(mapped);
      while (block.frames < framesPerBlock_) {
        const sf_count_t got =
            DecodeBlock(file, store, channels, block.data + block.frames * blockAlign_,
                        static_cast<sf_count_t>(framesPerBlock_ - block.frames));
        if (got <= 0) {
          ended = true;
          break;
        }
        block.frames += static_cast<uint64_t>(got);
      }
      frames_ += block.frames;
      if (frames_ > maxFrames) {
        Refuse("it is too long to be held as one sample: more than " + std::to_string(maxFrames) +
               " frames, at most " + std::to_string(maxFrames) + " fit");
      }
    }
  }

  uint64_t Frames() const { return frames_; }

  // Copies the frames, in order, to `into` (room for Frames() frames); each block goes back to
  // the system once it is copied.
  void MoveInto(uint8_t* into) {
    for (Block& block : blocks_) {
      std::memcpy(into, block.data, block.frames * blockAlign_);
      into += block.frames * blockAlign_;
      Unmap(block);
      block = Block{};
    }
    blocks_.clear();
  }

 private:
  static constexpr std::size_t BlockBytes = std::size_t{8} << 20;  // a whole number of frames
  struct Block {
    uint8_t* data = nullptr;
    uint64_t frames = 0;
  };
  static void Unmap(const Block& block) {
    if (block.data != nullptr) ::munmap(block.data, BlockBytes);
  }

  uint16_t blockAlign_;
  uint64_t framesPerBlock_;
  std::vector<Block> blocks_;
  uint64_t frames_ = 0;
};

[[noreturn]] void RefuseNoData(SNDFILE* file) {
  Refuse(sf_error(file) != SF_ERR_NO_ERROR
             ? "its sample data cannot be read (" + Clause(sf_strerror(file)) + ")"
             : "it holds no sample data");
}

// The whole file decoded first, then samples of the length it has.
FilledBuffer DecodeInBlocks(SNDFILE* file, Store store, const SF_INFO& info,
                            const sound::WaveFormatEx& format) {
  DecodedBlocks blocks(format.nBlockAlign);
  blocks.DecodeAll(file, store, info.channels, 0xFFFFFFFFu / format.nBlockAlign);
  if (blocks.Frames() == 0) RefuseNoData(file);
  const auto bytes = static_cast<uint32_t>(blocks.Frames() * format.nBlockAlign);
  sound::PreparedSamples exact = PrepareSamples(format, bytes);
  blocks.MoveInto(exact.Data());
  exact.Written(bytes);
  return FilledBuffer(std::move(exact), format, bytes);
}

}  // namespace

FilledBuffer DecodeWithSndfile(int fd, uint64_t fileSize, LoadWatch* watch) {
  Source source{fd, static_cast<sf_count_t>(std::min<uint64_t>(fileSize, INT64_MAX)), 0};
  SF_VIRTUAL_IO io{SourceLength, SourceSeek, SourceRead, SourceWrite, SourceTell};
  SF_INFO info{};
  Sndfile file(sf_open_virtual(&io, SFM_READ, &info, &source));
  if (!file) Refuse(NotAudioReason(source, sf_error(nullptr)));

  if (info.channels != 1 && info.channels != 2) {
    Refuse("it has " + std::to_string(info.channels) +
           " channels; only mono and stereo samples play");
  }
  if (info.samplerate < static_cast<int>(sound::DSBFREQUENCY_MIN) ||
      info.samplerate > static_cast<int>(sound::DSBFREQUENCY_MAX)) {
    Refuse("its sample rate of " + std::to_string(info.samplerate) +
           " Hz is outside the 100 to 200000 Hz that the sound output plays");
  }

  const Store store = StoreFor(info.format);
  sound::WaveFormatEx format{};
  format.wFormatTag = store == Store::F32 ? sound::WAVE_FORMAT_IEEE_FLOAT : sound::WAVE_FORMAT_PCM;
  format.nChannels = static_cast<uint16_t>(info.channels);
  format.nSamplesPerSec = static_cast<uint32_t>(info.samplerate);
  format.nBlockAlign = static_cast<uint16_t>(BytesPerSample(store) * info.channels);
  format.nAvgBytesPerSec = format.nSamplesPerSec * format.nBlockAlign;
  format.wBitsPerSample = static_cast<uint16_t>(8 * BytesPerSample(store));

  // A buffer's size is a 32-bit byte count: a longer sample cannot be held.
  const sf_count_t maxFrames = 0xFFFFFFFFu / format.nBlockAlign;
  if (!FrameCountIsStated(info)) return DecodeInBlocks(file.get(), store, info, format);
  // A stated count that promises more than the file holds ends early below, and the sample is
  // what was there.
  if (info.frames > maxFrames) {
    Refuse("it is too long to be held as one sample: " + std::to_string(info.frames) +
           " frames, at most " + std::to_string(maxFrames) + " fit");
  }
  const auto claimed = static_cast<uint32_t>(info.frames);

  const uint32_t claimedBytes = claimed * format.nBlockAlign;
  if (watch != nullptr) watch->totalBytes.store(claimedBytes, std::memory_order_relaxed);
  sound::PreparedSamples whole = PrepareSamples(format, claimedBytes);
  const sf_count_t decoded =
      Decode(file.get(), store, info.channels, whole.Data(), claimed, format.nBlockAlign, watch);
  if (decoded <= 0) RefuseNoData(file.get());
  const auto frames = static_cast<uint32_t>(std::min<sf_count_t>(decoded, claimed));
  const uint32_t bytes = frames * format.nBlockAlign;
  if (frames == claimed) {
    whole.Written(bytes);
    return FilledBuffer(std::move(whole), format, bytes);
  }
  // The data ended early: the sample is what was read, in samples of their own size (the large
  // one's unwritten part was never brought into memory). The large one goes on return.
  sound::PreparedSamples exact = PrepareSamples(format, bytes);
  std::memcpy(exact.Data(), whole.Data(), bytes);
  exact.Written(bytes);
  return FilledBuffer(std::move(exact), format, bytes);
}

}  // namespace engine
