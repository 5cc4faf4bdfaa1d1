#include "analysis/f0_estimation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "analysis/f0_estimation_steps.h"
#include "common/shared_helpers.h"
#include "support/test_signals.h"

namespace {

constexpr double PI = 3.14159265358979323846;

// --- Frame grid and band set-up ---

TEST(F0FrameCount, AgreesWithTheDriverFrameGrid) {
  struct Case {
    int length;
    int fs;
    int expected;
  };
  const Case cases[] = {{16080, 16000, 201}, {0, 16000, 1},  {1, 16000, 1},
                        {79, 16000, 1},      {80, 16000, 2}, {44100, 44100, 201}};
  for (const Case& c : cases) EXPECT_EQ(F0FrameCount(c.length, c.fs, 5.0), c.expected) << c.length;

  // The driver sizes the same arrays as trunc((input_length / fs) / 0.005) + 1.
  for (int fs : {4000, 8000, 11025, 16000, 22050, 44100, 48000, 96000, 192000}) {
    for (int length = 0; length < 200000; length += 37) {
      const int driver = static_cast<int>((length / static_cast<double>(fs)) / 0.005) + 1;
      ASSERT_EQ(F0FrameCount(length, fs, 5.0), driver) << fs << " " << length;
    }
  }
}

TEST(F0Bands, CountAndCentresFollowTheOctaveSpacing) {
  EXPECT_EQ(CountF0Bands(80.0, 640.0, 2.0), 8);
  EXPECT_EQ(CountF0Bands(80.0, 640.0, 1.0), 5);
  EXPECT_EQ(CountF0Bands(100.0, 150.0, 2.0), 3);

  const double expected[] = {80.0,  113.137085, 160.0, 226.274170,
                             320.0, 452.548340, 640.0, 905.096680};
  double centres[8];
  FillBandCentres(80.0, 2.0, 8, centres);
  for (int i = 0; i < 8; ++i) EXPECT_NEAR(centres[i], expected[i], 1e-6) << i;
}

TEST(ClampDecimationRatio, KeepsTheRatioBetweenOneAndTwelve) {
  const int cases[][2] = {{0, 1}, {-4, 1}, {1, 1}, {5, 5}, {12, 12}, {13, 12}, {20, 12}};
  for (const auto& c : cases) EXPECT_EQ(ClampDecimationRatio(c[0]), c[1]) << c[0];
}

TEST(EstimatorFftSize, LeavesRoomForTheLongestBandWindow) {
  struct Case {
    int decimated_length;
    double decimated_fs;
    int expected;
  };
  // 2 s at 16 kHz decimated by 12; one sample at 16 kHz; 1 s at 44.1 kHz undecimated.
  const Case cases[] = {{2667, 16000.0 / 12, 4096}, {1, 16000.0 / 12, 64}, {44101, 44100.0, 65536}};
  for (const Case& c : cases) {
    const int size = EstimatorFftSize(c.decimated_length, c.decimated_fs, 80.0);
    EXPECT_EQ(size, c.expected) << c.decimated_length;
    const int longest_window = 4 * static_cast<int>(c.decimated_fs / 80.0 * 0.5 + 0.5);
    EXPECT_LE(c.decimated_length + longest_window, size);
  }
}

// --- Low-cut filter and band window ---

// The filter as the text builds it in place; valid while the buffer holds
// more than 2 * tap_count - 2 values.
std::vector<double> LowCutInPlace(int taps, int size) {
  std::vector<double> b(size, 0.0);
  for (int i = 1; i <= taps; ++i) b[i - 1] = 0.5 - 0.5 * std::cos(2.0 * PI * i / (taps + 1));
  double s = 0.0;
  for (int i = 0; i < taps; ++i) s += b[i];
  for (int i = 0; i < taps; ++i) b[i] = -b[i] / s;
  const int h = (taps - 1) / 2;
  for (int i = 0; i < h; ++i) b[size - h + i] = b[i];
  for (int i = 0; i < taps; ++i) b[i] = b[i + h];
  b[0] = b[0] + 1.0;
  return b;
}

// The scan holds more than two windows only while all of them (two arrays of
// the transform size each) stay within 7 bytes per input sample.
TEST(BandWindowsInFlight, MoreThanTwoOnlyWithinTheMemoryBudget) {
  struct Case {
    int fft_size, input_length, windows;
  };
  const Case cases[] = {
      {1 << 18, 960000, 2},    // 60 s at 16 kHz, ratio 4: 4.4 bytes per sample each
      {1 << 22, 9600000, 2},   // 600 s at 16 kHz: 7 each, still two
      {1 << 18, 2646000, 4},   // 60 s at 44.1 kHz, ratio 11: 1.6 each
      {1 << 22, 28800000, 3},  // 600 s at 48 kHz, ratio 12: 2.33 each
      {1 << 22, 21 << 20, 2},  // 3.05 each: a third would pass the budget
      {1024, 1 << 30, 4},      // never more than four
  };
  for (const Case& c : cases) {
    const int windows = BandWindowsInFlight(c.fft_size, c.input_length);
    EXPECT_EQ(windows, c.windows) << c.fft_size << " " << c.input_length;
    if (windows > 2) {
      EXPECT_LE(windows * 2.0 * c.fft_size * sizeof(double), 7.0 * c.input_length);
    }
  }
}

TEST(MakeLowCutFilter, IsAZeroPhaseHighPassInCircularLayout) {
  struct Case {
    int taps;
    int size;
  };
  // Roomy buffers, a buffer shorter than twice the filter (one sample at
  // 16 kHz), and one shorter than the filter itself (taps wrap and add).
  const Case cases[] = {{5, 16}, {55, 4096}, {55, 64}, {641, 512}, {9, 8}};
  for (const Case& c : cases) {
    std::vector<double> buffer(c.size, 123.0);
    MakeLowCutFilter(c.taps, c.size, buffer.data());

    double sum = 0.0;
    for (double v : buffer) sum += v;
    EXPECT_NEAR(sum, 0.0, 1e-14) << c.taps << "/" << c.size;

    // The N-point DFT of a zero-phase filter in circular layout is real and
    // equals 1 - W(k) / W(0), with W the window's centred transform.
    std::vector<double> hann(c.taps);
    double hann_sum = 0.0;
    for (int i = 0; i < c.taps; ++i) {
      hann[i] = 0.5 - 0.5 * std::cos(2.0 * PI * (i + 1) / (c.taps + 1));
      hann_sum += hann[i];
    }
    const int half = (c.taps - 1) / 2;
    const int stride = c.size > 512 ? c.size / 256 : 1;
    for (int k = 0; k <= c.size / 2; k += stride) {
      long double re = 0.0L, im = 0.0L, expected = 1.0L;
      for (int j = 0; j < c.size; ++j) {
        const long double angle = 2.0L * PI * j * k / c.size;
        re += buffer[j] * std::cos(angle);
        im += buffer[j] * std::sin(angle);
      }
      for (int i = 0; i < c.taps; ++i)
        expected -= hann[i] / hann_sum * std::cos(2.0L * PI * (i - half) * k / c.size);
      ASSERT_NEAR(static_cast<double>(re), static_cast<double>(expected), 1e-13)
          << c.taps << "/" << c.size << " bin " << k;
      ASSERT_NEAR(static_cast<double>(im), 0.0, 1e-13) << c.taps << "/" << c.size << " bin " << k;
    }

    if (c.size > 2 * c.taps - 2) {
      const std::vector<double> literal = LowCutInPlace(c.taps, c.size);
      for (int i = 0; i < c.size; ++i) ASSERT_EQ(buffer[i], literal[i]) << c.taps << " index " << i;
    }
  }
}

TEST(FillNuttallWindow, IsSymmetricAndPeaksAtOneInTheMiddle) {
  for (int length : {1, 3, 4, 9, 36, 101, 244}) {
    std::vector<double> w(length);
    FillNuttallWindow(length, w.data());
    double peak = 0.0;
    for (int i = 0; i < length; ++i) {
      EXPECT_NEAR(w[i], w[length - 1 - i], 1e-15) << length << " index " << i;
      peak = std::max(peak, w[i]);
    }
    const int middle = (length - 1) / 2;
    EXPECT_EQ(w[middle], peak) << length;
    if (length % 2 == 1) {
      EXPECT_NEAR(w[middle], 1.0, 1e-15) << length;
    }
    if (length >= 36) {
      EXPECT_LT(w[0], 1e-3) << length;  // vanishes towards the ends
    }
  }
}

// --- Interval measures ---

TEST(MeasureCrossingIntervals, LocatesNegativeGoingCrossings) {
  struct Case {
    const char* name;
    std::vector<double> sequence;
    double fs;
    std::vector<double> times;
    std::vector<double> f0s;
  };
  const Case cases[] = {
      {"alternating", {1, -1, 1, -1, 1}, 1.0, {2.5}, {0.5}},
      {"alternating at 100 Hz", {1, -1, 1, -1, 1}, 100.0, {0.025}, {50.0}},
      // A zero after a positive sample is a crossing; the zeros after it are not.
      {"zero after positive", {1, 0, 0, 0, 1, 0, 1, -1}, 1.0, {4.0, 6.75}, {0.25, 1.0 / 1.5}},
      {"single crossing", {1, 1, -1, -1}, 1.0, {}, {}},
      {"positive-going only", {-1, 1, 1, 2}, 1.0, {}, {}},
      {"one sample", {1}, 1.0, {}, {}},
  };
  for (const Case& c : cases) {
    const int n = static_cast<int>(c.sequence.size());
    std::vector<double> times(n + 1, -7.0), f0s(n + 1, -7.0);
    const int count =
        MeasureCrossingIntervals(c.sequence.data(), n, c.fs, times.data(), f0s.data());
    ASSERT_EQ(count, static_cast<int>(c.times.size())) << c.name;
    // The interval arrays are sized by this count before they are filled.
    EXPECT_EQ(CountCrossingIntervals(c.sequence.data(), n), count) << c.name;
    for (int j = 0; j < count; ++j) {
      EXPECT_DOUBLE_EQ(times[j], c.times[j]) << c.name << " " << j;
      EXPECT_DOUBLE_EQ(f0s[j], c.f0s[j]) << c.name << " " << j;
    }
    EXPECT_EQ(times[count], -7.0) << c.name;  // nothing written past the count
    EXPECT_EQ(f0s[count], -7.0) << c.name;
  }
}

TEST(AdvanceIntervalSequence, MeasuresCrossingsPeaksAndDipsInOrder) {
  // A sampled cosine x[k] = cos(w k + phi), 50 Hz at 1000 Hz for 10 periods.
  const double fs = 1000.0, frequency = 50.0, phi = 0.3;
  const int n = 200;
  const double w = 2.0 * PI * frequency / fs;
  std::vector<double> v(n);
  for (int k = 0; k < n; ++k) v[k] = std::cos(w * k + phi);

  // Event phases of each measure, and where its positions sit relative to the
  // cosine's continuous sample index: crossings at index + 1 (samples count
  // from 1), peaks and dips of the forward difference half a sample earlier.
  struct Expected {
    double phase;  // of the cosine at each event
    double shift;  // event index in the measured sequence = cosine index - shift
  };
  const Expected expected[INTERVAL_MEASURE_COUNT] = {
      {PI / 2, 0.0}, {3 * PI / 2, 0.0}, {2 * PI, 0.5}, {PI, 0.5}};
  const double period = fs / frequency;
  std::vector<double> times(n), f0s(n);
  for (int m = 0; m < INTERVAL_MEASURE_COUNT; ++m) {
    const int sequence_length = AdvanceIntervalSequence(m, v.data(), n);
    ASSERT_EQ(sequence_length, (m < 2) ? n : n - 1) << "measure " << m;
    const int count =
        MeasureCrossingIntervals(v.data(), sequence_length, fs, times.data(), f0s.data());
    const double first = std::fmod(expected[m].phase - phi + 2 * PI, 2 * PI) / w;
    int events = 0;
    for (double k = first; k - expected[m].shift <= sequence_length - 1; k += period) ++events;
    ASSERT_EQ(count, events - 1) << "measure " << m;
    // Positions count samples from 1.
    const double first_time = (first - expected[m].shift + 1.0 + period / 2) / fs;
    for (int j = 0; j < count; ++j) {
      EXPECT_NEAR(f0s[j], frequency, 0.01) << "measure " << m << " " << j;
      EXPECT_NEAR(times[j], first_time + j / frequency, 0.05 / fs) << "measure " << m << " " << j;
    }
  }
}

TEST(InterpolateIntervalMeasures, CarriesEachMeasureOntoTheFrames) {
  // 50 Hz at 1000 Hz for 10 periods; the frames reach past the last interval
  // on both sides, where the measures are extrapolated.
  const double fs = 1000.0, frequency = 50.0;
  const int n = 200;
  std::vector<double> v(n);
  for (int k = 0; k < n; ++k) v[k] = std::cos(2.0 * PI * frequency / fs * k + 0.3);
  const int frame_count = 41;
  std::vector<double> times(frame_count);
  for (int i = 0; i < frame_count; ++i) times[i] = i * 0.005;
  std::vector<double> values(INTERVAL_MEASURE_COUNT * frame_count, -1.0);
  double* measures[INTERVAL_MEASURE_COUNT];
  for (int k = 0; k < INTERVAL_MEASURE_COUNT; ++k) measures[k] = values.data() + k * frame_count;
  ASSERT_TRUE(InterpolateIntervalMeasures(v.data(), n, fs, times.data(), frame_count, measures));
  for (int k = 0; k < INTERVAL_MEASURE_COUNT; ++k)
    for (int i = 0; i < frame_count; ++i)
      EXPECT_NEAR(measures[k][i], frequency, 0.02) << "measure " << k << " frame " << i;
}

TEST(InterpolateIntervalMeasures, NeedsThreeIntervalsOfEveryKind) {
  struct Case {
    std::vector<double> sequence;
    int short_measure;  // the one measure with fewer than three intervals; -1 for none
  };
  const Case cases[] = {
      {{-2, 2, -1, 1, -1, 2, -2, 2, 1, 2}, 0},   {{2, 1, 2, -1, 2, -2, 2, -1, 1, -1}, 1},
      {{2, -2, 1, -2, 2, -1, 2, -2, 1}, 2},      {{-1, 1, -1, 1, -1, 1, -2, 1, -2}, 3},
      {{1, -1, 1, -1, 1, -1, 1, -1, 1, -1}, -1},
  };
  for (const Case& c : cases) {
    const int n = static_cast<int>(c.sequence.size());
    // The fixture itself: walked as the band is, only the named measure falls short.
    std::vector<double> walk = c.sequence;
    for (int m = 0; m < INTERVAL_MEASURE_COUNT; ++m) {
      const int length = AdvanceIntervalSequence(m, walk.data(), n);
      EXPECT_EQ(CountCrossingIntervals(walk.data(), length) < 3, m == c.short_measure)
          << "case " << c.short_measure << " measure " << m;
    }

    // On the heap, and in a scratch of exactly n doubles: the alternating
    // sequence has the most intervals a length allows.
    for (bool with_scratch : {false, true}) {
      const double times[3] = {0.0, 2.0, 4.0};
      std::vector<double> values(INTERVAL_MEASURE_COUNT * 3, -1.0);
      double* measures[INTERVAL_MEASURE_COUNT];
      for (int k = 0; k < INTERVAL_MEASURE_COUNT; ++k) measures[k] = values.data() + k * 3;
      std::vector<double> v = c.sequence;
      std::vector<double> scratch(n, -1.0);
      const bool measured = InterpolateIntervalMeasures(v.data(), n, 1.0, times, 3, measures,
                                                        with_scratch ? scratch.data() : nullptr);
      EXPECT_EQ(measured, c.short_measure < 0) << "case " << c.short_measure;
      if (measured) {
        // Every interval of the alternating sequence is two samples long.
        for (double value : values) EXPECT_DOUBLE_EQ(value, 0.5) << with_scratch;
      }
    }
  }
}

TEST(MeasureIntervalsOnFrames, GivesTheInPlaceWalkBitForBit) {
  // A noisy tone long enough for many chunks of the crossing scan, a chunk
  // bound falling inside runs of crossings; the alternating sequence, whose
  // intervals fill the scratch one measure at a time; and sequences where one
  // measure falls short.
  const int long_length = 70001;
  std::vector<double> tone(long_length);
  uint64_t state = 12345;
  for (int k = 0; k < long_length; ++k) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    const double noise = static_cast<double>(state >> 11) / 9007199254740992.0 - 0.5;
    tone[k] = std::sin(2.0 * PI * 0.031 * k) + 0.4 * noise;
  }
  std::vector<double> alternating(40000);
  for (size_t k = 0; k < alternating.size(); ++k) alternating[k] = k % 2 == 0 ? 1.0 : -1.0;
  const std::vector<double> sequences[] = {
      tone, alternating, {-2, 2, -1, 1, -1, 2, -2, 2, 1, 2}, {2, -2, 1, -2, 2, -1, 2, -2, 1}};
  const double fs = 1000.0;
  for (const std::vector<double>& sequence : sequences) {
    const int n = static_cast<int>(sequence.size());
    const int frame_count = n / 5 + 1;
    std::vector<double> times(frame_count);
    for (int i = 0; i < frame_count; ++i) times[i] = i * 0.005;
    std::vector<double> walked = sequence;
    std::vector<double> expected(INTERVAL_MEASURE_COUNT * frame_count, -1.0);
    double* expected_rows[INTERVAL_MEASURE_COUNT];
    for (int k = 0; k < INTERVAL_MEASURE_COUNT; ++k)
      expected_rows[k] = expected.data() + k * frame_count;
    const bool expected_measured = InterpolateIntervalMeasures(walked.data(), n, fs, times.data(),
                                                               frame_count, expected_rows);
    for (int threads : {1, 3, 8}) {
      std::vector<double> values(INTERVAL_MEASURE_COUNT * frame_count, -1.0);
      double* rows[INTERVAL_MEASURE_COUNT];
      for (int k = 0; k < INTERVAL_MEASURE_COUNT; ++k) rows[k] = values.data() + k * frame_count;
      std::vector<double> scratch(n, -1.0);
      const bool measured = MeasureIntervalsOnFrames(sequence.data(), n, fs, times.data(),
                                                     frame_count, rows, scratch.data(), threads);
      ASSERT_EQ(measured, expected_measured) << n << " threads " << threads;
      if (measured)
        EXPECT_EQ(std::memcmp(values.data(), expected.data(), values.size() * sizeof(double)), 0)
            << n << " threads " << threads;
      else
        for (double value : values) ASSERT_EQ(value, -1.0) << "rows written on failure";
    }
  }
}

