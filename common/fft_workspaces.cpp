#include "common/fft_workspaces.h"

#include <cassert>
#include <cmath>

#include "common/shared_helpers.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

[[maybe_unused]] bool IsPowerOfTwoAtLeastTwo(int length) {
  return length >= 2 && (length & (length - 1)) == 0;
}

}  // namespace

void SetUpRealToComplexFft(int length, RealToComplexFft* workspace) {
  assert(IsPowerOfTwoAtLeastTwo(length));
  workspace->length = length;
  workspace->time_signal = new double[length];
  workspace->half_spectrum = new Complex[length];
  workspace->plan = MakeRealToComplexPlan(length, workspace->time_signal, workspace->half_spectrum);
}

void SetUpComplexToRealFft(int length, ComplexToRealFft* workspace) {
  assert(IsPowerOfTwoAtLeastTwo(length));
  workspace->length = length;
  workspace->time_signal = new double[length];
  workspace->half_spectrum = new Complex[length];
  workspace->plan = MakeComplexToRealPlan(length, workspace->half_spectrum, workspace->time_signal);
}

void SetUpMinPhaseWorkspace(int length, MinPhaseWorkspace* workspace) {
  assert(IsPowerOfTwoAtLeastTwo(length));
  workspace->length = length;
  workspace->log_amplitude = new double[length];
  workspace->min_phase = new Complex[length];
  workspace->cepstrum_buffer = new Complex[length];
  workspace->cepstrum_plan =
      MakeRealToComplexPlan(length, workspace->log_amplitude, workspace->cepstrum_buffer);
  workspace->spectrum_plan = MakeRealToComplexPlan(
      length, reinterpret_cast<double*>(workspace->cepstrum_buffer), workspace->min_phase);
}

void ReleaseRealToComplexFft(RealToComplexFft* workspace) {
  DestroyTransformPlan(&workspace->plan);
  delete[] workspace->half_spectrum;
  delete[] workspace->time_signal;
  workspace->half_spectrum = nullptr;
  workspace->time_signal = nullptr;
}

void ReleaseComplexToRealFft(ComplexToRealFft* workspace) {
  DestroyTransformPlan(&workspace->plan);
  delete[] workspace->half_spectrum;
  delete[] workspace->time_signal;
  workspace->half_spectrum = nullptr;
  workspace->time_signal = nullptr;
}

void ReleaseMinPhaseWorkspace(MinPhaseWorkspace* workspace) {
  DestroyTransformPlan(&workspace->spectrum_plan);
  DestroyTransformPlan(&workspace->cepstrum_plan);
  delete[] workspace->cepstrum_buffer;
  delete[] workspace->log_amplitude;
  delete[] workspace->min_phase;
  workspace->cepstrum_buffer = nullptr;
  workspace->log_amplitude = nullptr;
  workspace->min_phase = nullptr;
}

