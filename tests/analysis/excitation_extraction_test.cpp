#include "analysis/excitation_extraction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "analysis/analysis_pulses.h"
#include "common/shared_helpers.h"
#include "support/excitation_fixtures.h"
#include "support/test_signals.h"

namespace {

using excitation_fixtures::Bin;
using excitation_fixtures::DirectDft;
using excitation_fixtures::Matrix;
using excitation_fixtures::WindowedSegment;

// Nearest pulse by the plain rule: scan all, keep the first strictly smaller distance.
int LinearNearestPulseSample(const std::vector<double>& pulses, int fs, double t) {
  if (pulses.empty()) return 0;
  int best = 0;
  double best_distance = 100000.0;
  for (size_t i = 0; i < pulses.size(); ++i) {
    const double d = std::fabs(pulses[i] - t);
    if (d < best_distance) {
      best = static_cast<int>(i);
      best_distance = d;
    }
  }
  return RoundHalfAway(pulses[best] * fs);
}

TEST(NearestPulseSample, TiesKeepTheEarlierPulse) {
  struct Case {
    std::vector<double> pulses;  // s
    double time;                 // s
    int expected;                // sample at 16 kHz
  };
  const Case cases[] = {
      {{0.25, 0.75}, 0.5, 4000},         // exactly halfway
      {{0.25, 0.5, 0.75}, 0.375, 4000},  // halfway between the first two
      {{0.125, 0.25, 0.75}, 0.5, 4000},  // halfway, later pair
      {{0.25, 0.75}, 0.5000001, 12000},  // just past halfway
      {{0.25, 0.75}, 0.0, 4000},         // before every pulse
      {{0.25, 0.75}, 3.0, 12000},        // after every pulse
      {{0.5}, 0.5, 8000},                // on the pulse
      {{}, 0.3, 0},                      // no pulses: sample 0
      {{1.0, 2.0}, 300000.0, 16000},     // every distance at or past the start distance
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NearestPulseSample(static_cast<int>(c.pulses.size()), 16000, c.time, c.pulses.data()),
              c.expected)
        << testing::PrintToString(c.pulses) << " at " << c.time;
  }
}

TEST(NearestPulseSample, BisectionAgreesWithTheLinearScan) {
  // Pulse trains like the analysis makes (i / fs, ascending) and frame times on
  // the 5 ms grid, including times exactly on and halfway between pulses.
  std::mt19937 generator(7);
  for (int fs : {4000, 16000, 44100}) {
    std::vector<double> pulses;
    int sample = 3;
    std::uniform_int_distribution<int> step(1, fs / 60);
    while (sample < fs * 2) {
      pulses.push_back(static_cast<double>(sample) / fs);
      sample += step(generator);
    }
    std::vector<double> times;
    for (int i = 0; i < 420; ++i) times.push_back(i * 0.005);
    for (size_t i = 1; i < pulses.size(); ++i) {
      times.push_back(pulses[i]);
      times.push_back(0.5 * (pulses[i - 1] + pulses[i]));
    }
    for (double t : times) {
      ASSERT_EQ(NearestPulseSample(static_cast<int>(pulses.size()), fs, t, pulses.data()),
                LinearNearestPulseSample(pulses, fs, t))
          << fs << " Hz at " << t;
    }
  }
}

// The row unpacked to complex bins 0..N/2 (the imaginary parts of 0 and N/2 are 0).
std::vector<Bin> UnpackRow(const std::vector<double>& row, int n) {
  std::vector<Bin> bins(n / 2 + 1);
  bins[0] = {row[0], 0.0L};
  for (int k = 1; k < n / 2; ++k) bins[k] = {row[2 * k - 1], row[2 * k]};
  bins[n / 2] = {row[n - 1], 0.0L};
  return bins;
}

