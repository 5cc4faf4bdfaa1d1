// The complex FFT core as templates over the complex primitives of
// fft/complex_ops.h. fft_core.cpp runs them with the fast primitives; the
// tests also run them with the scalar ones to show that both agree bit for bit.
//
// Vocabulary. A block of P points is "plain" when it must end up holding its
// own transform B[k] = sum_j b[j] exp(+2 pi i j k / P), and "shifted" when it
// must hold the transform after a half-bin rotation,
// B'[k] = sum_j b[j] exp(+i pi j / P) exp(+2 pi i j k / P). A split step turns a
// block into four quarter blocks whose transforms, read in bit-reversed order,
// make up the block's transform in bit-reversed order: a plain block splits
// into plain, shifted, plain, plain; a shifted one into plain, shifted, plain,
// shifted. The fixed kernels finish 8- and 16-point blocks outright.
//
// Sub-tables: the one serving a block of L doubles starts at K - L/4. A plain
// split of P points reads the sub-table at K - P (its groups hold W^t and
// W^3t), a shifted split the one at K - 2P (its groups hold the half-bin
// rotations).
//
// A translation unit includes this header once. FFT_CORE_IMPL_NAMESPACE names
// the namespace the templates land in (default fft_core_detail), so that a
// unit compiled for another instruction set keeps its instantiations apart.

#include <cassert>
#include <cstddef>
#include <cstdint>

#include "fft/complex_ops.h"

#ifndef FFT_CORE_IMPL_NAMESPACE
#define FFT_CORE_IMPL_NAMESPACE fft_core_detail
#endif

namespace FFT_CORE_IMPL_NAMESPACE {

constexpr int QUARTER_KERNEL_MAX_DOUBLES = 128;      // first-stage quarters are kernels up to here
constexpr int LEAF_MAX_DOUBLES = 512;                // a leaf block of 4 KB stays in cache
constexpr int LEAF_SIXTEEN_POINT_DOUBLES = 512;      // leaves of this size end in 16-point kernels
constexpr int SPLIT_MIN_DOUBLES = 128;               // smaller blocks are finished by kernels
constexpr int KERNEL8_TABLE_DOUBLES = 32;            // sub-table at K - 8: r, cos(pi/8), sin(pi/8)
constexpr int KERNEL16_SHIFTED_TABLE_DOUBLES = 128;  // sub-table at K - 32: pi/16 and pi/8
constexpr int SMALL_CORE_MAX_DOUBLES = 32;           // up to here: fixed butterflies and reorders

enum BlockKind { PLAIN_BLOCK, SHIFTED_BLOCK };

struct Tables {
  int count;            // K
  const double* table;  // twiddle section
  const double* SubTable(int doubles) const { return table + count - doubles / 4; }
};

// ---- Split-step butterflies on memory: point t of each quarter of a block ----

template <class O, bool kConjugate>
inline typename O::Value LoadPoint(const double* p) {
  return kConjugate ? O::LoadConj(p) : O::Load(p);
}

// The plain butterflies read their four points from `in` and write them to the
// same offsets of `out`; in == out is the in-place step. The first stage runs
// them out of place, which folds the copy of a plan's input into it.
template <class O, bool kConjugate>
inline void PlainButterflyUnit(const double* in, double* out, int quarter) {
  using V = typename O::Value;
  const V z0 = LoadPoint<O, kConjugate>(in), z1 = LoadPoint<O, kConjugate>(in + quarter);
  const V z2 = LoadPoint<O, kConjugate>(in + 2 * quarter);
  const V z3 = LoadPoint<O, kConjugate>(in + 3 * quarter);
  const V u = O::Add(z0, z2), v = O::Add(z1, z3), p = O::Sub(z0, z2), q = O::Sub(z1, z3);
  O::Store(out, O::Add(u, v));
  O::Store(out + quarter, O::Sub(u, v));
  O::Store(out + 2 * quarter, O::AddI(p, q));
  O::Store(out + 3 * quarter, O::SubI(p, q));
}

template <class O, bool kConjugate>
inline void PlainButterfly(const double* in, double* out, int quarter, int t2,
                           typename O::Twiddle w1, typename O::Twiddle w3) {
  using V = typename O::Value;
  const double* i0 = in + t2;
  double* o0 = out + t2;
  const V z0 = LoadPoint<O, kConjugate>(i0), z1 = LoadPoint<O, kConjugate>(i0 + quarter);
  const V z2 = LoadPoint<O, kConjugate>(i0 + 2 * quarter);
  const V z3 = LoadPoint<O, kConjugate>(i0 + 3 * quarter);
  const V u = O::Add(z0, z2), v = O::Add(z1, z3), p = O::Sub(z0, z2), q = O::Sub(z1, z3);
  O::Store(o0, O::Add(u, v));
  O::Store(o0 + quarter, O::Sub(u, v));
  O::Store(o0 + 2 * quarter, O::Mul(O::AddI(p, q), w1));
  O::Store(o0 + 3 * quarter, O::Mul(O::SubI(p, q), w3));
}

template <class O>
inline void ShiftedButterfly(double* a, int quarter, int t2, typename O::Twiddle e0,
                             typename O::Twiddle e1, typename O::Twiddle e2,
                             typename O::Twiddle e3) {
  using V = typename O::Value;
  double* p0 = a + t2;
  double* p1 = p0 + quarter;
  double* p2 = p1 + quarter;
  double* p3 = p2 + quarter;
  const V z0 = O::Load(p0), z1 = O::Load(p1), z2 = O::Load(p2), z3 = O::Load(p3);
  const V y0 = O::Mul(O::AddI(z0, z2), e0);
  const V y1 = O::Mul(O::SubI(z0, z2), e1);
  const V y2 = O::Mul(O::AddI(z1, z3), e2);
  const V y3 = O::Mul(O::SubI(z1, z3), e3);
  O::Store(p0, O::Add(y0, y2));
  O::Store(p1, O::Sub(y0, y2));
  O::Store(p2, O::Add(y1, y3));
  O::Store(p3, O::Sub(y1, y3));
}

// Offset 0 of a shifted block: rotations 1, 1, (r, r), (-r, r).
template <class O>
inline void ShiftedButterflyUnit(double* a, int quarter, double r) {
  using V = typename O::Value;
  double* p0 = a;
  double* p1 = p0 + quarter;
  double* p2 = p1 + quarter;
  double* p3 = p2 + quarter;
  const V z0 = O::Load(p0), z1 = O::Load(p1), z2 = O::Load(p2), z3 = O::Load(p3);
  const V y0 = O::AddI(z0, z2);
  const V y1 = O::SubI(z0, z2);
  const V y2 = O::Mul(O::AddI(z1, z3), O::MakeTwiddle(r, r));
  const V y3 = O::Mul(O::SubI(z1, z3), O::MakeTwiddle(-r, r));
  O::Store(p0, O::Add(y0, y2));
  O::Store(p1, O::Sub(y0, y2));
  O::Store(p2, O::Add(y1, y3));
  O::Store(p3, O::Sub(y1, y3));
}

// ---- Split steps ----

// Plain block of `points` points at `a`; `s` is the sub-table at K - points.
template <class O>
void PlainSplitStep(double* a, int points, const double* s) {
  using W = typename O::Twiddle;
  const int q = points / 4;
  const int quarter = 2 * q;
  const double r = s[1];
  PlainButterflyUnit<O, false>(a, a, quarter);
  for (int t = 1; t < q / 2; ++t) {
    const W w1 = O::LoadTwiddle(s + 4 * t);
    const W w3 = O::LoadTwiddleNegatedIm(s + 4 * t + 2);
    PlainButterfly<O, false>(a, a, quarter, 2 * t, w1, w3);
    PlainButterfly<O, false>(a, a, quarter, 2 * (q - t), O::MirrorOnce(w1), O::MirrorTriple(w3));
  }
  PlainButterfly<O, false>(a, a, quarter, q, O::MakeTwiddle(r, r), O::MakeTwiddle(-r, r));
}

// Shifted block of `points` points at `a`; `s` is the sub-table at K - 2 points.
template <class O>
void ShiftedSplitStep(double* a, int points, const double* s) {
  const int q = points / 4;
  const int quarter = 2 * q;
  ShiftedButterflyUnit<O>(a, quarter, s[1]);
  for (int t = 1; t < q / 2; ++t) {
    const int u = q - t;
    // Each offset takes its pi/4-advanced rotations from its mirror's group.
    const double* gt = s + 4 * t;
    const double* gu = s + 4 * u;
    ShiftedButterfly<O>(a, quarter, 2 * t, O::LoadTwiddle(gt), O::LoadTwiddleNegatedIm(gt + 2),
                        O::LoadTwiddleSwapped(gu), O::LoadTwiddleSwappedNegatedIm(gu + 2));
    ShiftedButterfly<O>(a, quarter, 2 * u, O::LoadTwiddle(gu), O::LoadTwiddleNegatedIm(gu + 2),
                        O::LoadTwiddleSwapped(gt), O::LoadTwiddleSwappedNegatedIm(gt + 2));
  }
  const double* g = s + 2 * q;  // group of the middle offset q/2
  ShiftedButterfly<O>(a, quarter, q, O::LoadTwiddle(g), O::LoadTwiddleNegatedIm(g + 2),
                      O::LoadTwiddleSwapped(g), O::LoadTwiddleSwappedNegatedIm(g + 2));
}

// The plain split of the whole array of n doubles. Its sub-table (at K - n/4)
// stores the twiddles of the even offsets only; each odd one is the scaled sum
// of its two neighbours: W^t = c1 (W^(t-1) + W^(t+1)), c1 = 0.5 / cos(2 pi / P).
// kConjugate splits the conjugated input, which serves the backward transform.
// The input is read from `in` and the result written to `a` (in may equal a).
template <class O, bool kConjugate>
void FirstStage(const double* in, double* a, int n, const double* s) {
  using W = typename O::Twiddle;
  const int q = n / 8;
  const int quarter = 2 * q;
  const double r = s[1];
  const double c1 = s[2];
  const double c3 = s[3];
  PlainButterflyUnit<O, kConjugate>(in, a, quarter);
  W prev1 = O::MakeTwiddle(1.0, 0.0);
  W prev3 = O::MakeTwiddle(1.0, 0.0);
  for (int g = 1; 2 * g <= q / 2 - 2; ++g) {
    const W even1 = O::LoadTwiddle(s + 4 * g);
    const W even3 = O::LoadTwiddleNegatedIm(s + 4 * g + 2);
    const W odd1 = O::Interpolate(c1, prev1, even1);
    const W odd3 = O::Interpolate(c3, prev3, even3);
    const int t = 2 * g - 1;
    PlainButterfly<O, kConjugate>(in, a, quarter, 2 * t, odd1, odd3);
    PlainButterfly<O, kConjugate>(in, a, quarter, 2 * t + 2, even1, even3);
    PlainButterfly<O, kConjugate>(in, a, quarter, 2 * (q - t), O::MirrorOnce(odd1),
                                  O::MirrorTriple(odd3));
    PlainButterfly<O, kConjugate>(in, a, quarter, 2 * (q - t - 1), O::MirrorOnce(even1),
                                  O::MirrorTriple(even3));
    prev1 = even1;
    prev3 = even3;
  }
  // The three middle offsets q/2 - 1, q/2, q/2 + 1.
  const W mid1 = O::MakeTwiddle(r, r);
  const W mid3 = O::MakeTwiddle(-r, r);
  const W odd1 = O::Interpolate(c1, prev1, mid1);
  const W odd3 = O::Interpolate(c3, prev3, mid3);
  PlainButterfly<O, kConjugate>(in, a, quarter, q - 2, odd1, odd3);
  PlainButterfly<O, kConjugate>(in, a, quarter, q, mid1, mid3);
  PlainButterfly<O, kConjugate>(in, a, quarter, q + 2, O::MirrorOnce(odd1), O::MirrorTriple(odd3));
}

// ---- Fixed kernels, on points held in registers; results in bit-reversed order ----

template <class O>
struct Kernels {
  using V = typename O::Value;
  using W = typename O::Twiddle;