namespace {

// The even extension and the causal fold of ComputeScaledLogSpectrum: plain
// copies and doublings, four to a register where AVX2 is there (the same
// doubles either way).
void ExtendEvenBaseline(double* log_amplitude, int n) {
  for (int i = n / 2 + 1; i < n; ++i) log_amplitude[i] = log_amplitude[n - i];
}

// Entry k reads complex entry k, which no earlier write has reached.
void FoldCausalBaseline(Complex* cepstrum, int n) {
  const int half = n / 2;
  double* causal = reinterpret_cast<double*>(cepstrum);
  causal[0] = cepstrum[0].re;
  for (int k = 1; k < half; ++k) causal[k] = 2.0 * cepstrum[k].re;
  causal[half] = cepstrum[half].re;
  for (int k = half + 1; k < n; ++k) causal[k] = 0.0;
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TRIVOX_WORKSPACES_AVX2 1

__attribute__((target("avx2"))) void ExtendEvenAvx2(double* log_amplitude, int n) {
  int i = n / 2 + 1;
  // Entries i .. i + 3 are entries n - i down to n - i - 3.
  for (; i + 4 <= n; i += 4) {
    const __m256d source = _mm256_loadu_pd(log_amplitude + (n - i - 3));
    _mm256_storeu_pd(log_amplitude + i, _mm256_permute4x64_pd(source, 0x1B));
  }
  for (; i < n; ++i) log_amplitude[i] = log_amplitude[n - i];
}

__attribute__((target("avx2"))) void FoldCausalAvx2(Complex* cepstrum, int n) {
  const int half = n / 2;
  double* causal = reinterpret_cast<double*>(cepstrum);
  causal[0] = cepstrum[0].re;
  const __m256d two = _mm256_set1_pd(2.0);
  int k = 1;
  // Entries k .. k + 3 read the real parts of complex entries k .. k + 3
  // (doubles 2k .. 2k + 7), all loaded before the store; the store reaches
  // doubles below 2k + 4 only, read by this group or earlier ones.
  for (; k + 4 <= half; k += 4) {
    const __m256d first = _mm256_loadu_pd(&cepstrum[k].re);       // re k, im k, re k+1, im k+1
    const __m256d second = _mm256_loadu_pd(&cepstrum[k + 2].re);   // re k+2, ..., im k+3
    const __m256d reals = _mm256_permute4x64_pd(_mm256_unpacklo_pd(first, second), 0xD8);
    _mm256_storeu_pd(causal + k, _mm256_mul_pd(two, reals));
  }
  for (; k < half; ++k) causal[k] = 2.0 * cepstrum[k].re;
  causal[half] = cepstrum[half].re;
  for (k = half + 1; k < n; ++k) causal[k] = 0.0;
}

bool HasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#endif

void ExtendEven(double* log_amplitude, int n) {
#if defined(TRIVOX_WORKSPACES_AVX2)
  if (HasAvx2()) return ExtendEvenAvx2(log_amplitude, n);
#endif
  ExtendEvenBaseline(log_amplitude, n);
}

void FoldCausal(Complex* cepstrum, int n) {
#if defined(TRIVOX_WORKSPACES_AVX2)
  if (HasAvx2()) return FoldCausalAvx2(cepstrum, n);
#endif
  FoldCausalBaseline(cepstrum, n);
}

// Leaves N times the complex log spectrum of the minimum-phase response in
// min_phase[0..N/2].
void ComputeScaledLogSpectrum(MinPhaseWorkspace* workspace) {
  const int n = workspace->length;

  // The log amplitude of a real signal is even in frequency.
  ExtendEven(workspace->log_amplitude, n);

  // N times the real cepstrum, bins 0..N/2.
  ExecuteTransformPlan(workspace->cepstrum_plan);

  // Fold the even cepstrum onto non-negative quefrencies: the causal part has
  // the same real part in frequency (the log amplitude) and the minimum phase.
  // The cepstrum of an even real spectrum is real: its imaginary parts are
  // rounding noise and are dropped, so the causal cepstrum is a real sequence,
  // written over the front of the buffer.
  FoldCausal(workspace->cepstrum_buffer, n);

  // Back to frequency: N times the complex log spectrum, bins 0..N/2.
  ExecuteTransformPlan(workspace->spectrum_plan);
}

}  // namespace

void ComputeMinimumPhaseSpectrum(MinPhaseWorkspace* workspace) {
  const int n = workspace->length;
  ComputeScaledLogSpectrum(workspace);
  // exp of the log spectrum; 1 / N is a power of two, so scaling by it is exact.
  ComplexExponentials(workspace->min_phase, 1.0 / n, n / 2 + 1, workspace->min_phase);
}

void ComputeRotatedMinimumPhaseSpectrum(MinPhaseWorkspace* workspace, double phase_slope) {
  const int n = workspace->length;
  ComputeScaledLogSpectrum(workspace);
  // The rotation joins the phase before the exponentials: one rounding of the
  // sum instead of a sine, a cosine and a complex product per bin. The scaling
  // by 1 / N is exact, so the magnitudes are those of the plain spectrum.
  Complex* z = workspace->min_phase;
  const double scale = 1.0 / n;
  for (int k = 0; k <= n / 2; ++k) {
    z[k].re = z[k].re * scale;
    z[k].im = z[k].im * scale - phase_slope * k;
  }
  ComplexExponentials(z, 1.0, n / 2 + 1, z);
}
