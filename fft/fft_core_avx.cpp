// The complex core built for processors with AVX: the first stage and the
// split steps handle two neighbouring offsets per 256-bit register, and the
// kernels that store straight into natural order run two blocks per
// register; the in-place kernels, leaf traversal and bit reversal are the
// generic templates on 128-bit values, here with the three-operand AVX
// encoding. Every component sees the same IEEE operations in the same order
// as in the generic core (an addsub may stand where the generic core adds or
// subtracts a negated part, which gives the same bits for every operand but
// NaN), so the results are bit-identical (the FFT tests compare them). No
// fused multiply-add is used. fft_core.cpp calls in here only when the
// processor reports AVX.
#include "fft/fft_core_avx.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#include <cassert>
#include <cstddef>
#include <cstdint>

#include "fft/complex_ops.h"

// Everything declared from here to the matching pop is compiled for AVX. The
// shared headers above keep their plain code; the templates of fft_core_impl.h
// are instantiated in their own namespace, so no AVX copy of an inline
// function can stand in for a plain one at link time.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx")
#endif

#define FFT_CORE_IMPL_NAMESPACE fft_core_avx
#include "fft/fft_core_impl.h"

namespace fft_core_avx {
namespace {

// The 128-bit primitives with the subtracting half of a product or of a
// pi/4 rotation done by addsub: a.re w.re - a.im w.im instead of the sum with
// the negated product, the very difference of the scalar statement, which
// equals the sum bit for bit whenever no operand is NaN (a NaN operand may
// come out with the other sign). One exclusive-or fewer per product.
struct Sse3Ops : fft_ops::SseComplexOps {
  static Value Mul(Value a, Twiddle w) {
    return _mm_addsub_pd(_mm_mul_pd(a, w.re), _mm_mul_pd(Swap(a), w.im));
  }
  static Value Rot45(Value a, double r) {
    return _mm_mul_pd(_mm_addsub_pd(a, Swap(a)), _mm_set1_pd(r));
  }
};
using Sse = Sse3Ops;

// Two complex values (re, im, re, im).
using Pair = __m256d;

// The factors of two neighbouring offsets: each part twice per complex value.
struct PairTwiddle {
  __m256d re;  // (w0.re, w0.re, w1.re, w1.re)
  __m256d im;  // (w0.im, w0.im, w1.im, w1.im)
};

inline __m256d NegateReal() { return _mm256_set_pd(0.0, -0.0, 0.0, -0.0); }
inline __m256d NegateImag() { return _mm256_set_pd(-0.0, 0.0, -0.0, 0.0); }
inline __m256d NegateAll() { return _mm256_set1_pd(-0.0); }

inline Pair Load(const double* p) { return _mm256_loadu_pd(p); }
inline Pair LoadConj(const double* p) { return _mm256_xor_pd(_mm256_loadu_pd(p), NegateImag()); }
template <bool kConjugate>
inline Pair LoadPair(const double* p) {
  return kConjugate ? LoadConj(p) : Load(p);
}
inline void Store(double* p, Pair z) { _mm256_storeu_pd(p, z); }
inline Pair Add(Pair a, Pair b) { return _mm256_add_pd(a, b); }
inline Pair Sub(Pair a, Pair b) { return _mm256_sub_pd(a, b); }
inline Pair MulI(Pair a) { return _mm256_xor_pd(_mm256_permute_pd(a, 0x5), NegateReal()); }
inline Pair AddI(Pair a, Pair b) { return _mm256_add_pd(a, MulI(b)); }
inline Pair SubI(Pair a, Pair b) { return _mm256_sub_pd(a, MulI(b)); }
// As Sse3Ops::Mul, per complex value.
inline Pair Mul(Pair a, PairTwiddle w) {
  return _mm256_addsub_pd(_mm256_mul_pd(a, w.re), _mm256_mul_pd(_mm256_permute_pd(a, 0x5), w.im));
}

// From (w0.re, w0.im) and (w1.re, w1.im).
inline PairTwiddle Spread(__m128d w0, __m128d w1) {
  const __m256d v = _mm256_insertf128_pd(_mm256_castpd128_pd256(w0), w1, 1);
  return {_mm256_movedup_pd(v), _mm256_permute_pd(v, 0xF)};
}
// From (w0.im, w0.re) and (w1.im, w1.re): the pi/4-advanced rotations.
inline PairTwiddle SpreadSwapped(__m128d w0, __m128d w1) {
  const __m256d v = _mm256_insertf128_pd(_mm256_castpd128_pd256(w0), w1, 1);
  return {_mm256_permute_pd(v, 0xF), _mm256_movedup_pd(v)};
}
inline __m128d Load128(const double* p) { return _mm_loadu_pd(p); }
inline __m128d NegateHigh128(__m128d v) { return _mm_xor_pd(v, _mm_set_pd(-0.0, 0.0)); }
inline __m128d NegateLow128(__m128d v) { return _mm_xor_pd(v, _mm_set_pd(0.0, -0.0)); }

// W^(Q-t) = i conj(W^t) and W^(3(Q-t)) = -i conj(W^3t) of one (re, im) factor.
inline __m128d MirrorOnce128(__m128d w) { return Sse::Swap(w); }
inline __m128d MirrorTriple128(__m128d w) { return _mm_xor_pd(Sse::Swap(w), _mm_set1_pd(-0.0)); }

// The factors of the mirrored pair (Q - t - 1, Q - t), in memory order, from
// those of (t, t + 1): W^(Q-t) = i conj(W^t), W^(3(Q-t)) = -i conj(W^3t).
inline PairTwiddle MirrorOnce(PairTwiddle w) {
  return {_mm256_permute2f128_pd(w.im, w.im, 1), _mm256_permute2f128_pd(w.re, w.re, 1)};
}
inline PairTwiddle MirrorTriple(PairTwiddle w) {
  return {_mm256_xor_pd(_mm256_permute2f128_pd(w.im, w.im, 1), NegateAll()),
          _mm256_xor_pd(_mm256_permute2f128_pd(w.re, w.re, 1), NegateAll())};
}

// Plain butterflies of the offsets t2/2 and t2/2 + 1, from `in` to `out`
// (the same array for an in-place step).
template <bool kConjugate>
inline void PlainButterflyPair(const double* in, double* out, int quarter, int t2, PairTwiddle w1,
                               PairTwiddle w3) {
  const double* i0 = in + t2;
  double* o0 = out + t2;
  const Pair z0 = LoadPair<kConjugate>(i0), z1 = LoadPair<kConjugate>(i0 + quarter);
  const Pair z2 = LoadPair<kConjugate>(i0 + 2 * quarter);
  const Pair z3 = LoadPair<kConjugate>(i0 + 3 * quarter);
  const Pair u = Add(z0, z2), v = Add(z1, z3), p = Sub(z0, z2), q = Sub(z1, z3);
  Store(o0, Add(u, v));
  Store(o0 + quarter, Sub(u, v));
  Store(o0 + 2 * quarter, Mul(AddI(p, q), w1));
  Store(o0 + 3 * quarter, Mul(SubI(p, q), w3));
}

inline void ShiftedButterflyPair(double* a, int quarter, int t2, PairTwiddle e0, PairTwiddle e1,
                                 PairTwiddle e2, PairTwiddle e3) {
  double* p0 = a + t2;
  double* p1 = p0 + quarter;
  double* p2 = p1 + quarter;
  double* p3 = p2 + quarter;
  const Pair z0 = Load(p0), z1 = Load(p1), z2 = Load(p2), z3 = Load(p3);
  const Pair y0 = Mul(AddI(z0, z2), e0);
  const Pair y1 = Mul(SubI(z0, z2), e1);
  const Pair y2 = Mul(AddI(z1, z3), e2);
  const Pair y3 = Mul(SubI(z1, z3), e3);
  Store(p0, Add(y0, y2));
  Store(p1, Sub(y0, y2));
  Store(p2, Add(y1, y3));
  Store(p3, Sub(y1, y3));
}

// The factors (S[4g], S[4g+1]) and (S[4g+2], -S[4g+3]) of groups g and g + 1.
inline PairTwiddle OnceOfGroups(const double* s, int g) {
  return Spread(Load128(s + 4 * g), Load128(s + 4 * g + 4));
}
inline PairTwiddle TripleOfGroups(const double* s, int g) {
  return Spread(NegateHigh128(Load128(s + 4 * g + 2)), NegateHigh128(Load128(s + 4 * g + 6)));
}

// The middle of a plain block: offset q/2 - 1, then q/2 with q/2 + 1, the
// mirror of q/2 - 1, as a pair.
FFT_CORE_ALWAYS_INLINE void PlainSplitMiddle(double* a, int quarter, int q, const double* s) {
  const double r = s[1];
  const int t = q / 2 - 1;
  const __m128d w1 = Load128(s + 4 * t);
  const __m128d w3 = NegateHigh128(Load128(s + 4 * t + 2));
  PlainButterfly<Sse, false>(a, a, quarter, 2 * t, Sse::Split(w1), Sse::Split(w3));
  PlainButterflyPair<false>(a, a, quarter, q, Spread(_mm_set1_pd(r), MirrorOnce128(w1)),
                            Spread(_mm_set_pd(r, -r), MirrorTriple128(w3)));
}

// kPoints > 0 fixes the block size at compile time, which unrolls the loop
// of the small blocks; 0 takes it from `points`.
template <int kPoints>
void PlainSplitStep(double* a, int points, const double* s) {
  const int q = (kPoints > 0 ? kPoints : points) / 4;
  const int quarter = 2 * q;
  PlainButterflyUnit<Sse, false>(a, a, quarter);
  // Offsets 1 .. q/2 - 2 in pairs, each with its mirrored pair.
  for (int t = 1; t <= q / 2 - 3; t += 2) {
    const PairTwiddle w1 = OnceOfGroups(s, t);
    const PairTwiddle w3 = TripleOfGroups(s, t);
    PlainButterflyPair<false>(a, a, quarter, 2 * t, w1, w3);
    PlainButterflyPair<false>(a, a, quarter, 2 * (q - t - 1), MirrorOnce(w1), MirrorTriple(w3));
  }
  PlainSplitMiddle(a, quarter, q, s);
}

// Rotations of offsets t and t + 1 of a shifted block (u = q - t): exp(i phi)
// and exp(3 i phi) from their own groups, the pi/4-advanced ones from groups
// u and u - 1.
FFT_CORE_ALWAYS_INLINE void ShiftedPairFactors(int q, int t, const double* s, PairTwiddle* e) {
  const double* gt = s + 4 * t;
  const double* gu = s + 4 * (q - t);
  e[0] = Spread(Load128(gt), Load128(gt + 4));
  e[1] = Spread(NegateHigh128(Load128(gt + 2)), NegateHigh128(Load128(gt + 6)));
  e[2] = SpreadSwapped(Load128(gu), Load128(gu - 4));
  e[3] = SpreadSwapped(NegateLow128(Load128(gu + 2)), NegateLow128(Load128(gu - 2)));
}

FFT_CORE_ALWAYS_INLINE void ShiftedPair(double* a, int quarter, int q, int t, const double* s) {
  PairTwiddle e[4];
  ShiftedPairFactors(q, t, s, e);
  ShiftedButterflyPair(a, quarter, 2 * t, e[0], e[1], e[2], e[3]);
}

// The middle of a shifted block: offset q/2 - 1, then the middle offset q/2
// with u = q/2 + 1 as a pair.
FFT_CORE_ALWAYS_INLINE void ShiftedSplitMiddle(double* a, int quarter, int q, const double* s) {
  const int t = q / 2 - 1;
  const int u = q - t;
  const double* gt = s + 4 * t;
  const double* gu = s + 4 * u;
  ShiftedButterfly<Sse>(a, quarter, 2 * t, Sse::LoadTwiddle(gt), Sse::LoadTwiddleNegatedIm(gt + 2),
                        Sse::LoadTwiddleSwapped(gu), Sse::LoadTwiddleSwappedNegatedIm(gu + 2));
  const double* g = s + 2 * q;
  const PairTwiddle e0 = Spread(Load128(g), Load128(gu));
  const PairTwiddle e1 = Spread(NegateHigh128(Load128(g + 2)), NegateHigh128(Load128(gu + 2)));
  const PairTwiddle e2 = SpreadSwapped(Load128(g), Load128(gt));
  const PairTwiddle e3 = SpreadSwapped(NegateLow128(Load128(g + 2)), NegateLow128(Load128(gt + 2)));
  ShiftedButterflyPair(a, quarter, q, e0, e1, e2, e3);
}

template <int kPoints>
void ShiftedSplitStep(double* a, int points, const double* s) {
  const int q = (kPoints > 0 ? kPoints : points) / 4;
  const int quarter = 2 * q;
  ShiftedButterflyUnit<Sse>(a, quarter, s[1]);
  // Offsets 1 .. q/2 - 2 in pairs, and their mirrors q - t - 1, q - t in pairs.
  for (int t = 1; t <= q / 2 - 3; t += 2) {
    ShiftedPair(a, quarter, q, t, s);
    ShiftedPair(a, quarter, q, q - t - 1, s);
  }
  ShiftedSplitMiddle(a, quarter, q, s);
}

// The three middle offsets q/2 - 1, q/2, q/2 + 1 of the first stage; prev1
// and prev3 are the factors of offset q/2 - 2, the neighbour of q/2 - 1.
template <bool kConjugate>
FFT_CORE_ALWAYS_INLINE void FirstStageMiddle(const double* in, double* a, int quarter, int q,
                                             const double* s, __m128d prev1, __m128d prev3) {
  const double r = s[1];
  const __m128d c1 = _mm_set1_pd(s[2]);
  const __m128d c3 = _mm_set1_pd(s[3]);
  const __m128d mid1 = _mm_set_pd(r, r);
  const __m128d mid3 = _mm_set_pd(r, -r);
  const __m128d odd1 = _mm_mul_pd(c1, _mm_add_pd(prev1, mid1));
  const __m128d odd3 = _mm_mul_pd(c3, _mm_add_pd(prev3, mid3));
  PlainButterfly<Sse, kConjugate>(in, a, quarter, q - 2, Sse::Split(odd1), Sse::Split(odd3));
  // q/2 with q/2 + 1, the mirror of q/2 - 1, as a pair.
  PlainButterflyPair<kConjugate>(in, a, quarter, q, Spread(mid1, MirrorOnce128(odd1)),
                                 Spread(mid3, MirrorTriple128(odd3)));
}

// The offsets (2g - 1, 2g) form one pair: the odd one interpolated from its
// neighbours, c (W^(t-1) + W^(t+1)) componentwise, the even one stored.
// Reads `in`, writes `a` (in may equal a).
template <bool kConjugate>
void FirstStage(const double* in, double* a, int n, const double* s) {
  const int q = n / 8;
  const int quarter = 2 * q;
  const __m128d c1 = _mm_set1_pd(s[2]);
  const __m128d c3 = _mm_set1_pd(s[3]);
  PlainButterflyUnit<Sse, kConjugate>(in, a, quarter);
  __m128d prev1 = _mm_set_pd(0.0, 1.0);
  __m128d prev3 = _mm_set_pd(0.0, 1.0);
  for (int g = 1; 2 * g <= q / 2 - 2; ++g) {
    const __m128d even1 = Load128(s + 4 * g);
    const __m128d even3 = NegateHigh128(Load128(s + 4 * g + 2));
    const __m128d odd1 = _mm_mul_pd(c1, _mm_add_pd(prev1, even1));
    const __m128d odd3 = _mm_mul_pd(c3, _mm_add_pd(prev3, even3));
    const PairTwiddle w1 = Spread(odd1, even1);
    const PairTwiddle w3 = Spread(odd3, even3);
    const int t = 2 * g - 1;
    PlainButterflyPair<kConjugate>(in, a, quarter, 2 * t, w1, w3);
    PlainButterflyPair<kConjugate>(in, a, quarter, 2 * (q - t - 1), MirrorOnce(w1),
                                   MirrorTriple(w3));
    prev1 = even1;
    prev3 = even3;
  }
  FirstStageMiddle<kConjugate>(in, a, quarter, q, s, prev1, prev3);
}

// FirstStage's items begin..end-1 (as FirstStageItems of fft_core.cpp): 0
// the offset 0, g the pair (2g - 1, 2g) and its mirror, n/32 the middle
// offsets; each item loads the twiddles of the group before its own.
template <bool kConjugate>
void FirstStageItems(const double* in, double* a, int n, const double* s, int begin, int end) {
  const int q = n / 8;
  const int quarter = 2 * q;
  const int groups = q / 4 - 1;
  const double r = s[1];
  const __m128d c1 = _mm_set1_pd(s[2]);
  const __m128d c3 = _mm_set1_pd(s[3]);
  auto previous1 = [&](int g) { return g == 1 ? _mm_set_pd(0.0, 1.0) : Load128(s + 4 * (g - 1)); };
  auto previous3 = [&](int g) {
    return g == 1 ? _mm_set_pd(0.0, 1.0) : NegateHigh128(Load128(s + 4 * (g - 1) + 2));
  };
  for (int item = begin; item < end; ++item) {
    if (item == 0) {
      PlainButterflyUnit<Sse, kConjugate>(in, a, quarter);
    } else if (item <= groups) {
      const int g = item;
      const __m128d even1 = Load128(s + 4 * g);
      const __m128d even3 = NegateHigh128(Load128(s + 4 * g + 2));
      const __m128d odd1 = _mm_mul_pd(c1, _mm_add_pd(previous1(g), even1));
      const __m128d odd3 = _mm_mul_pd(c3, _mm_add_pd(previous3(g), even3));
      const PairTwiddle w1 = Spread(odd1, even1);
      const PairTwiddle w3 = Spread(odd3, even3);
      const int t = 2 * g - 1;
      PlainButterflyPair<kConjugate>(in, a, quarter, 2 * t, w1, w3);
      PlainButterflyPair<kConjugate>(in, a, quarter, 2 * (q - t - 1), MirrorOnce(w1),
                                     MirrorTriple(w3));
    } else {
      const __m128d mid1 = _mm_set_pd(r, r);
      const __m128d mid3 = _mm_set_pd(r, -r);
      const Sse::Twiddle odd1 = Sse::Split(_mm_mul_pd(c1, _mm_add_pd(previous1(groups + 1), mid1)));
      const Sse::Twiddle odd3 = Sse::Split(_mm_mul_pd(c3, _mm_add_pd(previous3(groups + 1), mid3)));
      PlainButterfly<Sse, kConjugate>(in, a, quarter, q - 2, odd1, odd3);
      PlainButterfly<Sse, kConjugate>(in, a, quarter, q, Sse::Split(mid1), Sse::Split(mid3));
      PlainButterfly<Sse, kConjugate>(in, a, quarter, q + 2, Sse::MirrorOnce(odd1),
                                      Sse::MirrorTriple(odd3));
    }
  }
}
constexpr int SMALL_SPLIT_POINTS = 32;  // this size and twice it get unrolled split steps

struct AvxSteps {
  using Ops = Sse;
  static void PlainSplit(double* a, int points, const double* s) {
    if (points == SMALL_SPLIT_POINTS) {
      PlainSplitStep<SMALL_SPLIT_POINTS>(a, points, s);
    } else if (points == 2 * SMALL_SPLIT_POINTS) {
      PlainSplitStep<2 * SMALL_SPLIT_POINTS>(a, points, s);
    } else {
      PlainSplitStep<0>(a, points, s);
    }
  }
  static void ShiftedSplit(double* a, int points, const double* s) {
    if (points == SMALL_SPLIT_POINTS) {
      ShiftedSplitStep<SMALL_SPLIT_POINTS>(a, points, s);
    } else if (points == 2 * SMALL_SPLIT_POINTS) {
      ShiftedSplitStep<2 * SMALL_SPLIT_POINTS>(a, points, s);
    } else {
      ShiftedSplitStep<0>(a, points, s);
    }
  }
  template <bool kConjugate>
  static void First(const double* in, double* a, int n, const double* s) {
    FirstStage<kConjugate>(in, a, n, s);
  }
};

// ---- The fused passes of the real plans, two bin pairs per register ----

inline Pair Join(__m128d low, __m128d high) {
  return _mm256_insertf128_pd(_mm256_castpd128_pd256(low), high, 1);
}
inline Pair SwapHalves(Pair v) { return _mm256_permute2f128_pd(v, v, 1); }
inline Pair Conj(Pair v) { return _mm256_xor_pd(v, NegateImag()); }
// a - conj(b) by addsub: (a.re - b.re, a.im + b.im), the sum being the very
// difference with the negated part (x - (-y) is x + y), without the negation.
inline Pair SubConj(Pair a, Pair b) { return _mm256_addsub_pd(a, b); }

// (p[0], p[0], p[1], p[1]) from two duplicating loads: one shuffle.
inline __m256d LoadDuplicated(const double* p) {
  return _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loaddup_pd(p)), _mm_loaddup_pd(p + 1), 1);
}
// (p[1], p[1], p[0], p[0]).
inline __m256d LoadDuplicatedReversed(const double* p) {
  return _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loaddup_pd(p + 1)), _mm_loaddup_pd(p), 1);
}