void ExpectRowMatches(const std::vector<double>& row, const std::vector<double>& segment, int n,
                      const std::string& label) {
  const std::vector<Bin> expected = DirectDft(segment, n);
  const std::vector<Bin> got = UnpackRow(row, n);
  long double scale = 1e-30L;
  for (const Bin& b : expected) scale = std::max(scale, std::hypot(b.re, b.im));
  for (int k = 0; k <= n / 2; ++k) {
    ASSERT_NEAR(static_cast<double>(got[k].re), static_cast<double>(expected[k].re),
                1e-12 * static_cast<double>(scale))
        << label << " bin " << k;
    ASSERT_NEAR(static_cast<double>(got[k].im), static_cast<double>(expected[k].im),
                1e-12 * static_cast<double>(scale))
        << label << " bin " << k;
  }
}

TEST(ExtractExcitation, UnitEnvelopeLeavesTheWindowedSegmentSpectrum) {
  // With an envelope of 1.0 the minimum-phase spectrum is 1, so each row is the
  // spectrum of the two-period Hann-windowed segment around the nearest pulse.
  struct Case {
    const char* name;
    int fs;
    double f0;          // Hz, on every frame
    int expected_w;     // segment length
    int expected_half;  // samples before the centre
  };
  const Case cases[] = {
      {"unvoiced at 16 kHz uses 150 Hz", 16000, 0.0, 213, 107},
      {"100 Hz at 16 kHz", 16000, 100.0, 320, 160},
      {"F0 at the 71 Hz floor uses 150 Hz", 16000, 71.0, 213, 107},
      {"220 Hz at 44.1 kHz", 44100, 220.0, 401, 200},
      {"unvoiced at 4 kHz", 4000, 0.0, 53, 27},
  };
  for (const Case& c : cases) {
    const int length = c.fs / 10;
    const std::vector<double> x = test_signals::MakeWhiteNoise(length, 0.1, 3);
    const int frame_count = static_cast<int>((static_cast<double>(length) / c.fs) / 0.005) + 1;
    std::vector<double> times(frame_count), f0(frame_count, c.f0);
    for (int i = 0; i < frame_count; ++i) times[i] = i * 5.0 / 1000.0;
    const int n = FftSizeForSpectrum(c.fs);
    Matrix spectrogram(frame_count, n / 2 + 1, 1.0);
    Matrix excitation(frame_count, n + 1, 0.0);
    std::vector<int> segment_half(frame_count, -1);
    ExtractExcitation(x.data(), length, c.fs, times.data(), f0.data(), frame_count,
                      spectrogram.cdata(), n, excitation.data(), segment_half.data());
    EXPECT_EQ(segment_half, std::vector<int>(frame_count, c.expected_half)) << c.name;

    std::vector<double> pulses(length);
    const int pulse_count = FindAnalysisPulses(x.data(), length, c.fs, f0.data(), frame_count,
                                               times.data(), pulses.data(), 0.005);
    for (int i : {0, 1, frame_count / 2, frame_count - 1}) {
      const int centre = NearestPulseSample(pulse_count, c.fs, i * 0.005, pulses.data());
      const std::vector<double> segment = WindowedSegment(x, centre, c.expected_w, c.expected_half);
      ExpectRowMatches(excitation.rows[i], segment, n,
                       std::string(c.name) + " frame " + std::to_string(i));
    }
  }
}

