#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sound/output/Output.h"

namespace sound::detail {

// What the keeper's output is doing, for reports and tests.
struct OutputSnapshot {
  bool running = false;
  OutputApi api = OutputApi::Pulse;
  uint32_t rate = 0;
  uint32_t period = 0;
  uint32_t bufferFrames = 0;   // asked to queue; grows after underruns
  uint32_t latencyFrames = 0;  // granted or reported by the server or device
  uint64_t underruns = 0;      // over every output the keeper opened
  uint64_t reopens = 0;        // outputs opened after the first (comebacks and regrowths)
  uint64_t adaptations = 0;    // times the buffer grew
  uint64_t stepsDown = 0;      // times it stepped back down after a quiet spell
  bool firstTryDone = false;   // every API has been tried once (an output found or none)
};

// Keeps the device's output sounding. Its thread opens the output at start-up, at the output's
// own rate, and the owner waits a moment for it: a server that is frozen or slow to answer holds
// up that thread, never the owner, and is taken up when it answers. From then on the thread
// watches the output:
// - a stream that fails (its server stopped, its device gone) is closed, and the output is
//   opened again, by the start-up rule (the first API that works, its default device), at the
//   device's rate, as soon as one is there: the APIs are tried five times a second;
// - a stream that ran short grows its buffer: PulseAudio's in place, ALSA's by opening again
//   with twice the periods (up to the ceiling); JACK keeps the server's period. PulseAudio's
//   steps back down by itself after a quiet spell (ALSA's stays: a reopen would break the
//   sound). The buffer a comeback opens with is the one the machine was found to need last.
// The device's buffers are not touched by any of this, so what played plays again. With no
// output at start-up, the watcher opens one as soon as there is one. Each open and growth is
// reported on stderr. No call of the owner's waits on a server.
class OutputKeeper {
 public:
  // How often the open stream is checked, and the APIs tried while there is none.
  static constexpr std::chrono::milliseconds kCheckEvery{50};
  static constexpr std::chrono::milliseconds kRetryEvery{200};
  // The longest the destructor waits for the watcher; one stuck on a server that does not answer
  // is left to end by itself.
  static constexpr std::chrono::milliseconds kStopWithin{400};

  // `device` is what the outputs play; it is called until the keeper is destroyed, never after.
  explicit OutputKeeper(const RenderTarget& device, std::vector<OutputApi> apis = StartupOrder());
  // No render reaches the device after this; the output is closed. Returns within about
  // kStopWithin plus one close, whatever the server does.
  ~OutputKeeper();
  OutputKeeper(const OutputKeeper&) = delete;
  OutputKeeper& operator=(const OutputKeeper&) = delete;

  // What the device is told when the first output opens: its rate and period. Called on the
  // keeper's thread before any render of that output reaches the device, never after the keeper
  // is destroyed.
  using Adopt = std::function<void(uint32_t rate, uint32_t period)>;

  // Start-up: the keeper's thread opens the first output (at its preferred rate), tells `adopt`,
  // and keeps it open from then on. Waits up to `within` for the first try of every API; true
  // when an output is open by then. One that opens later is taken up when it opens.
  bool Start(std::chrono::milliseconds within, Adopt adopt);

  // Start-up on the owner's thread (tests): opens the output now, at its preferred rate, however
  // long the server takes. False when there is none. Then Watch.
  bool OpenNow();
  // The rate and period of the output OpenNow opened.
  uint32_t Rate() const;
  uint32_t Period() const;
  // From now on, keeps an output open at `rate` in the background.
  void Watch(uint32_t rate);

  // True while an output is open and running. Any thread.
  bool Running() const;
  // True once every API has been tried once since start-up, whether an output opened or not.
  bool FirstTryDone() const;
  // Outputs opened by the watcher after the first: comebacks and regrowths.
  uint64_t Reopens() const;
  // The state of the output as the watcher last saw it (at most kCheckEvery old). Any thread.
  OutputSnapshot Snapshot() const;

  // Whether opens and growths are reported on stderr (they are unless told otherwise).
  void SetReporting(bool on);

 private:
  struct Shared;
  static void WatchLoop(std::shared_ptr<Shared> shared, std::unique_ptr<Output> output);

  std::shared_ptr<Shared> shared_;
  std::unique_ptr<Output> first_;
  std::thread watcher_;
};

}  // namespace sound::detail
