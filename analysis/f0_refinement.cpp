#include "analysis/f0_refinement.h"

#include <cassert>
#include <cmath>

#include "common/shared_helpers.h"
#include "fft/transform_plan.h"

namespace {

constexpr double PI = 3.14159265358979323846;

constexpr double SPAN_PERIODS = 3.0;     // the segment spans three start periods
constexpr double QUARTER_PERIOD = 0.25;  // time shift of each segment, in periods
constexpr int FIRST_PASS_HARMONICS = 2;
constexpr int SECOND_PASS_HARMONICS = 6;

// Blackman window coefficients.
constexpr double BLACKMAN_A0 = 0.42;
constexpr double BLACKMAN_A1 = 0.5;
constexpr double BLACKMAN_A2 = 0.08;

double Log2(double v) { return std::log(v) / std::log(2.0); }

// The bin nearest `position` (halves away from zero), when it lies in 0..N/2.
bool HarmonicBin(double position, int fft_size, int* bin) {
  if (!(position > -0.5 && position < fft_size / 2 + 0.5)) return false;
  *bin = RoundHalfAway(position);
  return true;
}

double InstantaneousFrequency(const double* power, const double* phase_rate, int k, int fft_size,
                              int fs) {
  return static_cast<double>(k) * fs / fft_size + (phase_rate[k] / power[k]) * fs / (2.0 * PI);
}

}  // namespace

double ClampStartF0(double coarse_f0) {
  if (coarse_f0 > REFINE_F0_MAX) return REFINE_F0_MAX;
  if (coarse_f0 < REFINE_F0_MIN) return REFINE_F0_MIN;
  return coarse_f0;
}

int RefineHalfSpan(int fs, double start_f0) {
  return static_cast<int>(static_cast<double>(fs) * SPAN_PERIODS / start_f0 * 0.5 + 1.0);
}

int RefineFftSize(int span_length) {
  return static_cast<int>(std::pow(2.0, std::floor(Log2(span_length)) + 2.0));
}

double ChooseRefinedF0(double start_f0, double refined) {
  if (!std::isfinite(refined)) return start_f0;
  return std::fabs(refined - start_f0) / start_f0 > REFINE_MAX_CHANGE ? start_f0 : refined;
}

void MakeCentredBlackman(const int* sample_index, int span_length, int fs, double frame_time,
                         double time_shift, double window_duration, double* window) {
  for (int j = 0; j < span_length; ++j) {
    const double tau = (sample_index[j] - 1) / static_cast<double>(fs) - frame_time - time_shift;
    window[j] = BLACKMAN_A0 + BLACKMAN_A1 * std::cos(2.0 * PI * tau / window_duration) +
                BLACKMAN_A2 * std::cos(4.0 * PI * tau / window_duration);
  }
}

void DifferentiateWindow(const double* window, int span_length, double* derivative) {
  assert(span_length >= 3);
  const double* w = window;
  derivative[0] = -w[1] / 2.0;
  for (int j = 1; j < span_length - 1; ++j) derivative[j] = -(w[j + 1] - w[j - 1]) / 2.0;
  derivative[span_length - 1] = w[span_length - 2] / 2.0;
}

void TakeWindowedSpectra(const double* x, int input_length, const int* sample_index,
                         const double* window, int span_length, RealToComplexFft* workspace,
                         Complex* spectrum) {
  const int n = workspace->length;
  assert(input_length >= 1 && span_length <= n);
  for (int j = 0; j < span_length; ++j) {
    int s = sample_index[j] - 1;
    s = s < 0 ? 0 : (s > input_length - 1 ? input_length - 1 : s);
    workspace->time_signal[j] = x[s] * window[j];
  }
  for (int j = span_length; j < n; ++j) workspace->time_signal[j] = 0.0;
  ExecuteTransformPlan(workspace->plan);
  for (int k = 0; k <= n / 2; ++k)
    spectrum[k] = {workspace->half_spectrum[k].re, -workspace->half_spectrum[k].im};
}

double HarmonicFrequencyAverage(const double* power, const double* phase_rate, int fft_size, int fs,
                                double start_f0) {
  // First pass: power weights on harmonics 1 and 2 of the start F0.
  double numerator = 0.0;
  double denominator = 0.0;
  for (int h = 1; h <= FIRST_PASS_HARMONICS; ++h) {
    int k;
    if (!HarmonicBin(h * start_f0 * fft_size / fs, fft_size, &k)) continue;
    const double a = power[k];
    numerator += a * InstantaneousFrequency(power, phase_rate, k, fft_size, fs) / h;
    denominator += a;
  }
  const double tentative = numerator / denominator;

  // Second pass: magnitude weights on harmonics 1..6 of the tentative F0, added
  // to the first pass's sums.
  for (int h = 1; h <= SECOND_PASS_HARMONICS; ++h) {
    int k;
    if (!HarmonicBin(h * tentative * fft_size / fs, fft_size, &k)) continue;
    const double a = std::sqrt(power[k]);
    numerator += a * InstantaneousFrequency(power, phase_rate, k, fft_size, fs);
    denominator += h * a;
  }
  return numerator / denominator;
}

