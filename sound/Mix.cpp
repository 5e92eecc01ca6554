/*
 * Mixes a voice's span into the block's accumulators with plain C++ loops, and picks the loop a
 * sample format gets. The kernel functions turn a run-time format and channel count into a
 * template instance; the selecting ones first consult gPath and hand 16-bit sources to a vector
 * loop where one exists. gPath is set at start-up from the processor and an environment variable.
 * Switching it later affects new selections, not kernel pointers already held.
 */
#include "sound/Mix.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "sound/Simd.h"

namespace sound::detail {
namespace {

template <SampleKind K>
constexpr uint32_t BytesPerSample() {
  switch (K) {
    case SampleKind::U8:
      return 1;
    case SampleKind::S16:
      return 2;
    case SampleKind::S24:
      return 3;
    default:
      return 4;
  }
}

// Gives the sample in its format's own range, such as -32768 to 32767 for 16 bits; the span's
// gains bring it to -1..1. The memcpy calls allow p at any alignment.
template <SampleKind K>
inline float Decode(const uint8_t* p) {
  if constexpr (K == SampleKind::U8) {
    // Unsigned samples centre on 128: byte 0 gives -128, 128 gives 0 and 255 gives 127.
    return static_cast<float>(static_cast<int>(p[0]) - 128);
  } else if constexpr (K == SampleKind::S16) {
    int16_t v;
    std::memcpy(&v, p, sizeof v);
    return static_cast<float>(v);
  } else if constexpr (K == SampleKind::S24) {
    // Lowest byte first. Bytes FF FF FF give 0x00FFFFFF, which the shifts below turn into -1.
    const uint32_t u = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                       (static_cast<uint32_t>(p[2]) << 16);
    // Sign-extend the 24-bit value.
    const int32_t v = static_cast<int32_t>(u << 8) >> 8;
    return static_cast<float>(v);
  } else if constexpr (K == SampleKind::S32) {
    int32_t v;
    std::memcpy(&v, p, sizeof v);
    return static_cast<float>(v);
  } else {
    float v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
}

// Catmull-Rom weights of the four taps at fraction t, doubled (the kernels' gains carry the 1/2).
struct Weights {
  float w0, w1, w2, w3;
};

// The four weights sum to 2 whatever t is. At t = 0 they are 0, 2, 0, 0, so the frame itself comes
// out; at 0.5 they are -0.125, 1.125, 1.125, -0.125.
inline Weights CubicWeights(float t) {
  const float t2 = t * t;
  const float t3 = t2 * t;
  return {-t3 + 2.0f * t2 - t, 3.0f * t3 - 5.0f * t2 + 2.0f, -3.0f * t3 + 4.0f * t2 + t,
          t3 - t2};
}

template <SampleKind K, int Channels>
void MixPortable(const MixSpan& s) {
  constexpr std::ptrdiff_t sampleBytes = BytesPerSample<K>();
  constexpr std::ptrdiff_t frameBytes = sampleBytes * Channels;
  for (uint32_t i = 0; i < s.count; ++i) {
    // Computed afresh from i, so rounding errors do not pile up along the span. With fraction 0.25
    // and step 1.5, frame 3 lies at 4.75: whole 4, t 0.75, taps from frames 3 to 6.
    const double x = s.fraction + static_cast<double>(i) * s.step;
    // x is never negative, so truncation is the floor.
    const auto whole = static_cast<std::ptrdiff_t>(x);
    const Weights w = CubicWeights(static_cast<float>(x - static_cast<double>(whole)));
    // The offset must be signed: at whole 0 the first tap is the frame before base.
    const uint8_t* p = s.base + (whole - 1) * frameBytes;
    const float gl = s.gainLeft + static_cast<float>(i) * s.deltaLeft;
    const float gr = s.gainRight + static_cast<float>(i) * s.deltaRight;
    const float l = w.w0 * Decode<K>(p) + w.w1 * Decode<K>(p + frameBytes) +
                    w.w2 * Decode<K>(p + 2 * frameBytes) + w.w3 * Decode<K>(p + 3 * frameBytes);
    if constexpr (Channels == 1) {
      s.left[i] += l * gl;
      s.right[i] += l * gr;
    } else {
      const uint8_t* q = p + sampleBytes;
      const float r = w.w0 * Decode<K>(q) + w.w1 * Decode<K>(q + frameBytes) +
                      w.w2 * Decode<K>(q + 2 * frameBytes) + w.w3 * Decode<K>(q + 3 * frameBytes);
      s.left[i] += l * gl;
      s.right[i] += r * gr;
    }
  }
}

// A count other than 1 gets the stereo loop, so channels must be 1 or 2.
template <SampleKind K>
MixKernel PortableFor(uint8_t channels) {
  return channels == 1 ? &MixPortable<K, 1> : &MixPortable<K, 2>;
}

// The band-limited loop: per output frame, the filter row of its fraction (row plus the remainder
// times the difference row), then one dot product per channel.
template <SampleKind K, int Channels>
void MixSincPortable(const MixSpan& s) {
  constexpr std::ptrdiff_t sampleBytes = BytesPerSample<K>();
  constexpr std::ptrdiff_t frameBytes = sampleBytes * Channels;
  const SincFilter& f = *s.filter;
  const uint32_t taps = f.taps;
  for (uint32_t i = 0; i < s.count; ++i) {
    // Integer positions carry no rounding, so a span split by SpanFrom continues at exactly the
    // same points. A step of 1.5 is 0x180000000; from fraction 0, frame 3 lies at 0x480000000:
    // whole 4, fraction 0x80000000, a half.
    const uint64_t x = s.fixedFraction + i * s.fixedStep;
    const auto whole = static_cast<std::ptrdiff_t>(x >> 32);
    const auto fraction = static_cast<uint32_t>(x);
    const SincPhase phase = SincPhaseAt(f.rows, taps, fraction);
    const float* row = phase.row;
    const float* diff = row + taps;
    const float t = phase.remainder;
    const uint8_t* p = s.base + (whole - static_cast<std::ptrdiff_t>(f.before)) * frameBytes;
    float l = 0.0f;
    float r = 0.0f;
    for (uint32_t j = 0; j < taps; ++j) {
      const float c = row[j] + t * diff[j];
      const uint8_t* q = p + static_cast<std::ptrdiff_t>(j) * frameBytes;
      l += c * Decode<K>(q);
      if constexpr (Channels == 2) r += c * Decode<K>(q + sampleBytes);
    }
    const float gl = s.gainLeft + static_cast<float>(i) * s.deltaLeft;
    const float gr = s.gainRight + static_cast<float>(i) * s.deltaRight;
    if constexpr (Channels == 1) {
      s.left[i] += l * gl;
      s.right[i] += l * gr;
    } else {
      s.left[i] += l * gl;
      s.right[i] += r * gr;
    }
  }
}

template <SampleKind K>
MixKernel PortableSincFor(uint8_t channels) {
  return channels == 1 ? &MixSincPortable<K, 1> : &MixSincPortable<K, 2>;
}

// FMA is asked for as well, because the AVX2 loops are compiled for both. This runs during static
// initialisation, so __builtin_cpu_init comes before the queries.
bool ProcessorHasAvx2() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
  return false;
#endif
}

// AVX2 is required too, because the Avx512 path still uses the AVX2 loop for mono.
bool ProcessorHasAvx512() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  return ProcessorHasAvx2() && __builtin_cpu_supports("avx512f");
#else
  return false;
#endif
}

// These two must stay above gPath: globals of one file are initialised in order, and PathAtStart
// reads both.
const bool gProcessorHasAvx2 = ProcessorHasAvx2();
const bool gProcessorHasAvx512 = ProcessorHasAvx512();

SimdPath FastestPath() {
  if (gProcessorHasAvx512) return SimdPath::Avx512;
  return gProcessorHasAvx2 ? SimdPath::Avx2 : SimdPath::Portable;
}

// The value avx2 holds an AVX-512 processor to the narrower loops. Other values, and avx2 on a
// processor without it, fall through to the fastest supported path.
SimdPath PathAtStart() {
  const char* value = std::getenv("LARKSPIN_SIMD");
  if (value != nullptr) {
    if (std::strcmp(value, "off") == 0 || std::strcmp(value, "0") == 0) return SimdPath::Portable;
    if (std::strcmp(value, "avx2") == 0 && gProcessorHasAvx2) return SimdPath::Avx2;
  }
  return FastestPath();
}

std::atomic<SimdPath> gPath{PathAtStart()};

}  // namespace