// The factors alpha = 0.5 - c[C - u] and beta = c[u] (negated if
// kNegateBeta) of the bins u and u + 1, one per complex value.
template <bool kNegateBeta>
inline PairTwiddle FactorsOf(const double* c, int cosine_count, int u) {
  const __m256d alpha =
      _mm256_sub_pd(_mm256_set1_pd(0.5), LoadDuplicatedReversed(c + cosine_count - u - 1));
  const __m256d beta = LoadDuplicated(c + u);
  return {alpha, kNegateBeta ? _mm256_xor_pd(beta, NegateAll()) : beta};
}

// GatheredPostPairs of fft_core_impl.h with two bins per register: lane 0
// holds bin t and its partner, lane 1 bin t + 1 and its partner.
struct AvxPostPairs {
  using Generic = GatheredPostPairs<Sse>;
  static void One(const double* a_in, const double* b_in, double* to_a, double* to_b,
                  const double* beta, const double* alpha_from) {
    Generic::One(a_in, b_in, to_a, to_b, beta, alpha_from);
  }
  static void Copy(const double* src, double* dst) { Generic::Copy(src, dst); }
  static void Two(const double* a0, const double* a1, const double* b0, const double* b1,
                  double* to_a, double* to_b, const double* beta, const double* alpha_from) {
    // alpha_from[1] = c[C - t] belongs to bin t, alpha_from[0] to bin t + 1.
    const __m256d alpha = _mm256_sub_pd(_mm256_set1_pd(0.5), LoadDuplicatedReversed(alpha_from));
    const PairTwiddle w = {alpha, LoadDuplicated(beta)};
    const Pair a = Join(Load128(a0), Load128(a1));
    const Pair b = Join(Load128(b0), Load128(b1));
    const Pair e = Mul(SubConj(a, b), w);
    Store(to_a, Sub(a, e));
    Store(to_b, SwapHalves(Add(b, Conj(e))));
  }
};

