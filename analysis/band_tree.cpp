#include "analysis/band_tree.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "analysis/band_aperiodicity.h"
#include "common/parallel.h"
#include "common/shared_helpers.h"

namespace {
constexpr double LN_2 = 0.6931471805599453;
}  // namespace

// Symmetric 41-tap highpass: gain near 0 at DC and near 1 at the Nyquist frequency.
const double BAND_HIGHPASS_TAPS[BAND_HIGHPASS_TAP_COUNT] = {
    0.00041447996898231424, 0.0007812505141729248, -0.0010917236836275842, -0.001986792567596759,
    0.0020903896961562292,  0.004094057027284935,  -0.0034025808529816698, -0.007496154127205602,
    0.004972263339933064,   0.012738791249119802,  -0.006696032689574911,  -0.020694051570247052,
    0.008432436565041345,   0.03307438375870053,   -0.010018936738799522,  -0.05423136140580825,
    0.011293988915051487,   0.10020081367388213,   -0.012120546202484579,  -0.316300210390957,
    0.5124068258062764,     -0.316300210390957,    -0.012120546202484579,  0.10020081367388213,
    0.011293988915051487,   -0.05423136140580825,  -0.010018936738799522,  0.03307438375870053,
    0.008432436565041345,   -0.020694051570247052, -0.006696032689574911,  0.012738791249119802,
    0.004972263339933064,   -0.007496154127205602, -0.0034025808529816698, 0.004094057027284935,
    0.0020903896961562292,  -0.001986792567596759, -0.0010917236836275842, 0.0007812505141729248,
    0.00041447996898231424,
};

// Symmetric 37-tap lowpass: gain near 1 at DC and near 0 at the Nyquist frequency.
const double BAND_LOWPASS_TAPS[BAND_LOWPASS_TAP_COUNT] = {
    -0.0006548817007748305, 7.561994958159384e-05,  0.0020408456937895227, -0.0007468053532203044,
    -0.004350223568826493,  0.0025966428382642732,  0.007639602282756696,  -0.006490411890149785,
    -0.011765804538954506,  0.013649908479276255,   0.01636866479016021,   -0.026075976030529347,
    -0.020910294856659444,  0.04826072503231665,    0.02476784661104811,   -0.09617846758336064,
    -0.027359756709866623,  0.3148805216163004,     0.5282734359405503,    0.3148805216163004,
    -0.027359756709866623,  -0.09617846758336064,   0.02476784661104811,   0.04826072503231665,
    -0.020910294856659444,  -0.026075976030529347,  0.01636866479016021,   0.013649908479276255,
    -0.011765804538954506,  -0.006490411890149785,  0.007639602282756696,  0.0025966428382642732,
    -0.004350223568826493,  -0.0007468053532203044, 0.0020408456937895227, 7.561994958159384e-05,
    -0.0006548817007748305,
};

int NumberOfBands(int fs) {
  return static_cast<int>(std::trunc(std::log(fs / BAND_BASE_FREQUENCY) / LN_2));
}

int LevelFftSize(int n) {
  assert(n >= 1);
  long long size = 2;
  while (size <= n) size *= 2;
  return static_cast<int>(size);
}

int BandLevelLength(int length, int level) {
  int n = length + FILTER_MARGIN;
  for (int i = 0; i < level; ++i) n = RoundHalfAway(n * 0.5) + FILTER_MARGIN;
  return n;
}

