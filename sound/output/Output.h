#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace sound::detail {

// What an output plays: render fills interleaved stereo float frames; underrun is told of each
// underrun the output reports. Both run on the audio thread and must be real-time safe.
struct RenderTarget {
  void (*render)(void* context, float* interleavedStereo, uint32_t frames) = nullptr;
  // The same with the metronome apart, for an output with ports of its own for it: the click
  // written whole into `clickStereo`. Null: the click is in the mix.
  void (*renderApart)(void* context, float* interleavedStereo, float* clickStereo,
                      uint32_t frames) = nullptr;
  void (*underrun)(void* context) = nullptr;
  void* context = nullptr;
  // Kept alive as long as the output (the context may live in it).
  std::shared_ptr<void> owner;
};

// The ways out to a sound server or device, in the order they are tried at start-up.
enum class OutputApi { Jack, Pulse, Alsa };

// "JACK", "PulseAudio", "ALSA".
const char* ApiName(OutputApi api);

// The APIs tried at start-up, in order: JACK, PulseAudio (which PipeWire serves too), ALSA.
std::vector<OutputApi> StartupOrder();

// How much an output keeps queued ahead of the server or device. Every output starts at
// kStartFrames and grows after underruns, doubling up to the ceiling; after a quiet spell at a
// size it steps back down, halving, to where it started, so it settles at the lowest latency the
// machine holds now rather than at the worst moment of the evening. JACK queues nothing of its
// own (the server's period is all).
struct Buffering {
  // Frames of one render call on PulseAudio and ALSA, and the device's period.
  static constexpr uint32_t kPeriodFrames = 256;
  // Four periods to start with: about 21 ms at 48 kHz.
  static constexpr uint32_t kStartFrames = 4 * kPeriodFrames;
  static constexpr uint32_t kCeilingMs = 200;

  // The frames to queue after one more underrun at `frames`: twice as many, up to the ceiling
  // at `rate`. The same when already there.
  static uint32_t Grown(uint32_t frames, uint32_t rate);
  // The ceiling in frames at `rate`, a whole number of periods.
  static uint32_t CeilingFrames(uint32_t rate);
  // How long a buffer that grew must go without an underrun or near miss before it steps down.
  static constexpr uint32_t kQuietSpellMs = 30000;
  // A step down the machine did not hold (trouble came within a quiet spell of it) makes the next
  // spell this many times longer, up to kLongestSpellFactor times kQuietSpellMs: a machine that
  // needs the larger size is not tried again and again.
  static constexpr uint32_t kLongestSpellFactor = 16;
  // The frames to queue one step down from `frames`: half as many, a whole number of periods, no
  // fewer than `floor`. The same when already there.
  static uint32_t Shrunk(uint32_t frames, uint32_t floor) {
    if (frames <= floor) return frames;
    const uint32_t half = frames / 2 / kPeriodFrames * kPeriodFrames;
    return std::max(half, floor);
  }
  // What a stream on PipeWire starts with at `rate`: two of its graph's default quanta (1024
  // frames at 48 kHz), a whole number of periods.
  static uint32_t PipeWireStartFrames(uint32_t rate) {
    const uint64_t frames = uint64_t{rate} * 2048 / 48000;
    return static_cast<uint32_t>((frames + kPeriodFrames - 1) / kPeriodFrames * kPeriodFrames);
  }
  // Whether a server that asks for `requested` frames of a buffer of `queued` frames had nearly
  // run out: no more than a period, or a quarter of the buffer, was left when it asked, and it
  // asks for more than its usual draw (`usualDraw`, the least it has asked for since the stream
  // started). A server that takes its frames a whole graph quantum at a time (PipeWire) asks for
  // one quantum each cycle and may keep little more than that queued: such a request leaves the
  // next draw a whole cycle away, however few frames remain.
  static bool NearMiss(uint32_t requested, uint32_t queued, uint32_t usualDraw) {
    if (queued == 0 || requested <= usualDraw) return false;
    const uint32_t left = requested >= queued ? 0 : queued - requested;
    return left <= std::max(kPeriodFrames, queued / 4);
  }
};

// One open, running stream to a sound server or device. Its callback renders the target and
// never blocks; underruns are counted, told to the target and survived. A stream that fails (its
// server or device gone) stops calling the target and reports Lost; its owner destroys it and
// opens another. Destruction stops the stream: no callback runs afterwards.
class Output {
 public:
  virtual ~Output() = default;

  virtual OutputApi Api() const = 0;
  // Frames per second, and frames per render call (the server's period on JACK).
  virtual uint32_t Rate() const = 0;
  virtual uint32_t Period() const = 0;
  // What the output asked to keep queued (grown after underruns), and what the server or
  // device granted or reports as the stream's latency, in frames. Any thread.
  virtual uint32_t BufferFrames() const = 0;
  virtual uint32_t LatencyFrames() const = 0;
  // True once the stream has failed: its callback then no longer calls the target.
  virtual bool Lost() const = 0;
  virtual uint64_t Callbacks() const = 0;
  virtual uint64_t Underruns() const = 0;
  // Whether the output grows its own buffer after an underrun, in place (PulseAudio); an ALSA
  // output is opened again with more periods by its owner, a JACK one keeps the server's.
  virtual bool AdaptsInPlace() const { return false; }
};

// Opens the default output of the first API of `apis` that works, at `rate` frames per second
// (0: the output's preferred rate), queuing `bufferFrames` ahead where the API queues at all.
// None when no API gives an output at that rate. Blocks while the APIs are tried (PulseAudio
// gives up within a second on a server that does not answer, and the APIs after it are then left
// for the next try; JACK's client library and ALSA's plugins may wait on a frozen server without a
// limit, so this runs off the UI thread); the libraries' complaints are kept off the terminal.
std::unique_ptr<Output> OpenOutput(const RenderTarget& target, uint32_t rate,
                                   const std::vector<OutputApi>& apis,
                                   uint32_t bufferFrames = Buffering::kStartFrames);

}  // namespace sound::detail
