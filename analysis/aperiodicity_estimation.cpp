#include "analysis/aperiodicity_estimation.h"

#include <algorithm>
#include <cassert>
#include <climits>
#include <cmath>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <vector>

#include "analysis/band_aperiodicity.h"
#include "analysis/band_tree.h"
#include "common/decimation.h"
#include "common/interpolation.h"
#include "common/parallel.h"
#include "common/shared_helpers.h"
#include "common/vector_math.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define TRIVOX_HAVE_AVX_WARP_INCREMENTS 1
#endif

namespace {

constexpr int UPSAMPLING_FACTOR = 4;
// Raised-cosine weights (1 - cos(m pi / 4)) / 2 of the four-fold upsampler, m = 1, 2, 3.
constexpr double RAISED_COSINE_1 = 0.1464466094067262;
constexpr double RAISED_COSINE_2 = 0.49999999999999994;
constexpr double RAISED_COSINE_3 = 0.8535533905932737;
constexpr int WARPED_SIGNAL_SLACK = 17;    // doubles allocated beyond floor(U / 4)
constexpr int DECIMATION_MIN_LENGTH = 10;  // DecimatePadded needs this many samples
// Hz; the warping F0 never drops below this, so warped time keeps increasing
// even where a contour's extrapolation or a stray value would reach 0 or below.
constexpr double MIN_WARP_F0 = 1.0;
constexpr double MS_PER_PERIOD_PAIR = 2000.0;  // ms in two periods of a 1 Hz F0
// Warped samples per block of the warp's plan: a resampled range starting on
// a block's first sample steps the clock from that block's saved state.
constexpr int64_t GRID_BLOCK = 1 << 13;
// Doubles (64 MB) up to which the band tree's buffer for the warped copy is
// filled beside the pass on the signal: a minute of speech fits, ten minutes
// at 16 kHz or more (over 2^23 samples, so a larger transform) do not.
constexpr int SIDE_BY_SIDE_BUFFER_LIMIT = (1 << 23) + 2;
constexpr int PREVIEW_INSTANTS = 256;  // upsampled instants the warp's plan steps through at a time

// One run of the warped clock's increments on a single interval:
// increments[i] = max(rise * ((times[i] - start) / width) + base,
// MIN_WARP_F0) / step, each operation rounded as written.
void RunIncrements(const double* times, int count, double start, double width, double base,
                   double rise, double step, double* increments) {
  for (int i = 0; i < count; ++i) {
    const double f = rise * ((times[i] - start) / width) + base;
    increments[i] = (f >= MIN_WARP_F0 ? f : MIN_WARP_F0) / step;
  }
}

#ifdef TRIVOX_HAVE_AVX_WARP_INCREMENTS
#define WARP_AVX_TARGET __attribute__((target("avx")))

// RunIncrements four lanes at a time: the divisions dominate, and the
// scalar divider takes one at a time. max_pd(f, MIN) gives MIN where f is
// below it or NaN, as the scalar comparison does.
WARP_AVX_TARGET void RunIncrementsAvx(const double* times, int count, double start, double width,
                                      double base, double rise, double step, double* increments) {
  const __m256d start4 = _mm256_set1_pd(start), width4 = _mm256_set1_pd(width);
  const __m256d base4 = _mm256_set1_pd(base), rise4 = _mm256_set1_pd(rise);
  const __m256d step4 = _mm256_set1_pd(step), floor4 = _mm256_set1_pd(MIN_WARP_F0);
  int i = 0;
  for (; i + 4 <= count; i += 4) {
    const __m256d s = _mm256_div_pd(_mm256_sub_pd(_mm256_loadu_pd(times + i), start4), width4);
    const __m256d f = _mm256_add_pd(_mm256_mul_pd(rise4, s), base4);
    _mm256_storeu_pd(increments + i, _mm256_div_pd(_mm256_max_pd(f, floor4), step4));
  }
  RunIncrements(times + i, count - i, start, width, base, rise, step, increments + i);
}

bool HasAvxForWarp() {
  static const bool has = __builtin_cpu_supports("avx");
  return has;
}
#endif

double PowerOfTwo(int exponent) {
  double result = 1.0;
  double base = 2.0;
  for (int e = exponent; e > 0; e /= 2) {
    if (e % 2 == 1) result *= base;
    base *= base;
  }
  return result;
}

}  // namespace

