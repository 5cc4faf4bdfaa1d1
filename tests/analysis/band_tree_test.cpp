/*
 * Checks the tree that splits a signal into octave bands and measures the aperiodicity of each. At
 * a level, SplitBand filters the work array into a high and a low part; every second high sample
 * forms that level's band, and every second low sample returns to the work array as input for the
 * next level, followed by a new zeroed margin. Lengths, buffer sizes and filter taps are tested
 * first, then single splits against direct and FFT references, and last whole runs, where the
 * lowest band is what remains after the final split.
 */
#include "analysis/band_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "analysis/band_aperiodicity.h"
#include "support/aperiodicity_support.h"
#include "support/test_signals.h"

namespace {

using aperiodicity_support::FrameTimes;
using aperiodicity_support::Rows;

TEST(NumberOfBands, OneBandPerOctaveAbove600Hz) {
  struct Case {
    int fs;
    int bands;
  };
  // The counts agree with 1 + floor(log2(fs / 1200)): 16000 / 1200 = 13.3 gives 3 + 1 = 4. The
  // rate 4799 lies just under 4 * 1200 = 4800, where the count would step to 3.
  const Case cases[] = {{4000, 2},  {8000, 3},  {16000, 4},  {44100, 6},
                        {48000, 6}, {96000, 7}, {192000, 8}, {4799, 2}};
  for (const Case& c : cases) EXPECT_EQ(NumberOfBands(c.fs), c.bands) << c.fs;
}

TEST(BandLevelLength, LevelLengthsAndSizes) {
  struct Case {
    int length;
    int level;
    int n;
    int fft_size;
  };
  // Level 0 has the signal length plus a margin of 82, and each further level has half the
  // previous length, rounded up, plus 82. A single sample gives 83, then 42 + 82 = 124, then 62 +
  // 82 = 144, so short signals grow toward 164 instead of shrinking.
  const Case cases[] = {
      {100, 0, 182, 256}, {100, 1, 173, 256},  // h = 91 at level 0
      {1, 0, 83, 128},    {1, 1, 124, 128},   {1, 2, 144, 256},
      {1, 5, 162, 256},   {174, 0, 256, 512},  // a power of two gets the next one
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BandLevelLength(c.length, c.level), c.n) << c.length << " " << c.level;
    EXPECT_EQ(LevelFftSize(c.n), c.fft_size) << c.n;
  }
  // Taking the margin off a level's length gives the number of samples kept from the level before.
  EXPECT_EQ(BandLevelLength(100, 1) - FILTER_MARGIN, 91);
}

TEST(BandTreeBufferLength, TheLargestLevelsFftSizePlusTwo) {
  struct Case {
    int length;
    int fs;
    int doubles;
  };
  // The largest transform need not belong to level 0, so a size taken from the first level alone
  // would be too small for the third case. For the last one, 9600082 samples need 2^24. A size of
  // N + 2 doubles is also that of the N / 2 + 1 complex bins of a real transform.
  const Case cases[] = {
      {100, 16000, 258},    // three levels of 256
      {174, 8000, 514},     // 256 samples at level 0 take 512, then 256
      {1, 48000, 258},      // 83 grows to 144 at level 2: 128, then 256
      {9600000, 16000, 16777218},
  };
  for (const Case& c : cases)
    EXPECT_EQ(BandTreeBufferLength(c.length, c.fs), c.doubles) << c.length << " at " << c.fs;
}