// The real step's pairs j and j + 2 in one register with the factors w,
// read from `in` and written to `work` (in may equal work).
inline void RealStepPairsBy(const double* in, double* work, int j, int n, PairTwiddle w) {
  const int k = n - j;
  const Pair a = Load(in + j);
  const Pair b = SwapHalves(Load(in + k - 2));
  const Pair e = Mul(SubConj(a, b), w);
  Store(work + j, Sub(a, e));
  Store(work + k - 2, SwapHalves(Add(b, Conj(e))));
}

// The same with the factors of FactorsOf: kBackward picks the pre-step's,
// otherwise the post-step's.
template <bool kBackward>
inline void RealStepPairs(const double* in, double* work, int j, int n, const double* c,
                          int cosine_count) {
  RealStepPairsBy(in, work, j, n, FactorsOf<kBackward>(c, cosine_count, j / 2));
}

// PackedPrePairs with the pairs j and j + 2 in one register.
struct AvxPrePairs {
  using Generic = PackedPrePairs<Sse>;
  static void One(const double* in, double* work, int j, int n, const double* c, int cosine_count) {
    Generic::One(in, work, j, n, c, cosine_count);
  }
  static void Copy(const double* in, double* work) { Generic::Copy(in, work); }
  static void Two(const double* in, double* work, int j, int n, const double* c, int cosine_count) {
    RealStepPairs<true>(in, work, j, n, c, cosine_count);
  }
};