  static void Plain2(V* z) {
    const V a = z[0], b = z[1];
    z[0] = O::Add(a, b);
    z[1] = O::Sub(a, b);
  }

  static void Shifted2(V* z) {
    const V a = z[0], b = z[1];
    z[0] = O::AddI(a, b);
    z[1] = O::SubI(a, b);
  }

  // Radix-4 butterfly of a plain split, without twiddles.
  static void Radix4(V& z0, V& z1, V& z2, V& z3) {
    const V u = O::Add(z0, z2), v = O::Add(z1, z3), p = O::Sub(z0, z2), q = O::Sub(z1, z3);
    z0 = O::Add(u, v);
    z1 = O::Sub(u, v);
    z2 = O::AddI(p, q);
    z3 = O::SubI(p, q);
  }

  // a (-r + i r) = i (a (r + i r)).
  static V Rot135(V a, double r) { return O::MulI(O::Rot45(a, r)); }

  // Radix-4 butterfly of a shifted split at offset 0 (rotations 1, 1, pi/4, 3pi/4).
  static void Radix4ShiftedUnit(V& z0, V& z1, V& z2, V& z3, double r) {
    const V y0 = O::AddI(z0, z2), y1 = O::SubI(z0, z2);
    const V y2 = O::Rot45(O::AddI(z1, z3), r), y3 = Rot135(O::SubI(z1, z3), r);
    z0 = O::Add(y0, y2);
    z1 = O::Sub(y0, y2);
    z2 = O::Add(y1, y3);
    z3 = O::Sub(y1, y3);
  }

  static void Radix4Shifted(V& z0, V& z1, V& z2, V& z3, W e0, W e1, W e2, W e3) {
    const V y0 = O::Mul(O::AddI(z0, z2), e0), y1 = O::Mul(O::SubI(z0, z2), e1);
    const V y2 = O::Mul(O::AddI(z1, z3), e2), y3 = O::Mul(O::SubI(z1, z3), e3);
    z0 = O::Add(y0, y2);
    z1 = O::Sub(y0, y2);
    z2 = O::Add(y1, y3);
    z3 = O::Sub(y1, y3);
  }