namespace {

// Forward transform of signal[0..n-1] / N (zero to N) into `spectrum` (N/2 + 1 bins).
void SignalSpectrum(const double* signal, int n, int n_fft, RealToComplexFft* forward_workspace,
                    Complex* spectrum) {
  double* input = forward_workspace->time_signal;
  for (int k = 0; k < n; ++k) input[k] = signal[k] / n_fft;
  for (int k = n; k < n_fft; ++k) input[k] = 0.0;
  ExecuteTransformPlan(forward_workspace->plan);
  for (int k = 0; k < n_fft / 2 + 1; ++k) spectrum[k] = forward_workspace->half_spectrum[k];
}

// The rest of FftConvolve once the signal's spectrum is known: the taps' spectrum,
// the bin-wise product and the backward transform into out[0..N-1].
void ConvolveWithSpectrum(const Complex* signal_spectrum, const double* taps, int tap_count,
                          int n_fft, RealToComplexFft* forward_workspace,
                          ComplexToRealFft* backward_workspace, double* out) {
  const int bins = n_fft / 2 + 1;
  double* input = forward_workspace->time_signal;
  const Complex* spectrum = forward_workspace->half_spectrum;
  for (int k = 0; k < tap_count; ++k) input[k] = taps[k] / n_fft;
  for (int k = tap_count; k < n_fft; ++k) input[k] = 0.0;
  ExecuteTransformPlan(forward_workspace->plan);

  Complex* product = backward_workspace->half_spectrum;
  for (int k = 0; k < bins; ++k) {
    const Complex h = spectrum[k];
    const Complex s = signal_spectrum[k];
    product[k].re = h.re * s.re - h.im * s.im;
    product[k].im = h.re * s.im + h.im * s.re;
  }
  ExecuteTransformPlan(backward_workspace->plan);
  for (int k = 0; k < n_fft; ++k) out[k] = backward_workspace->time_signal[k];
}

}  // namespace

void FftConvolve(const double* signal, int n, const double* taps, int tap_count, int n_fft,
                 RealToComplexFft* forward_workspace, ComplexToRealFft* backward_workspace,
                 double* out) {
  assert(n <= n_fft && tap_count <= n_fft);
  assert(forward_workspace->length == n_fft && backward_workspace->length == n_fft);
  Complex* signal_spectrum = new Complex[n_fft / 2 + 1];
  SignalSpectrum(signal, n, n_fft, forward_workspace, signal_spectrum);
  ConvolveWithSpectrum(signal_spectrum, taps, tap_count, n_fft, forward_workspace,
                       backward_workspace, out);
  delete[] signal_spectrum;
}

namespace {

constexpr int64_t SAMPLES_PER_TASK = 1 << 16;  // samples a worker scales and decimates at a time

// The arrays of one level's split: the three forward transforms (signal,
// high-pass taps, low-pass taps) and the two backward ones, each with a work
// array of its own on one set of tables, so that the three forward and then
// the two backward transforms can run side by side.
struct SplitTransforms {
  explicit SplitTransforms(int n_fft, double* low, double* high)
      : size(n_fft),
        signal_input(new double[n_fft]),
        highpass_input(new double[n_fft]),
        lowpass_input(new double[n_fft]),
        signal_spectrum(new Complex[n_fft / 2 + 1]),
        highpass_spectrum(new Complex[n_fft / 2 + 1]),
        lowpass_spectrum(new Complex[n_fft / 2 + 1]) {
    signal_plan = MakeRealToComplexPlan(n_fft, signal_input.get(), signal_spectrum.get());
    highpass_plan =
        MakeRealToComplexPlanSharing(signal_plan, highpass_input.get(), highpass_spectrum.get());
    lowpass_plan =
        MakeRealToComplexPlanSharing(signal_plan, lowpass_input.get(), lowpass_spectrum.get());
    // The products overwrite the taps' spectra; the outputs go straight to the caller.
    high_plan = MakeComplexToRealPlanSharing(signal_plan, highpass_spectrum.get(), high);
    low_plan = MakeComplexToRealPlanSharing(signal_plan, lowpass_spectrum.get(), low);
  }
  SplitTransforms(const SplitTransforms&) = delete;
  SplitTransforms& operator=(const SplitTransforms&) = delete;
  ~SplitTransforms() {
    DestroySharedPlan(&low_plan);
    DestroySharedPlan(&high_plan);
    DestroySharedPlan(&lowpass_plan);
    DestroySharedPlan(&highpass_plan);
    DestroyTransformPlan(&signal_plan);
  }

  int size;
  std::unique_ptr<double[]> signal_input, highpass_input, lowpass_input;
  std::unique_ptr<Complex[]> signal_spectrum, highpass_spectrum, lowpass_spectrum;
  TransformPlan signal_plan, highpass_plan, lowpass_plan, high_plan, low_plan;
};

// input[0..count-1] = values / N, zero up to N.
void FillScaled(const double* values, int count, int n_fft, double* input) {
  for (int k = 0; k < count; ++k) input[k] = values[k] / n_fft;
  for (int k = count; k < n_fft; ++k) input[k] = 0.0;
}

// spectrum[k] = taps' spectrum[k] times the signal's, in place, bins 0..N/2.
void MultiplyBySignal(const Complex* signal_spectrum, int bins, Complex* spectrum) {
  for (int k = 0; k < bins; ++k) {
    const Complex h = spectrum[k];
    const Complex s = signal_spectrum[k];
    spectrum[k].re = h.re * s.re - h.im * s.im;
    spectrum[k].im = h.re * s.im + h.im * s.re;
  }
}

}  // namespace

