#include "analysis/f0_estimation.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <type_traits>
#include <vector>

#include "analysis/f0_estimation_steps.h"
#include "common/decimation.h"
#include "common/memory_pages.h"
#include "common/interpolation.h"
#include "common/parallel.h"
#include "common/shared_helpers.h"
#include "common/transforms_on_threads.h"
#include "fft/transform_plan.h"

namespace {

constexpr double PI = 3.14159265358979323846;

constexpr int MAX_DECIMATION_RATIO = 12;
constexpr int MIN_DECIMATION_INPUT = 10;         // samples the decimator needs
constexpr double SCORE_EPSILON = 1e-12;          // Hz, keeps a zero candidate's score finite
constexpr double REJECTED_DEVIATION = 100000.0;  // Hz, deviation of a missing candidate
constexpr double JUMP_EPSILON = 1e-12;           // Hz, keeps a zero frame's relative jump finite

constexpr double LOW_CUT_DIVISOR = 50.0;   // low-cut half-length = decimated_fs / 50 samples
constexpr int BAND_WINDOW_HALF_SPANS = 4;  // band window length in half-spans (two band periods)
constexpr double HALF_SPAN_FACTOR = 0.5;   // half_span = decimated_fs / band centre * 0.5
constexpr int MIN_INTERVALS = 3;           // fewer intervals of any kind: no estimate in the band
// Band windows whose signals are held at the same time. Each costs two arrays
// of estimator_fft_size doubles (its own and the transform's work array, kept
// by the worker from window to window), which at ratio 12 are each 0.67 to
// 1.33 bytes per input sample: with two the scan peaks at about 10 bytes per
// input sample, near the decimator's own peak of some 9. More are held only
// while all of them stay within a budget per input sample, below the peak
// the run reaches later (x, the output and the blocks' rows).
constexpr int MIN_BAND_WINDOWS_IN_FLIGHT = 2;
constexpr int MAX_BAND_WINDOWS_IN_FLIGHT = 4;
constexpr double BAND_WINDOW_BYTES_PER_INPUT_SAMPLE = 7.0;

// Four-term Nuttall window coefficients.
constexpr double NUTTALL_A0 = 0.355768;
constexpr double NUTTALL_A1 = 0.487396;
constexpr double NUTTALL_A2 = 0.144232;
constexpr double NUTTALL_A3 = 0.012604;

constexpr double MEASURE_MEAN_WEIGHT = 0.25;       // 1 / number of measures
constexpr double MEASURE_VARIANCE_DIVISOR = 3.0;   // number of measures - 1
constexpr double LOWEST_RELATIVE_CANDIDATE = 0.5;  // a band proposes F0s down to half its centre

constexpr double TOLERANCE_PER_FRAME_MS = 0.02;  // relative F0 change allowed per ms of frame step
constexpr double MS_PER_SECOND = 1000.0;

double Log2(double v) { return std::log(v) / std::log(2.0); }

Complex Multiply(const Complex& a, const Complex& b) {
  return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}

// The candidate at `frame` closest to `prediction`; on equal distance the lower band wins.
double ClosestCandidate(const double* const* candidates, int band_count, int frame,
                        double prediction) {
  double closest = candidates[0][frame];
  double closest_distance = std::fabs(closest - prediction);
  for (int b = 1; b < band_count; ++b) {
    const double distance = std::fabs(candidates[b][frame] - prediction);
    if (distance < closest_distance) {
      closest = candidates[b][frame];
      closest_distance = distance;
    }
  }
  return closest;
}

// Elements of a whole-signal array a worker takes at a time in the
// elementwise loops; shorter arrays are done on the calling thread.
constexpr int64_t ELEMENTWISE_GRAIN = 1 << 14;
// The crossing scan cuts a sequence into at most this many chunks of at
// least MIN_CROSSING_CHUNK samples, each scanned on its own.
constexpr int MAX_CROSSING_CHUNKS = 64;
constexpr int MIN_CROSSING_CHUNK = 1 << 13;

// Calls body(begin, end) for ranges of ELEMENTWISE_GRAIN covering [0, count)
// on `threads` workers; each index of an elementwise loop is computed alone,
// so the values do not depend on the ranges.
template <class Body>
void ForRanges(int64_t count, int threads, const Body& body) {
  if (count <= ELEMENTWISE_GRAIN || ResolveThreadCount(threads) == 1) {
    if (count > 0) body(int64_t{0}, count);
    return;
  }
  ParallelFor(count, threads, ELEMENTWISE_GRAIN,
              [&](int64_t begin, int64_t end, int) { body(begin, end); });
}

// Sample i of the sequence of `measure` (see AdvanceIntervalSequence) made
// from the band signal s with the operations the in-place walk applies to
// it, so each value is the walk's bit for bit.
template <int measure>
double MeasureValue(const double* s, int i) {
  if constexpr (measure == 0) return s[i];
  if constexpr (measure == 1) return -s[i];
  if constexpr (measure == 2) return (-s[i]) - (-s[i + 1]);
  if constexpr (measure == 3) return -((-s[i]) - (-s[i + 1]));
}

// The negative-going crossings at i in [begin, end) of one chunk of a
// measure's sequence (i + 1 < its length): their number and the last one.
struct CrossingChunk {
  int crossings = 0;
  int last = -1;
};

// Counts the chunk's crossings without a branch per sample: they come at
// irregular spacings, which a branch would mispredict.
template <int measure>
CrossingChunk CountChunkCrossings(const double* s, int begin, int end) {
  CrossingChunk chunk;
  if (begin >= end) return chunk;
  double current = MeasureValue<measure>(s, begin);
  for (int i = begin; i < end; ++i) {
    const double next = MeasureValue<measure>(s, i + 1);
    const bool crossing = (current > 0.0) & (next <= 0.0);
    chunk.crossings += crossing;
    chunk.last = crossing ? i : chunk.last;
    current = next;
  }
  return chunk;
}

// The position of the crossing at i, as MeasureCrossingIntervals places it.
template <int measure>
double CrossingPosition(const double* s, int i) {
  const double current = MeasureValue<measure>(s, i);
  const double next = MeasureValue<measure>(s, i + 1);
  const int e = i + 1;
  return e - current / (next - current);
}

// Calls at(position) for each crossing at i in [begin, end), in order, with
// its position as MeasureCrossingIntervals computes it.
template <int measure, class At>
void ForEachCrossing(const double* s, int begin, int end, const At& at) {
  if (begin >= end) return;
  double current = MeasureValue<measure>(s, begin);
  for (int i = begin; i < end; ++i) {
    const double next = MeasureValue<measure>(s, i + 1);
    if (current > 0.0 && next <= 0.0) {
      const int e = i + 1;
      at(e - current / (next - current));
    }
    current = next;
  }
}

template <class Visit>
void DispatchMeasure(int measure, const Visit& visit) {
  switch (measure) {
    case 1:
      visit(std::integral_constant<int, 1>{});
      break;
    case 2:
      visit(std::integral_constant<int, 2>{});
      break;
    case 3:
      visit(std::integral_constant<int, 3>{});
      break;
    default:
      visit(std::integral_constant<int, 0>{});
      break;
  }
}

}  // namespace