double LowestF0(const double* f0, int frame_count) {
  double lowest = LOWEST_F0_CEILING;
  for (int i = 0; i < frame_count; ++i)
    if (f0[i] < lowest && f0[i] > LOWEST_F0_FLOOR) lowest = f0[i];
  return lowest;
}

bool AperiodicityInputFits(int x_length, const double* f0, int frame_count) {
  const double upsampled_length = 4.0 * x_length + 6.0;
  if (upsampled_length > INT_MAX) return false;
  // The warping F0 table: voiced values, lowest_f0 elsewhere, and the extra
  // frame extrapolated from the last two (never below lowest_f0).
  const double lowest_f0 = LowestF0(f0, frame_count);
  auto table = [&](int i) { return f0[i] != 0.0 ? f0[i] : lowest_f0; };
  double largest = std::max(lowest_f0, 2.0 * table(frame_count - 1) - table(frame_count - 2));
  for (int i = 0; i < frame_count; ++i) largest = std::max(largest, table(i));
  // The decimator pads the warped copy at both ends, inside an int length.
  return upsampled_length * (largest / lowest_f0) + 2.0 + 2.0 * DECIMATION_PAD <= INT_MAX;
}

namespace {

// x upsampled four-fold at index k of 0 .. 4 x_length + 5: x[i] lands on
// 4i + 3, raised-cosine blends between, three leading samples that fade in
// x[0], three that fade out x[x_length - 1], and three zeros at the end.
double UpsampledSample(const double* x, int x_length, int64_t k) {
  if (k < 3) return (k == 0 ? RAISED_COSINE_1 : k == 1 ? RAISED_COSINE_2 : RAISED_COSINE_3) * x[0];
  const int64_t i = (k - 3) / UPSAMPLING_FACTOR;
  const int64_t phase = (k - 3) % UPSAMPLING_FACTOR;
  if (i == x_length) return 0.0;
  if (phase == 0) return x[i];
  if (i + 1 == x_length) {
    return (phase == 1 ? RAISED_COSINE_3 : phase == 2 ? RAISED_COSINE_2 : RAISED_COSINE_1) * x[i];
  }
  if (phase == 1) return RAISED_COSINE_1 * x[i + 1] + RAISED_COSINE_3 * x[i];
  if (phase == 2) return RAISED_COSINE_2 * x[i] + RAISED_COSINE_2 * x[i + 1];
  return RAISED_COSINE_3 * x[i + 1] + RAISED_COSINE_1 * x[i];
}

// The warping F0 at the frame times, with one frame extrapolated from the last
// two; a steep fall at the end must not drive it to 0 or below.
struct WarpTable {
  WarpTable(const double* f0, int frame_count, double frame_period, double lowest_f0)
      : frame_times(static_cast<size_t>(frame_count) + 1),
        values(static_cast<size_t>(frame_count) + 1),
        widths(static_cast<size_t>(frame_count)) {
    const int n = frame_count;
    for (int i = 0; i < n; ++i) values[i] = f0[i] != 0.0 ? f0[i] : lowest_f0;
    values[n] = 2.0 * values[n - 1] - values[n - 2];
    if (values[n] < lowest_f0) values[n] = lowest_f0;
    for (int i = 0; i <= n; ++i) frame_times[i] = i * frame_period;
    for (int i = 0; i < n; ++i) widths[i] = frame_times[i + 1] - frame_times[i];
  }
  std::vector<double> frame_times, values, widths;
};

// Warped time (seconds) at the four-fold upsampled instants t_k = k / (4 fs),
// generated in order: the running sum over k' <= k of max(F(t_k'),
// MIN_WARP_F0) / (4 fs lowest_f0), F the warping F0 interpolated linearly
// between the frames (along the last interval past it). The state at any k
// can be copied and carried on from, with the same values.
class WarpedClock {
 public:
  WarpedClock(const WarpTable& table, int fs, double lowest_f0)
      : table_(&table),
        upsampled_fs_(static_cast<double>(UPSAMPLING_FACTOR) * fs),
        step_(upsampled_fs_ * lowest_f0),
        last_interval_(static_cast<int>(table.widths.size())) {
    value_ = Increment();
  }

