// larkspin-bench: our band-limited mixer against OpenAL Soft's loopback renderer with the same
// looping voices, at its bsinc24 and at its cubic resampler, for every sample format and channel
// count; the aliasing each adds to a resampled sine in every format; and the cost of loading a
// large sample into a sound buffer against a plain read of the same file.
//   larkspin-bench [--seconds S] [--voices 1024,10240] [--simd on|off]
//                  [--engines ours,bsinc24,cubic,ours_cubic,ours_metered] [--sample-frames F]
//                  [--formats s16:2,s16:1,u8:2,...] [--no-throughput] [--no-alias] [--no-load]
//                  [--no-clock]
//   larkspin-bench --polyphony [--seconds S] [--voices FIRST | --voices N1,N2,...] [--together N]
//                  (inside scripts/with-jack.sh: the voices the real JACK server holds)
//   larkspin-bench --start-burst [--voices N,...]   (offline: the renders after N voices start at
//   once)
//   larkspin-bench --render-spread [--voices N,...] [--periods 128,64] [--seconds S]   (offline:
//   the spread of the render times at real periods, beside a fixed-work anchor)
#include <fcntl.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench/ClockBench.h"
#include "bench/LoadBench.h"
#include "bench/PolyphonyBench.h"
#include "bench/Renderers.h"
#include "sound/render/Simd.h"
#include "sound/render/VoiceArena.h"
#include "sound/surface/BufferDescription.h"
#include "sound/surface/Owned.h"
#include "sound/surface/SoundBuffer.h"
#include "sound/surface/SoundDevice.h"
#include "tests/support/ToneAnalysis.h"