TEST(BandFilters, AreSymmetricWithComplementaryGains) {
  // The plain sum of the taps is the gain at frequency zero; the sum with alternating signs is the
  // gain at half the sampling rate.
  double hp_dc = 0.0, hp_nyquist = 0.0, lp_dc = 0.0, lp_nyquist = 0.0;
  for (int k = 0; k < BAND_HIGHPASS_TAP_COUNT; ++k) {
    EXPECT_EQ(BAND_HIGHPASS_TAPS[k], BAND_HIGHPASS_TAPS[BAND_HIGHPASS_TAP_COUNT - 1 - k]);
    hp_dc += BAND_HIGHPASS_TAPS[k];
    hp_nyquist += (k % 2 == 0 ? 1.0 : -1.0) * BAND_HIGHPASS_TAPS[k];
  }
  for (int k = 0; k < BAND_LOWPASS_TAP_COUNT; ++k) {
    EXPECT_EQ(BAND_LOWPASS_TAPS[k], BAND_LOWPASS_TAPS[BAND_LOWPASS_TAP_COUNT - 1 - k]);
    lp_dc += BAND_LOWPASS_TAPS[k];
    lp_nyquist += (k % 2 == 0 ? 1.0 : -1.0) * BAND_LOWPASS_TAPS[k];
  }
  EXPECT_NEAR(hp_dc, 0.0, 0.01);
  // The sign of this sum depends on whether the centre tap has an even or odd index, so only its
  // size is checked.
  EXPECT_NEAR(std::fabs(hp_nyquist), 1.0, 0.01);
  EXPECT_NEAR(lp_dc, 1.0, 0.01);
  EXPECT_NEAR(lp_nyquist, 0.0, 0.01);
  // The gain checks allow 0.01 and would miss a small change in a tap, so one tap of each filter
  // is also compared exactly.
  EXPECT_EQ(BAND_HIGHPASS_TAPS[20], 0.5124068258062764);
  EXPECT_EQ(BAND_LOWPASS_TAPS[18], 0.5282734359405503);
}

std::vector<double> DirectConvolution(const std::vector<double>& x, const double* taps, int count) {
  std::vector<double> y(x.size(), 0.0);
  for (size_t k = 0; k < x.size(); ++k) {
    // The wider type keeps the rounding of the reference itself small against the 1e-13 tolerance.
    long double s = 0.0L;
    // Stopping at j = k treats samples before the first as zero, which makes the filter causal:
    // y[0] is taps[0] * x[0].
    for (int j = 0; j < count && j <= static_cast<int>(k); ++j) s += taps[j] * x[k - j];
    y[k] = static_cast<double>(s);
  }
  return y;
}

TEST(SplitBand, GivesThePlainCausalConvolutions) {
  for (int n : {301, 300, 174}) {
    const std::vector<double> x = test_signals::MakeWhiteNoise(n, 1.0, 5);
    // An FFT product is a circular convolution, so the zeros behind the signal must take up the
    // filter's tail, or it would wrap onto the first samples. For n = 174, 174 + 82 = 256 leads to
    // a transform of 512.
    const int n_fft = LevelFftSize(n + FILTER_MARGIN);
    std::vector<double> work(n_fft, 0.0), low(n_fft), high(n_fft), high_decimated(n_fft, 99.0);
    for (int k = 0; k < n; ++k) work[k] = x[k];
    SplitBand(n_fft, work.data(), n, BAND_HIGHPASS_TAPS, BAND_LOWPASS_TAPS, low.data(), high.data(),
              high_decimated.data());
    const std::vector<double> want_high =
        DirectConvolution(x, BAND_HIGHPASS_TAPS, BAND_HIGHPASS_TAP_COUNT);
    const std::vector<double> want_low =
        DirectConvolution(x, BAND_LOWPASS_TAPS, BAND_LOWPASS_TAP_COUNT);
    for (int k = 0; k < n; ++k) {
      EXPECT_NEAR(high[k], want_high[k], 1e-13) << n << " " << k;
      EXPECT_NEAR(low[k], want_low[k], 1e-13) << n << " " << k;
    }
    // An odd length keeps its last sample: 301 gives 151 values, 300 gives 150. The entry just
    // behind them must still hold the 99.0 it was filled with.
    const int h = (n + 1) / 2;
    for (int k = 0; k < h; ++k) EXPECT_EQ(high_decimated[k], high[2 * k]);
    EXPECT_EQ(high_decimated[h], 99.0) << "wrote past ceil(n / 2)";
  }
}

