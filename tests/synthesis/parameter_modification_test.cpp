#include "synthesis/parameter_modification.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "common/shared_helpers.h"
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

}  // namespace
