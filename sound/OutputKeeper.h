#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "sound/RtOutput.h"

namespace sound::detail {

// Keeps the device's output sounding. The output is opened once at start-up; from then on a
// thread of its own watches it: a stream that fails (its server stopped, its device gone) is
// closed, and the output is opened again, by the start-up rule (the first API that works, its
// default device), at the device's rate, as soon as one is there: the APIs are tried five times
// a second. The device's buffers are not touched by any of this, so what played plays again.
// With no output at start-up, the watcher opens one as soon as there is one. No call of the
// owner's waits on a server.
class OutputKeeper {
 public:
  // How often the open stream is checked, and the APIs tried while there is none.
  static constexpr std::chrono::milliseconds kCheckEvery{100};
  static constexpr std::chrono::milliseconds kRetryEvery{200};

  // `device` is what the outputs play; it is called until the keeper is destroyed, never after.
  explicit OutputKeeper(const RenderTarget& device,
                        std::vector<RtAudio::Api> apis = RtOutput::StartupOrder());
  // No render reaches the device after this; the output is closed (a watcher stuck on a server
  // that does not answer is left to end by itself, after at most 2 s).
  ~OutputKeeper();
  OutputKeeper(const OutputKeeper&) = delete;
  OutputKeeper& operator=(const OutputKeeper&) = delete;

  // Start-up: opens the output now, at its preferred rate. False when there is none.
  bool OpenNow();
  // The rate and period of the output OpenNow opened.
  uint32_t Rate() const;
  uint32_t Period() const;
  // From now on, keeps an output open at `rate` in the background.
  void Watch(uint32_t rate);

  // True while an output is open and running. Any thread.
  bool Running() const;
  // Outputs opened by the watcher after the first: one per comeback.
  uint64_t Reopens() const;

 private:
  struct Shared;
  static void WatchLoop(std::shared_ptr<Shared> shared, std::unique_ptr<RtOutput> output);

  std::shared_ptr<Shared> shared_;
  std::unique_ptr<RtOutput> first_;
  std::thread watcher_;
};

}  // namespace sound::detail
