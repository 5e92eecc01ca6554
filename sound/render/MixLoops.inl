// The mixer's inner loops, written once over a vector width. Not a header of its own: each of
// MixPortable.cpp, MixAvx2.cpp and MixAvx512.cpp includes it once, inside its own namespace, after
// defining
//   - LARKSPIN_LOOP_TARGET: the attribute that compiles a function for its instruction set (empty
//     for the portable one), so that nothing compiled here runs on a processor without the set;
//   - LARKSPIN_LOOP_UNROLL(n): unroll the next loop n times (empty for the portable one, which
//     gains nothing from it);
//   - struct T, the set's vector traits:
//       V, kWidth          a vector of kWidth floats
//       H                  a vector of kWidth / 2 floats
//       Zero, Set1, Load (64-byte aligned row data), LoadU, StoreU, Fmadd (a * b + c), Mul, Iota
//       (lanes 0, 1, 2, ...); the same for H prefixed with H; Low and High (the halves of a V)
//       Reduce(a)          lane k holds the sum of the lanes of a[k], for kWidth vectors a
//       Gather(base, i)    lane k holds base[i[k]]
//       kPermute2          true where the set has a permute across two vectors; then also
//                          I (a vector of kWidth int32), IndexFrom(p, b) (lane k holds p[k] - b),
//                          IndexAdd(i, n) and Permute2(lo, i, hi) (lane k holds lane i[k] of the
//                          2 * kWidth lanes lo, hi), ShiftUpToTwo(a, b, n) (a's lanes moved
//                          down by n of 0, 1 or 2, b's first lanes above them)
//       kLoadS24           true where the set has its own 24-bit converter; then also
//                          CanLoadS24() (whether this processor runs it) and LoadS24<Channels>,
//                          a LoadKernel
//
// Real-time safe: the loops only read the lines and the filter tables and add into the
// accumulators they are given; no allocation, lock or system call, and no read outside the lines'
// frames that the mixer filled.

#if !defined(LARKSPIN_LOOP_TARGET) || !defined(LARKSPIN_LOOP_UNROLL)
#error \
    "define LARKSPIN_LOOP_TARGET, LARKSPIN_LOOP_UNROLL and the traits T before including MixLoops.inl"
#endif

// ---- Converters: a format's frames to float lines on the -1..1 scale --------------------------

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

template <SampleKind K>
constexpr float ScaleOf() {
  switch (K) {
    case SampleKind::U8:
      return 1.0f / 128.0f;
    case SampleKind::S16:
      return 1.0f / 32768.0f;
    case SampleKind::S24:
      return 1.0f / 8388608.0f;
    case SampleKind::S32:
      return 1.0f / 2147483648.0f;
    default:
      return 1.0f;
  }
}

