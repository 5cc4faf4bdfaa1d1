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
#include "common/transforms_on_threads.h"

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

// Passes over a level are cut into about RANGES_PER_PASS ranges of at least
// MIN_SAMPLES_PER_TASK samples, so that every worker gets several of them
// even on the small levels.
constexpr int64_t MIN_SAMPLES_PER_TASK = 1 << 12;
constexpr int64_t RANGES_PER_PASS = 64;

int64_t SamplesPerTask(int64_t count) {
  return std::max(MIN_SAMPLES_PER_TASK, (count + RANGES_PER_PASS - 1) / RANGES_PER_PASS);
}

// input[0..count-1] = values / N, zero up to N, on `threads` workers. values
// may be input itself.
void FillScaled(const double* values, int count, int n_fft, double* input, int threads) {
  ParallelFor(n_fft, threads, SamplesPerTask(n_fft), [&](int64_t begin, int64_t end, int) {
    const int64_t filled = std::clamp<int64_t>(count, begin, end);
    for (int64_t k = begin; k < filled; ++k) input[k] = values[k] / n_fft;
    std::fill(input + filled, input + end, 0.0);
  });
}

// spectrum[k] = taps' spectrum[k] times the signal's, in place, bins 0..N/2.
void MultiplyBySignal(const Complex* signal_spectrum, int bins, Complex* spectrum, int threads) {
  ParallelFor(bins, threads, SamplesPerTask(bins), [&](int64_t begin, int64_t end, int) {
    for (int64_t k = begin; k < end; ++k) {
      const Complex h = spectrum[k];
      const Complex s = signal_spectrum[k];
      spectrum[k].re = h.re * s.re - h.im * s.im;
      spectrum[k].im = h.re * s.im + h.im * s.re;
    }
  });
}

// to[k / 2] = from[k] * N for the even k below n, on `threads` workers. `to`
// may be `from`: each target lies below its source, so once the targets
// below s are written those of [s, 2s) only overwrite sources already read,
// and the rounds double. The first round is short and runs on the caller.
void KeepEvenScaled(const double* from, int n, int n_fft, double* to, int threads) {
  const int64_t targets = (n + 1) / 2;
  auto move = [&](int64_t first, int64_t last) {
    const int64_t grain = SamplesPerTask(last - first);
    ParallelFor(last - first, threads, grain, [&](int64_t begin, int64_t end, int) {
      for (int64_t j = first + begin; j < first + end; ++j) to[j] = from[2 * j] * n_fft;
    });
  };
  if (to != from) {
    move(0, targets);
    return;
  }
  int64_t done = std::min(targets, MIN_SAMPLES_PER_TASK);
  for (int64_t j = 0; j < done; ++j) to[j] = from[2 * j] * n_fft;
  while (done < targets) {
    const int64_t next = std::min(targets, 2 * done);
    move(done, next);
    done = next;
  }
}

double* AsReal(Complex* values) { return reinterpret_cast<double*>(values); }

// The two filters of one level, in place on two arrays of N / 2 + 1 Complex
// (N + 2 doubles) each: `spectrum` holds the level's input scaled by 1 / N and
// zero up to N, and is turned into its half spectrum; each filter leaves its
// output in `output`. One in-place plan's tables serve every transform in
// turn, so a level costs these two arrays and the tables (N / 2 doubles).
// Where one array is free, the transform runs out of place through it, with
// fewer passes over the data: the signal's (output is not in use yet) and the
// last filter's backward one (the spectrum is no longer needed).
class LevelFilters {
 public:
  LevelFilters(int n_fft, Complex* spectrum, Complex* output, int threads)
      : size_(n_fft),
        threads_(threads),
        spectrum_(spectrum),
        output_(output),
        tables_(MakeForwardTablesOnThreads(n_fft, spectrum, threads)),
        signal_plan_(RebindRealPlanWithWork(tables_, TRANSFORM_FORWARD, AsReal(spectrum), nullptr,
                                            spectrum, nullptr, AsReal(output))),
        taps_plan_(
            RebindRealPlan(tables_, TRANSFORM_FORWARD, AsReal(output), nullptr, output, nullptr)),
        backward_plan_(
            RebindRealPlan(tables_, TRANSFORM_BACKWARD, nullptr, output, nullptr, AsReal(output))),
        last_backward_plan_(RebindRealPlanWithWork(tables_, TRANSFORM_BACKWARD, nullptr, output,
                                                   nullptr, AsReal(output), AsReal(spectrum))) {}
  LevelFilters(const LevelFilters&) = delete;
  LevelFilters& operator=(const LevelFilters&) = delete;
  ~LevelFilters() { DestroyTransformPlan(&tables_); }

