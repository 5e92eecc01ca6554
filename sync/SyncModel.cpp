/*
 * Keeps the user's choice of clock source, timebase role, clock-out offset and Link, and hands
 * each to the JACK or Link side, either of which may be null. SetSource and SetTimebaseMaster
 * answer with an empty string when the request took effect, else with a sentence to show. Poll has
 * to be called again and again: it does the JACK side's upkeep and notices when the timebase role
 * was gained or lost. Status puts the same state into words.
 */
#include "sync/SyncModel.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "sync/JackSync.h"
#include "sync/LinkPeer.h"
#include "sync/MidiClockScheduler.h"

namespace timesync {

namespace {

const char* const kNoJack = "The sound does not go through JACK";

// The format must take exactly one double; text beyond 95 characters is cut off.
std::string Format(const char* format, double value) {
  char text[96];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

}  // namespace

const char* SourceName(ClockSource source) {
  switch (source) {
    case ClockSource::Jack:
      return "jack";
    case ClockSource::Midi:
      return "midi";
    case ClockSource::Internal:
      break;
  }
  return "internal";
}

// An unknown name returns false and leaves *source as it was, so the caller's earlier value
// survives.
bool SourceFromName(const std::string& name, ClockSource* source) {
  if (name == "internal") {
    *source = ClockSource::Internal;
  } else if (name == "jack") {
    *source = ClockSource::Jack;
  } else if (name == "midi") {
    *source = ClockSource::Midi;
  } else {
    return false;
  }
  return true;
}

SyncModel::SyncModel(JackSync* jack, LinkPeer* link, std::function<bool()> soundThroughJack)
    : jack_(jack), link_(link), throughJack_(std::move(soundThroughJack)) {}

void SyncModel::ApplyFollow() {
  if (jack_ == nullptr) return;
  JackSync::Follow follow = JackSync::Follow::None;
  if (source_ == ClockSource::Jack) follow = JackSync::Follow::Transport;
  if (source_ == ClockSource::Midi) follow = JackSync::Follow::MidiClock;
  jack_->SetFollow(follow);
}

std::string SyncModel::SetSource(ClockSource source) {
  // An empty throughJack_ counts as no JACK, since calling an empty std::function throws. The
  // question is asked anew at each call because the answer may change.
  const bool jack = jack_ != nullptr && throughJack_ && throughJack_();
  if (source == ClockSource::Jack && !jack)
    return std::string(kNoJack) +
           ": the clock cannot follow the JACK transport and stays internal.";
  // MIDI clock in comes on the program's JACK client.
  if (source == ClockSource::Midi && !jack)
    return std::string(kNoJack) + ": MIDI clock in is read on JACK only; the clock stays internal.";
  source_ = source;
  ApplyFollow();
  return {};
}

std::string SyncModel::SetTimebaseMaster(bool on) {
  if (!on) {
    masterWanted_ = false;
    if (jack_ != nullptr) jack_->SetTimebaseMaster(false);
    masterShown_ = false;
    return {};
  }
  if (jack_ == nullptr || !throughJack_ || !throughJack_())
    return std::string(kNoJack) + ": the program cannot be timebase master.";
  // The wish is kept even when the role is not obtained below, so Status goes on mentioning it
  // until the role is switched off.
  masterWanted_ = true;
  const bool held = jack_->SetTimebaseMaster(true);
  // Recording the result here keeps the next Poll from announcing a change the caller has just
  // been told of.
  masterShown_ = held;
  if (!held && !jack_->Attached())
    return "The program's JACK client is not up yet: the role is taken when it is.";
  if (!held) return "Another program is JACK timebase master: the role is taken when it is free.";
  return {};
}

bool SyncModel::TimebaseMaster() const {
  return jack_ != nullptr && jack_->TimebaseMaster();
}

void SyncModel::SetClockOutOffsetMs(double ms) {
  // std::clamp would let NaN through, so it is caught first. Infinity becomes 0 too, not the
  // limit, while 800 becomes 500.
  if (!std::isfinite(ms)) ms = 0.0;
  offsetMs_ = std::clamp(ms, -MidiClockScheduler::kMaxOffsetMs, MidiClockScheduler::kMaxOffsetMs);
  if (jack_ != nullptr) jack_->SetClockOutOffsetMs(offsetMs_);
}

void SyncModel::SetLink(bool on, double bpm) {
  if (link_ != nullptr) link_->SetEnabled(on, bpm);
}

bool SyncModel::Link() const {
  return link_ != nullptr && link_->Enabled();
}

void SyncModel::SetStartStopSync(bool on) {
  startStopSync_ = on;
  if (link_ != nullptr) link_->SetStartStopSync(on);
}

// Link hears of the start or stop whatever the source is; the transport is moved only while it is
// the chosen source and Link is off.
void SyncModel::ClockRunningSetByUser(bool running) {
  if (link_ != nullptr) link_->SetClockRunning(running);
  // A clock that follows the transport starts and stops with it: the user's start or stop
  // rolls or stops the transport, as in any JACK program.
  if (jack_ != nullptr && source_ == ClockSource::Jack && !Link()) jack_->RollTransport(running);
}

std::size_t SyncModel::LinkPeers() const {
  return link_ != nullptr ? link_->Peers() : 0;
}

void SyncModel::Poll() {
  if (jack_ == nullptr) return;
  jack_->Maintain();
  const bool held = jack_->TimebaseMaster();
  if (held != masterShown_) {
    // Stored before the callback, so a Poll made from inside Changed does not report the same
    // change again.
    masterShown_ = held;
    if (Changed) Changed();
  }
}

std::string SyncModel::Status() const {
  // While Link is on, the chosen source and the timebase role are left out of the text.
  if (Link()) {
    const std::size_t peers = LinkPeers();
    return "Link: " + std::to_string(peers) + (peers == 1 ? " peer" : " peers") +
           Format(", %.1f BPM", link_->SessionBpm());
  }
  std::string status;
  switch (source_) {
    case ClockSource::Jack:
      status = jack_ != nullptr && jack_->TransportRolling()
                   ? Format("JACK transport: rolling, %.1f BPM", jack_->TransportBpm())
                   : std::string("JACK transport: stopped");
      break;
    case ClockSource::Midi:
      // Tested before silence, because without a tempo there is nothing to report as held.
      if (jack_ == nullptr || jack_->ClockInBpm() <= 0.0) {
        status = "MIDI clock: waiting for clocks";
      } else if (jack_->ClockInSilent()) {
        status = Format("MIDI clock lost: holding %.1f BPM", jack_->ClockInBpm());
      } else {
        status = Format("MIDI clock: %.1f BPM", jack_->ClockInBpm());
      }
      break;
    case ClockSource::Internal:
      status = "Internal clock";
      break;
  }
  if (masterWanted_)
    status += TimebaseMaster() ? "; timebase master" : "; another program is timebase master";
  return status;
}

}  // namespace timesync