// The forward post-step pairs j and j + 2 in one register, in place: the
// arithmetic of RealStepWith<O, false>.
inline void ForwardPostPairs(double* work, int j, int n, const double* c, int cosine_count) {
  RealStepPairs<false>(work, work, j, n, c, cosine_count);
}

inline void ForwardPostPair(double* work, int j, int n, const double* c, int cosine_count) {
  const int k = n - j;
  const int u = j / 2;
  const double alpha = 0.5 - c[cosine_count - u];
  const Sse::Value a = Sse::Load(work + j);
  const Sse::Value b = Sse::Load(work + k);
  const Sse::Value e = Sse::Mul(Sse::Sub(a, Sse::Conj(b)), Sse::MakeTwiddle(alpha, c[u]));
  Sse::Store(work + j, Sse::Sub(a, e));
  Sse::Store(work + k, Sse::Add(b, Sse::Conj(e)));
}

// Two independent complex values per register, lane 0 and lane 1, each
// treated exactly as Sse3Ops treats its one: the kernels run on two
// blocks at once with the same bits per block.
struct DualOps {
  using Value = __m256d;
  struct Twiddle {
    __m256d re;  // the real part in every lane
    __m256d im;  // the imaginary part in every lane
  };
  static Value Add(Value a, Value b) { return _mm256_add_pd(a, b); }
  static Value Sub(Value a, Value b) { return _mm256_sub_pd(a, b); }
  static Value MulI(Value a) { return fft_core_avx::MulI(a); }
  static Value AddI(Value a, Value b) { return _mm256_add_pd(a, MulI(b)); }
  static Value SubI(Value a, Value b) { return _mm256_sub_pd(a, MulI(b)); }
  static Value Conj(Value a) { return _mm256_xor_pd(a, NegateImag()); }
  static Value Scale(Value a, double s) { return _mm256_mul_pd(a, _mm256_set1_pd(s)); }
  static Twiddle MakeTwiddle(double re, double im) {
    return {_mm256_set1_pd(re), _mm256_set1_pd(im)};
  }
  static Value Mul(Value a, Twiddle w) { return fft_core_avx::Mul(a, PairTwiddle{w.re, w.im}); }
  static Value Rot45(Value a, double r) {
    return _mm256_mul_pd(_mm256_addsub_pd(a, _mm256_permute_pd(a, 0x5)), _mm256_set1_pd(r));
  }
};

