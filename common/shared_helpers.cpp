#include "common/shared_helpers.h"

#include <bit>
#include <cmath>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "fft/complex.h"

namespace {
constexpr double LN_2 = 0.6931471805599453;
}

int FftSizeForSpectrum(int fs) {
  const double exponent = std::trunc(std::log(fs * 3.0 / 71.0 + 1.0) / LN_2) + 1.0;
  return static_cast<int>(std::pow(2.0, exponent));
}

double** AllocateRowMatrix(int rows, int columns) {
  double** matrix = new double*[rows];
  for (int i = 0; i < rows; ++i) matrix[i] = new double[columns];
  return matrix;
}

void FreeRowMatrix(double** matrix, int rows) {
  if (matrix == nullptr) return;
  for (int i = 0; i < rows; ++i) delete[] matrix[i];
  delete[] matrix;
}

// The complex exponentials of the minimum-phase spectra run once per bin of
// every frame and pulse: these forms avoid the maths library's calls. Each
// value is a fixed sequence of additions and multiplications (no fused
// multiply-adds), so the four-lane, two-lane and one-value paths give the same
// doubles, all within a few units in the last place.
namespace {

constexpr double ROUNDING_SHIFT = 6755399441055744.0;  // 1.5 * 2^52: adding it rounds to an integer
constexpr double LOG2_E = 1.4426950408889634074;
constexpr double LN2_HIGH = 6.93147180369123816490e-01;  // ln 2, 32 significant bits
constexpr double LN2_LOW = 1.90821492927058770002e-10;   // ln 2 - LN2_HIGH
constexpr double TWO_OVER_PI = 6.36619772367581382433e-01;
constexpr double HALF_PI_1 = 1.57079632673412561417e+00;   // pi / 2, 33 significant bits
constexpr double HALF_PI_2 = 6.07710050630396597660e-11;   // the next 33 bits
constexpr double HALF_PI_3 = 2.02226624879595063154e-21;   // the rest
constexpr double EXP_ARGUMENT_LIMIT = 708.0;    // beyond it 2^k leaves the normal range
constexpr double ANGLE_LIMIT = 1.0e5;           // quadrant counts stay far below 2^20
constexpr int64_t EXPONENT_BIAS = 1023;
constexpr int MANTISSA_BITS = 52;

// Taylor coefficients: on the reduced ranges (|r| <= ln 2 / 2 and |r| <= pi / 4)
// the first omitted term lies below 1e-17 of the value.
constexpr double EXP_C[] = {1.0,
                            1.0,
                            1.0 / 2.0,
                            1.0 / 6.0,
                            1.0 / 24.0,
                            1.0 / 120.0,
                            1.0 / 720.0,
                            1.0 / 5040.0,
                            1.0 / 40320.0,
                            1.0 / 362880.0,
                            1.0 / 3628800.0,
                            1.0 / 39916800.0,
                            1.0 / 479001600.0,
                            1.0 / 6227020800.0};
// sin r = r + r z (S[0] + z (S[1] + ...)), z = r^2.
constexpr double SIN_C[] = {-1.0 / 6.0,           1.0 / 120.0,           -1.0 / 5040.0,
                            1.0 / 362880.0,       -1.0 / 39916800.0,     1.0 / 6227020800.0,
                            -1.0 / 1307674368000.0, 1.0 / 355687428096000.0};
// cos r = 1 + z (C[0] + z (C[1] + ...)).
constexpr double COS_C[] = {-1.0 / 2.0,
                            1.0 / 24.0,
                            -1.0 / 720.0,
                            1.0 / 40320.0,
                            -1.0 / 3628800.0,
                            1.0 / 479001600.0,
                            -1.0 / 87178291200.0,
                            1.0 / 20922789888000.0,
                            -1.0 / 6402373705728000.0};

int64_t BitsOf(double v) { return std::bit_cast<int64_t>(v); }
double FromBits(int64_t bits) { return std::bit_cast<double>(bits); }

// One value; the lane paths below perform the same operations in the same order.
Complex ComplexExponentialOne(double a, double b) {
  if (!(std::fabs(a) <= EXP_ARGUMENT_LIMIT) || !(std::fabs(b) <= ANGLE_LIMIT)) {
    const double magnitude = std::exp(a);
    return Complex{magnitude * std::cos(b), magnitude * std::sin(b)};
  }
  const double kt = a * LOG2_E + ROUNDING_SHIFT;
  const double k = kt - ROUNDING_SHIFT;
  const double r = (a - k * LN2_HIGH) - k * LN2_LOW;
  double p = EXP_C[13];
  for (int i = 12; i >= 0; --i) p = EXP_C[i] + r * p;
  const int64_t exponent = BitsOf(kt) - BitsOf(ROUNDING_SHIFT);
  const double magnitude = p * FromBits((exponent + EXPONENT_BIAS) << MANTISSA_BITS);

  const double qt = b * TWO_OVER_PI + ROUNDING_SHIFT;
  const double q = qt - ROUNDING_SHIFT;
  const double t = ((b - q * HALF_PI_1) - q * HALF_PI_2) - q * HALF_PI_3;
  const double z = t * t;
  double sp = SIN_C[7];
  for (int i = 6; i >= 0; --i) sp = SIN_C[i] + z * sp;
  const double s = t + (t * z) * sp;
  double cp = COS_C[8];
  for (int i = 7; i >= 0; --i) cp = COS_C[i] + z * cp;
  const double c = 1.0 + z * cp;
  const int64_t quadrant = BitsOf(qt) - BitsOf(ROUNDING_SHIFT);
  double sine = (quadrant & 1) != 0 ? c : s;
  double cosine = (quadrant & 1) != 0 ? s : c;
  // Bit 1 of the quadrant flips the sine's sign, bit 1 of quadrant + 1 the cosine's.
  sine = std::bit_cast<double>(std::bit_cast<uint64_t>(sine) ^
                               (static_cast<uint64_t>(quadrant & 2) << 62));
  cosine = std::bit_cast<double>(std::bit_cast<uint64_t>(cosine) ^
                                 (static_cast<uint64_t>((quadrant + 1) & 2) << 62));
  return Complex{magnitude * cosine, magnitude * sine};
}

#if defined(__SSE2__)
// The two-lane path takes BLOCK_PAIRS pairs of values at a time, every step
// across all of them before the next: the pairs' polynomial chains are
// independent, so they overlap instead of waiting on one another. It also
// takes what the four-lane path leaves over.
constexpr int BLOCK_PAIRS = 2;
constexpr int BLOCK_VALUES = 2 * BLOCK_PAIRS;

__m128d Mul(__m128d a, __m128d b) { return _mm_mul_pd(a, b); }
__m128d Add(__m128d a, __m128d b) { return _mm_add_pd(a, b); }
__m128d Sub(__m128d a, __m128d b) { return _mm_sub_pd(a, b); }
__m128d Splat(double v) { return _mm_set1_pd(v); }
__m128d Select(__m128d mask, __m128d if_set, __m128d if_clear) {
  return _mm_or_pd(_mm_and_pd(mask, if_set), _mm_andnot_pd(mask, if_clear));
}

// p = c[degree] and then p = c[i] + x p down to i = 0, on every pair.
template <int DEGREE>
void Horner(const double* c, const __m128d* x, __m128d* p) {
#pragma GCC unroll 4
  for (int j = 0; j < BLOCK_PAIRS; ++j) p[j] = Splat(c[DEGREE]);
#pragma GCC unroll 16
  for (int i = DEGREE - 1; i >= 0; --i) {
    const __m128d coefficient = Splat(c[i]);
#pragma GCC unroll 4
    for (int j = 0; j < BLOCK_PAIRS; ++j) p[j] = Add(coefficient, Mul(x[j], p[j]));
  }
}

// Sign-bit mask of the lanes whose integer has `bit` (2) set.
__m128d SignOfBit1(__m128i v) {
  return _mm_castsi128_pd(_mm_slli_epi64(_mm_and_si128(v, _mm_set1_epi64x(2)), 62));
}

// BLOCK_VALUES values of z; false (nothing written) when one lies outside the polynomial ranges.
bool ComplexExponentialBlock(const Complex* z, double scale, Complex* out) {
  const __m128d abs_mask = _mm_castsi128_pd(_mm_set1_epi64x(0x7FFFFFFFFFFFFFFF));
  __m128d a[BLOCK_PAIRS], b[BLOCK_PAIRS];
  __m128d in_range = _mm_castsi128_pd(_mm_set1_epi64x(-1));
#pragma GCC unroll 4
  for (int j = 0; j < BLOCK_PAIRS; ++j) {
    const __m128d first = _mm_loadu_pd(&z[2 * j].re);
    const __m128d second = _mm_loadu_pd(&z[2 * j + 1].re);
    a[j] = Mul(_mm_unpacklo_pd(first, second), Splat(scale));
    b[j] = Mul(_mm_unpackhi_pd(first, second), Splat(scale));
    in_range = _mm_and_pd(
        in_range, _mm_and_pd(_mm_cmple_pd(_mm_and_pd(a[j], abs_mask), Splat(EXP_ARGUMENT_LIMIT)),
                             _mm_cmple_pd(_mm_and_pd(b[j], abs_mask), Splat(ANGLE_LIMIT))));
  }
  if (_mm_movemask_pd(in_range) != 3) return false;
  const __m128d shift = Splat(ROUNDING_SHIFT);
  const __m128i shift_bits = _mm_castpd_si128(shift);
  __m128d r[BLOCK_PAIRS], p[BLOCK_PAIRS], magnitude[BLOCK_PAIRS];
  __m128i exponent[BLOCK_PAIRS];
#pragma GCC unroll 4
  for (int j = 0; j < BLOCK_PAIRS; ++j) {
    const __m128d kt = Add(Mul(a[j], Splat(LOG2_E)), shift);
    const __m128d k = Sub(kt, shift);
    r[j] = Sub(Sub(a[j], Mul(k, Splat(LN2_HIGH))), Mul(k, Splat(LN2_LOW)));
    exponent[j] = _mm_sub_epi64(_mm_castpd_si128(kt), shift_bits);
  }
  Horner<13>(EXP_C, r, p);
#pragma GCC unroll 4
  for (int j = 0; j < BLOCK_PAIRS; ++j) {
    const __m128d power = _mm_castsi128_pd(_mm_slli_epi64(
        _mm_add_epi64(exponent[j], _mm_set1_epi64x(EXPONENT_BIAS)), MANTISSA_BITS));
    magnitude[j] = Mul(p[j], power);
  }

  __m128d t[BLOCK_PAIRS], zz[BLOCK_PAIRS], sp[BLOCK_PAIRS], cp[BLOCK_PAIRS];
  __m128i quadrant[BLOCK_PAIRS];
#pragma GCC unroll 4
  for (int j = 0; j < BLOCK_PAIRS; ++j) {
    const __m128d qt = Add(Mul(b[j], Splat(TWO_OVER_PI)), shift);
    const __m128d q = Sub(qt, shift);
    t[j] = Sub(Sub(Sub(b[j], Mul(q, Splat(HALF_PI_1))), Mul(q, Splat(HALF_PI_2))),
               Mul(q, Splat(HALF_PI_3)));
    zz[j] = Mul(t[j], t[j]);
    quadrant[j] = _mm_sub_epi64(_mm_castpd_si128(qt), shift_bits);
  }
  Horner<7>(SIN_C, zz, sp);
  Horner<8>(COS_C, zz, cp);
#pragma GCC unroll 4
  for (int j = 0; j < BLOCK_PAIRS; ++j) {
    const __m128d s = Add(t[j], Mul(Mul(t[j], zz[j]), sp[j]));
    const __m128d c = Add(Splat(1.0), Mul(zz[j], cp[j]));
    const __m128d swap = _mm_castsi128_pd(
        _mm_sub_epi64(_mm_setzero_si128(), _mm_and_si128(quadrant[j], _mm_set1_epi64x(1))));
    const __m128d sine = _mm_xor_pd(Select(swap, c, s), SignOfBit1(quadrant[j]));
    const __m128d cosine = _mm_xor_pd(
        Select(swap, s, c), SignOfBit1(_mm_add_epi64(quadrant[j], _mm_set1_epi64x(1))));
    const __m128d re = Mul(magnitude[j], cosine);
    const __m128d im = Mul(magnitude[j], sine);
    _mm_storeu_pd(&out[2 * j].re, _mm_unpacklo_pd(re, im));
    _mm_storeu_pd(&out[2 * j + 1].re, _mm_unpackhi_pd(re, im));
  }
  return true;
}

#endif

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TRIVOX_HAVE_AVX2_PATH 1
// Four lanes where the processor has them: the very operations of the
// two-lane path, so the doubles do not depend on which one runs.
#define AVX2_TARGET __attribute__((target("avx2")))

AVX2_TARGET inline __m256d Mul4(__m256d a, __m256d b) { return _mm256_mul_pd(a, b); }
AVX2_TARGET inline __m256d Add4(__m256d a, __m256d b) { return _mm256_add_pd(a, b); }
AVX2_TARGET inline __m256d Sub4(__m256d a, __m256d b) { return _mm256_sub_pd(a, b); }
AVX2_TARGET inline __m256d Splat4(double v) { return _mm256_set1_pd(v); }

constexpr int QUAD_BLOCKS = 2;  // groups of four values per block
constexpr int QUAD_VALUES = 4 * QUAD_BLOCKS;

template <int DEGREE>
AVX2_TARGET void Horner4(const double* c, const __m256d* x, __m256d* p) {
#pragma GCC unroll 4
  for (int j = 0; j < QUAD_BLOCKS; ++j) p[j] = Splat4(c[DEGREE]);
#pragma GCC unroll 16
  for (int i = DEGREE - 1; i >= 0; --i) {
    const __m256d coefficient = Splat4(c[i]);
#pragma GCC unroll 4
    for (int j = 0; j < QUAD_BLOCKS; ++j) p[j] = Add4(coefficient, Mul4(x[j], p[j]));
  }
}

AVX2_TARGET bool ComplexExponentialBlockAvx2(const Complex* z, double scale, Complex* out) {
  const __m256d abs_mask = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7FFFFFFFFFFFFFFF));
  __m256d a[QUAD_BLOCKS], b[QUAD_BLOCKS];
  __m256d in_range = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