// For integer formats the divisor is the size of the most negative sample, so -32768 maps to
// exactly -1 and 32767 to just below 1.
float SampleScale(SampleKind kind) {
  switch (kind) {
    case SampleKind::U8:
      return 1.0f / 128.0f;
    case SampleKind::S16:
      return 1.0f / 32768.0f;
    case SampleKind::S24:
      return 1.0f / 8388608.0f;
    case SampleKind::S32:
      return 1.0f / 2147483648.0f;
    case SampleKind::F32:
      return 1.0f;
  }
  return 0.0f;
}

float KernelScale(SampleKind kind) { return 0.5f * SampleScale(kind); }

MixKernel PortableSincKernel(SampleKind kind, uint8_t channels) {
  switch (kind) {
    case SampleKind::U8:
      return PortableSincFor<SampleKind::U8>(channels);
    case SampleKind::S16:
      return PortableSincFor<SampleKind::S16>(channels);
    case SampleKind::S24:
      return PortableSincFor<SampleKind::S24>(channels);
    case SampleKind::S32:
      return PortableSincFor<SampleKind::S32>(channels);
    case SampleKind::F32:
      return PortableSincFor<SampleKind::F32>(channels);
  }
  return nullptr;
}

// Only 16-bit stereo has vector versions here; 16-bit mono takes the portable loop on every path.
MixKernel SelectSincKernel(SampleKind kind, uint8_t channels) {
  if (kind == SampleKind::S16 && channels == 2) {
    switch (ActiveSimdPath()) {
      case SimdPath::Avx512:
        return &MixSincS16StereoAvx512;
      case SimdPath::Avx2:
        return &MixSincS16StereoAvx2;
      case SimdPath::Portable:
        break;
    }
  }
  return PortableSincKernel(kind, channels);
}

