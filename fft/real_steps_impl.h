// The real-transform pre- and post-steps as templates over the complex
// primitives of fft/complex_ops.h. fft_tables.cpp runs them with the fast
// primitives; the tests also run them with the scalar ones and compare bits.
//
// Per bin pair (j, k = n - j): with A = work[j..j+1] and B = work[k..k+1],
// D = A - conj(B) = (dr, si) and E = D (alpha + i beta) = (er, ei) forward, or
// D (alpha - i beta) backward; then work[j..] = A - E, work[k..] = B + conj(E).
// Componentwise these are exactly the sums and products of the reference
// formulas (er = alpha dr - beta si, ei = alpha si + beta dr, ...), with the
// operands of some products and sums swapped, which changes no bit.
#pragma once

#include <cassert>

#include "fft/complex_ops.h"

namespace real_steps_detail {

// The bin pair (j, k) with the factors of table index u, in place.
template <class O, bool kBackward>
inline void RealStepPairAt(double* work, int j, int k, int u, const double* c, int cosine_count) {
  using V = typename O::Value;
  const double alpha = 0.5 - c[cosine_count - u];
  const double beta = c[u];
  const V a = O::Load(work + j);
  const V b = O::Load(work + k);
  const V d = O::Sub(a, O::Conj(b));
  const V e = O::Mul(d, O::MakeTwiddle(alpha, kBackward ? -beta : beta));
  O::Store(work + j, O::Sub(a, e));
  O::Store(work + k, O::Add(b, O::Conj(e)));
}

template <class O, bool kBackward>
void RealStepWith(int n, double* work, int cosine_count, const double* cosine_table) {
  assert(n >= 8 && cosine_count == n / 4);
  const double* c = cosine_table;
  const int half = n / 2;
  const int stride = 2 * cosine_count / half;
  int u = 0;
  for (int j = 2; j < half; j += 2) {
    const int k = n - j;
    u += stride;
    RealStepPairAt<O, kBackward>(work, j, k, u, c, cosine_count);
  }
}

}  // namespace real_steps_detail
