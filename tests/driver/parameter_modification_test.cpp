/*
 * Checks how the F0 scale and frequency stretch given as command-line words change a contour and a
 * spectrogram, and which values are refused. Each ModifyParameters test builds an argument vector,
 * a contour and a synthetic envelope with a known peak, lets the call overwrite both buffers, and
 * compares them with hand-computed values or a separate copy. The CheckModificationFactors table
 * compares both the returned verdict and the text printed to standard output. The last test joins
 * the two in the order a run needs: check the factors first, then modify.
 */
#include "driver/parameter_modification.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "common/shared_helpers.h"
#include "support/excitation_fixtures.h"

namespace {

using excitation_fixtures::Matrix;

// An argument vector as main receives it.
struct Arguments {
  // Owns the text that pointers refers to, so it must not change after construction. A copied
  // Arguments would still point into the strings of the object it was copied from.
  std::vector<std::string> words;
  std::vector<char*> pointers;
  // The loop walks the member words, not the parameter w, whose contents have already been moved
  // away.
  explicit Arguments(std::vector<std::string> w) : words(std::move(w)) {
    for (std::string& s : words) pointers.push_back(s.data());
    // The standard promises main a null pointer after the last argument; count() leaves it out, so
    // four words give a count of 4 but five pointers.
    pointers.push_back(nullptr);
  }
  int count() const { return static_cast<int>(words.size()); }
  char** data() { return pointers.data(); }
};

// A log envelope with one Gaussian peak (in bins) on a gentle slope.
Matrix PeakEnvelope(int frame_count, int n, double peak_bin) {
  // One bin for each frequency from 0 up to and including Nyquist: n = 1024 gives 513 bins.
  Matrix spectrogram(frame_count, n / 2 + 1, 0.0);
  for (auto& row : spectrogram.rows) {
    for (int k = 0; k <= n / 2; ++k) {
      const double d = (k - peak_bin) / 12.0;
      // The exponential keeps each value positive, so its logarithm can be taken later. With the
      // peak at bin 100, the log value there is 4 - 0.2 = 3.8. The slope is too weak to move the
      // highest bin off a whole-numbered peak_bin.
      row[k] = std::exp(4.0 * std::exp(-0.5 * d * d) - 0.002 * k);
    }
  }
  return spectrogram;
}

// The strict comparison returns the lowest bin when several share the maximum; an empty row gives
// 0.
int PeakBin(const std::vector<double>& row) {
  int best = 0;
  for (int k = 1; k < static_cast<int>(row.size()); ++k) best = row[k] > row[best] ? k : best;
  return best;
}

TEST(ModifyParameters, ScalesF0WithThreeArgumentsAndLeavesTheEnvelope) {
  struct Case {
    const char* scale;
    std::vector<double> expected;
  };
  // The zeros stand for unvoiced frames and must stay 0 under any accepted scale. Doubling or
  // halving 123.5 is exact in binary, so the results can be compared without a tolerance.
  const std::vector<double> f0 = {0.0, 100.0, 123.5, 0.0};
  const Case cases[] = {
      {"2.0", {0.0, 200.0, 247.0, 0.0}}, {"0.5", {0.0, 50.0, 61.75, 0.0}}, {"1", f0},
      {"abc", {0.0, 0.0, 0.0, 0.0}},  // non-numeric text reads as 0: all unvoiced
      {"0", {0.0, 0.0, 0.0, 0.0}},
  };
  for (const Case& c : cases) {
    // Four words hold a scale but no stretch, so the envelope must come back bit for bit.
    Arguments arguments({"trivox", "in.wav", "out.wav", c.scale});
    // The contour is scaled in place, so each case starts from a fresh copy of f0.
    std::vector<double> contour = f0;
    Matrix spectrogram = PeakEnvelope(4, 1024, 100.0);
    const Matrix original = spectrogram;
    ModifyParameters(arguments.count(), arguments.data(), 16000, contour.data(), 4,
                     spectrogram.data());
    EXPECT_EQ(contour, c.expected) << c.scale;
    EXPECT_EQ(spectrogram.rows, original.rows) << c.scale;
  }
}

TEST(ModifyParameters, TwoArgumentsChangeNothing) {
  // Three words stop after the paths: neither factor is present, and both buffers must return
  // exactly as they went in.
  Arguments arguments({"trivox", "in.wav", "out.wav"});
  std::vector<double> f0 = {0.0, 140.0};
  Matrix spectrogram = PeakEnvelope(2, 512, 40.0);
  const Matrix original = spectrogram;
  ModifyParameters(arguments.count(), arguments.data(), 8000, f0.data(), 2, spectrogram.data());
  EXPECT_EQ(f0, (std::vector<double>{0.0, 140.0}));
  EXPECT_EQ(spectrogram.rows, original.rows);
}

// A feature at old bin b must land at b * stretch, because new bin k takes its value from old
// position k / stretch: with 1.2, new bin 120 reads old bin 100.
TEST(ModifyParameters, StretchMovesFeaturesUpByTheFactor) {
  struct Case {
    int fs;
    double peak_bin;
    const char* stretch;
    double expected_peak;
  };
  const Case cases[] = {{16000, 100.0, "1.2", 120.0},
                        {16000, 100.0, "0.8", 80.0},
                        {44100, 150.0, "1.5", 225.0},
                        {8000, 60.0, "1.0", 60.0}};
  for (const Case& c : cases) {
    // The row width has to suit the sampling rate, so n is derived from it rather than fixed.
    const int n = FftSizeForSpectrum(c.fs);
    // A scale of 1.0 isolates the stretch: the contour has to stay as it was.
    Arguments arguments({"trivox", "in.wav", "out.wav", "1.0", c.stretch});
    std::vector<double> f0 = {0.0, 100.0, 200.0};
    Matrix spectrogram = PeakEnvelope(3, n, c.peak_bin);
    ModifyParameters(arguments.count(), arguments.data(), c.fs, f0.data(), 3, spectrogram.data());
    EXPECT_EQ(f0, (std::vector<double>{0.0, 100.0, 200.0})) << c.stretch;
    for (const auto& row : spectrogram.rows) {
      // Interpolating between bins can shift the highest bin slightly, hence the tolerance of one
      // bin.
      EXPECT_NEAR(PeakBin(row), c.expected_peak, 1.0) << c.stretch << " at " << c.fs;
    }
    // Below the filled bins the new log row is the old one read at f / stretch,
    // linearly interpolated between bins.
    const double s = std::atof(c.stretch);
    // Shrinking leaves the top bins without a source, and those are excluded here: n = 1024 and
    // 0.8 give trunc(409.6) = 409 bins to compare. At 1.0 or above, the whole row is compared.
    const int unfilled = s < 1.0 ? static_cast<int>(n * 0.5 * s) : n / 2 + 1;
    // The modified rows no longer hold the input, so it is built again. One frame is enough
    // because PeakEnvelope makes all frames alike.
    const Matrix original = PeakEnvelope(1, n, c.peak_bin);
    for (int k = 0; k < unfilled; ++k) {
      const double source = k / s;
      // The cap keeps j + 1 inside the row. At stretch 1.0 the last bin has source n / 2, so j
      // becomes n / 2 - 1 and the weight source - j becomes 1, which selects the last bin itself.
      const int j = std::min(static_cast<int>(source), n / 2 - 1);
      const double a = std::log(original.rows[0][j]), b = std::log(original.rows[0][j + 1]);
      EXPECT_NEAR(std::log(spectrogram.rows[1][k]), a + (b - a) * (source - j), 1e-9)
          << c.stretch << " bin " << k;
    }
  }
}

TEST(ModifyParameters, ShrinkFillsAboveTheStretchedNyquist) {
  struct Case {
    const char* stretch;
    // First bin that repeats the value just below it. For 0.3, 512 * 0.3 = 153.6 truncates to 153.
    // The smallest stretch gives 1, which still leaves bin 0 to copy from; a result of 0 would
    // leave no bin below.
    int fill_start;
  };
  // N = 1024: fill_start = trunc(512 * stretch).
  const Case cases[] = {{"0.5", 256}, {"0.3", 153}, {"0.001953125", 1}};
  for (const Case& c : cases) {
    Arguments arguments({"trivox", "in.wav", "out.wav", "1", c.stretch});
    std::vector<double> f0 = {120.0};
    Matrix spectrogram = PeakEnvelope(1, 1024, 30.0);
    ModifyParameters(arguments.count(), arguments.data(), 16000, f0.data(), 1, spectrogram.data());
    const std::vector<double>& row = spectrogram.rows[0];
    for (int k = c.fill_start; k <= 512; ++k) {
      // Exact equality holds because the fill repeats one value instead of interpolating.
      ASSERT_EQ(row[k], row[c.fill_start - 1]) << c.stretch << " bin " << k;
    }
    for (double v : row) ASSERT_TRUE(std::isfinite(v) && v > 0.0) << c.stretch;
  }
}

TEST(CheckModificationFactors, RefusesFactorsTheStepsCannotHandle) {
  struct Case {
    std::vector<std::string> factors;  // after the two paths
    // The lower limit of the stretch is 2 divided by the FFT size, so it moves with the rate:
    // 0.0078125 is the limit at 4000 Hz, but 0.001953125 at 16000 Hz.
    int fs;
    bool accepted;
    // Complete expected output, newline included, and empty for accepted factors. Limits appear
    // with six significant digits, so 0.001953125 reads 0.00195312. When both factors are bad, as
    // in the last case, only the scale is reported.
    const char* message;
  };
  const Case cases[] = {
      {{}, 16000, true, ""},
      {{"2.0"}, 16000, true, ""},
      {{"abc"}, 16000, true, ""},  // reads as 0: every frame unvoiced
      {{"0"}, 16000, true, ""},
      {{"100"}, 16000, true, ""},
      {{"-1"}, 16000, false, "error: F0 scale must be a finite number of at least 0.\n"},
      {{"inf"}, 16000, false, "error: F0 scale must be a finite number of at least 0.\n"},
      {{"nan"}, 16000, false, "error: F0 scale must be a finite number of at least 0.\n"},
      {{"1e400"}, 16000, false, "error: F0 scale must be a finite number of at least 0.\n"},
      {{"1.0", "1.2"}, 16000, true, ""},
      {{"1.0", "0.001953125"}, 16000, true, ""},  // exactly 2 / 1024
      {{"1.0", "0.0019"},
       16000,
       false,
       "error: frequency stretch must be a finite number of at least 0.00195312.\n"},
      {{"1.0", "0.0078125"}, 4000, true, ""},  // exactly 2 / 256
      {{"1.0", "0.0078"},
       4000,
       false,
       "error: frequency stretch must be a finite number of at least 0.0078125.\n"},
      {{"1.0", "0"},
       16000,
       false,
       "error: frequency stretch must be a finite number of at least 0.00195312.\n"},
      {{"1.0", "x"},
       16000,
       false,
       "error: frequency stretch must be a finite number of at least 0.00195312.\n"},
      {{"1.0", "-2"},
       16000,
       false,
       "error: frequency stretch must be a finite number of at least 0.00195312.\n"},
      {{"1.0", "inf"},
       16000,
       false,
       "error: frequency stretch must be a finite number of at least 0.00195312.\n"},
      {{"1.0", "nan"},
       16000,
       false,
       "error: frequency stretch must be a finite number of at least 0.00195312.\n"},
      {{"1.0", "1e300"}, 16000, true, ""},
      {{"1.0", "1e305"}, 16000, false, "error: frequency stretch is too large.\n"},
      {{"-1", "0"}, 16000, false, "error: F0 scale must be a finite number of at least 0.\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> words = {"trivox", "in.wav", "out.wav"};
    words.insert(words.end(), c.factors.begin(), c.factors.end());
    Arguments arguments(words);
    // Capturing starts right before the call and ends right after it, so output holds nothing but
    // what the check printed.
    testing::internal::CaptureStdout();
    const bool accepted = CheckModificationFactors(arguments.count(), arguments.data(), c.fs);
    const std::string output = testing::internal::GetCapturedStdout();
    const std::string label = testing::PrintToString(c.factors) + " at " + std::to_string(c.fs);
    EXPECT_EQ(accepted, c.accepted) << label;
    EXPECT_EQ(output, c.message) << label;
  }
}

TEST(ModifyParameters, AcceptedExtremeStretchesGiveFiniteRows) {
  // At 1e300 the whole row reads from practically bin 0; at 0.002, 512 * 0.002 = 1.024 leaves a
  // single unfilled bin.
  for (const char* stretch : {"1e300", "0.002", "1000"}) {
    Arguments arguments({"trivox", "in.wav", "out.wav", "1", stretch});
    // Stops the test if a factor is refused, since ModifyParameters is only expected to cope with
    // accepted ones.
    ASSERT_TRUE(CheckModificationFactors(arguments.count(), arguments.data(), 16000)) << stretch;
    std::vector<double> f0 = {100.0, 0.0};
    Matrix spectrogram = PeakEnvelope(2, 1024, 100.0);
    ModifyParameters(arguments.count(), arguments.data(), 16000, f0.data(), 2, spectrogram.data());
    for (const auto& row : spectrogram.rows)
      for (double v : row) ASSERT_TRUE(std::isfinite(v) && v > 0.0) << stretch;
  }
}

}  // namespace
