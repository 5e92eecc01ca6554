#pragma once

// The clock in the program's units: its settings as the user set them (kept here, so that a set
// saves them and a new sound device gets them), its start and stop, what it tells at display rate
// (bar, beat, tempo), and the loops that follow it: whether a slot follows, its launches and stops
// on the clock's boundaries, and what each is about to do (for the windows that show it).
//
// It goes to the mixer's hand-off in these units (sound/render/MixerPort.h), never through the
// buffers' result codes, hundredths of a decibel or byte positions.
//
// Thread rule: UI thread only. What it reads of the clock and the loops are atomics the mixer
// publishes; nothing here waits for the audio thread.

#include <cstdint>
#include <functional>

#include "sound/render/Clock.h"

namespace engine {

class SampleEngine;
enum class SlotResult : uint8_t;

using Quantize = sound::Quantize;

struct ClockSettings {
  double bpm = 120.0;  // 20 to 300, fractional
  uint32_t beatsPerBar = 4;
  Quantize quantize = Quantize::Bar;
  bool metronome = false;
  uint16_t metronomeLevel = 32768;  // 0 (silent) to 65535 (full), linear
  uint32_t countInBars = 0;         // 0, 1 or 2
};

// The clock as it last rendered.
struct ClockView {
  bool running = false;  // counting in or playing
  bool countingIn = false;
  double bpm = 120.0;
  uint32_t beatsPerBar = 4;
  Quantize quantize = Quantize::Bar;
  double beat = 0.0;       // beats since bar 1, beat 1; negative while counting in
  int64_t bar = 1;         // 1 from bar 1 on; 0 and -1 for the bars counted in
  uint32_t beatInBar = 1;  // 1 to beatsPerBar
  uint64_t frame = 0;      // output frames rendered
  uint32_t sampleRate = 0;
};

// What a slot's loop is doing, as a window shows it.
enum class LoopState : uint8_t {
  Empty,          // no sample
  Stopped,        // never played since its sample was loaded
  WaitingLaunch,  // will start on a boundary (or when the clock starts)
  WaitingStop,    // plays, and stops on a boundary
  Playing,
  Paused,  // stopped with its position kept
};

struct LoopView {
  LoopState state = LoopState::Empty;
  bool following = false;  // follows the clock with `steps` beats
  uint32_t steps = 0;
  // Where a waiting launch or stop falls: known once the mixer has placed it, or when it waits
  // for the clock's start (bar 1, beat 0).
  bool boundaryKnown = false;
  double boundaryBeat = 0.0;
  double beatsLeft = 0.0;      // from the clock's position to the boundary
  uint64_t boundaryFrame = 0;  // the output frame of the boundary at the present tempo
  uint32_t positionFrame = 0;
  uint32_t frames = 0;  // the loop's length
};

// The bar (1 from bar 1) and beat in it (1-based) at a position in beats.
void BarAndBeat(double beat, uint32_t beatsPerBar, int64_t* bar, uint32_t* beatInBar);

class ClockControl {
 public:
  explicit ClockControl(SampleEngine& engine) : engine_(engine) {}
  ClockControl(const ClockControl&) = delete;
  ClockControl& operator=(const ClockControl&) = delete;

  const ClockSettings& Settings() const { return settings_; }
  // Each clamps to its range.
  // `byUser` false: a tempo the window only shows (one the clock took from a peer, or the
  // settings shown again), which is not told to OnTempoSet.
  void SetTempo(double bpm, bool byUser = true);
  void SetBeatsPerBar(uint32_t beatsPerBar);
  void SetQuantize(Quantize quantize);
  void SetMetronome(bool on);
  void SetMetronomeLevel(uint16_t level);
  void SetCountIn(uint32_t bars);
  // Every setting again, to a device that was just made.
  void PushSettings();

  // From bar 1 after the count-in; nothing when it runs.
  void Start();
  void Stop();
  // While held, a launch with the clock stopped waits for a start without asking for one: a set
  // opens all its windows first and then starts the clock once, for all of them on bar 1.
  void HoldStarts(bool hold) { holdStarts_ = hold; }
  // Told of every start (true) and stop (false) asked here, after it went to the device.
  std::function<void(bool running)> OnStartStop;
  // Told of every tempo the user sets (window, TAP, MIDI, a set), after it went to the device.
  std::function<void(double bpm)> OnTempoSet;

  // Running as last asked, or as the clock told since (a peer may start or stop it).
  bool Running() const;
  ClockView Read() const;

  // ---- Loops that follow the clock. Each gives NoSample for an empty slot.
  // `steps` beats per pass of the loop; 0: the slot plays free at its own rate again.
  SlotResult Follow(int32_t slot, uint32_t steps);
  // From its start on the next boundary (at once for a free loop); with the clock stopped it
  // waits for the start, and the clock is started.
  SlotResult Launch(int32_t slot);
  // On in phase on the next boundary, as if it had played on unheard.
  SlotResult Resume(int32_t slot);
  // Stops on the next boundary.
  SlotResult StopOnBoundary(int32_t slot);
  // Calls off a waiting launch or stop; `playing`: the state the slot keeps.
  SlotResult Cancel(int32_t slot, bool playing);
  LoopView Loop(int32_t slot) const;

 private:
  SampleEngine& engine_;
  ClockSettings settings_;
  // The start or stop last asked, and the clock frame told when it was: until the clock tells
  // of a render after it, the asked state is the answer.
  bool askedRunning_ = false;
  bool holdStarts_ = false;
  uint64_t askedAtFrame_ = 0;
};

}  // namespace engine