// --- Candidates and selection ---

// The band scan written plainly: every band on its own (its own band array,
// plan, measure rows and interval arrays), its candidates and scores, folded
// in band order.
void PlainScan(const TransformPlan& tables, const Complex* signal_spectrum, int decimated_length,
               double decimated_fs, const std::vector<double>& band_f0,
               const std::vector<double>& times, double f0_min, double f0_max,
               std::vector<std::vector<double>>* candidates, std::vector<double>* best_f0) {
  const int frame_count = static_cast<int>(times.size());
  const int band_count = static_cast<int>(band_f0.size());
  std::vector<double> best_score(frame_count), score(frame_count);
  candidates->assign(band_count, std::vector<double>(frame_count));
  best_f0->assign(frame_count, 0.0);
  for (int b = 0; b < band_count; ++b) {
    std::vector<double> band(tables.size + 2);
    TransformPlan plan =
        MakeRealToComplexPlanSharing(tables, band.data(), reinterpret_cast<Complex*>(band.data()));
    ExtractBandSignal(RoundHalfAway(decimated_fs / band_f0[b] * 0.5), plan, signal_spectrum,
                      decimated_length, band.data());
    DestroySharedPlan(&plan);
    std::vector<double> values(INTERVAL_MEASURE_COUNT * frame_count);
    double* measures[INTERVAL_MEASURE_COUNT];
    for (int k = 0; k < INTERVAL_MEASURE_COUNT; ++k) measures[k] = values.data() + k * frame_count;
    const bool measured = InterpolateIntervalMeasures(band.data(), decimated_length, decimated_fs,
                                                      times.data(), frame_count, measures);
    for (int i = 0; i < frame_count; ++i) {
      double candidate = 0.0, deviation = 100000.0;
      if (measured) {
        const double q[INTERVAL_MEASURE_COUNT] = {measures[0][i], measures[1][i], measures[2][i],
                                                  measures[3][i]};
        CombineIntervalMeasures(q, band_f0[b], f0_min, f0_max, &candidate, &deviation);
      }
      (*candidates)[b][i] = candidate;
      score[i] = deviation / (candidate + 1e-12);
    }
    FoldBandIntoPick((*candidates)[b].data(), score.data(), b, frame_count, best_f0->data(),
                     best_score.data());
  }
}

