/*
 * Checks the band aperiodicity measurement first by its single steps and then as a whole. A frame
 * runs through one PredictionWorkspace: the predictor matrix and the target are read from the
 * band, turned into normal equations, inverted and solved for coefficients, which give the error
 * ratio. Each step uses what earlier steps left in the workspace, so the order of calls matters.
 * Hand-worked inputs and slow reference sums check the steps; MeasureWindow chains them and is the
 * reference that the combined frame function must match bit for bit.
 */
#include "analysis/band_aperiodicity.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "common/shared_helpers.h"

namespace {

constexpr double PI = 3.14159265358979323846;

// A workspace with Hann weights for 2 * half + 1 samples, released on scope exit.
struct Workspace {
  // The weights depend only on the half length, so they are made once here. MeasureWindow expects
  // them to be ready and refills the rest for each frame.
  explicit Workspace(int half) {
    CreatePredictionWorkspace(2 * half + 1, &ws);
    MakeHannWeights(half, &ws);
  }
  ~Workspace() { ReleasePredictionWorkspace(&ws); }
  PredictionWorkspace ws;
};

// A fixed seed gives the same noise on each run with a given standard library, so limits such as
// the 0.5 to 1.5 for white noise meet the same samples.
std::vector<double> RandomSignal(int n, unsigned seed) {
  std::mt19937 generator(seed);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::vector<double> v(n);
  for (double& x : v) x = normal(generator);
  return v;
}

// A band signal that repeats exactly every `period` samples (a few harmonics).
std::vector<double> PeriodicSignal(int n, int period) {
  std::vector<double> v(n);
  for (int i = 0; i < n; ++i) {
    // Reducing the phase first makes samples one period apart bit-identical, since they come from
    // the same arithmetic. With i itself in the cosines, rounding would make the repeats differ
    // slightly, and the matrix columns that should coincide would only be close.
    const int phase = i % period;
    v[i] = std::cos(2.0 * PI * phase / period) + 0.5 * std::sin(4.0 * PI * phase / period + 0.3) +
           0.25 * std::cos(6.0 * PI * phase / period + 1.1);
  }
  return v;
}

// Runs the per-frame steps and returns the ratio; with `reference_only` the
// elimination's result is used even when it reports an unusable pivot.
double MeasureWindow(const std::vector<double>& band, long long start, long long period,
                     PredictionWorkspace* ws, bool reference_only, bool* usable = nullptr) {
  BuildPredictorMatrix(band.data(), static_cast<int>(band.size()), start, period, ws);
  FormNormalEquations(ws);
  // The inversion overwrites normal_matrix, so the normal equations cannot be read again after
  // this call and have to be formed anew for the next frame.
  const bool ok = InvertMatrix(ws->normal_matrix, ws->inverse);
  if (usable != nullptr) *usable = ok;
  SolveCoefficients(ws);
  // The fallback comes after SolveCoefficients because it replaces the coefficients written there;
  // the ratio below uses whichever set was stored last.
  if (!reference_only && !ok) SolveWeightedLeastSquares(ws);
  return PredictionErrorRatio(ws);
}

TEST(HalfWindowLength, FollowsWindowAndBandRate) {
  struct Case {
    int window_ms;
    double band_fs;
    int half;
  };
  // 30 ms at 8000 samples per second is 240 samples, so 120 lie on each side; the centre sample
  // makes the window 241 long.
  const Case cases[] = {{30, 8000.0, 120},
                        {30, 24000.0, 360},
                        {30, 2000.0, 30},
                        {10, 1200.0, 6},
                        {13, 1000.0, 7}};  // 6.5 rounds away from zero
  for (const Case& c : cases) {
    EXPECT_EQ(HalfWindowLength(c.window_ms, c.band_fs), c.half) << c.window_ms << " " << c.band_fs;
  }
  EXPECT_EQ(2 * HalfWindowLength(30, 8000.0) + 1, 241);
}

TEST(MakeHannWeights, IsTheHannWindowWithoutZeroEnds) {
  for (int half : {1, 6, 120}) {
    Workspace w(half);
    const int nw = 2 * half + 1;
    for (int i = 0; i < nw; ++i) {
      // The shift by one and the divisor nw + 1 put the zeros of the Hann curve just outside the
      // window. For half = 1 the weights are 0.5, 1, 0.5; without the shift and with nw - 1 they
      // would be 0, 1, 0, and two of three rows would count for nothing.
      const double expected = 0.5 - 0.5 * std::cos(2.0 * PI * (i + 1) / (nw + 1));
      EXPECT_NEAR(w.ws.weights[i], expected, 1e-15) << i;
      EXPECT_GT(w.ws.weights[i], 0.0);
      // Mirrored weights must be the same double, not merely close.
      EXPECT_EQ(w.ws.weights[i], w.ws.weights[nw - 1 - i]);
      EXPECT_NEAR(w.ws.sqrt_weights[i] * w.ws.sqrt_weights[i], w.ws.weights[i], 1e-15);
    }
    EXPECT_EQ(w.ws.weights[half], 1.0);
  }
}

TEST(BuildPredictorMatrix, ReadsLagsAndLeadsAndRepeatsTheEndSamples) {
  // band[k] = k + 1, so a read past either end shows as 1 or 10, never as 0.
  std::vector<double> band(10);
  for (int k = 0; k < 10; ++k) band[k] = k + 1.0;
  Workspace w(2);  // Nw = 5
  const long long start = -2;
  const long long period = 3;
  BuildPredictorMatrix(band.data(), 10, start, period, &w.ws);
  auto at = [&](long long k) { return band[std::max(0LL, std::min(9LL, k))]; };
  for (int r = 0; r < 5; ++r) {
    const long long c = start + r;
    EXPECT_EQ(w.ws.target[r], at(c));
    // The columns are period + 1, period and period - 1 samples back, then period - 1, period and
    // period + 1 ahead. Columns m and m + 3 are thus two periods apart, which makes them equal for
    // a repeating band.
    const long long offsets[PREDICTOR_COUNT] = {-4, -3, -2, 2, 3, 4};
    for (int m = 0; m < PREDICTOR_COUNT; ++m)
      EXPECT_EQ(w.ws.predictors[r][m], at(c + offsets[m])) << r << " " << m;
  }
  EXPECT_EQ(w.ws.target[0], 1.0);         // before the start: first sample
  EXPECT_EQ(w.ws.predictors[4][5], 7.0);  // 2 + 4 = 6 -> band[6]
  // The last row is now centred on 8 + 4 = 12, so the target and even the nearest lead, 12 + 2 =
  // 14, are taken from band[9].
  BuildPredictorMatrix(band.data(), 10, 8, period, &w.ws);
  EXPECT_EQ(w.ws.target[4], 10.0);  // past the end: last sample
  EXPECT_EQ(w.ws.predictors[4][3], 10.0);
}

// Equality is exact because the zeros of the full matrix add nothing: the reference comes down to
// predictor times weight, then times the second factor, summed in rising k. Another order of
// factors or terms in FormNormalEquations may change the last bits and fail here.
TEST(FormNormalEquations, EqualsTheFullWeightMatrixForm) {
  const int half = 4;
  const int nw = 2 * half + 1;
  Workspace w(half);
  const std::vector<double> band = RandomSignal(40, 7);
  // Rows centred on 12 to 20 with period 5 read indices 6 to 26, so no repeated end sample takes
  // part.
  BuildPredictorMatrix(band.data(), 40, 12, 5, &w.ws);
  FormNormalEquations(&w.ws);

  // Reference: W as a full Nw x Nw matrix, every sum over the whole index range.
  std::vector<std::vector<double>> full_w(nw, std::vector<double>(nw, 0.0));
  for (int i = 0; i < nw; ++i) full_w[i][i] = w.ws.weights[i];
  std::vector<std::vector<double>> pw(PREDICTOR_COUNT, std::vector<double>(nw));
  for (int i = 0; i < PREDICTOR_COUNT; ++i)
    for (int j = 0; j < nw; ++j) {
      double s = 0.0;
      for (int k = 0; k < nw; ++k) s += w.ws.predictors[k][i] * full_w[k][j];
      pw[i][j] = s;
    }
  for (int i = 0; i < PREDICTOR_COUNT; ++i) {
    for (int j = 0; j < nw; ++j) EXPECT_EQ(w.ws.weighted_transpose[i][j], pw[i][j]);
    for (int j = 0; j < PREDICTOR_COUNT; ++j) {
      double s = 0.0;
      for (int k = 0; k < nw; ++k) s += pw[i][k] * w.ws.predictors[k][j];
      EXPECT_EQ(w.ws.normal_matrix[i][j], s) << i << " " << j;
    }
    double s = 0.0;
    for (int k = 0; k < nw; ++k) s += pw[i][k] * w.ws.target[k];
    EXPECT_EQ(w.ws.right_side[i], s) << i;
  }
}

double** NewMatrix() {
  double** m = new double*[PREDICTOR_COUNT];
  // The trailing parentheses zero the row; the tests rely on this and write just the entries that
  // differ from zero.
  for (int i = 0; i < PREDICTOR_COUNT; ++i) m[i] = new double[PREDICTOR_COUNT]();
  return m;
}

void DeleteMatrix(double** m) {
  for (int i = 0; i < PREDICTOR_COUNT; ++i) delete[] m[i];
  delete[] m;
}

TEST(InvertMatrix, InvertsTheSecondDifferenceMatrix) {
  // tridiag(-1, 2, -1) of order 6 has the inverse min(i,j) (7 - max(i,j)) / 7, 1-based.
  double** a = NewMatrix();
  double** b = NewMatrix();
  for (int i = 0; i < PREDICTOR_COUNT; ++i) {
    a[i][i] = 2.0;
    if (i > 0) a[i][i - 1] = -1.0;
    if (i + 1 < PREDICTOR_COUNT) a[i][i + 1] = -1.0;
  }
  EXPECT_TRUE(InvertMatrix(a, b));
  for (int i = 0; i < PREDICTOR_COUNT; ++i)
    for (int j = 0; j < PREDICTOR_COUNT; ++j) {
      // The corner (0, 0) gives 1 * 6 / 7 and the far corner (0, 5) gives 1 * 1 / 7.
      const double expected = std::min(i + 1, j + 1) * (7.0 - std::max(i + 1, j + 1)) / 7.0;
      EXPECT_NEAR(b[i][j], expected, 1e-14) << i << " " << j;
      // The input is left upper unit-triangular.
      if (i == j) {
        EXPECT_EQ(a[i][j], 1.0);
      } else if (i > j) {
        EXPECT_EQ(a[i][j], 0.0);
      }
    }
  DeleteMatrix(a);
  DeleteMatrix(b);
}

TEST(InvertMatrix, ReportsUnusablePivots) {
  struct Case {
    const char* name;
    void (*fill)(double** a);
  };
  const Case cases[] = {
      {"all zero", [](double**) {}},
      {"zero leading pivot of an invertible matrix",
       [](double** a) {
         // This matrix swaps the first two unknowns and is its own inverse, yet it must be
         // refused, because a[0][0] = 0 is the first pivot. A false result therefore means that
         // the elimination is unusable, not that no inverse exists.
         for (int i = 2; i < PREDICTOR_COUNT; ++i) a[i][i] = 1.0;
         a[0][1] = a[1][0] = 1.0;
       }},
      {"two equal rows and columns",
       [](double** a) {
         for (int i = 0; i < PREDICTOR_COUNT; ++i)
           for (int j = 0; j < PREDICTOR_COUNT; ++j) a[i][j] = (i == j ? 3.0 : 0.5);
         // After both copies rows 1 and 4 read 0.5, 3, 0.5, 0.5, 3, 0.5, so eliminating with row 1
         // leaves zero or a rounding residue as the pivot of row 4.
         for (int j = 0; j < PREDICTOR_COUNT; ++j) a[4][j] = a[1][j];
         for (int i = 0; i < PREDICTOR_COUNT; ++i) a[i][4] = a[i][1];
       }},
      {"pivot tiny against the diagonal",
       [](double** a) {
         for (int i = 0; i < PREDICTOR_COUNT; ++i) a[i][i] = 1.0;
         // The value is not zero, so a comparison with exact zero would let it through; the pivot
         // has to be judged by its size relative to the matrix.
         a[3][3] = 1e-14;
       }},
      {"not finite",
       [](double** a) {
         for (int i = 0; i < PREDICTOR_COUNT; ++i) a[i][i] = 1.0;
         // Comparisons with NaN are false, so a check that only asks whether the pivot is too
         // small would accept this one.
         a[2][2] = NAN;
       }},
  };
  for (const Case& c : cases) {
    double** a = NewMatrix();
    double** b = NewMatrix();
    c.fill(a);
    EXPECT_FALSE(InvertMatrix(a, b)) << c.name;
    DeleteMatrix(a);
    DeleteMatrix(b);
  }
}

TEST(WeightedDeviation, IsTheSampleStandardDeviation) {
  const double ramp[] = {1.0, 2.0, 3.0, 4.0};
  // The mean is 2.5 and the squared differences sum to 2.25 + 0.25 + 0.25 + 2.25 = 5, divided by n
  // - 1 = 3.
  EXPECT_NEAR(WeightedDeviation(ramp, 4), std::sqrt(5.0 / 3.0), 1e-15);
  const double constant[] = {2.5, 2.5, 2.5};
  EXPECT_EQ(WeightedDeviation(constant, 3), 0.0);
}

TEST(SolveWeightedLeastSquares, MatchesTheEliminationOnAFullRankSystem) {
  Workspace w(30);
  const std::vector<double> band = RandomSignal(200, 3);
  BuildPredictorMatrix(band.data(), 200, 70, 17, &w.ws);
  FormNormalEquations(&w.ws);
  ASSERT_TRUE(InvertMatrix(w.ws.normal_matrix, w.ws.inverse));
  SolveCoefficients(&w.ws);
  // The first solution and its ratio are saved before the QR solve, which writes its coefficients
  // into the same array.
  double eliminated[PREDICTOR_COUNT];
  for (int i = 0; i < PREDICTOR_COUNT; ++i) eliminated[i] = w.ws.coefficients[i];
  const double eliminated_ratio = PredictionErrorRatio(&w.ws);
  SolveWeightedLeastSquares(&w.ws);
  for (int i = 0; i < PREDICTOR_COUNT; ++i) EXPECT_NEAR(w.ws.coefficients[i], eliminated[i], 1e-12);
  EXPECT_NEAR(PredictionErrorRatio(&w.ws), eliminated_ratio, 1e-12);
}

TEST(SolveWeightedLeastSquares, CopesWithDependentColumns) {
  // One period earlier and one later are the same samples: columns m and m + 3 coincide.
  const int period = 20;
  const std::vector<double> band = PeriodicSignal(400, period);
  Workspace w(60);
  bool usable = true;
  // At most three of the six columns are independent here, so rounding decides what the
  // elimination returns. The check below therefore accepts a result that is not finite as well as
  // a large one.
  const double reference = MeasureWindow(band, 150, period, &w.ws, true, &usable);
  EXPECT_FALSE(usable);
  EXPECT_TRUE(!std::isfinite(reference) || reference > 0.1 || reference == MAX_APERIODICITY) << reference;
  const double solved = MeasureWindow(band, 150, period, &w.ws, false);
  // The sample one period back equals the target, so an exact prediction exists and only rounding
  // error remains.
  EXPECT_LT(solved, 1e-6);
  for (int i = 0; i < PREDICTOR_COUNT; ++i) EXPECT_TRUE(std::isfinite(w.ws.coefficients[i]));
}

std::vector<double> Zeros(int n) { return std::vector<double>(n, 0.0); }

// One frame by the separate steps: the index arithmetic, P and t built, the
// normal equations, the elimination and, when it is unusable, the QR solve.
double PlainFrameAperiodicity(const std::vector<double>& band, double f0, double position,
                              double band_fs, double delay, PredictionWorkspace* ws, bool* usable) {
  const int length = static_cast<int>(band.size());
  // The cap keeps a tiny f0 from giving a period too large for the integer offsets. With 600
  // samples and a window of 61, 4000 / 1 Hz is cut to 663.
  const double period =
      std::min(band_fs / f0, static_cast<double>(length) + ws->window_length + 2.0);
  const long long tr = RoundHalfAway(period);
  const long long th = RoundHalfAway(0.5 * period);
  // For f0 = 110 and position 0.07 at 4000 Hz, 280 - 0.005125 rounds to 280 and the origin is 281.
  // The period 36.36 gives tr = 36 and th = 18, so the first row is centred on 263.
  const long long origin = RoundHalfAway(position * band_fs - delay) + 1LL;
  return MeasureWindow(band, origin - th, tr, ws, false, usable);
}

TEST(MeasureFrameAperiodicity, HasTheBitsOfTheSeparateSteps) {
  const double band_fs = 4000.0, delay = 20.5 / band_fs;
  const int length = 600;
  std::vector<double> noisy_periodic = PeriodicSignal(length, 37);
  const std::vector<double> noise = RandomSignal(length, 5);
  for (int i = 0; i < length; ++i) noisy_periodic[i] += 0.05 * noise[i];
  const std::vector<double> constant(length, -0.5);
  struct Case {
    const char* name;
    const std::vector<double>* band;
    int half;
    double f0, position;    // position in seconds
    bool singular = false;  // the elimination is unusable, so the QR solve runs
  };
  const std::vector<double> random = RandomSignal(length, 3), zeros = Zeros(length);
  // Singular cases follow from the index arithmetic. Past the end, the first row is at 580 and its
  // nearest lead at 606, beyond 599, so the three lead columns repeat the last sample. At 20000 Hz
  // the period 0.2 rounds to 0, and lags and leads both become the offsets -1, 0, 1.
  const Case cases[] = {
      {"noise inside", &random, 30, 110.0, 0.07},
      {"noisy periodic inside", &noisy_periodic, 30, 4000.0 / 37.0, 0.08},
      {"short window", &noisy_periodic, 4, 4000.0 / 37.0, 0.05},
      {"reads before the start", &random, 30, 90.0, 0.004},
      {"reads past the end: repeated ends", &noisy_periodic, 30, 150.0, 0.148, true},
      {"period beyond the band", &random, 30, 1.0, 0.075, true},
      {"period under a sample: lags equal leads", &random, 30, 20000.0, 0.075, true},
      {"constant: singular, solved by QR", &constant, 30, 100.0, 0.07, true},
      {"silence", &zeros, 30, 100.0, 0.07, true},
  };
  for (const Case& c : cases) {
    // Separate workspaces keep the combined function from finding values that the separate steps
    // left behind.
    Workspace fast(c.half), plain(c.half);
    bool usable = false;
    const double expected =
        PlainFrameAperiodicity(*c.band, c.f0, c.position, band_fs, delay, &plain.ws, &usable);
    // This confirms that the case takes the branch it was chosen for; otherwise one of the two
    // solvers could go untested unnoticed.
    EXPECT_EQ(usable, !c.singular) << c.name;
    const double got = MeasureFrameAperiodicity(c.band->data(), length, c.f0, c.position, band_fs,
                                                delay, &fast.ws);
    // Comparing bytes is stricter than ==, which takes +0 and -0 as equal, and it can also match
    // identical NaNs.
    EXPECT_EQ(std::memcmp(&got, &expected, sizeof got), 0)
        << c.name << ": " << got << " vs " << expected;
    for (int i = 0; i < PREDICTOR_COUNT; ++i)
      EXPECT_EQ(fast.ws.coefficients[i], plain.ws.coefficients[i]) << c.name << " " << i;
  }
}

TEST(MeasureBandAperiodicity, FrameValuesByKindOfSignal) {
  const double band_fs = 4000.0;
  const int length = 4000;
  const int frame_count = 150;
  std::vector<double> positions(frame_count);
  for (int j = 0; j < frame_count; ++j) positions[j] = j * 0.005;

  struct Case {
    const char* name;
    std::vector<double> band;
    double f0;
    double low;  // every voiced value lies in [low, high]
    double high;
  };
  std::vector<double> constant(length, 0.25);
  // Silence has no deviation in its target to divide by, so exactly the maximum is expected. A
  // constant other than zero also gives a singular matrix, but one column alone predicts it, so
  // its ratio must be near zero.
  const Case cases[] = {
      {"white noise", RandomSignal(length, 11), 100.0, 0.5, 1.5},
      {"periodic, whole period of 40 samples", PeriodicSignal(length, 40), 100.0, 0.0, 1e-6},
      {"digital silence", Zeros(length), 100.0, MAX_APERIODICITY, MAX_APERIODICITY},
      {"constant", constant, 100.0, 0.0, 1e-6},
  };
  for (const Case& c : cases) {
    std::vector<double> f0(frame_count, c.f0);
    for (int j = 0; j < frame_count; j += 7) f0[j] = 0.0;  // some unvoiced frames
    std::vector<std::vector<double>> rows(frame_count, std::vector<double>(3, -1.0));
    std::vector<double*> row_pointers(frame_count);
    for (int j = 0; j < frame_count; ++j) row_pointers[j] = rows[j].data();
    MeasureBandAperiodicity(c.band.data(), length, f0.data(), positions.data(), frame_count, 30, 1,
                            row_pointers.data(), band_fs, 20.5 / band_fs);
    // Frame 1 of the periodic case starts at sample 1, and its lags reach back to -40, where they
    // repeat the first sample. The leads one period ahead still predict it exactly, so the tight
    // limit holds at the edge too.
    for (int j = 0; j < frame_count; ++j) {
      const double v = rows[j][1];
      EXPECT_EQ(rows[j][0], -1.0);  // other columns untouched
      if (f0[j] == 0.0) {
        EXPECT_EQ(v, MAX_APERIODICITY) << c.name << " frame " << j;
      } else {
        EXPECT_TRUE(std::isfinite(v));
        EXPECT_GE(v, c.low) << c.name << " frame " << j;
        EXPECT_LE(v, c.high) << c.name << " frame " << j;
      }
    }
  }
}

TEST(MeasureBandAperiodicity, ShortBandAndExtremePeriodsStayFinite) {
  // A 5-sample band with windows far longer, and periods from under one sample
  // to far beyond the signal.
  const std::vector<double> band = {0.1, -0.3, 0.2, 0.05, -0.1};
  // At 2000 Hz these are periods of 2e12, 666.7, 0.4 and 0.002 samples, then an unvoiced frame.
  // The window has 61 samples, and position 0.1 lies at sample 200 of a band of five.
  const double f0[] = {1e-9, 3.0, 5000.0, 1e6, 0.0};
  const double positions[] = {0.0, 0.001, 0.002, 0.1, 0.0};
  std::vector<std::vector<double>> rows(5, std::vector<double>(1));
  std::vector<double*> row_pointers(5);
  for (int j = 0; j < 5; ++j) row_pointers[j] = rows[j].data();
  MeasureBandAperiodicity(band.data(), 5, f0, positions, 5, 30, 0, row_pointers.data(), 2000.0,
                          20.5 / 2000.0);
  for (int j = 0; j < 5; ++j) {
    EXPECT_TRUE(std::isfinite(rows[j][0])) << j;
    EXPECT_GE(rows[j][0], 0.0) << j;
  }
  EXPECT_EQ(rows[4][0], MAX_APERIODICITY);
}

}  // namespace
