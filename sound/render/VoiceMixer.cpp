#include "sound/render/VoiceMixer.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <time.h>

#include "sound/DirectSoundTypes.h"
#include "sound/render/Mix.h"

#if defined(__SSE__) || defined(__x86_64__)
#include <emmintrin.h>
#include <xmmintrin.h>
#define LARKSPIN_HAS_MXCSR 1
#endif

namespace sound::detail {
namespace {

// A fade is mixed in stretches of this many frames, the gain within each a parabola through the
// envelope's values at the stretch's first, middle and last frames: within 0.25 % of the raised
// cosine for the fades of 240 frames, half the calls of the loop that straight stretches of 32
// frames took (within 1 %), and thousands of voices fade together when a set opens or closes.
constexpr uint32_t kFadeStretch = 64;

// The curve through a gain's values at frames 0, m and last of a stretch (0 < m < last), as the
// loops take it: value at frame i = at0 + i * (delta + i * curve).
struct GainCurve {
  float delta = 0.0f;
  float curve = 0.0f;
};
// The stretch's frames as the curve takes them, worked out once for both sides.
struct CurveFrames {
  float middle;
  float perMiddle;  // 1 / middle
  float perLast;    // 1 / last
  float perApart;   // 1 / (last - middle)
};
CurveFrames FramesOfCurve(uint32_t middle, uint32_t last) {
  const auto m = static_cast<float>(middle);
  const auto l = static_cast<float>(last);
  return {m, 1.0f / m, 1.0f / l, 1.0f / (l - m)};
}
GainCurve CurveThrough(float at0, float atMiddle, float atLast, const CurveFrames& f) {
  const float toMiddle = (atMiddle - at0) * f.perMiddle;
  const float curve = ((atLast - at0) * f.perLast - toMiddle) * f.perApart;
  return {toMiddle - curve * f.middle, curve};
}
// What a head reads: the voice's sample with the filter for its step, or one of its band copies
// with the unstretched filter.
struct HeadReads {
  const uint8_t* data;
  uint16_t blockAlign;
  const SincFilter* filter;
};
HeadReads ReadsOf(const Voice& v, const Head& h, const SincFilter* unstretched) {
  if (h.source == 0) return {v.data, v.blockAlign, v.filter};
  return {v.bandData[h.source - 1], v.bandBlockAlign, unstretched};
}

// Stepping down to the cubic: how long the first quiet spell must last before stepping back up,
// and the longest it grows to when underruns come back soon after a step up.
constexpr uint64_t kFirstHoldSeconds = 5;
constexpr uint64_t kLongestHoldSeconds = 80;

void Advance(uint64_t& position, uint32_t frames, uint64_t distance) {
  const uint64_t end = uint64_t{frames} << kFractionBits;
  const uint64_t remaining = end - position;
  if (distance >= remaining) {
    position = (distance - remaining) % end;
  } else {
    position += distance;
  }
}

// Flush-to-zero and denormals-are-zero while mixing: decaying tails never slow the mixer down.
class DenormalGuard {
 public:
#ifdef LARKSPIN_HAS_MXCSR
  DenormalGuard() : saved_(_mm_getcsr()) {
    _mm_setcsr(saved_ | 0x8040u);
  }
  ~DenormalGuard() {
    _mm_setcsr(saved_);
  }

