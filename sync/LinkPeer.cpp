#include "sync/LinkPeer.h"

#include <ableton/Link.hpp>
#include <ableton/link/HostTimeFilter.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "sync/SpanTimeline.h"

namespace timesync {

struct LinkPeer::Session {
  explicit Session(double bpm) : link(bpm) {}
  ableton::Link link;
  ableton::link::HostTimeFilter<ableton::link::platform::Clock> hostTime;
};

LinkPeer::LinkPeer() = default;

LinkPeer::~LinkPeer() {
  if (session_) session_->link.enable(false);
}

void LinkPeer::SetEnabled(bool on, double bpm) {
  if (on && !session_) {
    session_ = std::make_unique<Session>(std::clamp(bpm, 20.0, 300.0));
    session_->link.enableStartStopSync(startStopSync_.load(std::memory_order_relaxed));
    live_.store(session_.get(), std::memory_order_release);
  }
  if (session_) session_->link.enable(on);
  enabled_.store(on && session_ != nullptr, std::memory_order_release);
}

void LinkPeer::SetClockRunning(bool running) {
  wish_.store(running, std::memory_order_relaxed);
  wishSerial_.fetch_add(1, std::memory_order_release);
}

void LinkPeer::SetUserTempo(double bpm) {
  if (!session_ || !Enabled()) return;
  auto state = session_->link.captureAppSessionState();
  bpm = std::clamp(bpm, 20.0, 300.0);
  if (std::fabs(state.tempo() - bpm) < 0.01) return;
  state.setTempo(bpm, session_->link.clock().micros());
  session_->link.commitAppSessionState(state);
}

void LinkPeer::SetStartStopSync(bool on) {
  startStopSync_.store(on, std::memory_order_relaxed);
  if (session_) session_->link.enableStartStopSync(on);
}

std::size_t LinkPeer::Peers() const {
  return session_ && Enabled() ? session_->link.numPeers() : 0;
}

double LinkPeer::SessionBpm() const {
  return session_ && Enabled() ? session_->link.captureAppSessionState().tempo() : 0.0;
}

sound::ClockDrive LinkPeer::Drive(uint64_t firstFrame, uint32_t, uint32_t sampleRate) {
  Session* session = live_.load(std::memory_order_acquire);
  drove_ = false;
  if (session == nullptr || !enabled_.load(std::memory_order_acquire) || sampleRate == 0) {
    lock_.Forget();
    return {};
  }
  // When this render's first frame is heard, on the host clock the session's times are on: when
  // it is due at the output, plus the output's latency. The output says when it is due where it
  // can (JACK's period times, right through skipped and late periods); else the renders' own
  // times, smoothed, give it (begun afresh when the output stops saying).
  const auto latency = std::chrono::microseconds(
      static_cast<int64_t>(latencyFrames_.load(std::memory_order_relaxed)) * 1000000 / sampleRate);
  std::chrono::microseconds due{0};
  double sinceDue = 0.0;
  const FrameTimes* times = frameTimes_.load(std::memory_order_acquire);
  if (times != nullptr && times->MicrosSinceDue(firstFrame, &sinceDue)) {
    due = session->link.clock().micros() - std::chrono::microseconds(std::llround(sinceDue));
    timedByOutput_ = true;
  } else {
    if (timedByOutput_) session->hostTime.reset();
    timedByOutput_ = false;
    due = session->hostTime.sampleTimeToHostTime(static_cast<double>(firstFrame));
  }
  const auto heard = due + latency;
  heardMicros_ = heard.count();
  auto state = session->link.captureAudioSessionState();
  const double quantum = beatsPerBar_;

  PhaseLock::Target target;
  target.bpm = state.tempo();
  target.beatsPerBar = beatsPerBar_;
  // Running: as the user said; with start/stop sync as the session says, the user's own start
  // or stop going to the session first.
  const uint32_t serial = wishSerial_.load(std::memory_order_acquire);
  const bool userTurned = serial != seenSerial_;
  seenSerial_ = serial;
  const bool wish = wish_.load(std::memory_order_relaxed);
  if (!startStopSync_.load(std::memory_order_relaxed)) {
    target.running = wish;
  } else if (userTurned) {
    target.running = wish;
    if (state.isPlaying() != wish) {
      state.setIsPlaying(wish, heard);
      session->link.commitAudioSessionState(state);
    }
  } else {
    target.running = state.isPlaying();
  }
  // Only the phase within a bar is shared: the clock keeps its own bar count and is moved by
  // the least that brings it into phase (a clock just come is placed at the session's phase).
  const double phase = state.phaseAtTime(heard, quantum);
  if (lock_.Known(firstFrame)) {
    const double own = lock_.ExpectedBeat(firstFrame);
    double shift = phase - std::fmod(own, quantum);
    if (shift < -quantum / 2) shift += quantum;
    if (shift >= quantum / 2) shift -= quantum;
    target.beat = own + shift < 0.0 ? own + shift + quantum : own + shift;
  } else {
    target.beat = phase;
  }
  const sound::ClockDrive drive = lock_.Follow(target, firstFrame);
  errorMs_.store(lock_.LastError() * 60000.0 / drive.bpm, std::memory_order_relaxed);
  drove_ = true;
  drivenBpm_ = drive.bpm;
  return drive;
}

void LinkPeer::Told(const sound::ClockSpan& span) {
  lock_.Heard(span);
  beatsPerBar_ = std::clamp<uint32_t>(span.beatsPerBar, 1, 16);
  Session* session = live_.load(std::memory_order_acquire);
  if (session == nullptr || !drove_) return;
  // A tempo other than the one the session gave is the user's: it goes to the session.
  if (span.bpm == drivenBpm_) return;
  auto state = session->link.captureAudioSessionState();
  state.setTempo(span.bpm, std::chrono::microseconds(heardMicros_));
  session->link.commitAudioSessionState(state);
}

}  // namespace timesync