namespace {

using namespace bench;
using Clock = std::chrono::steady_clock;

// The largest number of frames asked of a renderer in one call; a block buffer holds twice as many
// floats, because the output is interleaved stereo.
constexpr uint32_t kBlockFrames = 1024;

// One format and channel count to measure.
struct Layout {
  SampleFormat format;
  uint16_t channels;
};

// 16-bit stereo first: the others are compared with it.
const Layout kAllLayouts[] = {
    {SampleFormat::S16, 2}, {SampleFormat::S16, 1}, {SampleFormat::U8, 2},  {SampleFormat::U8, 1},
    {SampleFormat::S24, 2}, {SampleFormat::S24, 1}, {SampleFormat::S32, 2}, {SampleFormat::S32, 1},
    {SampleFormat::F32, 2}, {SampleFormat::F32, 1},
};

// Reads one format:channels item: "s16:2" splits at the first colon into the name and "2". The
// name must equal what FormatName gives for a layout in kAllLayouts, and *layout is written only
// on success.
bool ParseLayout(const std::string& text, Layout* layout) {
  const auto colon = text.find(':');
  if (colon == std::string::npos) return false;
  const std::string name = text.substr(0, colon);
  const std::string channels = text.substr(colon + 1);
  if (channels != "1" && channels != "2") return false;
  for (const Layout& l : kAllLayouts) {
    if (name == FormatName(l.format)) {
      *layout = {l.format, static_cast<uint16_t>(channels == "1" ? 1 : 2)};
      return true;
    }
  }
  return false;
}

struct Options {
  double seconds = 1.0;
  std::vector<std::size_t> voices = {1024, 10240};
  std::vector<Layout> layouts = std::vector<Layout>(std::begin(kAllLayouts), std::end(kAllLayouts));
  uint32_t sampleFrames = 2000;  // the shortest sample; the others are up to 1.85 times longer
  std::vector<std::string> engines = {"ours", "bsinc24", "cubic", "ours_cubic"};
  bool throughput = true;
  bool aliasing = true;
  bool load = true;
  bool clock = true;
  bool polyphony = false;
  bool startBurst = false;
  bool renderSpread = false;
  std::string spreadDump;
  bool memoryAnchor = false;
  bool paced = false;
  std::vector<bool> arenaModes = {false, true};  // the voices' memory: the heap, the arena
  std::vector<uint32_t> periods = {128, 64};
  std::size_t together = 0;
  bool secondsGiven = false;
  bool voicesGiven = false;
};

bool ParseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--seconds" && i + 1 < argc) {
      options->seconds = std::atof(argv[++i]);
      if (!(options->seconds > 0.0)) return false;
      options->secondsGiven = true;
    } else if (arg == "--voices" && i + 1 < argc) {
      options->voices.clear();
      std::stringstream list(argv[++i]);
      std::string item;
      while (std::getline(list, item, ',')) {
        const long n = std::atol(item.c_str());
        if (n <= 0) return false;
        options->voices.push_back(static_cast<std::size_t>(n));
      }
      if (options->voices.empty()) return false;
      options->voicesGiven = true;
    } else if (arg == "--polyphony") {
      options->polyphony = true;
    } else if (arg == "--together" && i + 1 < argc) {
      const long n = std::atol(argv[++i]);
      if (n <= 0) return false;
      options->together = static_cast<std::size_t>(n);
    } else if (arg == "--start-burst") {
      options->startBurst = true;
    } else if (arg == "--render-spread") {
      options->renderSpread = true;
    } else if (arg == "--voice-memory" && i + 1 < argc) {
      const std::string choice = argv[++i];
      if (choice == "heap") {
        options->arenaModes = {false};
      } else if (choice == "arena") {
        options->arenaModes = {true};
      } else if (choice == "both") {
        options->arenaModes = {false, true};
      } else {
        return false;
      }
    } else if (arg == "--paced") {
      options->paced = true;
    } else if (arg == "--memory-anchor") {
      options->memoryAnchor = true;
    } else if (arg == "--spread-dump" && i + 1 < argc) {
      options->spreadDump = argv[++i];
    } else if (arg == "--periods" && i + 1 < argc) {
      options->periods.clear();
      std::stringstream list(argv[++i]);
      std::string item;
      while (std::getline(list, item, ',')) {
        const long frames = std::atol(item.c_str());
        if (frames < 16 || frames > 8192) return false;
        options->periods.push_back(static_cast<uint32_t>(frames));
      }
      if (options->periods.empty()) return false;
    } else if (arg == "--sample-frames" && i + 1 < argc) {
      const long frames = std::atol(argv[++i]);
      if (frames < 16 || frames > 1000000) return false;
      options->sampleFrames = static_cast<uint32_t>(frames);
    } else if (arg == "--simd" && i + 1 < argc) {
      const std::string choice = argv[++i];
      if (choice != "on" && choice != "off") return false;
      sound::SetSimdEnabled(choice == "on");
    } else if (arg == "--engines" && i + 1 < argc) {
      options->engines.clear();
      std::stringstream list(argv[++i]);
      std::string item;
      while (std::getline(list, item, ',')) {
        if (item != "ours" && item != "bsinc24" && item != "cubic" && item != "ours_cubic" &&
            item != "ours_metered") {
          return false;
        }
        options->engines.push_back(item);
      }
    } else if (arg == "--formats" && i + 1 < argc) {
      options->layouts.clear();
      std::stringstream list(argv[++i]);
      std::string item;
      while (std::getline(list, item, ',')) {
        Layout layout{};
        if (!ParseLayout(item, &layout)) return false;
        options->layouts.push_back(layout);
      }
      if (options->layouts.empty()) return false;
    } else if (arg == "--no-throughput") {
      options->throughput = false;
    } else if (arg == "--no-alias") {
      options->aliasing = false;
    } else if (arg == "--no-load") {
      options->load = false;
    } else if (arg == "--no-clock") {
      options->clock = false;
    } else {
      return false;
    }
  }
  return true;
}

// A few distinct looping samples of a few thousand frames: two partials per channel and a little
// noise, so that no engine can take a shortcut on silence or on equal channels; stored in one
// format (mono: the left side).
std::vector<Sample> MakeSamples(uint32_t shortest, const Layout& layout) {
  const uint32_t lengths[] = {shortest, shortest * 13 / 10, shortest * 31 / 20, shortest * 37 / 20};
  std::mt19937 random(12345);
  std::uniform_real_distribution<double> noise(-0.01, 0.01);
  std::vector<Sample> samples;
  for (std::size_t s = 0; s < std::size(lengths); ++s) {
    std::vector<double> values;
    values.reserve(std::size_t{lengths[s]} * layout.channels);
    for (uint32_t i = 0; i < lengths[s]; ++i) {
      const double t = static_cast<double>(i) / kSourceRate;
      const double f = 110.0 * static_cast<double>(s + 1);
      const double l = 0.3 * std::sin(2 * std::numbers::pi * f * t) +
                       0.1 * std::sin(2 * std::numbers::pi * 7.1 * f * t) + noise(random);
      const double r = 0.3 * std::sin(2 * std::numbers::pi * 1.5 * f * t) +
                       0.1 * std::sin(2 * std::numbers::pi * 5.3 * f * t) + noise(random);
      values.push_back(l);
      if (layout.channels == 2) values.push_back(r);
    }
    samples.push_back(Encode(values, layout.format, layout.channels));
  }
  return samples;
}