 private:
  unsigned int saved_;
#endif
};

// CLOCK_MONOTONIC is served by the vDSO (a read of the time stamp counter and the kernel's
// published scale, in user space): no system call on a clock source the vDSO supports (tsc and
// kvm-clock, those of these machines), some 20 ns per read.
uint64_t MonotonicNanoseconds() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

// Moves a head on by n frames without mixing it.
void SkipHead(const Voice& v, Head& h, uint32_t n) {
  Advance(h.position, v.frames, uint64_t{n} * v.step);
  h.envelope.Skip(n);
}

// The largest magnitude among `count` floats, over a line that is in the cache from being
// filled: sixteen lanes at a time in four independent maxima, so the loop is not held up by the
// latency of one running maximum.
float LargestMagnitude(const float* line, uint32_t count) {
  uint32_t i = 0;
  float largest = 0.0f;
#ifdef LARKSPIN_HAS_MXCSR
  const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
  __m128 m0 = _mm_setzero_ps(), m1 = m0, m2 = m0, m3 = m0;
  for (; i + 16 <= count; i += 16) {
    m0 = _mm_max_ps(m0, _mm_and_ps(_mm_loadu_ps(line + i), magnitude));
    m1 = _mm_max_ps(m1, _mm_and_ps(_mm_loadu_ps(line + i + 4), magnitude));
    m2 = _mm_max_ps(m2, _mm_and_ps(_mm_loadu_ps(line + i + 8), magnitude));
    m3 = _mm_max_ps(m3, _mm_and_ps(_mm_loadu_ps(line + i + 12), magnitude));
  }
  alignas(16) float lanes[4];
  _mm_store_ps(lanes, _mm_max_ps(_mm_max_ps(m0, m1), _mm_max_ps(m2, m3)));
  largest = std::max(std::max(lanes[0], lanes[1]), std::max(lanes[2], lanes[3]));
#endif
  for (; i < count; ++i) largest = std::max(largest, std::fabs(line[i]));
  return largest;
}

// Raises a peak atomic to the value (0 to 32768 at full scale); the UI thread takes it with an
// exchange. One relaxed compare-and-swap loop: no lock, no wait on the UI thread.
void RaisePeak(std::atomic<uint32_t>& peak, float value) {
  const auto scaled = static_cast<uint32_t>(std::lround(std::min(value, 4.0f) * 32768.0f));
  uint32_t seen = peak.load(std::memory_order_relaxed);
  while (scaled > seen && !peak.compare_exchange_weak(seen, scaled, std::memory_order_relaxed)) {
  }
}

void Publish(Voice& v) {
  v.publishedFrame.store(static_cast<uint32_t>(v.main.position >> kFractionBits),
                         std::memory_order_relaxed);
}

}  // namespace

VoiceMixer::VoiceMixer(const std::atomic<uint32_t>& sampleRate)
    : renderClock(&MonotonicNanoseconds), sampleRate_(sampleRate), unstretched_(&SincRung(0)) {
  SetRate(std::max<uint32_t>(1, sampleRate_.load(std::memory_order_relaxed)));
  path_ = ActiveSimdPath();
  WarmLoops();
}

// Runs every loop of every instruction set the processor has once, on silence, here on the
// thread that makes the mixer: their code, their tables and the filter tables are then in the
// process's page tables before the audio thread first needs them, where a first use would take a
// page fault.
void VoiceMixer::WarmLoops() {
  // Zero frames to convert, with room for the 24-bit reader's byte before the first sample.
  alignas(8) const uint8_t silence[64] = {};
  for (SimdPath path : {SimdPath::Portable, SimdPath::Avx2, SimdPath::Avx512}) {
    if (!SimdPathSupported(path)) continue;
    for (uint32_t kind = 0; kind < kSampleKinds; ++kind) {
      for (uint8_t channels : {uint8_t{1}, uint8_t{2}}) {
        const KernelSet& loops = KernelsFor(static_cast<SampleKind>(kind), channels, path);
        loops.load(silence + 4, 4, line_[0], channels == 2 ? line_[1] : nullptr);
        std::fill(line_[0], line_[0] + 8, 0.0f);
        std::fill(line_[1], line_[1] + 8, 0.0f);
        LineSpan s;
        s.left = line_[0] + kSincMaxTaps;
        s.right = line_[1] + kSincMaxTaps;
        s.step = kOneFrame;
        s.count = 19;  // a whole group and some frames after it, at every width
        s.outLeft = left_;
        s.outRight = right_;
        loops.cubic(s);
        const SincFilter* last = nullptr;
        for (uint32_t rung = 0; rung < kSincRungs; ++rung) {
          const SincFilter& filter = SincRung(rung);
          if (last != nullptr && filter.taps == last->taps) continue;
          last = &filter;
          s.filter = &filter;
          loops.sinc[filter.taps / 16](s);
        }
      }
    }
  }
}

// The lengths that follow from the output rate, worked out when it changes (the output sets it
// when it opens), not per render.
void VoiceMixer::SetRate(uint32_t rate) {
  rate_ = rate;
  fadeFrames_ = FadeFrames(rate);
  timeline_.Rerate(clockFrame_, rate);
  minFollowStep_ = (uint64_t{DSBFREQUENCY_MIN} << kFractionBits) / rate;
  maxFollowStep_ = (uint64_t{DSBFREQUENCY_MAX} << kFractionBits) / rate;
}

void VoiceMixer::Link(Voice* v) {
  v->prev = nullptr;
  v->next = playing_;
  if (playing_ != nullptr) playing_->prev = v;
  playing_ = v;
  v->linked = true;
}

void VoiceMixer::Unlink(Voice* v) {
  if (v->prev != nullptr) {
    v->prev->next = v->next;
  } else {
    playing_ = v->next;
  }
  if (v->next != nullptr) v->next->prev = v->prev;
  v->prev = v->next = nullptr;
  v->linked = false;
}

void VoiceMixer::StartMain(Voice& v, uint32_t delay) {
  v.playing = true;
  v.main.envelope = Ramp::Fade(0.0f, 1.0f, delay, fadeFrames_);
}

void VoiceMixer::StartTail(Voice& v, uint32_t length) {
  // The tail goes on from wherever main is, at main's current envelope, down to silence. A tail
  // still fading from an earlier change gives way to the new one.
  const float now = v.main.envelope.Now();
  if (now <= 0.0f) return;
  v.tail.position = v.main.position;
  v.tail.source = v.main.source;
  v.tail.envelope = Ramp::Fade(now, 0.0f, 0, std::max<uint32_t>(1, length));
  v.tailing = true;
}

void VoiceMixer::LetGoIfQuiet(Voice& v) {
  // A voice waiting for the clock stays in the list, where the clock's boundaries find it.
  if (v.playing || v.tailing || v.wait != ClockWait::None) return;
  if (v.linked) Unlink(&v);
  // The last touch of a released voice: from here on the UI thread may free it.
  if (v.retiring) v.retired.store(true, std::memory_order_release);
}

void VoiceMixer::Apply(const Command& c, bool settle) {
  switch (c.op) {
    case CommandOp::ClockStart:
    case CommandOp::ClockStop:
      ApplyClock(c);
      return;
    case CommandOp::Launch:
    case CommandOp::Halt:
    case CommandOp::Cancel:
      ApplyFollow(c);
      if (settle) c.voice->tailing = false;
      LetGoIfQuiet(*c.voice);
      return;
    default:
      break;
  }
  Voice& v = *c.voice;
  switch (c.op) {
    case CommandOp::Play:
      if (!v.playing) {
        StartMain(v, 0);
        // A voice starts at the gains asked for; only changes while it sounds are ramped.
        UnpackGains(v.askedGains.load(std::memory_order_relaxed), &v.gainLeft, &v.gainRight);
        if (!v.linked) Link(&v);
      }
      break;
    case CommandOp::Stop:
      v.wait = ClockWait::None;
      if (v.playing) {
        v.playing = false;
        if (!settle) StartTail(v, fadeFrames_);
      }
      break;
    case CommandOp::Seek:
      if (v.playing) {
        // Moved while playing: the old place fades out while the new one fades in.
        // The old place fades out in the first half of the fade, the new one in in the second:
        // overlapping, the change between two unrelated waves would add to their own slopes.
        if (!settle) StartTail(v, fadeFrames_ / 2);
        StartMain(v, fadeFrames_ / 2);
      }
      v.main.position = uint64_t{c.frame} << kFractionBits;
      v.hasOrigin = false;  // moved by hand: a follower takes its phase from here
      Publish(v);
      v.seekAcknowledged.store(c.sequence, std::memory_order_release);
      break;
    case CommandOp::Retire:
      v.wait = ClockWait::None;
      if (v.playing) {
        v.playing = false;
        if (!settle) StartTail(v, fadeFrames_);
      }
      v.retiring = true;
      break;
    default:
      break;
  }
  TellWait(v);
  if (settle) v.tailing = false;
  LetGoIfQuiet(v);
}

void VoiceMixer::Settle() {
  for (Voice* v = playing_; v != nullptr;) {
    Voice* next = v->next;
    v->tailing = false;
    LetGoIfQuiet(*v);
    v = next;
  }
}

void VoiceMixer::ChooseResampling(uint32_t frames) {
  const uint32_t counted = underruns.load(std::memory_order_relaxed);
  const float slowest = std::max(slowestShare_[0], slowestShare_[1]);
  if (counted != seenUnderruns_ && slowest < kSlowRenderShare) {
    // The renders were fast: the underrun was the scheduler's, and the cubic would not help.
    seenUnderruns_ = counted;
  } else if (counted != seenUnderruns_) {
    seenUnderruns_ = counted;
    if (!cubic_) {
      // Underruns soon after stepping back up: the machine cannot keep up; wait longer next time.
      if (rendered_ - steppedUpAt_ < uint64_t{rate_} * 2 && steppedUpAt_ != 0) {
        holdSeconds_ = std::min(holdSeconds_ * 2, kLongestHoldSeconds);
      }
      cubic_ = true;
    }
    cubicUntil_ = rendered_ + holdSeconds_ * rate_;
  } else if (cubic_ && rendered_ >= cubicUntil_) {
    cubic_ = false;
    steppedUpAt_ = rendered_;
  } else if (!cubic_ && rendered_ - steppedUpAt_ > kLongestHoldSeconds * rate_) {
    holdSeconds_ = kFirstHoldSeconds;
  }
  rendered_ += frames;
  steppedDown.store(cubic_, std::memory_order_relaxed);
  switch (resampling.load(std::memory_order_relaxed)) {
    case Resampling::Auto:
      bandLimited_ = !cubic_;
      break;
    case Resampling::BandLimited:
      bandLimited_ = true;
      break;
    case Resampling::Cubic:
      bandLimited_ = false;
      break;
  }
}

// Keeps the slowest render of the last quarter second and of the one before it, as a share of
// the render's own length of sound.
void VoiceMixer::NoteRenderTime(uint64_t nanoseconds, uint32_t frames) {
  if (rendered_ - quarterStart_ >= rate_ / 4) {
    slowestShare_[1] = slowestShare_[0];
    slowestShare_[0] = 0.0f;
    quarterStart_ = rendered_;
  }
  const double length = static_cast<double>(frames) * 1e9 / rate_;
  const auto share = static_cast<float>(static_cast<double>(nanoseconds) / length);
  slowestShare_[0] = std::max(slowestShare_[0], share);
  const float slowest = std::max(slowestShare_[0], slowestShare_[1]);
  slowRenderPermille.store(static_cast<uint32_t>(std::min(slowest, 4.0f) * 1000.0f),
                           std::memory_order_relaxed);
}

void VoiceMixer::Render(float* out, uint32_t frames, float* clickStereo) {
  // Two clock reads per render, around the mixing: what the render itself cost, not the time
  // the thread waited to be woken.
  const RenderClock clock = renderClock.load(std::memory_order_relaxed);
  const uint64_t began = clock();
  const uint32_t asked = frames;
  DenormalGuard denormals;
  const uint32_t rate = std::max<uint32_t>(1, sampleRate_.load(std::memory_order_relaxed));
  if (rate != rate_) SetRate(rate);
  path_ = ActiveSimdPath();
  ChooseResampling(frames);
  const uint32_t total = frames;
  BeginClockRender(total);
  while (frames > 0) {
    // A block ends at the clock's next beat, so that what happens on it (a launch, a stop, a
    // click) starts on its exact frame at the next block's start.
    const uint32_t n = ClockBlock(std::min(frames, kBlockFrames));
    MixBlock(out, n);
    MixClick(out, clickStereo, n);
    clockFrame_ += n;
    out += std::size_t{n} * 2;
    if (clickStereo != nullptr) clickStereo += std::size_t{n} * 2;
    frames -= n;
  }
  EndClockRender(total);
  // A render of no frames (commands applied, nothing mixed) says nothing of the mix's cost.
  if (asked > 0) NoteRenderTime(clock() - began, asked);
}

// Fills the lines' first `count` frames with the frames of the voice's sample or one of its band
// copies (`data`, frames of `blockAlign` bytes, brought to float by `load`) from `first` on, the
// loop continued both ways (`first` may lie before the start, the last frames past the end).
// Frames at or past silentFrom are zeros, and are not read: their pages may not be mapped.
void VoiceMixer::FillLine(const Voice& v, const uint8_t* data, uint16_t blockAlign, LoadKernel load,
                          int64_t first, uint32_t count, uint32_t silentFrom) {
  const auto frames = static_cast<int64_t>(v.frames);
  auto frame = static_cast<uint32_t>(((first % frames) + frames) % frames);
  float* const left = line_[0];
  float* const right = v.channels == 2 ? line_[1] : nullptr;
  uint32_t at = 0;
  while (at < count) {
    uint32_t run = std::min(count - at, v.frames - frame);
    if (frame < silentFrom) {
      run = std::min(run, silentFrom - frame);
      load(data + std::size_t{frame} * blockAlign, run, left + at,
           right != nullptr ? right + at : nullptr);
    } else {
      std::fill(left + at, left + at + run, 0.0f);
      if (right != nullptr) std::fill(right + at, right + at + run, 0.0f);
    }
    at += run;
    frame += run;
    if (frame == v.frames) frame = 0;
  }
}

// Mixes n frames of one head into the accumulators and moves it on. A chunk of frames at a time
// (the whole block unless the rate is more than four times the output's): the frames the chunk
// reads are brought to float into the lines, then resampled from there in stretches that a fade
// or the silent tail cuts. The lines hold the loop unrolled, so a stretch reads across the loop
// point like any other frames.
void VoiceMixer::MixHead(const Voice& v, Head& h, uint32_t n, const Ramp& gainLeft,
                         const Ramp& gainRight) {
  const uint64_t end = uint64_t{v.frames} << kFractionBits;
  // A short file's never-written tail plays as silence without being read: its pages may not be
  // mapped, and a read would take a page fault on this thread.
  const uint32_t silentFrom = std::min(v.silentFrom.load(std::memory_order_relaxed), v.frames);
  const uint64_t unwritten = uint64_t{silentFrom} << kFractionBits;
  const HeadReads reads = ReadsOf(v, h, unstretched_);
  const bool copy = h.source != 0;
  const KernelSet& loops = copy ? *v.bandKernels : *v.kernels;
  const SincFilter* const filter = reads.filter;
  const LineKernel sinc = copy ? loops.sinc[kSincBaseTaps / 16] : v.sinc;
  const LineKernel kernel = bandLimited_ ? sinc : loops.cubic;
  // The frames a position reads: `reach` of them from `lead` before its whole frame.
  const uint32_t lead = bandLimited_ ? filter->before : 1;
  const uint32_t reach = bandLimited_ ? filter->taps : 4;
  Ramp& envelope = h.envelope;
  uint32_t done = 0;
  while (done < n) {
    if (envelope.Finished() && envelope.to == 0.0f) return;  // faded out: nothing left to add
    const uint64_t fraction = h.position & (kOneFrame - 1);
    const uint64_t room = (uint64_t{kLineFrames - reach + 1} << kFractionBits) - fraction - 1;
    const auto chunk = static_cast<uint32_t>(std::min<uint64_t>(n - done, room / v.step + 1));
    const uint64_t lastPosition = fraction + uint64_t{chunk - 1} * v.step;
    const uint32_t filled = static_cast<uint32_t>(lastPosition >> kFractionBits) + reach;
    FillLine(v, reads.data, reads.blockAlign, loops.load,
             static_cast<int64_t>(h.position >> kFractionBits) - lead, filled, silentFrom);
    if (metering_) {
      // The voice's own meter: the loudest sample the chunk reads times the largest gain over it
      // (a straight ramp is largest at one of its ends; the fade envelopes never exceed 1).
      const float left = LargestMagnitude(line_[0], filled);
      const float right = v.channels == 2 ? LargestMagnitude(line_[1], filled) : left;
      const float gainL = std::max(gainLeft.At(done + 1), gainLeft.At(done + chunk));
      const float gainR = std::max(gainRight.At(done + 1), gainRight.At(done + chunk));
      voicePeakLeft_ = std::max(voicePeakLeft_, left * std::fabs(gainL));
      voicePeakRight_ = std::max(voicePeakRight_, right * std::fabs(gainR));
    }
    uint64_t on = fraction;  // the position on the lines, counted from their frame `lead`
    const uint32_t chunkEnd = done + chunk;
    while (done < chunkEnd) {
      const bool fading = !envelope.Finished();
      if (!fading && envelope.to == 0.0f) return;
      uint32_t count = chunkEnd - done;
      if (fading) count = std::min(count, std::min(kFadeStretch, envelope.length - envelope.done));
      if (unwritten < end) {
        if (h.position >= unwritten) {
          const uint64_t toEnd = (end - h.position - 1) / v.step + 1;
          count = static_cast<uint32_t>(std::min<uint64_t>(toEnd, count));
          if (fading) envelope.Skip(count);
          Advance(h.position, v.frames, uint64_t{count} * v.step);
          on += uint64_t{count} * v.step;
          done += count;
          continue;
        }
        // Up to the silent tail: every frame of the stretch lies before it.
        const uint64_t fit = (unwritten - h.position - 1) / v.step + 1;
        count = static_cast<uint32_t>(std::min<uint64_t>(fit, count));
      }
      LineSpan s;
      s.left = line_[0] + lead;
      s.right = line_[1] + lead;
      s.position = on;
      s.step = v.step;
      s.count = count;
      s.filter = filter;
      const uint32_t first = done + 1;
      const uint32_t last = done + count;
      if (fading) {
        const float e0 = envelope.At(envelope.done + 1);
        const float e1 = envelope.At(envelope.done + count);
        s.gainLeft = gainLeft.At(first) * e0;
        s.gainRight = gainRight.At(first) * e0;
        if (count >= 3) {
          const uint32_t middle = (count - 1) / 2;
          const float em = envelope.At(envelope.done + 1 + middle);
          const CurveFrames frames = FramesOfCurve(middle, count - 1);
          const GainCurve l = CurveThrough(s.gainLeft, gainLeft.At(first + middle) * em,
                                           gainLeft.At(last) * e1, frames);
          const GainCurve r = CurveThrough(s.gainRight, gainRight.At(first + middle) * em,
                                           gainRight.At(last) * e1, frames);
          s.deltaLeft = l.delta;
          s.curveLeft = l.curve;
          s.deltaRight = r.delta;
          s.curveRight = r.curve;
        } else {
          const float per = count > 1 ? 1.0f / static_cast<float>(count - 1) : 0.0f;
          s.deltaLeft = (gainLeft.At(last) * e1 - s.gainLeft) * per;
          s.deltaRight = (gainRight.At(last) * e1 - s.gainRight) * per;
        }
        envelope.Skip(count);
      } else {
        s.gainLeft = gainLeft.At(first) * envelope.to;
        s.deltaLeft = gainLeft.Slope() * envelope.to;
        s.gainRight = gainRight.At(first) * envelope.to;
        s.deltaRight = gainRight.Slope() * envelope.to;
      }
      s.outLeft = left_ + done;
      s.outRight = right_ + done;
      kernel(s);
      Advance(h.position, v.frames, uint64_t{count} * v.step);
      on += uint64_t{count} * v.step;
      done += count;
    }
  }
}

// Moves the voice's main head onto the band copy for its step (BandCopies.h). A head that sounds
// crossfades: the tail goes on reading the old source while the main head fades in on the new one
// (the two differ in their top octaves; a hard switch would click). Plain arithmetic on the
// voice's own state.
void VoiceMixer::ChooseBand(Voice& v) {
  // Settled for this step: nothing to look at, the usual case (a steady voice, every block).
  if (v.step == v.bandSettledStep) return;
  if (v.bandData[0] == nullptr) return;  // no copies: the sample itself, stretched filters
  // A fading tail reads on at the voice's step: from its copy while that serves the step, else
  // from the sample itself, which serves every step.
  if (v.tailing && !BandSourceServes(v.tail.source, v.step)) v.tail.source = 0;
  const BandSource wanted = BandSourceFor(v.step, v.main.source);
  if (wanted == v.main.source) {
    v.bandSettledStep = v.step;
    return;
  }
  if (!v.playing || v.main.envelope.Now() <= 0.0f) {
    v.main.source = wanted;  // nothing of it is heard yet
    v.bandSettledStep = v.step;
    return;
  }
  // A tail still fading (a stop, a move, the last switch) goes first while the copy still serves;
  // after a jump of the step past what the copy serves, the new tail takes its place at once (the
  // pitch itself jumped there).
  if (v.tailing && BandSourceServes(v.main.source, v.step)) return;
  StartTail(v, fadeFrames_);
  v.main.source = wanted;
  v.main.envelope = Ramp::Fade(0.0f, 1.0f, 0, fadeFrames_);
  v.bandSettledStep = v.step;
}

// Where the voice reads this block, how fast and from which source: placed by the clock if it
// follows it, else its step from the asked rate, and the band copy for the step. Done one voice
// ahead of the mixing, so that what the voice will read is known when it is fetched ahead (a
// voice's first block included).
void VoiceMixer::PrepareVoice(Voice& v) {
  Follow(v);
  const uint32_t rate = v.askedRate.load(std::memory_order_relaxed);
  // A voice locked to the clock has its step from the clock (Follow), not from its rate.
  if (!v.locked && (rate != v.stepRate || rate_ != v.stepOutputRate)) {
    v.stepRate = rate;
    v.stepOutputRate = rate_;
    SetStep(v, std::max<uint64_t>(1, ((uint64_t{rate} << kFractionBits) + rate_ / 2) / rate_));
  }
  ChooseBand(v);
}

void VoiceMixer::MixVoice(Voice& v, uint32_t n) {
  // The loops are chosen here once (tables of function pointers, no allocation), and again only
  // when the rung or the chosen instruction set changes.
  if (v.kernels == nullptr || v.kernelPath != path_) {
    v.kernels = &KernelsFor(v.kind, v.channels, path_);
    v.bandKernels = &KernelsFor(BandCopyKind(v.kind), v.channels, path_);
    v.kernelPath = path_;
    v.sinc = nullptr;
  }
  if (v.sinc == nullptr) v.sinc = v.kernels->sinc[v.filter->taps / 16];
  float askedLeft;
  float askedRight;
  UnpackGains(v.askedGains.load(std::memory_order_relaxed), &askedLeft, &askedRight);
  // The gains move from where the last block ended to the asked ones, reaching them on the
  // block's last frame.
  const Ramp gainLeft = Ramp::Straight(v.gainLeft, askedLeft, n);
  const Ramp gainRight = Ramp::Straight(v.gainRight, askedRight, n);
  // A voice that was and stays silent over the block plays on without adding anything.
  const bool silent =
      v.gainLeft == 0.0f && askedLeft == 0.0f && v.gainRight == 0.0f && askedRight == 0.0f;
  v.gainLeft = askedLeft;
  v.gainRight = askedRight;
  voicePeakLeft_ = 0.0f;
  voicePeakRight_ = 0.0f;
  // The voice's own meter is worked out only while the UI thread reads it (and for a while after
  // its last reading): a relaxed load and store per block, and nothing more when nobody looks.
  const uint32_t meterBlocks = v.meterBlocks.load(std::memory_order_relaxed);
  metering_ = meterBlocks > 0;
  if (metering_) v.meterBlocks.store(meterBlocks - 1, std::memory_order_relaxed);
  if (silent) {
    if (v.playing) SkipHead(v, v.main, n);
    if (v.tailing) SkipHead(v, v.tail, n);
  } else {
    if (v.playing) MixHead(v, v.main, n, gainLeft, gainRight);
    if (v.tailing) MixHead(v, v.tail, n, gainLeft, gainRight);
  }
  if (v.tailing && v.tail.envelope.Finished()) v.tailing = false;
  if (v.playing) Publish(v);
  if (metering_) {
    RaisePeak(v.peakLeft, voicePeakLeft_);
    RaisePeak(v.peakRight, voicePeakRight_);
  }
}

// How much of the next voice's samples to ask for ahead: enough to cover what a block reads at the
// usual rates, few enough not to crowd out the memory requests of the voice being mixed.
constexpr uint64_t kPrefetchLines = 64;

// Asks for the frames one of a voice's heads reads over a block of n frames, from the voice's
// sample or the band copy the head reads (`unstretched` the filter a copy is read with): from the
// filter's first tap before the position to its last past the block's end, continued around the
// loop both ways as the mixer reads it (a loop's first block reads its last frames for the taps
// before frame 0). A prefetch never faults, so frames the mixer will not read cost nothing but
// the ask.
inline void PrefetchReads(const Voice& v, const Head& head, uint32_t n,
                          const SincFilter* unstretched) {
  if (v.frames == 0) return;
  const HeadReads reads = ReadsOf(v, head, unstretched);
  const uint8_t* const data = reads.data;
  const uint16_t blockAlign = reads.blockAlign;
  const SincFilter* const filter = reads.filter;
  const uint32_t taps = filter != nullptr ? filter->taps : 0;
  const uint32_t before = filter != nullptr ? filter->before : 0;
  const auto frames = static_cast<int64_t>(v.frames);
  int64_t first = static_cast<int64_t>(head.position >> kFractionBits) - before;
  int64_t count = static_cast<int64_t>((uint64_t{n} * v.step) >> kFractionBits) + taps + 1;
  uint64_t budget = kPrefetchLines;
  const auto ask = [&](int64_t from, int64_t frameCount) {
    // Addresses as integers: pointer arithmetic past the buffer is not allowed, a prefetch is.
    const uintptr_t at =
        reinterpret_cast<uintptr_t>(data) + static_cast<uintptr_t>(from) * blockAlign;
    const uint64_t lines = std::min<uint64_t>(
        (static_cast<uint64_t>(frameCount) * blockAlign + (at & 63) + 63) / 64, budget);
    for (uint64_t line = 0; line < lines; ++line) {
      // NOLINTNEXTLINE(performance-no-int-to-ptr): the address may lie past the buffer's end.
      __builtin_prefetch(reinterpret_cast<const void*>((at & ~uintptr_t{63}) + 64 * line));
    }
    budget -= lines;
  };
  if (first < 0) {
    const int64_t lead = std::min(-first, frames);
    ask(frames - lead, lead);
    count -= -first;
    first = 0;
  }
  if (count > 0) {
    const int64_t run = std::min(count, frames - first);
    if (run > 0) ask(first, run);
    if (count > run) ask(0, std::min(count - run, frames));
  }
}

void VoiceMixer::MixBlock(float* out, uint32_t n) {
  std::fill(left_, left_ + n, 0.0f);
  std::fill(right_, right_ + n, 0.0f);
  if (playing_ != nullptr) {
    if (playing_->next != nullptr) PrefetchVoice(playing_->next);
    PrepareVoice(*playing_);
  }
  for (Voice* v = playing_; v != nullptr;) {
    Voice* next = v->next;
    // The voice after this one is prepared now and what it reads is fetched (its state was
    // asked for one voice earlier), so the memory's latency overlaps this voice's mixing instead
    // of stalling the next one.
    if (next != nullptr) {
      if (next->next != nullptr) PrefetchVoice(next->next);
      PrepareVoice(*next);
      // A stopped voice reads only its tail while it fades out, and thousands of them do so in
      // the same blocks when a set is closed.
      if (next->playing || next->tailing)
        PrefetchReads(*next, next->playing ? next->main : next->tail, n, unstretched_);
    }
    MixVoice(*v, n);
    LetGoIfQuiet(*v);
    v = next;
  }

  // The output level moves from where the last block ended to the asked one over the block.
  const float asked = static_cast<float>(outputLevel.load(std::memory_order_relaxed)) / 65535.0f;
  level_ = Ramp::Straight(level_.to, asked, n);
  float peakL = 0.0f;
  float peakR = 0.0f;
  for (uint32_t i = 0; i < n; ++i) {
    const float g = level_.At(i + 1);
    const float l = std::clamp(left_[i] * g, -1.0f, 1.0f);
    const float r = std::clamp(right_[i] * g, -1.0f, 1.0f);
    peakL = std::max(peakL, std::fabs(l));
    peakR = std::max(peakR, std::fabs(r));
    out[2 * i] = l;
    out[2 * i + 1] = r;
  }
  const auto publish = [](std::atomic<uint32_t>& peak, float value) {
    const auto scaled = static_cast<uint32_t>(std::lround(value * 32768.0f));
    uint32_t seen = peak.load(std::memory_order_relaxed);
    while (scaled > seen && !peak.compare_exchange_weak(seen, scaled, std::memory_order_relaxed)) {
    }
  };
  publish(peakLeft, peakL);
  publish(peakRight, peakR);
}

}  // namespace sound::detail
