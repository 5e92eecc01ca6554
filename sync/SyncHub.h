#pragma once

// The one peer the renderer calls: it asks the source the clock follows and tells every output
// that follows the clock. With Link on, Link leads; otherwise the JACK source chosen (transport
// or MIDI clock in), if any. The JACK side is asked every render even when it does not lead: it
// reads the period's transport and incoming clocks there, for display.
//
// Thread rule: as sound::ClockPeer (the rendering thread; nothing but calls into its peers).

#include "sound/render/ClockSync.h"

namespace timesync {

class SyncHub final : public sound::ClockPeer {
 public:
  // Either may be null. Both outlive the hub.
  SyncHub(sound::ClockPeer* jack, sound::ClockPeer* link) : jack_(jack), link_(link) {}

  sound::ClockDrive Drive(uint64_t firstFrame, uint32_t frames, uint32_t sampleRate) override {
    sound::ClockDrive fromJack;
    if (jack_ != nullptr) fromJack = jack_->Drive(firstFrame, frames, sampleRate);
    if (link_ != nullptr) {
      const sound::ClockDrive fromLink = link_->Drive(firstFrame, frames, sampleRate);
      if (fromLink.speaks) return fromLink;
    }
    return fromJack;
  }
  void Told(const sound::ClockSpan& span) override {
    if (jack_ != nullptr) jack_->Told(span);
    if (link_ != nullptr) link_->Told(span);
  }

 private:
  sound::ClockPeer* jack_;
  sound::ClockPeer* link_;
};

}  // namespace timesync