int F0FrameCount(int x_length, int fs, double frame_period) {
  assert(fs > 0 && frame_period > 0.0);
  return static_cast<int>((x_length / static_cast<double>(fs)) / (frame_period / MS_PER_SECOND)) +
         1;
}

TransformPlan PrepareBandSpectrum(const double* x, int input_length, int decimated_length,
                                  int estimator_fft_size, int ratio, Complex* signal_spectrum,
                                  double decimated_fs, int threads) {
  const int n = estimator_fft_size;
  assert(decimated_length >= 1 && decimated_length <= n);
  // The signal is laid out where its spectrum goes: a real plan reads all of
  // its input before it writes, so it transforms in place.
  double* signal = reinterpret_cast<double*>(signal_spectrum);
  // The filter's taps and spectrum share one array the same way, transformed
  // by the plan pointed at it for one execution. They do not depend on the
  // signal, so they are made beside the decimation, on one worker.
  std::unique_ptr<Complex[]> filter_spectrum;
  // Destroys the plan when the decimation beside it fails.
  struct PlanOwner {
    TransformPlan plan{};
    ~PlanOwner() { DestroyTransformPlan(&plan); }
  } owner;
  TransformPlan& plan = owner.plan;
  double mean = 0.0;
  const auto decimate = [&] {
    if (ratio != 1 && ResolveThreadCount(threads) > 2) {
      assert(input_length >= MIN_DECIMATION_INPUT && DecimatedLength(input_length, ratio) <= n);
      // Both passes in runs on the workers, less the one making the filter
      // beside them, so that no run waits for it; no copy of the input is
      // faulted in serially.
      DecimateInSegments(x, input_length, ratio, signal, ResolveThreadCount(threads) - 1);
    } else if (ratio != 1) {
      assert(input_length >= MIN_DECIMATION_INPUT && DecimatedLength(input_length, ratio) <= n);
      // The decimator's padded, filtered copy of the input, on huge pages.
      const size_t padded_length = static_cast<size_t>(input_length) + 2 * DECIMATION_PAD;
      std::unique_ptr<double[]> padded(new double[padded_length]);
      AdviseHugePages(padded.get(), padded_length * sizeof(double));
      DecimateFrom(x, input_length, ratio, padded.get(), signal);
    } else {
      assert(input_length < n);
      std::copy(x, x + input_length, signal);
      // The mean below spans decimated_length = input_length + 1 samples.
      for (int i = input_length; i < decimated_length; ++i) signal[i] = 0.0;
    }
    double sum = 0.0;
    for (int i = 0; i < decimated_length; ++i) sum += signal[i];
    mean = sum / decimated_length;
  };
  const auto make_filter = [&] {
    filter_spectrum.reset(new Complex[n / 2 + 1]);
    double* filter = reinterpret_cast<double*>(filter_spectrum.get());
    MakeLowCutFilter(2 * RoundHalfAway(decimated_fs / LOW_CUT_DIVISOR) + 1, n, filter);
    plan = MakeRealToComplexPlan(n, filter, filter_spectrum.get());
    ExecuteTransformPlan(plan);
  };
  const auto filter_signal = [&] {
    ForRanges(n, threads, [&](int64_t begin, int64_t end) {
      for (int64_t i = begin; i < end; ++i)
        signal[i] = i < decimated_length ? signal[i] - mean : 0.0;
    });
    plan.real_input = signal;
    plan.complex_output = signal_spectrum;
    ExecuteOnThreads(plan, threads);
    ForRanges(n / 2 + 1, threads, [&](int64_t begin, int64_t end) {
      for (int64_t k = begin; k < end; ++k)
        signal_spectrum[k] = Multiply(signal_spectrum[k], filter_spectrum[k]);
    });
  };
  if (ResolveThreadCount(threads) == 1) {
    decimate();
    make_filter();
    filter_signal();
  } else {
    // As tasks of one graph, whose workers the short parallel loops inside
    // them share.
    TaskGraph graph;
    const int decimation = graph.Add(decimate, TaskPriority::kHigh);
    const int filter = graph.Add(make_filter);
    const int product = graph.Add(filter_signal);
    graph.Order(decimation, product);
    graph.Order(filter, product);
    graph.Run(threads);
  }
  const TransformPlan made = plan;
  plan = TransformPlan{};
  return made;
}