// Rates spread log-uniformly from half to twice the samples' own rate. Every voice is lowered by
// 20 log10(n) dB so that the mix stays well inside full scale for both engines.
std::vector<VoiceSpec> MakeVoices(std::size_t n, const std::vector<Sample>& samples) {
  std::vector<VoiceSpec> voices(n);
  const auto volume =
      static_cast<int32_t>(-std::lround(2000.0 * std::log10(static_cast<double>(n))));
  for (std::size_t i = 0; i < n; ++i) {
    const double position = n > 1 ? static_cast<double>(i) / static_cast<double>(n - 1) : 0.5;
    voices[i].sample = &samples[i % samples.size()];
    voices[i].rate =
        static_cast<uint32_t>(std::lround(kSourceRate * std::exp2(-1.0 + 2.0 * position)));
    voices[i].volume = volume;
  }
  return voices;
}

// The pool the real-time benches play the first N voices of: the same rates and level as
// MakeVoices(n), in an order where every first N spreads over the whole range (each voice's place
// in the range the golden ratio's fraction further on than the last one's). In rising order the
// first 6000 of 10240 voices would all play at 0.5x to 1.13x, none pitched up by more than a few
// percent, and the figures would say nothing of the voices pitched up.
std::vector<VoiceSpec> MakePool(std::size_t n, const std::vector<Sample>& samples) {
  std::vector<VoiceSpec> voices = MakeVoices(n, samples);
  const double golden = (std::sqrt(5.0) - 1.0) / 2.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double position = std::fmod(static_cast<double>(i) * golden, 1.0);
    voices[i].rate =
        static_cast<uint32_t>(std::lround(kSourceRate * std::exp2(-1.0 + 2.0 * position)));
  }
  return voices;
}

// Counts the calling thread alone, so work that a renderer hands to other threads would show in
// the wall time but not here.
double ThreadCpuNs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

struct Timing {
  double nsPerVoiceFrame = 0.0;
  double cpuNsPerVoiceFrame =
      0.0;               // the rendering thread's own CPU time: less hurt by a busy machine
  double levelDb = 0.0;  // of one block rendered after the timed run
};

// Expects a renderer whose Start made the given number of voices, and a voice and frame count
// above zero, as both are divisors. One block is rendered before the clocks start and one after
// they stop.
Timing TimeRender(Renderer& renderer, std::size_t voices, uint64_t frames) {
  std::vector<float> block(kBlockFrames * 2);
  renderer.Render(block.data(), kBlockFrames);  // first touches, not timed
  const double cpuStart = ThreadCpuNs();
  const auto start = Clock::now();
  for (uint64_t done = 0; done < frames;) {
    // The last call may be shorter: 48000 frames are 46 full blocks, or 47104 frames, and then one
    // of 896.
    const auto n = static_cast<uint32_t>(std::min<uint64_t>(kBlockFrames, frames - done));
    renderer.Render(block.data(), n);
    done += n;
  }
  const auto elapsed = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  const double cpu = ThreadCpuNs() - cpuStart;
  // A full block again, because a short last call leaves the tail of an older block in the buffer,
  // and the level would then be taken over a mixture. The clocks have been read by now, so this
  // costs the result nothing.
  renderer.Render(block.data(), kBlockFrames);
  Timing t;
  // Dividing by voices and frames makes runs of different size comparable: 1024 voices over 48000
  // frames are 49152000 voice-frames, so 98.3 ms of rendering comes to about 2 ns each.
  t.nsPerVoiceFrame = elapsed / (static_cast<double>(voices) * static_cast<double>(frames));
  t.cpuNsPerVoiceFrame = cpu / (static_cast<double>(voices) * static_cast<double>(frames));
  t.levelDb = testsupport::RmsDbfs(block);
  return t;
}

