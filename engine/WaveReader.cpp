// The WAV reader: one file into one slot's new static buffer. The canonical 44-byte layout is
// read here, straight from the file into the buffer; every other file goes to libsndfile
// (SndfileReader.cpp).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "core/AppError.h"
#include "engine/DecodedSample.h"
#include "engine/EngineDetail.h"
#include "engine/SampleEngine.h"
#include "engine/SndfileReader.h"

namespace engine {

namespace {

// Where the accepted layout keeps its parts.
constexpr off_t RiffTagAt = 0;
constexpr off_t WaveTagAt = 8;
constexpr off_t FmtTagAt = 12;
constexpr off_t FormatAt = 20;
constexpr off_t DataTagAt = 36;
constexpr off_t DataSizeAt = 40;
constexpr off_t SampleDataAt = 44;
// The six fields of the format the file holds: WAVEFORMATEX without cbSize.
constexpr size_t FormatBytes = 16;

// The file, open for the length of one load and closed on every way out.
class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  ~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int Fd() const { return fd_; }

 private:
  int fd_;
};

// Reads up to `count` bytes into `into`, going on after short reads and interruptions; stops at
// the end of the file (or at a read error, which counts as the end). Returns the bytes read.
size_t ReadUpTo(int fd, void* into, size_t count) {
  auto* at = static_cast<unsigned char*>(into);
  size_t done = 0;
  while (done < count) {
    const ssize_t got = ::read(fd, at + done, count - done);
    if (got > 0) {
      done += static_cast<size_t>(got);
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  return done;
}

// The header's small reads, each at its fixed position. Returns true when all `count` bytes were
// there.
bool ReadAt(int fd, off_t position, void* into, size_t count) {
  if (::lseek(fd, position, SEEK_SET) != position) return false;
  return ReadUpTo(fd, into, count) == count;
}

// A tag matches only when every one of its bytes is there and equal, case included.
bool TagAt(int fd, off_t position, const char* tag) {
  const size_t length = std::strlen(tag);
  char read[4] = {};
  return length <= sizeof read && ReadAt(fd, position, read, length) &&
         std::memcmp(read, tag, length) == 0;
}

uint32_t LittleEndian32(const unsigned char* bytes) {
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

uint16_t LittleEndian16(const unsigned char* bytes) {
  return static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
}

bool ReadUint32At(int fd, off_t position, uint32_t* value) {
  unsigned char bytes[4];
  if (!ReadAt(fd, position, bytes, sizeof bytes)) return false;
  *value = LittleEndian32(bytes);
  return true;
}

LoadResult CannotOpen(const std::string& path) {
  LoadResult result;
  result.refusal = LoadRefusal::CannotOpen;
  result.message = "Cannot open file " + path;
  return result;
}

LoadResult CannotLoad(LoadRefusal refusal, const std::string& path, const std::string& reason) {
  LoadResult result;
  result.refusal = refusal;
  result.reason = reason;
  result.message = "Cannot load file " + path + ": " + reason;
  return result;
}

[[noreturn]] void Refuse(const std::string& reason) {
  throw FileRefused(reason);
}

// What the canonical reader made of a file.
enum class Canonical {
  Taken,         // the new buffer holds the file's data
  NotCanonical,  // a tag is not where the canonical layout has it: the file is for the other reader
  FormatRefused  // the canonical layout in a format the output cannot play as it stands
};

std::string FormatText(const sound::WaveFormatEx& format) {
  return "format tag " + std::to_string(format.wFormatTag) + ", " +
         std::to_string(format.nChannels) + " channels, " + std::to_string(format.wBitsPerSample) +
         " bits, " + std::to_string(format.nSamplesPerSec) + " Hz, " +
         std::to_string(format.nBlockAlign) + "-byte frames";
}

std::string SizeText(uint32_t bytes) {
  return std::to_string(bytes) + " bytes";
}

// The canonical reader: the header's small reads at fixed places, then the data straight from the
// file into the new samples, block by block. Fills `filled` and gives Taken, or says why it did
// not; raises FileRefused for a canonical file the output cannot take. `headerFormat` gets the
// header's format once it has been read, whatever follows.
Canonical ReadCanonical(bool haveOutput, int fd, std::optional<sound::WaveFormatEx>* headerFormat,
                        FilledBuffer* filled, std::string* formatReason, LoadWatch* watch) {
  sound::BufferDesc desc{};
  desc.dwSize = BufferDescSize;
  desc.dwFlags = SlotBufferFlags;

  // The byte after "fmt" (a blank in a canonical file), the RIFF size and the format chunk's size
  // are never read: the format is always the 16 bytes at offset 20.
  if (!TagAt(fd, RiffTagAt, "RIFF")) return Canonical::NotCanonical;
  if (!TagAt(fd, WaveTagAt, "WAVE")) return Canonical::NotCanonical;
  if (!TagAt(fd, FmtTagAt, "fmt")) return Canonical::NotCanonical;

  // The format goes into WaveFormat as it stands, before the "data" tag is looked at; its fields
  // are not tested here: the sound output judges them below.
  unsigned char format[FormatBytes] = {};
  if (!ReadAt(fd, FormatAt, format, sizeof format)) return Canonical::NotCanonical;
  sound::WaveFormatEx waveFormat{};
  waveFormat.wFormatTag = LittleEndian16(format + 0);
  waveFormat.nChannels = LittleEndian16(format + 2);
  waveFormat.nSamplesPerSec = LittleEndian32(format + 4);
  waveFormat.nAvgBytesPerSec = LittleEndian32(format + 8);
  waveFormat.nBlockAlign = LittleEndian16(format + 12);
  waveFormat.wBitsPerSample = LittleEndian16(format + 14);
  *headerFormat = waveFormat;
  desc.lpwfxFormat = &waveFormat;

  if (!TagAt(fd, DataTagAt, "data")) return Canonical::NotCanonical;
  // A header that ends inside the data size is as incomplete as one that ends inside a tag.
  if (!ReadUint32At(fd, DataSizeAt, &desc.dwBufferBytes)) return Canonical::NotCanonical;

  // Everything the output would refuse is found before the samples are made.
  if (!haveOutput) Refuse("there is no sound output");
  switch (sound::SoundDevice::CheckBufferDesc(&desc)) {
    case sound::DS_OK:
      break;
    case sound::DSERR_BADFORMAT:
      *formatReason = "the sound output cannot play its format (" + FormatText(waveFormat) + ")";
      return Canonical::FormatRefused;
    default:
      // The format passed, so its frame size is not 0.
      if (desc.dwBufferBytes == 0) Refuse("it holds no sample data");
      if (desc.dwBufferBytes % waveFormat.nBlockAlign != 0) {
        Refuse("its data size of " + SizeText(desc.dwBufferBytes) + " is not a whole number of " +
               std::to_string(waveFormat.nBlockAlign) + "-byte frames");
      }
      Refuse("the sound output cannot take its data (" + SizeText(desc.dwBufferBytes) + ")");
  }

  // The data size once more, from its place in the file; it becomes LoadedDataSize once the
  // file is taken.
  uint32_t dataSize = 0;
  if (!ReadUint32At(fd, DataSizeAt, &dataSize)) return Canonical::NotCanonical;

  // The new samples are made and filled while the slot still holds its old ones: samples the
  // output cannot hold (memory) leave the old sample playing.
  sound::PreparedSamples made;
  if (made.Make(&desc) != sound::DS_OK) {
    Refuse("the sound output cannot hold its data (" + SizeText(desc.dwBufferBytes) + ")");
  }
  if (watch != nullptr) watch->totalBytes.store(desc.dwBufferBytes, std::memory_order_relaxed);

  // The samples go straight from the file into their memory, a block at a time so that a cancel
  // takes effect at once. When the file is shorter than its data size says, only the bytes that
  // are there are copied; the rest of the new samples is silence.
  uint8_t* const into = made.Data();
  const size_t bytes = desc.dwBufferBytes;
  size_t got = 0;
  if (::lseek(fd, SampleDataAt, SEEK_SET) == SampleDataAt) {
    while (got < bytes) {
      const size_t want = std::min<size_t>(LoadBlockBytes, bytes - got);
      const size_t read = ReadUpTo(fd, into + got, want);
      got += read;
      NoteLoadProgress(watch, got);
      if (read < want) break;
    }
  }

  // The count is of the bytes written: the samples hold only those, and know the rest for the
  // silence they were made with.
  made.Written(static_cast<uint32_t>(got));
  *filled = FilledBuffer(std::move(made), waveFormat, dataSize);
  return Canonical::Taken;
}

}  // namespace

DecodedSample DecodeSample(const std::string& path, bool haveOutput, LoadWatch* watch) {
  DecodedSample decoded;
  decoded.path = path;

  // Read-only, never inherited by a child process. Opened non-blocking only so that a named pipe
  // does not wait for a writer; anything but a regular file is refused below.
  OpenFile file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (file.Fd() < 0) {
    decoded.refusal = CannotOpen(path);
    return decoded;
  }
  struct stat info {};
  if (::fstat(file.Fd(), &info) != 0 || !S_ISREG(info.st_mode)) {
    decoded.refusal = CannotOpen(path);
    return decoded;
  }
  const int fd = file.Fd();
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags != -1) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);

  try {
    std::string formatReason;
    const Canonical canonical =
        ReadCanonical(haveOutput, fd, &decoded.headerFormat, &decoded.filled, &formatReason, watch);
    if (canonical != Canonical::Taken) {
      if (!haveOutput) Refuse("there is no sound output");
      try {
        decoded.filled = DecodeWithSndfile(fd, static_cast<uint64_t>(info.st_size), watch);
      } catch (const FileRefused&) {
        // A canonical header in a format the output cannot play, and no decoder for it either:
        // the format is the reason.
        if (canonical == Canonical::FormatRefused) Refuse(formatReason);
        throw;
      }
    }
  } catch (const FileRefused& refused) {
    decoded.filled = FilledBuffer();
    decoded.refusal = CannotLoad(LoadRefusal::NotTaken, path, refused.what());
  } catch (const LoadCancelled&) {
    decoded.filled = FilledBuffer();
    decoded.cancelled = true;
  } catch (const std::bad_alloc&) {
    // Memory for the decoder's own work ran out: the old sample stays, as for any refusal.
    decoded.filled = FilledBuffer();
    decoded.refusal =
        CannotLoad(LoadRefusal::NotTaken, path, "there is not enough memory to load it");
  }
  return decoded;
}

void SampleEngine::LoadWaveIntoSlot(const std::string& path, int32_t slot) {
  // No slot of that number exists; the callers never hand one out.
  if (!IsSlotNumber(slot)) return;
  const LoadResult result = LoadSample(path, slot);
  if (!result.Taken()) throw core::AppError(result.message);
}

LoadResult SampleEngine::LoadSample(const std::string& path, int32_t slot) {
  if (!IsSlotNumber(slot)) {
    return CannotLoad(LoadRefusal::NoSuchSlot, path,
                      "there is no sample slot " + std::to_string(slot));
  }
  return CommitSample(DecodeSample(path, SoundDevice != nullptr), slot);
}

LoadResult SampleEngine::CommitSample(DecodedSample decoded, int32_t slot) {
  if (!IsSlotNumber(slot)) {
    return CannotLoad(LoadRefusal::NoSuchSlot, decoded.path,
                      "there is no sample slot " + std::to_string(slot));
  }
  if (decoded.refusal.refusal == LoadRefusal::CannotOpen) return decoded.refusal;
  // The canonical reader puts the header's format into WaveFormat before it judges the rest.
  if (decoded.headerFormat) WaveFormat = *decoded.headerFormat;
  if (!decoded.refusal.Taken()) return decoded.refusal;
  if (decoded.cancelled || !decoded.filled) {
    return CannotLoad(LoadRefusal::NotTaken, decoded.path, "its load was cancelled");
  }
  if (SoundDevice == nullptr) {
    return CannotLoad(LoadRefusal::NotTaken, decoded.path, "there is no sound output");
  }

  // The new buffer is made around the samples while the slot still holds its old one.
  FilledBuffer& made = decoded.filled;
  sound::Owned<sound::SoundBuffer> buffer;
  if (SoundDevice->CreateSoundBufferFrom(made.Samples(), buffer.Put()) != sound::DS_OK ||
      buffer == nullptr) {
    return CannotLoad(LoadRefusal::NotTaken, decoded.path,
                      "the sound output cannot hold its data (" + SizeText(made.DataBytes()) + ")");
  }

  // The new sample is complete: only now does the old one go (released here, so the slot is
  // empty when the new one moves in). Nothing below can fail.
  ReleaseSlot(slot);
  WaveFormat = made.Format();
  LoadedDataSize = made.DataBytes();
  LoadedFrames = LoadedDataSize / WaveFormat.nBlockAlign;
  SoundBuffers[static_cast<size_t>(slot)] = std::move(buffer);

  LoadResult result;
  result.facts = FactsOf(WaveFormat, LoadedDataSize);
  return result;
}

}  // namespace engine