void MakeLowCutFilter(int tap_count, int estimator_fft_size, double* buffer) {
  const int length = tap_count;
  const int n = estimator_fft_size;
  assert(length >= 1 && length % 2 == 1 && n >= 1);
  double* hann = new double[length];
  for (int i = 1; i <= length; ++i) hann[i - 1] = 0.5 - 0.5 * std::cos(2.0 * PI * i / (length + 1));
  double sum = 0.0;
  for (int i = 0; i < length; ++i) sum += hann[i];

  // Circular layout around time 0: centre tap at index 0, later taps after it,
  // earlier taps at the end of the buffer. When the buffer is shorter than the
  // filter, taps that meet at one index are added, which keeps the circular
  // convolution the filter stands for.
  const int half = (length - 1) / 2;
  for (int i = 0; i < n; ++i) buffer[i] = 0.0;
  for (int i = 0; i < length; ++i) {
    const int index = ((i - half) % n + n) % n;
    buffer[index] += -hann[i] / sum;
  }
  buffer[0] = buffer[0] + 1.0;
  delete[] hann;
}

void FillNuttallWindow(int length, double* window) {
  // (length + 1) / 2 is a real division: the window is centred for even lengths too.
  for (int i = 0; i < length; ++i) {
    const double t = (i + 1 - (length + 1) / 2.0) / (length + 1);
    window[i] = NUTTALL_A0 + NUTTALL_A1 * std::cos(2.0 * PI * t) +
                NUTTALL_A2 * std::cos(4.0 * PI * t) + NUTTALL_A3 * std::cos(6.0 * PI * t);
  }
}

const double* FilterBandSignal(int half_span, const TransformPlan& band_plan,
                               const Complex* signal_spectrum, int decimated_length, double* band,
                               int threads) {
  const int n = band_plan.size;
  const int window_length = BAND_WINDOW_HALF_SPANS * half_span;
  (void)decimated_length;  // bounds the window; checked in debug builds
  assert(half_span >= 0 && decimated_length + window_length <= n);
  FillNuttallWindow(window_length, band);
  ForRanges(n - window_length, threads, [&](int64_t begin, int64_t end) {
    std::fill(band + window_length + begin, band + window_length + end, 0.0);
  });

  // Window, spectrum and band signal share `band`: each transform reads all
  // of its input before it writes.
  Complex* spectrum = reinterpret_cast<Complex*>(band);
  ExecuteOnThreads(RebindRealPlan(band_plan, TRANSFORM_FORWARD, band, nullptr, spectrum, nullptr),
                   threads);
  ForRanges(n / 2 + 1, threads, [&](int64_t begin, int64_t end) {
    for (int64_t k = begin; k < end; ++k) spectrum[k] = Multiply(spectrum[k], signal_spectrum[k]);
  });
  ExecuteOnThreads(RebindRealPlan(band_plan, TRANSFORM_BACKWARD, nullptr, spectrum, nullptr, band),
                   threads);
  // The window's centre lies 2 * half_span samples in.
  return band + window_length / 2;
}

void ExtractBandSignal(int half_span, const TransformPlan& band_plan,
                       const Complex* signal_spectrum, int decimated_length, double* band) {
  const double* signal =
      FilterBandSignal(half_span, band_plan, signal_spectrum, decimated_length, band, 1);
  // Shifted back to time 0, in place: each sample moves towards the front.
  const int delay = static_cast<int>(signal - band);
  for (int i = 0; i < decimated_length; ++i) band[i] = band[i + delay];
}

int MeasureCrossingIntervals(const double* sequence, int length, double decimated_fs,
                             double* interval_times, double* interval_f0s) {
  const double* s = sequence;
  int count = 0;
  bool have_previous = false;
  double previous = 0.0;
  for (int i = 0; i + 1 < length; ++i) {
    if (!(s[i] > 0.0 && s[i + 1] <= 0.0)) continue;
    // Positions count samples from 1: sample k sits at k + 1.
    const int e = i + 1;
    const double position = e - s[e - 1] / (s[e] - s[e - 1]);
    if (have_previous) {
      interval_f0s[count] = decimated_fs / (position - previous);
      interval_times[count] = (previous + position) / 2.0 / decimated_fs;
      ++count;
    }
    previous = position;
    have_previous = true;
  }
  return count;
}