double RefineFrameF0OnWorkspace(const double* x, int input_length, int fs,
                                const double* span_offsets, int span_length, double frame_time,
                                double start_f0, double window_duration,
                                RealToComplexFft* workspace) {
  const int n = workspace->length;
  // Zeroed in full: only bins 0..N/2 are accumulated.
  double* power = new double[n]();
  double* phase_rate = new double[n]();
  Complex* spectrum = new Complex[n];
  Complex* derivative_spectrum = new Complex[n];
  int* sample_index = new int[span_length];
  double* window = new double[span_length];
  double* derivative = new double[span_length];

  const double time_shifts[2] = {-QUARTER_PERIOD / start_f0, QUARTER_PERIOD / start_f0};
  for (double time_shift : time_shifts) {
    for (int j = 0; j < span_length; ++j)
      sample_index[j] = RoundHalfAway((span_offsets[j] + frame_time + time_shift) * fs);
    MakeCentredBlackman(sample_index, span_length, fs, frame_time, time_shift, window_duration,
                        window);
    DifferentiateWindow(window, span_length, derivative);
    TakeWindowedSpectra(x, input_length, sample_index, window, span_length, workspace, spectrum);
    TakeWindowedSpectra(x, input_length, sample_index, derivative, span_length, workspace,
                        derivative_spectrum);
    for (int k = 0; k <= n / 2; ++k) {
      const Complex& xk = spectrum[k];
      const Complex& dk = derivative_spectrum[k];
      phase_rate[k] += dk.im * xk.re - dk.re * xk.im;
      power[k] += xk.re * xk.re + xk.im * xk.im;
    }
  }
  const double refined = HarmonicFrequencyAverage(power, phase_rate, n, fs, start_f0);

  delete[] derivative;
  delete[] window;
  delete[] sample_index;
  delete[] derivative_spectrum;
  delete[] spectrum;
  delete[] phase_rate;
  delete[] power;
  return refined;
}

double RefineFrameF0(const double* x, int input_length, int fs, int refine_fft_size,
                     const double* span_offsets, int span_length, double frame_time,
                     double start_f0, double window_duration) {
  RealToComplexFft workspace;
  SetUpRealToComplexFft(refine_fft_size, &workspace);
  const double refined =
      RefineFrameF0OnWorkspace(x, input_length, fs, span_offsets, span_length, frame_time, start_f0,
                               window_duration, &workspace);
  ReleaseRealToComplexFft(&workspace);
  return refined;
}

void RefineF0(const double* x, int x_length, int fs, const double* analysis_times, const double* f0,
              int frame_count, double* refined_f0) {
  RealToComplexFft workspace;
  int workspace_size = 0;  // 0: none set up
  for (int i = 0; i < frame_count; ++i) {
    if (f0[i] == 0.0) {
      refined_f0[i] = 0.0;
      continue;
    }
    const double start_f0 = ClampStartF0(f0[i]);
    const int half_span = RefineHalfSpan(fs, start_f0);
    const int span_length = 2 * half_span + 1;
    double* span_offsets = new double[span_length];
    for (int j = 0; j < span_length; ++j)
      span_offsets[j] = (j - half_span) / static_cast<double>(fs);
    const double window_duration = span_length / static_cast<double>(fs);
    const int refine_fft_size = RefineFftSize(span_length);
    // Neighbouring frames mostly share a transform size: keep the workspace
    // until the size changes. Its tables depend on the size alone, so the
    // results are those of a workspace set up per frame.
    if (workspace_size != refine_fft_size) {
      if (workspace_size != 0) ReleaseRealToComplexFft(&workspace);
      SetUpRealToComplexFft(refine_fft_size, &workspace);
      workspace_size = refine_fft_size;
    }
    const double refined =
        RefineFrameF0OnWorkspace(x, x_length, fs, span_offsets, span_length, analysis_times[i],
                                 start_f0, window_duration, &workspace);
    refined_f0[i] = ChooseRefinedF0(start_f0, refined);
    delete[] span_offsets;
  }
  if (workspace_size != 0) ReleaseRealToComplexFft(&workspace);
}