TEST(ScanBands, GivesThePlainScanBitForBit) {
  // Rates where windows hold one band each and where several bands share
  // one (up to zero-length windows at 8 kHz), on a speech-like signal with
  // noise stretches, on one to four workers (the band spectrum on two). The transforms usually
  // leave room past the signal for two more frame rows; 97848 samples at 16 kHz and ratio 12 fill
  // 8155 + 36 of 8192 points and leave none.
  struct Case {
    int fs;
    int ratio;
    int length;
  };
  const Case cases[] = {
      {16000, 12, 48000},  {8000, 12, 24000},  {16000, 4, 48000},
      {44100, 12, 132300}, {16000, 12, 97848},
      // Transforms long enough to be cut into ranges, and band signals
      // scanned for crossings in several chunks.
      {16000, 12, 480000},
  };
  for (const Case& c : cases) {
    const std::vector<double> x =
        test_signals::MakeSpeechLike(c.fs, static_cast<double>(c.length) / c.fs);
    const int length = static_cast<int>(x.size());
    ASSERT_NEAR(length, c.length, 1);
    const double f0_min = 80.0, f0_max = 640.0;
    std::vector<double> band_f0(CountF0Bands(f0_min, f0_max, 2.0));
    FillBandCentres(f0_min, 2.0, static_cast<int>(band_f0.size()), band_f0.data());
    const double decimated_fs = static_cast<double>(c.fs) / c.ratio;
    const int decimated_length = length / c.ratio + 1;
    const int n = EstimatorFftSize(decimated_length, decimated_fs, band_f0[0]);
    std::unique_ptr<Complex[]> spectrum(new Complex[n / 2 + 1]);
    TransformPlan tables = PrepareBandSpectrum(x.data(), length, decimated_length, n, c.ratio,
                                               spectrum.get(), decimated_fs);
    for (int threads : {2, 8}) {
      // The filter's spectrum made beside the decimation, the rest in ranges.
      std::unique_ptr<Complex[]> beside(new Complex[n / 2 + 1]);
      TransformPlan other = PrepareBandSpectrum(x.data(), length, decimated_length, n, c.ratio,
                                                beside.get(), decimated_fs, threads);
      EXPECT_EQ(std::memcmp(beside.get(), spectrum.get(), (n / 2 + 1) * sizeof(Complex)), 0)
          << c.fs << "/" << c.ratio << " threads " << threads;
      DestroyTransformPlan(&other);
    }
    std::vector<double> times(F0FrameCount(length, c.fs, 5.0));
    for (size_t i = 0; i < times.size(); ++i) times[i] = i * 5.0 / 1000.0;
    const int frame_count = static_cast<int>(times.size());

    std::vector<std::vector<double>> plain_candidates;
    std::vector<double> plain_best;
    PlainScan(tables, spectrum.get(), decimated_length, decimated_fs, band_f0, times, f0_min,
              f0_max, &plain_candidates, &plain_best);
    int voiced = 0;
    for (double f : plain_best) voiced += f > 0.0;
    EXPECT_GT(voiced, frame_count / 4) << c.fs;  // the rows carry real candidates

    // Rounds of two windows on one and two workers, and of three and four
    // windows, as a minute of input at 16 kHz and longer ones at high rates take them.
    // Eight threads share the transforms and scans of two or four windows.
    const std::pair<int, int> schedules[] = {{1, 2}, {2, 2}, {3, 3}, {4, 4}, {8, 2}, {8, 4}};
    for (const auto& [threads, in_flight] : schedules) {
      std::vector<double> rows(band_f0.size() * frame_count, -1.0), best(frame_count, -1.0);
      std::vector<double*> candidates(band_f0.size());
      for (size_t b = 0; b < band_f0.size(); ++b) candidates[b] = rows.data() + b * frame_count;
      ScanBands(tables, spectrum.get(), decimated_length, decimated_fs, band_f0.data(),
                static_cast<int>(band_f0.size()), times.data(), frame_count, f0_min, f0_max,
                candidates.data(), best.data(), threads, in_flight);
      for (size_t b = 0; b < band_f0.size(); ++b)
        EXPECT_EQ(
            std::memcmp(candidates[b], plain_candidates[b].data(), frame_count * sizeof(double)), 0)
            << c.fs << "/" << c.ratio << " band " << b << " threads " << threads << " windows "
            << in_flight;
      EXPECT_EQ(std::memcmp(best.data(), plain_best.data(), frame_count * sizeof(double)), 0)
          << c.fs << "/" << c.ratio << " threads " << threads << " windows " << in_flight;
    }
    DestroyTransformPlan(&tables);
  }
}

