#include "synthesis/parameter_modification.h"

#include <cassert>
#include <cmath>
#include <vector>

#include "common/interpolation.h"
#include "common/shared_helpers.h"
#include "common/vector_math.h"

double MinimumFrequencyStretch(int fft_size) { return MIN_STRETCH_BINS / fft_size; }

double StretchedNyquist(double frequency_stretch, int fft_size, int fs) {
  return ((fft_size / 2 * frequency_stretch) / fft_size) * fs;
}

void ScaleF0Contour(double f0_scale, int frame_count, double* f0) {
  for (int i = 0; i < frame_count; ++i) f0[i] = f0[i] * f0_scale;
}

namespace {

// The interpolation of a log row at a stretch of 1, in place: each bin is read
// at its own frequency, so the general interpolation's weight is exactly 0
// (the query equals the interval's start) for every bin but the last, which
// is extrapolated along the last interval with a weight of exactly 1. The
// same operations with those weights, without the search and the divisions.
void ReadLogRowAtItsOwnBins(int half, double* log_row) {
  constexpr double AT_START = 0.0;  // weight of a query at its interval's start
  constexpr double AT_END = 1.0;    // weight of a query at its interval's end
  const double last = (log_row[half] - log_row[half - 1]) * AT_END + log_row[half - 1];
  for (int k = 0; k < half; ++k) log_row[k] = (log_row[k + 1] - log_row[k]) * AT_START + log_row[k];
  log_row[half] = last;
}

}  // namespace

void StretchEnvelopeRows(double frequency_stretch, int fs, int frame_count,
                         double* const* spectrogram) {
  const int n = FftSizeForSpectrum(fs);
  assert(frequency_stretch >= MinimumFrequencyStretch(n));
  const int half = n / 2;
  if (frequency_stretch == 1.0) {
    std::vector<double> log_row(half + 1);
    for (int j = 0; j < frame_count; ++j) {
      double* row = spectrogram[j];
      VectorLog(row, half + 1, log_row.data());
      ReadLogRowAtItsOwnBins(half, log_row.data());
      VectorExp(log_row.data(), half + 1, row);
    }
    return;
  }
  std::vector<double> source_axis(n);
  std::vector<double> target_axis(n);
  std::vector<double> log_row(n);
  std::vector<double> new_log(n);
  for (int i = 0; i <= half; ++i) {
    source_axis[i] = ((i * frequency_stretch) / n) * fs;
    target_axis[i] = (static_cast<double>(i) / n) * fs;
  }
  // Only a shrink fills above the stretched Nyquist frequency; for a stretch
  // of 1 or more the fill start may not even fit an int.
  const int fill_start =
      frequency_stretch < 1.0 ? static_cast<int>(n * 0.5 * frequency_stretch) : 0;
  for (int j = 0; j < frame_count; ++j) {
    double* row = spectrogram[j];
    VectorLog(row, half + 1, log_row.data());
    InterpolateAt(source_axis.data(), log_row.data(), half + 1, target_axis.data(), half + 1,
                  new_log.data());
    VectorExp(new_log.data(), half + 1, row);
    if (frequency_stretch < 1.0 && fill_start <= half) {
      assert(fill_start >= 1);
      for (int k = fill_start; k <= half; ++k) row[k] = row[fill_start - 1];
    }
  }
}