  void TransformSignal() { ExecuteOnThreads(signal_plan_, threads_); }

  // The first N doubles of output become the circular convolution at size N of
  // the input with taps[0..tap_count-1], both scaled by 1 / N. After the
  // level's last filter (last = true) the spectrum array holds scratch.
  void Filter(const double* taps, int tap_count, bool last) {
    FillScaled(taps, tap_count, size_, AsReal(output_), threads_);
    ExecuteOnThreads(taps_plan_, threads_);
    MultiplyBySignal(spectrum_, size_ / 2 + 1, output_, threads_);
    ExecuteOnThreads(last ? last_backward_plan_ : backward_plan_, threads_);
  }

 private:
  int size_;
  int threads_;
  Complex* spectrum_;
  Complex* output_;
  TransformPlan tables_, signal_plan_, taps_plan_, backward_plan_, last_backward_plan_;
};

}  // namespace

void SplitBand(int n_fft, const double* work, int n, const double* highpass, const double* lowpass,
               double* low, double* high, double* high_decimated, int threads) {
  // The caller's zero margin at the end of work[0..n-1] keeps the circular
  // product free of wrap-around.
  assert(n < n_fft);
  const size_t bins = static_cast<size_t>(n_fft / 2 + 1);
  std::unique_ptr<Complex[]> spectrum(new Complex[bins]);
  std::unique_ptr<Complex[]> output(new Complex[bins]);
  FillScaled(work, n, n_fft, AsReal(spectrum.get()), threads);
  LevelFilters filters(n_fft, spectrum.get(), output.get(), threads);
  filters.TransformSignal();
  const double* filtered = AsReal(output.get());
  filters.Filter(highpass, BAND_HIGHPASS_TAP_COUNT, false);
  std::copy(filtered, filtered + n_fft, high);
  filters.Filter(lowpass, BAND_LOWPASS_TAP_COUNT, true);
  std::copy(filtered, filtered + n_fft, low);
  ParallelFor(n, threads, SamplesPerTask(n), [&](int64_t begin, int64_t end, int) {
    for (int64_t k = begin; k < end; ++k) {
      high[k] *= n_fft;
      low[k] *= n_fft;
    }
    for (int64_t k = begin + begin % 2; k < end; k += 2) high_decimated[k / 2] = high[k];
  });
}

namespace {

constexpr int64_t FRAMES_PER_TASK = 64;  // frames of one band a worker takes at a time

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

// The largest FFT size of the splits of a signal of `length` samples. A short
// signal grows from level to level (n tends to 2 * FILTER_MARGIN), so this is
// not always the first level's.
int LargestLevelFftSize(int length, int number_of_bands) {
  int largest_fft = 0;
  for (int i = 0; i <= number_of_bands - 2; ++i)
    largest_fft = std::max(largest_fft, LevelFftSize(BandLevelLength(length, i)));
  return largest_fft;
}

// Column `column` of band_values from the band signal band[0..length-1] at
// band_fs Hz, the frames on `threads` workers.
void MeasureBandFrames(const double* band, int length, double band_fs, int column, int window_ms,
                       const double* f0, const double* positions, int frame_count,
                       std::vector<BandWorkspaces>* workspaces, double** band_values, int threads) {
  const double delay = FILTER_DELAY / band_fs;
  ParallelFor(frame_count, threads, FRAMES_PER_TASK, [&](int64_t first, int64_t last, int slot) {
    PredictionWorkspace* workspace =
        (*workspaces)[static_cast<size_t>(slot)].For(column, window_ms, band_fs);
    for (int64_t j = first; j < last; ++j) {
      assert(f0[j] >= 0.0);
      band_values[j][column] = f0[j] == 0.0
                                   ? MAX_APERIODICITY
                                   : MeasureFrameAperiodicity(band, length, f0[j], positions[j],
                                                              band_fs, delay, workspace);
    }
  });
}

}  // namespace