void SplitBand(int n_fft, const double* work, int n, const double* highpass, const double* lowpass,
               double* low, double* high, double* high_decimated, int threads) {
  // The caller's zero margin at the end of work[0..n-1] keeps the circular
  // product free of wrap-around.
  assert(n < n_fft);
  // Both convolutions are FftConvolve of the same signal: its spectrum is
  // computed once and serves both filters.
  SplitTransforms t(n_fft, low, high);
  ParallelFor(3, threads, 1, [&](int64_t begin, int64_t end, int) {
    for (int64_t task = begin; task < end; ++task) {
      if (task == 0) {
        FillScaled(work, n, n_fft, t.signal_input.get());
        ExecuteTransformPlan(t.signal_plan);
      } else if (task == 1) {
        FillScaled(highpass, BAND_HIGHPASS_TAP_COUNT, n_fft, t.highpass_input.get());
        ExecuteTransformPlan(t.highpass_plan);
      } else {
        FillScaled(lowpass, BAND_LOWPASS_TAP_COUNT, n_fft, t.lowpass_input.get());
        ExecuteTransformPlan(t.lowpass_plan);
      }
    }
  });
  const int bins = n_fft / 2 + 1;
  ParallelFor(2, threads, 1, [&](int64_t begin, int64_t end, int) {
    for (int64_t task = begin; task < end; ++task) {
      Complex* spectrum = task == 0 ? t.highpass_spectrum.get() : t.lowpass_spectrum.get();
      MultiplyBySignal(t.signal_spectrum.get(), bins, spectrum);
      ExecuteTransformPlan(task == 0 ? t.high_plan : t.low_plan);
    }
  });
  ParallelFor(n, threads, SAMPLES_PER_TASK, [&](int64_t begin, int64_t end, int) {
    for (int64_t k = begin; k < end; ++k) {
      high[k] *= n_fft;
      low[k] *= n_fft;
    }
    for (int64_t k = begin + begin % 2; k < end; k += 2) high_decimated[k / 2] = high[k];
  });
}

namespace {

constexpr int64_t FRAMES_PER_TASK = 64;  // frames of one band a worker takes at a time

// One measured band: its signal, its rate and its column in band_values.
struct BandSignal {
  std::vector<double> samples;
  double band_fs = 0.0;
  int column = 0;
};

// Prediction workspaces of one worker, one per band (their windows differ),
// set up when the worker first meets the band.
class BandWorkspaces {
 public:
  explicit BandWorkspaces(int number_of_bands)
      : workspaces_(static_cast<size_t>(number_of_bands)),
        ready_(static_cast<size_t>(number_of_bands), false) {}
  BandWorkspaces(const BandWorkspaces&) = delete;
  BandWorkspaces& operator=(const BandWorkspaces&) = delete;
  BandWorkspaces(BandWorkspaces&& other) = default;
  ~BandWorkspaces() {
    for (size_t b = 0; b < workspaces_.size(); ++b)
      if (ready_[b]) ReleasePredictionWorkspace(&workspaces_[b]);
  }

  PredictionWorkspace* For(int band, int window_ms, double band_fs) {
    const size_t b = static_cast<size_t>(band);
    if (!ready_[b]) {
      const int half = HalfWindowLength(window_ms, band_fs);
      CreatePredictionWorkspace(2 * half + 1, &workspaces_[b]);
      MakeHannWeights(half, &workspaces_[b]);
      ready_[b] = true;
    }
    return &workspaces_[b];
  }

 private:
  std::vector<PredictionWorkspace> workspaces_;
  std::vector<bool> ready_;
};

}  // namespace