  int64_t index() const { return k_; }
  int interval() const { return interval_; }
  double value() const { return value_; }
  double time() const { return time_; }
  double TimeAt(int64_t k) const { return static_cast<int>(k) / upsampled_fs_; }

  void Advance() {
    ++k_;
    time_ = TimeAt(k_);
    value_ = value_ + Increment();
  }

  // The times and increments of the next `count` instants (all below
  // INT_MAX), and the interval each one's increment reads, without moving
  // the clock: the same arithmetic as Advance, but the divisions of a run
  // of instants on one interval are independent, so they overlap.
  void Preview(int count, double* times, double* increments, int* intervals) const {
    const std::vector<double>& frame_times = table_->frame_times;
    const std::vector<double>& values = table_->values;
#ifdef TRIVOX_HAVE_AVX_WARP_INCREMENTS
    const bool avx = HasAvxForWarp();
    auto increments_of = avx ? RunIncrementsAvx : RunIncrements;
#else
    auto increments_of = RunIncrements;
#endif
    IndexTimes(k_ + 1, count, upsampled_fs_, times);
    int interval = interval_;
    for (int i = 0; i < count;) {
      while (interval < last_interval_ && !(frame_times[interval] > times[i])) ++interval;
      int end = i + 1;
      if (interval == last_interval_) {
        end = count;
      } else {
        while (end < count && frame_times[interval] > times[end]) ++end;
      }
      const double start = frame_times[interval - 1];
      const double width = table_->widths[interval - 1];
      const double base = values[interval - 1];
      const double rise = values[interval] - base;
      increments_of(times + i, end - i, start, width, base, rise, step_, increments + i);
      std::fill(intervals + i, intervals + end, interval);
      i = end;
    }
  }

  // This clock's table and rates at instant k, whose time, value and
  // interval a caller stepping through Preview's values has kept.
  WarpedClock At(int64_t k, double time, double value, int interval) const {
    WarpedClock at = *this;
    at.k_ = k;
    at.time_ = time;
    at.value_ = value;
    at.interval_ = interval;
    return at;
  }

 private:
  // max(F(t_k), MIN_WARP_F0) / step on the interval of the first frame time above t_k.
  double Increment() {
    const double t = time_;
    const std::vector<double>& times = table_->frame_times;
    while (interval_ < last_interval_ && !(times[interval_] > t)) ++interval_;
    const int j = interval_;
    const double s = (t - times[j - 1]) / table_->widths[j - 1];
    const double f = (table_->values[j] - table_->values[j - 1]) * s + table_->values[j - 1];
    return (f >= MIN_WARP_F0 ? f : MIN_WARP_F0) / step_;
  }