TEST(CombineIntervalMeasures, AcceptsMeansWithinOneOctaveBelowTheCentre) {
  struct Case {
    double q[4];
    double centre;
    double candidate;  // 0 when rejected
  };
  const Case cases[] = {
      {{100, 100, 100, 100}, 160.0, 100.0},
      {{98, 102, 99, 101}, 160.0, 100.0},
      {{160, 160, 160, 160}, 160.0, 160.0},        // at the centre
      {{160, 160, 160, 160.001}, 160.0, 0.0},      // above it
      {{80, 80, 80, 80}, 160.0, 80.0},             // half the centre and f0_min
      {{79.99, 79.99, 79.99, 79.99}, 160.0, 0.0},  // below both
      {{60, 60, 60, 60}, 113.137085, 0.0},         // below f0_min
      {{700, 700, 700, 700}, 905.096680, 0.0},     // the top band above f0_max
      {{450, 450, 450, 450}, 905.096680, 0.0},     // below half its centre
      {{500, 500, 500, 500}, 905.096680, 500.0},
  };
  for (const Case& c : cases) {
    double candidate = -1.0, deviation = -1.0;
    CombineIntervalMeasures(c.q, c.centre, 80.0, 640.0, &candidate, &deviation);
    EXPECT_DOUBLE_EQ(candidate, c.candidate) << c.q[0] << " in " << c.centre;
    if (c.candidate == 0.0) {
      EXPECT_EQ(deviation, 100000.0);
    } else {
      double squares = 0.0;
      for (double q : c.q) squares += (q - c.candidate) * (q - c.candidate);
      EXPECT_NEAR(deviation, std::sqrt(squares / 3.0), 1e-12) << c.q[0];
    }
  }
}