// FinishKernelsInto with blocks k and k + count/2 in the two lanes. Their
// outputs land on neighbouring natural-order points (rev(k) is even and
// rev(k + count/2) = rev(k) + 1), so one 256-bit store writes both. The kinds
// of the two blocks agree except for the last pair, which runs a block at a
// time.
template <bool kConjugate, bool kScale, int kPoints>
void FinishKernelsDual(const double* a, double* dst, int n, const Tables& tables, double scale) {
  constexpr const int* rev = kPoints == 8 ? REVERSE_3_BITS : REVERSE_4_BITS;
  const double* t8 = tables.SubTable(KERNEL8_TABLE_DOUBLES);
  const double* t32 = kPoints == 16 ? tables.SubTable(KERNEL16_SHIFTED_TABLE_DOUBLES) : nullptr;
  const int count = n / (2 * kPoints);
  const int half = count / 2;
  const int second_half = n / 2;       // doubles from block k to block k + count/2
  const ptrdiff_t stride = 2 * count;  // doubles between a kernel's natural-order outputs
  // Blocks k and k + count/2 differ only in their top base-4 digit, so their
  // kinds agree except where every lower digit is 3: the last pair, k =
  // count/2 - 1 (shifted, with a plain partner).
  int reversed = 0;
  // A stepped pointer of its own for each block keeps every load at a fixed
  // offset from a base register.
  const double* first = a;
  const double* second = a + second_half;
  for (int k = 0; k < half - 1; ++k, first += 2 * kPoints, second += 2 * kPoints) {
    __m256d z[kPoints];
#pragma GCC unroll 16
    for (int i = 0; i < kPoints; ++i) z[i] = Join(Load128(first + 2 * i), Load128(second + 2 * i));
    RegisterKernels<DualOps, kPoints>::Run(z, KindOfBlock(k, count), t8, t32);
    // Natural-order point j comes from kernel output rev(j); stepping a
    // pointer keeps the address arithmetic to one addition per store.
    double* out = dst + 2 * reversed;
#pragma GCC unroll 16
    for (int j = 0; j < kPoints; ++j) {
      Store(out, ConjugateScaled<DualOps, kConjugate, kScale>(z[rev[j]], scale));
      out += stride;
    }
    reversed = NextReversed(reversed, count);
  }
  const int last = half - 1;
  assert(KindOfBlock(last, count) == SHIFTED_BLOCK && KindOfBlock(count - 1, count) == PLAIN_BLOCK);
  FinishBlockInto<Sse, kConjugate, kScale, kPoints>(a + 2 * kPoints * last, dst, SHIFTED_BLOCK,
                                                    count, reversed, t8, t32, scale);
  FinishBlockInto<Sse, kConjugate, kScale, kPoints>(
      a + 2 * kPoints * last + second_half, dst, PLAIN_BLOCK, count, reversed + 1, t8, t32, scale);
}

struct AvxFinish {
  template <bool kConjugate, bool kScale, int kPoints>
  static void Finish(const double* a, double* dst, int n, const Tables& tables, double scale) {
    FinishKernelsDual<kConjugate, kScale, kPoints>(a, dst, n, tables, scale);
  }
};

// ---- Factors stored spread ----
//
// The loops of the first stage and of the split steps spend about as many
// shuffles on building their factors (duplicating the parts, mirroring,
// negating) as on their butterflies. For the cores that store into natural
// order, a plan keeps those factors in a table of its own, as the loops use
// them, one 256-bit value after another, and the loops only load them.
// BuildSpreadFactors fills the table with the very functions that build the
// factors in the loops above, so the values are the same bits.
//
// Layout for a core of n doubles: the first stage's section, 2 factor pairs
// per group g = 1 .. n/32 - 1 (w1 and w3 of offsets 2g - 1 and 2g; the loop
// mirrors them itself, which halves the largest section, the one that
// competes with the data for the cache); then for each level of split steps,
// largest blocks first, a plain section, 4 pairs per loop turn (w1, w3 and
// their mirrors), and a shifted section, 8 pairs per loop turn (4 for
// offsets t, t + 1, 4 for the mirrored pair).

constexpr int PAIR_DOUBLES = 8;  // a PairTwiddle: re and im, four doubles each

inline int FirstStageGroups(int n) { return n / 32 - 1; }
inline int SplitTurns(int points) { return points / 16 - 1; }  // t = 1, 3, .., points/8 - 3
inline int FirstSectionDoubles(int n) { return 2 * PAIR_DOUBLES * FirstStageGroups(n); }
inline int LevelDoubles(int points) { return 12 * PAIR_DOUBLES * SplitTurns(points); }
inline int KernelDoublesFor(int n) { return KernelPointsFor(n) == 16 ? 32 : 16; }

inline void StorePair(double* f, PairTwiddle w) {
  _mm256_storeu_pd(f, w.re);
  _mm256_storeu_pd(f + 4, w.im);
}
inline PairTwiddle LoadSpread(const double* f) {
  return {_mm256_loadu_pd(f), _mm256_loadu_pd(f + 4)};
}