int CountCrossingIntervals(const double* sequence, int length) {
  int crossings = 0;
  for (int i = 0; i + 1 < length; ++i)
    if (sequence[i] > 0.0 && sequence[i + 1] <= 0.0) ++crossings;
  return crossings > 1 ? crossings - 1 : 0;
}

int AdvanceIntervalSequence(int measure, double* sequence, int decimated_length) {
  assert(measure >= 0 && measure < INTERVAL_MEASURE_COUNT && decimated_length >= 1);
  double* v = sequence;
  const int n = decimated_length;
  switch (measure) {
    case 1:  // positive-going zero crossings of the band signal
      for (int i = 0; i < n; ++i) v[i] = -v[i];
      return n;
    case 2:  // the negated signal's forward difference: the band signal's peaks
      for (int i = 0; i < n - 1; ++i) v[i] = v[i] - v[i + 1];
      return n - 1;
    case 3:  // dips
      for (int i = 0; i < n - 1; ++i) v[i] = -v[i];
      return n - 1;
    default:  // negative-going zero crossings
      return n;
  }
}

bool InterpolateIntervalMeasures(double* band_signal, int decimated_length, double decimated_fs,
                                 const double* analysis_times, int frame_count,
                                 double* const measures[INTERVAL_MEASURE_COUNT],
                                 double* interval_scratch) {
  // A crossing at i needs sequence[i] > 0 >= sequence[i + 1], so crossings
  // lie at least two samples apart: fewer than length / 2 intervals, and the
  // scratch's halves hold the times and the reciprocal lengths of any measure.
  const int half = decimated_length / 2;
  for (int k = 0; k < INTERVAL_MEASURE_COUNT; ++k) {
    const int length = AdvanceIntervalSequence(k, band_signal, decimated_length);
    if (interval_scratch != nullptr) {
      double* times = interval_scratch;
      double* f0s = interval_scratch + half;
      const int count = MeasureCrossingIntervals(band_signal, length, decimated_fs, times, f0s);
      if (count < MIN_INTERVALS) return false;
      InterpolateAt(times, f0s, count, analysis_times, frame_count, measures[k]);
      continue;
    }
    // Only one measure's intervals are held at a time, counted before they are kept.
    const int count = CountCrossingIntervals(band_signal, length);
    if (count < MIN_INTERVALS) return false;
    std::unique_ptr<double[]> times(new double[count]);
    std::unique_ptr<double[]> f0s(new double[count]);
    MeasureCrossingIntervals(band_signal, length, decimated_fs, times.get(), f0s.get());
    InterpolateAt(times.get(), f0s.get(), count, analysis_times, frame_count, measures[k]);
  }
  return true;
}

