// Load throughput of the two readers through LoadWaveIntoSlot, in one run: 100 MB of 16-bit stereo
// in the canonical layout and in another (a LIST chunk before the data), each against a plain
// read(2) of the same file into fresh memory; and the same sound as FLAC, against the flac tool
// (or sox) decoding it to /dev/null. Page cache warm, best of 3.

#include "bench/LoadBench.h"

#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/AppError.h"
#include "engine/SampleEngine.h"
#include "sound/surface/SoundDevice.h"
#include "tests/support/RunQuietly.h"

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kFrames = 100u * 1024u * 1024u / 4u;  // 100 MB of 16-bit stereo
constexpr uint32_t kRate = 44100;

void PutLe(std::vector<uint8_t>& out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Something like music, so that FLAC works as it does on a real file: three tones and a little
// noise.
std::vector<int16_t> Music() {
  std::vector<int16_t> samples(std::size_t{kFrames} * 2);
  std::mt19937 random(7);
  std::uniform_real_distribution<double> noise(-300.0, 300.0);
  for (uint32_t i = 0; i < kFrames; ++i) {
    const double t = static_cast<double>(i) / kRate;
    const double x = 6000.0 * std::sin(2 * M_PI * 220.0 * t) +
                     3000.0 * std::sin(2 * M_PI * 331.0 * t) +
                     1500.0 * std::sin(2 * M_PI * 1250.0 * t) + noise(random);
    samples[2 * std::size_t{i}] = static_cast<int16_t>(std::lround(x));
    samples[2 * std::size_t{i} + 1] = static_cast<int16_t>(std::lround(x * 0.8));
  }
  return samples;
}

bool WriteWav(const std::string& path, const std::vector<int16_t>& samples, bool withList) {
  const auto dataBytes = static_cast<uint32_t>(samples.size() * 2);
  std::vector<uint8_t> header = {'R', 'I', 'F', 'F'};
  PutLe(header, 36 + dataBytes + (withList ? 12 : 0), 4);
  header.insert(header.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  PutLe(header, 16, 4);
  PutLe(header, 1, 2);
  PutLe(header, 2, 2);
  PutLe(header, kRate, 4);
  PutLe(header, kRate * 4, 4);
  PutLe(header, 4, 2);
  PutLe(header, 16, 2);
  if (withList) header.insert(header.end(), {'L', 'I', 'S', 'T', 4, 0, 0, 0, 'I', 'N', 'F', 'O'});
  header.insert(header.end(), {'d', 'a', 't', 'a'});
  PutLe(header, dataBytes, 4);
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = std::fwrite(header.data(), 1, header.size(), f) == header.size() &&
            std::fwrite(samples.data(), 2, samples.size(), f) == samples.size();
  ok = std::fclose(f) == 0 && ok;
  return ok;
}

bool WriteFlac(const std::string& path, const std::vector<int16_t>& samples) {
  SF_INFO info{};
  info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
  info.channels = 2;
  info.samplerate = kRate;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (file == nullptr) return false;
  const bool ok = sf_writef_short(file, samples.data(), kFrames) == kFrames;
  sf_close(file);
  return ok;
}

// Reads the whole file once more and drops it: the page cache holds it for every side.
bool ReadAll(const std::string& path, std::vector<uint8_t>* into) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  into->clear();
  std::vector<uint8_t> chunk(1 << 20);
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n <= 0) break;
    into->insert(into->end(), chunk.begin(), chunk.begin() + n);
  }
  ::close(fd);
  return true;
}