TEST(ExtractExcitation, ReportsEachFramesSegmentHalfAndLeavesRowsUnchanged) {
  // A contour that crosses the 71 Hz floor: each frame reports its own half, and
  // asking for the halves leaves the rows bit for bit as they were.
  constexpr int FS = 16000;
  const std::vector<double> f0 = {0.0, 60.0, 71.0, 71.5, 130.0, 400.0, 1e300};
  const std::vector<int> expected_half = {107, 107, 107, 224, 123, 40, 0};
  const int frame_count = static_cast<int>(f0.size());
  const int length = 560;
  const std::vector<double> x = test_signals::MakeWhiteNoise(length, 0.1, 4);
  std::vector<double> times(frame_count);
  for (int i = 0; i < frame_count; ++i) times[i] = i * 5.0 / 1000.0;
  const int n = FftSizeForSpectrum(FS);
  Matrix spectrogram(frame_count, n / 2 + 1, 0.5);
  Matrix plain(frame_count, n + 1, 0.0), reporting(frame_count, n + 1, 0.0);
  ExtractExcitation(x.data(), length, FS, times.data(), f0.data(), frame_count, spectrogram.cdata(),
                    n, plain.data());
  std::vector<int> segment_half(frame_count, -1);
  ExtractExcitation(x.data(), length, FS, times.data(), f0.data(), frame_count, spectrogram.cdata(),
                    n, reporting.data(), segment_half.data());
  EXPECT_EQ(segment_half, expected_half);
  EXPECT_EQ(reporting.rows, plain.rows);
  for (int i = 0; i < frame_count; ++i) {
    EXPECT_EQ(ExcitationSegmentHalf(FS, f0[i]), expected_half[i]) << "frame " << i;
  }
}

TEST(ExtractExcitationRows, BlocksGiveTheRowsOfTheWholeCall) {
  // A vowel whose F0 falls, a stretch of noise, a vowel again: voiced and
  // unvoiced runs, and an envelope that differs from frame to frame.
  constexpr int FS = 16000;
  std::vector<double> x = test_signals::MakeHarmonicVowel(FS, 0.2, 180.0, 140.0);
  const std::vector<double> noise = test_signals::MakeWhiteNoise(FS / 10, 0.05, 8);
  const std::vector<double> tail = test_signals::MakeHarmonicVowel(FS, 0.15, 210.0, 210.0);
  x.insert(x.end(), noise.begin(), noise.end());
  x.insert(x.end(), tail.begin(), tail.end());
  const int length = static_cast<int>(x.size());
  const int frame_count = static_cast<int>((static_cast<double>(length) / FS) / 0.005) + 1;
  std::vector<double> times(frame_count), f0(frame_count);
  for (int i = 0; i < frame_count; ++i) {
    times[i] = i * 5.0 / 1000.0;
    f0[i] = i < 40 ? 180.0 - i : (i < 60 ? 0.0 : 210.0);
  }
  const int n = FftSizeForSpectrum(FS);
  Matrix spectrogram(frame_count, n / 2 + 1, 0.0);
  for (int i = 0; i < frame_count; ++i) {
    for (int k = 0; k <= n / 2; ++k)
      spectrogram.rows[i][k] = 1e-3 * (1.5 + std::sin(0.02 * k + 0.3 * i));
  }
  // The last entry of a row is never written: both sides keep the fill there.
  constexpr double UNWRITTEN = -1.0;
  Matrix whole(frame_count, n + 1, UNWRITTEN);
  std::vector<int> whole_half(frame_count, -1);
  ExtractExcitation(x.data(), length, FS, times.data(), f0.data(), frame_count, spectrogram.cdata(),
                    n, whole.data(), whole_half.data());

  const std::vector<double> pulses =
      FindExcitationPulses(x.data(), length, FS, times.data(), f0.data(), frame_count);
  ASSERT_GT(pulses.size(), 40u);
  const double interval = ExcitationFrameInterval(times.data(), frame_count);
  struct Split {
    const char* name;
    std::vector<int> lengths;  // block lengths, repeated; the last block is cut short
    int threads;
  };
  const Split splits[] = {
      {"single frames", {1}, 1},
      {"uneven blocks, an empty one among them", {3, 17, 0, 1, 40, 6}, 1},
      {"blocks of 32, the last one partial", {32}, 1},
      {"blocks of 45 on three workers", {45}, 3},
      {"one block of every frame", {frame_count}, 1},
  };
  for (const Split& split : splits) {
    Matrix rows(frame_count, n + 1, UNWRITTEN);
    std::vector<int> half(frame_count, -1);
    int first = 0;
    for (size_t b = 0; first < frame_count; ++b) {
      const int count = std::min(split.lengths[b % split.lengths.size()], frame_count - first);
      ExtractExcitationRows(x.data(), length, FS, pulses.data(), static_cast<int>(pulses.size()),
                            interval, first, count, f0.data() + first, spectrogram.cdata() + first,
                            n, rows.data() + first, half.data() + first, split.threads);
      first += count;
    }
    int differing = -1;
    for (int i = 0; i < frame_count && differing < 0; ++i) {
      if (rows.rows[i] != whole.rows[i]) differing = i;
    }
    EXPECT_EQ(differing, -1) << split.name << ": the first frame whose row differs";
    EXPECT_EQ(half, whole_half) << split.name;
  }
}