  const WarpTable* table_;
  double upsampled_fs_;
  double step_;
  int last_interval_;
  int interval_ = 1;
  int64_t k_ = 0;
  double time_ = 0.0;  // TimeAt(k_), kept: every step reads it more than once
  double value_ = 0.0;
};

// The warp of one input, bar its long arrays: one pass of the clock over the
// upsampled instants finds the frames' warped positions, the warped length
// and, for every block of GRID_BLOCK warped samples, the clock's state just
// before the first instant whose warped time lies above the block's first
// sample time, so the blocks can be resampled apart.
struct WarpPlan {
  WarpPlan(int x_length, int fs, const double* f0, int frame_count, double frame_period,
           double lowest_f0)
      : table(f0, frame_count, frame_period, lowest_f0),
        upsampled_length(4LL * x_length + 6),
        positions(static_cast<size_t>(frame_count)) {
    assert(upsampled_length <= INT_MAX);
    WarpedClock clock(table, fs, lowest_f0);
    const double* frame_times = table.frame_times.data();
    int next_frame = 0;
    int64_t next_block = 0;
    WarpedClock before = clock;
    // An instant above a query closes the interval the query falls in: a frame
    // time on the upsampled axis, a block's first sample time on the warped one.
    // Block starts past INT_MAX lie beyond any warped length.
    const auto block_time = [&](int64_t block) {
      return block * GRID_BLOCK <= INT_MAX ? clock.TimeAt(block * GRID_BLOCK)
                                           : std::numeric_limits<double>::infinity();
    };
    double next_block_time = block_time(0);
    // Index 0 of times, values and intervals holds the clock's state before
    // a run of instants, 1..count the run's.
    double times[PREVIEW_INSTANTS + 1], values[PREVIEW_INSTANTS + 1];
    double increments[PREVIEW_INSTANTS];
    int intervals[PREVIEW_INSTANTS + 1];
    while (clock.index() + 1 < upsampled_length) {
      const int count = static_cast<int>(
          std::min<int64_t>(PREVIEW_INSTANTS, upsampled_length - 1 - clock.index()));
      const int64_t k0 = clock.index();
      times[0] = clock.time();
      values[0] = clock.value();
      intervals[0] = clock.interval();
      clock.Preview(count, times + 1, increments, intervals + 1);
      // The running sum alone is serial; it runs by itself, without the
      // boundary checks between its additions.
      for (int i = 0; i < count; ++i) values[i + 1] = values[i] + increments[i];
      // Each frame time, and each block's first sample time, belongs to the
      // first instant above it and the one before that.
      for (int i = 1; next_frame < frame_count && frame_times[next_frame] < times[count];
           ++next_frame) {
        while (!(frame_times[next_frame] < times[i])) ++i;
        positions[next_frame] =
            Position(times[i - 1], values[i - 1], times[i], values[i], frame_times[next_frame]);
      }
      for (int i = 1; next_block_time < values[count]; next_block_time = block_time(++next_block)) {
        while (!(next_block_time < values[i])) ++i;
        block_starts.push_back(clock.At(k0 + i - 1, times[i - 1], values[i - 1], intervals[i - 1]));
      }
      before = clock.At(k0 + count - 1, times[count - 1], values[count - 1], intervals[count - 1]);
      clock = clock.At(k0 + count, times[count], values[count], intervals[count]);
    }
    for (; next_frame < frame_count; ++next_frame)
      positions[next_frame] = Position(before.time(), before.value(), clock.time(), clock.value(),
                                       frame_times[next_frame]);
    const double warped_count =
        std::trunc(static_cast<double>(UPSAMPLING_FACTOR) * fs * clock.value()) + 1.0;
    assert(warped_count <= INT_MAX);
    warped_upsampled_length = std::max(static_cast<int>(warped_count), DECIMATION_MIN_LENGTH);
    // Blocks whose first sample lies at or past the last warped time use the last interval.
    while (next_block * GRID_BLOCK < warped_upsampled_length) {
      block_starts.push_back(before);
      ++next_block;
    }
  }

  // The clocks point into `table`.
  WarpPlan(const WarpPlan&) = delete;
  WarpPlan& operator=(const WarpPlan&) = delete;

  // Linear interpolation of the warped time at `time`, between the clock states at k - 1 and k.
  static double Position(double t0, double v0, double t1, double v1, double time) {
    const double s = (time - t0) / (t1 - t0);
    return (v1 - v0) * s + v0;
  }

  // The decimated length the warp returns.
  int WarpedLength() const { return warped_upsampled_length / UPSAMPLING_FACTOR + 1; }