// The engines by name: ours (band-limited), OpenAL Soft's bsinc24 and cubic, our cubic.
std::unique_ptr<Renderer> MakeEngine(const std::string& name) {
  if (name == "ours") return MakeOurRenderer(false);
  if (name == "ours_cubic") return MakeOurRenderer(true);
  if (name == "ours_metered") return MakeOurRenderer(false, true);
  return MakeOpenAlRenderer(name == "bsinc24" ? kOpenAlBsinc24 : kOpenAlCubic);
}

bool Wanted(const Options& options, const char* engine) {
  return std::find(options.engines.begin(), options.engines.end(), engine) != options.engines.end();
}

void RunThroughput(const Options& options) {
  const auto frames = static_cast<uint64_t>(std::llround(options.seconds * kOutputRate));
  const char* names[] = {"ours", "bsinc24", "cubic", "ours_cubic", "ours_metered"};
  constexpr int kEngines = 5;
  // Ours on 16-bit stereo at each N, for the comparison of the other formats with it.
  std::vector<std::pair<std::size_t, double>> s16Stereo;
  std::vector<std::string> comparisons;
  for (const Layout& layout : options.layouts) {
    const std::vector<Sample> samples = MakeSamples(options.sampleFrames, layout);
    const char* format = FormatName(layout.format);
    for (std::size_t n : options.voices) {
      const std::vector<VoiceSpec> voices = MakeVoices(n, samples);
      Timing timing[kEngines];
      bool made[kEngines] = {};
      std::string errors[kEngines];
      std::string notes[kEngines];
      for (int e = 0; e < kEngines; ++e) {
        if (!Wanted(options, names[e])) continue;
        auto renderer = MakeEngine(names[e]);
        const std::size_t count = renderer->Start(voices, &errors[e]);
        made[e] = count == n;
        notes[e] = renderer->Note();
        if (made[e]) {
          timing[e] = TimeRender(*renderer, n, frames);
        } else {
          errors[e] =
              "made " + std::to_string(count) + " of " + std::to_string(n) + " (" + errors[e] + ")";
        }
      }
      const auto ns = [&](int e, bool cpu) {
        if (!made[e]) return std::string("unavailable");
        char text[32];
        std::snprintf(text, sizeof text, "%.3f",
                      cpu ? timing[e].cpuNsPerVoiceFrame : timing[e].nsPerVoiceFrame);
        return std::string(text);
      };
      const auto ratio = [&](bool cpu) {
        if (!made[0] || !made[1]) return std::string("unavailable");
        char text[32];
        std::snprintf(text, sizeof text, "%.2f",
                      cpu ? timing[1].cpuNsPerVoiceFrame / timing[0].cpuNsPerVoiceFrame
                          : timing[1].nsPerVoiceFrame / timing[0].nsPerVoiceFrame);
        return std::string(text);
      };
      std::printf("format=%s channels=%u N=%zu ours_ns=%s bsinc24_ns=%s ratio_bsinc24=%s\n", format,
                  layout.channels, n, ns(0, false).c_str(), ns(1, false).c_str(),
                  ratio(false).c_str());
      std::printf(
          "  cpu format=%s channels=%u N=%zu ours_ns=%s bsinc24_ns=%s ratio_bsinc24=%s (thread CPU "
          "time)\n",
          format, layout.channels, n, ns(0, true).c_str(), ns(1, true).c_str(),
          ratio(true).c_str());
      if (made[2] || made[3]) {
        std::printf(
            "  cubic format=%s channels=%u N=%zu openal_cubic_ns=%s ours_cubic_ns=%s (our "
            "step-down resampler)\n",
            format, layout.channels, n, ns(2, false).c_str(), ns(3, false).c_str());
      }
      if (made[4]) {
        std::printf(
            "  metered format=%s channels=%u N=%zu ours_ns=%s ours_metered_ns=%s (every voice's "
            "own meter read)\n",
            format, layout.channels, n, ns(0, false).c_str(), ns(4, false).c_str());
      }
      if (!notes[1].empty())
        std::printf("  note format=%s: bsinc24 %s\n", format, notes[1].c_str());
      std::printf("  level format=%s channels=%u N=%zu", format, layout.channels, n);
      for (int e = 0; e < kEngines; ++e) {
        if (made[e]) std::printf(" %s_db=%.2f", names[e], timing[e].levelDb);
      }
      std::printf(" (one block after the run)\n");
      for (int e = 0; e < kEngines; ++e) {
        if (Wanted(options, names[e]) && !made[e])
          std::printf("  %s N=%zu: %s\n", names[e], n, errors[e].c_str());
      }
      if (made[0]) {
        if (layout.format == SampleFormat::S16 && layout.channels == 2) {
          s16Stereo.emplace_back(n, timing[0].nsPerVoiceFrame);
        }
        for (const auto& [voicesThen, ours] : s16Stereo) {
          if (voicesThen != n) continue;
          char line[160];
          std::snprintf(line, sizeof line, "  vs_s16_stereo format=%s channels=%u N=%zu ratio=%.2f",
                        format, layout.channels, n, timing[0].nsPerVoiceFrame / ours);
          comparisons.emplace_back(line);
        }
      }
      std::fflush(stdout);
    }
  }
  if (!comparisons.empty()) {
    std::printf("# ours per format over ours on 16-bit stereo (wall time, same N)\n");
    for (const std::string& line : comparisons) std::printf("%s\n", line.c_str());
  }
  std::fflush(stdout);
}