bool MeasureIntervalsOnFrames(const double* band_signal, int decimated_length,
                              double decimated_fs, const double* analysis_times, int frame_count,
                              double* const measures[INTERVAL_MEASURE_COUNT],
                              double* interval_scratch, int threads) {
  assert(decimated_length >= 1);
  const int n = decimated_length;
  const double* s = band_signal;
  // Crossings are looked for at i with i + 1 inside the sequence: n - 1
  // places for measures 0 and 1, n - 2 for 2 and 3. Every measure uses the
  // same chunk bounds, cut short at its own end.
  const int places = std::max(n - 1, 1);
  const int chunk_count =
      std::clamp((places + MIN_CROSSING_CHUNK - 1) / MIN_CROSSING_CHUNK, 1, MAX_CROSSING_CHUNKS);
  const int chunk_length = (places + chunk_count - 1) / chunk_count;
  const auto chunk_end = [&](int measure, int chunk) {
    const int sequence_length = measure < 2 ? n : n - 1;
    return std::min((chunk + 1) * chunk_length, std::max(sequence_length - 1, 0));
  };
  const int items = INTERVAL_MEASURE_COUNT * chunk_count;

  // First the crossings of every chunk of every measure are counted.
  CrossingChunk chunks[INTERVAL_MEASURE_COUNT][MAX_CROSSING_CHUNKS];
  ParallelFor(items, threads, 1, [&](int64_t begin, int64_t end, int) {
    for (int64_t item = begin; item < end; ++item) {
      const int k = static_cast<int>(item / chunk_count);
      const int c = static_cast<int>(item % chunk_count);
      DispatchMeasure(k, [&](auto m) {
        chunks[k][c] = CountChunkCrossings<decltype(m)::value>(s, c * chunk_length, chunk_end(k, c));
      });
    }
  });

  // Where each chunk's intervals go: the first interval a chunk closes is
  // the one from the last crossing before it.
  struct ChunkStart {
    int first_interval;
    bool have_previous;
    double previous;
  };
  ChunkStart starts[INTERVAL_MEASURE_COUNT][MAX_CROSSING_CHUNKS];
  int interval_counts[INTERVAL_MEASURE_COUNT];
  for (int k = 0; k < INTERVAL_MEASURE_COUNT; ++k) {
    int crossings = 0;
    double last = 0.0;
    for (int c = 0; c < chunk_count; ++c) {
      starts[k][c] = {std::max(crossings - 1, 0), crossings > 0, last};
      crossings += chunks[k][c].crossings;
      if (chunks[k][c].crossings > 0)
        DispatchMeasure(k, [&](auto m) {
          last = CrossingPosition<decltype(m)::value>(s, chunks[k][c].last);
        });
    }
    interval_counts[k] = crossings > 1 ? crossings - 1 : 0;
    if (interval_counts[k] < MIN_INTERVALS) return false;
  }

  // Then measures are taken in groups whose intervals (times and reciprocal
  // lengths) fit the scratch together; fewer than n / 2 of a measure always fit.
  int first = 0;
  while (first < INTERVAL_MEASURE_COUNT) {
    double* times[INTERVAL_MEASURE_COUNT];
    double* f0s[INTERVAL_MEASURE_COUNT];
    int64_t used = 0;
    int last = first;
    while (last < INTERVAL_MEASURE_COUNT &&
           (last == first || used + 2 * static_cast<int64_t>(interval_counts[last]) <= n)) {
      times[last] = interval_scratch + used;
      f0s[last] = times[last] + interval_counts[last];
      used += 2 * static_cast<int64_t>(interval_counts[last]);
      ++last;
    }
    const int group_items = (last - first) * chunk_count;
    ParallelFor(group_items, threads, 1, [&](int64_t begin, int64_t end, int) {
      for (int64_t item = begin; item < end; ++item) {
        const int k = first + static_cast<int>(item / chunk_count);
        const int c = static_cast<int>(item % chunk_count);
        const ChunkStart& start = starts[k][c];
        int interval = start.first_interval;
        bool have_previous = start.have_previous;
        double previous = start.previous;
        double* const chunk_times = times[k];
        double* const chunk_f0s = f0s[k];
        DispatchMeasure(k, [&](auto m) {
          ForEachCrossing<decltype(m)::value>(
              s, c * chunk_length, chunk_end(k, c), [&](double position) {
                if (have_previous) {
                  chunk_f0s[interval] = decimated_fs / (position - previous);
                  chunk_times[interval] = (previous + position) / 2.0 / decimated_fs;
                  ++interval;
                }
                previous = position;
                have_previous = true;
              });
        });
      }
    });
    ParallelFor(last - first, threads, 1, [&](int64_t begin, int64_t end, int) {
      for (int64_t k = first + begin; k < first + end; ++k)
        InterpolateAt(times[k], f0s[k], interval_counts[k], analysis_times, frame_count,
                      measures[k]);
    });
    first = last;
  }
  return true;
}

int CountF0Bands(double f0_min, double f0_max, double bands_per_octave) {
  return 2 + static_cast<int>(std::floor(Log2(f0_max / f0_min) * bands_per_octave));
}

void FillBandCentres(double f0_min, double bands_per_octave, int band_count, double* band_f0) {
  for (int i = 0; i < band_count; ++i) band_f0[i] = f0_min * std::pow(2.0, i / bands_per_octave);
}

int ClampDecimationRatio(int requested_ratio) {
  int ratio = requested_ratio < MAX_DECIMATION_RATIO ? requested_ratio : MAX_DECIMATION_RATIO;
  return ratio > 1 ? ratio : 1;
}

int EstimatorFftSize(int decimated_length, double decimated_fs, double lowest_band_f0) {
  // Room for the signal plus the longest band window (four half-spans of the lowest band).
  const double window_room =
      BAND_WINDOW_HALF_SPANS * std::floor(decimated_fs / lowest_band_f0 * HALF_SPAN_FACTOR + 1.0);
  const double exponent = std::floor(Log2(decimated_length + window_room)) + 1.0;
  assert(exponent <= 30.0);  // the size must fit an int
  return static_cast<int>(std::pow(2.0, exponent));
}

void CombineIntervalMeasures(const double q[INTERVAL_MEASURE_COUNT], double band_centre,
                             double f0_min, double f0_max, double* candidate, double* deviation) {
  const double mean = (q[0] + q[1] + q[2] + q[3]) * MEASURE_MEAN_WEIGHT;
  const double d0 = q[0] - mean;
  const double d1 = q[1] - mean;
  const double d2 = q[2] - mean;
  const double d3 = q[3] - mean;
  if (mean > band_centre || mean < LOWEST_RELATIVE_CANDIDATE * band_centre || mean > f0_max ||
      mean < f0_min) {
    *candidate = 0.0;
    *deviation = REJECTED_DEVIATION;
    return;
  }
  *candidate = mean;
  *deviation = std::sqrt((d0 * d0 + d1 * d1 + d2 * d2 + d3 * d3) / MEASURE_VARIANCE_DIVISOR);
}

void FoldBandIntoPick(const double* candidate, const double* score, int band, int frame_count,
                      double* best_f0, double* best_score) {
  for (int i = 0; i < frame_count; ++i) {
    if (band == 0 || score[i] < best_score[i]) {
      best_f0[i] = candidate[i];
      best_score[i] = score[i];
    }
  }
}

