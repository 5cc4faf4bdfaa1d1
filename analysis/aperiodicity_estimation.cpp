#include "analysis/aperiodicity_estimation.h"

#include <algorithm>
#include <cassert>
#include <climits>
#include <cmath>
#include <cstdint>
#include <vector>

#include "analysis/band_aperiodicity.h"
#include "analysis/band_tree.h"
#include "common/decimation.h"
#include "common/interpolation.h"
#include "common/parallel.h"
#include "common/shared_helpers.h"

namespace {

constexpr int UPSAMPLING_FACTOR = 4;
// Raised-cosine weights (1 - cos(m pi / 4)) / 2 of the four-fold upsampler, m = 1, 2, 3.
constexpr double RAISED_COSINE_1 = 0.1464466094067262;
constexpr double RAISED_COSINE_2 = 0.49999999999999994;
constexpr double RAISED_COSINE_3 = 0.8535533905932737;
constexpr int WARPED_SIGNAL_SLACK = 17;    // doubles allocated beyond floor(U / 4)
constexpr int DECIMATION_MIN_LENGTH = 10;  // DecimateSignal needs this many samples
// Hz; the warping F0 never drops below this, so warped time keeps increasing
// even where a contour's extrapolation or a stray value would reach 0 or below.
constexpr double MIN_WARP_F0 = 1.0;
constexpr double MS_PER_PERIOD_PAIR = 2000.0;  // ms in two periods of a 1 Hz F0
constexpr int64_t SAMPLES_PER_TASK = 1 << 16;  // samples a worker fills at a time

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
  return upsampled_length * (largest / lowest_f0) + 2.0 <= INT_MAX;
}

int WarpToConstantF0(const double* x, int x_length, int fs, const double* f0, int frame_count,
                     double frame_period, double lowest_f0, double** warped_signal_out,
                     double** warped_positions_out, int threads) {
  assert(x_length >= 1 && frame_count >= 2 && frame_period > 0.0 && lowest_f0 > 0.0);
  const long long long_length = 4LL * x_length + 6;
  assert(long_length <= INT_MAX);
  const int m = static_cast<int>(long_length);
  const int l = x_length;
  const double upsampled_fs = static_cast<double>(UPSAMPLING_FACTOR) * fs;

  // Four-fold upsampling: x[i] lands on u[4i + 3], raised-cosine blends between.
  double* u = new double[m];
  u[0] = RAISED_COSINE_1 * x[0];
  u[1] = RAISED_COSINE_2 * x[0];
  u[2] = RAISED_COSINE_3 * x[0];
  for (int i = 0; i + 1 < l; ++i) {
    const long long k = 4LL * i;
    u[k + 3] = x[i];
    u[k + 4] = RAISED_COSINE_1 * x[i + 1] + RAISED_COSINE_3 * x[i];
    u[k + 5] = RAISED_COSINE_2 * x[i] + RAISED_COSINE_2 * x[i + 1];
    u[k + 6] = RAISED_COSINE_3 * x[i + 1] + RAISED_COSINE_1 * x[i];
  }
  const long long last = 4LL * l;
  u[last - 1] = x[l - 1];
  u[last] = RAISED_COSINE_3 * x[l - 1];
  u[last + 1] = RAISED_COSINE_2 * x[l - 1];
  u[last + 2] = RAISED_COSINE_1 * x[l - 1];
  u[last + 3] = 0.0;
  u[last + 4] = 0.0;
  u[last + 5] = 0.0;

  double* times = new double[m];
  ParallelFor(m, threads, SAMPLES_PER_TASK, [&](int64_t begin, int64_t end, int) {
    for (int64_t k = begin; k < end; ++k) times[k] = static_cast<int>(k) / upsampled_fs;
  });

  // F0 table with one extrapolated frame; a steep fall at the end must not
  // drive the extra frame to 0 or below.
  const int n = frame_count;
  double* g = new double[n + 1];
  double* frame_times = new double[n + 1];
  for (int i = 0; i < n; ++i) g[i] = f0[i] != 0.0 ? f0[i] : lowest_f0;
  g[n] = 2.0 * g[n - 1] - g[n - 2];
  if (g[n] < lowest_f0) g[n] = lowest_f0;
  for (int i = 0; i <= n; ++i) frame_times[i] = i * frame_period;

  // Warped time: the running sum of F / (4 fs lowest_f0), written over F.
  double* warped_times = new double[m];
  InterpolateAt(frame_times, g, n + 1, times, m, warped_times, threads);
  const double step = upsampled_fs * lowest_f0;
  double running = 0.0;
  for (int k = 0; k < m; ++k) {
    const double f = warped_times[k] >= MIN_WARP_F0 ? warped_times[k] : MIN_WARP_F0;
    running = k == 0 ? f / step : running + f / step;
    warped_times[k] = running;
  }

  double* warped_positions = new double[n];
  InterpolateAt(times, warped_times, m, frame_times, n, warped_positions, threads);
  delete[] times;
  delete[] g;
  delete[] frame_times;

  // Queries past the last warped time read the trailing zeros of u, so a
  // padded length for the decimator adds silence only.
  const double warped_count = std::trunc(upsampled_fs * warped_times[m - 1]) + 1.0;
  assert(warped_count <= INT_MAX);
  const int warped_upsampled_length =
      std::max(static_cast<int>(warped_count), DECIMATION_MIN_LENGTH);
  double* grid = new double[warped_upsampled_length];
  ParallelFor(warped_upsampled_length, threads, SAMPLES_PER_TASK,
              [&](int64_t begin, int64_t end, int) {
                for (int64_t i = begin; i < end; ++i) grid[i] = static_cast<int>(i) / upsampled_fs;
              });
  double* resampled = new double[warped_upsampled_length];
  InterpolateAt(warped_times, u, m, grid, warped_upsampled_length, resampled, threads);
  delete[] grid;
  delete[] warped_times;
  delete[] u;

  double* warped_signal =
      new double[warped_upsampled_length / UPSAMPLING_FACTOR + WARPED_SIGNAL_SLACK];
  DecimateSignal(resampled, warped_upsampled_length, UPSAMPLING_FACTOR, warped_signal);
  delete[] resampled;

  *warped_signal_out = warped_signal;
  *warped_positions_out = warped_positions;
  return warped_upsampled_length / UPSAMPLING_FACTOR + 1;
}