#pragma GCC unroll 4
  for (int j = 0; j < QUAD_BLOCKS; ++j) {
    // Lanes hold values 0, 2, 1, 3 of the group; the stores below undo it.
    const __m256d first = _mm256_loadu_pd(&z[4 * j].re);       // z0, z1
    const __m256d second = _mm256_loadu_pd(&z[4 * j + 2].re);  // z2, z3
    a[j] = Mul4(_mm256_unpacklo_pd(first, second), Splat4(scale));
    b[j] = Mul4(_mm256_unpackhi_pd(first, second), Splat4(scale));
    in_range = _mm256_and_pd(
        in_range,
        _mm256_and_pd(_mm256_cmp_pd(_mm256_and_pd(a[j], abs_mask), Splat4(EXP_ARGUMENT_LIMIT),
                                    _CMP_LE_OQ),
                      _mm256_cmp_pd(_mm256_and_pd(b[j], abs_mask), Splat4(ANGLE_LIMIT),
                                    _CMP_LE_OQ)));
  }
  if (_mm256_movemask_pd(in_range) != 15) return false;
  const __m256d shift = Splat4(ROUNDING_SHIFT);
  const __m256i shift_bits = _mm256_castpd_si256(shift);
  __m256d r[QUAD_BLOCKS], p[QUAD_BLOCKS], magnitude[QUAD_BLOCKS];
  __m256i exponent[QUAD_BLOCKS];