// malloc and read(2) of the whole file: the anchor.
double PlainReadMs(const std::string& path, std::size_t bytes) {
  const auto start = Clock::now();
  auto* block = static_cast<uint8_t*>(std::malloc(bytes));
  const int fd = ::open(path.c_str(), O_RDONLY);
  std::size_t done = 0;
  while (block != nullptr && fd >= 0 && done < bytes) {
    const ssize_t n = ::read(fd, block + done, bytes - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (fd >= 0) ::close(fd);
  std::free(block);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  return done == bytes ? ms : -1.0;
}

// LoadWaveIntoSlot into an empty slot; the slot is emptied again afterwards (not timed).
double LoadMs(engine::SampleEngine& engine, const std::string& path, uint32_t* loadedFrames) {
  const auto start = Clock::now();
  try {
    engine.LoadWaveIntoSlot(path, 0);
  } catch (const core::AppError& e) {
    std::printf("load failed: %s\n", e.what());
    return -1.0;
  }
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  *loadedFrames = engine.LoadedFrames;
  engine.ReleaseSlot(0);
  float out[2];
  engine.SoundDevice->Render(out, 1);  // the mixer lets go; the memory goes at the next load
  return ms;
}

// Runs a program with its output to /dev/null; its wall time, or -1 when it cannot run or fails.
double ProgramMs(const std::vector<std::string>& args) {
  const auto start = Clock::now();
  const int status = testsupport::RunQuietly(args);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  return status == 0 ? ms : -1.0;
}

double BestOf3(const std::function<double()>& run) {
  double best = 1e30;
  for (int i = 0; i < 3; ++i) {
    const double ms = run();
    if (ms < 0) return -1.0;
    best = std::min(best, ms);
  }
  return best;
}

}  // namespace

void RunFileLoadBench() {
  char folderPattern[] = "/tmp/larkspin-bench-files.XXXXXX";
  const char* folderMade = mkdtemp(folderPattern);
  if (folderMade == nullptr) {
    std::printf("file load failed: cannot make a folder in /tmp\n");
    return;
  }
  const std::string folder = folderMade;
  const std::string canonical = folder + "/canonical.wav";
  const std::string listed = folder + "/list.wav";
  const std::string flac = folder + "/music.flac";
  {
    const std::vector<int16_t> music = Music();
    if (!WriteWav(canonical, music, false) || !WriteWav(listed, music, true) ||
        !WriteFlac(flac, music)) {
      std::printf("file load failed: cannot write the files\n");
      return;
    }
  }
  std::vector<uint8_t> scratch;
  for (const std::string& path : {canonical, listed, flac}) ReadAll(path, &scratch);
  const std::size_t wavBytes = std::size_t{kFrames} * 4 + 44;
  const std::size_t flacBytes = scratch.size();
  scratch = {};

  engine::SampleEngine engine([] { return sound::SoundDevice::CreateOffline(48000); });
  int window = 0;
  engine.StartSampleEngine(&window);
  uint32_t frames = 0;

  std::printf(
      "# file load: 100 MB of 16-bit stereo 44100 Hz (%u frames) through LoadWaveIntoSlot, "
      "page cache warm, best of 5 (FLAC: 3); ratio = plain read time / load time (1 = as fast)\n",
      kFrames);
  // The three in turn, five times over, so that a busy moment of the machine does not fall on one
  // side only; the best of each.
  double plain = 1e30, canonicalMs = 1e30, listedMs = 1e30;
  uint32_t canonicalFrames = 0, listedFrames = 0;
  for (int round = 0; round < 5; ++round) {
    plain = std::min(plain, PlainReadMs(canonical, wavBytes));
    canonicalMs = std::min(canonicalMs, LoadMs(engine, canonical, &canonicalFrames));
    listedMs = std::min(listedMs, LoadMs(engine, listed, &listedFrames));
  }
  if (plain < 0 || canonicalMs < 0 || listedMs < 0) {
    std::printf("file load failed\n");
    return;
  }
  std::printf("fileload layout=canonical load_ms=%.1f plain_read_ms=%.1f ratio=%.2f frames=%u\n",
              canonicalMs, plain, plain / canonicalMs, canonicalFrames);
  std::printf("fileload layout=list-chunk load_ms=%.1f plain_read_ms=%.1f ratio=%.2f frames=%u\n",
              listedMs, plain, plain / listedMs, listedFrames);

  const double flacMs = BestOf3([&] { return LoadMs(engine, flac, &frames); });
  double toolMs = BestOf3([&] { return ProgramMs({"flac", "-d", "-s", "-c", flac}); });
  std::string tool = "flac -d";
  if (toolMs < 0) {
    toolMs = BestOf3([&] { return ProgramMs({"sox", flac, "-t", "null", "-"}); });
    tool = "sox";
  }
  if (toolMs < 0) {
    std::printf(
        "fileload layout=flac load_ms=%.1f (%zu bytes; neither flac nor sox to compare "
        "with)\n",
        flacMs, flacBytes);
  } else {
    std::printf(
        "fileload layout=flac load_ms=%.1f tool_ms=%.1f ratio=%.2f frames=%u (%zu bytes; "
        "tool: %s to /dev/null)\n",
        flacMs, toolMs, toolMs / flacMs, frames, flacBytes, tool.c_str());
  }
  engine.CloseSampleEngine();
  std::remove(canonical.c_str());
  std::remove(listed.c_str());
  std::remove(flac.c_str());
  ::rmdir(folder.c_str());
}

}  // namespace bench