// The reference filtering, written out on the FFT engine: each filter's output
// is its own pair of forward transforms (signal / N, taps / N), the bin-wise
// product and one backward transform; SplitBand then scales by N.
std::vector<double> ReferenceConvolution(const std::vector<double>& work, int n, const double* taps,
                                         int tap_count, int n_fft) {
  RealToComplexFft forward;
  ComplexToRealFft backward;
  SetUpRealToComplexFft(n_fft, &forward);
  SetUpComplexToRealFft(n_fft, &backward);
  const int bins = n_fft / 2 + 1;
  // The backward transform is not normalised and brings in one factor N, while the two divisions
  // bring in 1 / N each. The output is therefore the convolution divided by N.
  for (int k = 0; k < n_fft; ++k) forward.time_signal[k] = k < n ? work[k] / n_fft : 0.0;
  ExecuteTransformPlan(forward.plan);
  // The signal's spectrum is copied out because the next run of the same plan, for the taps,
  // overwrites half_spectrum.
  std::vector<Complex> s(forward.half_spectrum, forward.half_spectrum + bins);
  for (int k = 0; k < n_fft; ++k) forward.time_signal[k] = k < tap_count ? taps[k] / n_fft : 0.0;
  ExecuteTransformPlan(forward.plan);
  for (int k = 0; k < bins; ++k) {
    const Complex h = forward.half_spectrum[k];
    backward.half_spectrum[k].re = h.re * s[k].re - h.im * s[k].im;
    backward.half_spectrum[k].im = h.re * s[k].im + h.im * s[k].re;
  }
  ExecuteTransformPlan(backward.plan);
  // The result must be copied before the release calls below, since time_signal belongs to the
  // transform.
  std::vector<double> out(backward.time_signal, backward.time_signal + n_fft);
  ReleaseRealToComplexFft(&forward);
  ReleaseComplexToRealFft(&backward);
  return out;
}

TEST(SplitBand, EqualsTheReferenceTransformsBitForBit) {
  // With the margin these lengths need transforms of 128, 256, 2048, 4096 and 16384. At 4000 the
  // 4082 samples nearly fill theirs, which leaves little room for a misplaced tail.
  for (int length : {1, 90, 1000, 4000, 12345}) {
    const int n = length + FILTER_MARGIN;
    const int n_fft = LevelFftSize(n);
    std::vector<double> work(n_fft, 0.0);
    const std::vector<double> x = test_signals::MakeWhiteNoise(length, 0.5, length);
    for (int k = 0; k < length; ++k) work[k] = x[k];
    const std::vector<double> want_high =
        ReferenceConvolution(work, n, BAND_HIGHPASS_TAPS, BAND_HIGHPASS_TAP_COUNT, n_fft);
    const std::vector<double> want_low =
        ReferenceConvolution(work, n, BAND_LOWPASS_TAPS, BAND_LOWPASS_TAP_COUNT, n_fft);
    // The transforms run side by side from two workers on.
    for (int threads : {1, 2, 5}) {
      std::vector<double> low(n_fft), high(n_fft), high_decimated(n_fft);
      SplitBand(n_fft, work.data(), n, BAND_HIGHPASS_TAPS, BAND_LOWPASS_TAPS, low.data(),
                high.data(), high_decimated.data(), threads);
      for (int k = 0; k < n; ++k) {
        // The transform size is a power of two, so this product only changes the exponent and does
        // not round; exact equality is therefore a fair demand.
        ASSERT_EQ(high[k], want_high[k] * n_fft) << length << " " << k << " " << threads;
        ASSERT_EQ(low[k], want_low[k] * n_fft) << length << " " << k << " " << threads;
      }
      for (int k = 0; k < n; k += 2) ASSERT_EQ(high_decimated[k / 2], high[k]) << length;
    }

    // FftConvolve on its own gives the N reference outputs.
    RealToComplexFft forward;
    ComplexToRealFft backward;
    SetUpRealToComplexFft(n_fft, &forward);
    SetUpComplexToRealFft(n_fft, &backward);
    std::vector<double> out(n_fft);
    FftConvolve(work.data(), n, BAND_LOWPASS_TAPS, BAND_LOWPASS_TAP_COUNT, n_fft, &forward,
                &backward, out.data());
    ReleaseRealToComplexFft(&forward);
    ReleaseComplexToRealFft(&backward);
    // The comparison covers the whole transform, including the part behind n, and has no factor N
    // because FftConvolve leaves that scaling to its caller.
    for (int k = 0; k < n_fft; ++k) ASSERT_EQ(out[k], want_low[k]) << length << " " << k;
  }
}

