#include "analysis/f0_refinement.h"

#include <cassert>
#include <cmath>
#include <utility>
#include <vector>

#include "common/parallel.h"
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

namespace {

constexpr int64_t FRAMES_PER_TASK = 32;  // frames a worker takes at a time

// Scratch arrays of one worker: a forward workspace per transform size met so
// far (neighbouring frames mostly share one) and the per-frame arrays, grown
// to the largest frame seen. Its contents never carry from frame to frame.
class RefineScratch {
 public:
  RefineScratch() = default;
  RefineScratch(const RefineScratch&) = delete;
  RefineScratch& operator=(const RefineScratch&) = delete;
  ~RefineScratch() {
    for (auto& entry : transforms_) ReleaseRealToComplexFft(&entry.second);
  }

  RealToComplexFft* Transform(int size) {
    for (auto& entry : transforms_)
      if (entry.first == size) return &entry.second;
    transforms_.emplace_back(size, RealToComplexFft{});
    SetUpRealToComplexFft(size, &transforms_.back().second);
    return &transforms_.back().second;
  }

  void Reserve(int fft_size, int span_length) {
    const size_t bins = static_cast<size_t>(fft_size / 2 + 1);
    if (power.size() < bins) {
      power.resize(bins);
      phase_rate.resize(bins);
      spectrum.resize(bins);
      derivative_spectrum.resize(bins);
    }
    const size_t span = static_cast<size_t>(span_length);
    if (window.size() < span) {
      window.resize(span);
      derivative.resize(span);
      span_offsets.resize(span);
      sample_index.resize(span);
    }
  }

  std::vector<double> power, phase_rate, window, derivative, span_offsets;
  std::vector<Complex> spectrum, derivative_spectrum;
  std::vector<int> sample_index;

 private:
  std::vector<std::pair<int, RealToComplexFft>> transforms_;
};

double RefineFrameWithScratch(const double* x, int input_length, int fs, const double* span_offsets,
                              int span_length, double frame_time, double start_f0,
                              double window_duration, RealToComplexFft* workspace,
                              RefineScratch* scratch) {
  const int n = workspace->length;
  scratch->Reserve(n, span_length);
  // Only bins 0..N/2 are accumulated and read.
  double* power = scratch->power.data();
  double* phase_rate = scratch->phase_rate.data();
  for (int k = 0; k <= n / 2; ++k) {
    power[k] = 0.0;
    phase_rate[k] = 0.0;
  }
  Complex* spectrum = scratch->spectrum.data();
  Complex* derivative_spectrum = scratch->derivative_spectrum.data();
  int* sample_index = scratch->sample_index.data();
  double* window = scratch->window.data();
  double* derivative = scratch->derivative.data();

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
  return HarmonicFrequencyAverage(power, phase_rate, n, fs, start_f0);
}

// The refined F0 of voiced frame i, on the worker's scratch.
double RefineOneFrame(const double* x, int x_length, int fs, double frame_time, double coarse_f0,
                      RefineScratch* scratch) {
  const double start_f0 = ClampStartF0(coarse_f0);
  const int half_span = RefineHalfSpan(fs, start_f0);
  const int span_length = 2 * half_span + 1;
  const int refine_fft_size = RefineFftSize(span_length);
  scratch->Reserve(refine_fft_size, span_length);
  double* span_offsets = scratch->span_offsets.data();
  for (int j = 0; j < span_length; ++j) span_offsets[j] = (j - half_span) / static_cast<double>(fs);
  const double window_duration = span_length / static_cast<double>(fs);
  // A transform's tables depend on its size alone, so a workspace kept from
  // an earlier frame gives the results of one set up for this frame.
  const double refined =
      RefineFrameWithScratch(x, x_length, fs, span_offsets, span_length, frame_time, start_f0,
                             window_duration, scratch->Transform(refine_fft_size), scratch);
  return ChooseRefinedF0(start_f0, refined);
}

}  // namespace

double RefineFrameF0OnWorkspace(const double* x, int input_length, int fs,
                                const double* span_offsets, int span_length, double frame_time,
                                double start_f0, double window_duration,
                                RealToComplexFft* workspace) {
  RefineScratch scratch;
  return RefineFrameWithScratch(x, input_length, fs, span_offsets, span_length, frame_time,
                                start_f0, window_duration, workspace, &scratch);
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
              int frame_count, double* refined_f0, int threads) {
  std::vector<RefineScratch> scratch(static_cast<size_t>(WorkerSlots(threads)));
  ParallelFor(frame_count, threads, FRAMES_PER_TASK, [&](int64_t begin, int64_t end, int slot) {
    for (int64_t i = begin; i < end; ++i)
      refined_f0[i] = f0[i] == 0.0 ? 0.0
                                   : RefineOneFrame(x, x_length, fs, analysis_times[i], f0[i],
                                                    &scratch[static_cast<size_t>(slot)]);
  });
}
