#include "common/vector_math.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "common/series_constants.h"

namespace {

using namespace series_constants;

// The lanes are the compiler's vector types at the register width of the
// path: two doubles on the baseline (SSE2), four in the AVX2 functions.
// Only additions, subtractions, multiplications, one division and integer
// bit operations act on them: each rounds the same way whatever the width.
template <int WIDTH>
struct LaneTypes {
  typedef double Values __attribute__((vector_size(WIDTH * sizeof(double))));
  typedef uint64_t Bits __attribute__((vector_size(WIDTH * sizeof(uint64_t))));
  typedef int64_t Mask __attribute__((vector_size(WIDTH * sizeof(int64_t))));
};

constexpr uint64_t EXPONENT_BIAS = 1023;
constexpr uint64_t ONE_BITS = EXPONENT_BIAS << MANTISSA_BITS;  // the bits of 1.0
constexpr uint64_t SQRT_HALF_BITS = 0x3fe6a09e667f3bcdULL;     // the bits of sqrt(1/2)
// 2^52 as bits: OR-ing an integer below 2^52 into its mantissa gives 2^52 + it.
constexpr uint64_t TWO_TO_52_BITS = 0x4330000000000000ULL;
constexpr double TWO_TO_52 = 4503599627370496.0;

// log(1 + f) = f - s (f - R), s = f / (2 + f), R = sum over n >= 1 of
// 2 s^(2n) / (2n + 1). With the mantissa in [sqrt(1/2), sqrt(2)), s^2 stays
// below 0.0295 and the first omitted term lies below 3e-17 of the value.
constexpr double LOG_C[] = {2.0 / 3.0,  2.0 / 5.0,  2.0 / 7.0,  2.0 / 9.0,  2.0 / 11.0,
                            2.0 / 13.0, 2.0 / 15.0, 2.0 / 17.0, 2.0 / 19.0, 2.0 / 21.0};

// The kernels run on B registers at once, each step across all of them
// before the next (the loops over the registers unrolled), so that their
// chains interleave in the instruction stream; a lane's operations and
// their order do not depend on B.
#define TRIVOX_EACH(j) _Pragma("GCC unroll 4") for (int j = 0; j < B; ++j)

template <int B, int COUNT, class V>
[[gnu::always_inline]] inline void Horner(const double (&c)[COUNT], const V* x, V* result) {
  TRIVOX_EACH(j) result[j] = V{} + c[COUNT - 1];
#pragma GCC unroll 16
  for (int i = COUNT - 2; i >= 0; --i) {
    TRIVOX_EACH(j) result[j] = c[i] + x[j] * result[j];
  }
}

// The angle less its nearest multiple q of pi / 2 (exactly, in three parts),
// with q's low bits in two's complement.
template <int B, class V, class U>
[[gnu::always_inline]] inline void ReduceQuadrant(const V* x, V* reduced, U* quadrant) {
  TRIVOX_EACH(j) {
    const V shifted = x[j] * TWO_OVER_PI + ROUNDING_SHIFT;
    const V q = shifted - ROUNDING_SHIFT;
    reduced[j] = ((x[j] - q * HALF_PI_1) - q * HALF_PI_2) - q * HALF_PI_3;
    quadrant[j] = (U)shifted;
  }
}

// sin t and cos t on |t| <= pi / 4.
template <int B, class V>
[[gnu::always_inline]] inline void SineCosineOfReduced(const V* t, V* sine, V* cosine) {
  V z[B], sp[B], cp[B];
  TRIVOX_EACH(j) z[j] = t[j] * t[j];
  Horner<B>(SIN_C, z, sp);
  Horner<B>(COS_C, z, cp);
  TRIVOX_EACH(j) {
    sine[j] = t[j] + (t[j] * z[j]) * sp[j];
    cosine[j] = 1.0 + z[j] * cp[j];
  }
}

// if_odd where `odd` is all ones, else if_even; negated where `negate` has the sign bit.
template <class V, class U>
[[gnu::always_inline]] inline void PickAndSign(const V& if_odd, const V& if_even, const U& odd,
                                               const U& negate, V* picked) {
  *picked = (V)((((U)if_odd & odd) | ((U)if_even & ~odd)) ^ negate);
}

struct LogKernel {
  static bool InRange(double v) {
    return v >= std::numeric_limits<double>::min() && v <= std::numeric_limits<double>::max();
  }
  template <class V, class M>
  [[gnu::always_inline]] static void InRange(const V& v, M* in_range) {
    *in_range =
        (v >= std::numeric_limits<double>::min()) & (v <= std::numeric_limits<double>::max());
  }
  static double Library(double v) { return std::log(v); }
  // x = 2^k m with m in [sqrt(1/2), sqrt(2)): ln x = k ln 2 + log(1 + f), f = m - 1.
  template <int B, class V, class U>
  [[gnu::always_inline]] static void Run(const V* x, V* y) {
    V k[B], f[B], s[B], z[B], p[B];
    TRIVOX_EACH(j) {
      const U bits = (U)x[j];
      // Adding this offset carries into the exponent exactly when the mantissa
      // reaches sqrt(2), so the exponent field then holds k + 1023.
      const U biased_k = (bits + (ONE_BITS - SQRT_HALF_BITS)) >> MANTISSA_BITS;
      const V m = (V)(bits - ((biased_k - EXPONENT_BIAS) << MANTISSA_BITS));
      k[j] = (V)(biased_k | TWO_TO_52_BITS) - (TWO_TO_52 + EXPONENT_BIAS);
      f[j] = m - 1.0;  // exact
    }
    TRIVOX_EACH(j) s[j] = f[j] / (2.0 + f[j]);
    TRIVOX_EACH(j) z[j] = s[j] * s[j];
    Horner<B>(LOG_C, z, p);
    TRIVOX_EACH(j) {
      const V log1p = f[j] - s[j] * (f[j] - z[j] * p[j]);
      y[j] = k[j] * LN2_HIGH + (log1p + k[j] * LN2_LOW);
    }
  }
};

struct ExpKernel {
  static bool InRange(double v) { return std::fabs(v) <= EXP_ARGUMENT_LIMIT; }
  template <class V, class M>
  [[gnu::always_inline]] static void InRange(const V& v, M* in_range) {
    *in_range = (v >= -EXP_ARGUMENT_LIMIT) & (v <= EXP_ARGUMENT_LIMIT);
  }
  static double Library(double v) { return std::exp(v); }
  // exp x = 2^k exp r, k the nearest integer to x / ln 2.
  template <int B, class V, class U>
  [[gnu::always_inline]] static void Run(const V* x, V* y) {
    V r[B], p[B];
    U exponent[B];
    TRIVOX_EACH(j) {
      const V shifted = x[j] * LOG2_E + ROUNDING_SHIFT;
      const V k = shifted - ROUNDING_SHIFT;
      r[j] = (x[j] - k * LN2_HIGH) - k * LN2_LOW;
      exponent[j] = (U)shifted - std::bit_cast<uint64_t>(ROUNDING_SHIFT);
    }
    Horner<B>(EXP_C, r, p);
    TRIVOX_EACH(j) y[j] = p[j] * (V)((exponent[j] + EXPONENT_BIAS) << MANTISSA_BITS);
  }
};

struct AngleRange {
  static bool InRange(double v) { return std::fabs(v) <= ANGLE_LIMIT; }
  template <class V, class M>
  [[gnu::always_inline]] static void InRange(const V& v, M* in_range) {
    *in_range = (v >= -ANGLE_LIMIT) & (v <= ANGLE_LIMIT);
  }
};

// sin x, and with QUARTERS = 1 cos x = sin(x + pi / 2): q + QUARTERS mod 4
// picks sin r, cos r, -sin r or -cos r.
template <int QUARTERS>
struct SineKernel : AngleRange {
  static double Library(double v) { return QUARTERS == 0 ? std::sin(v) : std::cos(v); }
  template <int B, class V, class U>
  [[gnu::always_inline]] static void Run(const V* x, V* y) {
    V t[B], sine[B], cosine[B];
    U quadrant[B];
    ReduceQuadrant<B>(x, t, quadrant);
    SineCosineOfReduced<B>(t, sine, cosine);
    TRIVOX_EACH(j) {
      const U shifted = quadrant[j] + QUARTERS;
      const U odd = -(shifted & 1);
      const U negate = (shifted & 2) << 62;
      PickAndSign(cosine[j], sine[j], odd, negate, &y[j]);
    }
  }
};
using SinKernel = SineKernel<0>;
using CosKernel = SineKernel<1>;

#undef TRIVOX_EACH

// Registers taken through a kernel together: their chains are independent,
// and interleaving them keeps the processor's units busy.
constexpr int BLOCKS = 3;

// The whole array, WIDTH values at a time, BLOCKS registers at a time while
// they fit; the last group repeats the array's last value in its unused
// lanes. Values out of the kernel's range take the library.
template <class Kernel, int WIDTH>
[[gnu::always_inline]] inline void RunLanes(const double* x, int count, double* out) {
  using V = typename LaneTypes<WIDTH>::Values;
  using U = typename LaneTypes<WIDTH>::Bits;
  using M = typename LaneTypes<WIDTH>::Mask;
  int k = 0;
  for (; k + BLOCKS * WIDTH <= count; k += BLOCKS * WIDTH) {
    V v[BLOCKS], result[BLOCKS];
    M in_range[BLOCKS];
#pragma GCC unroll 4
    for (int j = 0; j < BLOCKS; ++j) std::memcpy(&v[j], x + k + j * WIDTH, sizeof(V));
    Kernel::template Run<BLOCKS, V, U>(v, result);
#pragma GCC unroll 4
    for (int j = 0; j < BLOCKS; ++j) Kernel::InRange(v[j], &in_range[j]);
    M every = in_range[0];
#pragma GCC unroll 4
    for (int j = 1; j < BLOCKS; ++j) every &= in_range[j];
    int64_t all = -1;
    for (int l = 0; l < WIDTH; ++l) all &= every[l];
    if (all != 0) {
#pragma GCC unroll 4
      for (int j = 0; j < BLOCKS; ++j) std::memcpy(out + k + j * WIDTH, &result[j], sizeof(V));
      continue;
    }
    for (int j = 0; j < BLOCKS; ++j)
      for (int l = 0; l < WIDTH; ++l)
        out[k + j * WIDTH + l] =
            Kernel::InRange(v[j][l]) ? result[j][l] : Kernel::Library(v[j][l]);
  }
  for (; k < count; k += WIDTH) {
    const int used = count - k < WIDTH ? count - k : WIDTH;
    V v;
    if (used == WIDTH) {
      std::memcpy(&v, x + k, sizeof v);
    } else {
      for (int l = 0; l < WIDTH; ++l) v[l] = x[k + (l < used ? l : used - 1)];
    }
    V result;
    Kernel::template Run<1, V, U>(&v, &result);
    M in_range;
    Kernel::InRange(v, &in_range);
    int64_t all = -1;
    for (int l = 0; l < WIDTH; ++l) all &= in_range[l];
    if (used == WIDTH && all != 0) {
      std::memcpy(out + k, &result, sizeof result);
      continue;
    }
    for (int l = 0; l < used; ++l)
      out[k + l] = Kernel::InRange(v[l]) ? result[l] : Kernel::Library(v[l]);
  }
}

template <class Kernel>
void RunBaseline(const double* x, int count, double* out) {
  RunLanes<Kernel, 2>(x, count, out);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TRIVOX_VECTOR_MATH_AVX2 1
template <class Kernel>
__attribute__((target("avx2"))) void RunAvx2(const double* x, int count, double* out) {
  RunLanes<Kernel, 4>(x, count, out);
}

bool HasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#endif

template <class Kernel>
void Run(const double* x, int count, double* out, VectorPath path) {
#if defined(TRIVOX_VECTOR_MATH_AVX2)
  if (path != VectorPath::Baseline && HasAvx2()) {
    RunAvx2<Kernel>(x, count, out);
    return;
  }
#endif
  RunBaseline<Kernel>(x, count, out);
}

}  // namespace

bool VectorPathAvailable(VectorPath path) {
  if (path != VectorPath::Avx2) return true;
#if defined(TRIVOX_VECTOR_MATH_AVX2)
  return HasAvx2();
#else
  return false;
#endif
}

void VectorLog(const double* x, int count, double* out, VectorPath path) {
  Run<LogKernel>(x, count, out, path);
}

void VectorExp(const double* x, int count, double* out, VectorPath path) {
  Run<ExpKernel>(x, count, out, path);
}

void VectorSin(const double* x, int count, double* out, VectorPath path) {
  Run<SinKernel>(x, count, out, path);
}

void VectorCos(const double* x, int count, double* out, VectorPath path) {
  Run<CosKernel>(x, count, out, path);
}
