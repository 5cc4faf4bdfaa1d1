#include "common/fft_workspaces.h"

#include <cassert>
#include <cmath>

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
  workspace->spectrum_plan =
      MakeComplexTransformPlan(length, workspace->cepstrum_buffer, workspace->min_phase);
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

void ComputeMinimumPhaseSpectrum(MinPhaseWorkspace* workspace) {
  const int n = workspace->length;
  const int half = n / 2;
  double* log_amplitude = workspace->log_amplitude;
  Complex* cepstrum = workspace->cepstrum_buffer;
  Complex* min_phase = workspace->min_phase;

  // The log amplitude of a real signal is even in frequency.
  for (int i = half + 1; i < n; ++i) log_amplitude[i] = log_amplitude[n - i];

  // N times the real cepstrum, bins 0..N/2.
  ExecuteTransformPlan(workspace->cepstrum_plan);

  // Fold the even cepstrum onto non-negative quefrencies: the causal part has
  // the same real part in frequency (the log amplitude) and the minimum phase.
  cepstrum[0].im = -cepstrum[0].im;
  for (int k = 1; k < half; ++k) {
    cepstrum[k].re = 2.0 * cepstrum[k].re;
    cepstrum[k].im = -2.0 * cepstrum[k].im;
  }
  cepstrum[half].im = -cepstrum[half].im;
  for (int k = half + 1; k < n; ++k) cepstrum[k] = Complex{0.0, 0.0};

  // Back to frequency: N times the complex log spectrum.
  ExecuteTransformPlan(workspace->spectrum_plan);

  for (int k = 0; k <= half; ++k) {
    const double a = min_phase[k].re / n;
    const double b = min_phase[k].im / n;
    const double magnitude = std::exp(a);
    min_phase[k] = Complex{magnitude * std::cos(b), magnitude * std::sin(b)};
  }
}
