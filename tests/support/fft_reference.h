// Independent references for the FFT tests: a direct DFT in long double and
// the error measure the FFT is held to.
#pragma once

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace fft_reference {

constexpr long double PI_LONG = 3.141592653589793238462643383279502884L;

struct LongComplex {
  long double re;
  long double im;
};

// out[k] = sum_j x[j] exp(sign * 2 pi i j k / n) for k = 0..bins-1, summed in
// long double with the roots of unity computed once in long double.
inline std::vector<LongComplex> DirectDft(const std::vector<LongComplex>& x, int sign, int bins) {
  const int n = static_cast<int>(x.size());
  std::vector<LongComplex> roots(n);
  for (int k = 0; k < n; ++k) {
    const long double angle = 2.0L * PI_LONG * k / n;
    roots[k] = {std::cos(angle), sign * std::sin(angle)};
  }
  std::vector<LongComplex> out(bins);
  for (int k = 0; k < bins; ++k) {
    long double re = 0.0L, im = 0.0L;
    int index = 0;  // j * k mod n, kept incrementally
    for (int j = 0; j < n; ++j) {
      const LongComplex w = roots[index];
      re += x[j].re * w.re - x[j].im * w.im;
      im += x[j].re * w.im + x[j].im * w.re;
      index = (index + k) & (n - 1);
    }
    out[k] = {re, im};
  }
  return out;
}

// max_k |actual[k] - expected[k]| / max_k |expected[k]| over the first `count` entries.
// `actual` is read as interleaved re, im doubles.
inline double MaxRelativeError(const double* actual, const std::vector<LongComplex>& expected,
                               int count) {
  long double largest = 0.0L, worst = 0.0L;
  for (int k = 0; k < count; ++k) {
    largest = std::max(largest, std::hypot(expected[k].re, expected[k].im));
    worst = std::max(
        worst, std::hypot(actual[2 * k] - expected[k].re, actual[2 * k + 1] - expected[k].im));
  }
  return static_cast<double>(largest > 0.0L ? worst / largest : worst);
}

// Uniform values in [-1, 1), reproducible from `seed`.
inline std::vector<double> RandomValues(int count, unsigned seed) {
  std::mt19937_64 engine(seed);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  std::vector<double> values(count);
  for (double& v : values) v = uniform(engine);
  return values;
}

}  // namespace fft_reference