namespace {

// What one worker of a scan keeps from window to window: the band array and
// a transform work array, allocated on its first window.
struct BandWorkspace {
  BandWorkspace() = default;
  BandWorkspace(const BandWorkspace&) = delete;
  BandWorkspace& operator=(const BandWorkspace&) = delete;
  ~BandWorkspace() {
    if (plan.work != nullptr) DestroySharedPlan(&plan);
  }

  void SetUp(const TransformPlan& tables) {
    if (plan.work != nullptr) return;
    band.reset(new double[static_cast<size_t>(tables.size) + 2]);
    plan = MakeRealToComplexPlanSharing(tables, band.get(), reinterpret_cast<Complex*>(band.get()));
  }

  std::unique_ptr<double[]> band;
  TransformPlan plan{};  // its work array (tables.size doubles) is free between transforms
};

// The inputs every band window of one scan shares.
struct BandScan {
  const TransformPlan& tables;
  const Complex* signal_spectrum;
  int decimated_length;
  double decimated_fs;
  const double* band_f0;
  const double* analysis_times;
  int frame_count;
  double f0_min;
  double f0_max;

  // Bands [first_band, end_band), which share one window of half_span:
  // fills their candidate rows and writes their scores to score_rows[b - first_band].
  // The measures are interpolated into those rows, then extra_rows (two rows
  // of frame_count doubles, needed when the window has one band only; null:
  // the work array's tail past the intervals holds them): each frame's four
  // measures are read before its candidates and scores are written.
  void ScanWindow(int half_span, int first_band, int end_band, double* const* candidates,
                  double* const* score_rows, double* extra_rows, BandWorkspace* workspace,
                  int threads) const {
    workspace->SetUp(tables);
    double* band = workspace->band.get();
    if (extra_rows == nullptr) extra_rows = workspace->plan.work + decimated_length;
    double* rows[2 * INTERVAL_MEASURE_COUNT];
    int row_count = 0;
    for (int b = first_band; b < end_band && row_count < INTERVAL_MEASURE_COUNT; ++b) {
      rows[row_count++] = candidates[b];
      rows[row_count++] = score_rows[b - first_band];
    }
    for (int k = 0; row_count < INTERVAL_MEASURE_COUNT; ++k)
      rows[row_count++] = extra_rows + static_cast<size_t>(k) * frame_count;
    double* const measures[INTERVAL_MEASURE_COUNT] = {rows[0], rows[1], rows[2], rows[3]};
    bool measured;
    if (ResolveThreadCount(threads) == 1) {
      // One pass over each sequence, walked in place.
      ExtractBandSignal(half_span, workspace->plan, signal_spectrum, decimated_length, band);
      measured = InterpolateIntervalMeasures(band, decimated_length, decimated_fs, analysis_times,
                                             frame_count, measures, workspace->plan.work);
    } else {
      const double* signal = FilterBandSignal(half_span, workspace->plan, signal_spectrum,
                                              decimated_length, band, threads);
      measured = MeasureIntervalsOnFrames(signal, decimated_length, decimated_fs, analysis_times,
                                          frame_count, measures, workspace->plan.work, threads);
    }

    ForRanges(frame_count, threads, [&](int64_t begin, int64_t end) {
      for (int64_t i = begin; i < end; ++i) {
        const double q[INTERVAL_MEASURE_COUNT] = {measures[0][i], measures[1][i], measures[2][i],
                                                  measures[3][i]};
        for (int b = first_band; b < end_band; ++b) {
          double deviation = REJECTED_DEVIATION;
          double candidate = 0.0;
          if (measured)
            CombineIntervalMeasures(q, band_f0[b], f0_min, f0_max, &candidate, &deviation);
          candidates[b][i] = candidate;
          score_rows[b - first_band][i] = deviation / (candidate + SCORE_EPSILON);
        }
      }
    });
  }
};

}  // namespace