#pragma GCC unroll 4
  for (int j = 0; j < QUAD_BLOCKS; ++j) {
    const __m256d kt = Add4(Mul4(a[j], Splat4(LOG2_E)), shift);
    const __m256d k = Sub4(kt, shift);
    r[j] = Sub4(Sub4(a[j], Mul4(k, Splat4(LN2_HIGH))), Mul4(k, Splat4(LN2_LOW)));
    exponent[j] = _mm256_sub_epi64(_mm256_castpd_si256(kt), shift_bits);
  }
  Horner4<13>(EXP_C, r, p);
#pragma GCC unroll 4
  for (int j = 0; j < QUAD_BLOCKS; ++j) {
    const __m256d power = _mm256_castsi256_pd(_mm256_slli_epi64(
        _mm256_add_epi64(exponent[j], _mm256_set1_epi64x(EXPONENT_BIAS)), MANTISSA_BITS));
    magnitude[j] = Mul4(p[j], power);
  }
  __m256d t[QUAD_BLOCKS], zz[QUAD_BLOCKS], sp[QUAD_BLOCKS], cp[QUAD_BLOCKS];
  __m256i quadrant[QUAD_BLOCKS];
#pragma GCC unroll 4
  for (int j = 0; j < QUAD_BLOCKS; ++j) {
    const __m256d qt = Add4(Mul4(b[j], Splat4(TWO_OVER_PI)), shift);
    const __m256d q = Sub4(qt, shift);
    t[j] = Sub4(Sub4(Sub4(b[j], Mul4(q, Splat4(HALF_PI_1))), Mul4(q, Splat4(HALF_PI_2))),
                Mul4(q, Splat4(HALF_PI_3)));
    zz[j] = Mul4(t[j], t[j]);
    quadrant[j] = _mm256_sub_epi64(_mm256_castpd_si256(qt), shift_bits);
  }
  Horner4<7>(SIN_C, zz, sp);
  Horner4<8>(COS_C, zz, cp);