  WarpTable table;
  int64_t upsampled_length;
  std::vector<double> positions;
  std::vector<WarpedClock> block_starts;
  int warped_upsampled_length = 0;
};

// resampled[0..last-first-1]: samples first..last-1 of the upsampled signal,
// read as a function of warped time by linear interpolation, at the instants
// i / (4 fs). The clock starts from the state kept for first's block and
// steps on to first's instant: any range gives the same values, though one
// that starts on a block's first sample steps least.
void ResampleWarped(const WarpPlan& plan, const double* x, int x_length, int64_t first,
                    int64_t last, double* resampled) {
  assert(first <= last && last <= plan.warped_upsampled_length);
  const int64_t final_index = plan.upsampled_length - 1;
  WarpedClock clock = plan.block_starts[static_cast<size_t>(first / GRID_BLOCK)];
  double previous = clock.value();
  double previous_sample = UpsampledSample(x, x_length, clock.index());
  clock.Advance();
  double sample = UpsampledSample(x, x_length, clock.index());
  for (int64_t i = first; i < last; ++i) {
    const double q = clock.TimeAt(i);
    // The interval whose end is the first warped time above q (the last one past them all).
    while (clock.index() < final_index && !(clock.value() > q)) {
      previous = clock.value();
      previous_sample = sample;
      clock.Advance();
      sample = UpsampledSample(x, x_length, clock.index());
    }
    const double s = (q - previous) / (clock.value() - previous);
    resampled[i - first] = (sample - previous_sample) * s + previous_sample;
  }
}

// Runs the independent tasks (each one thread's work, or one that hands its
// own work to `threads` workers) at the same time; with one thread, in order.
void SideBySide(int threads, std::initializer_list<std::function<void()>> tasks) {
  const std::function<void()>* first = tasks.begin();
  ParallelFor(static_cast<int64_t>(tasks.size()), threads, 1, [&](int64_t begin, int64_t end, int) {
    for (int64_t i = begin; i < end; ++i) first[i]();
  });
}

// The resampled warped signal as the decimator's segmented passes read it:
// each segment resampled where it is read, never held whole. The segments
// start on multiples of DECIMATION_SEGMENT, which GRID_BLOCK divides, so
// each range starts on its block's first sample. The decimation writes
// DecimatedLength(warped_upsampled_length, 4) doubles, bit for bit what
// DecimatePadded gives on the whole resampled signal.
static_assert(DECIMATION_SEGMENT % GRID_BLOCK == 0);
DecimationSource WarpedSource(const WarpPlan& plan, const double* x, int x_length) {
  return [&plan, x, x_length](int begin, int end, double* out) {
    ResampleWarped(plan, x, x_length, begin, end, out);
  };
}

}  // namespace

int WarpToConstantF0(const double* x, int x_length, int fs, const double* f0, int frame_count,
                     double frame_period, double lowest_f0, double** warped_signal_out,
                     double** warped_positions_out, int threads) {
  assert(x_length >= 1 && frame_count >= 2 && frame_period > 0.0 && lowest_f0 > 0.0);
  const WarpPlan plan(x_length, fs, f0, frame_count, frame_period, lowest_f0);
  double* warped_signal =
      new double[plan.warped_upsampled_length / UPSAMPLING_FACTOR + WARPED_SIGNAL_SLACK];
  const DecimationSource source = WarpedSource(plan, x, x_length);
  const SegmentedForwardPass forward =
      ForwardPassInSegments(source, plan.warped_upsampled_length, UPSAMPLING_FACTOR, threads);
  BackwardPassInSegments(forward, source, warped_signal, threads);
  double* warped_positions = new double[frame_count];
  std::copy(plan.positions.begin(), plan.positions.end(), warped_positions);
  *warped_signal_out = warped_signal;
  *warped_positions_out = warped_positions;
  return plan.WarpedLength();
}

