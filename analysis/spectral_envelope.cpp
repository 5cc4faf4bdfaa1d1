#include "analysis/spectral_envelope.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "common/gaussian_noise.h"
#include "common/interpolation.h"
#include "common/parallel.h"
#include "common/shared_helpers.h"
#include "common/vector_math.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

constexpr double PI = 3.141592653589793;
constexpr double WINDOW_PERIODS_HALF = 1.5;    // half the window, in periods of current_f0
constexpr double FOLD_SPAN = 1.2;              // fold reads up to this many F0s, in units of F0
constexpr double SMOOTHING_BAND_THIRDS = 3.0;  // band half-width is current_f0 / 3 Hz
constexpr double BAND_MEAN_SCALE = 1.5;        // 1 / band width, in units of 1 / current_f0
// A band mean is a difference of two running sums; below this fraction of the
// upper sum it is lost in their rounding (one unit in the last place at most).
constexpr double BAND_POWER_RESOLUTION = std::numeric_limits<double>::epsilon();

static_assert(1.0 - 2.0 * LIFTER_Q1 == 1.18, "recovery lifter offset is 1.18 in doubles");

}  // namespace

double EnvelopeAnalysisF0(double f0) { return f0 > ENVELOPE_F0_FLOOR ? f0 : ENVELOPE_DEFAULT_F0; }

int FrameHalfWidth(int fs, double current_f0) {
  return RoundHalfAway(fs * WINDOW_PERIODS_HALF / current_f0);
}

int FoldUpperBin(int fs, int fft_size, double current_f0) {
  return 1 - static_cast<int>(std::trunc(current_f0 * -FOLD_SPAN * fft_size / fs));
}

int FoldBinCount(int fs, int fft_size, double current_f0) {
  return static_cast<int>(std::trunc(fft_size * current_f0 / fs)) + 1;
}

int MirrorBinCount(int fs, int fft_size, double current_f0) {
  return static_cast<int>(std::trunc(fft_size * current_f0 / fs)) + 1;
}

int ExtendedLength(int fft_size, int mirror_bins) { return fft_size / 2 + 2 * mirror_bins + 1; }

namespace {

// The part of a window sample's cosine argument that depends on its offset o
// alone: o / WINDOW_PERIODS_HALF at offset_periods[o], and for frames centred
// on a sample the whole argument less the factor current_f0,
// ((o / WINDOW_PERIODS_HALF) / fs) * PI, at centred_angles[o], for
// |o| <= max_offset. Both arrays hold 2 * max_offset + 1 doubles.
void FillWindowTables(int fs, int max_offset, double* offset_periods, double* centred_angles) {
  for (int o = -max_offset; o <= max_offset; ++o) {
    offset_periods[o + max_offset] = o / WINDOW_PERIODS_HALF;
    centred_angles[o + max_offset] = (offset_periods[o + max_offset] / fs) * PI;
  }
}

// The lifters' quefrencies i / fs (seconds) at quefrency[i] and their
// reciprocals at inverse_quefrency[i] (0 at i = 0), for i = 0..N/2.
void FillQuefrencies(int fs, int fft_size, double* quefrency, double* inverse_quefrency) {
  for (int i = 0; i <= fft_size / 2; ++i) {
    quefrency[i] = static_cast<double>(i) / fs;
    inverse_quefrency[i] = i > 0 ? fs / static_cast<double>(i) : 0.0;
  }
}

// The offsets and clamped sample indices of DesignFrameWindow; returns the
// centre's distance from the nearest sample, in samples.
double WindowSampleIndices(int half_width, int x_length, int fs, int* window_offsets,
                           int* sample_indices, double frame_time) {
  const int length = 2 * half_width + 1;
  for (int j = 0; j < length; ++j) window_offsets[j] = j - half_width;
  const double centre = fs * frame_time;  // in samples
  const int nearest = RoundHalfAway(centre);
  const double fraction = centre - nearest;
  for (int j = 0; j < length; ++j) {
    // A whole-sample centre makes every offset's position a whole number,
    // which rounds to itself.
    int index =
        fraction == 0.0 ? window_offsets[j] + nearest : RoundHalfAway(window_offsets[j] + centre);
    if (index < 0) index = 0;
    if (index > x_length - 1) index = x_length - 1;
    sample_indices[j] = index;
  }
  return fraction;
}

// The window values of DesignFrameWindow for a centre `fraction` of a sample
// off the grid, from the tables of FillWindowTables indexed from offset 0.
// Returns the sum of the values, in index order.
double WindowValues(int half_width, int fs, double fraction, double current_f0,
                    const double* offset_periods, const double* centred_angles, double* window) {
  const int length = 2 * half_width + 1;
  // Centred on a sample (nearly every frame when the frame period is a whole
  // number of samples), the window is symmetric: the arguments at -o and o
  // are exact negatives, so one half serves both, and adding the fraction 0
  // leaves the tabled argument as it is.
  if (fraction == 0.0) {
    // The upper half from its end down: value j stands for entry length - 1 - j
    // too, so the energy's terms for entries 0 .. half_width - 1 come in their
    // order while the cosines are taken.
    double energy = 0.0;
    for (int j = length - 1; j > half_width; --j) {
      window[j] = 0.5 * std::cos(centred_angles[j - half_width] * current_f0) + 0.5;
      energy += window[j] * window[j];
    }
    window[half_width] = 0.5 * std::cos(centred_angles[0] * current_f0) + 0.5;
    for (int j = half_width; j < length; ++j) energy += window[j] * window[j];
    const double norm = std::sqrt(energy);
    assert(norm > 0.0);
    // Entry j < half_width is entry length - 1 - j over the norm; the sum
    // runs in index order along the divisions.
    double sum = 0.0;
    for (int j = 0; j < half_width; ++j) {
      window[j] = window[length - 1 - j] / norm;
      sum += window[j];
    }
    for (int j = half_width; j < length; ++j) {
      window[j] /= norm;
      sum += window[j];
    }
    return sum;
  }
  for (int j = 0; j < length; ++j) {
    const double argument = ((offset_periods[j - half_width] + fraction) / fs) * PI * current_f0;
    window[j] = 0.5 * std::cos(argument) + 0.5;
  }
  double energy = 0.0;
  for (int j = 0; j < length; ++j) energy += window[j] * window[j];
  const double norm = std::sqrt(energy);
  assert(norm > 0.0);
  for (int j = 0; j < length; ++j) window[j] /= norm;
  double sum = 0.0;
  for (int j = 0; j < length; ++j) sum += window[j];
  return sum;
}

}  // namespace