#pragma GCC unroll 4
  for (int j = 0; j < QUAD_BLOCKS; ++j) {
    const __m256d s = Add4(t[j], Mul4(Mul4(t[j], zz[j]), sp[j]));
    const __m256d c = Add4(Splat4(1.0), Mul4(zz[j], cp[j]));
    const __m256d swap = _mm256_castsi256_pd(_mm256_sub_epi64(
        _mm256_setzero_si256(), _mm256_and_si256(quadrant[j], _mm256_set1_epi64x(1))));
    const __m256d sine_sign = _mm256_castsi256_pd(
        _mm256_slli_epi64(_mm256_and_si256(quadrant[j], _mm256_set1_epi64x(2)), 62));
    const __m256d cosine_sign = _mm256_castsi256_pd(_mm256_slli_epi64(
        _mm256_and_si256(_mm256_add_epi64(quadrant[j], _mm256_set1_epi64x(1)),
                         _mm256_set1_epi64x(2)),
        62));
    const __m256d sine = _mm256_xor_pd(_mm256_blendv_pd(s, c, swap), sine_sign);
    const __m256d cosine = _mm256_xor_pd(_mm256_blendv_pd(c, s, swap), cosine_sign);
    const __m256d re = Mul4(magnitude[j], cosine);
    const __m256d im = Mul4(magnitude[j], sine);
    _mm256_storeu_pd(&out[4 * j].re, _mm256_unpacklo_pd(re, im));       // values 0, 1
    _mm256_storeu_pd(&out[4 * j + 2].re, _mm256_unpackhi_pd(re, im));   // values 2, 3
  }
  return true;
}

bool HasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#endif

}  // namespace

void ComplexExponentials(const Complex* z, double scale, int count, Complex* out) {
  int k = 0;
#if defined(TRIVOX_HAVE_AVX2_PATH)
  if (HasAvx2()) {
    for (; k + QUAD_VALUES <= count; k += QUAD_VALUES) {
      if (ComplexExponentialBlockAvx2(z + k, scale, out + k)) continue;
      for (int i = k; i < k + QUAD_VALUES; ++i)
        out[i] = ComplexExponentialOne(z[i].re * scale, z[i].im * scale);
    }
  }
#endif
#if defined(__SSE2__)
  for (; k + BLOCK_VALUES <= count; k += BLOCK_VALUES) {
    if (ComplexExponentialBlock(z + k, scale, out + k)) continue;
    for (int i = k; i < k + BLOCK_VALUES; ++i)
      out[i] = ComplexExponentialOne(z[i].re * scale, z[i].im * scale);
  }
#endif
  for (; k < count; ++k) out[k] = ComplexExponentialOne(z[k].re * scale, z[k].im * scale);
}