// The AVX2 loops finish their leftover frames through this, so it must ignore gPath: going through
// SelectKernel could hand such a loop its own remainder without end.
MixKernel PortableKernel(SampleKind kind, uint8_t channels) {
  switch (kind) {
    case SampleKind::U8:
      return PortableFor<SampleKind::U8>(channels);
    case SampleKind::S16:
      return PortableFor<SampleKind::S16>(channels);
    case SampleKind::S24:
      return PortableFor<SampleKind::S24>(channels);
    case SampleKind::S32:
      return PortableFor<SampleKind::S32>(channels);
    case SampleKind::F32:
      return PortableFor<SampleKind::F32>(channels);
  }
  return nullptr;
}

MixKernel SelectKernel(SampleKind kind, uint8_t channels) {
  if (kind == SampleKind::S16) {
    switch (ActiveSimdPath()) {
      case SimdPath::Avx512:
        return channels == 1 ? &MixS16MonoAvx2 : &MixS16StereoAvx512;
      case SimdPath::Avx2:
        return channels == 1 ? &MixS16MonoAvx2 : &MixS16StereoAvx2;
      case SimdPath::Portable:
        break;
    }
  }
  return PortableKernel(kind, channels);
}

}  // namespace sound::detail

namespace sound {

// Enabling goes to the fastest path, not back to an earlier SetSimdPath or environment choice.
void SetSimdEnabled(bool enabled) {
  detail::gPath.store(enabled ? detail::FastestPath() : SimdPath::Portable,
                      std::memory_order_relaxed);
}

bool SimdEnabled() { return ActiveSimdPath() != SimdPath::Portable; }

bool SimdPathSupported(SimdPath path) {
  switch (path) {
    case SimdPath::Avx512:
      return detail::gProcessorHasAvx512;
    case SimdPath::Avx2:
      return detail::gProcessorHasAvx2;
    case SimdPath::Portable:
      break;
  }
  return true;
}

// An unsupported path is refused and the current one kept, since its loops would run instructions
// the processor lacks.
bool SetSimdPath(SimdPath path) {
  if (!SimdPathSupported(path)) return false;
  detail::gPath.store(path, std::memory_order_relaxed);
  return true;
}

SimdPath ActiveSimdPath() { return detail::gPath.load(std::memory_order_relaxed); }

const char* SimdPathName(SimdPath path) {
  switch (path) {
    case SimdPath::Avx512:
      return "avx512";
    case SimdPath::Avx2:
      return "avx2";
    case SimdPath::Portable:
      break;
  }
  return "portable";
}

}  // namespace sound
