#include "sound/Mixer.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "sound/Mix.h"

#if defined(__SSE__) || defined(__x86_64__)
#include <xmmintrin.h>
#define LARKSPIN_HAS_MXCSR 1
#endif

namespace sound::detail {
namespace {

constexpr double kFractionScale = 1.0 / 4294967296.0;
// A fade is mixed in stretches of this many frames, the gain moving linearly within each along
// the raised cosine.
constexpr uint32_t kFadeStretch = 16;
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

// The envelope of a head after n frames of its fade.
float EnvelopeAt(const Head& h, uint32_t n) {
  if (n >= h.length) return h.to;
  if (n <= h.delay) return h.from;
  const double shape =
      0.5 - 0.5 * std::cos(std::numbers::pi * (n - h.delay) / (h.length - h.delay));
  return h.from + (h.to - h.from) * static_cast<float>(shape);
}

bool Finished(const Head& h) {
  return h.done >= h.length;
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

// The gains of one block for one voice: from where the last block ended to the asked ones,
// reaching them on the block's last frame.
struct BlockGains {
  float left0, dLeft, right0, dRight;
  float Left(uint32_t frame) const { return left0 + static_cast<float>(frame) * dLeft; }
  float Right(uint32_t frame) const { return right0 + static_cast<float>(frame) * dRight; }
};

struct Loop {
  MixKernel kernel;
  float scale;
  const SincFilter* filter;
};

// Mixes n frames of one head into the accumulators and moves it on.
void MixHead(const Voice& v, Head& h, uint32_t n, const BlockGains& g, const Loop& loop,
             float* left, float* right) {
  const uint64_t end = uint64_t{v.frames} << kFractionBits;
  // A short file's never-written tail plays as silence without being read: its pages may not be
  // mapped, and a read would take a page fault on this thread.
  const uint64_t unwritten = uint64_t{v.silentFrom.load(std::memory_order_relaxed)}
                             << kFractionBits;
  uint32_t done = 0;
  while (done < n) {
    const bool fading = !Finished(h);
    if (!fading && h.to == 0.0f) return;  // faded out: nothing left to add
    uint32_t count = n - done;
    if (fading) count = std::min(count, std::min(kFadeStretch, h.length - h.done));
    if (h.position >= unwritten) {
      const uint64_t toEnd = (end - h.position - 1) / v.step + 1;
      count = static_cast<uint32_t>(std::min<uint64_t>(toEnd, count));
      if (fading) h.done += count;
      Advance(h.position, v.frames, uint64_t{count} * v.step);
      done += count;
      continue;
    }
    // Up to the loop point (or the silent tail): every frame of the stretch lies before it.
    const uint64_t fit = (std::min(end, unwritten) - h.position - 1) / v.step + 1;
    count = static_cast<uint32_t>(std::min<uint64_t>(fit, count));
    MixSpan s;
    s.base = v.data + (h.position >> kFractionBits) * v.blockAlign;
    s.fraction = static_cast<double>(h.position & (kOneFrame - 1)) * kFractionScale;
    s.step = static_cast<double>(v.step) * kFractionScale;
    s.fixedFraction = h.position & (kOneFrame - 1);
    s.fixedStep = v.step;
    s.count = count;
    s.filter = loop.filter;
    const uint32_t first = done + 1;
    const uint32_t last = done + count;
    if (fading) {
      const float e0 = EnvelopeAt(h, h.done + 1);
      const float e1 = EnvelopeAt(h, h.done + count);
      const float per = count > 1 ? 1.0f / static_cast<float>(count - 1) : 0.0f;
      s.gainLeft = g.Left(first) * e0 * loop.scale;
      s.deltaLeft = (g.Left(last) * e1 - g.Left(first) * e0) * per * loop.scale;
      s.gainRight = g.Right(first) * e0 * loop.scale;
      s.deltaRight = (g.Right(last) * e1 - g.Right(first) * e0) * per * loop.scale;
      h.done += count;
    } else {
      s.gainLeft = g.Left(first) * h.to * loop.scale;
      s.deltaLeft = g.dLeft * h.to * loop.scale;
      s.gainRight = g.Right(first) * h.to * loop.scale;
      s.deltaRight = g.dRight * h.to * loop.scale;
    }
    s.left = left + done;
    s.right = right + done;
    loop.kernel(s);
    Advance(h.position, v.frames, uint64_t{count} * v.step);
    done += count;
  }
}

// Moves a head on by n frames without mixing it.
void SkipHead(const Voice& v, Head& h, uint32_t n) {
  Advance(h.position, v.frames, uint64_t{n} * v.step);
  h.done = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{h.done} + n, h.length));
}

void Publish(Voice& v) {
  v.publishedFrame.store(static_cast<uint32_t>(v.main.position >> kFractionBits),
                         std::memory_order_relaxed);
}

}  // namespace

