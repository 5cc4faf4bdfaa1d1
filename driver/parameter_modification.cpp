#include "driver/parameter_modification.h"

#include <cassert>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "analysis/f0_refinement.h"
#include "common/interpolation.h"
#include "common/shared_helpers.h"

namespace {

constexpr int F0_SCALE_ARGUMENT = 3;  // argument index, read when the count is at least 4
constexpr int STRETCH_ARGUMENT = 4;   // argument index, read when the count is at least 5
// The fill above the stretched Nyquist frequency reads bin trunc(N / 2 * stretch) - 1,
// so the stretch must reach 2 / N for that bin to exist.
constexpr double MIN_STRETCH_BINS = 2.0;

double ReadFactor(const char* text) { return std::strtod(text, nullptr); }

// Highest frequency of the stretched source axis, ((N / 2 * stretch) / N) * fs in Hz.
double StretchedNyquist(double frequency_stretch, int fft_size, int fs) {
  return ((fft_size / 2 * frequency_stretch) / fft_size) * fs;
}

void StretchRows(double frequency_stretch, int fs, int frame_count, double** spectrogram) {
  const int n = FftSizeForSpectrum(fs);
  const int half = n / 2;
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
    for (int k = 0; k <= half; ++k) log_row[k] = std::log(row[k]);
    InterpolateAt(source_axis.data(), log_row.data(), half + 1, target_axis.data(), half + 1,
                  new_log.data());
    for (int k = 0; k <= half; ++k) row[k] = std::exp(new_log[k]);
    if (frequency_stretch < 1.0 && fill_start <= half) {
      assert(fill_start >= 1);
      for (int k = fill_start; k <= half; ++k) row[k] = row[fill_start - 1];
    }
  }
}

}  // namespace

bool CheckModificationFactors(int argument_count, char** arguments, int fs) {
  if (argument_count > F0_SCALE_ARGUMENT) {
    const double f0_scale = ReadFactor(arguments[F0_SCALE_ARGUMENT]);
    if (!(f0_scale >= 0.0) || std::isinf(f0_scale)) {
      std::printf("error: F0 scale must be a finite number of at least 0.\n");
      return false;
    }
    // A scale that carries the highest possible F0 past the largest double
    // would leave the synthesisers an infinite F0 and a silent output.
    if (!std::isfinite(f0_scale * HIGHEST_REFINED_F0)) {
      std::printf("error: F0 scale is too large.\n");
      return false;
    }
  }
  if (argument_count > STRETCH_ARGUMENT) {
    const double frequency_stretch = ReadFactor(arguments[STRETCH_ARGUMENT]);
    const int fft_size = FftSizeForSpectrum(fs);
    const double min_stretch = MIN_STRETCH_BINS / fft_size;
    if (!std::isfinite(frequency_stretch) || !(frequency_stretch > 0.0) ||
        frequency_stretch < min_stretch) {
      std::printf("error: frequency stretch must be a finite number of at least %g.\n",
                  min_stretch);
      return false;
    }
    if (!std::isfinite(StretchedNyquist(frequency_stretch, fft_size, fs))) {
      std::printf("error: frequency stretch is too large.\n");
      return false;
    }
  }
  return true;
}

void ModifyParameters(int argument_count, char** arguments, int fs, double* f0, int frame_count,
                      double** spectrogram) {
  if (argument_count > F0_SCALE_ARGUMENT) {
    const double f0_scale = ReadFactor(arguments[F0_SCALE_ARGUMENT]);
    for (int i = 0; i < frame_count; ++i) f0[i] = f0[i] * f0_scale;
  }
  if (argument_count > STRETCH_ARGUMENT) {
    const double frequency_stretch = ReadFactor(arguments[STRETCH_ARGUMENT]);
    assert(frequency_stretch >= MIN_STRETCH_BINS / FftSizeForSpectrum(fs));
    StretchRows(frequency_stretch, fs, frame_count, spectrogram);
  }
}