void DesignFrameWindow(int half_width, int x_length, int fs, int* window_offsets,
                       int* sample_indices, double* window, double frame_time, double current_f0) {
  std::vector<double> offset_periods(static_cast<size_t>(2 * half_width + 1));
  std::vector<double> centred_angles(static_cast<size_t>(2 * half_width + 1));
  FillWindowTables(fs, half_width, offset_periods.data(), centred_angles.data());
  const double fraction =
      WindowSampleIndices(half_width, x_length, fs, window_offsets, sample_indices, frame_time);
  WindowValues(half_width, fs, fraction, current_f0, offset_periods.data() + half_width,
               centred_angles.data() + half_width, window);
}

namespace {

// A window made for an analysis F0 and centre fraction, with the sum of its values.
struct KeptWindow {
  double f0 = 0.0;  // 0: none made yet
  double fraction = 0.0;
  double sum = 0.0;
  std::vector<double> values;
};

// Scratch arrays of one worker, made once: every frame's window, fold and
// smoothing fit them (the window is shorter than N, the mirror at most half
// bins wide), with the tables that depend on the sizes alone: the window's
// offset arguments, the frequencies of the bins and the lifters' quefrencies.
struct FrameScratch {
  FrameScratch(int fs, int fft_size)
      : max_offset(fft_size / 2),
        offset_periods(static_cast<size_t>(fft_size + 1)),
        centred_angles(static_cast<size_t>(fft_size + 1)),
        quefrency(static_cast<size_t>(fft_size / 2 + 1)),
        inverse_quefrency(static_cast<size_t>(fft_size / 2 + 1)),
        window_offsets(static_cast<size_t>(fft_size)),
        sample_indices(static_cast<size_t>(fft_size)),
        bin_axis(static_cast<size_t>(fft_size / 2 + 1)),
        bin_query(static_cast<size_t>(fft_size / 2 + 1)),
        replica(static_cast<size_t>(fft_size / 2 + 1)),
        cumulative(static_cast<size_t>(3 * (fft_size / 2) + 1)),
        query(static_cast<size_t>(fft_size / 2 + 1)),
        low(static_cast<size_t>(fft_size / 2 + 1)),
        high(static_cast<size_t>(fft_size / 2 + 1)),
        low_coordinate(static_cast<size_t>(fft_size / 2 + 1)),
        high_coordinate(static_cast<size_t>(fft_size / 2 + 1)) {
    for (int k = 0; k <= fft_size / 2; ++k) {
      bin_axis[k] = static_cast<double>(k) * fs / fft_size;
      bin_query[k] = (static_cast<double>(k) / fft_size) * fs;
    }
    for (KeptWindow& kept : kept_windows) kept.values.resize(static_cast<size_t>(fft_size));
    FillWindowTables(fs, max_offset, offset_periods.data(), centred_angles.data());
    FillQuefrencies(fs, fft_size, quefrency.data(), inverse_quefrency.data());
  }
  int max_offset;  // the longest window's half width is below it
  std::vector<double> offset_periods, centred_angles;
  std::vector<double> quefrency, inverse_quefrency;
  std::vector<int> window_offsets, sample_indices;
  // A window depends on the analysis F0 and the centre fraction alone: the
  // last two made are kept, for runs of unvoiced frames, whose centres
  // alternate between two fractions when the frame period is an odd number
  // of half samples (44.1 kHz).
  KeptWindow kept_windows[2];
  int next_window = 0;  // the entry a new window replaces
  // Bin k's frequency, in the two roundings the fold and the smoothing use.
  std::vector<double> bin_axis, bin_query;
  std::vector<double> replica;
  std::vector<double> cumulative, query, low, high;
  // The band edges' coordinates on the running sums' grid depend on the
  // analysis F0 alone: kept while it repeats (runs of unvoiced frames).
  std::vector<double> low_coordinate, high_coordinate;
  double coordinates_f0 = 0.0;  // 0: none made yet
};

// CutWindowedFrame with the frame's noise values already drawn.
void CutFrameWithNoise(const double* x, int x_length, int fs, RealToComplexFft* forward_fft,
                       double current_f0, double frame_time, const double* noise_values,
                       FrameScratch* scratch) {
  const int half_width = FrameHalfWidth(fs, current_f0);
  const int length = 2 * half_width + 1;
  assert(length <= forward_fft->length);

  // A frame centred on a sample and inside the signal reads consecutive
  // samples (nearly every frame): its indices are not formed. Otherwise they
  // are, clamped to the signal.
  const double centre = fs * frame_time;  // in samples, as WindowSampleIndices forms it
  const int nearest = RoundHalfAway(centre);
  const bool consecutive = centre - nearest == 0.0 && nearest - half_width >= 0 &&
                           nearest + half_width <= x_length - 1;
  double fraction = 0.0;
  if (!consecutive)
    fraction = WindowSampleIndices(half_width, x_length, fs, scratch->window_offsets.data(),
                                   scratch->sample_indices.data(), frame_time);
  KeptWindow* kept = nullptr;
  for (KeptWindow& candidate : scratch->kept_windows)
    if (candidate.f0 == current_f0 && candidate.fraction == fraction) kept = &candidate;
  if (kept == nullptr) {
    kept = &scratch->kept_windows[scratch->next_window];
    scratch->next_window = 1 - scratch->next_window;
    kept->sum = WindowValues(half_width, fs, fraction, current_f0,
                             scratch->offset_periods.data() + scratch->max_offset,
                             scratch->centred_angles.data() + scratch->max_offset,
                             kept->values.data());
    kept->f0 = current_f0;
    kept->fraction = fraction;
  }
  const double* window = kept->values.data();

  // The windowed samples and their running sum in one pass: the sum's chain
  // of additions hides the products' work.
  double* time_signal = forward_fft->time_signal;
  double sum_frame = 0.0;
  if (consecutive) {
    const double* source = x + (nearest - half_width);
    for (int j = 0; j < length; ++j) {
      const double value = noise_values[j] * FRAME_NOISE_LEVEL + source[j] * window[j];
      time_signal[j] = value;
      sum_frame += value;
    }
  } else {
    const int* sample_indices = scratch->sample_indices.data();
    for (int j = 0; j < length; ++j) {
      const double value = noise_values[j] * FRAME_NOISE_LEVEL + x[sample_indices[j]] * window[j];
      time_signal[j] = value;
      sum_frame += value;
    }
  }

  // Remove the window-weighted mean, so the segment carries no DC offset.
  const double weight = sum_frame / kept->sum;
  for (int j = 0; j < length; ++j) time_signal[j] -= window[j] * weight;
}

}  // namespace