int BandTreeBufferLength(int length, int fs) {
  return LargestLevelFftSize(length, NumberOfBands(fs)) + 2;
}

void AnalyzeBands(const double* signal, int length, int fs, const double* f0, int frame_count,
                  const double* positions, int window_ms, double** band_values, int threads) {
  assert(length >= 1);
  std::unique_ptr<double[]> buffer(
      new double[static_cast<size_t>(BandTreeBufferLength(length, fs))]);
  // Copied on every worker: the first writes to a new array fault its pages in.
  ParallelFor(length, threads, SamplesPerTask(length), [&](int64_t begin, int64_t end, int) {
    std::copy(signal + begin, signal + end, buffer.get() + begin);
  });
  AnalyzeBandsInPlace(buffer.get(), length, fs, f0, frame_count, positions, window_ms, band_values,
                      threads);
}

void AnalyzeBandsInPlace(double* buffer, int length, int fs, const double* f0, int frame_count,
                         const double* positions, int window_ms, double** band_values,
                         int threads) {
  const int number_of_bands = NumberOfBands(fs);
  assert(length >= 1 && number_of_bands >= 2);
  std::vector<double> band_edges(static_cast<size_t>(number_of_bands));
  for (int i = 0; i < number_of_bands; ++i) band_edges[i] = fs / std::pow(2.0, i + 2);

  // buffer holds each level's input, scaled in place and transformed into its
  // half spectrum; `output` takes the two filters' outputs in turn. Each band
  // is measured as soon as it is made, in the first half of `output`, so no
  // band outlives its split.
  const int largest_fft = LargestLevelFftSize(length, number_of_bands);
  std::unique_ptr<Complex[]> output(new Complex[static_cast<size_t>(largest_fft / 2 + 1)]);
  double* filtered = AsReal(output.get());
  // Its first writes would otherwise come from the serial first stage of
  // the first transform, which would then take every page fault.
  if (ResolveThreadCount(threads) > 1) {
    ParallelFor(
        largest_fft + 2, threads, SamplesPerTask(largest_fft + 2),
        [&](int64_t begin, int64_t end, int) { std::fill(filtered + begin, filtered + end, 0.0); });
  }
  Complex* spectrum = reinterpret_cast<Complex*>(buffer);
  std::vector<BandWorkspaces> workspaces;
  const int slots = WorkerSlots(threads);
  workspaces.reserve(static_cast<size_t>(slots));
  for (int s = 0; s < slots; ++s) workspaces.emplace_back(number_of_bands);

  int signal_length = length;
  int n = length + FILTER_MARGIN;
  double band_fs = 2.0 * band_edges[0];
  for (int i = 0; i <= number_of_bands - 2; ++i) {
    const int n_fft = LevelFftSize(n);
    // Zero from the end of the signal on: the filter margin and the rest of the transform.
    FillScaled(buffer, signal_length, n_fft, buffer, threads);
    LevelFilters filters(n_fft, spectrum, output.get(), threads);
    filters.TransformSignal();
    band_fs = 2.0 * band_edges[i];
    const int h = RoundHalfAway(n * 0.5);
    // Every other sample of each full-rate output, scaled back by N, moved down in place.
    filters.Filter(BAND_HIGHPASS_TAPS, BAND_HIGHPASS_TAP_COUNT, false);
    KeepEvenScaled(filtered, n, n_fft, filtered, threads);
    MeasureBandFrames(filtered, h, band_fs, number_of_bands - 1 - i, window_ms, f0, positions,
                      frame_count, &workspaces, band_values, threads);
    filters.Filter(BAND_LOWPASS_TAPS, BAND_LOWPASS_TAP_COUNT, true);
    KeepEvenScaled(filtered, n, n_fft, buffer, threads);
    signal_length = h;
    n = h + FILTER_MARGIN;
  }
  // The low band left after the last split, at the rate of the band above it.
  MeasureBandFrames(buffer, signal_length, band_fs, 0, window_ms, f0, positions, frame_count,
                    &workspaces, band_values, threads);
}
