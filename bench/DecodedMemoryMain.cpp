// larkspin-decoded-memory: what loading one file costs in resident memory, against the size of
// the samples it decodes to (the anchor, printed in the same run). The file goes through
// LoadWaveIntoSlot into slot 0 of an engine on the real output (silent when there is none), as NEW
// loads it; the peak is the process's high-water mark over the load, the settled figure what stays
// resident two seconds after it while the output plays on.
//   larkspin-decoded-memory FILE [--settle-seconds S]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "engine/SampleEngine.h"

namespace {

// A "Vm...:" line of /proc/self/status, in bytes; -1 when it is missing.
long long StatusBytes(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::size_t keyLength = std::strlen(key);
  while (std::getline(status, line)) {
    if (line.compare(0, keyLength, key) == 0) {
      return std::atoll(line.c_str() + keyLength) * 1024;  // the kernel gives kB
    }
  }
  return -1;
}

// Starts a new high-water mark from what is resident now.
bool ResetPeak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  return static_cast<bool>(clear);
}

double Mb(long long bytes) {
  return static_cast<double>(bytes) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE [--settle-seconds S]\n", argv[0]);
    return 2;
  }
  const std::string path = argv[1];
  double settleSeconds = 2.0;
  for (int i = 2; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--settle-seconds") == 0) settleSeconds = std::atof(argv[++i]);
  }

  engine::SampleEngine engine;
  engine.StartSampleEngine(nullptr);
  const std::string api = engine.OutputApi();

  if (!ResetPeak()) std::fprintf(stderr, "cannot reset the peak (/proc/self/clear_refs)\n");
  const long long before = StatusBytes("VmRSS:");
  const auto start = std::chrono::steady_clock::now();
  try {
    engine.LoadWaveIntoSlot(path, 0);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
  const double loadSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long long peak = StatusBytes("VmHWM:");
  const long long loaded = StatusBytes("VmRSS:");
  engine.Play(0);
  std::this_thread::sleep_for(std::chrono::duration<double>(settleSeconds));
  const long long settled = StatusBytes("VmRSS:");

  const auto decoded = static_cast<long long>(engine.LoadedDataSize);
  std::printf(
      "decoded_memory file=%s output=%s decoded_mb=%.1f rss_before_mb=%.1f peak_over_mb=%.1f "
      "after_load_over_mb=%.1f settled_over_mb=%.1f peak_ratio=%.3f settled_ratio=%.3f "
      "load_s=%.2f\n",
      path.c_str(), api.empty() ? "none" : api.c_str(), Mb(decoded), Mb(before), Mb(peak - before),
      Mb(loaded - before), Mb(settled - before),
      static_cast<double>(peak - before) / static_cast<double>(decoded),
      static_cast<double>(settled - before) / static_cast<double>(decoded), loadSeconds);
  engine.CloseSampleEngine();
  return 0;
}