// Rows of band values over a grid of 5 ms frames, all voiced at f0.
struct BandRun {
  BandRun(const std::vector<double>& x, int fs, double f0, int window_ms)
      : frame_count(static_cast<int>(x.size() / (0.005 * fs)) + 1),
        f0s(frame_count, f0),
        times(FrameTimes(frame_count)),
        values(frame_count, NumberOfBands(fs), -1.0) {
    AnalyzeBands(x.data(), static_cast<int>(x.size()), fs, f0s.data(), frame_count, times.data(),
                 window_ms, values.get());
  }
  // Members are initialised in the order declared here, and the vectors and rows take their size
  // from frame_count, so it has to stay first. For 16000 samples at 16 kHz it is 16000 / 80 + 1 =
  // 201.
  int frame_count;
  std::vector<double> f0s;
  std::vector<double> times;
  Rows values;
};

TEST(AnalyzeBands, ShortSignalsAtEveryRateRunCleanly) {
  // Signals under the filter margin grow from level to level; the work arrays
  // must hold the largest level (the sanitizer build checks the bounds).
  for (int fs : {4000, 16000, 48000, 192000}) {
    for (int length : {1, 2, 10, 82, 83, 100}) {
      const std::vector<double> x = test_signals::MakeWhiteNoise(length, 0.1, length);
      const int frame_count = 3;
      // The unvoiced frame sits between two voiced ones, so its maximum value must be written
      // without disturbing its neighbours.
      const double f0[] = {150.0, 0.0, 220.0};
      const double positions[] = {0.0, 0.005, 0.01};
      Rows values(frame_count, NumberOfBands(fs), -1.0);
      AnalyzeBands(x.data(), length, fs, f0, frame_count, positions, 30, values.get());
      for (int j = 0; j < frame_count; ++j)
        for (int b = 0; b < NumberOfBands(fs); ++b) {
          const double v = values.data[j][b];
          // NaN fails both conditions, and so does the -1.0 handed to Rows, which would give away
          // an entry left unwritten.
          EXPECT_TRUE(std::isfinite(v) && v >= 0.0) << fs << " " << length << " " << j << " " << b;
          if (f0[j] == 0.0) {
            EXPECT_EQ(v, MAX_APERIODICITY);
          }
        }
    }
  }
}

TEST(AnalyzeBandsInPlace, GivesAnalyzeBandsValuesWhateverLiesPastTheSignal) {
  for (int fs : {8000, 44100}) {
    for (int length : {1, 100, 5000}) {
      SCOPED_TRACE(testing::Message() << fs << " Hz, " << length << " samples");
      const std::vector<double> x = test_signals::MakeWhiteNoise(length, 0.3, 4);
      // The extra frame lies beyond the signal: 100 samples at 8000 Hz give 2 + 2 = 4 frames, the
      // last at 15 ms, or sample 120.
      const int frame_count = static_cast<int>(length / (0.005 * fs)) + 2;
      const std::vector<double> f0(frame_count, 130.0);
      const std::vector<double> times = FrameTimes(frame_count);
      const int bands = NumberOfBands(fs);
      Rows copied(frame_count, bands), in_place(frame_count, bands);
      AnalyzeBands(x.data(), length, fs, f0.data(), frame_count, times.data(), 30, copied.get());
      // NaN spreads through sums and products, so if a transform used anything behind the signal
      // before it was cleared, the results would show it.
      std::vector<double> buffer(BandTreeBufferLength(length, fs), std::nan(""));
      std::copy(x.begin(), x.end(), buffer.begin());
      AnalyzeBandsInPlace(buffer.data(), length, fs, f0.data(), frame_count, times.data(), 30,
                          in_place.get(), 3);
      for (int j = 0; j < frame_count; ++j) {
        // Column 0 is the lowest band, which has passed through each split, so a NaN picked up at
        // some level is likely to reach it.
        ASSERT_TRUE(std::isfinite(in_place.data[j][0])) << j;
        ASSERT_EQ(0, std::memcmp(in_place.data[j].data(), copied.data[j].data(),
                                 sizeof(double) * bands))
            << j;
      }
    }
  }
}

