// libFuzzer target: any bytes as a sample file, loaded into a slot of an engine on a silent
// (offline) device, then played for a block. Built and run by scripts/fuzz.sh with the address and
// undefined-behaviour sanitizers. A crash, a sanitizer report, a hang or a runaway allocation is a
// finding; a refused file (core::AppError) is an ordinary outcome.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/AppError.h"
#include "engine/SampleEngine.h"
#include "sound/surface/SoundDevice.h"

namespace {

constexpr int32_t Slot = 1;

struct Harness {
  Harness()
      : engine([] { return sound::SoundDevice::CreateOffline(44100); }),
        // The file lives in memory: a path through /proc opens it as a regular file.
        fd(::memfd_create("larkspin-fuzz-input", 0)),
        path("/proc/self/fd/" + std::to_string(fd)) {
    if (fd < 0) std::abort();
    int window = 0;
    engine.StartSampleEngine(&window);
  }
  engine::SampleEngine engine;
  int fd;
  std::string path;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness* harness = new Harness;
  Harness& h = *harness;
  if (::ftruncate(h.fd, 0) != 0) std::abort();
  size_t done = 0;
  while (done < size) {
    const ssize_t wrote = ::pwrite(h.fd, data + done, size - done, static_cast<off_t>(done));
    if (wrote <= 0) std::abort();
    done += static_cast<size_t>(wrote);
  }

  try {
    h.engine.LoadWaveIntoSlot(h.path, Slot);
  } catch (const core::AppError&) {
    // Refused, with its reason: nothing of the slot changed.
  }
  h.engine.RecordSampleLength(Slot);
  if (sound::SoundBuffer* buffer = h.engine.SlotBuffer(Slot)) {
    // What the mixer reads of the new sample: from the start, and across its loop point.
    float out[2 * 512];
    buffer->Play(0, 0, sound::DSBPLAY_LOOPING);
    h.engine.SoundDevice->Render(out, 512);
    const uint32_t bytes = buffer->Size();
    uint32_t frameBytes = 0;
    sound::WaveFormatEx format{};
    if (buffer->GetFormat(&format) == sound::DS_OK) frameBytes = format.nBlockAlign;
    if (frameBytes != 0 && bytes > 2 * frameBytes) {
      buffer->SetCurrentPosition(bytes - frameBytes);
      h.engine.SoundDevice->Render(out, 512);
    }
    h.engine.ReleaseSlot(Slot);
    // The mixer lets go of the released sample; its memory is freed at the next load.
    h.engine.SoundDevice->Render(out, 1);
  }
  return 0;
}