namespace {

constexpr int64_t FRAMES_PER_TASK = 64;  // rows a worker spreads at a time
constexpr int MAX_KNOTS = 64;            // more than NumberOfBands + 1 at any rate

// The knots of one frame's band values: 0 Hz carrying LOG_MIN_APERIODICITY,
// then one per band at fs / 2^(number_of_bands - k) * stretch carrying the
// log of its value. Fills knots and log_values[0..number_of_bands].
void BandKnots(const double* band_row, int number_of_bands, int fs, double stretch, double* knots,
               double* log_values) {
  assert(number_of_bands >= 1 && number_of_bands < MAX_KNOTS && stretch >= 1.0);
  knots[0] = 0.0;
  log_values[0] = LOG_MIN_APERIODICITY;
  for (int k = 0; k < number_of_bands; ++k) {
    knots[k + 1] = fs / PowerOfTwo(number_of_bands - k) * stretch;
    // A window predicted without any error has no finite logarithm.
    const double v = band_row[k] > 0.0 ? band_row[k] : MIN_APERIODICITY;
    log_values[k + 1] = std::log(v);
  }
}

// BandValuesToSpectrum with the bin frequencies (bins values) computed by the caller.
void SpreadBandValues(const double* band_row, int number_of_bands, const double* frequencies,
                      int bins, int fs, double stretch, double* out) {
  double knots[MAX_KNOTS];
  double log_values[MAX_KNOTS];
  BandKnots(band_row, number_of_bands, fs, stretch, knots, log_values);
  InterpolateAt(knots, log_values, number_of_bands + 1, frequencies, bins, out);
  VectorExp(out, bins, out);
}

// out[i] = rise * ((frequencies[i] - knot) / width) + start for i < count:
// the interpolation on one interval, each operation rounded as written.
void InterpolateOnInterval(const double* frequencies, int count, double knot, double width,
                           double start, double rise, double* out) {
  for (int i = 0; i < count; ++i) out[i] = rise * ((frequencies[i] - knot) / width) + start;
}

#ifdef TRIVOX_HAVE_AVX_WARP_INCREMENTS
// InterpolateOnInterval four bins at a time: its divisions are independent.
WARP_AVX_TARGET void InterpolateOnIntervalAvx(const double* frequencies, int count, double knot,
                                              double width, double start, double rise,
                                              double* out) {
  const __m256d knot4 = _mm256_set1_pd(knot), width4 = _mm256_set1_pd(width);
  const __m256d start4 = _mm256_set1_pd(start), rise4 = _mm256_set1_pd(rise);
  int i = 0;
  for (; i + 4 <= count; i += 4) {
    const __m256d s = _mm256_div_pd(_mm256_sub_pd(_mm256_loadu_pd(frequencies + i), knot4), width4);
    _mm256_storeu_pd(out + i, _mm256_add_pd(_mm256_mul_pd(rise4, s), start4));
  }
  InterpolateOnInterval(frequencies + i, count - i, knot, width, start, rise, out + i);
}
#endif

// SpreadBandValues bit for bit, an interval at a time: the bins (ascending
// frequencies from 0 Hz) that the same knot closes form a run, and each run
// reads its interval with the same operations InterpolateAt applies.
void SpreadBandValuesByIntervals(const double* band_row, int number_of_bands,
                                 const double* frequencies, int bins, int fs, double stretch,
                                 double* out) {
  double knots[MAX_KNOTS];
  double log_values[MAX_KNOTS];
  BandKnots(band_row, number_of_bands, fs, stretch, knots, log_values);
#ifdef TRIVOX_HAVE_AVX_WARP_INCREMENTS
  auto interpolate = HasAvxForWarp() ? InterpolateOnIntervalAvx : InterpolateOnInterval;
#else
  auto interpolate = InterpolateOnInterval;
#endif
  const int last = number_of_bands;
  int b = 0;
  for (int j = 1; j <= last && b < bins; ++j) {
    // The first knot above a bin closes its interval; past the last knot, the last one.
    int run_end = bins;
    if (j < last) {
      run_end = b;
      while (run_end < bins && knots[j] > frequencies[run_end]) ++run_end;
    }
    interpolate(frequencies + b, run_end - b, knots[j - 1], knots[j] - knots[j - 1],
                log_values[j - 1], log_values[j] - log_values[j - 1], out + b);
    b = run_end;
  }
  VectorExp(out, bins, out);
}

// Where each bin reads the knots of a stretch of 1, which depend on the rate
// alone: the interval InterpolateAt takes for the bin (the first knot above
// its frequency closes it, the last interval past them all) and the weight
// of its end, computed as InterpolateAt computes them.
struct UnstretchedReading {
  UnstretchedReading(int number_of_bands, const double* frequencies, int bins, int fs)
      : interval_end(static_cast<size_t>(bins)), weight(static_cast<size_t>(bins)) {
    const double no_values[MAX_KNOTS] = {};
    double knots[MAX_KNOTS];
    double unused[MAX_KNOTS];
    BandKnots(no_values, number_of_bands, fs, 1.0, knots, unused);
    const int last = number_of_bands;
    int j = 1;
    for (int b = 0; b < bins; ++b) {
      const double f = frequencies[b];
      assert(f >= knots[0]);
      while (j < last && !(knots[j] > f)) ++j;
      interval_end[b] = j;
      weight[b] = (f - knots[j - 1]) / (knots[j] - knots[j - 1]);
    }
  }
  std::vector<int> interval_end;
  std::vector<double> weight;
};

// SpreadBandValues at a stretch of 1, bit for bit, through the bins' reading.
void SpreadUnstretchedBandValues(const double* band_row, int number_of_bands,
                                 const UnstretchedReading& reading, int bins, int fs, double* out) {
  double knots[MAX_KNOTS];
  double log_values[MAX_KNOTS];
  BandKnots(band_row, number_of_bands, fs, 1.0, knots, log_values);
  const int* interval_end = reading.interval_end.data();
  const double* weight = reading.weight.data();
  for (int b = 0; b < bins; ++b) {
    const int j = interval_end[b];
    out[b] = (log_values[j] - log_values[j - 1]) * weight[b] + log_values[j - 1];
  }
  VectorExp(out, bins, out);
}

std::vector<double> BinFrequencies(int fft_size, int fs) {
  std::vector<double> frequencies(static_cast<size_t>(fft_size / 2 + 1));
  for (size_t i = 0; i < frequencies.size(); ++i)
    frequencies[i] = static_cast<double>(static_cast<long long>(i) * fs) / fft_size;
  return frequencies;
}

}  // namespace