Mixer::Mixer(const std::atomic<uint32_t>& sampleRate) : sampleRate_(sampleRate) {
  std::fill(std::begin(left_), std::end(left_), 0.0f);
  std::fill(std::begin(right_), std::end(right_), 0.0f);
  rate_ = std::max<uint32_t>(1, sampleRate_.load(std::memory_order_relaxed));
  fadeFrames_ = FadeFrames(rate_);
}

void Mixer::Link(Voice* v) {
  v->prev = nullptr;
  v->next = playing_;
  if (playing_ != nullptr) playing_->prev = v;
  playing_ = v;
  v->linked = true;
}

void Mixer::Unlink(Voice* v) {
  if (v->prev != nullptr) {
    v->prev->next = v->next;
  } else {
    playing_ = v->next;
  }
  if (v->next != nullptr) v->next->prev = v->prev;
  v->prev = v->next = nullptr;
  v->linked = false;
}

void Mixer::StartMain(Voice& v, uint32_t delay) {
  v.playing = true;
  v.main.from = 0.0f;
  v.main.to = 1.0f;
  v.main.done = 0;
  v.main.delay = delay;
  v.main.length = fadeFrames_;
}

void Mixer::StartTail(Voice& v, uint32_t length) {
  // The tail goes on from wherever main is, at main's current envelope, down to silence. A tail
  // still fading from an earlier change gives way to the new one.
  const float now = EnvelopeAt(v.main, v.main.done);
  if (now <= 0.0f) return;
  v.tail = v.main;
  v.tail.from = now;
  v.tail.to = 0.0f;
  v.tail.done = 0;
  v.tail.delay = 0;
  v.tail.length = std::max<uint32_t>(1, length);
  v.tailing = true;
}

void Mixer::LetGoIfQuiet(Voice& v) {
  if (v.playing || v.tailing) return;
  if (v.linked) Unlink(&v);
  // The last touch of a released voice: from here on the UI thread may free it.
  if (v.retiring) v.retired.store(true, std::memory_order_release);
}

void Mixer::Apply(const Command& c, bool settle) {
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
      Publish(v);
      v.seekAcknowledged.store(c.sequence, std::memory_order_release);
      break;
    case CommandOp::Retire:
      if (v.playing) {
        v.playing = false;
        if (!settle) StartTail(v, fadeFrames_);
      }
      v.retiring = true;
      break;
  }
  if (settle) v.tailing = false;
  LetGoIfQuiet(v);
}

void Mixer::Settle() {
  for (Voice* v = playing_; v != nullptr;) {
    Voice* next = v->next;
    v->tailing = false;
    LetGoIfQuiet(*v);
    v = next;
  }
}

