#include "common/fft_workspaces.h"

#include <cassert>
#include <cmath>

#include "common/shared_helpers.h"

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

// Leaves N times the complex log spectrum of the minimum-phase response in
// min_phase[0..N/2].
void ComputeScaledLogSpectrum(MinPhaseWorkspace* workspace) {
  const int n = workspace->length;
  const int half = n / 2;
  double* log_amplitude = workspace->log_amplitude;
  Complex* cepstrum = workspace->cepstrum_buffer;

  // The log amplitude of a real signal is even in frequency.
  for (int i = half + 1; i < n; ++i) log_amplitude[i] = log_amplitude[n - i];

  // N times the real cepstrum, bins 0..N/2.
  ExecuteTransformPlan(workspace->cepstrum_plan);

  // Fold the even cepstrum onto non-negative quefrencies: the causal part has
  // the same real part in frequency (the log amplitude) and the minimum phase.
  // The cepstrum of an even real spectrum is real: its imaginary parts are
  // rounding noise and are dropped, so the causal cepstrum is a real sequence,
  // written over the front of the buffer (entry k reads complex entry k,
  // which no earlier write has reached).
  double* causal = reinterpret_cast<double*>(cepstrum);
  causal[0] = cepstrum[0].re;
  for (int k = 1; k < half; ++k) causal[k] = 2.0 * cepstrum[k].re;
  causal[half] = cepstrum[half].re;
  for (int k = half + 1; k < n; ++k) causal[k] = 0.0;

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
