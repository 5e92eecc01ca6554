#include "sync/MidiClockFollower.h"

#include <algorithm>
#include <cmath>

#include "sync/SpanTimeline.h"

namespace timesync {

namespace {
constexpr double kClocksPerBeat = 24.0;
}  // namespace

void MidiClockFollower::Message(uint64_t frame, const uint8_t* bytes, uint32_t size) {
  if (size == 0) return;
  switch (bytes[0]) {
    case 0xF8:
      Clock(frame);
      break;
    case 0xFA:  // Start: from the top, at the next clock
      nextIndex_ = 0;
      started_ = true;
      waitingFirst_ = true;
      running_ = false;
      break;
    case 0xFB:  // Continue: from the song position, at the next clock
      started_ = true;
      waitingFirst_ = true;
      running_ = false;
      break;
    case 0xFC:
      started_ = false;
      waitingFirst_ = false;
      running_ = false;
      break;
    case 0xF2:
      if (size >= 3 && !started_) {
        nextIndex_ = static_cast<int64_t>((bytes[1] & 0x7F) | ((bytes[2] & 0x7F) << 7)) * 6;
        located_ = true;
      }
      break;
    default:
      break;
  }
}

void MidiClockFollower::Clock(uint64_t frame) {
  const auto at = static_cast<double>(frame);
  if (anyClock_ && rate_ > 0 &&
      frame > lastClock_ + static_cast<uint64_t>(kSilenceSeconds * rate_)) {
    // Back after a silence: the line starts again, and a running clock is joined where it is.
    Restart();
    fitted_ = false;  // the old line says nothing of the new clocks
    suspect_ = false;
    if (running_ && heard_) rejoin_ = true;
  }
  anyClock_ = true;
  silent_ = false;
  lastClock_ = frame;

  const int64_t index = fitIndex_++;
  if (waitingFirst_) {
    // The first clock after Start or Continue is the place the song position gave.
    waitingFirst_ = false;
    running_ = true;
    runFrom_ = frame;
    offset_ = nextIndex_ - index;
  }
  if (rejoin_ && heard_) {
    // The clock ran on by itself: this clock is the one nearest to where it is now.
    const double own =
        heardBeat_ + (at - static_cast<double>(heardFrame_)) * heardBpm_ / 60.0 / rate_;
    offset_ = std::llround(own * kClocksPerBeat) - index;
    rejoin_ = false;
  }
  if (running_) nextIndex_ = index + offset_ + 1;

  double taken = at;
  if (fitted_ && count_ >= 3) {
    const double residual = at - FrameOfIndex(static_cast<double>(index));
    const double outlier = kOutlierMs * rate_ / 1000.0;
    if (std::fabs(residual) > outlier) {
      const int sign = residual > 0 ? 1 : -1;
      if (suspect_ && sign == suspectSign_) {
        // Two in a row off the same way: a new tempo. The line starts from these two.
        Restart();
        frames_[first_ % kWindow] = suspectFrame_;
        indices_[first_ % kWindow] = index - 1;
        count_ = 1;
        suspect_ = false;
      } else {
        suspect_ = true;
        suspectSign_ = sign;
        suspectFrame_ = at;
        taken = FrameOfIndex(static_cast<double>(index));
      }
    } else {
      suspect_ = false;
    }
  }
  if (count_ == kWindow) {
    ++first_;
    --count_;
  }
  const uint32_t slot = (first_ + count_) % kWindow;
  frames_[slot] = taken;
  indices_[slot] = index;
  ++count_;
  Fit();
}

// Least squares of frame against index over the window, centred for precision.
void MidiClockFollower::Fit() {
  if (count_ < 2) return;
  double meanI = 0.0;
  double meanF = 0.0;
  for (uint32_t i = 0; i < count_; ++i) {
    meanI += static_cast<double>(indices_[(first_ + i) % kWindow]);
    meanF += frames_[(first_ + i) % kWindow];
  }
  meanI /= count_;
  meanF /= count_;
  double sii = 0.0;
  double sif = 0.0;
  for (uint32_t i = 0; i < count_; ++i) {
    const double di = static_cast<double>(indices_[(first_ + i) % kWindow]) - meanI;
    sii += di * di;
    sif += di * (frames_[(first_ + i) % kWindow] - meanF);
  }
  if (sii <= 0.0 || sif <= 0.0) return;
  slope_ = sif / sii;
  intercept_ = meanF - slope_ * meanI;
  fitted_ = true;
  bpm_ = static_cast<double>(rate_) * 60.0 / (kClocksPerBeat * slope_);
}

void MidiClockFollower::Heard(const sound::ClockSpan& span) {
  lock_.Heard(span);
  const SpanTimeline t = SpanTimeline::Of(span);
  heard_ = true;
  heardFrame_ = span.firstFrame + span.frames;
  heardBeat_ = t.EndBeat();
  heardBpm_ = span.bpm;
}

sound::ClockDrive MidiClockFollower::Drive(uint64_t firstFrame) {
  if (anyClock_ && rate_ > 0 &&
      firstFrame > lastClock_ + static_cast<uint64_t>(kSilenceSeconds * rate_))
    silent_ = true;
  if (!fitted_ || silent_) {
    lock_.Forget();
    return {};
  }
  PhaseLock::Target target;
  target.bpm = bpm_;
  target.beatsPerBar = beatsPerBar_;
  target.running = running_ && firstFrame >= runFrom_;
  if (target.running) {
    const double index = (static_cast<double>(firstFrame) - intercept_) / slope_;
    target.beat = (index + static_cast<double>(offset_)) / kClocksPerBeat;
    return lock_.Follow(target, firstFrame);
  }
  // Stopped (or waiting for the first clock after Start): the tempo, and the song position.
  sound::ClockDrive drive;
  drive.speaks = true;
  drive.running = false;
  drive.bpm = std::clamp(bpm_, 20.0, 300.0);
  drive.beatsPerBar = beatsPerBar_;
  if (located_ || waitingFirst_) {
    drive.locates = true;
    drive.beat = static_cast<double>(nextIndex_) / kClocksPerBeat;
    located_ = false;
  }
  lock_.Forget();
  return drive;
}

}  // namespace timesync