TEST(FoldBandIntoPick, TakesTheSmallestScoreAndKeepsTheLowerBandOnTies) {
  // Three bands, four frames, folded in ascending order.
  const double candidate_rows[3][4] = {{100, 100, 0, 100}, {150, 150, 0, 150}, {300, 300, 0, 300}};
  const double score_rows[3][4] = {
      {0.5, 0.2, 1e17, 0.1}, {0.5, 0.3, 1e17, 0.1}, {0.4, 0.2, 1e17, 0.05}};
  const double expected[4] = {300, 100, 0, 300};
  double best[4] = {-1, -1, -1, -1}, best_score[4] = {-1, -1, -1, -1};
  for (int b = 0; b < 3; ++b)
    FoldBandIntoPick(candidate_rows[b], score_rows[b], b, 4, best, best_score);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(best[i], expected[i]) << i;

  // Band 0 starts the pick whatever was there; an equal score keeps it.
  const double tie_scores[2][1] = {{0.3}, {0.3}};
  const double tie_candidates[2][1] = {{200}, {120}};
  best_score[0] = 0.0;
  for (int b = 0; b < 2; ++b)
    FoldBandIntoPick(tie_candidates[b], tie_scores[b], b, 1, best, best_score);
  EXPECT_EQ(best[0], 200.0);
}