// FirstStage's groups g = 1 .. n/32 - 1: the factors of the pair (2g - 1, 2g),
// as FirstStage computes them.
void BuildFirstStageFactors(int n, const double* s, double* f) {
  const __m128d c1 = _mm_set1_pd(s[2]);
  const __m128d c3 = _mm_set1_pd(s[3]);
  __m128d prev1 = _mm_set_pd(0.0, 1.0);
  __m128d prev3 = _mm_set_pd(0.0, 1.0);
  for (int g = 1; g <= FirstStageGroups(n); ++g, f += 2 * PAIR_DOUBLES) {
    const __m128d even1 = Load128(s + 4 * g);
    const __m128d even3 = NegateHigh128(Load128(s + 4 * g + 2));
    const __m128d odd1 = _mm_mul_pd(c1, _mm_add_pd(prev1, even1));
    const __m128d odd3 = _mm_mul_pd(c3, _mm_add_pd(prev3, even3));
    const PairTwiddle w1 = Spread(odd1, even1);
    const PairTwiddle w3 = Spread(odd3, even3);
    StorePair(f, w1);
    StorePair(f + PAIR_DOUBLES, w3);
    prev1 = even1;
    prev3 = even3;
  }
}

// The loop turns of PlainSplitStep and ShiftedSplitStep on blocks of
// `points` points, from their sub-tables `plain` and `shifted`.
void BuildSplitFactors(int points, const double* plain, const double* shifted, double* f) {
  const int q = points / 4;
  for (int t = 1; t <= q / 2 - 3; t += 2, f += 4 * PAIR_DOUBLES) {
    const PairTwiddle w1 = OnceOfGroups(plain, t);
    const PairTwiddle w3 = TripleOfGroups(plain, t);
    StorePair(f, w1);
    StorePair(f + PAIR_DOUBLES, w3);
    StorePair(f + 2 * PAIR_DOUBLES, MirrorOnce(w1));
    StorePair(f + 3 * PAIR_DOUBLES, MirrorTriple(w3));
  }
  for (int t = 1; t <= q / 2 - 3; t += 2) {
    const int pairs[2] = {t, q - t - 1};
    for (int pair : pairs) {
      PairTwiddle e[4];
      ShiftedPairFactors(q, pair, shifted, e);
      for (const PairTwiddle& w : e) {
        StorePair(f, w);
        f += PAIR_DOUBLES;
      }
    }
  }
}

// FirstStage with the loop's factors from the first stage's section f.
template <bool kConjugate>
void FirstStageSpread(const double* in, double* a, int n, const double* s, const double* f) {
  const int q = n / 8;
  const int quarter = 2 * q;
  const int groups = FirstStageGroups(n);
  PlainButterflyUnit<Sse, kConjugate>(in, a, quarter);
  for (int g = 1; g <= groups; ++g, f += 2 * PAIR_DOUBLES) {
    const int t = 2 * g - 1;
    const PairTwiddle w1 = LoadSpread(f), w3 = LoadSpread(f + PAIR_DOUBLES);
    PlainButterflyPair<kConjugate>(in, a, quarter, 2 * t, w1, w3);
    PlainButterflyPair<kConjugate>(in, a, quarter, 2 * (q - t - 1), MirrorOnce(w1),
                                   MirrorTriple(w3));
  }
  // The last group's factors are the neighbours of q/2 - 1.
  FirstStageMiddle<kConjugate>(in, a, quarter, q, s, Load128(s + 4 * groups),
                               NegateHigh128(Load128(s + 4 * groups + 2)));
}

// PlainSplitStep with the loop's factors from the plain section f.
template <int kPoints>
void PlainSplitStepSpread(double* a, int points, const double* s, const double* f) {
  const int q = (kPoints > 0 ? kPoints : points) / 4;
  const int quarter = 2 * q;
  PlainButterflyUnit<Sse, false>(a, a, quarter);
  for (int t = 1; t <= q / 2 - 3; t += 2, f += 4 * PAIR_DOUBLES) {
    PlainButterflyPair<false>(a, a, quarter, 2 * t, LoadSpread(f), LoadSpread(f + PAIR_DOUBLES));
    PlainButterflyPair<false>(a, a, quarter, 2 * (q - t - 1), LoadSpread(f + 2 * PAIR_DOUBLES),
                              LoadSpread(f + 3 * PAIR_DOUBLES));
  }
  PlainSplitMiddle(a, quarter, q, s);
}

FFT_CORE_ALWAYS_INLINE void ShiftedPairSpread(double* a, int quarter, int t, const double* f) {
  ShiftedButterflyPair(a, quarter, 2 * t, LoadSpread(f), LoadSpread(f + PAIR_DOUBLES),
                       LoadSpread(f + 2 * PAIR_DOUBLES), LoadSpread(f + 3 * PAIR_DOUBLES));
}

// ShiftedSplitStep with the loop's factors from the shifted section f.
template <int kPoints>
void ShiftedSplitStepSpread(double* a, int points, const double* s, const double* f) {
  const int q = (kPoints > 0 ? kPoints : points) / 4;
  const int quarter = 2 * q;
  ShiftedButterflyUnit<Sse>(a, quarter, s[1]);
  for (int t = 1; t <= q / 2 - 3; t += 2, f += 8 * PAIR_DOUBLES) {
    ShiftedPairSpread(a, quarter, t, f);
    ShiftedPairSpread(a, quarter, q - t - 1, f + 4 * PAIR_DOUBLES);
  }
  ShiftedSplitMiddle(a, quarter, q, s);
}

// One level of split steps on `count` blocks of `size` doubles (kPoints > 0
// fixes their points at compile time, as in AvxSteps), with the level's
// plain and shifted sections. Of every four blocks the first three are
// plain, shifted and plain; the kind of the fourth is set by the digits
// above (KindOfBlock).
template <int kPoints>
void SplitLevelSpread(double* a, int count, int size, const Tables& tables, const double* plain,
                      const double* shifted) {
  const int points = size / 2;
  const double* plain_table = tables.SubTable(4 * points);
  const double* shifted_table = tables.SubTable(8 * points);
  for (int k = 0; k < count; k += 4) {
    double* b = a + k * size;
    PlainSplitStepSpread<kPoints>(b, points, plain_table, plain);
    ShiftedSplitStepSpread<kPoints>(b + size, points, shifted_table, shifted);
    PlainSplitStepSpread<kPoints>(b + 2 * size, points, plain_table, plain);
    if (KindOfBlock(k + 3, count) == PLAIN_BLOCK) {
      PlainSplitStepSpread<kPoints>(b + 3 * size, points, plain_table, plain);
    } else {
      ShiftedSplitStepSpread<kPoints>(b + 3 * size, points, shifted_table, shifted);
    }
  }
}