  static void Plain8(V* z, double r) {
    Radix4(z[0], z[2], z[4], z[6]);
    Radix4(z[1], z[3], z[5], z[7]);
    z[5] = O::Rot45(z[5], r);
    z[7] = Rot135(z[7], r);
    Plain2(z);
    Shifted2(z + 2);
    Plain2(z + 4);
    Plain2(z + 6);
  }

  // t8 holds r, cos(pi/8), sin(pi/8) at [1..3].
  static void Shifted8(V* z, const double* t8) {
    const double r = t8[1], c = t8[2], s = t8[3];
    Radix4ShiftedUnit(z[0], z[2], z[4], z[6], r);
    Radix4Shifted(z[1], z[3], z[5], z[7], O::MakeTwiddle(c, s), O::MakeTwiddle(s, c),
                  O::MakeTwiddle(s, c), O::MakeTwiddle(-c, -s));
    Plain2(z);
    Shifted2(z + 2);
    Plain2(z + 4);
    Shifted2(z + 6);
  }

  template <int kPoints>
  static void LoadBlock(const double* a, V* z) {
    for (int i = 0; i < kPoints; ++i) z[i] = O::Load(a + 2 * i);
  }

  template <int kPoints>
  static void StoreBlock(double* a, const V* z) {
    for (int i = 0; i < kPoints; ++i) O::Store(a + 2 * i, z[i]);
  }

  static void Kernel8Plain(double* a, const double* t8) {
    V z[8];
    LoadBlock<8>(a, z);
    Plain8(z, t8[1]);
    StoreBlock<8>(a, z);
  }

  static void Kernel8Shifted(double* a, const double* t8) {
    V z[8];
    LoadBlock<8>(a, z);
    Shifted8(z, t8);
    StoreBlock<8>(a, z);
  }

  // Loads four points `stride` doubles apart, runs `f` on them, stores them back.
  template <class F>
  static void OnFour(double* a, int stride, F f) {
    V z0 = O::Load(a), z1 = O::Load(a + stride), z2 = O::Load(a + 2 * stride);
    V z3 = O::Load(a + 3 * stride);
    f(z0, z1, z2, z3);
    O::Store(a, z0);
    O::Store(a + stride, z1);
    O::Store(a + 2 * stride, z2);
    O::Store(a + 3 * stride, z3);
  }

  // The 16-point kernels run in two passes through the block (four radix-4
  // butterflies, then four 4-point transforms), so that no more than four
  // points are live at a time: 16 points at once do not fit the registers.
  static void Kernel16Plain(double* a, const double* t8) {
    const double r = t8[1], c = t8[2], s = t8[3];
    OnFour(a, 8, [](V& z0, V& z1, V& z2, V& z3) { Radix4(z0, z1, z2, z3); });
    OnFour(a + 2, 8, [&](V& z0, V& z1, V& z2, V& z3) {
      Radix4(z0, z1, z2, z3);
      z2 = O::Mul(z2, O::MakeTwiddle(c, s));
      z3 = O::Mul(z3, O::MakeTwiddle(s, c));
    });
    OnFour(a + 4, 8, [&](V& z0, V& z1, V& z2, V& z3) {
      Radix4(z0, z1, z2, z3);
      z2 = O::Rot45(z2, r);
      z3 = Rot135(z3, r);
    });
    OnFour(a + 6, 8, [&](V& z0, V& z1, V& z2, V& z3) {
      Radix4(z0, z1, z2, z3);
      z2 = O::Mul(z2, O::MakeTwiddle(s, c));
      z3 = O::Mul(z3, O::MakeTwiddle(-c, -s));
    });
    FinishFours(a, r, false);
  }

  // t32 is the sub-table serving 128 doubles: r at [1], the group of pi/16 and
  // 3pi/16 at [4..7] (last entry negated), the group of pi/8 at [8..9].
  static void Kernel16Shifted(double* a, const double* t32) {
    const double r = t32[1];
    const double c1 = t32[4], s1 = t32[5], c3 = t32[6], s3 = -t32[7];
    const double c2 = t32[8], s2 = t32[9];
    OnFour(a, 8, [&](V& z0, V& z1, V& z2, V& z3) { Radix4ShiftedUnit(z0, z1, z2, z3, r); });
    OnFour(a + 2, 8, [&](V& z0, V& z1, V& z2, V& z3) {
      Radix4Shifted(z0, z1, z2, z3, O::MakeTwiddle(c1, s1), O::MakeTwiddle(c3, s3),
                    O::MakeTwiddle(s3, c3), O::MakeTwiddle(-c1, s1));
    });
    OnFour(a + 4, 8, [&](V& z0, V& z1, V& z2, V& z3) {
      Radix4Shifted(z0, z1, z2, z3, O::MakeTwiddle(c2, s2), O::MakeTwiddle(s2, c2),
                    O::MakeTwiddle(s2, c2), O::MakeTwiddle(-c2, -s2));
    });
    OnFour(a + 6, 8, [&](V& z0, V& z1, V& z2, V& z3) {
      Radix4Shifted(z0, z1, z2, z3, O::MakeTwiddle(c3, s3), O::MakeTwiddle(-s1, c1),
                    O::MakeTwiddle(s1, c1), O::MakeTwiddle(-s3, -c3));
    });
    FinishFours(a, r, true);
  }

