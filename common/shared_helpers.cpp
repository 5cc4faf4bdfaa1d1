#include "common/shared_helpers.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "common/series_constants.h"
#include "fft/complex.h"
#include "fft/complex_ops.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

using namespace series_constants;

constexpr int64_t EXPONENT_BIAS = 1023;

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

// The lane paths: WIDTH values to a register (two on the baseline, four in
// the AVX2 twin, both made from one template), BLOCKS registers to a block,
// every step across all of them before the next, so that their polynomial
// chains overlap instead of waiting on one another. Each lane performs the
// operations of ComplexExponentialOne in its order.
constexpr int BLOCKS = 3;
constexpr uint64_t SIGN_BIT = uint64_t{1} << 63;

template <int WIDTH>
struct LaneTypes {
  static_assert(WIDTH == 2 || WIDTH == 4, "two or four lanes");
  typedef double Values __attribute__((vector_size(WIDTH * sizeof(double))));
  typedef uint64_t Bits __attribute__((vector_size(WIDTH * sizeof(uint64_t))));
};

// p = c[degree] and then p = c[i] + x p down to i = 0, on every register.
template <int DEGREE, class V>
[[gnu::always_inline]] inline void Horner(const double* c, const V* x, V* p) {
#pragma GCC unroll 4
  for (int j = 0; j < BLOCKS; ++j) p[j] = V{} + c[DEGREE];
#pragma GCC unroll 16
  for (int i = DEGREE - 1; i >= 0; --i) {
#pragma GCC unroll 4
    for (int j = 0; j < BLOCKS; ++j) p[j] = c[i] + x[j] * p[j];
  }
}

// BLOCKS * WIDTH values of z; false (nothing written) when one lies outside
// the polynomial ranges.
template <int WIDTH>
[[gnu::always_inline]] inline bool ComplexExponentialLanes(const Complex* z, double scale,
                                                           Complex* out) {
  using V = typename LaneTypes<WIDTH>::Values;
  using U = typename LaneTypes<WIDTH>::Bits;
  V a[BLOCKS], b[BLOCKS];
  U in_range = U{} - 1;
#pragma GCC unroll 4
  for (int j = 0; j < BLOCKS; ++j) {
    V first, second;  // the register's values, interleaved: re, im, re, im, ...
    std::memcpy(&first, &z[WIDTH * j].re, sizeof first);
    std::memcpy(&second, &z[WIDTH * j + WIDTH / 2].re, sizeof second);
    V re, im;
    if constexpr (WIDTH == 2) {
      re = __builtin_shufflevector(first, second, 0, 2);
      im = __builtin_shufflevector(first, second, 1, 3);
    } else {
      // Within each half of the register, as the processor shuffles best:
      // the lanes hold values 0, 2, 1, 3, which the stores below undo.
      re = __builtin_shufflevector(first, second, 0, 4, 2, 6);
      im = __builtin_shufflevector(first, second, 1, 5, 3, 7);
    }
    a[j] = re * scale;
    b[j] = im * scale;
    const V abs_a = (V)((U)a[j] & ~SIGN_BIT);
    const V abs_b = (V)((U)b[j] & ~SIGN_BIT);
    in_range &= (U)((abs_a <= EXP_ARGUMENT_LIMIT) & (abs_b <= ANGLE_LIMIT));
  }
  uint64_t all = ~uint64_t{0};
#pragma GCC unroll 4
  for (int l = 0; l < WIDTH; ++l) all &= in_range[l];
  if (all == 0) return false;

  const uint64_t shift_bits = std::bit_cast<uint64_t>(ROUNDING_SHIFT);
  V r[BLOCKS], p[BLOCKS], magnitude[BLOCKS];
  U exponent[BLOCKS];
#pragma GCC unroll 4
  for (int j = 0; j < BLOCKS; ++j) {
    const V kt = a[j] * LOG2_E + ROUNDING_SHIFT;
    const V k = kt - ROUNDING_SHIFT;
    r[j] = (a[j] - k * LN2_HIGH) - k * LN2_LOW;
    exponent[j] = (U)kt - shift_bits;
  }
  Horner<13>(EXP_C, r, p);
#pragma GCC unroll 4
  for (int j = 0; j < BLOCKS; ++j)
    magnitude[j] =
        p[j] * (V)((exponent[j] + static_cast<uint64_t>(EXPONENT_BIAS)) << MANTISSA_BITS);

  V t[BLOCKS], zz[BLOCKS], sp[BLOCKS], cp[BLOCKS];
  U quadrant[BLOCKS];
#pragma GCC unroll 4
  for (int j = 0; j < BLOCKS; ++j) {
    const V qt = b[j] * TWO_OVER_PI + ROUNDING_SHIFT;
    const V q = qt - ROUNDING_SHIFT;
    t[j] = ((b[j] - q * HALF_PI_1) - q * HALF_PI_2) - q * HALF_PI_3;
    zz[j] = t[j] * t[j];
    quadrant[j] = (U)qt - shift_bits;
  }
  Horner<7>(SIN_C, zz, sp);
  Horner<8>(COS_C, zz, cp);
#pragma GCC unroll 4
  for (int j = 0; j < BLOCKS; ++j) {
    const V s = t[j] + (t[j] * zz[j]) * sp[j];
    const V c = 1.0 + zz[j] * cp[j];
    const U swap = -(quadrant[j] & 1);
    // Bit 1 of the quadrant flips the sine's sign, bit 1 of quadrant + 1 the cosine's.
    const V sine = (V)((((U)c & swap) | ((U)s & ~swap)) ^ ((quadrant[j] & 2) << 62));
    const V cosine = (V)((((U)s & swap) | ((U)c & ~swap)) ^ (((quadrant[j] + 1) & 2) << 62));
    const V re = magnitude[j] * cosine;
    const V im = magnitude[j] * sine;
    V low, high;
    if constexpr (WIDTH == 2) {
      low = __builtin_shufflevector(re, im, 0, 2);
      high = __builtin_shufflevector(re, im, 1, 3);
    } else {
      low = __builtin_shufflevector(re, im, 0, 4, 2, 6);   // values 0, 1
      high = __builtin_shufflevector(re, im, 1, 5, 3, 7);  // values 2, 3
    }
    std::memcpy(&out[WIDTH * j].re, &low, sizeof low);
    std::memcpy(&out[WIDTH * j + WIDTH / 2].re, &high, sizeof high);
  }
  return true;
}