void Mixer::ChooseResampling(uint32_t frames) {
  const uint32_t counted = underruns.load(std::memory_order_relaxed);
  if (counted != seenUnderruns_) {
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

void Mixer::Render(float* out, uint32_t frames) {
  DenormalGuard denormals;
  rate_ = std::max<uint32_t>(1, sampleRate_.load(std::memory_order_relaxed));
  fadeFrames_ = FadeFrames(rate_);
  ChooseResampling(frames);
  while (frames > 0) {
    const uint32_t n = std::min(frames, kBlockFrames);
    MixBlock(out, n);
    out += std::size_t{n} * 2;
    frames -= n;
  }
}

void Mixer::MixVoice(Voice& v, uint32_t n) {
  const uint32_t rate = v.askedRate.load(std::memory_order_relaxed);
  if (rate != v.stepRate || rate_ != v.stepOutputRate) {
    v.stepRate = rate;
    v.stepOutputRate = rate_;
    v.step = std::max<uint64_t>(1, ((uint64_t{rate} << kFractionBits) + rate_ / 2) / rate_);
    v.filter = &SincFilterFor(v.step);
  }
  float askedLeft;
  float askedRight;
  UnpackGains(v.askedGains.load(std::memory_order_relaxed), &askedLeft, &askedRight);
  const float perFrame = 1.0f / static_cast<float>(n);
  const BlockGains g{v.gainLeft, (askedLeft - v.gainLeft) * perFrame, v.gainRight,
                     (askedRight - v.gainRight) * perFrame};
  // A voice that was and stays silent over the block plays on without adding anything.
  const bool silent =
      v.gainLeft == 0.0f && askedLeft == 0.0f && v.gainRight == 0.0f && askedRight == 0.0f;
  v.gainLeft = askedLeft;
  v.gainRight = askedRight;
  if (silent) {
    if (v.playing) SkipHead(v, v.main, n);
    if (v.tailing) SkipHead(v, v.tail, n);
  } else {
    Loop loop;
    if (bandLimited_) {
      loop = {SelectSincKernel(v.kind, v.channels), SampleScale(v.kind), v.filter};
    } else {
      loop = {SelectKernel(v.kind, v.channels), KernelScale(v.kind), nullptr};
    }
    if (v.playing) MixHead(v, v.main, n, g, loop, left_, right_);
    if (v.tailing) MixHead(v, v.tail, n, g, loop, left_, right_);
  }
  if (v.tailing && Finished(v.tail)) v.tailing = false;
  if (v.playing) Publish(v);
}

// How much of the next voice's samples to ask for ahead: enough to cover what a block reads at the
// usual rates, few enough not to crowd out the memory requests of the voice being mixed.
constexpr uint64_t kPrefetchLines = 64;

void Mixer::MixBlock(float* out, uint32_t n) {
  std::fill(left_, left_ + n, 0.0f);
  std::fill(right_, right_ + n, 0.0f);
  for (Voice* v = playing_; v != nullptr;) {
    Voice* next = v->next;
    // Start fetching what the next voice reads (its state was fetched one voice earlier), so the
    // memory's latency overlaps this voice's mixing instead of stalling the next one.
    if (next != nullptr) {
      if (next->next != nullptr) __builtin_prefetch(next->next);
      // Addresses as integers: a prefetch past the buffer's end is harmless, pointer arithmetic
      // past it is not.
      const uintptr_t at = reinterpret_cast<uintptr_t>(next->data) +
                           (next->main.position >> kFractionBits) * next->blockAlign;
      const uint64_t span = ((uint64_t{n} * next->step) >> kFractionBits) * next->blockAlign;
      const uint64_t lines = std::min<uint64_t>(span / 64 + 2, kPrefetchLines);
      for (uint64_t line = 0; line < lines; ++line) {
        __builtin_prefetch(reinterpret_cast<const void*>(at + 64 * line));
      }
    }
    MixVoice(*v, n);
    LetGoIfQuiet(*v);
    v = next;
  }

  const float level0 = levelNow_;
  const float level1 = static_cast<float>(outputLevel.load(std::memory_order_relaxed)) / 65535.0f;
  levelNow_ = level1;
  const float dLevel = (level1 - level0) / static_cast<float>(n);
  float peakL = 0.0f;
  float peakR = 0.0f;
  for (uint32_t i = 0; i < n; ++i) {
    const float g = i + 1 == n ? level1 : level0 + static_cast<float>(i + 1) * dLevel;
    const float l = std::clamp(left_[i] * g, -1.0f, 1.0f);
    const float r = std::clamp(right_[i] * g, -1.0f, 1.0f);
    peakL = std::max(peakL, std::fabs(l));
    peakR = std::max(peakR, std::fabs(r));
    out[2 * i] = l;
    out[2 * i + 1] = r;
  }
  const auto publish = [](std::atomic<uint32_t>& peak, float value) {
    const auto scaled = static_cast<uint32_t>(value * 32768.0f + 0.5f);
    uint32_t seen = peak.load(std::memory_order_relaxed);
    while (scaled > seen && !peak.compare_exchange_weak(seen, scaled, std::memory_order_relaxed)) {
    }
  };
  publish(peakLeft, peakL);
  publish(peakRight, peakR);
}

}  // namespace sound::detail