// One sample as a float in the format's own units (the scale is applied after).
template <SampleKind K>
LARKSPIN_LOOP_TARGET inline float Decode(const uint8_t* p) {
  if constexpr (K == SampleKind::U8) {
    return static_cast<float>(static_cast<int>(p[0]) - 128);
  } else if constexpr (K == SampleKind::S16) {
    int16_t v;
    std::memcpy(&v, p, sizeof v);
    return static_cast<float>(v);
  } else if constexpr (K == SampleKind::S24) {
    // One 32-bit read ending with the sample, the byte before it shifted out: the value comes out
    // sign-extended. The byte before a buffer's first sample is still its allocation's (a lead of
    // a few bytes after the voice comes first).
    int32_t v;
    std::memcpy(&v, p - 1, sizeof v);
    return static_cast<float>(v >> 8);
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

// Plain loops the compiler widens to the set's vectors (the mixer's sources are built with the
// vectorizer's cost model on); every power-of-two scale is exact.
template <SampleKind K, int Channels>
LARKSPIN_LOOP_TARGET void LoadFrames(const uint8_t* frames, uint32_t count, float* left,
                                     float* right) {
  constexpr std::size_t sampleBytes = BytesPerSample<K>();
  constexpr std::size_t frameBytes = sampleBytes * Channels;
  constexpr float scale = ScaleOf<K>();
  if constexpr (Channels == 1) {
    for (uint32_t i = 0; i < count; ++i) left[i] = Decode<K>(frames + i * frameBytes) * scale;
  } else {
    for (uint32_t i = 0; i < count; ++i) {
      left[i] = Decode<K>(frames + i * frameBytes) * scale;
      right[i] = Decode<K>(frames + i * frameBytes + sampleBytes) * scale;
    }
  }
}

// ---- Band-limited: one dot product per output frame and channel ------------------------------

// Output frame i of a span alone (what the groups below leave over).
template <uint32_t Taps, int Channels>
LARKSPIN_LOOP_TARGET inline void SincFrame(const LineSpan& s, uint32_t i) {
  const SincFilter& f = *s.filter;
  const uint64_t x = s.position + i * s.step;
  const auto whole = static_cast<uint32_t>(x >> 32);
  const SincPhase phase = SincPhaseAt<Taps>(f.rows, x);
  const float* row = phase.row;
  const float* diff = row + Taps;
  const float* l = s.left + whole - f.before;
  const float* r = Channels == 2 ? s.right + whole - f.before : l;
  float sl = 0.0f;
  float sr = 0.0f;
  for (uint32_t j = 0; j < Taps; ++j) {
    const float c = row[j] + phase.remainder * diff[j];
    sl += c * l[j];
    if constexpr (Channels == 2) sr += c * r[j];
  }
  const auto at = static_cast<float>(i);
  const float gl = s.gainLeft + at * (s.deltaLeft + at * s.curveLeft);
  const float gr = s.gainRight + at * (s.deltaRight + at * s.curveRight);
  s.outLeft[i] += sl * gl;
  s.outRight[i] += (Channels == 2 ? sr : sl) * gr;
}

// Partial sums of one output frame's taps: the coefficients (row plus remainder times the
// difference row) serve every channel as loaded.
template <uint32_t Taps, int Channels>
LARKSPIN_LOOP_TARGET inline void SincPartials(const float* row, float remainder, const float* l,
                                              const float* r, typename T::V& left,
                                              typename T::V& right) {
  using V = typename T::V;
  const V t = T::Set1(remainder);
  V sl = T::Zero();
  V sr = T::Zero();
  LARKSPIN_LOOP_UNROLL(4)
  for (uint32_t j = 0; j < Taps; j += T::kWidth) {
    const V c = T::Fmadd(t, T::Load(row + Taps + j), T::Load(row + j));
    sl = T::Fmadd(c, T::LoadU(l + j), sl);
    if constexpr (Channels == 2) sr = T::Fmadd(c, T::LoadU(r + j), sr);
  }
  left = sl;
  right = sr;
}

// The partial sums of two consecutive mono output frames at steps up to 2 (so the second frame's
// first tap lies 0, 1 or 2 frames after the first's). The second frame's vectors of taps but the
// last come from the first frame's by a shift of that many lanes, instead of unaligned loads:
// long mono filters are bound by their loads (the coefficients' aligned ones and the lines'
// unaligned ones, nearly each of those across a cache line), and the shifts cost the shuffle
// ports, which have room.
template <uint32_t Taps, typename U = T>
LARKSPIN_LOOP_TARGET inline void MonoPairPartials(const float* rows, const float* l, uint64_t& x,
                                                  uint64_t step, typename U::V& first,
                                                  typename U::V& second) {
  using V = typename U::V;
  constexpr uint32_t W = U::kWidth;
  constexpr uint32_t parts = Taps / W;
  const auto w0 = static_cast<uint32_t>(x >> 32);
  const SincPhase p0 = SincPhaseAt<Taps>(rows, x);
  x += step;
  const auto w1 = static_cast<uint32_t>(x >> 32);
  const SincPhase p1 = SincPhaseAt<Taps>(rows, x);
  x += step;
  const uint32_t by = w1 - w0;
  V a[parts];
  LARKSPIN_LOOP_UNROLL(16)
  for (uint32_t j = 0; j < parts; ++j) a[j] = U::LoadU(l + w0 + j * W);
  const V t0 = U::Set1(p0.remainder);
  const V t1 = U::Set1(p1.remainder);
  V s0 = U::Zero();
  V s1 = U::Zero();
  LARKSPIN_LOOP_UNROLL(16)
  for (uint32_t j = 0; j < parts; ++j) {
    const V b = j + 1 < parts ? U::ShiftUpToTwo(a[j], a[j + 1 < parts ? j + 1 : j], by)
                              : U::LoadU(l + w1 + j * W);
    const V c0 = U::Fmadd(t0, U::Load(p0.row + Taps + j * W), U::Load(p0.row + j * W));
    const V c1 = U::Fmadd(t1, U::Load(p1.row + Taps + j * W), U::Load(p1.row + j * W));
    s0 = U::Fmadd(c0, a[j], s0);
    s1 = U::Fmadd(c1, b, s1);
  }
  first = s0;
  second = s1;
}

// Output frames in groups: kWidth mono frames, or kWidth / 2 stereo ones, whose partial sums
// are reduced together into one vector; returns the frames done (every whole group). Taps is a
// template argument so that the taps loop has a known trip count and is unrolled. A function of
// its own, not inlined into MixSinc with the frames one by one that follow: compiled together,
// the group loop came out more than a quarter slower in stereo (AVX-512 on Zen 5, 32 taps: 8.4
// cycles a frame against 6.4).
template <uint32_t Taps, int Channels, bool Pairs>
__attribute__((noinline)) LARKSPIN_LOOP_TARGET uint32_t SincGroups(const LineSpan& span) {
  // A copy the stores into the accumulators cannot reach, so its fields stay in registers.
  const LineSpan s = span;
  using V = typename T::V;
  using H = typename T::H;
  constexpr uint32_t W = T::kWidth;
  constexpr uint32_t group = Channels == 2 ? W / 2 : W;
  const SincFilter& f = *s.filter;
  // Held here: read through the filter, the table would be fetched again for every frame (the
  // stores into the partial sums could, as the compiler sees it, have changed it).
  const float* const rows = f.rows;
  const float* const l = s.left - f.before;
  const float* const r = Channels == 2 ? s.right - f.before : l;
  uint64_t x = s.position;
  uint32_t i = 0;
  for (; i + group <= s.count; i += group) {
    V partial[W];
    if constexpr (Pairs) {
      LARKSPIN_LOOP_UNROLL(8)
      for (uint32_t k = 0; k < group; k += 2) {
        MonoPairPartials<Taps>(rows, l, x, s.step, partial[k], partial[k + 1]);
      }
    } else {
      LARKSPIN_LOOP_UNROLL(16)
      for (uint32_t k = 0; k < group; ++k) {
        const auto whole = static_cast<uint32_t>(x >> 32);
        const SincPhase phase = SincPhaseAt<Taps>(rows, x);
        V pl;
        V pr;
        SincPartials<Taps, Channels>(phase.row, phase.remainder, l + whole, r + whole, pl, pr);
        partial[k] = pl;
        if constexpr (Channels == 2) partial[group + k] = pr;
        x += s.step;
      }
    }
    const V sums = T::Reduce(partial);
    const float at = static_cast<float>(i);
    if constexpr (Channels == 2) {
      const H frame = T::HAdd(T::HIota(), T::HSet1(at));
      const H gl = T::HFmadd(frame, T::HFmadd(frame, T::HSet1(s.curveLeft), T::HSet1(s.deltaLeft)),
                             T::HSet1(s.gainLeft));
      const H gr =
          T::HFmadd(frame, T::HFmadd(frame, T::HSet1(s.curveRight), T::HSet1(s.deltaRight)),
                    T::HSet1(s.gainRight));
      T::HStoreU(s.outLeft + i, T::HFmadd(T::Low(sums), gl, T::HLoadU(s.outLeft + i)));
      T::HStoreU(s.outRight + i, T::HFmadd(T::High(sums), gr, T::HLoadU(s.outRight + i)));
    } else {
      const V frame = T::Add(T::Iota(), T::Set1(at));
      const V gl = T::Fmadd(frame, T::Fmadd(frame, T::Set1(s.curveLeft), T::Set1(s.deltaLeft)),
                            T::Set1(s.gainLeft));
      const V gr = T::Fmadd(frame, T::Fmadd(frame, T::Set1(s.curveRight), T::Set1(s.deltaRight)),
                            T::Set1(s.gainRight));
      T::StoreU(s.outLeft + i, T::Fmadd(sums, gl, T::LoadU(s.outLeft + i)));
      T::StoreU(s.outRight + i, T::Fmadd(sums, gr, T::LoadU(s.outRight + i)));
    }
  }
  return i;
}

// The whole groups, then the frames past the last of them one by one. Mono groups of 4 * kWidth
// taps (steps above 1.5 up to 2 with AVX-512) go in pairs where the set can shift vectors: measured
// on AVX-512 (Zen 5), 7.0 cycles a frame against 7.9. At 32 and 48 taps the pairs were slower (4.2
// against 4.0, 6.05 against 5.9): there the loop is bound as much by the instructions a frame
// takes, some seven a cycle, as by its loads, and the shifts add instructions.
template <uint32_t Taps, int Channels>
LARKSPIN_LOOP_TARGET void MixSinc(const LineSpan& s) {
  uint32_t i = 0;
  if constexpr (Channels == 1 && T::kPermute2 && Taps == 4 * T::kWidth) {
    i = s.step <= (uint64_t{2} << 32) ? SincGroups<Taps, Channels, true>(s)
                                      : SincGroups<Taps, Channels, false>(s);
  } else {
    i = SincGroups<Taps, Channels, false>(s);
  }
  for (; i < s.count; ++i) SincFrame<Taps, Channels>(s, i);
}

// ---- The 4-point cubic (Catmull-Rom), the step down while the output underruns ---------------

// The fraction of a position as the cubic takes it: its top 24 bits, exact in a float.
inline float CubicFraction(uint64_t x) {
  return static_cast<float>(static_cast<uint32_t>(x) >> 8) * (1.0f / 16777216.0f);
}

template <int Channels>
LARKSPIN_LOOP_TARGET inline void CubicFrame(const LineSpan& s, uint32_t i) {
  const uint64_t x = s.position + i * s.step;
  const auto whole = static_cast<uint32_t>(x >> 32);
  const float t = CubicFraction(x);
  const float t2 = t * t;
  const float t3 = t2 * t;
  // Doubled weights; the half is taken with the sum.
  const float w0 = -t3 + 2.0f * t2 - t;
  const float w1 = 3.0f * t3 - 5.0f * t2 + 2.0f;
  const float w2 = -3.0f * t3 + 4.0f * t2 + t;
  const float w3 = t3 - t2;
  const float* l = s.left + whole - 1;
  const float yl = 0.5f * (w0 * l[0] + w1 * l[1] + w2 * l[2] + w3 * l[3]);
  float yr = yl;
  if constexpr (Channels == 2) {
    const float* r = s.right + whole - 1;
    yr = 0.5f * (w0 * r[0] + w1 * r[1] + w2 * r[2] + w3 * r[3]);
  }
  const auto at = static_cast<float>(i);
  s.outLeft[i] += yl * (s.gainLeft + at * (s.deltaLeft + at * s.curveLeft));
  s.outRight[i] += yr * (s.gainRight + at * (s.deltaRight + at * s.curveRight));
}

// The doubled weights' sum over the four taps from each frame's whole position on.
LARKSPIN_LOOP_TARGET inline typename T::V CubicTaps(const float* line, const int32_t* whole,
                                                    typename T::V w0, typename T::V w1,
                                                    typename T::V w2, typename T::V w3) {
  typename T::V y = T::Mul(w0, T::Gather(line, whole));
  y = T::Fmadd(w1, T::Gather(line + 1, whole), y);
  y = T::Fmadd(w2, T::Gather(line + 2, whole), y);
  return T::Fmadd(w3, T::Gather(line + 3, whole), y);
}

// The same sum from two contiguous vectors of the line, from its frame `base` on, where every
// frame's four taps lie inside those 2 * kWidth frames: each tap is one permute across the pair
// instead of a gather of kWidth loads.
template <typename U = T>
LARKSPIN_LOOP_TARGET inline typename U::V CubicWindowTaps(const float* line, typename U::I index,
                                                          typename U::V w0, typename U::V w1,
                                                          typename U::V w2, typename U::V w3) {
  const typename U::V lo = U::LoadU(line);
  const typename U::V hi = U::LoadU(line + U::kWidth);
  typename U::V y = U::Mul(w0, U::Permute2(lo, index, hi));
  y = U::Fmadd(w1, U::Permute2(lo, U::IndexAdd(index, 1), hi), y);
  y = U::Fmadd(w2, U::Permute2(lo, U::IndexAdd(index, 2), hi), y);
  return U::Fmadd(w3, U::Permute2(lo, U::IndexAdd(index, 3), hi), y);
}

// Both sides' sums of a group from windows of the lines, where the set has the permute and the
// group's taps fit (at the steps a loop usually plays at, below about 1.9); false otherwise. The
// lines have room past their filled frames for the second vector (Mixer's kLinePadding), whose
// lanes past the stretch are never picked.
template <int Channels, typename U = T>
LARKSPIN_LOOP_TARGET inline bool CubicWindowed(const float* l, const float* r, const int32_t* whole,
                                               typename U::V w0, typename U::V w1, typename U::V w2,
                                               typename U::V w3, typename U::V half,
                                               typename U::V& yl, typename U::V& yr) {
  if constexpr (U::kPermute2) {
    constexpr auto W = static_cast<int32_t>(U::kWidth);
    const int32_t base = whole[0];
    if (whole[W - 1] - base + 3 >= 2 * W) return false;
    const typename U::I index = U::IndexFrom(whole, base);
    yl = U::Mul(CubicWindowTaps<U>(l + base, index, w0, w1, w2, w3), half);
    yr = Channels == 2 ? U::Mul(CubicWindowTaps<U>(r + base, index, w0, w1, w2, w3), half) : yl;
    return true;
  } else {
    (void)l, (void)r, (void)whole, (void)w0, (void)w1, (void)w2, (void)w3, (void)half, (void)yl,
        (void)yr;
    return false;
  }
}

template <int Channels>
LARKSPIN_LOOP_TARGET void MixCubic(const LineSpan& span) {
  const LineSpan s = span;
  using V = typename T::V;
  constexpr uint32_t W = T::kWidth;
  const float* const l = s.left - 1;
  const float* const r = Channels == 2 ? s.right - 1 : l;
  const V half = T::Set1(0.5f);
  uint32_t i = 0;
  for (; i + W <= s.count; i += W) {
    alignas(64) int32_t whole[W];
    alignas(64) float fraction[W];
    for (uint32_t k = 0; k < W; ++k) {
      const uint64_t x = s.position + (i + k) * s.step;
      whole[k] = static_cast<int32_t>(x >> 32);
      fraction[k] = CubicFraction(x);
    }
    const V t = T::LoadU(fraction);
    const V t2 = T::Mul(t, t);
    const V t3 = T::Mul(t2, t);
    const V two = T::Set1(2.0f);
    const V three = T::Set1(3.0f);
    const V minusOne = T::Set1(-1.0f);
    // -t3 + 2 t2 - t, 3 t3 - 5 t2 + 2, -3 t3 + 4 t2 + t, t3 - t2
    const V w0 = T::Fmadd(minusOne, T::Add(t3, t), T::Mul(two, t2));
    const V w1 = T::Fmadd(three, t3, T::Fmadd(T::Set1(-5.0f), t2, two));
    const V w2 = T::Fmadd(T::Set1(-3.0f), t3, T::Fmadd(T::Set1(4.0f), t2, t));
    const V w3 = T::Fmadd(minusOne, t2, t3);
    V yl;
    V yr;
    const bool windowed = CubicWindowed<Channels>(l, r, whole, w0, w1, w2, w3, half, yl, yr);
    if (!windowed) {
      yl = T::Mul(CubicTaps(l, whole, w0, w1, w2, w3), half);
      yr = Channels == 2 ? T::Mul(CubicTaps(r, whole, w0, w1, w2, w3), half) : yl;
    }
    const V frame = T::Add(T::Iota(), T::Set1(static_cast<float>(i)));
    const V gl = T::Fmadd(frame, T::Fmadd(frame, T::Set1(s.curveLeft), T::Set1(s.deltaLeft)),
                          T::Set1(s.gainLeft));
    const V gr = T::Fmadd(frame, T::Fmadd(frame, T::Set1(s.curveRight), T::Set1(s.deltaRight)),
                          T::Set1(s.gainRight));
    T::StoreU(s.outLeft + i, T::Fmadd(yl, gl, T::LoadU(s.outLeft + i)));
    T::StoreU(s.outRight + i, T::Fmadd(yr, gr, T::LoadU(s.outRight + i)));
  }
  for (; i < s.count; ++i) CubicFrame<Channels>(s, i);
}

// ---- The table of this set's loops -----------------------------------------------------------

template <SampleKind K, int Channels>
constexpr KernelSet MakeSet() {
  KernelSet set;
  set.load = &LoadFrames<K, Channels>;
  set.cubic = &MixCubic<Channels>;
  [&]<uint32_t... B>(std::integer_sequence<uint32_t, B...>) {
    ((set.sinc[B + 2] = &MixSinc<(B + 2) * 16, Channels>), ...);
  }
  (std::make_integer_sequence<uint32_t, kSincLengths - 2>{});
  return set;
}

// Indexed by SampleKind, then mono and stereo.
const KernelSet kSets[kSampleKinds][2] = {
    {MakeSet<SampleKind::U8, 1>(), MakeSet<SampleKind::U8, 2>()},
    {MakeSet<SampleKind::S16, 1>(), MakeSet<SampleKind::S16, 2>()},
    {MakeSet<SampleKind::S24, 1>(), MakeSet<SampleKind::S24, 2>()},
    {MakeSet<SampleKind::S32, 1>(), MakeSet<SampleKind::S32, 2>()},
    {MakeSet<SampleKind::F32, 1>(), MakeSet<SampleKind::F32, 2>()},
};

// Where the set has a 24-bit converter of its own that this processor runs (T::kLoadS24 and
// T::CanLoadS24()), the 24-bit sets take it in place of the plain loop; the same values come out.
// (Constant tables and a flag set at start-up: no guard of a function's static on the audio
// thread.)
template <typename U = T>
const KernelSet* OwnS24Set(uint8_t channels) {
  if constexpr (U::kLoadS24) {
    static constexpr KernelSet sets[2] = {
        [] {
          KernelSet set = MakeSet<SampleKind::S24, 1>();
          set.load = &U::template LoadS24<1>;
          return set;
        }(),
        [] {
          KernelSet set = MakeSet<SampleKind::S24, 2>();
          set.load = &U::template LoadS24<2>;
          return set;
        }(),
    };
    return U::CanLoadS24() ? &sets[channels == 2 ? 1 : 0] : nullptr;
  } else {
    (void)channels;
    return nullptr;
  }
}

const KernelSet& Kernels(SampleKind kind, uint8_t channels) {
  if (kind == SampleKind::S24) {
    if (const KernelSet* own = OwnS24Set(channels)) return *own;
  }
  return kSets[static_cast<uint32_t>(kind)][channels == 2 ? 1 : 0];
}