// One frame's row written plainly (n entries; the last of a stored row is
// never written): the minimum-phase spectrum of the negated log envelope on a
// workspace of its own, the Hann segment round the nearest pulse with its
// indices clamped to the signal, zero-padded to n, its transform, and the
// product of the two, bin by bin. The logarithms are the stage's VectorLog,
// or with library_log the maths library's.
std::vector<double> PlainRow(const std::vector<double>& x, int fs,
                             const std::vector<double>& pulses, double frame_time, double f0,
                             const double* envelope, int n, bool library_log = false) {
  MinPhaseWorkspace min_phase;
  RealToComplexFft forward;
  SetUpMinPhaseWorkspace(n, &min_phase);
  SetUpRealToComplexFft(n, &forward);
  if (library_log) {
    for (int k = 0; k <= n / 2; ++k) min_phase.log_amplitude[k] = -(0.5 * std::log(envelope[k]));
  } else {
    excitation_fixtures::StageHalfLogs(envelope, n, -1.0, min_phase.log_amplitude);
  }
  ComputeMinimumPhaseSpectrum(&min_phase);
  const double period = fs / (f0 > 71.0 ? f0 : 150.0);
  const int segment_length = RoundHalfAway(period * 2.0);
  const int first = LinearNearestPulseSample(pulses, fs, frame_time) - RoundHalfAway(period);
  const int last_sample = static_cast<int>(x.size()) - 1;
  for (int i = 0; i < n; ++i) forward.time_signal[i] = 0.0;
  for (int i = 0; i < segment_length; ++i) {
    const double weight =
        0.5 - 0.5 * std::cos(((i + 1.0) * 2.0 * 3.141592653589793) / (segment_length + 1.0));
    forward.time_signal[i] = weight * x[std::clamp(first + i, 0, last_sample)];
  }
  ExecuteTransformPlan(forward.plan);
  std::vector<double> row(n);
  const Complex* s = forward.half_spectrum;
  const Complex* m = min_phase.min_phase;
  row[0] = s[0].re * m[0].re;
  for (int k = 1; k < n / 2; ++k) {
    row[2 * k - 1] = s[k].re * m[k].re - s[k].im * m[k].im;
    row[2 * k] = s[k].re * m[k].im + s[k].im * m[k].re;
  }
  row[n - 1] = s[n / 2].re * m[n / 2].re;
  ReleaseMinPhaseWorkspace(&min_phase);
  ReleaseRealToComplexFft(&forward);
  return row;
}