// A 44100 Hz sine of whole periods (one second of an integral frequency) in a format, the same on
// both sides when stereo.
Sample SineSample(double frequency, double amplitude, const Layout& layout) {
  std::vector<double> values;
  values.reserve(std::size_t{kSourceRate} * layout.channels);
  for (uint32_t i = 0; i < kSourceRate; ++i) {
    const double v = amplitude * std::sin(2 * std::numbers::pi * frequency * i / kSourceRate);
    for (uint16_t c = 0; c < layout.channels; ++c) values.push_back(v);
  }
  return Encode(values, layout.format, layout.channels);
}

void RunAliasingProbe(const Options& options) {
  constexpr double kAmplitude = 0.5;
  constexpr uint32_t kSettle = 4096;
  constexpr uint32_t kAnalysed = 32768;  // a power of two: no zero-padding in the analysis
  const double tones[] = {1000.0, 10000.0, 15000.0};
  const double ratios[] = {0.5, 1.0, 2.0};
  for (const Layout& layout : options.layouts) {
    const char* format = FormatName(layout.format);
    for (double tone : tones) {
      // The input's own floor: the stored sine itself, analysed at its own rate (8-bit samples
      // carry their rounding, some 50 dB down, into every engine's output).
      const Sample sample = SineSample(tone, kAmplitude, layout);
      std::vector<float> input(kAnalysed);
      for (uint32_t i = 0; i < kAnalysed; ++i)
        input[i] = sample.floats[std::size_t{i} * layout.channels];
      std::printf(
          "alias format=%s channels=%u engine=input tone=%.0f ratio=1 outside_db=%.2f (the sample "
          "itself at 44100 Hz)\n",
          format, layout.channels, tone,
          testsupport::EnergyOutsideToneDb(input, kSourceRate, tone));
      for (double ratio : ratios) {
        for (const std::string& engine : options.engines) {
          auto renderer = MakeEngine(engine);
          std::string error;
          const auto rate = static_cast<uint32_t>(std::lround(kSourceRate * ratio));
          if (renderer->Start({VoiceSpec{&sample, rate}}, &error) != 1) {
            std::printf("alias format=%s channels=%u engine=%s tone=%.0f ratio=%g failed: %s\n",
                        format, layout.channels, engine.c_str(), tone, ratio, error.c_str());
            continue;
          }
          std::vector<float> out((kSettle + kAnalysed) * 2);
          for (uint32_t done = 0; done < kSettle + kAnalysed; done += kBlockFrames)
            renderer->Render(out.data() + 2 * done,
                             std::min(kBlockFrames, kSettle + kAnalysed - done));
          std::vector<float> left(kAnalysed);
          for (uint32_t i = 0; i < kAnalysed; ++i) left[i] = out[2 * (kSettle + i)];
          const double heard = tone * ratio;
          if (heard < kOutputRate / 2.0) {
            std::printf(
                "alias format=%s channels=%u engine=%s tone=%.0f ratio=%g outside_db=%.2f\n",
                format, layout.channels, engine.c_str(), tone, ratio,
                testsupport::EnergyOutsideToneDb(left, kOutputRate, heard));
          } else {
            std::printf(
                "alias format=%s channels=%u engine=%s tone=%.0f ratio=%g residual_db=%.2f (tone "
                "at "
                "%.0f Hz is above the output's Nyquist: all that is left, relative to the source "
                "level)\n",
                format, layout.channels, engine.c_str(), tone, ratio,
                testsupport::ResidualEnergyDb(left, kAmplitude), heard);
          }
          std::fflush(stdout);
        }
      }
    }
  }
}