// --- Contour cleaning ---

TEST(GuardFrames, CoversOneLowestPeriodEachSide) {
  const double cases[][3] = {{5.0, 80.0, 7}, {5.0, 71.0, 7}, {10.0, 80.0, 3}, {1.0, 80.0, 27}};
  for (const auto& c : cases) EXPECT_EQ(GuardFrames(c[0], c[1]), c[2]) << c[0] << " " << c[1];
}

TEST(SuppressJumps, ClearsTheGuardFramesAndTheFirstVoicedFrame) {
  std::vector<double> best(30, 100.0), step1(30, -1.0);
  SuppressJumps(best.data(), 30, 7, 0.1, step1.data());
  for (int i = 0; i < 30; ++i) EXPECT_EQ(step1[i], (i >= 8 && i < 23) ? 100.0 : 0.0) << i;
}

TEST(SuppressJumps, RejectsARelativeChangeOfExactlyTheTolerance) {
  struct Case {
    double previous;
    double current;
    bool kept;
  };
  // Values large enough that adding 1e-12 leaves them unchanged, so the
  // relative change is exactly 0.25.
  const Case cases[] = {
      {24576.0, 32768.0, false}, {24577.0, 32768.0, true}, {40960.0, 32768.0, false},
      {40959.0, 32768.0, true},  {32768.0, 32768.0, true}, {0.0, 32768.0, false},
  };
  for (const Case& c : cases) {
    const double best[4] = {0.0, c.previous, c.current, 0.0};
    double step1[4];
    SuppressJumps(best, 4, 1, 0.25, step1);
    EXPECT_EQ(step1[2], c.kept ? c.current : 0.0) << c.previous << " -> " << c.current;
  }
}