// SplitStagesBreadthFirst with every level's factors from its sections,
// which start at f.
void SplitStagesSpread(double* a, int n, int kernel_doubles, const Tables& tables,
                       const double* f) {
  for (int size = n / 4; size > kernel_doubles; size /= 4) {
    const int count = n / size;
    const int points = size / 2;
    const double* plain = f;
    const double* shifted = f + 4 * PAIR_DOUBLES * SplitTurns(points);
    if (points == SMALL_SPLIT_POINTS) {
      SplitLevelSpread<SMALL_SPLIT_POINTS>(a, count, size, tables, plain, shifted);
    } else if (points == 2 * SMALL_SPLIT_POINTS) {
      SplitLevelSpread<2 * SMALL_SPLIT_POINTS>(a, count, size, tables, plain, shifted);
    } else {
      SplitLevelSpread<0>(a, count, size, tables, plain, shifted);
    }
    f += LevelDoubles(points);
  }
}

// CoreIntoWith<AvxSteps, AvxFinish> with the factors from `spread`.
template <bool kBackward, bool kScale>
void CoreIntoSpread(int n, const double* src, double* work, double* dst, int twiddle_count,
                    const double* twiddle_table, const double* spread, double scale) {
  assert(n > SMALL_CORE_MAX_DOUBLES && (n & (n - 1)) == 0);
  assert(twiddle_count >= n / 4);
  const Tables tables{twiddle_count, twiddle_table};
  FirstStageSpread<kBackward>(src, work, n, tables.SubTable(n), spread);
  const int kernel_doubles = KernelDoublesFor(n);
  SplitStagesSpread(work, n, kernel_doubles, tables, spread + FirstSectionDoubles(n));
  if (kernel_doubles == 32) {
    AvxFinish::Finish<kBackward, kScale, 16>(work, dst, n, tables, scale);
  } else {
    AvxFinish::Finish<kBackward, kScale, 8>(work, dst, n, tables, scale);
  }
}

// The real steps' factors the same way: alpha and beta of the bins u, u + 1
// (FactorsOf<false>) for each turn of the two-pair loop, u = 1, 3, ..; the
// pre-step negates beta itself, so one table serves both directions.
inline int RealStepTurns(int n) { return n / 8 - 1; }  // pairs j = 2, 6, .. with j + 2 < n/2

void BuildRealStepFactors(int n, const double* c, int cosine_count, double* f) {
  for (int i = 0; i < RealStepTurns(n); ++i, f += PAIR_DOUBLES) {
    StorePair(f, FactorsOf<false>(c, cosine_count, 2 * i + 1));
  }
}

// RealForwardPostStepAvx with the pair loop's factors from f.
void ForwardPostStepSpread(int n, double* work, int cosine_count, const double* c,
                           const double* f) {
  const int half = n / 2;
  int j = 2;
  for (; j + 2 < half; j += 4, f += PAIR_DOUBLES) RealStepPairsBy(work, work, j, n, LoadSpread(f));
  if (j < half) ForwardPostPair(work, j, n, c, cosine_count);
}

// PackBackwardPreStepWith<AvxPrePairs> with the pair loop's factors from f.
void PackBackwardPreStepSpread(int n, const double* in, double* work, int cosine_count,
                               const double* c, const double* f) {
  using Generic = PackedPrePairs<Sse>;
  assert(n >= 8 && cosine_count == n / 4);
  const int half = n / 2;
  const double first = in[0];
  const double t = (first - in[n]) * 0.5;  // in[n] is the real part of bin n/2
  work[1] = t;
  work[0] = first - t;
  int j = 2;
  for (; j + 2 < half; j += 4, f += PAIR_DOUBLES) {
    const PairTwiddle w = LoadSpread(f);
    RealStepPairsBy(in, work, j, n, {w.re, _mm256_xor_pd(w.im, NegateAll())});
  }
  if (j < half) Generic::One(in, work, j, n, c, cosine_count);
  Generic::Copy(in + half, work + half);  // bin n/4 is left as it is by the step
}

}  // namespace
}  // namespace fft_core_avx

int AvxRealStepFactorDoubles(int n) {
  return fft_core_avx::PAIR_DOUBLES * fft_core_avx::RealStepTurns(n);
}

void BuildAvxRealStepFactors(int n, int cosine_count, const double* cosine_table, double* spread) {
  assert(n >= 16 && cosine_count == n / 4);
  fft_core_avx::BuildRealStepFactors(n, cosine_table, cosine_count, spread);
}

int AvxSpreadFactorDoubles(int n) {
  using namespace fft_core_avx;
  int doubles = FirstSectionDoubles(n);
  for (int size = n / 4; size > KernelDoublesFor(n); size /= 4) doubles += LevelDoubles(size / 2);
  return doubles;
}

void BuildAvxSpreadFactors(int n, int twiddle_count, const double* twiddle_table, double* spread) {
  using namespace fft_core_avx;
  assert(n > SMALL_CORE_MAX_DOUBLES && twiddle_count >= n / 4);
  const Tables tables{twiddle_count, twiddle_table};
  BuildFirstStageFactors(n, tables.SubTable(n), spread);
  double* f = spread + FirstSectionDoubles(n);
  for (int size = n / 4; size > KernelDoublesFor(n); size /= 4) {
    const int points = size / 2;
    BuildSplitFactors(points, tables.SubTable(4 * points), tables.SubTable(8 * points), f);
    f += LevelDoubles(points);
  }
}

void ForwardCoreIntoAvx(int n, const double* src, double* work, double* dst, int twiddle_count,
                        const double* twiddle_table, const double* spread) {
  using fft_core_avx::AvxFinish;
  using fft_core_avx::AvxSteps;
  if (spread != nullptr) {
    fft_core_avx::CoreIntoSpread<false, false>(n, src, work, dst, twiddle_count, twiddle_table,
                                               spread, 1.0);
    return;
  }
  fft_core_avx::CoreIntoWith<AvxSteps, AvxFinish, false, false>(n, src, work, dst, twiddle_count,
                                                                twiddle_table, 1.0);
}

