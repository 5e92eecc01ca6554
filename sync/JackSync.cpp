#include "sync/JackSync.h"

#include <jack/midiport.h>

#include <algorithm>
#include <cmath>

#include "sync/SpanTimeline.h"

namespace timesync {

namespace {

constexpr double kTicksPerBeat = 1920.0;
// Periods without a timebase callback after which the role counts as taken over by another
// client.
constexpr uint64_t kLostAfterCycles = 8;

}  // namespace

JackSync::~JackSync() {
  const std::lock_guard<std::mutex> lock(mutex_);
  ReleaseTimebase();
}

void JackSync::SetClockOutOffsetMs(double ms) {
  if (!std::isfinite(ms)) ms = 0.0;
  offsetMs_.store(
      std::clamp(ms, -MidiClockScheduler::kMaxOffsetMs, MidiClockScheduler::kMaxOffsetMs),
      std::memory_order_relaxed);
}

void JackSync::Attach(jack_client_t* client) {
  const std::lock_guard<std::mutex> lock(mutex_);
  client_ = client;
  serverGone_.store(false, std::memory_order_relaxed);
  masterHeld_.store(false, std::memory_order_relaxed);
  clockOut_ =
      jack_port_register(client, kClockOutPort, JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
  clockIn_ = jack_port_register(client, kClockInPort, JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
  attached_.store(true, std::memory_order_release);
}

void JackSync::ServerGone() {
  // The role went with the server; the client is never called again.
  serverGone_.store(true, std::memory_order_release);
  masterHeld_.store(false, std::memory_order_release);
}

void JackSync::Detach() {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (!serverGone_.load(std::memory_order_acquire)) {
    // The client closes as the program ends (a live JACK output is closed only then). A transport
    // the clock rolled as master stops as the clock does, before the role is given up; one it
    // only followed, or never started, is left as it is. The client is deactivated already: the
    // process thread has made its last render.
    if (masterHeld_.load(std::memory_order_acquire) &&
        clockRollsTransport_.load(std::memory_order_acquire))
      jack_transport_stop(client_);
    ReleaseTimebase();
  }
  clockRollsTransport_.store(false, std::memory_order_relaxed);
  masterHeld_.store(false, std::memory_order_release);
  attached_.store(false, std::memory_order_release);
  client_ = nullptr;
  clockOut_ = nullptr;
  clockIn_ = nullptr;
}

bool JackSync::TakeTimebase() {
  if (client_ == nullptr || serverGone_.load(std::memory_order_acquire)) return false;
  if (masterHeld_.load(std::memory_order_acquire)) return true;
  // Conditional: refused (EBUSY) while another client holds the role. The client is the output's,
  // which has a process callback: its process thread runs from activation to close. (JACK 2 starts
  // one for a client without a callback when it takes the role, and leaves it running past the
  // client's close once the role is given up.)
  if (jack_set_timebase_callback(client_, 1, &JackSync::Timebase, this) != 0) return false;
  masterSince_.store(cycles_.load(std::memory_order_relaxed), std::memory_order_relaxed);
  timebaseCycle_.store(cycles_.load(std::memory_order_relaxed), std::memory_order_relaxed);
  masterHeld_.store(true, std::memory_order_release);
  return true;
}

void JackSync::ReleaseTimebase() {
  if (client_ != nullptr && masterHeld_.load(std::memory_order_acquire) &&
      !serverGone_.load(std::memory_order_acquire))
    jack_release_timebase(client_);
  masterHeld_.store(false, std::memory_order_release);
}

bool JackSync::SetTimebaseMaster(bool wanted) {
  masterWanted_.store(wanted, std::memory_order_relaxed);
  const std::lock_guard<std::mutex> lock(mutex_);
  if (wanted) return TakeTimebase();
  ReleaseTimebase();
  return true;
}

bool JackSync::RollTransport(bool roll) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (client_ == nullptr || serverGone_.load(std::memory_order_acquire)) return false;
  if (roll) {
    jack_transport_start(client_);
  } else {
    jack_transport_stop(client_);
  }
  return true;
}

void JackSync::Maintain() {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (masterHeld_.load(std::memory_order_acquire)) {
    const uint64_t now = cycles_.load(std::memory_order_relaxed);
    if (now > timebaseCycle_.load(std::memory_order_relaxed) + kLostAfterCycles) {
      // The callback stopped coming while periods went on: another client took the role.
      masterHeld_.store(false, std::memory_order_release);
    }
  } else if (masterWanted_.load(std::memory_order_relaxed)) {
    TakeTimebase();
  }
}

// Process thread: the period's MIDI in and the transport, read once before its first render.
void JackSync::CycleBegin(jack_nframes_t frames) {
  inCycle_ = true;
  cycleDriven_ = false;
  cycleFrames_ = frames;
  cycles_.fetch_add(1, std::memory_order_relaxed);
  outBuffer_ = nullptr;
  inCount_ = 0;
  if (clockOut_ != nullptr) {
    outBuffer_ = jack_port_get_buffer(clockOut_, frames);
    jack_midi_clear_buffer(outBuffer_);
  }
  if (clockIn_ != nullptr) {
    void* in = jack_port_get_buffer(clockIn_, frames);
    const uint32_t count = jack_midi_get_event_count(in);
    for (uint32_t i = 0; i < count && inCount_ < kInEvents; ++i) {
      jack_midi_event_t event;
      if (jack_midi_event_get(&event, in, i) != 0 || event.size == 0) continue;
      InEvent& e = inEvents_[inCount_++];
      e.time = event.time;
      e.size = static_cast<uint32_t>(std::min<size_t>(event.size, 3));
      for (uint32_t b = 0; b < e.size; ++b) e.bytes[b] = event.buffer[b];
    }
  }
  // When the period's frames are due: JACK's own estimate, kept through skipped or late periods.
  jack_nframes_t cycleFrame = 0;
  jack_time_t usecs = 0;
  jack_time_t nextUsecs = 0;
  float periodUsecs = 0.0f;
  cycleTimesKnown_ =
      jack_get_cycle_times(client_, &cycleFrame, &usecs, &nextUsecs, &periodUsecs) == 0 &&
      nextUsecs > usecs && frames > 0;
  if (cycleTimesKnown_) {
    cycleUsecs_ = static_cast<double>(usecs);
    cycleUsecsPerFrame_ = static_cast<double>(nextUsecs - usecs) / frames;
  }
  jack_position_t pos;
  const jack_transport_state_t state = jack_transport_query(client_, &pos);
  transport_.rolling = state == JackTransportRolling;
  transport_.frameRate = pos.frame_rate;
  transport_.frame = pos.frame;
  transport_.bbtValid = (pos.valid & JackPositionBBT) != 0;
  if (transport_.bbtValid) {
    transport_.bar = pos.bar;
    transport_.beat = pos.beat;
    transport_.tick = pos.tick;
    transport_.ticksPerBeat = pos.ticks_per_beat;
    transport_.beatsPerBar = pos.beats_per_bar;
    transport_.bpm = pos.beats_per_minute;
  }
  rolling_.store(transport_.rolling, std::memory_order_relaxed);
  if (transport_.bbtValid) transportBpm_.store(transport_.bpm, std::memory_order_relaxed);
}

void JackSync::CycleEnd() {
  inCycle_ = false;
  outBuffer_ = nullptr;
}

sound::ClockDrive JackSync::Drive(uint64_t firstFrame, uint32_t, uint32_t sampleRate) {
  // Outside a JACK period (the sound goes another way) there is nothing to follow.
  if (!inCycle_ || cycleDriven_) return {};
  cycleDriven_ = true;
  cycleFirstFrame_ = firstFrame;

  clockInFollower_.SetRate(sampleRate);
  for (uint32_t i = 0; i < inCount_; ++i)
    clockInFollower_.Message(firstFrame + inEvents_[i].time, inEvents_[i].bytes, inEvents_[i].size);
  sound::ClockDrive fromClockIn = clockInFollower_.Drive(firstFrame);
  clockInBpm_.store(clockInFollower_.Bpm(), std::memory_order_relaxed);
  clockInSilent_.store(clockInFollower_.Silent(), std::memory_order_relaxed);
  clockInStarted_.store(clockInFollower_.Started(), std::memory_order_relaxed);
  sound::ClockDrive fromTransport = transportFollower_.Drive(transport_, firstFrame, cycleFrames_);

  const auto errorMs = [](double beats, const sound::ClockDrive& drive) {
    return drive.bpm > 0.0 ? beats * 60000.0 / drive.bpm : 0.0;
  };
  switch (follow_.load(std::memory_order_relaxed)) {
    case Follow::Transport:
      // A master following the transport would follow itself: it leads instead.
      if (masterHeld_.load(std::memory_order_acquire)) return {};
      followErrorMs_.store(errorMs(transportFollower_.LastError(), fromTransport),
                           std::memory_order_relaxed);
      return fromTransport;
    case Follow::MidiClock:
      followErrorMs_.store(errorMs(clockInFollower_.LastError(), fromClockIn),
                           std::memory_order_relaxed);
      return fromClockIn;
    case Follow::None:
      break;
  }
  return {};
}

bool JackSync::MicrosSinceDue(uint64_t firstFrame, double* micros) const {
  if (!inCycle_ || !cycleDriven_ || !cycleTimesKnown_ || firstFrame < cycleFirstFrame_)
    return false;
  const double due =
      cycleUsecs_ + static_cast<double>(firstFrame - cycleFirstFrame_) * cycleUsecsPerFrame_;
  // jack_get_time: JACK's clock, the one the period's times are on (real-time safe).
  *micros = static_cast<double>(jack_get_time()) - due;
  return true;
}

void JackSync::Told(const sound::ClockSpan& span) {
  transportFollower_.Heard(span);
  clockInFollower_.Heard(span);
  if (!inCycle_) return;
  const SpanTimeline t = SpanTimeline::Of(span);
  endBeat_ = t.EndBeat();
  endBpm_ = span.bpm;
  endBeatsPerBar_ = span.beatsPerBar;
  spanSeen_ = true;

  // MIDI clock out, at the frames of this render inside the period.
  if (outBuffer_ != nullptr && span.sampleRate > 0) {
    const double ms = offsetMs_.load(std::memory_order_relaxed);
    const auto offset = static_cast<int32_t>(std::lround(ms * span.sampleRate / 1000.0));
    clockOutScheduler_.Schedule(span, offset, block_);
    const uint64_t into =
        span.firstFrame >= cycleFirstFrame_ ? span.firstFrame - cycleFirstFrame_ : 0;
    for (uint32_t i = 0; i < block_.count; ++i) {
      const MidiMessage& m = block_.messages[i];
      const auto frame = static_cast<jack_nframes_t>(
          std::min<uint64_t>(into + m.frame, cycleFrames_ > 0 ? cycleFrames_ - 1 : 0));
      if (jack_midi_event_write(outBuffer_, frame, m.bytes, m.size) != 0)
        clockOutDropped_.fetch_add(1, std::memory_order_relaxed);
    }
  }

  // As master, the clock's start and stop start and stop the transport (real-time safe calls:
  // they post a request the server takes up at the next period).
  // A role taken while the clock runs (the client came up after a set started the clock) rolls
  // the transport at once: masterRan_ counts only renders made as master.
  if (masterHeld_.load(std::memory_order_acquire) && client_ != nullptr) {
    if (span.running && !masterRan_) jack_transport_start(client_);
    if (!span.running && (span.stopped || masterRan_)) jack_transport_stop(client_);
    masterRan_ = span.running;
  } else {
    masterRan_ = false;
  }
  clockRollsTransport_.store(masterRan_, std::memory_order_release);
}

// Process thread, after the period's renders: what the clock will be at the next period's
// start, which is where the last render left it.
void JackSync::Timebase(jack_transport_state_t, jack_nframes_t, jack_position_t* pos, int,
                        void* context) {
  auto* self = static_cast<JackSync*>(context);
  self->timebaseCycle_.store(self->cycles_.load(std::memory_order_relaxed),
                             std::memory_order_relaxed);
  if (!self->spanSeen_) return;
  const BarBeatTick bbt = BarBeatTickOf(self->endBeat_, self->endBeatsPerBar_, kTicksPerBeat);
  pos->valid = static_cast<jack_position_bits_t>(pos->valid | JackPositionBBT);
  pos->bar = bbt.bar;
  pos->beat = bbt.beat;
  pos->tick = bbt.tick;
  pos->bar_start_tick = bbt.barStartTick;
  pos->beats_per_bar = static_cast<float>(self->endBeatsPerBar_);
  pos->beat_type = 4.0f;
  pos->ticks_per_beat = kTicksPerBeat;
  pos->beats_per_minute = self->endBpm_;
}

}  // namespace timesync
