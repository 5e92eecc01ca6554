#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include <jack/jack.h>

#include "sound/output/Output.h"

namespace sound {

// What else rides on the program's own JACK client beside its audio: MIDI clock ports, the
// transport. The hook is set once, before any output opens, and lives as long as the program.
//
// Threads: Attach and Detach run on the thread that opens and closes the output; CycleBegin and
// CycleEnd on the client's process thread, around the period's renders, and follow the render
// thread's rules (no lock, no allocation, no system call); ServerGone on JACK's notification
// thread, atomics only.
class JackClientHook {
 public:
  virtual ~JackClientHook() = default;
  // The client is open and not yet active: ports and callbacks of the hook's own go on it.
  virtual void Attach(jack_client_t* client) = 0;
  // Before the first and after the last render of every period of `frames` frames.
  virtual void CycleBegin(jack_nframes_t frames) = 0;
  virtual void CycleEnd() = 0;
  // The server went away: the client is dead and is never called again.
  virtual void ServerGone() = 0;
  // The client is about to close (deactivated, or its server gone): the hook lets go of it.
  virtual void Detach() = 0;
};

// Sets the hook the next JACK outputs carry (none: nullptr).
void SetJackClientHook(JackClientHook* hook);

}  // namespace sound

namespace sound::detail {

// The program's own client of a JACK server: two output ports, "Larkspin:outport 0" and
// "outport 1", connected to the first two physical playback ports, and the metronome's pair
// "click out 0" and "click out 1", connected to the same ports. The server's period is the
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
  uint32_t LatencyFrames() const override;
  bool Lost() const override;
  uint64_t Callbacks() const override;
  uint64_t Underruns() const override;

 private:
  struct Client;  // what JACK's callbacks reach

  JackOutput() = default;
  bool Start(const RenderTarget& target, uint32_t rate);

  Client* client_ = nullptr;
  uint32_t rate_ = 0;
};

}  // namespace sound::detail