void BackwardCoreIntoAvx(int n, const double* src, double* work, double* dst, int twiddle_count,
                         const double* twiddle_table, const double* spread, double scale) {
  using fft_core_avx::AvxFinish;
  using fft_core_avx::AvxSteps;
  if (spread != nullptr) {
    if (scale == 1.0) {
      fft_core_avx::CoreIntoSpread<true, false>(n, src, work, dst, twiddle_count, twiddle_table,
                                                spread, 1.0);
    } else {
      fft_core_avx::CoreIntoSpread<true, true>(n, src, work, dst, twiddle_count, twiddle_table,
                                               spread, scale);
    }
    return;
  }
  if (scale == 1.0) {
    fft_core_avx::CoreIntoWith<AvxSteps, AvxFinish, true, false>(n, src, work, dst, twiddle_count,
                                                                 twiddle_table, 1.0);
  } else {
    fft_core_avx::CoreIntoWith<AvxSteps, AvxFinish, true, true>(n, src, work, dst, twiddle_count,
                                                                twiddle_table, scale);
  }
}

void RealForwardPostStepAvx(int n, double* work, int cosine_count, const double* cosine_table,
                            const double* spread) {
  assert(n >= 8 && cosine_count == n / 4);
  if (spread != nullptr) {
    fft_core_avx::ForwardPostStepSpread(n, work, cosine_count, cosine_table, spread);
    return;
  }
  const int half = n / 2;
  int j = 2;
  for (; j + 2 < half; j += 4) {
    fft_core_avx::ForwardPostPairs(work, j, n, cosine_table, cosine_count);
  }
  if (j < half) fft_core_avx::ForwardPostPair(work, j, n, cosine_table, cosine_count);
}

void ForwardCoreAvx(int n, const double* src, double* data, const int32_t* index_table,
                    int twiddle_count, const double* twiddle_table, bool reorder) {
  using fft_core_avx::AvxSteps;
  if (reorder) {
    fft_core_avx::ForwardCoreFromWith<AvxSteps, true>(n, src, data, index_table, twiddle_count,
                                                      twiddle_table);
  } else {
    fft_core_avx::ForwardCoreFromWith<AvxSteps, false>(n, src, data, index_table, twiddle_count,
                                                       twiddle_table);
  }
}

void BackwardCoreAvx(int n, const double* src, double* data, const int32_t* index_table,
                     int twiddle_count, const double* twiddle_table, bool reorder) {
  using fft_core_avx::AvxSteps;
  if (reorder) {
    fft_core_avx::BackwardCoreFromWith<AvxSteps, true>(n, src, data, index_table, twiddle_count,
                                                       twiddle_table);
  } else {
    fft_core_avx::BackwardCoreFromWith<AvxSteps, false>(n, src, data, index_table, twiddle_count,
                                                        twiddle_table);
  }
}

void GatherRealForwardPostStepAvx(int n, const int32_t* index_table, const double* src, double* dst,
                                  int cosine_count, const double* cosine_table) {
  fft_core_avx::GatherForwardPostStepWith<fft_core_avx::AvxPostPairs>(n, index_table, src, dst,
                                                                      cosine_count, cosine_table);
}

void PackRealBackwardPreStepAvx(int n, const double* in, double* work, int cosine_count,
                                const double* cosine_table, const double* spread) {
  if (spread != nullptr) {
    fft_core_avx::PackBackwardPreStepSpread(n, in, work, cosine_count, cosine_table, spread);
    return;
  }
  fft_core_avx::PackBackwardPreStepWith<fft_core_avx::AvxPrePairs>(n, in, work, cosine_count,
                                                                   cosine_table);
}

void CoreFirstStageRangeAvx(bool backward, int n, const double* src, double* data, int begin,
                            int end, int twiddle_count, const double* twiddle_table) {
  const fft_core_avx::Tables tables{twiddle_count, twiddle_table};
  if (backward) {
    fft_core_avx::FirstStageItems<true>(src, data, n, tables.SubTable(n), begin, end);
  } else {
    fft_core_avx::FirstStageItems<false>(src, data, n, tables.SubTable(n), begin, end);
  }
}

void CoreSplitBlockAvx(bool shifted, double* block, int doubles, int twiddle_count,
                       const double* twiddle_table) {
  const fft_core_avx::Tables tables{twiddle_count, twiddle_table};
  fft_core_avx::SplitStep<fft_core_avx::AvxSteps>(
      shifted ? fft_core_avx::SHIFTED_BLOCK : fft_core_avx::PLAIN_BLOCK, block, doubles, tables);
}

void CoreFinishLeafBlockAvx(bool shifted, double* block, int doubles, int twiddle_count,
                            const double* twiddle_table) {
  const fft_core_avx::Tables tables{twiddle_count, twiddle_table};
  fft_core_avx::ProcessLeafBlock<fft_core_avx::AvxSteps>(
      block, doubles, shifted ? fft_core_avx::SHIFTED_BLOCK : fft_core_avx::PLAIN_BLOCK, tables);
}

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

bool AvxCoreAvailable() { return __builtin_cpu_supports("avx"); }

#else

bool AvxCoreAvailable() { return false; }

void ForwardCoreAvx(int, const double*, double*, const int32_t*, int, const double*, bool) {
  assert(false);
}
void BackwardCoreAvx(int, const double*, double*, const int32_t*, int, const double*, bool) {
  assert(false);
}
void GatherRealForwardPostStepAvx(int, const int32_t*, const double*, double*, int, const double*) {
  assert(false);
}
void PackRealBackwardPreStepAvx(int, const double*, double*, int, const double*, const double*) {
  assert(false);
}
int AvxRealStepFactorDoubles(int) { return 0; }
void BuildAvxRealStepFactors(int, int, const double*, double*) { assert(false); }
void CoreFirstStageRangeAvx(bool, int, const double*, double*, int, int, int, const double*) {
  assert(false);
}
void CoreSplitBlockAvx(bool, double*, int, int, const double*) { assert(false); }
void CoreFinishLeafBlockAvx(bool, double*, int, int, const double*) { assert(false); }
int AvxSpreadFactorDoubles(int) { return 0; }
void BuildAvxSpreadFactors(int, int, const double*, double*) { assert(false); }
void ForwardCoreIntoAvx(int, const double*, double*, double*, int, const double*, const double*) {
  assert(false);
}
void BackwardCoreIntoAvx(int, const double*, double*, double*, int, const double*, const double*,
                         double) {
  assert(false);
}
void RealForwardPostStepAvx(int, double*, int, const double*, const double*) { assert(false); }

#endif
