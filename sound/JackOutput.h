#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include <jack/jack.h>

#include "sound/Output.h"

namespace sound::detail {

// The program's own client of a JACK server: two output ports, "Larkspin:outport 0" and
// "outport 1", connected to the first two physical playback ports. The server's period is the
// render call and nothing is queued of the client's own. An xrun the server reports counts as an
// underrun at the next period, as on the other outputs.
//
// Threads: Open, the destructor and the getters run on the owner's thread; the render runs on the
// client's process thread; the server's shutdown notice arrives on JACK's notification thread and
// only raises a flag. Nothing here prints or starts a thread from a JACK callback: the library
// cancels its own threads asynchronously when a client closes, and a thread cancelled inside the
// C++ runtime (a stream's sentry, a symbol being bound) takes the whole program down.
//
// A client whose server went away is detached from the render target and closed, before any new
// client of the program opens (JackClients says why the order matters).
class JackOutput final : public Output {
 public:
  // Opens a client on the server that JACK finds ($JACK_DEFAULT_SERVER, else the default one),
  // without starting one. None when there is no server, it runs at another rate than `rate`
  // (0: any), or it refuses the client or its ports.
  static std::unique_ptr<JackOutput> Open(const RenderTarget& target, uint32_t rate);

  // No render runs afterwards; the client is closed (a client on a running server deactivated
  // first).
  ~JackOutput() override;
  JackOutput(const JackOutput&) = delete;
  JackOutput& operator=(const JackOutput&) = delete;

  OutputApi Api() const override { return OutputApi::Jack; }
  uint32_t Rate() const override { return rate_; }
  uint32_t Period() const override;
  uint32_t BufferFrames() const override { return 0; }
  uint32_t LatencyFrames() const override { return latencyFrames_; }
  bool Lost() const override;
  uint64_t Callbacks() const override;
  uint64_t Underruns() const override;

 private:
  struct Client;  // what JACK's callbacks reach

  JackOutput() = default;
  bool Start(const RenderTarget& target, uint32_t rate);

  Client* client_ = nullptr;
  uint32_t rate_ = 0;
  uint32_t latencyFrames_ = 0;
};

}  // namespace sound::detail