  // The 4-point transforms of the four quarters of a split 16-point block:
  // plain, shifted, plain, then plain or (for a shifted block) shifted.
  static void FinishFours(double* a, double r, bool shifted_block) {
    OnFour(a, 2, [](V& z0, V& z1, V& z2, V& z3) { Radix4(z0, z1, z2, z3); });
    OnFour(a + 8, 2, [&](V& z0, V& z1, V& z2, V& z3) { Radix4ShiftedUnit(z0, z1, z2, z3, r); });
    OnFour(a + 16, 2, [](V& z0, V& z1, V& z2, V& z3) { Radix4(z0, z1, z2, z3); });
    if (shifted_block) {
      OnFour(a + 24, 2, [&](V& z0, V& z1, V& z2, V& z3) { Radix4ShiftedUnit(z0, z1, z2, z3, r); });
    } else {
      OnFour(a + 24, 2, [](V& z0, V& z1, V& z2, V& z3) { Radix4(z0, z1, z2, z3); });
    }
  }
};

// ---- Traversal ----

// The split steps of the traversal, by policy: GenericSteps runs the templates
// above on one complex value at a time; another unit may supply its own.
template <class O>
struct GenericSteps {
  using Ops = O;
  static void PlainSplit(double* a, int points, const double* s) {
    PlainSplitStep<O>(a, points, s);
  }
  static void ShiftedSplit(double* a, int points, const double* s) {
    ShiftedSplitStep<O>(a, points, s);
  }
  template <bool kConjugate>
  static void First(const double* in, double* a, int n, const double* s) {
    FirstStage<O, kConjugate>(in, a, n, s);
  }
};

template <class S>
void SplitStep(BlockKind kind, double* a, int doubles, const Tables& tables) {
  const int points = doubles / 2;
  if (kind == PLAIN_BLOCK) {
    S::PlainSplit(a, points, tables.SubTable(2 * doubles));
  } else {
    S::ShiftedSplit(a, points, tables.SubTable(4 * doubles));
  }
}

// After the first stage of a 64- or 128-double array: kernels on its quarters.
template <class S>
void QuarterKernelPass(double* a, int n, const Tables& tables) {
  using K = Kernels<typename S::Ops>;
  const double* t8 = tables.SubTable(KERNEL8_TABLE_DOUBLES);
  const int quarter = n / 4;
  if (n == 64) {
    K::Kernel8Plain(a, t8);
    K::Kernel8Shifted(a + quarter, t8);
    K::Kernel8Plain(a + 2 * quarter, t8);
    K::Kernel8Plain(a + 3 * quarter, t8);
  } else {
    const double* t32 = tables.SubTable(KERNEL16_SHIFTED_TABLE_DOUBLES);
    K::Kernel16Plain(a, t8);
    K::Kernel16Shifted(a + quarter, t32);
    K::Kernel16Plain(a + 2 * quarter, t8);
    K::Kernel16Plain(a + 3 * quarter, t8);
  }
}

// The kernels of the four sub-quarters of one leaf quarter, by the quarter's kind
// (plain: plain, shifted, plain, plain; shifted: plain, shifted, plain, shifted).
template <class O, int kKernelPoints>
struct LeafKernels {
  using K = Kernels<O>;
  static void Plain(double* b, const double* t8, const double* t32) {
    if constexpr (kKernelPoints == 16) {
      K::Kernel16Plain(b, t8);
    } else {
      (void)t32;
      K::Kernel8Plain(b, t8);
    }
  }
  static void Shifted(double* b, const double* t8, const double* t32) {
    if constexpr (kKernelPoints == 16) {
      (void)t8;
      K::Kernel16Shifted(b, t32);
    } else {
      (void)t32;
      K::Kernel8Shifted(b, t8);
    }
  }
};

template <class S, int kKernelPoints>
void ProcessLeafBlockOf(double* a, int n, BlockKind kind, const Tables& tables) {
  using L = LeafKernels<typename S::Ops, kKernelPoints>;
  const int quarter = n / 4;
  const int sub = n / 16;
  const double* t8 = tables.SubTable(KERNEL8_TABLE_DOUBLES);
  const double* t32 = tables.SubTable(KERNEL16_SHIFTED_TABLE_DOUBLES);

  double* b = a;
  SplitStep<S>(PLAIN_BLOCK, b, quarter, tables);
  L::Plain(b, t8, t32);
  L::Shifted(b + sub, t8, t32);
  L::Plain(b + 2 * sub, t8, t32);
  L::Plain(b + 3 * sub, t8, t32);

  b = a + quarter;
  SplitStep<S>(SHIFTED_BLOCK, b, quarter, tables);
  L::Plain(b, t8, t32);
  L::Shifted(b + sub, t8, t32);
  L::Plain(b + 2 * sub, t8, t32);
  L::Shifted(b + 3 * sub, t8, t32);

  b = a + 2 * quarter;
  SplitStep<S>(PLAIN_BLOCK, b, quarter, tables);
  L::Plain(b, t8, t32);
  L::Shifted(b + sub, t8, t32);
  L::Plain(b + 2 * sub, t8, t32);
  L::Plain(b + 3 * sub, t8, t32);

  b = a + 3 * quarter;
  SplitStep<S>(kind, b, quarter, tables);
  if (kind == PLAIN_BLOCK) {
    L::Plain(b + 3 * sub, t8, t32);
  } else {
    L::Shifted(b + 3 * sub, t8, t32);
  }
  L::Plain(b, t8, t32);
  L::Shifted(b + sub, t8, t32);
  L::Plain(b + 2 * sub, t8, t32);
}

// Finishes a block of 256 or 512 doubles whose own split step is done.
template <class S>
void ProcessLeafBlock(double* a, int n, BlockKind kind, const Tables& tables) {
  if (n == LEAF_SIXTEEN_POINT_DOUBLES) {
    ProcessLeafBlockOf<S, 16>(a, n, kind, tables);
  } else {
    ProcessLeafBlockOf<S, 8>(a, n, kind, tables);
  }
}

// Runs the split steps still pending for the leaf of m doubles ending at
// position j, the k-th leaf from the end of the array, and returns its kind.
template <class S>
BlockKind PrepareLeafBlock(double* a, int m, int j, int k, const Tables& tables) {
  if (k % 4 != 0) {
    const BlockKind kind = (k % 2 == 1) ? PLAIN_BLOCK : SHIFTED_BLOCK;
    SplitStep<S>(kind, a + j - m, m, tables);
    return kind;
  }
  // The leaf is the last quarter of every larger block that starts here.
  int s = m;
  int i = k;
  do {
    i /= 4;
    s *= 4;
  } while (i % 4 == 0);
  const BlockKind kind = (i % 2 == 1) ? PLAIN_BLOCK : SHIFTED_BLOCK;
  for (; s > SPLIT_MIN_DOUBLES; s /= 4) SplitStep<S>(kind, a + j - s, s, tables);
  return kind;
}

// Depth-first traversal from the end of the array, for n > 512 doubles after
// the first stage: each block above 512 doubles is split right before its
// first leaf is finished, so the work stays inside one cached leaf.
template <class S>
void DepthFirstStages(double* a, int n, const Tables& tables) {
  int m = n;
  while (m > LEAF_MAX_DOUBLES) {
    m /= 4;
    SplitStep<S>(PLAIN_BLOCK, a + n - m, m, tables);
  }
  ProcessLeafBlock<S>(a + n - m, m, PLAIN_BLOCK, tables);
  int k = 0;
  for (int j = n - m; j > 0; j -= m) {
    ++k;
    const BlockKind kind = PrepareLeafBlock<S>(a, m, j, k, tables);
    ProcessLeafBlock<S>(a + j - m, m, kind, tables);
  }
}

template <class S>
void MiddleStages(double* a, int n, const Tables& tables) {
  if (n <= QUARTER_KERNEL_MAX_DOUBLES) {
    QuarterKernelPass<S>(a, n, tables);
  } else if (n <= LEAF_MAX_DOUBLES) {
    ProcessLeafBlock<S>(a, n, PLAIN_BLOCK, tables);
  } else {
    DepthFirstStages<S>(a, n, tables);
  }
}

// ---- Reorders ----

constexpr int REVERSE_3_BITS[8] = {0, 4, 2, 6, 1, 5, 3, 7};
constexpr int REVERSE_4_BITS[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};

// z conjugated if kConjugate, then multiplied by `scale` if kScale: the order
// GatherLayout applies them in.
template <class O, bool kConjugate, bool kScale>
inline typename O::Value ConjugateScaled(typename O::Value z, double scale) {
  if (kConjugate) z = O::Conj(z);
  if (kScale) z = O::Scale(z, scale);
  return z;
}

template <class O, bool kConjugate, bool kScale>
inline void SwapPoints(double* a, int i, int j, double scale) {
  const typename O::Value x = O::Load(a + i), y = O::Load(a + j);
  O::Store(a + i, ConjugateScaled<O, kConjugate, kScale>(y, scale));
  O::Store(a + j, ConjugateScaled<O, kConjugate, kScale>(x, scale));
}

// A point index of b = 2a + c bits is split as (high a bits, c middle bits,
// low a bits). With hi = rev(x) and lo = y the point's offset in doubles is
// (seed[x] << (c - 2)) + mid * 2m + 2y, and its partner swaps the roles of x
// and y and reverses mid. Each pair is swapped once: x < y for every mid, and
// on the diagonal x = y only the middles that move. With kConjugate (and
// kScale, which needs it) the points that stay are conjugated (and scaled)
// too, so every point is touched exactly once.
template <class O, bool kConjugate, bool kScale, int kMiddleBits>
void BitReverseLayout(double* a, const int32_t* seeds, int m, double scale) {
  static_assert(kConjugate || !kScale);
  constexpr int middles = 1 << kMiddleBits;
  constexpr int shift = kMiddleBits - 2;
  constexpr const int* rev = kMiddleBits == 3 ? REVERSE_3_BITS : REVERSE_4_BITS;
  const int middle_stride = 2 * m;
  for (int x = 0; x < m; ++x) {
    const int high_x = seeds[x] << shift;
    const int diagonal = high_x + 2 * x;
    for (int mid = 0; mid < middles; ++mid) {
      const int partner = rev[mid];
      const int offset = diagonal + mid * middle_stride;
      if (mid < partner) {
        SwapPoints<O, kConjugate, kScale>(a, offset, diagonal + partner * middle_stride, scale);
      } else if (kConjugate && mid == partner) {
        O::Store(a + offset, ConjugateScaled<O, kConjugate, kScale>(O::Load(a + offset), scale));
      }
    }
    for (int y = x + 1; y < m; ++y) {
      const int first = high_x + 2 * y;
      const int second = (seeds[y] << shift) + 2 * x;
      for (int mid = 0; mid < middles; ++mid) {
        SwapPoints<O, kConjugate, kScale>(a, first + mid * middle_stride,
                                          second + rev[mid] * middle_stride, scale);
      }
    }
  }
}

template <class O, bool kConjugate, bool kScale = false>
void BitReverseAny(int n, const int32_t* index_table, double* a, double scale = 1.0) {
  assert(n > SMALL_CORE_MAX_DOUBLES);
  int l = n / 4;
  int m = 1;
  while (l > 8) {
    l /= 4;
    m *= 2;
  }
  if (l == 8) {
    BitReverseLayout<O, kConjugate, kScale, 4>(a, index_table + m, m, scale);
  } else {
    BitReverseLayout<O, kConjugate, kScale, 3>(a, index_table + m, m, scale);
  }
}

// Out-of-place form of the bit reversal for n > 32 doubles: point p of dst =
// point rev(p) of src, conjugated if kConjugate and multiplied by `scale` if
// kScale. Same index layout as BitReverseLayout; src and dst must not overlap.
template <class O, bool kConjugate, bool kScale, int kMiddleBits>
void GatherLayout(const double* src, double* dst, const int32_t* seeds, int m, double scale) {
  constexpr int middles = 1 << kMiddleBits;
  constexpr int shift = kMiddleBits - 2;
  constexpr const int* rev = kMiddleBits == 3 ? REVERSE_3_BITS : REVERSE_4_BITS;
  const int middle_stride = 2 * m;
  for (int x = 0; x < m; ++x) {
    const int high_x = seeds[x] << shift;
    for (int y = 0; y < m; ++y) {
      const int to = high_x + 2 * y;
      const int from = (seeds[y] << shift) + 2 * x;
      for (int mid = 0; mid < middles; ++mid) {
        const typename O::Value z = O::Load(src + from + rev[mid] * middle_stride);
        O::Store(dst + to + mid * middle_stride, ConjugateScaled<O, kConjugate, kScale>(z, scale));
      }
    }
  }
}

template <class O, bool kConjugate, bool kScale>
void GatherBitReversed(int n, const int32_t* index_table, const double* src, double* dst,
                       double scale) {
  assert(n > SMALL_CORE_MAX_DOUBLES);
  int l = n / 4;
  int m = 1;
  while (l > 8) {
    l /= 4;
    m *= 2;
  }
  if (l == 8) {
    GatherLayout<O, kConjugate, kScale, 4>(src, dst, index_table + m, m, scale);
  } else {
    GatherLayout<O, kConjugate, kScale, 3>(src, dst, index_table + m, m, scale);
  }
}

// ---- Bit reversal fused with the real forward post-step ----

// The bin pairs of the real forward post-step (fft/real_steps_impl.h), read
// from a bit-reversed core result: `a` points at X[t] and `b` at X[M - t]
// (M = n/2 points); bin t goes to `to_a`, bin M - t to `to_b`. `beta` points
// at c[t] and `alpha_from` at c[C - t]. The same operations on the same
// operands as RealStepWith, so the same bits; only the order of the pairs
// differs, and the pairs are independent.
template <class O>
struct GatheredPostPairs {
  using V = typename O::Value;
  static void One(const double* a_in, const double* b_in, double* to_a, double* to_b,
                  const double* beta, const double* alpha_from) {
    const double alpha = 0.5 - *alpha_from;
    const V a = O::Load(a_in);
    const V b = O::Load(b_in);
    const V d = O::Sub(a, O::Conj(b));
    const V e = O::Mul(d, O::MakeTwiddle(alpha, *beta));
    O::Store(to_a, O::Sub(a, e));
    O::Store(to_b, O::Add(b, O::Conj(e)));
  }
  static void Copy(const double* src, double* dst) { O::Store(dst, O::Load(src)); }
  // Bins t and t + 1 (a0, a1; stored at to_a, to_a + 2) with their partners
  // (b0, b1; stored at to_b + 2 and to_b): alpha_from points at c[C - t - 1].
  static void Two(const double* a0, const double* a1, const double* b0, const double* b1,
                  double* to_a, double* to_b, const double* beta, const double* alpha_from) {
    One(a0, b0, to_a, to_b + 2, beta, alpha_from + 1);
    One(a1, b1, to_a + 2, to_b, beta + 1, alpha_from);
  }
};

// Point P of the natural order, split as in BitReverseLayout into (h, mid, y)
// of a, c and a bits, is found at (rev(y), rev(mid), rev(h)) of src, and with
// x = rev(h), P < M/2 exactly when x is even. Its partner M - P is
// - (~h, ~mid, m - y) when y != 0: x' = m - 1 - x;
// - (~h, 2^c - mid, 0) when y = 0 and mid != 0;
// - (-h mod m, 0, 0) when y = mid = 0.
// The bins are taken two at a time, t (y even) and t + 1; bin 0 is copied
// (the caller combines it with bin M/2 of the packing) and so is bin M/2,
// which pairs with itself.
// The rows x of [x_begin, x_end) (x_begin even) only, bar the last copy (bin
// M/2): ranges of rows may run side by side.
template <class P, int kMiddleBits>
void GatherPostStepLayoutRows(const double* src, double* dst, const int32_t* seeds, int m, int n,
                              const double* c, int cosine_count, int x_begin, int x_end) {
  constexpr int middles = 1 << kMiddleBits;
  constexpr int shift = kMiddleBits - 2;
  constexpr const int* rev = kMiddleBits == 3 ? REVERSE_3_BITS : REVERSE_4_BITS;
  const int ms = 2 * m;  // doubles between neighbouring middles
  const int seed_shift = __builtin_ctz(static_cast<unsigned>(m)) + 3;  // seeds[v] = 8m rev(v)
  int from_mid[middles];
  for (int mid = 0; mid < middles; ++mid) from_mid[mid] = rev[mid] * ms;
  for (int x = x_begin; x < x_end; x += 2) {
    const int xp = m - 1 - x;
    const int high_x = seeds[x] << shift;
    const int h = seeds[x] >> seed_shift;
    const int x_negated = seeds[(m - h) & (m - 1)] >> seed_shift;
    for (int y = 0; y < m; y += 2) {
      const double* a0 = src + (seeds[y] << shift) + 2 * x;
      const double* a1 = src + (seeds[y + 1] << shift) + 2 * x;
      const double* b0 = y > 0 ? src + (seeds[m - y] << shift) + 2 * xp : nullptr;
      const double* b1 = src + (seeds[m - y - 1] << shift) + 2 * xp;
      const int t = (high_x + 2 * y) / 2;
      double* to_a = dst + 2 * t;
      double* to_b = dst + n - 2 * t - 2;  // bins M - t - 1 and M - t
      const double* beta = c + t;
      const double* alpha_from = c + cosine_count - t - 1;
      if (y > 0) {
#pragma GCC unroll 16
        for (int mid = 0; mid < middles; ++mid) {
          const int fa = from_mid[mid];
          const int fb = from_mid[middles - 1 - mid];
          P::Two(a0 + fa, a1 + fa, b0 + fb, b1 + fb, to_a, to_b, beta, alpha_from);
          to_a += ms;
          to_b -= ms;
          beta += m;
          alpha_from -= m;
        }
        continue;
      }
      for (int mid = 0; mid < middles; ++mid) {
        const int fa = from_mid[mid];
        const int fb = from_mid[middles - 1 - mid];
        if (x == 0 && mid == 0) {
          P::Copy(a0, to_a);
          P::One(a1, b1 + fb, to_a + 2, to_b, beta + 1, alpha_from);
        } else {
          const double* b0_zero =
              mid == 0 ? src + 2 * x_negated : src + 2 * xp + from_mid[middles - mid];
          P::Two(a0 + fa, a1 + fa, b0_zero, b1 + fb, to_a, to_b, beta, alpha_from);
        }
        to_a += ms;
        to_b -= ms;
        beta += m;
        alpha_from -= m;
      }
    }
  }
}

template <class P, int kMiddleBits>
void GatherPostStepLayout(const double* src, double* dst, const int32_t* seeds, int m, int n,
                          const double* c, int cosine_count) {
  GatherPostStepLayoutRows<P, kMiddleBits>(src, dst, seeds, m, n, c, cosine_count, 0, m);
  P::Copy(src + 2, dst + n / 2);  // bin M/2 sits at point 1 of src
}

// dst[0..n-1] = RealForwardPostStep applied to the natural-order copy of src,
// a ForwardCoreBitReversedFrom result of n > 32 doubles; one pass instead of
// a gather and a post-step. Bins 0 and n/4 are copied unchanged. P is
// GatheredPostPairs or a vector form with the same arithmetic.
template <class P>
void GatherForwardPostStepWith(int n, const int32_t* index_table, const double* src, double* dst,
                               int cosine_count, const double* cosine_table) {
  assert(n > SMALL_CORE_MAX_DOUBLES && cosine_count == n / 4);
  int l = n / 4;
  int m = 1;
  while (l > 8) {
    l /= 4;
    m *= 2;
  }
  if (l == 8) {
    GatherPostStepLayout<P, 4>(src, dst, index_table + m, m, n, cosine_table, cosine_count);
  } else {
    GatherPostStepLayout<P, 3>(src, dst, index_table + m, m, n, cosine_table, cosine_count);
  }
}

// ---- Packing of a complex-to-real input fused with the backward pre-step ----

// One bin pair (j, k = n - j, in doubles) of the backward pre-step
// (fft/real_steps_impl.h, RealStepWith<O, true>), read from the caller's half
// spectrum `in` and written to `work`: the same operations on the same
// operands, so the same bits.
template <class O>
struct PackedPrePairs {
  using V = typename O::Value;
  static void One(const double* in, double* work, int j, int n, const double* c, int cosine_count) {
    const int k = n - j;
    const int u = j / 2;
    const double alpha = 0.5 - c[cosine_count - u];
    const double beta = c[u];
    const V a = O::Load(in + j);
    const V b = O::Load(in + k);
    const V d = O::Sub(a, O::Conj(b));
    const V e = O::Mul(d, O::MakeTwiddle(alpha, -beta));
    O::Store(work + j, O::Sub(a, e));
    O::Store(work + k, O::Add(b, O::Conj(e)));
  }
  // The pairs j and j + 2.
  static void Two(const double* in, double* work, int j, int n, const double* c, int cosine_count) {
    One(in, work, j, n, c, cosine_count);
    One(in, work, j + 2, n, c, cosine_count);
  }
  static void Copy(const double* in, double* work) { O::Store(work, O::Load(in)); }
};

// work[0..n-1] = the packed half spectrum of `in` (bins 0..n/2, n + 2
// doubles, read only) after the folding of bins 0 and n/2 and the backward
// pre-step, in one pass. P is PackedPrePairs or a vector form of it.
template <class P>
void PackBackwardPreStepWith(int n, const double* in, double* work, int cosine_count,
                             const double* cosine_table) {
  assert(n >= 8 && cosine_count == n / 4);
  const int half = n / 2;
  const double first = in[0];
  const double t = (first - in[n]) * 0.5;  // in[n] is the real part of bin n/2
  work[1] = t;
  work[0] = first - t;
  int j = 2;
  for (; j + 2 < half; j += 4) P::Two(in, work, j, n, cosine_table, cosine_count);
  if (j < half) P::One(in, work, j, n, cosine_table, cosine_count);
  P::Copy(in + half, work + half);  // bin n/4 is left as it is by the step
}

// Forward: bit reversal. Backward: old[rev((P - k) mod P)], the index negated.
constexpr int FORWARD_ORDER_8[8] = {0, 4, 2, 6, 1, 5, 3, 7};
constexpr int BACKWARD_ORDER_8[8] = {0, 7, 3, 5, 1, 6, 2, 4};
constexpr int FORWARD_ORDER_16[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
constexpr int BACKWARD_ORDER_16[16] = {0, 15, 7, 11, 3, 13, 5, 9, 1, 14, 6, 10, 2, 12, 4, 8};

// Reorders the points of a finished 8- or 16-point transform: new[k] = old[source[k]].
template <class O, int kPoints>
void Reorder(double* a, const int* source) {
  typename O::Value z[kPoints];
  Kernels<O>::template LoadBlock<kPoints>(a, z);
  for (int k = 0; k < kPoints; ++k) O::Store(a + 2 * k, z[source[k]]);
}

// Sizes up to 32 doubles.
template <class O, bool kBackward>
void SmallCore(int n, double* a, int twiddle_count, const double* twiddle_table) {
  using V = typename O::Value;
  if (n == 4) {
    const V z0 = O::Load(a), z1 = O::Load(a + 2);
    O::Store(a, O::Add(z0, z1));
    O::Store(a + 2, O::Sub(z0, z1));
  } else if (n == 8) {
    const V z0 = O::Load(a), z1 = O::Load(a + 2), z2 = O::Load(a + 4), z3 = O::Load(a + 6);
    const V b0 = O::Add(z0, z2), b1 = O::Sub(z0, z2), c0 = O::Add(z1, z3), d = O::Sub(z1, z3);
    O::Store(a, O::Add(b0, c0));
    O::Store(a + 2, kBackward ? O::SubI(b1, d) : O::AddI(b1, d));
    O::Store(a + 4, O::Sub(b0, c0));
    O::Store(a + 6, kBackward ? O::AddI(b1, d) : O::SubI(b1, d));
  } else if (n == 16) {
    Kernels<O>::Kernel8Plain(a, twiddle_table);
    Reorder<O, 8>(a, kBackward ? BACKWARD_ORDER_8 : FORWARD_ORDER_8);
  } else if (n == 32) {
    Kernels<O>::Kernel16Plain(a, twiddle_table + twiddle_count - KERNEL8_TABLE_DOUBLES / 4);
    Reorder<O, 16>(a, kBackward ? BACKWARD_ORDER_16 : FORWARD_ORDER_16);
  }
}

// Both directions of the core from `src` into `data`. kBackward selects the
// negative exponent (the conjugation of input and output is folded into the
// first stage and the bit reversal). kReorder = false (n > 32 only) skips the
// final reversal: point p then holds X[rev(p)] (its conjugate backward), for
// callers that reorder while copying out. Above 32 doubles the input is read
// from `src` (n doubles, not modified; may equal data) and the result left in
// data; up to 32 doubles src must equal data.
template <class S, bool kBackward, bool kReorder>
void CoreFromWith(int n, const double* src, double* data, const int32_t* index_table,
                  int twiddle_count, const double* twiddle_table) {
  assert(n > 0 && (n & (n - 1)) == 0);
  assert(kReorder || n > SMALL_CORE_MAX_DOUBLES);
  if (n <= SMALL_CORE_MAX_DOUBLES) {
    assert(src == data);
    SmallCore<typename S::Ops, kBackward>(n, data, twiddle_count, twiddle_table);
    return;
  }
  assert(twiddle_count >= n / 4);
  const Tables tables{twiddle_count, twiddle_table};
  S::template First<kBackward>(src, data, n, tables.SubTable(n));
  MiddleStages<S>(data, n, tables);
  if (kReorder) BitReverseAny<typename S::Ops, kBackward>(n, index_table, data);
}

template <class S, bool kReorder = true>
void ForwardCoreFromWith(int n, const double* src, double* data, const int32_t* index_table,
                         int twiddle_count, const double* twiddle_table) {
  CoreFromWith<S, false, kReorder>(n, src, data, index_table, twiddle_count, twiddle_table);
}

template <class S, bool kReorder = true>
void BackwardCoreFromWith(int n, const double* src, double* data, const int32_t* index_table,
                          int twiddle_count, const double* twiddle_table) {
  CoreFromWith<S, true, kReorder>(n, src, data, index_table, twiddle_count, twiddle_table);
}

// The in-place cores.
template <class S, bool kReorder = true>
void ForwardCoreWith(int n, double* data, const int32_t* index_table, int twiddle_count,
                     const double* twiddle_table) {
  ForwardCoreFromWith<S, kReorder>(n, data, data, index_table, twiddle_count, twiddle_table);
}

template <class S, bool kReorder = true>
void BackwardCoreWith(int n, double* data, const int32_t* index_table, int twiddle_count,
                      const double* twiddle_table) {
  BackwardCoreFromWith<S, kReorder>(n, data, data, index_table, twiddle_count, twiddle_table);
}

// ---- Kernels that finish straight into natural order ----
//
// While the whole array stays in cache, the traversal can run every split
// step first (breadth first) and the kernels last, each kernel writing its
// points to their natural-order places in another array. That folds the
// final bit reversal into the kernels. Every block sees the same operations
// on the same operands as in CoreFromWith, so the same bits.

// The register kernels below must be inlined for their points to stay in registers.
#ifndef FFT_CORE_ALWAYS_INLINE
#define FFT_CORE_ALWAYS_INLINE [[gnu::always_inline]] inline
#endif

// The points of the kernels that finish an array of n doubles (n > 32): 16
// when log2(n/2) is even, else 8. Every split above them is radix 4.
inline int KernelPointsFor(int n) {
  return (__builtin_ctz(static_cast<unsigned>(n)) % 2 == 1) ? 16 : 8;
}

// The kind of block k of the `count` blocks (a power of four) at one depth
// of the tree: set by its lowest base-4 digit that is not 3 (1 shifted, 0
// or 2 plain); a block with no such digit is plain, like the root.
inline BlockKind KindOfBlock(int k, int count) {
  for (; count > 1; count /= 4, k /= 4) {
    const int digit = k % 4;
    if (digit != 3) return digit == 1 ? SHIFTED_BLOCK : PLAIN_BLOCK;
  }
  return PLAIN_BLOCK;
}

// rev(k + 1) from r = rev(k), both reversing log2(count) bits.
inline int NextReversed(int r, int count) {
  int bit = count >> 1;
  while (r & bit) {
    r ^= bit;
    bit >>= 1;
  }
  return r | bit;
}

// Every split step of the tree below the first stage, level by level, down to
// blocks of `kernel_doubles` doubles.
template <class S>
void SplitStagesBreadthFirst(double* a, int n, int kernel_doubles, const Tables& tables) {
  for (int size = n / 4; size > kernel_doubles; size /= 4) {
    const int count = n / size;
    for (int k = 0; k < count; ++k) SplitStep<S>(KindOfBlock(k, count), a + k * size, size, tables);
  }
}

// The fixed kernels on kPoints points held in registers (Kernel8Plain,
// Kernel8Shifted, Kernel16Plain and Kernel16Shifted without the memory).
template <class O, int kPoints>
struct RegisterKernels {
  using V = typename O::Value;
  using K = Kernels<O>;

  FFT_CORE_ALWAYS_INLINE static void Fours(V* z, double r, bool shifted_block) {
    K::Radix4(z[0], z[1], z[2], z[3]);
    K::Radix4ShiftedUnit(z[4], z[5], z[6], z[7], r);
    K::Radix4(z[8], z[9], z[10], z[11]);
    if (shifted_block) {
      K::Radix4ShiftedUnit(z[12], z[13], z[14], z[15], r);
    } else {
      K::Radix4(z[12], z[13], z[14], z[15]);
    }
  }

  FFT_CORE_ALWAYS_INLINE static void Plain16(V* z, const double* t8) {
    const double r = t8[1], c = t8[2], s = t8[3];
    K::Radix4(z[0], z[4], z[8], z[12]);
    K::Radix4(z[1], z[5], z[9], z[13]);
    z[9] = O::Mul(z[9], O::MakeTwiddle(c, s));
    z[13] = O::Mul(z[13], O::MakeTwiddle(s, c));
    K::Radix4(z[2], z[6], z[10], z[14]);
    z[10] = O::Rot45(z[10], r);
    z[14] = K::Rot135(z[14], r);
    K::Radix4(z[3], z[7], z[11], z[15]);
    z[11] = O::Mul(z[11], O::MakeTwiddle(s, c));
    z[15] = O::Mul(z[15], O::MakeTwiddle(-c, -s));
    Fours(z, r, false);
  }

  FFT_CORE_ALWAYS_INLINE static void Shifted16(V* z, const double* t32) {
    const double r = t32[1];
    const double c1 = t32[4], s1 = t32[5], c3 = t32[6], s3 = -t32[7];
    const double c2 = t32[8], s2 = t32[9];
    K::Radix4ShiftedUnit(z[0], z[4], z[8], z[12], r);
    K::Radix4Shifted(z[1], z[5], z[9], z[13], O::MakeTwiddle(c1, s1), O::MakeTwiddle(c3, s3),
                     O::MakeTwiddle(s3, c3), O::MakeTwiddle(-c1, s1));
    K::Radix4Shifted(z[2], z[6], z[10], z[14], O::MakeTwiddle(c2, s2), O::MakeTwiddle(s2, c2),
                     O::MakeTwiddle(s2, c2), O::MakeTwiddle(-c2, -s2));
    K::Radix4Shifted(z[3], z[7], z[11], z[15], O::MakeTwiddle(c3, s3), O::MakeTwiddle(-s1, c1),
                     O::MakeTwiddle(s1, c1), O::MakeTwiddle(-s3, -c3));
    Fours(z, r, true);
  }

  // t8 and t32 as for Kernel8Plain and Kernel16Shifted.
  FFT_CORE_ALWAYS_INLINE static void Run(V* z, BlockKind kind, const double* t8,
                                         const double* t32) {
    if constexpr (kPoints == 16) {
      if (kind == PLAIN_BLOCK) {
        Plain16(z, t8);
      } else {
        Shifted16(z, t32);
      }
    } else {
      (void)t32;
      if (kind == PLAIN_BLOCK) {
        K::Plain8(z, t8[1]);
      } else {
        K::Shifted8(z, t8);
      }
    }
  }
};

// Finishes kernel block k (at `block`) of `count` and stores its point i at
// natural-order point rev(i) count + reversed_k of dst, reversed_k = rev(k):
// the place BitReverse gives it. Conjugated and scaled as in GatherLayout.
template <class O, bool kConjugate, bool kScale, int kPoints>
inline void FinishBlockInto(const double* block, double* dst, BlockKind kind, int count,
                            int reversed_k, const double* t8, const double* t32, double scale) {
  constexpr const int* rev = kPoints == 8 ? REVERSE_3_BITS : REVERSE_4_BITS;
  typename O::Value z[kPoints];
#pragma GCC unroll 16
  for (int i = 0; i < kPoints; ++i) z[i] = O::Load(block + 2 * i);
  RegisterKernels<O, kPoints>::Run(z, kind, t8, t32);
  // Natural-order point j comes from kernel output rev(j) (the reversal is
  // its own inverse); one pointer step per store.
  double* out = dst + 2 * reversed_k;
  const ptrdiff_t stride = 2 * count;
#pragma GCC unroll 16
  for (int j = 0; j < kPoints; ++j) {
    O::Store(out, ConjugateScaled<O, kConjugate, kScale>(z[rev[j]], scale));
    out += stride;
  }
}

// The kernel pass of an array of n doubles whose split steps are all done,
// from `a` into dst (n doubles, apart from a) in natural order, one block at
// a time.
template <class O, bool kConjugate, bool kScale, int kPoints>
void FinishKernelsInto(const double* a, double* dst, int n, const Tables& tables, double scale) {
  const double* t8 = tables.SubTable(KERNEL8_TABLE_DOUBLES);
  const double* t32 = kPoints == 16 ? tables.SubTable(KERNEL16_SHIFTED_TABLE_DOUBLES) : nullptr;
  const int count = n / (2 * kPoints);
  int reversed = 0;
  for (int k = 0; k < count; ++k) {
    FinishBlockInto<O, kConjugate, kScale, kPoints>(a + 2 * kPoints * k, dst, KindOfBlock(k, count),
                                                    count, reversed, t8, t32, scale);
    reversed = NextReversed(reversed, count);
  }
}

// The kernel pass by policy: GenericFinish runs FinishKernelsInto on the
// primitives O; another unit may supply its own.
template <class O>
struct GenericFinish {
  template <bool kConjugate, bool kScale, int kPoints>
  static void Finish(const double* a, double* dst, int n, const Tables& tables, double scale) {
    FinishKernelsInto<O, kConjugate, kScale, kPoints>(a, dst, n, tables, scale);
  }
};

// Both directions of the core from src through work into dst, for n > 32:
// src (n doubles, never written; may equal work or dst) is read by the first
// stage, the stages run in work, and the kernels leave X in natural order in
// dst (apart from work); backward, dst receives scale times X of the negative
// exponent (kScale false: scale is not applied).
template <class S, class F, bool kBackward, bool kScale>
void CoreIntoWith(int n, const double* src, double* work, double* dst, int twiddle_count,
                  const double* twiddle_table, double scale) {
  assert(n > SMALL_CORE_MAX_DOUBLES && (n & (n - 1)) == 0);
  assert(twiddle_count >= n / 4);
  static_assert(kBackward || !kScale);
  const Tables tables{twiddle_count, twiddle_table};
  S::template First<kBackward>(src, work, n, tables.SubTable(n));
  if (KernelPointsFor(n) == 16) {
    SplitStagesBreadthFirst<S>(work, n, 32, tables);
    F::template Finish<kBackward, kScale, 16>(work, dst, n, tables, scale);
  } else {
    SplitStagesBreadthFirst<S>(work, n, 16, tables);
    F::template Finish<kBackward, kScale, 8>(work, dst, n, tables, scale);
  }
}

}  // namespace FFT_CORE_IMPL_NAMESPACE