void ScanBands(const TransformPlan& tables, const Complex* signal_spectrum, int decimated_length,
               double decimated_fs, const double* band_f0, int band_count,
               const double* analysis_times, int frame_count, double f0_min, double f0_max,
               double* const* candidates, double* best_f0, int threads, int windows_in_flight) {
  // Neighbouring bands whose half-spans round alike filter alike: one window
  // serves them all (the top bands at low decimated rates).
  std::vector<int> half_spans(static_cast<size_t>(band_count));
  std::vector<int> window_starts;  // first band of each window, then band_count
  for (int b = 0; b < band_count; ++b) {
    half_spans[b] = RoundHalfAway(decimated_fs / band_f0[b] * HALF_SPAN_FACTOR);
    if (b == 0 || half_spans[b] != half_spans[b - 1]) window_starts.push_back(b);
  }
  window_starts.push_back(band_count);
  const int window_count = static_cast<int>(window_starts.size()) - 1;

  const BandScan scan{tables,         signal_spectrum, decimated_length, decimated_fs, band_f0,
                      analysis_times, frame_count,     f0_min,           f0_max};
  const int in_flight =
      std::clamp(windows_in_flight, MIN_BAND_WINDOWS_IN_FLIGHT, MAX_BAND_WINDOWS_IN_FLIGHT);
  // A round holds one window per worker, each on a workspace of its own; the
  // window's transforms and scans run on all `threads`.
  const int workers = std::min(ResolveThreadCount(threads), in_flight);
  std::vector<BandWorkspace> workspaces(static_cast<size_t>(workers));
  const bool extra_rows_in_work =
      static_cast<int64_t>(tables.size) - decimated_length >= 2 * static_cast<int64_t>(frame_count);
  std::vector<double> best_score(static_cast<size_t>(frame_count));
  std::vector<double> scores;
  std::vector<double*> score_rows;
  // Windows go in rounds of at most `workers`; after each
  // round its bands are folded into the pick in ascending order.
  for (int first = 0; first < window_count; first += workers) {
    const int last = std::min(window_count, first + workers);
    const int first_band = window_starts[first];
    const int end_band = window_starts[last];
    // A window of one band has two rows of its own for the four measures;
    // windows of several bands need no more. The two go to the tail of the
    // worker's work array when it has room, else after the score rows.
    int extra_start[MAX_BAND_WINDOWS_IN_FLIGHT];
    int row_count = end_band - first_band;
    for (int w = first; w < last; ++w) {
      extra_start[w - first] = row_count;
      if (!extra_rows_in_work && window_starts[w + 1] - window_starts[w] == 1) row_count += 2;
    }
    scores.resize(static_cast<size_t>(row_count) * frame_count);
    score_rows.resize(static_cast<size_t>(end_band - first_band));
    for (int b = first_band; b < end_band; ++b)
      score_rows[b - first_band] =
          scores.data() + static_cast<size_t>(b - first_band) * frame_count;
    const auto scan_window = [&](int w) {
      const int window_first = window_starts[w];
      scan.ScanWindow(
          half_spans[window_first], window_first, window_starts[w + 1], candidates,
          score_rows.data() + (window_first - first_band),
          extra_rows_in_work
              ? nullptr
              : scores.data() + static_cast<size_t>(extra_start[w - first]) * frame_count,
          &workspaces[static_cast<size_t>(w - first)], threads);
    };
    if (workers == 1) {
      for (int w = first; w < last; ++w) scan_window(w);
    } else {
      // The windows of a round side by side as the tasks of one graph, whose
      // workers the many short parallel loops inside each window share.
      TaskGraph round;
      for (int w = first; w < last; ++w) round.Add([&scan_window, w] { scan_window(w); });
      round.Run(threads);
    }
    for (int b = first_band; b < end_band; ++b)
      FoldBandIntoPick(candidates[b], score_rows[b - first_band], b, frame_count, best_f0,
                       best_score.data());
  }
}

int BandWindowsInFlight(int estimator_fft_size, int input_length) {
  const double window_bytes = 2.0 * estimator_fft_size * sizeof(double);
  const double budget = BAND_WINDOW_BYTES_PER_INPUT_SAMPLE * std::max(input_length, 1);
  const int fits = static_cast<int>(std::min(budget / window_bytes, 1e6));
  return std::clamp(fits, MIN_BAND_WINDOWS_IN_FLIGHT, MAX_BAND_WINDOWS_IN_FLIGHT);
}

int GuardFrames(double frame_period, double f0_min) {
  return 2 * static_cast<int>(std::floor(MS_PER_SECOND / frame_period / f0_min + 0.5)) + 1;
}

void SuppressJumps(const double* best_f0, int frame_count, int guard_frames,
                   double relative_tolerance, double* step1) {
  auto base = [&](int i) {
    return (i < guard_frames || i >= frame_count - guard_frames) ? 0.0 : best_f0[i];
  };
  for (int i = 0; i < frame_count; ++i) {
    if (i < guard_frames) {
      step1[i] = 0.0;
      continue;
    }
    const double current = base(i);
    const double change = std::fabs((current - base(i - 1)) / (current + JUMP_EPSILON));
    step1[i] = change < relative_tolerance ? current : 0.0;
  }
}

void ErodeVoicedRuns(const double* step1, int frame_count, int guard_frames, double* step2) {
  const int reach = (guard_frames - 1) / 2;
  for (int i = 0; i < frame_count; ++i) step2[i] = step1[i];
  for (int i = reach; i < frame_count - reach; ++i) {
    for (int j = i - reach; j <= i + reach; ++j) {
      if (step1[j] == 0.0) {
        step2[i] = 0.0;
        break;
      }
    }
  }
}

void FindVoicedRunEdges(const double* contour, int frame_count, int* run_starts, int* start_count,
                        int* run_ends, int* end_count) {
  *start_count = 0;
  *end_count = 0;
  for (int i = 1; i < frame_count; ++i) {
    if (contour[i - 1] == 0.0 && contour[i] != 0.0) run_starts[(*start_count)++] = i;
    if (contour[i] == 0.0 && contour[i - 1] != 0.0) run_ends[(*end_count)++] = i - 1;
  }
}

