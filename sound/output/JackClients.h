#pragma once

#include <mutex>

namespace sound {

// The program's JACK clients, all of them (the sound output's, the MIDI ports' and their
// patchbay's), opened and closed one at a time under Lock().
//
// When the server goes away, JACK 2's library closes and frees, at the process's next
// jack_client_open, every client of the process still open on the server that went: a client
// closed after that is freed twice, and one left to it keeps whatever its owner made around it
// (its ports' buffers, RtMidi's objects). So the program closes every client of a server that went
// away itself, before any new client opens: an owner holds its clients from their opening to their
// closing (Hold, Release), a shutdown notice marks the server gone (ServerGone), and MayOpen
// refuses new clients while clients of a gone server are still held. Owners see the shutdown
// within a fraction of a second and close theirs; the next try opens.
//
// Thread rule: Lock, MayOpen, Hold and Release on any thread but a real-time one (Lock held for the
// last three); ServerGone from JACK's notification thread (one atomic store).
class JackClients {
 public:
  static std::mutex& Lock();
  // Whether a new client may open now.
  static bool MayOpen();
  static void Hold();
  static void Release();
  static void ServerGone();
};

}  // namespace sound
