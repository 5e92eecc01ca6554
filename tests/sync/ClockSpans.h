#pragma once

// A clock for the tests: renders of given sizes at a tempo, started and stopped at chosen
// frames, told as the renderer tells its peers.

#include <cstdint>

#include "sound/render/ClockSync.h"

namespace synctest {

class TestClock {
 public:
  TestClock(double bpm, uint32_t rate) : bpm_(bpm), rate_(rate) {}

  // The next render of `frames`; a start or stop inside it at `startAt` / `stopAt` (offsets;
  // negative: none). A start begins at `startBeat`.
  sound::ClockSpan Next(uint32_t frames, int64_t startAt = -1, int64_t stopAt = -1,
                        double startBeat = 0.0) {
    sound::ClockSpan span;
    span.frames = frames;
    span.sampleRate = rate_;
    span.firstFrame = frame_;
    span.bpm = bpm_;
    span.beatsPerBar = 4;
    const double perFrame = bpm_ / 60.0 / rate_;
    // As the renderer's clock tells it: the position a line over the render, which a start
    // inside it places so that the line reaches `startBeat` at the start.
    if (startAt >= 0 && !running_) beat_ = startBeat - perFrame * static_cast<double>(startAt);
    span.beatAtFirstFrame = beat_;
    uint32_t ran = 0;
    if (running_ && stopAt >= 0) {
      span.stopped = true;
      span.stopFrame = static_cast<uint32_t>(stopAt);
      ran = span.stopFrame;
      running_ = false;
    } else if (!running_ && startAt >= 0) {
      span.started = true;
      span.startFrame = static_cast<uint32_t>(startAt);
      running_ = true;
      ran = frames;
      if (stopAt >= 0) {
        span.stopped = true;
        span.stopFrame = static_cast<uint32_t>(stopAt);
        ran = span.stopFrame;
        running_ = false;
      }
    } else if (running_) {
      ran = frames;
    }
    beat_ += perFrame * ran;
    span.running = running_;
    frame_ += frames;
    return span;
  }
  // What a source says for the next render, as the renderer's clock takes it: tempo and meter
  // at once; a start or stop at the render's first frame; a locate to its first frame.
  // Returns the start or stop offset for Next (0) or -1, through `startAt` / `stopAt`.
  void Apply(const sound::ClockDrive& drive, int64_t* startAt, int64_t* stopAt) {
    if (!drive.speaks) return;
    bpm_ = drive.bpm;
    if (drive.locates) beat_ = drive.beat;
    if (drive.running && !running_) *startAt = 0;
    if (!drive.running && running_) *stopAt = 0;
    startBeat_ = beat_;
  }
  double StartBeat() const { return startBeat_; }
  void SetBpm(double bpm) { bpm_ = bpm; }
  void Locate(double beat) { beat_ = beat; }
  uint64_t Frame() const { return frame_; }
  double Beat() const { return beat_; }
  bool Running() const { return running_; }

 private:
  double bpm_;
  uint32_t rate_;
  uint64_t frame_ = 0;
  double beat_ = 0.0;
  bool running_ = false;
  double startBeat_ = 0.0;
};

}  // namespace synctest