TEST(AnalyzeBands, ColumnsRunFromTheLowestBandToTheTop) {
  // Harmonics of 100 Hz below 1.8 kHz plus noise above 5 kHz (low-pass noise
  // shifted up by (-1)^n): the top column is noisy, the lowest periodic.
  const int fs = 16000;
  const int n = fs;
  std::vector<double> x(n);
  std::vector<double> vowel(n, 0.0);
  for (int i = 0; i < n; ++i)
    for (int k = 1; k * 100 < 1800; ++k)
      vowel[i] += std::cos(2.0 * test_signals::PI * k * 100.0 * i / fs);
  // The filter reads noise[i + 127 + j], from index 0 up to n - 1 + 254, so the noise must be
  // longer than the signal by at least 254 samples.
  const std::vector<double> noise = test_signals::MakeWhiteNoise(n + 255, 1.0, 9);
  for (int i = 0; i < n; ++i) {
    double s = 0.0;  // Hann-windowed sinc low-pass at 3 kHz, 255 taps
    for (int j = -127; j <= 127; ++j) {
      const double w = 0.5 + 0.5 * std::cos(test_signals::PI * j / 128.0);
      const double arg = 2.0 * 3000.0 / fs * j;
      // The centre tap is set by hand because the formula would divide zero by zero there.
      const double sinc =
          j == 0 ? 1.0 : std::sin(test_signals::PI * arg) / (test_signals::PI * arg);
      s += w * 2.0 * 3000.0 / fs * sinc * noise[i + 127 + j];
    }
    // Alternating signs move a frequency f to 8000 - f at this rate, so the noise from 0 to 3 kHz
    // ends up between 5 and 8 kHz, inside the top band.
    x[i] = 0.1 * vowel[i] + (i % 2 == 0 ? 1.0 : -1.0) * s;
  }
  BandRun run(x, fs, 100.0, 30);
  // Twenty frames, or 100 ms, are left out at each end, so frames that reach past the signal or
  // into the filters' onset do not count.
  for (int j = 20; j < run.frame_count - 20; ++j) {
    EXPECT_GT(run.values.data[j][3], 0.5) << j;
    EXPECT_LT(run.values.data[j][0], 0.1) << j;
  }
}