void ExtendRunsForward(const double* const* candidates, int band_count, const int* run_ends,
                       int end_count, int frame_count, double relative_tolerance, double* contour) {
  for (int r = 0; r < end_count; ++r) {
    const int limit = (r == end_count - 1) ? frame_count - 1 : run_ends[r + 1];
    for (int j = run_ends[r]; j < limit; ++j) {
      assert(j >= 1);
      const double prediction = (3.0 * contour[j] - contour[j - 1]) / 2.0;
      double c = ClosestCandidate(candidates, band_count, j + 1, prediction);
      if (std::fabs(1.0 - c / prediction) > relative_tolerance) c = 0.0;
      contour[j + 1] = c;
      if (c == 0.0) break;
    }
  }
}

void ExtendRunsBackward(const double* const* candidates, int band_count, const int* run_starts,
                        int start_count, int frame_count, double relative_tolerance,
                        double* contour) {
  (void)frame_count;  // bounds the reads below; checked in debug builds
  for (int r = start_count - 1; r >= 0; --r) {
    const int limit = (r == 0) ? 1 : run_starts[r - 1];
    for (int j = run_starts[r]; j >= limit + 1; --j) {
      assert(j + 1 < frame_count);
      const double prediction = (3.0 * contour[j] - contour[j + 1]) / 2.0;
      double c = ClosestCandidate(candidates, band_count, j - 1, prediction);
      if (std::fabs(1.0 - c / prediction) > relative_tolerance) c = 0.0;
      contour[j - 1] = c;
      if (c == 0.0) break;
    }
  }
}

void CleanF0Contour(int band_count, const double* const* candidates, const double* best_f0,
                    int frame_count, double* f0, double frame_period, double f0_min) {
  const int guard_frames = GuardFrames(frame_period, f0_min);
  const double relative_tolerance = TOLERANCE_PER_FRAME_MS * frame_period;
  double* step1 = new double[frame_count];
  SuppressJumps(best_f0, frame_count, guard_frames, relative_tolerance, step1);
  ErodeVoicedRuns(step1, frame_count, guard_frames, f0);

  // Both run lists come from the eroded contour, before any extension.
  int* run_starts = new int[frame_count];
  int* run_ends = new int[frame_count];
  int start_count = 0;
  int end_count = 0;
  FindVoicedRunEdges(f0, frame_count, run_starts, &start_count, run_ends, &end_count);
  ExtendRunsForward(candidates, band_count, run_ends, end_count, frame_count, relative_tolerance,
                    f0);
  ExtendRunsBackward(candidates, band_count, run_starts, start_count, frame_count,
                     relative_tolerance, f0);
  delete[] run_ends;
  delete[] run_starts;
  delete[] step1;
}

void EstimateF0(const double* x, int x_length, int fs, int requested_ratio, double* analysis_times,
                double* f0, double frame_period, double f0_min, double f0_max,
                double bands_per_octave, int threads) {
  const int frame_count = F0FrameCount(x_length, fs, frame_period);
  for (int i = 0; i < frame_count; ++i) analysis_times[i] = i * frame_period / MS_PER_SECOND;

  const int ratio = ClampDecimationRatio(requested_ratio);
  if (ratio != 1 && x_length < MIN_DECIMATION_INPUT) {
    // Too short to decimate, and far shorter than the guard frames at any rate.
    for (int i = 0; i < frame_count; ++i) f0[i] = 0.0;
    return;
  }

  const int band_count = CountF0Bands(f0_min, f0_max, bands_per_octave);
  std::vector<double> band_f0(static_cast<size_t>(band_count));
  FillBandCentres(f0_min, bands_per_octave, band_count, band_f0.data());

  const double decimated_fs = static_cast<double>(fs) / ratio;
  const int decimated_length = x_length / ratio + 1;
  const int estimator_fft_size = EstimatorFftSize(decimated_length, decimated_fs, band_f0[0]);

  // The frame rows are had after the decimation, which is the other peak.
  std::vector<double> candidate_values, best_f0;
  std::vector<double*> candidates(static_cast<size_t>(band_count));
  {
    // Left uninitialised: while the decimator holds its copy of the input,
    // only the pages the decimated signal lands on are touched.
    std::unique_ptr<Complex[]> signal_spectrum(new Complex[estimator_fft_size / 2 + 1]);
    struct PlanOwner {
      TransformPlan plan;
      ~PlanOwner() { DestroyTransformPlan(&plan); }
    } tables{PrepareBandSpectrum(x, x_length, decimated_length, estimator_fft_size, ratio,
                                 signal_spectrum.get(), decimated_fs, threads)};
    candidate_values.resize(static_cast<size_t>(band_count) * frame_count);
    for (int b = 0; b < band_count; ++b)
      candidates[b] = candidate_values.data() + static_cast<size_t>(b) * frame_count;
    best_f0.resize(static_cast<size_t>(frame_count));
    ScanBands(tables.plan, signal_spectrum.get(), decimated_length, decimated_fs, band_f0.data(),
              band_count, analysis_times, frame_count, f0_min, f0_max, candidates.data(),
              best_f0.data(), threads, BandWindowsInFlight(estimator_fft_size, x_length));
  }
  CleanF0Contour(band_count, candidates.data(), best_f0.data(), frame_count, f0, frame_period,
                 f0_min);
}