TEST(ExtractExcitationRows, SharedWindowsGiveThePlainPerFrameRows) {
  // Frames whose segment lengths change from frame to frame (so a segment
  // follows a longer one on the same worker), repeat out of order, include
  // the unvoiced length and reach past both ends of the signal: every row
  // equals the plain row, and the frame cut with its window formed on the
  // spot or handed over.
  constexpr int FS = 16000;
  const std::vector<double> x = test_signals::MakeHarmonicVowel(FS, 0.07, 170.0, 120.0);
  const int length = static_cast<int>(x.size());
  const std::vector<double> f0 = {0.0,   171.3, 150.0, 0.0,   171.3, 123.9, 80.2,
                                  150.0, 72.0,  0.0,   640.0, 123.9, 1e300, 72.5};
  const int frame_count = static_cast<int>(f0.size());
  std::vector<double> times(frame_count);
  for (int i = 0; i < frame_count; ++i) times[i] = i * 5.0 / 1000.0;
  const int n = FftSizeForSpectrum(FS);
  Matrix spectrogram(frame_count, n / 2 + 1, 0.0);
  for (int i = 0; i < frame_count; ++i) {
    for (int k = 0; k <= n / 2; ++k)
      spectrogram.rows[i][k] = 1e-2 * (1.2 + std::cos(0.03 * k + 0.7 * i));
  }
  Matrix rows(frame_count, n + 1, 0.0);
  ExtractExcitation(x.data(), length, FS, times.data(), f0.data(), frame_count, spectrogram.cdata(),
                    n, rows.data(), nullptr, 2);

  const std::vector<double> pulses =
      FindExcitationPulses(x.data(), length, FS, times.data(), f0.data(), frame_count);
  RealToComplexFft forward_fft;
  MinPhaseWorkspace min_phase;
  SetUpRealToComplexFft(n, &forward_fft);
  SetUpMinPhaseWorkspace(n, &min_phase);
  int clamped_at_start = 0, clamped_at_end = 0;
  for (int i = 0; i < frame_count; ++i) {
    const double period = ExcitationPeriodSamples(FS, f0[i]);
    const int segment_length = RoundHalfAway(period * 2.0);
    const int first = LinearNearestPulseSample(pulses, FS, times[i]) - RoundHalfAway(period);
    if (first < 0) ++clamped_at_start;
    if (first + segment_length > length) ++clamped_at_end;
    std::vector<double> plain =
        PlainRow(x, FS, pulses, times[i], f0[i], spectrogram.rows[i].data(), n);
    plain.push_back(rows.rows[i][n]);  // never written
    EXPECT_EQ(plain, rows.rows[i]) << "frame " << i << ": the plain row";
    // With the maths library's logarithms the row moves at rounding level only.
    const std::vector<double> library =
        PlainRow(x, FS, pulses, times[i], f0[i], spectrogram.rows[i].data(), n, true);
    double peak = 0.0, deviation = 0.0;
    for (int k = 0; k < n; ++k) {
      peak = std::max(peak, std::fabs(library[k]));
      deviation = std::max(deviation, std::fabs(library[k] - rows.rows[i][k]));
    }
    EXPECT_LE(deviation, 1e-12 * peak) << "frame " << i << ": against the library's logarithms";
    std::vector<double> window(std::max(segment_length, 0));
    for (int j = 0; j < segment_length; ++j)
      window[j] =
          0.5 - 0.5 * std::cos(((j + 1.0) * 2.0 * 3.141592653589793) / (segment_length + 1.0));
    for (const double* given :
         {static_cast<const double*>(nullptr), static_cast<const double*>(window.data())}) {
      excitation_fixtures::StageHalfLogs(spectrogram.rows[i].data(), n, 1.0,
                                         min_phase.log_amplitude);
      // Garbage where the segment's zero padding goes: the call clears it.
      for (int k = 0; k < n; ++k) forward_fft.time_signal[k] = 1.0;
      std::vector<double> row(n + 1, 0.0);
      ExtractFrameExcitation(x.data(), length, FS, &forward_fft, &min_phase, pulses.data(),
                             static_cast<int>(pulses.size()), row.data(), times[i], period,
                             segment_length > 0 ? given : nullptr);
      row[n] = rows.rows[i][n];  // never written
      EXPECT_EQ(row, rows.rows[i]) << "frame " << i << (given ? ", window given" : "");
    }
  }
  // The clamping is exercised at both ends.
  EXPECT_GE(clamped_at_start, 1);
  EXPECT_GE(clamped_at_end, 1);
  ReleaseRealToComplexFft(&forward_fft);
  ReleaseMinPhaseWorkspace(&min_phase);
}

