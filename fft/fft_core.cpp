#include "fft/fft_core.h"

#include <cassert>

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

namespace {

constexpr int QUARTER_KERNEL_MAX_DOUBLES = 128;  // first-stage quarters are kernels up to here
constexpr int LEAF_MAX_DOUBLES = 512;            // a leaf block of 4 KB stays in cache
constexpr int LEAF_SIXTEEN_POINT_DOUBLES = 512;  // leaves of this size end in 16-point kernels
constexpr int SPLIT_MIN_DOUBLES = 128;           // smaller blocks are finished by kernels
constexpr int KERNEL8_TABLE_DOUBLES = 32;        // sub-table offset K - 8: r, cos(pi/8), sin(pi/8)
constexpr int KERNEL16_SHIFTED_TABLE_DOUBLES = 128;  // sub-table offset K - 32: pi/16 and pi/8

enum BlockKind { PLAIN_BLOCK, SHIFTED_BLOCK };

struct Cx {
  double re;
  double im;
};

inline Cx Load(const double* p) { return {p[0], p[1]}; }
inline Cx LoadConj(const double* p) { return {p[0], -p[1]}; }
inline void Store(double* p, Cx z) {
  p[0] = z.re;
  p[1] = z.im;
}
inline Cx Add(Cx a, Cx b) { return {a.re + b.re, a.im + b.im}; }
inline Cx Sub(Cx a, Cx b) { return {a.re - b.re, a.im - b.im}; }
inline Cx AddI(Cx a, Cx b) { return {a.re - b.im, a.im + b.re}; }  // a + i b
inline Cx SubI(Cx a, Cx b) { return {a.re + b.im, a.im - b.re}; }  // a - i b
inline Cx Mul(Cx a, Cx w) { return {a.re * w.re - a.im * w.im, a.re * w.im + a.im * w.re}; }
// Rotations by pi/4 and 3pi/4 inside the fixed kernels: a (r + i r), a (-r + i r).
inline Cx Rot45(Cx a, double r) { return {(a.re - a.im) * r, (a.re + a.im) * r}; }
inline Cx Rot135(Cx a, double r) { return {-(a.re + a.im) * r, (a.re - a.im) * r}; }
// W^(Q-t) = i conj(W^t) and W^(3(Q-t)) = -i conj(W^3t).
inline Cx MirrorOnce(Cx w) { return {w.im, w.re}; }
inline Cx MirrorTriple(Cx w) { return {-w.im, -w.re}; }

// ---- Split-step butterflies on memory: point t of each quarter of a block ----

template <bool kConjugate>
inline Cx LoadPoint(const double* p) {
  return kConjugate ? LoadConj(p) : Load(p);
}

template <bool kConjugate>
inline void PlainButterflyUnit(double* a, int quarter, int t2) {
  double* p0 = a + t2;
  double* p1 = p0 + quarter;
  double* p2 = p1 + quarter;
  double* p3 = p2 + quarter;
  const Cx z0 = LoadPoint<kConjugate>(p0), z1 = LoadPoint<kConjugate>(p1);
  const Cx z2 = LoadPoint<kConjugate>(p2), z3 = LoadPoint<kConjugate>(p3);
  const Cx u = Add(z0, z2), v = Add(z1, z3), p = Sub(z0, z2), q = Sub(z1, z3);
  Store(p0, Add(u, v));
  Store(p1, Sub(u, v));
  Store(p2, AddI(p, q));
  Store(p3, SubI(p, q));
}

template <bool kConjugate>
inline void PlainButterfly(double* a, int quarter, int t2, Cx w1, Cx w3) {
  double* p0 = a + t2;
  double* p1 = p0 + quarter;
  double* p2 = p1 + quarter;
  double* p3 = p2 + quarter;
  const Cx z0 = LoadPoint<kConjugate>(p0), z1 = LoadPoint<kConjugate>(p1);
  const Cx z2 = LoadPoint<kConjugate>(p2), z3 = LoadPoint<kConjugate>(p3);
  const Cx u = Add(z0, z2), v = Add(z1, z3), p = Sub(z0, z2), q = Sub(z1, z3);
  Store(p0, Add(u, v));
  Store(p1, Sub(u, v));
  Store(p2, Mul(AddI(p, q), w1));
  Store(p3, Mul(SubI(p, q), w3));
}

inline void ShiftedButterfly(double* a, int quarter, int t2, Cx e0, Cx e1, Cx e2, Cx e3) {
  double* p0 = a + t2;
  double* p1 = p0 + quarter;
  double* p2 = p1 + quarter;
  double* p3 = p2 + quarter;
  const Cx z0 = Load(p0), z1 = Load(p1), z2 = Load(p2), z3 = Load(p3);
  const Cx y0 = Mul(AddI(z0, z2), e0);
  const Cx y1 = Mul(SubI(z0, z2), e1);
  const Cx y2 = Mul(AddI(z1, z3), e2);
  const Cx y3 = Mul(SubI(z1, z3), e3);
  Store(p0, Add(y0, y2));
  Store(p1, Sub(y0, y2));
  Store(p2, Add(y1, y3));
  Store(p3, Sub(y1, y3));
}

// Offset 0 of a shifted block: rotations 1, 1, (r, r), (-r, r).
inline void ShiftedButterflyUnit(double* a, int quarter, double r) {
  double* p0 = a;
  double* p1 = p0 + quarter;
  double* p2 = p1 + quarter;
  double* p3 = p2 + quarter;
  const Cx z0 = Load(p0), z1 = Load(p1), z2 = Load(p2), z3 = Load(p3);
  const Cx y0 = AddI(z0, z2);
  const Cx y1 = SubI(z0, z2);
  const Cx y2 = Mul(AddI(z1, z3), Cx{r, r});
  const Cx y3 = Mul(SubI(z1, z3), Cx{-r, r});
  Store(p0, Add(y0, y2));
  Store(p1, Sub(y0, y2));
  Store(p2, Add(y1, y3));
  Store(p3, Sub(y1, y3));
}

// ---- Split steps ----

// Plain block of `points` points at `a`; `s` is the sub-table at K - points.
void PlainSplitStep(double* a, int points, const double* s) {
  const int q = points / 4;
  const int quarter = 2 * q;
  const double r = s[1];
  PlainButterflyUnit<false>(a, quarter, 0);
  for (int t = 1; t < q / 2; ++t) {
    const Cx w1{s[4 * t], s[4 * t + 1]};
    const Cx w3{s[4 * t + 2], -s[4 * t + 3]};
    PlainButterfly<false>(a, quarter, 2 * t, w1, w3);
    PlainButterfly<false>(a, quarter, 2 * (q - t), MirrorOnce(w1), MirrorTriple(w3));
  }
  PlainButterfly<false>(a, quarter, q, Cx{r, r}, Cx{-r, r});
}

// Shifted block of `points` points at `a`; `s` is the sub-table at K - 2 points.
void ShiftedSplitStep(double* a, int points, const double* s) {
  const int q = points / 4;
  const int quarter = 2 * q;
  ShiftedButterflyUnit(a, quarter, s[1]);
  for (int t = 1; t < q / 2; ++t) {
    const int u = q - t;
    // Each offset takes its pi/4-advanced rotations from its mirror's group.
    ShiftedButterfly(a, quarter, 2 * t, Cx{s[4 * t], s[4 * t + 1]}, Cx{s[4 * t + 2], -s[4 * t + 3]},
                     Cx{s[4 * u + 1], s[4 * u]}, Cx{s[4 * u + 3], -s[4 * u + 2]});
    ShiftedButterfly(a, quarter, 2 * u, Cx{s[4 * u], s[4 * u + 1]}, Cx{s[4 * u + 2], -s[4 * u + 3]},
                     Cx{s[4 * t + 1], s[4 * t]}, Cx{s[4 * t + 3], -s[4 * t + 2]});
  }
  const int g = 2 * q;  // group of the middle offset q/2
  ShiftedButterfly(a, quarter, q, Cx{s[g], s[g + 1]}, Cx{s[g + 2], -s[g + 3]}, Cx{s[g + 1], s[g]},
                   Cx{s[g + 3], -s[g + 2]});
}

// The plain split of the whole array of n doubles. Its sub-table (at K - n/4)
// stores the twiddles of the even offsets only; each odd one is the scaled sum
// of its two neighbours: W^t = c1 (W^(t-1) + W^(t+1)), c1 = 0.5 / cos(2 pi / P).
// kConjugate splits the conjugated input, which serves the backward transform.
template <bool kConjugate>
void FirstStage(double* a, int n, const double* s) {
  const int q = n / 8;
  const int quarter = 2 * q;
  const double r = s[1];
  const double c1 = s[2];
  const double c3 = s[3];
  PlainButterflyUnit<kConjugate>(a, quarter, 0);
  Cx prev1{1.0, 0.0};
  Cx prev3{1.0, 0.0};
  int g = 1;
  for (; 2 * g <= q / 2 - 2; ++g) {
    const Cx even1{s[4 * g], s[4 * g + 1]};
    const Cx even3{s[4 * g + 2], -s[4 * g + 3]};
    const Cx odd1{c1 * (prev1.re + even1.re), c1 * (prev1.im + even1.im)};
    const Cx odd3{c3 * (prev3.re + even3.re), c3 * (prev3.im + even3.im)};
    const int t = 2 * g - 1;
    PlainButterfly<kConjugate>(a, quarter, 2 * t, odd1, odd3);
    PlainButterfly<kConjugate>(a, quarter, 2 * t + 2, even1, even3);
    PlainButterfly<kConjugate>(a, quarter, 2 * (q - t), MirrorOnce(odd1), MirrorTriple(odd3));
    PlainButterfly<kConjugate>(a, quarter, 2 * (q - t - 1), MirrorOnce(even1), MirrorTriple(even3));
    prev1 = even1;
    prev3 = even3;
  }
  // The three middle offsets q/2 - 1, q/2, q/2 + 1.
  const Cx mid1{r, r};
  const Cx mid3{-r, r};
  const Cx odd1{c1 * (prev1.re + mid1.re), c1 * (prev1.im + mid1.im)};
  const Cx odd3{c3 * (prev3.re + mid3.re), c3 * (prev3.im + mid3.im)};
  PlainButterfly<kConjugate>(a, quarter, q - 2, odd1, odd3);
  PlainButterfly<kConjugate>(a, quarter, q, mid1, mid3);
  PlainButterfly<kConjugate>(a, quarter, q + 2, MirrorOnce(odd1), MirrorTriple(odd3));
}

// ---- Fixed kernels, on points held in registers; results in bit-reversed order ----

inline void Plain2(Cx* z) {
  const Cx a = z[0], b = z[1];
  z[0] = Add(a, b);
  z[1] = Sub(a, b);
}

inline void Shifted2(Cx* z) {
  const Cx a = z[0], b = z[1];
  z[0] = AddI(a, b);
  z[1] = SubI(a, b);
}

// Radix-4 butterfly of a plain split, without twiddles.
inline void Radix4(Cx& z0, Cx& z1, Cx& z2, Cx& z3) {
  const Cx u = Add(z0, z2), v = Add(z1, z3), p = Sub(z0, z2), q = Sub(z1, z3);
  z0 = Add(u, v);
  z1 = Sub(u, v);
  z2 = AddI(p, q);
  z3 = SubI(p, q);
}

// Radix-4 butterfly of a shifted split at offset 0 (rotations 1, 1, pi/4, 3pi/4).
inline void Radix4ShiftedUnit(Cx& z0, Cx& z1, Cx& z2, Cx& z3, double r) {
  const Cx y0 = AddI(z0, z2), y1 = SubI(z0, z2);
  const Cx y2 = Rot45(AddI(z1, z3), r), y3 = Rot135(SubI(z1, z3), r);
  z0 = Add(y0, y2);
  z1 = Sub(y0, y2);
  z2 = Add(y1, y3);
  z3 = Sub(y1, y3);
}

inline void Radix4Shifted(Cx& z0, Cx& z1, Cx& z2, Cx& z3, Cx e0, Cx e1, Cx e2, Cx e3) {
  const Cx y0 = Mul(AddI(z0, z2), e0), y1 = Mul(SubI(z0, z2), e1);
  const Cx y2 = Mul(AddI(z1, z3), e2), y3 = Mul(SubI(z1, z3), e3);
  z0 = Add(y0, y2);
  z1 = Sub(y0, y2);
  z2 = Add(y1, y3);
  z3 = Sub(y1, y3);
}

inline void Plain4(Cx* z) { Radix4(z[0], z[1], z[2], z[3]); }
inline void Shifted4(Cx* z, double r) { Radix4ShiftedUnit(z[0], z[1], z[2], z[3], r); }

inline void Plain8(Cx* z, double r) {
  Radix4(z[0], z[2], z[4], z[6]);
  Radix4(z[1], z[3], z[5], z[7]);
  z[5] = Rot45(z[5], r);
  z[7] = Rot135(z[7], r);
  Plain2(z);
  Shifted2(z + 2);
  Plain2(z + 4);
  Plain2(z + 6);
}

// t8 holds r, cos(pi/8), sin(pi/8) at [1..3].
inline void Shifted8(Cx* z, const double* t8) {
  const double r = t8[1], c = t8[2], s = t8[3];
  Radix4ShiftedUnit(z[0], z[2], z[4], z[6], r);
  Radix4Shifted(z[1], z[3], z[5], z[7], Cx{c, s}, Cx{s, c}, Cx{s, c}, Cx{-c, -s});
  Plain2(z);
  Shifted2(z + 2);
  Plain2(z + 4);
  Shifted2(z + 6);
}

inline void Plain16(Cx* z, const double* t8) {
  const double r = t8[1], c = t8[2], s = t8[3];
  for (int t = 0; t < 4; ++t) Radix4(z[t], z[t + 4], z[t + 8], z[t + 12]);
  z[9] = Mul(z[9], Cx{c, s});
  z[13] = Mul(z[13], Cx{s, c});
  z[10] = Rot45(z[10], r);
  z[14] = Rot135(z[14], r);
  z[11] = Mul(z[11], Cx{s, c});
  z[15] = Mul(z[15], Cx{-c, -s});
  Plain4(z);
  Shifted4(z + 4, r);
  Plain4(z + 8);
  Plain4(z + 12);
}

// t32 is the sub-table serving 128 doubles: r at [1], the group of pi/16 and
// 3pi/16 at [4..7] (last entry negated), the group of pi/8 at [8..9].
inline void Shifted16(Cx* z, const double* t32) {
  const double r = t32[1];
  const double c1 = t32[4], s1 = t32[5], c3 = t32[6], s3 = -t32[7];
  const double c2 = t32[8], s2 = t32[9];
  Radix4ShiftedUnit(z[0], z[4], z[8], z[12], r);
  Radix4Shifted(z[1], z[5], z[9], z[13], Cx{c1, s1}, Cx{c3, s3}, Cx{s3, c3}, Cx{-c1, s1});
  Radix4Shifted(z[2], z[6], z[10], z[14], Cx{c2, s2}, Cx{s2, c2}, Cx{s2, c2}, Cx{-c2, -s2});
  Radix4Shifted(z[3], z[7], z[11], z[15], Cx{c3, s3}, Cx{-s1, c1}, Cx{s1, c1}, Cx{-s3, -c3});
  Plain4(z);
  Shifted4(z + 4, r);
  Plain4(z + 8);
  Shifted4(z + 12, r);
}

template <int kPoints>
inline void LoadBlock(const double* a, Cx* z) {
  for (int i = 0; i < kPoints; ++i) z[i] = Load(a + 2 * i);
}

template <int kPoints>
inline void StoreBlock(double* a, const Cx* z) {
  for (int i = 0; i < kPoints; ++i) Store(a + 2 * i, z[i]);
}

void Kernel8Plain(double* a, const double* t8) {
  Cx z[8];
  LoadBlock<8>(a, z);
  Plain8(z, t8[1]);
  StoreBlock<8>(a, z);
}

void Kernel8Shifted(double* a, const double* t8) {
  Cx z[8];
  LoadBlock<8>(a, z);
  Shifted8(z, t8);
  StoreBlock<8>(a, z);
}

void Kernel16Plain(double* a, const double* t8) {
  Cx z[16];
  LoadBlock<16>(a, z);
  Plain16(z, t8);
  StoreBlock<16>(a, z);
}

void Kernel16Shifted(double* a, const double* t32) {
  Cx z[16];
  LoadBlock<16>(a, z);
  Shifted16(z, t32);
  StoreBlock<16>(a, z);
}

// ---- Traversal ----

struct Tables {
  int count;            // K
  const double* table;  // twiddle section
  const double* SubTable(int doubles) const { return table + count - doubles / 4; }
};

void SplitStep(BlockKind kind, double* a, int doubles, const Tables& tables) {
  const int points = doubles / 2;
  if (kind == PLAIN_BLOCK) {
    PlainSplitStep(a, points, tables.SubTable(2 * doubles));
  } else {
    ShiftedSplitStep(a, points, tables.SubTable(4 * doubles));
  }
}

// After the first stage of a 64- or 128-double array: kernels on its quarters.
void QuarterKernelPass(double* a, int n, const Tables& tables) {
  const double* t8 = tables.SubTable(KERNEL8_TABLE_DOUBLES);
  const int quarter = n / 4;
  if (n == 64) {
    Kernel8Plain(a, t8);
    Kernel8Shifted(a + quarter, t8);
    Kernel8Plain(a + 2 * quarter, t8);
    Kernel8Plain(a + 3 * quarter, t8);
  } else {
    const double* t32 = tables.SubTable(KERNEL16_SHIFTED_TABLE_DOUBLES);
    Kernel16Plain(a, t8);
    Kernel16Shifted(a + quarter, t32);
    Kernel16Plain(a + 2 * quarter, t8);
    Kernel16Plain(a + 3 * quarter, t8);
  }
}

// Finishes a block of 256 or 512 doubles whose own split step is done.
void ProcessLeafBlock(double* a, int n, BlockKind kind, const Tables& tables) {
  const int quarter = n / 4;
  const int sub = n / 16;
  const double* t8 = tables.SubTable(KERNEL8_TABLE_DOUBLES);
  const double* t32 = tables.SubTable(KERNEL16_SHIFTED_TABLE_DOUBLES);
  const bool sixteen = n == LEAF_SIXTEEN_POINT_DOUBLES;
  auto plain = [&](double* b) { sixteen ? Kernel16Plain(b, t8) : Kernel8Plain(b, t8); };
  auto shifted = [&](double* b) { sixteen ? Kernel16Shifted(b, t32) : Kernel8Shifted(b, t8); };

  double* b = a;
  SplitStep(PLAIN_BLOCK, b, quarter, tables);
  plain(b);
  shifted(b + sub);
  plain(b + 2 * sub);
  plain(b + 3 * sub);

  b = a + quarter;
  SplitStep(SHIFTED_BLOCK, b, quarter, tables);
  plain(b);
  shifted(b + sub);
  plain(b + 2 * sub);
  shifted(b + 3 * sub);

  b = a + 2 * quarter;
  SplitStep(PLAIN_BLOCK, b, quarter, tables);
  plain(b);
  shifted(b + sub);
  plain(b + 2 * sub);
  plain(b + 3 * sub);

  b = a + 3 * quarter;
  SplitStep(kind, b, quarter, tables);
  if (kind == PLAIN_BLOCK) {
    plain(b + 3 * sub);
  } else {
    shifted(b + 3 * sub);
  }
  plain(b);
  shifted(b + sub);
  plain(b + 2 * sub);
}

// Runs the split steps still pending for the leaf of m doubles ending at
// position j, the k-th leaf from the end of the array, and returns its kind.
BlockKind PrepareLeafBlock(double* a, int m, int j, int k, const Tables& tables) {
  if (k % 4 != 0) {
    const BlockKind kind = (k % 2 == 1) ? PLAIN_BLOCK : SHIFTED_BLOCK;
    SplitStep(kind, a + j - m, m, tables);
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
  for (; s > SPLIT_MIN_DOUBLES; s /= 4) SplitStep(kind, a + j - s, s, tables);
  return kind;
}

// Depth-first traversal from the end of the array, for n > 512 doubles after
// the first stage: each block above 512 doubles is split right before its
// first leaf is finished, so the work stays inside one cached leaf.
void DepthFirstStages(double* a, int n, const Tables& tables) {
  int m = n;
  while (m > LEAF_MAX_DOUBLES) {
    m /= 4;
    SplitStep(PLAIN_BLOCK, a + n - m, m, tables);
  }
  ProcessLeafBlock(a + n - m, m, PLAIN_BLOCK, tables);
  int k = 0;
  for (int j = n - m; j > 0; j -= m) {
    ++k;
    const BlockKind kind = PrepareLeafBlock(a, m, j, k, tables);
    ProcessLeafBlock(a + j - m, m, kind, tables);
  }
}

void MiddleStages(double* a, int n, const Tables& tables) {
  if (n <= QUARTER_KERNEL_MAX_DOUBLES) {
    QuarterKernelPass(a, n, tables);
  } else if (n <= LEAF_MAX_DOUBLES) {
    ProcessLeafBlock(a, n, PLAIN_BLOCK, tables);
  } else {
    DepthFirstStages(a, n, tables);
  }
}

// ---- Reorders ----

constexpr int REVERSE_3_BITS[8] = {0, 4, 2, 6, 1, 5, 3, 7};
constexpr int REVERSE_4_BITS[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};

template <bool kConjugate>
inline void SwapPoints(double* a, int i, int j) {
  const double re = a[i];
  const double im = a[i + 1];
  a[i] = a[j];
  a[i + 1] = kConjugate ? -a[j + 1] : a[j + 1];
  a[j] = re;
  a[j + 1] = kConjugate ? -im : im;
}

// A point index of b = 2a + c bits is split as (high a bits, c middle bits,
// low a bits). With hi = rev(x) and lo = y the point's offset in doubles is
// (seed[x] << (c - 2)) + mid * 2m + 2y, and its partner swaps the roles of x
// and y and reverses mid. Each pair is swapped once: x < y for every mid, and
// on the diagonal x = y only the middles that move.
template <bool kConjugate, int kMiddleBits>
void BitReverseLayout(double* a, const int32_t* seeds, int m) {
  constexpr int middles = 1 << kMiddleBits;
  constexpr int shift = kMiddleBits - 2;
  const int* rev = kMiddleBits == 3 ? REVERSE_3_BITS : REVERSE_4_BITS;
  const int middle_stride = 2 * m;
  for (int x = 0; x < m; ++x) {
    const int high_x = seeds[x] << shift;
    const int diagonal = high_x + 2 * x;
    for (int mid = 0; mid < middles; ++mid) {
      const int partner = rev[mid];
      if (mid < partner) {
        SwapPoints<kConjugate>(a, diagonal + mid * middle_stride,
                               diagonal + partner * middle_stride);
      } else if (kConjugate && mid == partner) {
        a[diagonal + mid * middle_stride + 1] = -a[diagonal + mid * middle_stride + 1];
      }
    }
    for (int y = x + 1; y < m; ++y) {
      const int first = high_x + 2 * y;
      const int second = (seeds[y] << shift) + 2 * x;
      for (int mid = 0; mid < middles; ++mid) {
        SwapPoints<kConjugate>(a, first + mid * middle_stride, second + rev[mid] * middle_stride);
      }
    }
  }
}

template <bool kConjugate>
void BitReverseAny(int n, const int32_t* index_table, double* a) {
  assert(n > 32);
  int l = n / 4;
  int m = 1;
  while (l > 8) {
    l /= 4;
    m *= 2;
  }
  if (l == 8) {
    BitReverseLayout<kConjugate, 4>(a, index_table + m, m);
  } else {
    BitReverseLayout<kConjugate, 3>(a, index_table + m, m);
  }
}

// Reorders the points of a finished 8- or 16-point transform: new[k] = old[source[k]].
template <int kPoints>
void Reorder(double* a, const int* source) {
  Cx z[kPoints];
  LoadBlock<kPoints>(a, z);
  for (int k = 0; k < kPoints; ++k) Store(a + 2 * k, z[source[k]]);
}

// Forward: bit reversal. Backward: old[rev((P - k) mod P)], the index negated.
constexpr int FORWARD_ORDER_8[8] = {0, 4, 2, 6, 1, 5, 3, 7};
constexpr int BACKWARD_ORDER_8[8] = {0, 7, 3, 5, 1, 6, 2, 4};
constexpr int FORWARD_ORDER_16[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
constexpr int BACKWARD_ORDER_16[16] = {0, 15, 7, 11, 3, 13, 5, 9, 1, 14, 6, 10, 2, 12, 4, 8};

// Direction-independent sizes up to 32 doubles.
template <bool kBackward>
void SmallCore(int n, double* a, int twiddle_count, const double* twiddle_table) {
  if (n == 4) {
    const Cx z0 = Load(a), z1 = Load(a + 2);
    Store(a, Add(z0, z1));
    Store(a + 2, Sub(z0, z1));
  } else if (n == 8) {
    const Cx z0 = Load(a), z1 = Load(a + 2), z2 = Load(a + 4), z3 = Load(a + 6);
    const Cx b0 = Add(z0, z2), b1 = Sub(z0, z2), c0 = Add(z1, z3), d = Sub(z1, z3);
    Store(a, Add(b0, c0));
    Store(a + 2, kBackward ? SubI(b1, d) : AddI(b1, d));
    Store(a + 4, Sub(b0, c0));
    Store(a + 6, kBackward ? AddI(b1, d) : SubI(b1, d));
  } else if (n == 16) {
    Kernel8Plain(a, twiddle_table);
    Reorder<8>(a, kBackward ? BACKWARD_ORDER_8 : FORWARD_ORDER_8);
  } else if (n == 32) {
    Kernel16Plain(a, twiddle_table + twiddle_count - KERNEL8_TABLE_DOUBLES / 4);
    Reorder<16>(a, kBackward ? BACKWARD_ORDER_16 : FORWARD_ORDER_16);
  }
}

}  // namespace

void BitReverse(int n, const int32_t* index_table, double* data) {
  BitReverseAny<false>(n, index_table, data);
}

void BitReverseConjugate(int n, const int32_t* index_table, double* data) {
  BitReverseAny<true>(n, index_table, data);
}

void ForwardCore(int n, double* data, const int32_t* index_table, int twiddle_count,
                 const double* twiddle_table) {
  assert(n > 0 && (n & (n - 1)) == 0);
  if (n <= 32) {
    SmallCore<false>(n, data, twiddle_count, twiddle_table);
    return;
  }
  assert(twiddle_count >= n / 4);
  const Tables tables{twiddle_count, twiddle_table};
  FirstStage<false>(data, n, tables.SubTable(n));
  MiddleStages(data, n, tables);
  BitReverse(n, index_table, data);
}

void BackwardCore(int n, double* data, const int32_t* index_table, int twiddle_count,
                  const double* twiddle_table) {
  assert(n > 0 && (n & (n - 1)) == 0);
  if (n <= 32) {
    SmallCore<true>(n, data, twiddle_count, twiddle_table);
    return;
  }
  assert(twiddle_count >= n / 4);
  const Tables tables{twiddle_count, twiddle_table};
  FirstStage<true>(data, n, tables.SubTable(n));
  MiddleStages(data, n, tables);
  BitReverseConjugate(n, index_table, data);
}