// Repeats read because one call may deliver less than was asked for. End of file and an error both
// give false, and the buffer may then be partly filled.
bool ReadFully(int fd, uint8_t* into, std::size_t bytes) {
  std::size_t done = 0;
  while (done < bytes) {
    const ssize_t n = read(fd, into + done, bytes - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void RunLoadProbe() {
  constexpr uint32_t kBytes = 100u * 1024u * 1024u;
  char path[] = "/tmp/larkspin-bench-load.XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) {
    std::printf("load failed: cannot make a file in /tmp\n");
    return;
  }
  unlink(path);  // gone when closed
  std::vector<uint8_t> chunk(1 << 20);
  std::mt19937 random(99);
  for (auto& b : chunk) b = static_cast<uint8_t>(random());
  for (uint32_t written = 0; written < kBytes; written += static_cast<uint32_t>(chunk.size())) {
    if (write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) {
      std::printf("load failed: cannot write the file\n");
      close(fd);
      return;
    }
  }
  // Warm the page cache for both: read the whole file once.
  {
    std::vector<uint8_t> warm(kBytes);
    lseek(fd, 0, SEEK_SET);
    if (!ReadFully(fd, warm.data(), kBytes)) {
      std::printf("load failed: cannot read the file back\n");
      close(fd);
      return;
    }
  }

  sound::Owned<sound::SoundDevice> device(sound::SoundDevice::CreateOffline(kOutputRate));
  const sound::WaveFormatEx format{
      sound::WAVE_FORMAT_PCM, 2, kSourceRate, kSourceRate * 4, 4, 16, 0};
  const sound::BufferDesc desc = sound::SlotBufferDesc(&format, kBytes);
  double bestBuffer = 1e30, bestPlain = 1e30, bestTouched = 1e30;
  bool ok = true;
  for (int round = 0; round < 3 && ok; ++round) {
    // The sound buffer, the way the WAV reader fills it: create, lock, read into the region,
    // unlock.
    auto start = Clock::now();
    sound::Owned<sound::SoundBuffer> buffer;
    void* r1 = nullptr;
    void* r2 = nullptr;
    uint32_t b1 = 0, b2 = 0;
    ok = device->CreateSoundBuffer(&desc, buffer.Put(), nullptr) == sound::DS_OK &&
         buffer->Lock(0, kBytes, &r1, &b1, &r2, &b2, 0) == sound::DS_OK && b1 == kBytes &&
         lseek(fd, 0, SEEK_SET) == 0 && ReadFully(fd, static_cast<uint8_t*>(r1), b1) &&
         buffer->Unlock(r1, b1, r2, b2) == sound::DS_OK;
    bestBuffer = std::min(bestBuffer,
                          std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    buffer.Reset();

    // A plain malloc'd block filled by read(2).
    start = Clock::now();
    auto* plain = static_cast<uint8_t*>(std::malloc(kBytes));
    ok = ok && plain != nullptr && lseek(fd, 0, SEEK_SET) == 0 && ReadFully(fd, plain, kBytes);
    bestPlain = std::min(bestPlain,
                         std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    // The same read into memory already touched: the copy alone, without first-touch page faults.
    start = Clock::now();
    ok = ok && lseek(fd, 0, SEEK_SET) == 0 && ReadFully(fd, plain, kBytes);
    bestTouched = std::min(bestTouched,
                           std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    std::free(plain);
  }
  device.Reset();
  close(fd);
  if (!ok) {
    std::printf("load failed: the buffer or the read failed\n");
    return;
  }
  std::printf(
      "load buffer_ms=%.1f plain_read_ms=%.1f ratio=%.2f (100 MB, page cache warm, best of 3, "
      "allocation included on both sides)\n",
      bestBuffer, bestPlain, bestBuffer / bestPlain);
  std::printf(
      "  load context: the same read into memory already touched took %.1f ms; the rest of "
      "plain_read_ms is the first touch of fresh pages\n",
      bestTouched);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) {
    std::fprintf(
        stderr,
        "usage: larkspin-bench [--seconds S] [--voices 1024,10240] [--simd on|off]\n"
        "                      [--engines ours,bsinc24,cubic,ours_cubic,ours_metered] "
        "[--sample-frames F]\n"
        "                      [--formats "
        "s16:2,s16:1,u8:2,u8:1,s24:2,s24:1,s32:2,s32:1,f32:2,f32:1]\n"
        "                      [--no-throughput] [--no-alias] [--no-load] [--no-clock]\n"
        "       larkspin-bench --polyphony [--seconds S] [--voices FIRST | --voices "
        "N1,N2,...] [--together N]\n"
        "       larkspin-bench --start-burst [--voices N1,N2,...]\n"
        "       larkspin-bench --render-spread [--voices N1,N2,...] [--periods "
        "128,64] [--seconds S]\n"
        "                      [--voice-memory heap|arena|both] [--memory-anchor] [--paced]\n"
        "                      [--spread-dump PREFIX]\n");
    return 2;
  }
  if (options.startBurst) {
    const std::vector<Sample> samples = MakeSamples(options.sampleFrames, kAllLayouts[0]);
    const std::vector<VoiceSpec> pool = MakePool(10240, samples);
    for (std::size_t n : options.voicesGiven ? options.voices : std::vector<std::size_t>{6000}) {
      for (uint32_t period : {128u, 64u})
        RunStartBurst(std::min<std::size_t>(n, 10240), period, pool);
    }
    return 0;
  }
  if (options.renderSpread) {
    const std::vector<Sample> samples = MakeSamples(options.sampleFrames, kAllLayouts[0]);
    const std::vector<VoiceSpec> pool = MakePool(10240, samples);
    const std::vector<std::size_t> voices =
        options.voicesGiven ? options.voices : std::vector<std::size_t>{1024, 5120, 6000};
    std::printf(
        "# render times of the benchmark's mix (16-bit stereo), offline, block by block beside "
        "an anchor of fixed arithmetic sized to the renders' mean; %g s of sound per case\n",
        options.secondsGiven ? options.seconds : 30.0);
    for (uint32_t period : options.periods) {
      for (std::size_t n : voices) {
        // The voices' memory on the heap, each voice in its own allocation, and on the arena's
        // huge pages, in turn.
        for (bool arena : options.arenaModes) {
          sound::detail::SetVoiceArenaEnabled(arena);
          const std::string dump =
              options.spreadDump.empty() ? "" : options.spreadDump + (arena ? "-arena" : "-heap");
          RunRenderSpread(std::min<std::size_t>(n, 10240), period,
                          options.secondsGiven ? options.seconds : 30.0, pool,
                          dump.empty() ? nullptr : dump.c_str(), options.memoryAnchor,
                          options.paced);
        }
      }
      sound::detail::SetVoiceArenaEnabled(true);
    }
    return 0;
  }
  if (options.polyphony) {
    // The pool of every slot's worth of voices of the throughput mix (16-bit stereo), each at the
    // level the largest mix needs.
    const std::vector<Sample> samples = MakeSamples(options.sampleFrames, kAllLayouts[0]);
    const std::vector<VoiceSpec> pool = MakePool(10240, samples);
    // One memory given: the voices are made there (both: the arena, as the program does).
    if (options.arenaModes.size() == 1) sound::detail::SetVoiceArenaEnabled(options.arenaModes[0]);
    PolyphonyOptions polyphony;
    if (options.secondsGiven) polyphony.seconds = options.seconds;
    polyphony.together = options.together;
    if (options.voicesGiven) {
      if (options.voices.size() == 1) {
        polyphony.start = options.voices[0];
      } else {
        polyphony.exact = options.voices;
      }
    }
    return RunPolyphony(polyphony, samples, pool) ? 0 : 1;
  }
  std::printf(
      "# %.1f s of 48000 Hz stereo in %u-frame blocks; N looping 44100 Hz voices of one format "
      "and channel count, %u to %u frames, at rates from 0.5x to 2x; ns per voice-frame; our inner "
      "loop: %s\n",
      options.seconds, kBlockFrames, options.sampleFrames, options.sampleFrames * 37 / 20,
      sound::SimdPathName(sound::ActiveSimdPath()));
  if (options.throughput) RunThroughput(options);
  if (options.aliasing) RunAliasingProbe(options);
  if (options.load) RunLoadProbe();
  if (options.load) bench::RunFileLoadBench();
  if (options.clock) bench::RunClockBench(options.seconds);
  return 0;
}
