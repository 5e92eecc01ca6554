/*
 * Times the gaps between ticks of a timer on the event loop to find its longest stall, reports
 * that whenever openings settle, and then measures afresh.
 */
#include "app/UiProbe.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "app/Larkspin.h"
#include "module/ModuleForm.h"

namespace app {

namespace {

constexpr int TickMs = 5;

long ResidentKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // stol skips the blanks before the number and stops at the unit after it.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace

std::unique_ptr<UiProbe> UiProbe::FromEnvironment(Larkspin& shell) {
  const char* asked = std::getenv("LARKSPIN_UI_PROBE");
  if (asked == nullptr || *asked == '\0') return nullptr;
  return std::make_unique<UiProbe>(shell);
}

UiProbe::UiProbe(Larkspin& shell) : shell_(shell) {
  sinceStart_.start();
  sinceTick_.start();
  ticks_.setTimerType(Qt::PreciseTimer);
  ticks_.setInterval(TickMs);
  connect(&ticks_, &QTimer::timeout, this, [this] { Tick(); });
  ticks_.start();
  connect(&shell_, &Larkspin::OpeningsSettled, this, [this] { Settled(); });
}

void UiProbe::Tick() {
  // A tick 45 ms after the one before is a stall of 40; an early tick gives a negative value,
  // which never becomes the longest.
  const qint64 stall = sinceTick_.restart() - TickMs;
  if (stall > longestStallMs_) longestStallMs_ = stall;
}

void UiProbe::Settled() {
  // Counts the time since the last tick now, so a stall whose late tick has not run yet falls in
  // this report.
  Tick();
  const qint64 now = sinceStart_.elapsed();
  int windows = 0;
  for (const auto& form : shell_.ModuleList) {
    if (form != nullptr && form->isVisible()) ++windows;
  }
  std::fprintf(stderr,
               "larkspin-probe: openings settled at %lld ms (%lld ms after the last), %d windows "
               "open, longest UI stall %lld ms, resident %ld kB\n",
               static_cast<long long>(now), static_cast<long long>(now - lastSettledMs_), windows,
               static_cast<long long>(longestStallMs_), ResidentKb());
  std::fflush(stderr);
  // The first report, with 0 here, counts from the probe's start.
  lastSettledMs_ = now;
  longestStallMs_ = 0;
}

}  // namespace app