void BandValuesToSpectrum(const double* band_row, int number_of_bands, int fft_size, int fs,
                          double stretch, double* out) {
  const std::vector<double> frequencies = BinFrequencies(fft_size, fs);
  SpreadBandValues(band_row, number_of_bands, frequencies.data(), fft_size / 2 + 1, fs, stretch,
                   out);
}

AperiodicityBands MeasureAperiodicityBands(const double* x, int x_length, int fs, const double* f0,
                                           int frame_count, const double* analysis_times,
                                           int threads) {
  assert(frame_count >= 2 && fs >= 4000 && x_length >= 1);
  AperiodicityBands bands;
  bands.fs = fs;
  bands.frame_count = frame_count;
  bands.number_of_bands = NumberOfBands(fs);
  bands.lowest_f0 = LowestF0(f0, frame_count);
  const size_t values = static_cast<size_t>(frame_count) * bands.number_of_bands;
  bands.warped.resize(values);
  bands.unwarped.resize(values);
  auto row_pointers = [&](std::vector<double>* matrix) {
    std::vector<double*> rows(static_cast<size_t>(frame_count));
    for (int j = 0; j < frame_count; ++j)
      rows[j] = matrix->data() + static_cast<size_t>(j) * bands.number_of_bands;
    return rows;
  };

  // The passes run one after the other, so their peaks do not add; each runs
  // its frames on every worker. The pass on the signal itself comes first,
  // while beside it one worker makes the warp's plan (its one serial part)
  // and the decimation's forward pass runs in segments on the workers: their
  // arrays (the plan, a segment per worker) are small beside the tree's. The
  // backward pass then decimates the warped signal straight into the band
  // tree's buffer, which the tree works in. Where that buffer is small, the
  // backward pass also runs beside the pass on the signal: the peaks then
  // add, but only by the buffer.
  const double lowest_f0 = bands.lowest_f0;
  const bool several_workers = ResolveThreadCount(threads) > 1;
  std::unique_ptr<WarpPlan> warp_plan;
  std::unique_ptr<SegmentedForwardPass> filtered;
  std::unique_ptr<double[]> buffer;
  const auto buffer_length = [&] {
    const WarpPlan& plan = *warp_plan;
    return std::max(BandTreeBufferLength(plan.WarpedLength(), fs),
                    DecimatedLength(plan.warped_upsampled_length, UPSAMPLING_FACTOR));
  };
  const auto decimate_warped = [&] {
    const WarpPlan& plan = *warp_plan;
    buffer.reset(new double[static_cast<size_t>(buffer_length())]);
    BackwardPassInSegments(*filtered, WarpedSource(plan, x, x_length), buffer.get(), threads);
    filtered.reset();
  };
  SideBySide(threads, {[&] {
                         warp_plan = std::make_unique<WarpPlan>(x_length, fs, f0, frame_count,
                                                                analysis_times[1], lowest_f0);
                         filtered = std::make_unique<SegmentedForwardPass>(ForwardPassInSegments(
                             WarpedSource(*warp_plan, x, x_length),
                             warp_plan->warped_upsampled_length, UPSAMPLING_FACTOR, threads));
                         if (several_workers && buffer_length() <= SIDE_BY_SIDE_BUFFER_LIMIT)
                           decimate_warped();
                       },
                       [&] {
                         std::vector<double*> rows = row_pointers(&bands.unwarped);
                         AnalyzeBands(x, x_length, fs, f0, frame_count, analysis_times,
                                      UNWARPED_WINDOW_MS, rows.data(), threads);
                       }});
  if (!buffer) decimate_warped();
  {
    std::vector<double> constant_f0(static_cast<size_t>(frame_count));
    for (int i = 0; i < frame_count; ++i) constant_f0[i] = f0[i] != 0.0 ? lowest_f0 : 0.0;
    const int warped_window_ms = RoundHalfAway(MS_PER_PERIOD_PAIR / lowest_f0);
    const WarpPlan& plan = *warp_plan;
    std::vector<double*> rows = row_pointers(&bands.warped);
    AnalyzeBandsInPlace(buffer.get(), plan.WarpedLength(), fs, constant_f0.data(), frame_count,
                        plan.positions.data(), warped_window_ms, rows.data(), threads);
  }
  return bands;
}