TEST(ExtractFrameExcitation, ClampsTheSegmentToTheSignal) {
  constexpr int FS = 16000;
  constexpr int N = 1024;
  const std::vector<double> x = test_signals::MakeWhiteNoise(1000, 0.2, 5);
  struct Case {
    const char* name;
    double pulse_time;  // s
    int centre;         // sample
  };
  const Case cases[] = {
      {"reaching before the start repeats x[0]", 10.0 / FS, 10},
      {"reaching past the end repeats the last sample", 950.0 / FS, 950},
      {"inside", 500.0 / FS, 500},
  };
  RealToComplexFft forward_fft;
  MinPhaseWorkspace min_phase;
  SetUpRealToComplexFft(N, &forward_fft);
  SetUpMinPhaseWorkspace(N, &min_phase);
  for (const Case& c : cases) {
    for (int j = 0; j <= N / 2; ++j) min_phase.log_amplitude[j] = 0.0;
    std::vector<double> row(N + 1, 0.0);
    ExtractFrameExcitation(x.data(), 1000, FS, &forward_fft, &min_phase, &c.pulse_time, 1,
                           row.data(), 0.0, 160.0);
    const std::vector<double> segment = WindowedSegment(x, c.centre, 320, 160);
    ExpectRowMatches(row, segment, N, c.name);
  }
  ReleaseRealToComplexFft(&forward_fft);
  ReleaseMinPhaseWorkspace(&min_phase);
}

TEST(ExtractFrameExcitation, DividesByTheMinimumPhaseSpectrum) {
  // A constant envelope of power p has the minimum-phase spectrum sqrt(p) in
  // every bin, so the row is the unit-envelope row divided by sqrt(p).
  constexpr int FS = 8000;
  constexpr int N = 512;
  const std::vector<double> x = test_signals::MakeWhiteNoise(2000, 0.3, 9);
  const double pulse = 700.0 / FS;
  RealToComplexFft forward_fft;
  MinPhaseWorkspace min_phase;
  SetUpRealToComplexFft(N, &forward_fft);
  SetUpMinPhaseWorkspace(N, &min_phase);
  std::vector<double> unit_row(N + 1), scaled_row(N + 1);
  for (int j = 0; j <= N / 2; ++j) min_phase.log_amplitude[j] = 0.0;
  ExtractFrameExcitation(x.data(), 2000, FS, &forward_fft, &min_phase, &pulse, 1, unit_row.data(),
                         0.0, 40.0);
  for (int j = 0; j <= N / 2; ++j) min_phase.log_amplitude[j] = 0.5 * std::log(16.0);
  ExtractFrameExcitation(x.data(), 2000, FS, &forward_fft, &min_phase, &pulse, 1, scaled_row.data(),
                         0.0, 40.0);
  for (int i = 0; i < N; ++i) EXPECT_NEAR(scaled_row[i], unit_row[i] / 4.0, 1e-12) << i;
  ReleaseRealToComplexFft(&forward_fft);
  ReleaseMinPhaseWorkspace(&min_phase);
}