// Blocks from *k on while they fit count; advances *k past them.
template <int WIDTH>
[[gnu::always_inline]] inline void RunLanes(const Complex* z, double scale, int count, Complex* out,
                                            int* k) {
  constexpr int VALUES = BLOCKS * WIDTH;
  for (; *k + VALUES <= count; *k += VALUES) {
    if (ComplexExponentialLanes<WIDTH>(z + *k, scale, out + *k)) continue;
    for (int i = *k; i < *k + VALUES; ++i)
      out[i] = ComplexExponentialOne(z[i].re * scale, z[i].im * scale);
  }
}

void RunBaselineLanes(const Complex* z, double scale, int count, Complex* out, int* k) {
  RunLanes<2>(z, scale, count, out, k);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TRIVOX_HAVE_AVX2_PATH 1
__attribute__((target("avx2"))) void RunAvx2Lanes(const Complex* z, double scale, int count,
                                                  Complex* out, int* k) {
  RunLanes<4>(z, scale, count, out, k);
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
  if (HasAvx2()) RunAvx2Lanes(z, scale, count, out, &k);
#endif
  RunBaselineLanes(z, scale, count, out, &k);
  for (; k < count; ++k) out[k] = ComplexExponentialOne(z[k].re * scale, z[k].im * scale);
}

namespace {

// One complex value to a register: the FFT engine's product, whose sums are
// those of the plain statement (a + (-b) is a - b exactly).
void ComplexProductsBaseline(const double* a, const double* b, int count, double* out) {
  using Ops = fft_ops::FastComplexOps;
  for (int k = 0; k < count; ++k)
    Ops::Store(out + 2 * k, Ops::Mul(Ops::Load(a + 2 * k), Ops::LoadTwiddle(b + 2 * k)));
}

#if defined(TRIVOX_HAVE_AVX2_PATH)
// Two complex values to a register: the products a.re b.re, a.im b.re and
// a.im b.im, a.re b.im side by side, then one subtraction and one addition.
__attribute__((target("avx2"))) void ComplexProductsAvx2(const double* a, const double* b,
                                                         int count, double* out) {
  int k = 0;
  for (; k + 2 <= count; k += 2) {
    const __m256d x = _mm256_loadu_pd(a + 2 * k);
    const __m256d y = _mm256_loadu_pd(b + 2 * k);
    const __m256d direct = _mm256_mul_pd(x, _mm256_movedup_pd(y));             // a.re b.re, a.im b.re
    const __m256d crossed = _mm256_mul_pd(_mm256_permute_pd(x, 0x5),           // a.im, a.re
                                          _mm256_permute_pd(y, 0xF));          // b.im, b.im
    _mm256_storeu_pd(out + 2 * k, _mm256_addsub_pd(direct, crossed));
  }
  ComplexProductsBaseline(a + 2 * k, b + 2 * k, count - k, out + 2 * k);
}
#endif

void IndexTimesBaseline(int64_t first, int count, double rate, double* times) {
  for (int i = 0; i < count; ++i) times[i] = static_cast<double>(first + i) / rate;
}

#if defined(TRIVOX_HAVE_AVX2_PATH)
// Four instants to a register: the integers convert exactly, then one
// division. Assumes first + count fits an int.
__attribute__((target("avx2"))) void IndexTimesAvx2(int first, int count, double rate,
                                                    double* times) {
  const __m256d rate4 = _mm256_set1_pd(rate);
  int i = 0;
  for (; i + 4 <= count; i += 4) {
    const __m128i k = _mm_add_epi32(_mm_set1_epi32(first + i), _mm_setr_epi32(0, 1, 2, 3));
    _mm256_storeu_pd(times + i, _mm256_div_pd(_mm256_cvtepi32_pd(k), rate4));
  }
  IndexTimesBaseline(first + i, count - i, rate, times + i);
}
#endif

}  // namespace

void ComplexProducts(const double* a, const double* b, int count, double* out) {
#if defined(TRIVOX_HAVE_AVX2_PATH)
  if (HasAvx2()) return ComplexProductsAvx2(a, b, count, out);
#endif
  ComplexProductsBaseline(a, b, count, out);
}

void IndexTimes(int64_t first, int count, double rate, double* times) {
#if defined(TRIVOX_HAVE_AVX2_PATH)
  constexpr int64_t INT_LANE_MIN = std::numeric_limits<int>::min();
  constexpr int64_t INT_LANE_MAX = std::numeric_limits<int>::max();
  if (HasAvx2() && first >= INT_LANE_MIN && first + count <= INT_LANE_MAX)
    return IndexTimesAvx2(static_cast<int>(first), count, rate, times);
#endif
  IndexTimesBaseline(first, count, rate, times);
}
