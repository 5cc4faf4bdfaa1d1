// Complex arithmetic primitives of the FFT engine, in two interchangeable
// forms: ScalarComplexOps (two doubles, the plain statement of every
// operation) and SseComplexOps (one SSE2 register per complex value). The
// engine's algorithms are templates over these; the library runs them with
// FastComplexOps.
//
// Both forms perform the same IEEE operations on the same operands in the
// same order for each component, so they produce bit-identical results (the
// FFT tests check this for every size). Components are never contracted into
// fused multiply-adds (the build uses -ffp-contract=off).
#pragma once

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace fft_ops {

struct ScalarComplexOps {
  struct Value {
    double re;
    double im;
  };
  // A twiddle factor (cos, sin) as used in multiplications.
  struct Twiddle {
    double re;
    double im;
  };

  static Value Load(const double* p) { return {p[0], p[1]}; }
  static Value LoadConj(const double* p) { return {p[0], -p[1]}; }
  static void Store(double* p, Value z) {
    p[0] = z.re;
    p[1] = z.im;
  }
  static Value Add(Value a, Value b) { return {a.re + b.re, a.im + b.im}; }
  static Value Sub(Value a, Value b) { return {a.re - b.re, a.im - b.im}; }
  static Value MulI(Value a) { return {-a.im, a.re}; }                        // i a
  static Value AddI(Value a, Value b) { return {a.re - b.im, a.im + b.re}; }  // a + i b
  static Value SubI(Value a, Value b) { return {a.re + b.im, a.im - b.re}; }  // a - i b
  static Value Conj(Value a) { return {a.re, -a.im}; }
  static Value Scale(Value a, double s) { return {a.re * s, a.im * s}; }

  static Twiddle MakeTwiddle(double re, double im) { return {re, im}; }
  static Twiddle LoadTwiddle(const double* p) { return {p[0], p[1]}; }
  // (p[0], -p[1]), the layout of the stored triple-angle twiddles.
  static Twiddle LoadTwiddleNegatedIm(const double* p) { return {p[0], -p[1]}; }
  // (p[1], p[0]) and (p[1], -p[0]): the pi/4-advanced rotations of a shifted split.
  static Twiddle LoadTwiddleSwapped(const double* p) { return {p[1], p[0]}; }
  static Twiddle LoadTwiddleSwappedNegatedIm(const double* p) { return {p[1], -p[0]}; }
  // W^(Q-t) = i conj(W^t), W^(3(Q-t)) = -i conj(W^3t).
  static Twiddle MirrorOnce(Twiddle w) { return {w.im, w.re}; }
  static Twiddle MirrorTriple(Twiddle w) { return {-w.im, -w.re}; }
  // c (a + b), componentwise: the interpolated odd twiddles of the first stage.
  static Twiddle Interpolate(double c, Twiddle a, Twiddle b) {
    return {c * (a.re + b.re), c * (a.im + b.im)};
  }
  static Value Mul(Value a, Twiddle w) {
    return {a.re * w.re - a.im * w.im, a.re * w.im + a.im * w.re};
  }
  // a (r + i r), as (a.re - a.im) r, (a.re + a.im) r.
  static Value Rot45(Value a, double r) { return {(a.re - a.im) * r, (a.re + a.im) * r}; }
};

#if defined(__SSE2__)
struct SseComplexOps {
  using Value = __m128d;  // lane 0 real part, lane 1 imaginary part
  struct Twiddle {
    __m128d re;  // the real part in both lanes
    __m128d im;  // the imaginary part in both lanes
  };

  static __m128d NegateLow() { return _mm_set_pd(0.0, -0.0); }
  static __m128d NegateHigh() { return _mm_set_pd(-0.0, 0.0); }
  static __m128d NegateBoth() { return _mm_set1_pd(-0.0); }
  static __m128d Swap(__m128d a) { return _mm_shuffle_pd(a, a, 1); }

  static Value Load(const double* p) { return _mm_loadu_pd(p); }
  static Value LoadConj(const double* p) { return _mm_xor_pd(_mm_loadu_pd(p), NegateHigh()); }
  static void Store(double* p, Value z) { _mm_storeu_pd(p, z); }
  static Value Add(Value a, Value b) { return _mm_add_pd(a, b); }
  static Value Sub(Value a, Value b) { return _mm_sub_pd(a, b); }
  static Value MulI(Value a) { return _mm_xor_pd(Swap(a), NegateLow()); }
  // a.re + (-b.im) equals a.re - b.im exactly, and a.re - (-b.im) equals a.re + b.im.
  static Value AddI(Value a, Value b) { return _mm_add_pd(a, MulI(b)); }
  static Value SubI(Value a, Value b) { return _mm_sub_pd(a, MulI(b)); }
  static Value Conj(Value a) { return _mm_xor_pd(a, NegateHigh()); }
  static Value Scale(Value a, double s) { return _mm_mul_pd(a, _mm_set1_pd(s)); }

  static Twiddle MakeTwiddle(double re, double im) { return {_mm_set1_pd(re), _mm_set1_pd(im)}; }
  static Twiddle Split(__m128d w) { return {_mm_unpacklo_pd(w, w), _mm_unpackhi_pd(w, w)}; }
  static Twiddle LoadTwiddle(const double* p) { return Split(_mm_loadu_pd(p)); }
  static Twiddle LoadTwiddleNegatedIm(const double* p) {
    return Split(_mm_xor_pd(_mm_loadu_pd(p), NegateHigh()));
  }
  static Twiddle LoadTwiddleSwapped(const double* p) {
    const __m128d w = _mm_loadu_pd(p);
    return {_mm_unpackhi_pd(w, w), _mm_unpacklo_pd(w, w)};
  }
  static Twiddle LoadTwiddleSwappedNegatedIm(const double* p) {
    const __m128d w = _mm_xor_pd(_mm_loadu_pd(p), NegateLow());
    return {_mm_unpackhi_pd(w, w), _mm_unpacklo_pd(w, w)};
  }
  static Twiddle MirrorOnce(Twiddle w) { return {w.im, w.re}; }
  static Twiddle MirrorTriple(Twiddle w) {
    return {_mm_xor_pd(w.im, NegateBoth()), _mm_xor_pd(w.re, NegateBoth())};
  }
  static Twiddle Interpolate(double c, Twiddle a, Twiddle b) {
    const __m128d cc = _mm_set1_pd(c);
    return {_mm_mul_pd(cc, _mm_add_pd(a.re, b.re)), _mm_mul_pd(cc, _mm_add_pd(a.im, b.im))};
  }
  // (a.re w.re + (-(a.im w.im)), a.im w.re + a.re w.im): the scalar sums, operands swapped.
  static Value Mul(Value a, Twiddle w) {
    const __m128d direct = _mm_mul_pd(a, w.re);
    const __m128d crossed = _mm_xor_pd(_mm_mul_pd(Swap(a), w.im), NegateLow());
    return _mm_add_pd(direct, crossed);
  }
  static Value Rot45(Value a, double r) {
    return _mm_mul_pd(_mm_add_pd(a, MulI(a)), _mm_set1_pd(r));
  }
};
using FastComplexOps = SseComplexOps;
#else
using FastComplexOps = ScalarComplexOps;
#endif

}  // namespace fft_ops