TEST(ExtractFrameExcitation, RowsStayWithinRoundingOfThePlainArithmetic) {
  // The row divided by the plain minimum-phase spectrum (maths-library
  // exponentials, full complex transform) against the stage's row: the same
  // within a few units in the last place of the complex log, at each size.
  struct Case {
    int fs;
    double f0;
  };
  const Case cases[] = {{8000, 0.0}, {16000, 123.4}, {44100, 211.0}};
  for (const Case& c : cases) {
    const int n = FftSizeForSpectrum(c.fs);
    const std::vector<double> x = test_signals::MakeHarmonicVowel(
        c.fs, 0.1, c.f0 > 0 ? c.f0 : 150.0, c.f0 > 0 ? c.f0 : 150.0);
    const int length = static_cast<int>(x.size());
    const double pulse = 0.05;
    const double period = ExcitationPeriodSamples(c.fs, c.f0);
    std::vector<double> log_half(n / 2 + 1);
    for (int k = 0; k <= n / 2; ++k) {
      const double u = static_cast<double>(k) / (n / 2);
      log_half[k] = 0.5 * std::log(1e-4 * (1.1 + std::cos(9.0 * u)) * std::exp(-8.0 * u));
    }
    RealToComplexFft forward_fft;
    MinPhaseWorkspace min_phase;
    SetUpRealToComplexFft(n, &forward_fft);
    SetUpMinPhaseWorkspace(n, &min_phase);
    // A zero log amplitude gives a minimum-phase spectrum of exactly 1: the
    // row is then the segment's spectrum itself.
    std::vector<double> segment_row(n + 1), row(n + 1);
    for (int k = 0; k <= n / 2; ++k) min_phase.log_amplitude[k] = 0.0;
    ExtractFrameExcitation(x.data(), length, c.fs, &forward_fft, &min_phase, &pulse, 1,
                           segment_row.data(), pulse, period);
    std::copy(log_half.begin(), log_half.end(), min_phase.log_amplitude);
    ExtractFrameExcitation(x.data(), length, c.fs, &forward_fft, &min_phase, &pulse, 1, row.data(),
                           pulse, period);
    ReleaseRealToComplexFft(&forward_fft);
    ReleaseMinPhaseWorkspace(&min_phase);

    const std::vector<Complex> m = excitation_fixtures::PlainMinimumPhase(log_half.data(), n);
    const std::vector<Bin> segment = UnpackRow(segment_row, n);
    const std::vector<Bin> got = UnpackRow(row, n);
    double worst = 0.0;
    for (int k = 0; k <= n / 2; ++k) {
      const double s_re = static_cast<double>(segment[k].re);
      const double s_im = static_cast<double>(segment[k].im);
      const double u = m[k].re * m[k].re + m[k].im * m[k].im;
      const double plain_re = (m[k].re * s_re + m[k].im * s_im) / u;
      const double plain_im = (s_im * m[k].re - s_re * m[k].im) / u;
      if (k == 0 || k == n / 2) {
        // Only the real parts of the end bins are stored.
        worst =
            std::max(worst, std::fabs(std::log(static_cast<double>(got[k].re) / (s_re / m[k].re))));
        continue;
      }
      worst = std::max(worst, excitation_fixtures::LogDistance(static_cast<double>(got[k].re),
                                                               static_cast<double>(got[k].im),
                                                               plain_re, plain_im));
    }
    EXPECT_LT(worst, 1e-12) << c.fs << " Hz";
  }
}

TEST(ExtractExcitation, ShortSilentAndConstantInputsGiveFiniteRows) {
  struct Case {
    int length;
    int fs;
    double value;
    double f0;
  };
  const Case cases[] = {{1, 16000, 0.25, 0.0},   {1, 4000, 0.0, 0.0},
                        {100, 16000, 0.0, 0.0},  {100, 16000, -0.5, 150.0},
                        {100, 192000, 0.1, 0.0}, {800, 96000, 0.0, 300.0},
                        {0, 16000, 0.0, 0.0}};
  for (const Case& c : cases) {
    const std::vector<double> x(std::max(c.length, 1), c.value);
    const int frame_count = static_cast<int>((static_cast<double>(c.length) / c.fs) / 0.005) + 1;
    std::vector<double> times(frame_count), f0(frame_count, c.f0);
    for (int i = 0; i < frame_count; ++i) times[i] = i * 5.0 / 1000.0;
    const int n = FftSizeForSpectrum(c.fs);
    Matrix spectrogram(frame_count, n / 2 + 1, 1e-6);
    Matrix excitation(frame_count, n + 1, 0.0);
    ExtractExcitation(x.data(), c.length, c.fs, times.data(), f0.data(), frame_count,
                      spectrogram.cdata(), n, excitation.data());
    for (int i = 0; i < frame_count; ++i) {
      for (int k = 0; k < n; ++k) {
        ASSERT_TRUE(std::isfinite(excitation.rows[i][k])) << c.length << " at " << c.fs;
      }
    }
  }
}

}  // namespace
