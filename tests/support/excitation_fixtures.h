// Fixtures for the excitation road's tests: owned row matrices, a direct DFT in
// long double and the windowed two-period segment written out independently.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "common/fft_workspaces.h"
#include "common/vector_math.h"

namespace excitation_fixtures {

// The half log amplitudes the excitation stages give the minimum phase:
// out[k] = sign * (0.5 ln(power[k])), k <= n / 2, the logarithm by VectorLog.
inline void StageHalfLogs(const double* power, int n, double sign, double* out) {
  VectorLog(power, n / 2 + 1, out);
  for (int k = 0; k <= n / 2; ++k) out[k] = sign * (0.5 * out[k]);
}

constexpr long double LONG_PI = 3.141592653589793238462643383279502884L;

// Rows of equal length with the pointer array the stages take.
struct Matrix {
  std::vector<std::vector<double>> rows;
  std::vector<double*> pointers;

  Matrix(int row_count, int column_count, double value)
      : rows(row_count, std::vector<double>(column_count, value)) {
    Point();
  }
  // Copies point at their own rows.
  Matrix(const Matrix& other) : rows(other.rows) { Point(); }
  Matrix& operator=(const Matrix& other) {
    rows = other.rows;
    Point();
    return *this;
  }
  Matrix(Matrix&&) = default;
  Matrix& operator=(Matrix&&) = default;

  void Point() {
    pointers.resize(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) pointers[i] = rows[i].data();
  }
  double** data() { return pointers.data(); }
  const double* const* cdata() const { return pointers.data(); }
};

struct Bin {
  long double re;
  long double im;
};

// Bins 0..n/2 of sum_j x[j] exp(+2 pi i j k / n); x is zero-padded to n.
inline std::vector<Bin> DirectDft(const std::vector<double>& x, int n) {
  std::vector<Bin> bins(n / 2 + 1, Bin{0.0L, 0.0L});
  for (int k = 0; k <= n / 2; ++k) {
    for (int j = 0; j < static_cast<int>(x.size()) && j < n; ++j) {
      const long double angle = 2.0L * LONG_PI * ((static_cast<int64_t>(j) * k) % n) / n;
      bins[k].re += x[j] * std::cos(angle);
      bins[k].im += x[j] * std::sin(angle);
    }
  }
  return bins;
}

// The length-w Hann window without its zero end points, applied to x around
// `centre` starting `half` samples before it, indices clamped to the signal.
inline std::vector<double> WindowedSegment(const std::vector<double>& x, int centre, int w,
                                           int half) {
  std::vector<double> segment(w);
  const int last = static_cast<int>(x.size()) - 1;
  for (int n = 0; n < w; ++n) {
    int index = centre - half + n;
    index = index < 0 ? 0 : (index > last ? last : index);
    const double window = 0.5 - 0.5 * std::cos(2.0 * 3.141592653589793 * (n + 1) / (w + 1));
    segment[n] = window * x[index];
  }
  return segment;
}

// The minimum-phase spectrum (bins 0..n/2) of log_half (n/2 + 1 log amplitudes)
// by the plain arithmetic: the cepstrum by a real transform, folded with its
// imaginary parts kept, a full complex transform back, then the maths
// library's exp, cos and sin per bin.
inline std::vector<Complex> PlainMinimumPhase(const double* log_half, int n) {
  std::vector<double> log_amplitude(n);
  std::vector<Complex> cepstrum(n), spectrum(n);
  for (int k = 0; k < n; ++k) log_amplitude[k] = log_half[k <= n / 2 ? k : n - k];
  TransformPlan forward = MakeRealToComplexPlan(n, log_amplitude.data(), cepstrum.data());
  TransformPlan back = MakeComplexTransformPlan(n, cepstrum.data(), spectrum.data());
  ExecuteTransformPlan(forward);
  cepstrum[0].im = -cepstrum[0].im;
  for (int k = 1; k < n / 2; ++k) {
    cepstrum[k].re = 2.0 * cepstrum[k].re;
    cepstrum[k].im = -2.0 * cepstrum[k].im;
  }
  cepstrum[n / 2].im = -cepstrum[n / 2].im;
  for (int k = n / 2 + 1; k < n; ++k) cepstrum[k] = Complex{0.0, 0.0};
  ExecuteTransformPlan(back);
  DestroyTransformPlan(&forward);
  DestroyTransformPlan(&back);
  std::vector<Complex> out(n / 2 + 1);
  for (int k = 0; k <= n / 2; ++k) {
    const double a = spectrum[k].re / n;
    const double b = spectrum[k].im / n;
    const double magnitude = std::exp(a);
    out[k] = Complex{magnitude * std::cos(b), magnitude * std::sin(b)};
  }
  return out;
}

// |ln u - ln v| for complex u and v: the log-magnitude difference and the
// phase difference (wrapped to [-pi, pi]), the larger of the two.
inline double LogDistance(double u_re, double u_im, double v_re, double v_im) {
  const double magnitude = std::fabs(std::log(std::hypot(u_re, u_im) / std::hypot(v_re, v_im)));
  // arg(u / v) = arg(u conj(v)).
  const double phase = std::fabs(std::atan2(u_im * v_re - u_re * v_im, u_re * v_re + u_im * v_im));
  return magnitude > phase ? magnitude : phase;
}

}  // namespace excitation_fixtures