void AnalyzeBands(const double* signal, int length, int fs, const double* f0, int frame_count,
                  const double* positions, int window_ms, double** band_values, int threads) {
  const int number_of_bands = NumberOfBands(fs);
  assert(length >= 1 && number_of_bands >= 2);
  std::vector<double> band_edges(static_cast<size_t>(number_of_bands));
  for (int i = 0; i < number_of_bands; ++i) band_edges[i] = fs / std::pow(2.0, i + 2);

  // A short signal grows from level to level (n tends to 2 * FILTER_MARGIN), so
  // the work arrays take the largest level size, not only the first one's.
  int largest_fft = 0;
  for (int i = 0; i <= number_of_bands - 2; ++i)
    largest_fft = std::max(largest_fft, LevelFftSize(BandLevelLength(length, i)));
  std::vector<double> work(static_cast<size_t>(largest_fft), 0.0);
  std::vector<double> low(static_cast<size_t>(largest_fft));
  std::vector<double> high(static_cast<size_t>(largest_fft));
  std::vector<double> high_decimated(static_cast<size_t>(largest_fft));
  for (int k = 0; k < length; ++k) work[k] = signal[k];

  // The splits run in sequence, each on the low band of the one before; every
  // band is kept so that all frames of all bands can then be measured at once.
  std::vector<BandSignal> bands(static_cast<size_t>(number_of_bands));
  int n = length + FILTER_MARGIN;
  int n_fft = LevelFftSize(n);
  double band_fs = 2.0 * band_edges[0];
  for (int i = 0; i <= number_of_bands - 2; ++i) {
    SplitBand(n_fft, work.data(), n, BAND_HIGHPASS_TAPS, BAND_LOWPASS_TAPS, low.data(), high.data(),
              high_decimated.data(), threads);
    band_fs = 2.0 * band_edges[i];
    const int h = RoundHalfAway(n * 0.5);
    BandSignal& band = bands[static_cast<size_t>(i)];
    band.samples.assign(high_decimated.begin(), high_decimated.begin() + h);
    band.band_fs = band_fs;
    band.column = number_of_bands - 1 - i;
    for (int k = 0; k < n; k += 2) work[k / 2] = low[k];
    for (int k = h; k < largest_fft; ++k) work[k] = 0.0;
    n = h + FILTER_MARGIN;
    n_fft = LevelFftSize(n);
  }
  BandSignal& lowest = bands.back();
  lowest.samples.assign(work.begin(), work.begin() + (n - FILTER_MARGIN));
  lowest.band_fs = band_fs;
  lowest.column = 0;
  std::vector<double>().swap(work);
  std::vector<double>().swap(low);
  std::vector<double>().swap(high);
  std::vector<double>().swap(high_decimated);

  // Tasks: every band cut into runs of FRAMES_PER_TASK frames.
  const int64_t runs_per_band = (frame_count + FRAMES_PER_TASK - 1) / FRAMES_PER_TASK;
  std::vector<BandWorkspaces> workspaces;
  const int slots = WorkerSlots(threads);
  workspaces.reserve(static_cast<size_t>(slots));
  for (int s = 0; s < slots; ++s) workspaces.emplace_back(number_of_bands);
  ParallelFor(runs_per_band * number_of_bands, threads, 1,
              [&](int64_t task_begin, int64_t task_end, int slot) {
                for (int64_t task = task_begin; task < task_end; ++task) {
                  const int b = static_cast<int>(task / runs_per_band);
                  const BandSignal& band = bands[static_cast<size_t>(b)];
                  const int band_length = static_cast<int>(band.samples.size());
                  const double delay = FILTER_DELAY / band.band_fs;
                  PredictionWorkspace* workspace =
                      workspaces[static_cast<size_t>(slot)].For(b, window_ms, band.band_fs);
                  const int64_t first = (task % runs_per_band) * FRAMES_PER_TASK;
                  const int64_t last = std::min<int64_t>(frame_count, first + FRAMES_PER_TASK);
                  for (int64_t j = first; j < last; ++j) {
                    assert(f0[j] >= 0.0);
                    band_values[j][band.column] =
                        f0[j] == 0.0 ? MAX_APERIODICITY
                                     : MeasureFrameAperiodicity(band.samples.data(), band_length,
                                                                f0[j], positions[j], band.band_fs,
                                                                delay, workspace);
                  }
                }
              });
}
