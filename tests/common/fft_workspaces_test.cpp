#include "common/fft_workspaces.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <complex>
#include <random>
#include <vector>

#include "common/shared_helpers.h"
#include "support/excitation_fixtures.h"

namespace {

constexpr double PI = 3.14159265358979323846;
constexpr long double PI_L = 3.141592653589793238462643383279502884L;

using ComplexL = std::complex<long double>;

// e^(sign * 2 pi i * j * k / n) with the product reduced mod n first, so long
// arguments lose no accuracy.
ComplexL Twiddle(long long j, long long k, int n, int sign) {
  const long double angle = sign * 2.0L * PI_L * static_cast<long double>((j * k) % n) / n;
  return std::polar(1.0L, angle);
}

// Minimum-phase spectrum by direct sums in long double: real cepstrum of the
// even log amplitude, folded onto non-negative quefrencies, transformed back
// with the positive exponent and exponentiated.
std::vector<ComplexL> ReferenceMinimumPhase(const std::vector<double>& log_half, int n) {
  const int half = n / 2;
  std::vector<long double> even(n);
  for (int k = 0; k < n; ++k) even[k] = log_half[k <= half ? k : n - k];
  std::vector<long double> folded(n, 0.0L);
  for (int q = 0; q <= half; ++q) {
    long double sum = 0.0L;
    for (int k = 0; k < n; ++k) sum += even[k] * Twiddle(k, q, n, +1).real();
    folded[q] = (q == 0 || q == half ? 1.0L : 2.0L) * sum / n;
  }
  std::vector<ComplexL> out(half + 1);
  for (int k = 0; k <= half; ++k) {
    ComplexL sum = 0.0L;
    for (int q = 0; q <= half; ++q) sum += folded[q] * Twiddle(q, k, n, +1);
    out[k] = std::exp(sum);
  }
  return out;
}

std::vector<Complex> MinimumPhase(const std::vector<double>& log_half, int n,
                                  double above_half_fill = 0.0) {
  MinPhaseWorkspace workspace;
  SetUpMinPhaseWorkspace(n, &workspace);
  for (int k = 0; k < n; ++k)
    workspace.log_amplitude[k] = k <= n / 2 ? log_half[k] : above_half_fill;
  ComputeMinimumPhaseSpectrum(&workspace);
  std::vector<Complex> out(workspace.min_phase, workspace.min_phase + n / 2 + 1);
  ReleaseMinPhaseWorkspace(&workspace);
  return out;
}

// Backward real transform of a half spectrum, divided by n.
std::vector<double> ImpulseResponse(const std::vector<Complex>& half_spectrum, int n) {
  ComplexToRealFft inverse;
  SetUpComplexToRealFft(n, &inverse);
  for (int k = 0; k <= n / 2; ++k) inverse.half_spectrum[k] = half_spectrum[k];
  ExecuteTransformPlan(inverse.plan);
  std::vector<double> out(inverse.time_signal, inverse.time_signal + n);
  for (double& v : out) v /= n;
  ReleaseComplexToRealFft(&inverse);
  return out;
}

// Smooth random log amplitude: a few cosines, as an envelope would give.
std::vector<double> RandomLogAmplitude(int n, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> weight(-1.0, 1.0);
  std::vector<double> log_half(n / 2 + 1, weight(random));
  for (int term = 1; term <= 6; ++term) {
    const double w = weight(random) / term;
    for (int k = 0; k <= n / 2; ++k) log_half[k] += w * std::cos(2.0 * PI * term * k / n);
  }
  // Uncorrelated bin-to-bin detail as well.
  for (double& v : log_half) v += 0.3 * weight(random);
  return log_half;
}

TEST(RealWorkspaces, TransformWithTheSystemSignConvention) {
  for (int n : {2, 4, 8, 64, 512}) {
    SCOPED_TRACE(n);
    std::mt19937 random(n);
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    RealToComplexFft forward;
    ComplexToRealFft inverse;
    SetUpRealToComplexFft(n, &forward);
    SetUpComplexToRealFft(n, &inverse);
    ASSERT_EQ(forward.length, n);
    ASSERT_EQ(inverse.length, n);
    std::vector<double> x(n);
    for (int j = 0; j < n; ++j) forward.time_signal[j] = x[j] = value(random);
    ExecuteTransformPlan(forward.plan);
    for (int k = 0; k <= n / 2; ++k) {
      ComplexL expected = 0.0L;
      for (int j = 0; j < n; ++j) expected += static_cast<long double>(x[j]) * Twiddle(j, k, n, +1);
      EXPECT_NEAR(forward.half_spectrum[k].re, static_cast<double>(expected.real()), 1e-12 * n);
      EXPECT_NEAR(forward.half_spectrum[k].im, static_cast<double>(expected.imag()), 1e-12 * n);
      inverse.half_spectrum[k] = forward.half_spectrum[k];
    }
    ExecuteTransformPlan(inverse.plan);
    for (int j = 0; j < n; ++j) EXPECT_NEAR(inverse.time_signal[j], n * x[j], 1e-12 * n) << j;
    ReleaseRealToComplexFft(&forward);
    ReleaseComplexToRealFft(&inverse);
  }
}

TEST(MinimumPhase, ConstantLogAmplitudeGivesARealConstant) {
  struct Case {
    int n;
    double log_value;
  };
  const Case cases[] = {{2, 0.0}, {64, 0.0}, {2048, 0.0}, {4, 1.5}, {256, -3.0}, {4096, 0.7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.n << " " << c.log_value);
    const std::vector<Complex> out =
        MinimumPhase(std::vector<double>(c.n / 2 + 1, c.log_value), c.n);
    const double expected = std::exp(c.log_value);
    for (int k = 0; k <= c.n / 2; ++k) {
      if (c.log_value == 0.0) {
        // A zero cepstrum: exactly (1, 0).
        ASSERT_EQ(out[k].re, 1.0) << k;
        ASSERT_EQ(out[k].im, 0.0) << k;
      } else {
        ASSERT_NEAR(out[k].re, expected, 1e-13 * expected) << k;
        ASSERT_NEAR(out[k].im, 0.0, 1e-13) << k;
      }
    }
  }
}

// The amplitude 1 / |1 - 0.8 e^(-i w)| belongs to the causal response 0.8^n.
// At N = 64 the cepstrum (0.8^q / q) has not decayed by quefrency N/2, so its
// aliasing leaves an error of about 5e-5; at N = 256 only rounding remains.
TEST(MinimumPhase, RecoversTheCausalGeometricSequence) {
  struct Case {
    int n;
    double bound;
  };
  const Case cases[] = {{64, 1e-4}, {256, 2e-14}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    std::vector<double> log_half(c.n / 2 + 1);
    for (int k = 0; k <= c.n / 2; ++k) {
      const std::complex<double> denominator = 1.0 - 0.8 * std::polar(1.0, -2.0 * PI * k / c.n);
      log_half[k] = -std::log(std::abs(denominator));
    }
    const std::vector<double> response = ImpulseResponse(MinimumPhase(log_half, c.n), c.n);
    double worst = 0.0;
    for (int m = 0; m < c.n; ++m) worst = std::max(worst, std::abs(response[m] - std::pow(0.8, m)));
    EXPECT_LT(worst, c.bound);
  }
}

// For arbitrary finite log spectra the result matches the direct long-double
// computation in magnitude and phase, so |M| = exp(L); bins above N/2 written
// by the caller are overwritten by the even extension and change nothing.
TEST(MinimumPhase, MatchesDirectComputationForRandomLogSpectra) {
  for (int n : {2, 4, 16, 128, 512}) {
    SCOPED_TRACE(n);
    const std::vector<double> log_half = RandomLogAmplitude(n, 100 + n);
    const std::vector<Complex> out = MinimumPhase(log_half, n);
    const std::vector<ComplexL> expected = ReferenceMinimumPhase(log_half, n);
    for (int k = 0; k <= n / 2; ++k) {
      const double magnitude = std::hypot(out[k].re, out[k].im);
      EXPECT_NEAR(magnitude, std::exp(log_half[k]), 1e-13 * std::exp(log_half[k])) << k;
      const double scale = static_cast<double>(std::abs(expected[k]));
      EXPECT_NEAR(out[k].re, static_cast<double>(expected[k].real()), 1e-12 * scale) << k;
      EXPECT_NEAR(out[k].im, static_cast<double>(expected[k].imag()), 1e-12 * scale) << k;
    }
    const std::vector<Complex> with_garbage = MinimumPhase(log_half, n, 1e300);
    for (int k = 0; k <= n / 2; ++k) {
      EXPECT_EQ(with_garbage[k].re, out[k].re) << k;
      EXPECT_EQ(with_garbage[k].im, out[k].im) << k;
    }
  }
}

// The fast path (real back transform, polynomial exponentials) against the
// plain arithmetic it replaced: within 1e-9 in the complex log, on smooth
// envelopes like the stages', on envelopes spanning 300 dB and on rough ones.
TEST(MinimumPhase, StaysWithinRoundingOfThePlainArithmetic) {
  struct Case {
    const char* name;
    int n;
    double depth;      // log-amplitude swing
    double roughness;  // weight of a random term per bin
  };
  const Case cases[] = {{"smooth, 512", 512, 6.0, 0.0},   {"smooth, 1024", 1024, 9.0, 0.0},
                        {"smooth, 2048", 2048, 9.0, 0.0}, {"300 dB, 1024", 1024, 35.0, 0.0},
                        {"rough, 2048", 2048, 4.0, 3.0},  {"tiny, 4", 4, 1.0, 1.0}};
  std::mt19937 generator(17);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  for (const Case& c : cases) {
    std::vector<double> log_half(c.n / 2 + 1);
    for (int k = 0; k <= c.n / 2; ++k) {
      const double x = static_cast<double>(k) / (c.n / 2);
      log_half[k] =
          -c.depth * x + 0.4 * c.depth * std::sin(7.0 * x) + c.roughness * unit(generator);
    }
    const std::vector<Complex> got = MinimumPhase(log_half, c.n);
    const std::vector<Complex> plain = excitation_fixtures::PlainMinimumPhase(log_half.data(), c.n);
    double worst = 0.0;
    for (int k = 0; k <= c.n / 2; ++k) {
      worst = std::max(
          worst, excitation_fixtures::LogDistance(got[k].re, got[k].im, plain[k].re, plain[k].im));
    }
    // Rounding level: a few units in the last place of the log.
    EXPECT_LT(worst, 1e-12) << c.name;
  }
}

// The cepstral steps written as plain loops: the even extension, the forward
// transform, the fold onto non-negative quefrencies (real parts only, doubled
// between the ends, zeros above), the transform back and the exponentials.
std::vector<Complex> PlainLoopMinimumPhase(const std::vector<double>& log_half, int n) {
  const int half = n / 2;
  std::vector<double> log_amplitude(n), causal(n);
  std::vector<Complex> cepstrum(n), spectrum(n);
  for (int k = 0; k <= half; ++k) log_amplitude[k] = log_half[k];
  for (int i = half + 1; i < n; ++i) log_amplitude[i] = log_amplitude[n - i];
  TransformPlan forward = MakeRealToComplexPlan(n, log_amplitude.data(), cepstrum.data());
  TransformPlan back = MakeRealToComplexPlan(n, causal.data(), spectrum.data());
  ExecuteTransformPlan(forward);
  causal[0] = cepstrum[0].re;
  for (int k = 1; k < half; ++k) causal[k] = 2.0 * cepstrum[k].re;
  causal[half] = cepstrum[half].re;
  for (int k = half + 1; k < n; ++k) causal[k] = 0.0;
  ExecuteTransformPlan(back);
  DestroyTransformPlan(&forward);
  DestroyTransformPlan(&back);
  std::vector<Complex> out(half + 1);
  ComplexExponentials(spectrum.data(), 1.0 / n, half + 1, out.data());
  return out;
}

// Bit for bit the plain loops, for sizes whose halves fill whole registers
// and for ones that leave tails, whatever the arrays held before.
TEST(MinimumPhase, EqualsThePlainLoopsBitForBit) {
  for (int n : {2, 4, 8, 16, 32, 1024, 2048}) {
    SCOPED_TRACE(n);
    const std::vector<double> log_half = RandomLogAmplitude(n, 23u + static_cast<unsigned>(n));
    MinPhaseWorkspace workspace;
    SetUpMinPhaseWorkspace(n, &workspace);
    for (int k = 0; k < n; ++k) {
      workspace.log_amplitude[k] = k <= n / 2 ? log_half[k] : 1e9;
      workspace.cepstrum_buffer[k] = Complex{-7.0, 3.0};
    }
    ComputeMinimumPhaseSpectrum(&workspace);
    const std::vector<Complex> plain = PlainLoopMinimumPhase(log_half, n);
    for (int k = 0; k <= n / 2; ++k) {
      EXPECT_EQ(std::bit_cast<uint64_t>(workspace.min_phase[k].re),
                std::bit_cast<uint64_t>(plain[k].re))
          << "bin " << k;
      EXPECT_EQ(std::bit_cast<uint64_t>(workspace.min_phase[k].im),
                std::bit_cast<uint64_t>(plain[k].im))
          << "bin " << k;
    }
    ReleaseMinPhaseWorkspace(&workspace);
  }
}

// The rotated spectrum is the plain one times exp(-i slope k) to rounding (the
// slope joins the phases before the exponentials); no slope gives the plain
// spectrum bit for bit.
TEST(RotatedMinimumPhase, IsThePlainSpectrumTimesALinearPhase) {
  struct Case {
    int n;
    double offset;  // samples: slope = offset * 2 pi / n
  };
  const Case cases[] = {{512, 0.0},    {1024, -0.37}, {1024, -0.999},
                        {2048, -12.6}, {64, 3.5},     {4, -0.5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    const std::vector<double> log_half = RandomLogAmplitude(c.n, 7 + c.n);
    const std::vector<Complex> plain = MinimumPhase(log_half, c.n);
    MinPhaseWorkspace workspace;
    SetUpMinPhaseWorkspace(c.n, &workspace);
    for (int k = 0; k <= c.n / 2; ++k) workspace.log_amplitude[k] = log_half[k];
    const double slope = c.offset * 2.0 * PI / c.n;
    ComputeRotatedMinimumPhaseSpectrum(&workspace, slope);
    for (int k = 0; k <= c.n / 2; ++k) {
      const Complex got = workspace.min_phase[k];
      const ComplexL expected = ComplexL(plain[k].re, plain[k].im) *
                                std::polar(1.0L, -static_cast<long double>(slope) * k);
      const double magnitude = std::hypot(plain[k].re, plain[k].im);
      if (c.offset == 0.0) {
        EXPECT_EQ(got.re, plain[k].re) << k;
        EXPECT_EQ(got.im, plain[k].im) << k;
      }
      EXPECT_NEAR(std::hypot(got.re, got.im), magnitude, 4e-16 * magnitude) << k;
      EXPECT_NEAR(got.re, static_cast<double>(expected.real()), 1e-14 * magnitude) << k;
      EXPECT_NEAR(got.im, static_cast<double>(expected.imag()), 1e-14 * magnitude) << k;
    }
    ReleaseMinPhaseWorkspace(&workspace);
  }
}

#ifndef NDEBUG
TEST(FftWorkspacesDeathTest, LengthsMustBePowersOfTwo) {
  for (int length : {0, 1, 3, 96}) {
    RealToComplexFft forward;
    ComplexToRealFft inverse;
    MinPhaseWorkspace min_phase;
    EXPECT_DEATH(SetUpRealToComplexFft(length, &forward), "IsPowerOfTwo") << length;
    EXPECT_DEATH(SetUpComplexToRealFft(length, &inverse), "IsPowerOfTwo") << length;
    EXPECT_DEATH(SetUpMinPhaseWorkspace(length, &min_phase), "IsPowerOfTwo") << length;
  }
}
#endif

}  // namespace