namespace {

constexpr int64_t FRAMES_PER_TASK = 64;  // rows a worker spreads at a time
constexpr int MAX_KNOTS = 64;            // more than NumberOfBands + 1 at any rate

// BandValuesToSpectrum with the bin frequencies (bins values) computed by the caller.
void SpreadBandValues(const double* band_row, int number_of_bands, const double* frequencies,
                      int bins, int fs, double stretch, double* out) {
  assert(number_of_bands >= 1 && number_of_bands < MAX_KNOTS && stretch >= 1.0);
  const int knot_count = number_of_bands + 1;
  double knots[MAX_KNOTS];
  double log_values[MAX_KNOTS];
  knots[0] = 0.0;
  log_values[0] = LOG_MIN_APERIODICITY;
  for (int k = 0; k < number_of_bands; ++k) {
    knots[k + 1] = fs / PowerOfTwo(number_of_bands - k) * stretch;
    // A window predicted without any error has no finite logarithm.
    const double v = band_row[k] > 0.0 ? band_row[k] : MIN_APERIODICITY;
    log_values[k + 1] = std::log(v);
  }
  InterpolateAt(knots, log_values, knot_count, frequencies, bins, out);
  for (int i = 0; i < bins; ++i) out[i] = std::exp(out[i]);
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

void EstimateAperiodicity(const double* x, int x_length, int fs, const double* f0, int frame_count,
                          const double* analysis_times, int fft_size, double** aperiodicity,
                          int threads) {
  assert(frame_count >= 2 && fs >= 4000 && x_length >= 1);
  const int number_of_bands = NumberOfBands(fs);
  double** warped_values = AllocateRowMatrix(frame_count, number_of_bands);
  double** unwarped_values = AllocateRowMatrix(frame_count, number_of_bands);

  const double lowest_f0 = LowestF0(f0, frame_count);
  std::vector<double> constant_f0(static_cast<size_t>(frame_count));
  for (int i = 0; i < frame_count; ++i) constant_f0[i] = f0[i] != 0.0 ? lowest_f0 : 0.0;
  const int warped_window_ms = RoundHalfAway(MS_PER_PERIOD_PAIR / lowest_f0);

  // The two passes share nothing but their inputs: each runs its splits in
  // sequence, so running them side by side keeps two workers busy there.
  ParallelFor(2, threads, 1, [&](int64_t begin, int64_t end, int) {
    for (int64_t pass = begin; pass < end; ++pass) {
      if (pass == 0) {
        double* warped_signal = nullptr;
        double* warped_positions = nullptr;
        const int warped_length =
            WarpToConstantF0(x, x_length, fs, f0, frame_count, analysis_times[1], lowest_f0,
                             &warped_signal, &warped_positions, threads);
        AnalyzeBands(warped_signal, warped_length, fs, constant_f0.data(), frame_count,
                     warped_positions, warped_window_ms, warped_values, threads);
        delete[] warped_signal;
        delete[] warped_positions;
      } else {
        AnalyzeBands(x, x_length, fs, f0, frame_count, analysis_times, UNWARPED_WINDOW_MS,
                     unwarped_values, threads);
      }
    }
  });

  const int bins = fft_size / 2 + 1;
  const std::vector<double> frequencies = BinFrequencies(fft_size, fs);
  std::vector<std::vector<double>> unwarped_rows(static_cast<size_t>(WorkerSlots(threads)));
  ParallelFor(frame_count, threads, FRAMES_PER_TASK, [&](int64_t begin, int64_t end, int slot) {
    std::vector<double>& unwarped_row = unwarped_rows[static_cast<size_t>(slot)];
    unwarped_row.resize(static_cast<size_t>(bins));
    for (int64_t j = begin; j < end; ++j) {
      const double stretch = std::max(f0[j], lowest_f0) / lowest_f0;
      double* row = aperiodicity[j];
      SpreadBandValues(warped_values[j], number_of_bands, frequencies.data(), bins, fs, stretch,
                       row);
      SpreadBandValues(unwarped_values[j], number_of_bands, frequencies.data(), bins, fs, 1.0,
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

  FreeRowMatrix(warped_values, frame_count);
  FreeRowMatrix(unwarped_values, frame_count);
}