// Per-frame ratio with the elimination's result used as it is (not finite
// when the elimination divided by a zero pivot).
double ReferenceEliminationValue(const std::vector<double>& band, double band_fs, double f0,
                                 double position, int window_ms) {
  const int half = HalfWindowLength(window_ms, band_fs);
  PredictionWorkspace ws;
  CreatePredictionWorkspace(2 * half + 1, &ws);
  MakeHannWeights(half, &ws);
  const double period = band_fs / f0;
  // For position 0.1 at 2000 Hz and f0 = 100, 200 - 0.01025 + 0.5 is cut to 200, so the origin is
  // 201. Half of the 20-sample period is 10, and the first row is centred on 191.
  const long long origin =
      static_cast<long long>(std::trunc(position * band_fs - 20.5 / band_fs + 0.5)) + 1;
  const long long start = origin - static_cast<long long>(std::trunc(0.5 * period + 0.5));
  BuildPredictorMatrix(band.data(), static_cast<int>(band.size()), start,
                       static_cast<long long>(std::trunc(period + 0.5)), &ws);
  FormNormalEquations(&ws);
  // The returned flag is ignored on purpose: this function shows what comes out when unusable
  // pivots are accepted.
  InvertMatrix(ws.normal_matrix, ws.inverse);
  SolveCoefficients(&ws);
  PredictionErrorRatio(&ws);  // fills the weighted error and target
  // The ratio is formed again from the two vectors, so infinity or NaN reaches the caller even if
  // PredictionErrorRatio returns something else in such a case.
  const double v = WeightedDeviation(ws.weighted_error, ws.window_length) /
                   WeightedDeviation(ws.weighted_target, ws.window_length);
  ReleasePredictionWorkspace(&ws);
  return v;
}

TEST(AnalyzeBands, WholeSamplePeriodsArePeriodicBelow2kHz) {
  // 100 Hz at 16 kHz repeats every 20 samples of the 2 kHz band rate: one
  // period earlier and one later are the same samples, so the normal matrix
  // is singular. The signal is perfectly predictable all the same.
  const int fs = 16000;
  const std::vector<double> x = test_signals::MakeHarmonicVowel(fs, 1.0, 100.0, 100.0);
  BandRun run(x, fs, 100.0, 30);

  // The 1-2 kHz band signal, as the tree makes it: three splits.
  int n = static_cast<int>(x.size()) + FILTER_MARGIN;
  std::vector<double> work(LevelFftSize(n), 0.0), low(work.size()), high(work.size());
  std::vector<double> band(work.size());
  for (size_t k = 0; k < x.size(); ++k) work[k] = x[k];
  // For 16000 samples n runs 16082, 8123, 4144, and the three splits keep 8041, 4062 and 2072
  // samples. Three halvings bring the rate from 16 kHz to 2 kHz.
  for (int level = 0; level < 3; ++level) {
    const int n_fft = LevelFftSize(n);
    SplitBand(n_fft, work.data(), n, BAND_HIGHPASS_TAPS, BAND_LOWPASS_TAPS, low.data(), high.data(),
              band.data());
    const int h = (n + 1) / 2;
    for (int k = 0; k < n; k += 2) work[k / 2] = low[k];
    // Old samples behind the halved signal must be zeroed, or the next split would filter them as
    // part of its margin.
    for (size_t k = h; k < work.size(); ++k) work[k] = 0.0;
    band.resize(h);
    // SplitBand needs a full-size output array at each level, so the length is restored except
    // after the last split, where band keeps exactly its h samples.
    if (level < 2) band.resize(work.size());
    n = h + FILTER_MARGIN;
  }

  // The lowest band is what the last split leaves in `work`.
  const std::vector<double> lowest(work.begin(), work.begin() + band.size());
  int reference_above_one = 0, reference_above_tenth = 0, checked = 0;
  for (int j = 20; j < run.frame_count - 20; ++j) {
    EXPECT_LT(run.values.data[j][0], 0.1) << j;
    EXPECT_LT(run.values.data[j][1], 0.1) << j;
    const std::vector<double>* bands[] = {&band, &lowest};
    for (const std::vector<double>* b : bands) {
      const double reference = ReferenceEliminationValue(*b, 2000.0, 100.0, run.times[j], 30);
      // The negated form also counts NaN, for which reference > 1.0 would be false.
      if (!(reference <= 1.0)) ++reference_above_one;
      if (!(reference <= 0.1)) ++reference_above_tenth;
      ++checked;
    }
  }
  // Without the fallback the values are rounding noise amplified: mostly
  // above 0.1 and often above 1 (clamped to the upper limit downstream).
  EXPECT_GT(reference_above_tenth, checked * 3 / 4);
  EXPECT_GT(reference_above_one, checked / 4);
}

}  // namespace
