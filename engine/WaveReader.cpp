// The WAV reader: one canonical 44-byte-header file into one slot's new static buffer.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

#include "core/AppError.h"
#include "engine/EngineDetail.h"
#include "engine/SampleEngine.h"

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

[[noreturn]] void CannotOpen(const std::string& path) {
  throw core::AppError("Cannot open file " + path);
}

[[noreturn]] void CannotLoad(const std::string& path, const std::string& reason) {
  throw core::AppError("Cannot load file " + path + ": " + reason);
}

std::string FormatText(const sound::WaveFormatEx& format) {
  return "format tag " + std::to_string(format.wFormatTag) + ", " +
         std::to_string(format.nChannels) + " channels, " +
         std::to_string(format.wBitsPerSample) + " bits, " +
         std::to_string(format.nSamplesPerSec) + " Hz, " + std::to_string(format.nBlockAlign) +
         "-byte frames";
}

std::string SizeText(uint32_t bytes) { return std::to_string(bytes) + " bytes"; }

}  // namespace

void SampleEngine::LoadWaveIntoSlot(const std::string& path, int32_t slot) {
  // No slot of that number exists; the callers never hand one out.
  if (!IsSlotNumber(slot)) return;

  // Read-only, never inherited by a child process. Opened non-blocking only so that a named pipe
  // does not wait for a writer; anything but a regular file is refused below.
  OpenFile file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (file.Fd() < 0) CannotOpen(path);
  struct stat info {};
  if (::fstat(file.Fd(), &info) != 0 || !S_ISREG(info.st_mode)) CannotOpen(path);
  const int fd = file.Fd();
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags != -1) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);

  const std::string notCanonical = "it is not a PCM WAV file with the canonical 44-byte header";

  sound::BufferDesc desc{};
  desc.dwSize = BufferDescSize;
  desc.dwFlags = SlotBufferFlags;

  // The byte after "fmt" (a blank in a canonical file), the RIFF size and the format chunk's size
  // are never read: the format is always the 16 bytes at offset 20.
  if (!TagAt(fd, RiffTagAt, "RIFF")) CannotLoad(path, notCanonical);
  if (!TagAt(fd, WaveTagAt, "WAVE")) CannotLoad(path, notCanonical);
  if (!TagAt(fd, FmtTagAt, "fmt")) CannotLoad(path, notCanonical);

  // The format goes into WaveFormat as it stands, before the "data" tag is looked at; its fields
  // are not tested here: the sound output judges them below.
  unsigned char format[FormatBytes] = {};
  if (!ReadAt(fd, FormatAt, format, sizeof format)) CannotLoad(path, notCanonical);
  WaveFormat.wFormatTag = LittleEndian16(format + 0);
  WaveFormat.nChannels = LittleEndian16(format + 2);
  WaveFormat.nSamplesPerSec = LittleEndian32(format + 4);
  WaveFormat.nAvgBytesPerSec = LittleEndian32(format + 8);
  WaveFormat.nBlockAlign = LittleEndian16(format + 12);
  WaveFormat.wBitsPerSample = LittleEndian16(format + 14);
  desc.lpwfxFormat = &WaveFormat;

  if (!TagAt(fd, DataTagAt, "data")) CannotLoad(path, notCanonical);
  // A header that ends inside the data size is as incomplete as one that ends inside a tag.
  if (!ReadUint32At(fd, DataSizeAt, &desc.dwBufferBytes)) CannotLoad(path, notCanonical);

  // Everything the output would refuse is found before the slot is touched, so that a file it
  // cannot take leaves the old sample in place, playing on if it played.
  if (SoundDevice == nullptr) CannotLoad(path, "there is no sound output");
  switch (sound::SoundDevice::CheckBufferDesc(&desc)) {
    case sound::DS_OK:
      break;
    case sound::DSERR_BADFORMAT:
      CannotLoad(path, "the sound output cannot play its format (" + FormatText(WaveFormat) + ")");
    default:
      // The format passed, so its frame size is not 0.
      if (desc.dwBufferBytes == 0) CannotLoad(path, "it holds no sample data");
      if (desc.dwBufferBytes % WaveFormat.nBlockAlign != 0) {
        CannotLoad(path, "its data size of " + SizeText(desc.dwBufferBytes) +
                             " is not a whole number of " + std::to_string(WaveFormat.nBlockAlign) +
                             "-byte frames");
      }
      CannotLoad(path, "the sound output cannot take its data (" + SizeText(desc.dwBufferBytes) +
                           ")");
  }

  // The data size once more, from its place in the file; it becomes LoadedDataSize once the
  // file is taken.
  uint32_t dataSize = 0;
  if (!ReadUint32At(fd, DataSizeAt, &dataSize)) CannotLoad(path, notCanonical);

  ReleaseSlot(slot);
  sound::SoundBuffer*& entry = SoundBuffers[static_cast<size_t>(slot)];
  // The description has passed the output's checks, so the one way left to fail is memory for
  // the data; that is the only failure after which the slot is left empty, its old buffer
  // already released.
  if (SoundDevice->CreateSoundBuffer(&desc, &entry, nullptr) != sound::DS_OK || entry == nullptr) {
    entry = nullptr;
    CannotLoad(path, "the sound output cannot hold its data (" + SizeText(desc.dwBufferBytes) +
                         ")");
  }

  void* first = nullptr;
  void* second = nullptr;
  uint32_t firstBytes = 0;
  uint32_t secondBytes = 0;
  if (entry->Lock(0, desc.dwBufferBytes, &first, &firstBytes, &second, &secondBytes, 0) !=
      sound::DS_OK) {
    // A buffer that cannot be written would play something other than the file.
    ReleaseSlot(slot);
    CannotLoad(path, "the sound output cannot hold its data (" + SizeText(desc.dwBufferBytes) +
                         ")");
  }
  LoadedDataSize = dataSize;

  // The samples go straight from the file into the buffer. When the file is shorter than its
  // data size says, only the bytes that are there are copied; the rest of a new buffer is silence.
  if (::lseek(fd, SampleDataAt, SEEK_SET) == SampleDataAt) {
    const size_t got = ReadUpTo(fd, first, firstBytes);
    if (got == firstBytes && second != nullptr && secondBytes != 0) {
      ReadUpTo(fd, second, secondBytes);
    }
  }

  entry->Unlock(first, firstBytes, second, secondBytes);
}

}  // namespace engine