TEST(ErodeVoicedRuns, ShrinksRunsByThreeFramesAtEachEnd) {
  struct Case {
    int run_start;
    int run_length;
    int kept_start;  // first surviving frame
    int kept_length;
  };
  const Case cases[] = {{10, 6, 0, 0}, {10, 7, 13, 1}, {10, 12, 13, 6}};
  for (const Case& c : cases) {
    std::vector<double> step1(40, 0.0), step2(40, -1.0);
    for (int i = c.run_start; i < c.run_start + c.run_length; ++i) step1[i] = 120.0;
    ErodeVoicedRuns(step1.data(), 40, 7, step2.data());
    for (int i = 0; i < 40; ++i) {
      const bool kept = i >= c.kept_start && i < c.kept_start + c.kept_length;
      EXPECT_EQ(step2[i], kept ? 120.0 : 0.0) << "run of " << c.run_length << " frame " << i;
    }
  }
}

TEST(FindVoicedRunEdges, ListsStartsAndEndsInOrder) {
  const double contour[] = {0, 5, 5, 0, 0, 7, 0, 8, 8, 8, 0};
  int starts[11], ends[11], start_count = -1, end_count = -1;
  FindVoicedRunEdges(contour, 11, starts, &start_count, ends, &end_count);
  ASSERT_EQ(start_count, 3);
  ASSERT_EQ(end_count, 3);
  const int expected_starts[] = {1, 5, 7}, expected_ends[] = {2, 5, 9};
  for (int r = 0; r < 3; ++r) {
    EXPECT_EQ(starts[r], expected_starts[r]);
    EXPECT_EQ(ends[r], expected_ends[r]);
  }
}

// band_count rows of candidates over frame_count frames, all set to `value`.
struct CandidateGrid {
  std::vector<std::vector<double>> rows;
  std::vector<const double*> pointers;
  CandidateGrid(int band_count, int frame_count, double value)
      : rows(band_count, std::vector<double>(frame_count, value)) {}
  const double* const* get() {
    pointers.clear();
    for (auto& r : rows) pointers.push_back(r.data());
    return pointers.data();
  }
};

