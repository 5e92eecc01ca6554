#pragma once

// What the Clock window's time-keeping controls stand for: the source the clock follows, the
// timebase master tick, the clock-out offset, the Link tick with its start/stop sync, and what
// each says back (the peers, a tempo followed, why a choice cannot be had). The window binds to
// this; the set file reads and writes it through SyncSettings (Link is never part of a set).
//
// Threads: the UI thread only. It works the real-time peers through their own thread-safe
// setters.

#include <cstddef>
#include <functional>
#include <string>

namespace timesync {

class JackSync;
class LinkPeer;

enum class ClockSource { Internal, Jack, Midi };

class SyncModel {
 public:
  // `soundThroughJack` tells whether the sound goes through JACK now. Either peer may be null
  // (a build or a run without it).
  SyncModel(JackSync* jack, LinkPeer* link, std::function<bool()> soundThroughJack);

  // Each returns an empty text when the choice took effect, else why not (the choice then stays
  // as it was, and the clock internal where it cannot follow).
  std::string SetSource(ClockSource source);
  ClockSource Source() const { return source_; }
  std::string SetTimebaseMaster(bool on);
  bool TimebaseMasterWanted() const { return masterWanted_; }
  bool TimebaseMaster() const;
  void SetClockOutOffsetMs(double ms);
  double ClockOutOffsetMs() const { return offsetMs_; }

  // Link: only ever by the user's own hand (the tick, or the command line's --link). The first
  // join brings `bpm` (the clock's tempo) to the session.
  void SetLink(bool on, double bpm = 120.0);
  bool Link() const;
  void SetStartStopSync(bool on);
  bool StartStopSync() const { return startStopSync_; }
  std::size_t LinkPeers() const;
  // The window tells each start and stop of the clock that the user makes (button, key, MIDI):
  // while Link is on they are the clock's own (or, with start/stop sync, the session's); while
  // the clock follows the JACK transport they roll and stop the transport.
  void ClockRunningSetByUser(bool running);

  // Every few hundred milliseconds from the window's timer: keeps the timebase role, and brings
  // back a choice that waits for JACK (the server gone and back).
  void Poll();
  // One line for the window: what the clock follows now and how it goes.
  std::string Status() const;

  // Sent when a choice the window shows changed by itself (the role lost to another client).
  std::function<void()> Changed;

 private:
  JackSync* jack_;
  LinkPeer* link_;
  std::function<bool()> throughJack_;
  ClockSource source_ = ClockSource::Internal;
  bool masterWanted_ = false;
  bool masterShown_ = false;
  double offsetMs_ = 0.0;
  bool startStopSync_ = false;
  void ApplyFollow();
};

// The text a set keeps for a source, and back ("internal", "jack", "midi").
const char* SourceName(ClockSource source);
bool SourceFromName(const std::string& name, ClockSource* source);

}  // namespace timesync
