#include "synthesis/parameter_modification.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/interpolation.h"
#include "common/shared_helpers.h"
#include "common/vector_math.h"
#include "support/excitation_fixtures.h"

namespace {

using excitation_fixtures::Matrix;

// A log envelope with one Gaussian peak (in bins) on a gentle slope.
Matrix PeakEnvelope(int frame_count, int n, double peak_bin) {
  Matrix spectrogram(frame_count, n / 2 + 1, 0.0);
  for (auto& row : spectrogram.rows) {
    for (int k = 0; k <= n / 2; ++k) {
      const double d = (k - peak_bin) / 12.0;
      row[k] = std::exp(4.0 * std::exp(-0.5 * d * d) - 0.002 * k);
    }
  }
  return spectrogram;
}

int PeakBin(const std::vector<double>& row) {
  int best = 0;
  for (int k = 1; k < static_cast<int>(row.size()); ++k) best = row[k] > row[best] ? k : best;
  return best;
}

TEST(ScaleF0Contour, MultipliesEveryFrameAndKeepsUnvoicedFramesAtZero) {
  struct Case {
    double scale;
    std::vector<double> expected;
  };
  const std::vector<double> f0 = {0.0, 100.0, 123.5, 0.0};
  const Case cases[] = {
      {2.0, {0.0, 200.0, 247.0, 0.0}},
      {0.5, {0.0, 50.0, 61.75, 0.0}},
      {1.0, f0},
      {0.0, {0.0, 0.0, 0.0, 0.0}},  // every frame unvoiced
  };
  for (const Case& c : cases) {
    std::vector<double> contour = f0;
    ScaleF0Contour(c.scale, 4, contour.data());
    EXPECT_EQ(contour, c.expected) << c.scale;
  }
}

TEST(StretchEnvelopeRows, MovesFeaturesUpByTheFactor) {
  struct Case {
    int fs;
    double peak_bin;
    double stretch;
    double expected_peak;
  };
  const Case cases[] = {{16000, 100.0, 1.2, 120.0},
                        {16000, 100.0, 0.8, 80.0},
                        {44100, 150.0, 1.5, 225.0},
                        {8000, 60.0, 1.0, 60.0}};
  for (const Case& c : cases) {
    const int n = FftSizeForSpectrum(c.fs);
    Matrix spectrogram = PeakEnvelope(3, n, c.peak_bin);
    StretchEnvelopeRows(c.stretch, c.fs, 3, spectrogram.data());
    for (const auto& row : spectrogram.rows) {
      EXPECT_NEAR(PeakBin(row), c.expected_peak, 1.0) << c.stretch << " at " << c.fs;
    }
    // Below the filled bins the new log row is the old one read at f / stretch,
    // linearly interpolated between bins.
    const double s = c.stretch;
    const int unfilled = s < 1.0 ? static_cast<int>(n * 0.5 * s) : n / 2 + 1;
    const Matrix original = PeakEnvelope(1, n, c.peak_bin);
    for (int k = 0; k < unfilled; ++k) {
      const double source = k / s;
      const int j = std::min(static_cast<int>(source), n / 2 - 1);
      const double a = std::log(original.rows[0][j]), b = std::log(original.rows[0][j + 1]);
      EXPECT_NEAR(std::log(spectrogram.rows[1][k]), a + (b - a) * (source - j), 1e-9)
          << c.stretch << " bin " << k;
    }
  }
}

TEST(StretchEnvelopeRows, ShrinkFillsAboveTheStretchedNyquist) {
  struct Case {
    double stretch;
    int fill_start;
  };
  // N = 1024: fill_start = trunc(512 * stretch).
  const Case cases[] = {{0.5, 256}, {0.3, 153}, {0.001953125, 1}};
  for (const Case& c : cases) {
    Matrix spectrogram = PeakEnvelope(1, 1024, 30.0);
    StretchEnvelopeRows(c.stretch, 16000, 1, spectrogram.data());
    const std::vector<double>& row = spectrogram.rows[0];
    for (int k = c.fill_start; k <= 512; ++k) {
      ASSERT_EQ(row[k], row[c.fill_start - 1]) << c.stretch << " bin " << k;
    }
    for (double v : row) ASSERT_TRUE(std::isfinite(v) && v > 0.0) << c.stretch;
  }
}

TEST(StretchEnvelopeRows, ExtremeUsableStretchesGiveFiniteRows) {
  for (double stretch : {1e300, 0.002, 1000.0}) {
    ASSERT_TRUE(std::isfinite(StretchedNyquist(stretch, 1024, 16000))) << stretch;
    Matrix spectrogram = PeakEnvelope(2, 1024, 100.0);
    StretchEnvelopeRows(stretch, 16000, 2, spectrogram.data());
    for (const auto& row : spectrogram.rows)
      for (double v : row) ASSERT_TRUE(std::isfinite(v) && v > 0.0) << stretch;
  }
}

// The general row stretch, written plainly: the log row read at f / stretch
// on both axes by InterpolateAt, then exp.
void PlainStretchRow(double stretch, int fs, std::vector<double>& row) {
  const int n = FftSizeForSpectrum(fs);
  const int bins = n / 2 + 1;
  std::vector<double> source(bins), target(bins), log_row(bins), new_log(bins);
  for (int i = 0; i < bins; ++i) {
    source[i] = ((i * stretch) / n) * fs;
    target[i] = (static_cast<double>(i) / n) * fs;
  }
  VectorLog(row.data(), bins, log_row.data());
  InterpolateAt(source.data(), log_row.data(), bins, target.data(), bins, new_log.data());
  VectorExp(new_log.data(), bins, row.data());
}

TEST(StretchEnvelopeRows, StretchOfOneGivesTheGeneralInterpolationsBits) {
  // Rows of random powers over many decades, with runs of equal neighbours,
  // exact ones (a log of 0), subnormals and the largest doubles: the cases
  // where an interpolation weight other than exactly 0 (or 1 at the last
  // bin) would show.
  std::mt19937_64 random(29);
  std::uniform_real_distribution<double> decades(-300.0, 300.0);
  for (int fs : {8000, 16000, 44100, 48000, 96000}) {
    const int bins = FftSizeForSpectrum(fs) / 2 + 1;
    Matrix spectrogram(6, bins, 0.0);
    for (int j = 0; j < 6; ++j) {
      std::vector<double>& row = spectrogram.rows[j];
      for (int k = 0; k < bins; ++k) row[k] = std::pow(10.0, decades(random));
      for (int k = 0; k < bins; k += 7) row[k] = 1.0;
      for (int k = 3; k < bins; k += 11) row[k] = row[k - 1];
      row[bins / 2] = 4.9e-324;
      row[bins / 3] = 1.7e308;
    }
    spectrogram.rows[5].back() = 1.0;  // the last bin's extrapolation from a log of 0
    Matrix expected = spectrogram;
    for (auto& row : expected.rows) PlainStretchRow(1.0, fs, row);
    StretchEnvelopeRows(1.0, fs, 6, spectrogram.data());
    for (int j = 0; j < 6; ++j) {
      EXPECT_EQ(
          std::memcmp(spectrogram.rows[j].data(), expected.rows[j].data(), sizeof(double) * bins),
          0)
          << fs << " Hz, row " << j;
    }
  }
}

}  // namespace