TEST(ExtendRuns, AcceptADeviationOfExactlyTheTolerance) {
  struct Case {
    double candidate;
    bool accepted;
  };
  // Prediction 100 and tolerance 0.25: 75 and 125 lie exactly on the bound.
  const Case cases[] = {
      {75.0, true}, {74.99, false}, {125.0, true}, {125.01, false}, {100.0, true}};
  for (const Case& c : cases) {
    CandidateGrid grid(1, 5, 0.0);
    grid.rows[0][3] = c.candidate;
    std::vector<double> contour = {0, 100, 100, 0, 0};
    const int ends[] = {2};
    ExtendRunsForward(grid.get(), 1, ends, 1, 5, 0.25, contour.data());
    EXPECT_EQ(contour[3], c.accepted ? c.candidate : 0.0) << "forward " << c.candidate;

    CandidateGrid back(1, 6, 0.0);
    back.rows[0][2] = c.candidate;
    std::vector<double> reversed = {0, 0, 0, 100, 100, 0};
    const int starts[] = {3};
    ExtendRunsBackward(back.get(), 1, starts, 1, 6, 0.25, reversed.data());
    EXPECT_EQ(reversed[2], c.accepted ? c.candidate : 0.0) << "backward " << c.candidate;
  }
}

TEST(ExtendRuns, TakeTheClosestCandidateAndTheLowerBandOnTies) {
  // Bands: 110, 90 (as far from the prediction 100 as 110) and 0.
  CandidateGrid grid(3, 5, 0.0);
  grid.rows[0][3] = 110.0;
  grid.rows[1][3] = 90.0;
  std::vector<double> contour = {0, 100, 100, 0, 0};
  const int ends[] = {2};
  ExtendRunsForward(grid.get(), 3, ends, 1, 5, 0.2, contour.data());
  EXPECT_EQ(contour[3], 110.0);

  grid.rows[1][3] = 95.0;  // now strictly closer
  contour = {0, 100, 100, 0, 0};
  ExtendRunsForward(grid.get(), 3, ends, 1, 5, 0.2, contour.data());
  EXPECT_EQ(contour[3], 95.0);
}

TEST(ExtendRuns, ForwardRunsThroughTheGapIntoTheNextRun) {
  CandidateGrid grid(1, 9, 100.0);
  std::vector<double> contour = {0, 100, 100, 0, 0, 200, 200, 0, 0};
  const int ends[] = {2, 6};
  ExtendRunsForward(grid.get(), 1, ends, 2, 9, 0.1, contour.data());
  for (int i = 1; i < 9; ++i) EXPECT_EQ(contour[i], 100.0) << i;
}

TEST(ExtendRuns, BackwardNeverFillsFrameZero) {
  CandidateGrid grid(1, 8, 100.0);
  std::vector<double> contour = {0, 0, 0, 0, 100, 100, 0, 0};
  const int starts[] = {4};
  ExtendRunsBackward(grid.get(), 1, starts, 1, 8, 0.1, contour.data());
  const double expected[] = {0, 100, 100, 100, 100, 100, 0, 0};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(contour[i], expected[i]) << i;
}

TEST(CleanF0Contour, RemovesShortRunsAndExtendsLongOnes) {
  struct Case {
    const char* name;
    int first;  // voiced frames of best_f0 (and of the only band's candidates)
    int last;
    int kept_first;  // voiced frames of the result
    int kept_last;
  };
  const int frame_count = 40;
  const Case cases[] = {
      // Seven frames: the first is dropped as a jump, six vanish in the erosion.
      {"seven frames", 12, 18, -1, -2},
      // Eight frames leave one, which cannot extend (its prediction is 1.5 F0).
      {"eight frames", 12, 19, 16, 16},
      {"nine frames", 12, 20, 12, 20},
      // Everything voiced: extensions refill the guard frames, frame 0 excepted.
      {"whole signal", 0, frame_count - 1, 1, frame_count - 1},
  };
  for (const Case& c : cases) {
    CandidateGrid grid(1, frame_count, 0.0);
    std::vector<double> best(frame_count, 0.0), f0(frame_count, -1.0);
    for (int i = c.first; i <= c.last; ++i) best[i] = grid.rows[0][i] = 100.0;
    CleanF0Contour(1, grid.get(), best.data(), frame_count, f0.data(), 5.0, 80.0);
    for (int i = 0; i < frame_count; ++i) {
      const bool voiced = i >= c.kept_first && i <= c.kept_last;
      EXPECT_EQ(f0[i], voiced ? 100.0 : 0.0) << c.name << " frame " << i;
    }
  }
}

}  // namespace