void CutWindowedFrame(const double* x, int x_length, int fs, RealToComplexFft* forward_fft,
                      double current_f0, double frame_time, NoiseGenerator* noise) {
  const int length = 2 * FrameHalfWidth(fs, current_f0) + 1;
  std::vector<double> noise_values(static_cast<size_t>(length));
  noise->Fill(noise_values.data(), length);
  FrameScratch scratch(fs, forward_fft->length);
  CutFrameWithNoise(x, x_length, fs, forward_fft, current_f0, frame_time, noise_values.data(),
                    &scratch);
}

namespace {

// Plain per-bin loops of the frame steps, four values to a register where
// AVX2 is there: each value is the same IEEE operations either way.

// power[k] = |spectrum[k]|^2 (re re + im im) for k < count; the arrays do
// not overlap.
void PowerOfBins(const Complex* spectrum, int count, double* power);
// data[n - i] = data[i] for 0 < i < n / 2: the even extension of a half spectrum.
void MirrorHalfSpectrum(double* data, int n);
// liftered[i] = ((cepstrum[i].re sinc[i]) recovery[i]) scale + 0 i for i < count.
void LifterBins(const Complex* cepstrum, const double* sinc, const double* recovery, double scale,
                int count, Complex* liftered);

void PowerOfBinsBaseline(const Complex* spectrum, int count, double* power) {
  for (int k = 0; k < count; ++k)
    power[k] = spectrum[k].re * spectrum[k].re + spectrum[k].im * spectrum[k].im;
}

void MirrorHalfSpectrumBaseline(double* data, int n) {
  for (int i = 1; i < n / 2; ++i) data[n - i] = data[i];
}

void LifterBinsBaseline(const Complex* cepstrum, const double* sinc, const double* recovery,
                        double scale, int count, Complex* liftered) {
  for (int i = 0; i < count; ++i) {
    liftered[i].re = (cepstrum[i].re * sinc[i] * recovery[i]) * scale;
    liftered[i].im = 0.0;
  }
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TRIVOX_ENVELOPE_AVX2 1

__attribute__((target("avx2"))) void PowerOfBinsAvx2(const Complex* spectrum, int count,
                                                     double* power) {
  int k = 0;
  for (; k + 4 <= count; k += 4) {
    const __m256d first = _mm256_loadu_pd(&spectrum[k].re);       // bins k, k + 1
    const __m256d second = _mm256_loadu_pd(&spectrum[k + 2].re);  // bins k + 2, k + 3
    // re re + im im of each bin, in bin order k, k + 2, k + 1, k + 3.
    const __m256d sums = _mm256_hadd_pd(_mm256_mul_pd(first, first), _mm256_mul_pd(second, second));
    _mm256_storeu_pd(power + k, _mm256_permute4x64_pd(sums, 0xD8));
  }
  PowerOfBinsBaseline(spectrum + k, count - k, power + k);
}

__attribute__((target("avx2"))) void MirrorHalfSpectrumAvx2(double* data, int n) {
  int i = 1;
  // Entries n - i - 3 .. n - i are entries i + 3 down to i.
  for (; i + 4 <= n / 2; i += 4) {
    const __m256d source = _mm256_loadu_pd(data + i);
    _mm256_storeu_pd(data + (n - i - 3), _mm256_permute4x64_pd(source, 0x1B));
  }
  for (; i < n / 2; ++i) data[n - i] = data[i];
}

__attribute__((target("avx2"))) void LifterBinsAvx2(const Complex* cepstrum, const double* sinc,
                                                    const double* recovery, double scale,
                                                    int count, Complex* liftered) {
  const __m256d factor = _mm256_set1_pd(scale);
  int i = 0;
  for (; i + 2 <= count; i += 2) {
    // Two bins: (re, im) pairs, with each bin's lifter values in both lanes of its pair.
    const __m256d bins = _mm256_loadu_pd(&cepstrum[i].re);
    const __m256d s = _mm256_permute4x64_pd(_mm256_castpd128_pd256(_mm_loadu_pd(sinc + i)), 0x50);
    const __m256d r =
        _mm256_permute4x64_pd(_mm256_castpd128_pd256(_mm_loadu_pd(recovery + i)), 0x50);
    const __m256d values = _mm256_mul_pd(_mm256_mul_pd(_mm256_mul_pd(bins, s), r), factor);
    // The imaginary lanes become 0.
    _mm256_storeu_pd(&liftered[i].re, _mm256_blend_pd(values, _mm256_setzero_pd(), 0xA));
  }
  LifterBinsBaseline(cepstrum + i, sinc + i, recovery + i, scale, count - i, liftered + i);
}

bool HasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#endif

void PowerOfBins(const Complex* spectrum, int count, double* power) {
#if defined(TRIVOX_ENVELOPE_AVX2)
  if (HasAvx2()) return PowerOfBinsAvx2(spectrum, count, power);
#endif
  PowerOfBinsBaseline(spectrum, count, power);
}

void MirrorHalfSpectrum(double* data, int n) {
#if defined(TRIVOX_ENVELOPE_AVX2)
  if (HasAvx2()) return MirrorHalfSpectrumAvx2(data, n);
#endif
  MirrorHalfSpectrumBaseline(data, n);
}

void LifterBins(const Complex* cepstrum, const double* sinc, const double* recovery, double scale,
                int count, Complex* liftered) {
#if defined(TRIVOX_ENVELOPE_AVX2)
  if (HasAvx2()) return LifterBinsAvx2(cepstrum, sinc, recovery, scale, count, liftered);
#endif
  LifterBinsBaseline(cepstrum, sinc, recovery, scale, count, liftered);
}

void PowerSpectrumOnScratch(int fs, int fft_size, double current_f0, RealToComplexFft* forward_fft,
                            FrameScratch* scratch) {
  const int half = fft_size / 2;
  const int length = 2 * FrameHalfWidth(fs, current_f0) + 1;
  assert(length < fft_size);
  double* time_signal = forward_fft->time_signal;
  for (int j = length; j < fft_size; ++j) time_signal[j] = 0.0;

  ExecuteTransformPlan(forward_fft->plan);
  double* power = time_signal;
  PowerOfBins(forward_fft->half_spectrum, half + 1, power);

  // Fold: add the power reflected about current_f0 / 2 to the bins below current_f0.
  const int upper = FoldUpperBin(fs, fft_size, current_f0);
  const int count = FoldBinCount(fs, fft_size, current_f0);
  assert(upper <= half && count <= upper);
  const double* axis = scratch->bin_axis.data();
  double* replica = scratch->replica.data();
  InterpolateOnGrid(power, upper + 1, axis, count, replica, current_f0 - axis[0],
                    -(static_cast<double>(fs) / fft_size));
  for (int i = 0; i < count; ++i) power[i] = power[i] + replica[i];
}

}  // namespace

void ComputeFramePowerSpectrum(int fs, int fft_size, double current_f0,
                               RealToComplexFft* forward_fft) {
  FrameScratch scratch(fs, fft_size);
  PowerSpectrumOnScratch(fs, fft_size, current_f0, forward_fft, &scratch);
}

namespace {

// power[k] = the band's power (high[k] - low[k], kept above the running
// sum's resolution) times mean_scale, for k < count.
void BandMeansBaseline(const double* low, const double* high, int count, double mean_scale,
                       double* power, int k) {
  for (; k < count; ++k) {
    // Where the band holds less power than the running sum can resolve, the
    // difference is 0 or a rounding residue of either sign; the band's power is
    // then only known to lie below that resolution, which stands in for it.
    // As std::fmax for these operands (a NaN product yields the minimum either
    // way), without a library call per bin.
    const double scaled_high = high[k] * BAND_POWER_RESOLUTION;
    const double resolution = scaled_high > std::numeric_limits<double>::min()
                                  ? scaled_high
                                  : std::numeric_limits<double>::min();
    double band = high[k] - low[k];
    if (!(band > resolution)) band = resolution;
    power[k] = band * mean_scale;
  }
}

#if defined(TRIVOX_ENVELOPE_AVX2)
// The whole groups of four of BandMeans, each comparison ordered as the
// baseline's (false for NaN); returns how many it wrote.
__attribute__((target("avx2"))) int BandMeansAvx2(const double* low, const double* high,
                                                  int count, double mean_scale, double* power) {
  const __m256d resolution_factor = _mm256_set1_pd(BAND_POWER_RESOLUTION);
  const __m256d smallest = _mm256_set1_pd(std::numeric_limits<double>::min());
  const __m256d scale = _mm256_set1_pd(mean_scale);
  int k = 0;
  for (; k + 4 <= count; k += 4) {
    const __m256d upper = _mm256_loadu_pd(high + k);
    const __m256d scaled_high = _mm256_mul_pd(upper, resolution_factor);
    const __m256d resolution =
        _mm256_blendv_pd(smallest, scaled_high, _mm256_cmp_pd(scaled_high, smallest, _CMP_GT_OQ));
    const __m256d difference = _mm256_sub_pd(upper, _mm256_loadu_pd(low + k));
    const __m256d band =
        _mm256_blendv_pd(resolution, difference, _mm256_cmp_pd(difference, resolution, _CMP_GT_OQ));
    _mm256_storeu_pd(power + k, _mm256_mul_pd(band, scale));
  }
  return k;
}
#endif

void BandMeans(const double* low, const double* high, int count, double mean_scale,
               double* power) {
  int k = 0;
#if defined(TRIVOX_ENVELOPE_AVX2)
  if (HasAvx2()) k = BandMeansAvx2(low, high, count, mean_scale, power);
#endif
  BandMeansBaseline(low, high, count, mean_scale, power, k);
}

// The cumulative array of BuildSmoothingCumulative read straight from the
// power spectrum, without the mirrored copy: one pass whose chain of
// additions (the running sum) hides the index arithmetic and the products.
void CumulativeOfMirrored(int mirror_bins, int fft_size, int fs, const double* power,
                          double* cumulative) {
  const int g = mirror_bins;
  const int half = fft_size / 2;
  const double rate = fs;
  const double inverse_size = 1.0 / fft_size;  // exact: N is a power of two
  double running = power[g] * rate * inverse_size;
  cumulative[0] = running;
  for (int i = 1; i < g; ++i) {
    running = power[g - i] * rate * inverse_size + running;
    cumulative[i] = running;
  }
  for (int m = g > 0 ? 0 : 1; m < half; ++m) {
    running = power[m] * rate * inverse_size + running;
    cumulative[g + m] = running;
  }
  for (int m = 0; m <= g; ++m) {
    running = power[half - m] * rate * inverse_size + running;
    cumulative[g + half + m] = running;
  }
}

void SmoothOnScratch(int fs, int fft_size, double current_f0, RealToComplexFft* forward_fft,
                     FrameScratch* scratch) {
  const int half = fft_size / 2;
  const int g = MirrorBinCount(fs, fft_size, current_f0);
  assert(g <= half);
  const int extended = ExtendedLength(fft_size, g);
  double* cumulative = scratch->cumulative.data();
  double* query = scratch->query.data();
  double* low = scratch->low.data();
  double* high = scratch->high.data();
  double* power = forward_fft->time_signal;
  CumulativeOfMirrored(g, fft_size, fs, power, cumulative);
  double* low_coordinate = scratch->low_coordinate.data();
  double* high_coordinate = scratch->high_coordinate.data();
  if (scratch->coordinates_f0 != current_f0) {
    const double band_half_width = current_f0 / SMOOTHING_BAND_THIRDS;
    const double* bin_query = scratch->bin_query.data();
    for (int k = 0; k <= half; ++k) query[k] = bin_query[k] - band_half_width;
    const double grid_start = -((g - 0.5) * fs / fft_size);
    const double grid_step = static_cast<double>(fs) / fft_size;
    GridCoordinates(query, half + 1, grid_start, grid_step, low_coordinate);
    const double band_width = 2.0 * current_f0 / SMOOTHING_BAND_THIRDS;
    for (int k = 0; k <= half; ++k) query[k] = query[k] + band_width;
    GridCoordinates(query, half + 1, grid_start, grid_step, high_coordinate);
    scratch->coordinates_f0 = current_f0;
  }
  InterpolateAtGridCoordinates(cumulative, extended, low_coordinate, half + 1, low);
  InterpolateAtGridCoordinates(cumulative, extended, high_coordinate, half + 1, high);

  BandMeans(low, high, half + 1, BAND_MEAN_SCALE / current_f0, power);
  VectorLog(power, half + 1, power);
}

}  // namespace

void BuildSmoothingCumulative(int mirror_bins, int fft_size, double current_f0, int fs,
                              const double* power, double* mirrored, double* cumulative,
                              double* query) {
  const int g = mirror_bins;
  const int half = fft_size / 2;
  const int extended = ExtendedLength(fft_size, g);
  for (int i = 0; i < g; ++i) mirrored[i] = power[g - i];
  for (int m = 0; m < half; ++m) mirrored[g + m] = power[m];
  for (int m = 0; m <= g; ++m) mirrored[g + half + m] = power[half - m];

  // N is a power of two: multiplying by 1 / N rounds exactly as dividing by N.
  const double inverse_size = 1.0 / fft_size;
  cumulative[0] = mirrored[0] * fs * inverse_size;
  for (int i = 1; i < extended; ++i)
    cumulative[i] = mirrored[i] * fs * inverse_size + cumulative[i - 1];

  const double band_half_width = current_f0 / SMOOTHING_BAND_THIRDS;
  for (int k = 0; k <= half; ++k)
    query[k] = (static_cast<double>(k) / fft_size) * fs - band_half_width;
}

void SmoothPowerSpectrum(int fs, int fft_size, double current_f0, RealToComplexFft* forward_fft) {
  FrameScratch scratch(fs, fft_size);
  SmoothOnScratch(fs, fft_size, current_f0, forward_fft, &scratch);
}

namespace {

// The two lifters of a frame analysed at current_f0, bins 0..half, from the
// tables of FillQuefrencies. Both come from one sine per bin: with
// a = pi f0 q, the recovery lifter's cos(2 a) is 1 - 2 sin(a)^2.
void FillLifters(int fft_size, double current_f0, const double* quefrency,
                 const double* inverse_quefrency, double* sinc_lifter, double* recovery_lifter) {
  const int half = fft_size / 2;
  // The angles wait in recovery_lifter while their sines are taken.
  double* angle = recovery_lifter + 1;
  const double half_turn = PI * current_f0;
  for (int i = 1; i <= half; ++i) angle[i - 1] = half_turn * quefrency[i];
  VectorSin(angle, half, sinc_lifter + 1);
  // 1 / angle as a product of tabled reciprocals: no division per bin.
  const double inverse_half_turn = 1.0 / half_turn;
  for (int i = 1; i <= half; ++i) {
    const double sine = sinc_lifter[i];
    const double double_angle_cosine = 1.0 - 2.0 * (sine * sine);
    recovery_lifter[i] = (1.0 - 2.0 * LIFTER_Q1) + 2.0 * LIFTER_Q1 * double_angle_cosine;
    sinc_lifter[i] = sine * (inverse_half_turn * inverse_quefrency[i]);
  }
  sinc_lifter[0] = 1.0;
  recovery_lifter[0] = 1.0;
}

// LifterLogSpectrum with lifters made by FillLifters.
void LifterWithTables(int fft_size, RealToComplexFft* forward_fft, ComplexToRealFft* inverse_fft,
                      double* frame_envelope, const double* sinc_lifter,
                      const double* recovery_lifter) {
  const int half = fft_size / 2;
  MirrorHalfSpectrum(forward_fft->time_signal, fft_size);
  ExecuteTransformPlan(forward_fft->plan);

  // N times the cepstrum, real parts; 1 / N is exact (N is a power of two).
  LifterBins(forward_fft->half_spectrum, sinc_lifter, recovery_lifter, 1.0 / fft_size, half + 1,
             inverse_fft->half_spectrum);
  ExecuteTransformPlan(inverse_fft->plan);
  VectorExp(inverse_fft->time_signal, half + 1, frame_envelope);
}

}  // namespace

void LifterLogSpectrum(int fs, int fft_size, RealToComplexFft* forward_fft,
                       ComplexToRealFft* inverse_fft, double* frame_envelope, double current_f0) {
  std::vector<double> sinc_lifter(static_cast<size_t>(fft_size / 2 + 1));
  std::vector<double> recovery_lifter(static_cast<size_t>(fft_size / 2 + 1));
  std::vector<double> quefrency(static_cast<size_t>(fft_size / 2 + 1));
  std::vector<double> inverse_quefrency(static_cast<size_t>(fft_size / 2 + 1));
  FillQuefrencies(fs, fft_size, quefrency.data(), inverse_quefrency.data());
  FillLifters(fft_size, current_f0, quefrency.data(), inverse_quefrency.data(), sinc_lifter.data(),
              recovery_lifter.data());
  LifterWithTables(fft_size, forward_fft, inverse_fft, frame_envelope, sinc_lifter.data(),
                   recovery_lifter.data());
}

namespace {

constexpr int64_t FRAMES_PER_TASK = 32;  // frames a worker takes at a time
// Noise values a worker draws at once (or one frame's, if longer): long runs
// let the generator step several pieces side by side.
constexpr int64_t NOISE_BUFFER_DRAWS = 8192;

// The transforms, scratch arrays and noise of one worker.
struct EnvelopeWorkspaces {
  EnvelopeWorkspaces(int fs, int fft_size)
      : forward(fft_size),
        inverse(fft_size),
        scratch(fs, fft_size),
        sinc_lifter(static_cast<size_t>(fft_size / 2 + 1)),
        recovery_lifter(static_cast<size_t>(fft_size / 2 + 1)),
        noise_values(static_cast<size_t>(std::max<int64_t>(NOISE_BUFFER_DRAWS, fft_size))) {}
  OwnedRealToComplexFft forward;
  OwnedComplexToRealFft inverse;
  FrameScratch scratch;
  // The lifters depend on the analysis F0 alone: kept while it repeats (every
  // unvoiced frame is analysed at ENVELOPE_DEFAULT_F0).
  std::vector<double> sinc_lifter, recovery_lifter;
  double lifter_f0 = 0.0;  // 0: none made yet
  std::vector<double> noise_values;
  // Where this worker's last run of frames left the stream: a run that starts
  // at next_frame continues from noise without a jump.
  int64_t next_frame = -1;
  NoiseGenerator noise;
};

int FrameNoiseDraws(int fs, double f0) {
  return 2 * FrameHalfWidth(fs, EnvelopeAnalysisF0(f0)) + 1;
}

}  // namespace

uint64_t EnvelopeNoiseDraws(int fs, const double* f0, int frame_count) {
  uint64_t draws = 0;
  for (int i = 0; i < frame_count; ++i) draws += static_cast<uint64_t>(FrameNoiseDraws(fs, f0[i]));
  return draws;
}

void EstimateSpectralEnvelope(const double* x, int x_length, int fs, const double* analysis_times,
                              const double* f0, int frame_count, double** spectrogram,
                              NoiseGenerator* noise, int threads) {
  assert(x_length >= 1 && fs > 0);
  const int fft_size = FftSizeForSpectrum(fs);
  assert((fft_size & (fft_size - 1)) == 0);

  // A frame draws one noise value per window sample, and its window length
  // follows from its F0 alone: first_draw[i] is the number of values drawn
  // before frame i. A run of frames jumps the caller's stream to its first
  // frame's draws, so each frame draws exactly the values of drawing in frame
  // order wherever and whenever it runs.
  std::vector<uint64_t> first_draw(static_cast<size_t>(frame_count) + 1, 0);
  for (int i = 0; i < frame_count; ++i)
    first_draw[i + 1] = first_draw[i] + static_cast<uint64_t>(FrameNoiseDraws(fs, f0[i]));
  const NoiseGenerator::State start = noise->state();

  std::vector<std::unique_ptr<EnvelopeWorkspaces>> workspaces(
      static_cast<size_t>(WorkerSlots(threads)));
  ParallelFor(frame_count, threads, FRAMES_PER_TASK, [&](int64_t begin, int64_t end, int slot) {
    std::unique_ptr<EnvelopeWorkspaces>& w = workspaces[static_cast<size_t>(slot)];
    if (!w) w = std::make_unique<EnvelopeWorkspaces>(fs, fft_size);
    if (w->next_frame != begin) {
      w->noise = NoiseGenerator(start);
      w->noise.Skip(first_draw[begin]);
    }
    const uint64_t capacity = w->noise_values.size();
    for (int64_t chunk_begin = begin; chunk_begin < end;) {
      // The frames whose draws fit the buffer, at least one.
      int64_t chunk_end = chunk_begin + 1;
      while (chunk_end < end && first_draw[chunk_end + 1] - first_draw[chunk_begin] <= capacity)
        ++chunk_end;
      w->noise.Fill(w->noise_values.data(),
                    static_cast<int64_t>(first_draw[chunk_end] - first_draw[chunk_begin]));
      for (int64_t i = chunk_begin; i < chunk_end; ++i) {
        const double current_f0 = EnvelopeAnalysisF0(f0[i]);
        const double* frame_noise =
            w->noise_values.data() + (first_draw[i] - first_draw[chunk_begin]);
        CutFrameWithNoise(x, x_length, fs, &w->forward, current_f0, analysis_times[i], frame_noise,
                          &w->scratch);
        PowerSpectrumOnScratch(fs, fft_size, current_f0, &w->forward, &w->scratch);
        SmoothOnScratch(fs, fft_size, current_f0, &w->forward, &w->scratch);
        if (w->lifter_f0 != current_f0) {
          FillLifters(fft_size, current_f0, w->scratch.quefrency.data(),
                      w->scratch.inverse_quefrency.data(), w->sinc_lifter.data(),
                      w->recovery_lifter.data());
          w->lifter_f0 = current_f0;
        }
        LifterWithTables(fft_size, &w->forward, &w->inverse, spectrogram[i], w->sinc_lifter.data(),
                         w->recovery_lifter.data());
      }
      chunk_begin = chunk_end;
    }
    w->next_frame = end;
  });
  noise->Skip(first_draw[static_cast<size_t>(frame_count)]);
}
