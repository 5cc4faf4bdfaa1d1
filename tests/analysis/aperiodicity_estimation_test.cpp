#include "analysis/aperiodicity_estimation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "analysis/band_aperiodicity.h"
#include "analysis/band_tree.h"
#include "common/decimation.h"
#include "common/interpolation.h"
#include "common/shared_helpers.h"
#include "support/aperiodicity_support.h"
#include "support/test_signals.h"

namespace {

using aperiodicity_support::FrameCount;
using aperiodicity_support::FrameTimes;
using aperiodicity_support::Rows;
using test_signals::PI;

TEST(LowestF0, SmallestValueAboveTheFloorUpToTheCeiling) {
  struct Case {
    std::vector<double> f0;
    double expected;
  };
  const Case cases[] = {
      {{0.0, 0.0, 0.0}, 200.0},                  // all unvoiced
      {{250.0, 300.0, 0.0}, 200.0},              // nothing below the ceiling
      {{0.0, 32.0, 31.0, 150.0, 120.0}, 120.0},  // 32 Hz and below never count
      {{32.0, 32.000001, 100.0}, 32.000001},
      {{20.0, 33.0, 180.0}, 33.0},
      {{199.0, 201.0}, 199.0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(LowestF0(c.f0.data(), static_cast<int>(c.f0.size())), c.expected);
}

double KnotFrequency(int fs, int number_of_bands, int column, double stretch) {
  return fs / std::pow(2.0, number_of_bands - column) * stretch;
}

TEST(BandValuesToSpectrum, InterpolatesLogsBetweenTheKnots) {
  struct Case {
    int fs;
    int fft_size;
  };
  const Case cases[] = {{8000, 512}, {16000, 1024}, {44100, 2048}, {48000, 2048}};
  for (const Case& c : cases) {
    const int nb = NumberOfBands(c.fs);
    std::vector<double> band_row(nb);
    for (int k = 0; k < nb; ++k) band_row[k] = 0.9 / (k + 2.0);
    const int bins = c.fft_size / 2 + 1;
    std::vector<double> out(bins);
    BandValuesToSpectrum(band_row.data(), nb, c.fft_size, c.fs, 1.0, out.data());
    // 0 Hz carries ln(5e-10), whose exponential falls just below 5e-10.
    EXPECT_EQ(out[0], std::exp(LOG_MIN_APERIODICITY)) << c.fs;
    EXPECT_LT(out[0], MIN_APERIODICITY);
    for (int i = 1; i < bins; ++i) {
      const double f = static_cast<double>(i) * c.fs / c.fft_size;
      // Expected: the knot pair around f, linear in the log.
      double lo_f = 0.0, lo_v = LOG_MIN_APERIODICITY;
      double hi_f = 0.0, hi_v = 0.0;
      for (int k = 0; k < nb; ++k) {
        hi_f = KnotFrequency(c.fs, nb, k, 1.0);
        hi_v = std::log(band_row[k]);
        if (f <= hi_f) break;
        lo_f = hi_f;
        lo_v = hi_v;
      }
      const double expected = lo_v + (hi_v - lo_v) * (f - lo_f) / (hi_f - lo_f);
      EXPECT_NEAR(std::log(out[i]), expected, 1e-12) << c.fs << " bin " << i;
    }
    EXPECT_NEAR(out[bins - 1], band_row[nb - 1], 1e-15);
  }
}

TEST(BandValuesToSpectrum, StretchMovesTheKnotsUp) {
  // With stretch 2 the knot of column k lies at fs / 2^(nb - k - 1): the last
  // bin (fs / 2) falls exactly on the knot of column nb - 2.
  for (int fs : {8000, 16000, 44100, 48000}) {
    const int fft_size = FftSizeForSpectrum(fs);
    const int nb = NumberOfBands(fs);
    std::vector<double> band_row(nb);
    for (int k = 0; k < nb; ++k) band_row[k] = 0.05 * (k + 1);
    std::vector<double> out(fft_size / 2 + 1);
    BandValuesToSpectrum(band_row.data(), nb, fft_size, fs, 2.0, out.data());
    EXPECT_NEAR(out[fft_size / 2], band_row[nb - 2], 1e-16) << fs;
    // fs / 2^(nb - 1) is the stretched knot of column 0, on bin fft_size / 2^(nb - 1).
    EXPECT_NEAR(out[fft_size >> (nb - 1)], band_row[0], 1e-16) << fs;
  }
}

TEST(BandValuesToSpectrum, ZeroBandValueCountsAsTheLowerLimit) {
  const int fs = 16000, fft_size = 1024, nb = 4;
  const double band_row[] = {0.0, 0.5, 0.5, 0.5};
  std::vector<double> out(fft_size / 2 + 1);
  BandValuesToSpectrum(band_row, nb, fft_size, fs, 1.0, out.data());
  for (double v : out) EXPECT_TRUE(std::isfinite(v) && v > 0.0);
  EXPECT_NEAR(out[64], MIN_APERIODICITY, 1e-24);  // 1000 Hz, the knot of column 0
}

struct Warp {
  Warp(const std::vector<double>& x, int fs, const std::vector<double>& f0, double lowest_f0) {
    length = WarpToConstantF0(x.data(), static_cast<int>(x.size()), fs, f0.data(),
                              static_cast<int>(f0.size()), 0.005, lowest_f0, &signal, &positions);
  }
  ~Warp() {
    delete[] signal;
    delete[] positions;
  }
  int length = 0;
  double* signal = nullptr;
  double* positions = nullptr;
};

std::vector<double> Cosine(int n, int fs, double frequency) {
  std::vector<double> x(n);
  for (int i = 0; i < n; ++i) x[i] = std::cos(2.0 * PI * frequency * i / fs);
  return x;
}

TEST(WarpToConstantF0, ContourAtTheLowestF0LeavesTheSignal) {
  const int fs = 8000, n = 4000;
  const std::vector<double> x = Cosine(n, fs, 50.0);
  const int frame_count = FrameCount(n, fs);
  for (double voiced_f0 : {120.0, 0.0}) {  // voiced at lowest_f0, or unvoiced (counts as it)
    const std::vector<double> f0(frame_count, voiced_f0);
    Warp warp(x, fs, f0, 120.0);
    EXPECT_NEAR(warp.length, n + 2, 1);
    for (int j = 0; j < frame_count; ++j)
      EXPECT_NEAR(warp.positions[j], j * 0.005 + 1.0 / (4.0 * fs), 1e-12) << j;
    // One sample of 50 Hz at 8 kHz moves the cosine by at most 0.04.
    for (int i = 20; i < n - 20; ++i) EXPECT_NEAR(warp.signal[i], x[i], 0.04) << i;
  }
}

TEST(WarpToConstantF0, TwiceTheLowestF0RunsTimeTwiceAsFast) {
  const int fs = 8000, n = 4000;
  const std::vector<double> x = Cosine(n, fs, 200.0);
  const int frame_count = FrameCount(n, fs);
  const std::vector<double> f0(frame_count, 200.0);
  Warp warp(x, fs, f0, 100.0);
  EXPECT_NEAR(warp.length, 2 * n, 4);
  // Each upsampled step adds 2 / (4 fs): frame j lands at 2 tau_j + 1 / (2 fs).
  for (int j = 0; j < frame_count; ++j)
    EXPECT_NEAR(warp.positions[j], 2.0 * j * 0.005 + 0.5 / fs, 1e-12);
  // The 200 Hz cosine becomes a 100 Hz one on the warped axis: fit a 100 Hz
  // sinusoid (its phase depends on where the decimator starts) and check the rest.
  double cc = 0.0, ss = 0.0, cs = 0.0, xc = 0.0, xs = 0.0;
  for (int i = 40; i < 2 * n - 40; ++i) {
    const double c = std::cos(2.0 * PI * 100.0 * i / fs), s = std::sin(2.0 * PI * 100.0 * i / fs);
    cc += c * c, ss += s * s, cs += c * s, xc += warp.signal[i] * c, xs += warp.signal[i] * s;
  }
  const double det = cc * ss - cs * cs;
  const double a = (xc * ss - xs * cs) / det, b = (xs * cc - xc * cs) / det;
  EXPECT_NEAR(std::hypot(a, b), 1.0, 0.02);
  for (int i = 40; i < 2 * n - 40; ++i) {
    const double fit =
        a * std::cos(2.0 * PI * 100.0 * i / fs) + b * std::sin(2.0 * PI * 100.0 * i / fs);
    EXPECT_NEAR(warp.signal[i], fit, 0.02) << i;
  }
}

TEST(WarpToConstantF0, SteepFallAtTheEndKeepsTimeIncreasing) {
  // The extra frame 2 * 40 - 300 = -220 Hz is raised to lowest_f0; the signal
  // runs 3.75 ms past the last frame, through most of the extrapolated interval.
  const int fs = 16000, n = 1660;
  const std::vector<double> x = test_signals::MakeWhiteNoise(n, 0.1, 2);
  const int frame_count = FrameCount(n, fs);
  ASSERT_EQ(frame_count, 21);
  std::vector<double> f0(frame_count, 0.0);
  f0[frame_count - 2] = 300.0;
  f0[frame_count - 1] = 40.0;
  Warp warp(x, fs, f0, 40.0);
  for (int j = 1; j < frame_count; ++j) EXPECT_GT(warp.positions[j], warp.positions[j - 1]);
  for (int i = 0; i < warp.length; ++i) ASSERT_TRUE(std::isfinite(warp.signal[i])) << i;
  // Warped time is the integral of F / lowest_f0: 1 over frames 0..18, the
  // 40-300-40 Hz triangle over the last two intervals, then 1 again.
  const double at_frame_19 = 18 * 0.005 + 0.005 * (40.0 + 300.0) / 2.0 / 40.0;
  const double at_frame_20 = at_frame_19 + 0.005 * (300.0 + 40.0) / 2.0 / 40.0;
  EXPECT_NEAR(warp.positions[frame_count - 1], at_frame_20, 1e-4);
  const double last_upsampled_time = (4.0 * n + 5.0) / (4.0 * fs);
  const double warped_end = at_frame_20 + (last_upsampled_time - 0.1);
  EXPECT_NEAR(warp.length, warped_end * fs + 1.0, 3.0);
}

bool SameBits(const double* a, const double* b, int n) {
  return std::memcmp(a, b, sizeof(double) * static_cast<size_t>(n)) == 0;
}

// The warp with every intermediate held in full: the upsampled signal, its
// sample times, the warped times (the running sum over the interpolated
// warping F0), the grid of warped instants, the resampled signal and its
// decimated copy, each computed by InterpolateAt and DecimateSignal.
struct PlainWarp {
  PlainWarp(const std::vector<double>& x, int fs, const std::vector<double>& f0, double lowest_f0) {
    const int l = static_cast<int>(x.size());
    const int n = static_cast<int>(f0.size());
    const int m = 4 * l + 6;
    const double ufs = 4.0 * fs;
    const double c1 = 0.1464466094067262, c2 = 0.49999999999999994, c3 = 0.8535533905932737;
    std::vector<double> u(m, 0.0);
    u[0] = c1 * x[0], u[1] = c2 * x[0], u[2] = c3 * x[0];
    for (int i = 0; i + 1 < l; ++i) {
      u[4 * i + 3] = x[i];
      u[4 * i + 4] = c1 * x[i + 1] + c3 * x[i];
      u[4 * i + 5] = c2 * x[i] + c2 * x[i + 1];
      u[4 * i + 6] = c3 * x[i + 1] + c1 * x[i];
    }
    u[4 * l - 1] = x[l - 1];
    u[4 * l] = c3 * x[l - 1], u[4 * l + 1] = c2 * x[l - 1], u[4 * l + 2] = c1 * x[l - 1];
    std::vector<double> times(m), table(n + 1), frame_times(n + 1), warped(m);
    for (int k = 0; k < m; ++k) times[k] = k / ufs;
    for (int i = 0; i < n; ++i) table[i] = f0[i] != 0.0 ? f0[i] : lowest_f0;
    table[n] = std::max(2.0 * table[n - 1] - table[n - 2], lowest_f0);
    for (int i = 0; i <= n; ++i) frame_times[i] = i * 0.005;
    InterpolateAt(frame_times.data(), table.data(), n + 1, times.data(), m, warped.data());
    double running = 0.0;
    for (int k = 0; k < m; ++k) {
      running += std::max(warped[k], 1.0) / (ufs * lowest_f0);
      warped[k] = running;
    }
    positions.resize(n);
    InterpolateAt(times.data(), warped.data(), m, frame_times.data(), n, positions.data());
    const int count = std::max(static_cast<int>(std::trunc(ufs * warped[m - 1]) + 1.0), 10);
    std::vector<double> grid(count), resampled(count);
    for (int i = 0; i < count; ++i) grid[i] = i / ufs;
    InterpolateAt(warped.data(), u.data(), m, grid.data(), count, resampled.data());
    signal.resize(DecimatedLength(count, 4));
    DecimateSignal(resampled.data(), count, 4, signal.data());
    length = count / 4 + 1;
  }
  int length = 0;
  std::vector<double> signal, positions;
};

TEST(WarpToConstantF0, EqualsThePlainArraysBitForBit) {
  // Frame j's F0 by contour; long inputs cross several blocks of the
  // resampling and of the chunks (runs of blocks) the decimator holds at a
  // time, the longest chunks of more than one block.
  struct Case {
    const char* name;
    int fs;
    int length;
    double (*f0)(int frame, int frame_count);
  };
  const Case cases[] = {
      {"gliding with gaps", 16000, 40000,
       [](int j, int) { return j % 60 < 45 ? 90.0 + 80.0 * std::sin(0.05 * j) + 60.0 : 0.0; }},
      {"flat at the lowest", 8000, 30000, [](int, int) { return 120.0; }},
      {"unvoiced", 44100, 20000, [](int, int) { return 0.0; }},
      {"steep fall at the end", 16000, 1660,
       [](int j, int n) { return j + 2 == n ? 300.0 : (j + 1 == n ? 40.0 : 0.0); }},
      {"three octaves", 8000, 24000, [](int j, int) { return j % 2 == 0 ? 50.0 : 400.0; }},
      // Frames of 882 upsampled instants: the warp's plan meets each frame
      // time at a different point of the runs of instants it steps through.
      {"voiced at 44.1 kHz", 44100, 90000,
       [](int j, int) { return j % 40 < 33 ? 210.0 + 90.0 * std::sin(0.11 * j) : 0.0; }},
      {"two frames", 16000, 100, [](int j, int) { return j == 0 ? 140.0 : 0.0; }},
      {"chunks of several blocks", 16000, 1100001,
       [](int j, int) { return j % 90 < 70 ? 150.0 + 70.0 * std::sin(0.013 * j) : 0.0; }},
  };
  for (const Case& c : cases) {
    const std::vector<double> x = test_signals::MakeWhiteNoise(c.length, 0.3, 11);
    const int frame_count = FrameCount(c.length, c.fs);
    std::vector<double> f0(frame_count);
    for (int j = 0; j < frame_count; ++j) f0[j] = c.f0(j, frame_count);
    const double lowest_f0 = LowestF0(f0.data(), frame_count);
    const PlainWarp plain(x, c.fs, f0, lowest_f0);
    for (int threads : {1, 2, 3, 8, 16}) {
      SCOPED_TRACE(testing::Message() << c.name << ", " << threads << " threads");
      double* signal = nullptr;
      double* positions = nullptr;
      const int length = WarpToConstantF0(x.data(), c.length, c.fs, f0.data(), frame_count, 0.005,
                                          lowest_f0, &signal, &positions, threads);
      ASSERT_EQ(length, plain.length);
      EXPECT_TRUE(SameBits(signal, plain.signal.data(), static_cast<int>(plain.signal.size())));
      EXPECT_TRUE(SameBits(positions, plain.positions.data(), frame_count));
      delete[] signal;
      delete[] positions;
    }
  }
}

TEST(AperiodicityInputFits, TheUpsampledAndPaddedWarpedLengthsFitAnInt) {
  // The warped copy is 4 x_length + 6 samples times the F0 range, plus the
  // decimator's 18 samples of padding and 2 of rounding.
  struct Case {
    int x_length;
    std::vector<double> f0;
    bool fits;
  };
  // The longest inputs whose copy fits at a warping F0 range of 1, 2 and 3:
  // the largest L with R (4 L + 6) + 20 <= 2^31 - 1.
  const int longest_flat = 536870905, longest_double = 268435451, longest_triple = 178956967;
  const Case cases[] = {
      {longest_flat, {100.0, 100.0, 100.0}, true},
      {longest_flat + 1, {100.0, 100.0, 100.0}, false},
      {longest_flat + 1, {0.0, 0.0}, false},  // unvoiced: the 200 Hz ceiling throughout
      {longest_double, {100.0, 200.0, 200.0}, true},
      {longest_double + 1, {100.0, 200.0, 200.0}, false},
      {longest_double + 1, {100.0, 0.0, 150.0, 100.0}, true},  // unvoiced counts as lowest
      {longest_triple, {100.0, 200.0}, true},                  // the extra frame reaches 300 Hz
      {longest_triple + 1, {100.0, 200.0}, false},
      {(INT_MAX - 6) / 4 + 1, {0.0, 0.0}, false},  // the upsampled length alone
  };
  for (const Case& c : cases)
    EXPECT_EQ(AperiodicityInputFits(c.x_length, c.f0.data(), static_cast<int>(c.f0.size())), c.fits)
        << c.x_length << " samples, " << c.f0.size() << " frames";
}

void ExpectRowsInRange(const Rows& rows, const std::string& label) {
  for (size_t j = 0; j < rows.data.size(); ++j) {
    EXPECT_EQ(rows.data[j][0], MIN_APERIODICITY) << label << " frame " << j;
    for (double v : rows.data[j]) {
      ASSERT_GE(v, MIN_APERIODICITY) << label << " frame " << j;
      ASSERT_LE(v, MAX_APERIODICITY) << label << " frame " << j;
    }
  }
}

struct Estimate {
  Estimate(const std::vector<double>& x, int fs, const std::vector<double>& f0)
      : fft_size(FftSizeForSpectrum(fs)),
        times(FrameTimes(static_cast<int>(f0.size()))),
        rows(static_cast<int>(f0.size()), fft_size / 2 + 1, -1.0) {
    EstimateAperiodicity(x.data(), static_cast<int>(x.size()), fs, f0.data(),
                         static_cast<int>(f0.size()), times.data(), fft_size, rows.get());
  }
  int fft_size;
  std::vector<double> times;
  Rows rows;
};

TEST(EstimateAperiodicity, UnvoicedRowsRiseLogLinearlyToTheUpperLimit) {
  for (int fs : {8000, 16000, 44100}) {
    const int n = fs / 5;
    const std::vector<double> x = test_signals::MakeWhiteNoise(n, 0.1, 4);
    const std::vector<double> f0(FrameCount(n, fs), 0.0);
    Estimate e(x, fs, f0);
    ExpectRowsInRange(e.rows, "unvoiced " + std::to_string(fs));
    const double top = fs / std::pow(2.0, NumberOfBands(fs));
    for (const std::vector<double>& row : e.rows.data) {
      for (size_t i = 1; i < row.size(); ++i) {
        const double f = static_cast<double>(i) * fs / e.fft_size;
        if (f >= top) {
          EXPECT_EQ(row[i], MAX_APERIODICITY) << fs << " bin " << i;
        } else {
          const double expected =
              LOG_MIN_APERIODICITY + (std::log(MAX_APERIODICITY) - LOG_MIN_APERIODICITY) * f / top;
          EXPECT_NEAR(std::log(row[i]), expected, 1e-12) << fs << " bin " << i;
        }
      }
    }
  }
}

TEST(EstimateAperiodicity, HarmonicVowelIsPeriodicBelow2kHz) {
  const int fs = 16000;
  const std::vector<double> x = test_signals::MakeHarmonicVowel(fs, 1.0, 150.0, 150.0);
  const std::vector<double> f0(FrameCount(fs, fs), 150.0);
  Estimate e(x, fs, f0);
  ExpectRowsInRange(e.rows, "vowel");
  const int bin_2k = 2000 * e.fft_size / fs;
  for (size_t j = 10; j + 10 < f0.size(); ++j)
    for (int i = 1; i < bin_2k; ++i) EXPECT_LT(e.rows.data[j][i], 0.1) << j << " bin " << i;
}

TEST(EstimateAperiodicity, WhiteNoiseIsAperiodicInEveryBand) {
  const int fs = 16000;
  const std::vector<double> x = test_signals::MakeWhiteNoise(fs, 0.1, 8);
  const std::vector<double> f0(FrameCount(fs, fs), 150.0);
  Estimate e(x, fs, f0);
  ExpectRowsInRange(e.rows, "noise");
  const int nb = NumberOfBands(fs);
  // Frames whose 30 ms window lies inside the signal (the clamped ends repeat
  // one sample, which is predictable).
  for (size_t j = 4; j + 4 < f0.size(); ++j)
    for (int k = 0; k < nb; ++k) {
      const int knot_bin = (e.fft_size / 2) >> (nb - 1 - k);  // fs / 2^(nb - k)
      EXPECT_GT(e.rows.data[j][knot_bin], 0.5) << j << " band " << k;
    }
}

TEST(EstimateAperiodicity, OddInputsStayInRange) {
  struct Signal {
    const char* name;
    double (*sample)(int i);
  };
  const Signal signals[] = {
      {"silence", [](int) { return 0.0; }},
      {"constant", [](int) { return 0.3; }},
      {"impulse", [](int i) { return i == 7 ? 0.9 : 0.0; }},
      {"alternating", [](int i) { return i % 2 == 0 ? 0.5 : -0.5; }},
  };
  struct Contour {
    const char* name;
    double (*f0)(int frame, int frame_count);
  };
  const Contour contours[] = {
      {"unvoiced", [](int, int) { return 0.0; }},
      {"voiced 120 Hz", [](int, int) { return 120.0; }},
      {"low, then a steep fall",
       [](int j, int n) { return j + 2 == n ? 600.0 : (j + 1 == n ? 35.0 : 20.0); }},
  };
  for (int fs : {4000, 8000, 16000, 44100, 96000, 192000}) {
    for (int n : {static_cast<int>(0.006 * fs), fs / 10}) {  // two frames, and 0.1 s
      for (const Signal& s : signals) {
        std::vector<double> x(n);
        for (int i = 0; i < n; ++i) x[i] = s.sample(i);
        for (const Contour& c : contours) {
          const int frame_count = FrameCount(n, fs);
          std::vector<double> f0(frame_count);
          for (int j = 0; j < frame_count; ++j) f0[j] = c.f0(j, frame_count);
          Estimate e(x, fs, f0);
          ExpectRowsInRange(
              e.rows, std::to_string(fs) + " " + std::to_string(n) + " " + s.name + ", " + c.name);
        }
      }
    }
  }
  // 100 samples at 16 kHz: two frames.
  std::vector<double> x = test_signals::MakeWhiteNoise(100, 0.2, 3);
  Estimate e(x, 16000, {140.0, 0.0});
  ExpectRowsInRange(e.rows, "100 samples");
}

TEST(FillAperiodicityRows, BlocksGiveTheWholeCallsRows) {
  // Voiced stretches at a gliding F0 between unvoiced ones, at two rates.
  for (int fs : {16000, 44100}) {
    const int n = fs / 2;
    const std::vector<double> x = test_signals::MakeWhiteNoise(n, 0.2, 6);
    const int frame_count = FrameCount(n, fs);
    std::vector<double> f0(frame_count);
    for (int j = 0; j < frame_count; ++j) f0[j] = j % 40 < 30 ? 110.0 + 3.0 * (j % 40) : 0.0;
    const Estimate whole(x, fs, f0);
    const std::vector<double> times = FrameTimes(frame_count);
    const AperiodicityBands bands =
        MeasureAperiodicityBands(x.data(), n, fs, f0.data(), frame_count, times.data());
    ASSERT_EQ(bands.lowest_f0, LowestF0(f0.data(), frame_count));

    // Block lengths in order, the last repeated until the frames run out.
    struct Split {
      const char* name;
      std::vector<int> blocks;
      int threads;
    };
    const Split splits[] = {
        {"single frames", {1}, 1},
        {"blocks of 7 and a partial one", {7}, 1},
        {"uneven blocks", {3, 50, 1, 2, 64}, 3},
        {"one block", {frame_count}, 4},
        {"all but the last, then it", {frame_count - 1, 1}, 2},
    };
    for (const Split& split : splits) {
      SCOPED_TRACE(testing::Message() << fs << " Hz, " << split.name);
      // The blocks run last to first: each stands on its own.
      std::vector<std::pair<int, int>> blocks;
      for (int first = 0, b = 0; first < frame_count; ++b) {
        const int length = split.blocks[std::min<size_t>(b, split.blocks.size() - 1)];
        const int count = std::min(length, frame_count - first);
        blocks.emplace_back(first, count);
        first += count;
      }
      for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
        const auto [first, count] = *it;
        // One spare row that must stay untouched.
        Rows rows(count + 1, whole.fft_size / 2 + 1, -1.0);
        FillAperiodicityRows(bands, f0.data() + first, first, count, whole.fft_size, rows.get(),
                             split.threads);
        for (int j = 0; j < count; ++j)
          ASSERT_TRUE(SameBits(rows.data[j].data(), whole.rows.data[first + j].data(),
                               whole.fft_size / 2 + 1))
              << "frame " << first + j;
        for (double v : rows.data[count]) ASSERT_EQ(v, -1.0);
      }
    }
  }
}

TEST(FillAperiodicityRows, EqualsThePlainSpreadOfBothPassesBitForBit) {
  // Band values over many decades, with zeros (a perfect prediction) and
  // values above 1, for frames above, at and below the lowest F0 and
  // unvoiced ones. Each row is plainly the smaller of the two passes'
  // spreads (the warped one stretched by F0 / lowest_f0), clamped.
  std::mt19937_64 random(41);
  std::uniform_real_distribution<double> decades(-12.0, 0.3);
  for (int fs : {8000, 16000, 44100, 48000, 96000}) {
    SCOPED_TRACE(testing::Message() << fs << " Hz");
    AperiodicityBands bands;
    bands.fs = fs;
    bands.frame_count = 40;
    bands.number_of_bands = NumberOfBands(fs);
    bands.lowest_f0 = 87.5;
    const size_t values = static_cast<size_t>(bands.frame_count) * bands.number_of_bands;
    for (std::vector<double>* pass : {&bands.warped, &bands.unwarped}) {
      pass->resize(values);
      for (size_t i = 0; i < values; ++i)
        (*pass)[i] = i % 13 == 5 ? 0.0 : std::pow(10.0, decades(random));
    }
    std::vector<double> f0(static_cast<size_t>(bands.frame_count));
    for (int j = 0; j < bands.frame_count; ++j)
      f0[j] = j % 4 == 0 ? 0.0 : j % 4 == 1 ? 87.5 : j % 4 == 2 ? 60.0 : 87.5 + 13.25 * j;
    const int fft_size = FftSizeForSpectrum(fs);
    const int bins = fft_size / 2 + 1;
    Rows rows(bands.frame_count, bins);
    FillAperiodicityRows(bands, f0.data(), 0, bands.frame_count, fft_size, rows.get());
    std::vector<double> warped(bins), unwarped(bins), expected(bins);
    for (int j = 0; j < bands.frame_count; ++j) {
      const double* w = bands.warped.data() + static_cast<size_t>(j) * bands.number_of_bands;
      const double* u = bands.unwarped.data() + static_cast<size_t>(j) * bands.number_of_bands;
      const double stretch = std::max(f0[j], bands.lowest_f0) / bands.lowest_f0;
      BandValuesToSpectrum(w, bands.number_of_bands, fft_size, fs, stretch, warped.data());
      BandValuesToSpectrum(u, bands.number_of_bands, fft_size, fs, 1.0, unwarped.data());
      for (int k = 0; k < bins; ++k)
        expected[k] =
            std::clamp(std::min(warped[k], unwarped[k]), MIN_APERIODICITY, MAX_APERIODICITY);
      ASSERT_TRUE(SameBits(rows.data[j].data(), expected.data(), bins)) << "frame " << j;
    }
  }
}

}  // namespace