void FillAperiodicityRows(const AperiodicityBands& bands, const double* block_f0, int first_frame,
                          int count, int fft_size, double** rows, int threads) {
  assert(first_frame >= 0 && count >= 0 && first_frame <= bands.frame_count - count);
  const int number_of_bands = bands.number_of_bands;
  const int fs = bands.fs;
  const double lowest_f0 = bands.lowest_f0;
  const int bins = fft_size / 2 + 1;
  const std::vector<double> frequencies = BinFrequencies(fft_size, fs);
  const UnstretchedReading unstretched(number_of_bands, frequencies.data(), bins, fs);
  std::vector<std::vector<double>> unwarped_rows(static_cast<size_t>(WorkerSlots(threads)));
  ParallelFor(count, threads, FRAMES_PER_TASK, [&](int64_t begin, int64_t end, int slot) {
    std::vector<double>& unwarped_row = unwarped_rows[static_cast<size_t>(slot)];
    unwarped_row.resize(static_cast<size_t>(bins));
    for (int64_t j = begin; j < end; ++j) {
      const size_t frame = static_cast<size_t>(first_frame + j);
      const double* warped_values = bands.warped.data() + frame * number_of_bands;
      const double* unwarped_values = bands.unwarped.data() + frame * number_of_bands;
      const double stretch = std::max(block_f0[j], lowest_f0) / lowest_f0;
      double* row = rows[j];
      // An unvoiced frame, or one at or below lowest_f0, reads the warped values unstretched.
      if (stretch == 1.0) {
        SpreadUnstretchedBandValues(warped_values, number_of_bands, unstretched, bins, fs, row);
      } else {
        SpreadBandValuesByIntervals(warped_values, number_of_bands, frequencies.data(), bins, fs,
                                    stretch, row);
      }
      SpreadUnstretchedBandValues(unwarped_values, number_of_bands, unstretched, bins, fs,
                                  unwarped_row.data());
      for (int k = 0; k < bins; ++k) {
        double v = std::min(row[k], unwarped_row[k]);
        if (v < MIN_APERIODICITY) {
          v = MIN_APERIODICITY;
        } else if (v > MAX_APERIODICITY) {
          v = MAX_APERIODICITY;
        }
        row[k] = v;
      }
    }
  });
}

void EstimateAperiodicity(const double* x, int x_length, int fs, const double* f0, int frame_count,
                          const double* analysis_times, int fft_size, double** aperiodicity,
                          int threads) {
  const AperiodicityBands bands =
      MeasureAperiodicityBands(x, x_length, fs, f0, frame_count, analysis_times, threads);
  FillAperiodicityRows(bands, f0, 0, frame_count, fft_size, aperiodicity, threads);
}
