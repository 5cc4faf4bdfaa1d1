#include "analysis/f0_refinement.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <limits>
#include <vector>

#include "common/fft_workspaces.h"
#include "common/shared_helpers.h"
#include "support/test_signals.h"

namespace {

constexpr double PI = 3.14159265358979323846;

std::vector<double> Sinusoids(int fs, double seconds, const std::vector<double>& frequencies) {
  const int n = static_cast<int>(seconds * fs);
  std::vector<double> y(n, 0.0);
  for (int i = 0; i < n; ++i)
    for (double f : frequencies) y[i] += 0.3 * std::sin(2.0 * PI * f * i / fs);
  return y;
}

// Refines the single frame at `time` from `coarse` Hz.
double RefineOneFrame(const std::vector<double>& x, int fs, double time, double coarse) {
  double refined = -1.0;
  RefineF0(x.data(), static_cast<int>(x.size()), fs, &time, &coarse, 1, &refined);
  return refined;
}

TEST(RefineF0Setup, SpanAndTransformSizesFollowTheStartF0) {
  struct Case {
    int fs;
    double coarse;
    double start;
    int half_span;
    int fft_size;
  };
  const Case cases[] = {
      {16000, 100.0, 100.0, 241, 1024}, {16000, 190.0, 190.0, 127, 512},
      {16000, 900.0, 800.0, 31, 128},   {16000, 50.0, 71.0, 339, 2048},
      {4000, 800.0, 800.0, 8, 64},      {192000, 71.0, 71.0, 4057, 16384},
  };
  for (const Case& c : cases) {
    const double start = ClampStartF0(c.coarse);
    EXPECT_EQ(start, c.start) << c.coarse;
    const int half_span = RefineHalfSpan(c.fs, start);
    EXPECT_EQ(half_span, c.half_span) << c.fs << " " << c.coarse;
    const int fft_size = RefineFftSize(2 * half_span + 1);
    EXPECT_EQ(fft_size, c.fft_size) << c.fs << " " << c.coarse;
    EXPECT_GT(fft_size, 2 * (2 * half_span + 1));
  }
}

TEST(ChooseRefinedF0, AcceptsChangesUpToTwentyPercent) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double cases[][3] = {
      {100.0, 120.0, 120.0},   {100.0, 80.0, 80.0},   {100.0, 120.0001, 100.0},
      {100.0, 79.9999, 100.0}, {800.0, 850.0, 850.0}, {71.0, 10.0, 71.0},
      {100.0, nan, 100.0},     {100.0, inf, 100.0},   {100.0, -inf, 100.0},
  };
  for (const auto& c : cases) EXPECT_EQ(ChooseRefinedF0(c[0], c[1]), c[2]) << c[0] << " " << c[1];
}

TEST(DifferentiateWindow, TakesCentralDifferencesWithHalvedEnds) {
  const double w[] = {1, 4, 9, 16, 25};
  const double expected[] = {-2, -4, -6, -8, 8};
  double d[5];
  DifferentiateWindow(w, 5, d);
  for (int j = 0; j < 5; ++j) EXPECT_DOUBLE_EQ(d[j], expected[j]) << j;
}

TEST(MakeCentredBlackman, IsEvaluatedAtTheTimeOfTheSampleUsed) {
  struct Case {
    int sample_index;
    double time_shift;
    double expected;
  };
  // fs 1000 Hz, frame at 0.1 s, window 0.008 s: sample_index 101 is the sample
  // at 0.1 s (index 100); half a window away the window vanishes; a quarter
  // window away it is 0.42 - 0.08.
  const Case cases[] = {{101, 0.0, 1.0},   {105, 0.0, 0.0},   {97, 0.0, 0.0},
                        {103, 0.0, 0.34},  {103, 0.002, 1.0}, {101, 0.002, 0.34},
                        {99, -0.002, 1.0}, {101, -0.004, 0.0}};
  for (const Case& c : cases) {
    double w = -1.0;
    MakeCentredBlackman(&c.sample_index, 1, 1000, 0.1, c.time_shift, 0.008, &w);
    EXPECT_NEAR(w, c.expected, 1e-12) << c.sample_index << " " << c.time_shift;
  }
}

// The window as first written: both cosines from std::cos.
void PlainCentredBlackman(const int* sample_index, int span_length, int fs, double frame_time,
                          double time_shift, double window_duration, double* window) {
  for (int j = 0; j < span_length; ++j) {
    const double tau = (sample_index[j] - 1) / static_cast<double>(fs) - frame_time - time_shift;
    window[j] = 0.42 + 0.5 * std::cos(2.0 * PI * tau / window_duration) +
                0.08 * std::cos(4.0 * PI * tau / window_duration);
  }
}

// The window's arithmetic one value at a time, as the refinement has it on
// every lane: the angle reduced by the nearest multiple q of pi / 2 in two
// steps, Taylor series to r^16 and r^17, q mod 4 picking cos r, -sin r,
// -cos r or sin r, and the double angle's cosine as 2 cos^2 - 1. Any faster
// form must keep these bits.
double LaneArithmeticBlackman(int sample_index, int fs, double frame_time, double time_shift,
                              double window_duration) {
  const double two_over_pi = 0.63661977236758134308;
  const double half_pi_high = 1.57079632673412561417e+00;
  const double half_pi_low = 6.07710050650619224932e-11;
  const double shifter = 6755399441055744.0;
  const double sample_time = (sample_index - 1) / static_cast<double>(fs);
  const double tau = sample_time - frame_time - time_shift;
  const double angle = 2.0 * PI * tau / window_duration;
  const double shifted = angle * two_over_pi + shifter;
  const double q = shifted - shifter;
  const double r = (angle - q * half_pi_high) - q * half_pi_low;
  const double z = r * r;
  const double cos_r =
      1.0 +
      z * (-1.0 / 2.0 +
           z * (1.0 / 24.0 +
                z * (-1.0 / 720.0 +
                     z * (1.0 / 40320.0 +
                          z * (-1.0 / 3628800.0 +
                               z * (1.0 / 479001600.0 +
                                    z * (-1.0 / 87178291200.0 + z * (1.0 / 20922789888000.0))))))));
  const double sin_r =
      r +
      r * (z * (-1.0 / 6.0 +
                z * (1.0 / 120.0 +
                     z * (-1.0 / 5040.0 + z * (1.0 / 362880.0 +
                                               z * (-1.0 / 39916800.0 +
                                                    z * (1.0 / 6227020800.0 +
                                                         z * (-1.0 / 1307674368000.0 +
                                                              z * (1.0 / 355687428096000.0)))))))));
  int64_t bits;
  std::memcpy(&bits, &shifted, sizeof bits);
  const int64_t quadrant = bits & 3;
  double c = (quadrant & 1) != 0 ? sin_r : cos_r;
  if (((quadrant + 1) & 2) != 0) c = -c;
  return 0.42 + 0.5 * c + 0.08 * (2.0 * (c * c) - 1.0);
}

TEST(MakeCentredBlackman, MatchesThePlainCosinesToRoundingAndTheLaneArithmeticToTheBit) {
  struct Case {
    int fs;
    double frame_time;  // s; late frames carry the rounding of large sample times
    double start_f0;
    double time_shift_periods;
    int index_step;  // 1: the consecutive samples of a span; 2: twice its reach
  };
  const Case cases[] = {
      {16000, 0.1, 100.0, -0.25, 1}, {16000, 0.1, 100.0, 0.25, 1}, {16000, 599.995, 187.3, 0.25, 1},
      {44100, 59.3, 71.0, -0.25, 1}, {44100, 3.0, 800.0, 0.25, 1}, {8000, 1.234, 333.0, 0.0, 1},
      {16000, 0.5, 140.0, 0.25, 2},  // angles up to two turns: every quadrant, both signs
  };
  for (const Case& c : cases) {
    const int half_span = RefineHalfSpan(c.fs, c.start_f0);
    // Odd spans as RefineF0 uses them, and one even length for the tail.
    for (int span_length : {2 * half_span + 1, 2 * half_span}) {
      const double shift = c.time_shift_periods / c.start_f0;
      const double duration = (2 * half_span + 1) / static_cast<double>(c.fs);
      std::vector<int> index(span_length);
      for (int j = 0; j < span_length; ++j)
        index[j] = RoundHalfAway(
            ((j - half_span) * c.index_step / static_cast<double>(c.fs) + c.frame_time + shift) *
            c.fs);
      std::vector<double> fast(span_length), plain(span_length);
      MakeCentredBlackman(index.data(), span_length, c.fs, c.frame_time, shift, duration,
                          fast.data());
      PlainCentredBlackman(index.data(), span_length, c.fs, c.frame_time, shift, duration,
                           plain.data());
      std::vector<double> baseline(span_length);
      MakeCentredBlackmanBaseline(index.data(), span_length, c.fs, c.frame_time, shift, duration,
                                  baseline.data());
      double worst = 0.0;
      int different_bits = 0, different_baseline_bits = 0;
      for (int j = 0; j < span_length; ++j) {
        worst = std::max(worst, std::fabs(fast[j] - plain[j]));
        const double lane = LaneArithmeticBlackman(index[j], c.fs, c.frame_time, shift, duration);
        if (std::memcmp(&fast[j], &lane, sizeof lane) != 0) ++different_bits;
        if (std::memcmp(&baseline[j], &lane, sizeof lane) != 0) ++different_baseline_bits;
      }
      EXPECT_LE(worst, 1e-15) << c.fs << " " << c.frame_time << " " << span_length;
      EXPECT_EQ(different_bits, 0) << c.fs << " " << c.frame_time << " " << span_length;
      EXPECT_EQ(different_baseline_bits, 0) << c.fs << " " << c.frame_time << " " << span_length;
    }
  }
}

// Power 1 everywhere and phase rates that put every bin's instantaneous
// frequency on the nearest harmonic of `f0`: the average is f0 itself.
struct HarmonicFixture {
  std::vector<double> power, phase_rate;
  HarmonicFixture(int n, int fs, double f0) : power(n / 2 + 1, 1.0), phase_rate(n / 2 + 1, 0.0) {
    for (int k = 0; k <= n / 2; ++k) {
      const double bin_frequency = static_cast<double>(k) * fs / n;
      const double harmonic = std::max(1.0, std::round(bin_frequency / f0)) * f0;
      phase_rate[k] = (harmonic - bin_frequency) * 2.0 * PI / fs;
    }
  }
};

TEST(HarmonicFrequencyAverage, ReturnsTheHarmonicSpacing) {
  struct Case {
    int n;
    int fs;
    double f0;
    double start;
  };
  const Case cases[] = {
      {512, 16000, 200.0, 190.0},
      {1024, 16000, 100.0, 104.0},
      // Harmonic 6 of 700 Hz lies above 4 kHz, harmonics 3 to 6 of 790 Hz above
      // 2 kHz: they are left out.
      {256, 8000, 700.0, 700.0},
      {64, 4000, 790.0, 800.0},
  };
  for (const Case& c : cases) {
    // Arrays of exactly N / 2 + 1 values: nothing above N / 2 may be read.
    HarmonicFixture fixture(c.n, c.fs, c.f0);
    const double f0 = HarmonicFrequencyAverage(fixture.power.data(), fixture.phase_rate.data(), c.n,
                                               c.fs, c.start);
    EXPECT_NEAR(f0, c.f0, 1e-9 * c.f0) << c.fs << " " << c.f0;
  }
}

TEST(HarmonicFrequencyAverage, WeightsTheHarmonicsByTheirPower) {
  // Bins 6 and 12 of N = 512 at 16 kHz (187.5 and 375 Hz) carry instantaneous
  // frequencies 200 and 410 Hz with powers 1 and 3: the first pass gives
  // (1 * 200 + 3 * 410 / 2) / 4 = 203.75 Hz, whose harmonics 1..6 fall on bins
  // 7, 13, 20, 26, 33, 39. Bin 13 has power 4 and 420 Hz; the others a power
  // of 1e-300, which keeps their instantaneous frequency defined.
  const int n = 512, fs = 16000;
  std::vector<double> power(n / 2 + 1, 0.0), phase_rate(n / 2 + 1, 0.0);
  auto set_bin = [&](int k, double p, double frequency) {
    power[k] = p;
    phase_rate[k] = (frequency - static_cast<double>(k) * fs / n) * 2.0 * PI / fs * p;
  };
  set_bin(6, 1.0, 200.0);
  set_bin(12, 3.0, 410.0);
  for (int k : {7, 20, 26, 33, 39}) set_bin(k, 1e-300, static_cast<double>(k) * fs / n);
  set_bin(13, 4.0, 420.0);
  const double f0 = HarmonicFrequencyAverage(power.data(), phase_rate.data(), n, fs, 190.0);
  // Sums carried over: (815 + sqrt(4) * 420) / (4 + 2 * sqrt(4)), plus terms of 1e-150.
  EXPECT_NEAR(f0, (815.0 + 2.0 * 420.0) / (4.0 + 2.0 * 2.0), 1e-9);
}

TEST(RefineF0, MovesTheCoarseF0ToTheHarmonics) {
  struct Case {
    const char* name;
    std::vector<double> frequencies;
    double coarse;
    double low;  // accepted range of the refined F0
    double high;
  };
  const Case cases[] = {
      {"200 Hz sinusoid", {200.0}, 190.0, 200.05, 200.15},
      {"150 + 300 + 450 Hz", {150.0, 300.0, 450.0}, 145.0, 150.0, 150.1},
  };
  for (const Case& c : cases) {
    const std::vector<double> x = Sinusoids(16000, 0.2, c.frequencies);
    const double refined = RefineOneFrame(x, 16000, 0.1, c.coarse);
    EXPECT_GE(refined, c.low) << c.name;
    EXPECT_LE(refined, c.high) << c.name;
  }
}

TEST(RefineF0, ClampsTheStartAndKeepsItWhenTheCorrectionIsRefused) {
  struct Case {
    const char* name;
    std::vector<double> frequencies;  // none: silence
    double coarse;
    double expected;
    double tolerance;
  };
  const Case cases[] = {
      // Analysed as 800 Hz; the 500 Hz tone pulls it 37 % away: refused, 800 kept.
      {"900 Hz on a 500 Hz tone", {500.0}, 900.0, 800.0, 0.0},
      // Analysed as 800 Hz and corrected to the tone.
      {"900 Hz on a 780 Hz tone", {780.0}, 900.0, 780.0, 1.0},
      // Silence gives no finite estimate: the clamped start is kept.
      {"50 Hz on silence", {}, 50.0, 71.0, 0.0},
      {"300 Hz on silence", {}, 300.0, 300.0, 0.0},
  };
  for (const Case& c : cases) {
    const std::vector<double> x = c.frequencies.empty() ? std::vector<double>(3200, 0.0)
                                                        : Sinusoids(16000, 0.2, c.frequencies);
    const double refined = RefineOneFrame(x, 16000, 0.1, c.coarse);
    EXPECT_NEAR(refined, c.expected, c.tolerance) << c.name;
  }
}

TEST(RefineF0, LeavesUnvoicedFramesAtZeroAndRepeatsEdgeSamples) {
  const int fs = 16000;
  const std::vector<double> x = Sinusoids(fs, 0.3, {200.0});
  const int n = static_cast<int>(x.size());
  // Frames at the very start and end of the signal, one unvoiced between.
  const double times[] = {0.0, 0.1, 0.15, 0.3};
  const double coarse[] = {195.0, 0.0, 205.0, 195.0};
  double refined[4] = {-1, -1, -1, -1};
  RefineF0(x.data(), n, fs, times, coarse, 4, refined);
  EXPECT_EQ(refined[1], 0.0);
  EXPECT_NEAR(refined[2], 200.0, 0.5);

  // The same frames on the signal explicitly padded with its edge samples
  // (and shifted by the padding) must give the same F0.
  const int pad = 400;
  std::vector<double> padded(pad, x.front());
  padded.insert(padded.end(), x.begin(), x.end());
  padded.insert(padded.end(), pad, x.back());
  for (int i : {0, 3}) {
    const double shifted_time = times[i] + static_cast<double>(pad) / fs;
    double reference = -1.0;
    RefineF0(padded.data(), static_cast<int>(padded.size()), fs, &shifted_time, &coarse[i], 1,
             &reference);
    EXPECT_TRUE(std::isfinite(refined[i])) << i;
    EXPECT_NE(refined[i], ClampStartF0(coarse[i])) << i;  // a real correction, not a refusal
    EXPECT_NEAR(refined[i], reference, 1e-6 * reference) << i;
  }
}

TEST(RefineF0, SharingTheWorkspaceChangesNoBit) {
  // RefineF0 keeps one workspace while the transform size stays the same;
  // each frame alone, with a workspace set up for it, must give the same bits.
  const int fs = 16000;
  const std::vector<double> x = Sinusoids(fs, 0.5, {130.0, 260.0, 390.0});
  const int n = static_cast<int>(x.size());
  // Sizes 1024 (100-160 Hz), 512 (190-300 Hz) and 2048 (71 Hz) in turn, with
  // unvoiced frames between.
  const std::vector<double> coarse = {130, 131, 0, 250, 300, 128, 0, 0, 60, 129, 900, 132, 133};
  const int frame_count = static_cast<int>(coarse.size());
  std::vector<double> times(frame_count), refined(frame_count);
  for (int i = 0; i < frame_count; ++i) times[i] = 0.05 + 0.03 * i;
  RefineF0(x.data(), n, fs, times.data(), coarse.data(), frame_count, refined.data());
  for (int i = 0; i < frame_count; ++i) {
    if (coarse[i] == 0.0) {
      EXPECT_EQ(refined[i], 0.0);
      continue;
    }
    const double start = ClampStartF0(coarse[i]);
    const int half_span = RefineHalfSpan(fs, start);
    const int span_length = 2 * half_span + 1;
    std::vector<double> offsets(span_length);
    for (int j = 0; j < span_length; ++j) offsets[j] = (j - half_span) / static_cast<double>(fs);
    const double alone =
        RefineFrameF0(x.data(), n, fs, RefineFftSize(span_length), offsets.data(), span_length,
                      times[i], start, span_length / static_cast<double>(fs));
    EXPECT_EQ(refined[i], ChooseRefinedF0(start, alone)) << "frame " << i;
  }
}

TEST(RefineF0, RunsOnTinySignalsAndLowRates) {
  struct Case {
    int fs;
    int length;
    double coarse;
  };
  const Case cases[] = {{16000, 1, 200.0},
                        {4000, 100, 800.0},
                        {8000, 2000, 700.0},
                        {192000, 5000, 71.0},
                        {4000, 1000, 71.0}};
  for (const Case& c : cases) {
    std::vector<double> x(c.length);
    for (int i = 0; i < c.length; ++i) x[i] = 0.3 * std::sin(2.0 * PI * c.coarse * i / c.fs);
    const double time = 0.5 * c.length / c.fs;
    const double refined = RefineOneFrame(x, c.fs, time, c.coarse);
    EXPECT_TRUE(std::isfinite(refined)) << c.fs << " " << c.length;
    const double start = ClampStartF0(c.coarse);
    EXPECT_LE(std::fabs(refined - start), 0.2 * start) << c.fs << " " << c.length;
  }
}

// One frame of the refinement written plainly: per shift the window (from
// std::cos, or from MakeCentredBlackman), its derivative, the conjugated half
// spectra of both windowed segments on a workspace of its own, power and phase
// rate summed over every bin, then HarmonicFrequencyAverage.
double PlainRefinedF0(const std::vector<double>& x, int fs, double frame_time, double coarse_f0,
                      bool plain_cosines) {
  const double start = ClampStartF0(coarse_f0);
  const int half_span = RefineHalfSpan(fs, start);
  const int span = 2 * half_span + 1;
  const int n = RefineFftSize(span);
  const double duration = span / static_cast<double>(fs);
  const int length = static_cast<int>(x.size());
  RealToComplexFft workspace;
  SetUpRealToComplexFft(n, &workspace);
  std::vector<double> power(n / 2 + 1, 0.0), phase_rate(n / 2 + 1, 0.0);
  std::vector<double> window(span), derivative(span);
  std::vector<int> index(span);
  std::vector<Complex> spectrum(n / 2 + 1), derivative_spectrum(n / 2 + 1);
  auto transform = [&](const std::vector<double>& w, std::vector<Complex>* out) {
    for (int j = 0; j < span; ++j)
      workspace.time_signal[j] = x[std::clamp(index[j] - 1, 0, length - 1)] * w[j];
    for (int j = span; j < n; ++j) workspace.time_signal[j] = 0.0;
    ExecuteTransformPlan(workspace.plan);
    for (int k = 0; k <= n / 2; ++k)
      (*out)[k] = {workspace.half_spectrum[k].re, -workspace.half_spectrum[k].im};
  };
  for (double shift : {-0.25 / start, 0.25 / start}) {
    for (int j = 0; j < span; ++j)
      index[j] =
          RoundHalfAway(((j - half_span) / static_cast<double>(fs) + frame_time + shift) * fs);
    if (plain_cosines) {
      PlainCentredBlackman(index.data(), span, fs, frame_time, shift, duration, window.data());
    } else {
      MakeCentredBlackman(index.data(), span, fs, frame_time, shift, duration, window.data());
    }
    DifferentiateWindow(window.data(), span, derivative.data());
    transform(window, &spectrum);
    transform(derivative, &derivative_spectrum);
    for (int k = 0; k <= n / 2; ++k) {
      const Complex& xk = spectrum[k];
      const Complex& dk = derivative_spectrum[k];
      phase_rate[k] += dk.im * xk.re - dk.re * xk.im;
      power[k] += xk.re * xk.re + xk.im * xk.im;
    }
  }
  ReleaseRealToComplexFft(&workspace);
  return ChooseRefinedF0(start,
                         HarmonicFrequencyAverage(power.data(), phase_rate.data(), n, fs, start));
}

TEST(RefineF0, MatchesThePlainRefinement) {
  // Speech-like signals (F0 150 +- 60 Hz, noise stretches), long enough for
  // the rounding of late sample times to show; coarse F0s off by a few
  // percent, and some clamped to the analysed range. The refinement must give
  // the bits of the plain one with the same windows, and lie within 1e-12 of
  // the one whose windows come from std::cos.
  // Frame times half way between samples put the span's positions on
  // rounding ties, so that its samples need not follow one another.
  struct Case {
    int fs;
    double seconds;
    bool half_sample_times;
  };
  const Case cases[] = {
      {16000, 40.0, false}, {44100, 12.0, false}, {8000, 20.0, false}, {16000, 6.0, true}};
  for (const Case& c : cases) {
    const std::vector<double> x = test_signals::MakeSpeechLike(c.fs, c.seconds);
    std::vector<double> times, coarse;
    for (double t = 0.0; t < c.seconds; t += 0.0173) {
      const double f0 = 150.0 + 60.0 * std::sin(2.0 * PI * t / 7.0);
      const int which = static_cast<int>(times.size()) % 9;
      times.push_back(c.half_sample_times ? (std::floor(t * c.fs) + 0.5) / c.fs : t);
      coarse.push_back(which == 0 ? 0.0 : which == 1 ? 60.0 : which == 2 ? 900.0 : f0 * 1.03);
    }
    const int frame_count = static_cast<int>(times.size());
    std::vector<double> refined(frame_count);
    RefineF0(x.data(), static_cast<int>(x.size()), c.fs, times.data(), coarse.data(), frame_count,
             refined.data());
    double worst = 0.0;
    int corrected = 0;
    for (int i = 0; i < frame_count; ++i) {
      if (coarse[i] == 0.0) {
        EXPECT_EQ(refined[i], 0.0);
        continue;
      }
      const double same_windows = PlainRefinedF0(x, c.fs, times[i], coarse[i], false);
      EXPECT_EQ(std::memcmp(&refined[i], &same_windows, sizeof(double)), 0)
          << c.fs << " frame " << i << ": " << refined[i] << " vs " << same_windows;
      const double plain = PlainRefinedF0(x, c.fs, times[i], coarse[i], true);
      worst = std::max(worst, std::fabs(refined[i] - plain) / plain);
      if (plain != ClampStartF0(coarse[i])) ++corrected;
    }
    EXPECT_LE(worst, 1e-12) << c.fs;

    // The same frames in reverse order (each worker keeps the sample times of
    // a stretch of the signal, worked out forward from the first frame it meets).
    std::vector<double> reversed_times(times.rbegin(), times.rend());
    std::vector<double> reversed_coarse(coarse.rbegin(), coarse.rend());
    std::vector<double> reversed(frame_count);
    RefineF0(x.data(), static_cast<int>(x.size()), c.fs, reversed_times.data(),
             reversed_coarse.data(), frame_count, reversed.data());
    for (int i = 0; i < frame_count; ++i)
      EXPECT_EQ(std::memcmp(&reversed[frame_count - 1 - i], &refined[i], sizeof(double)), 0)
          << c.fs << " frame " << i;
    EXPECT_GT(corrected, frame_count / 2) << c.fs;  // the comparison covers real corrections
    std::cout << c.fs << " Hz: largest relative deviation from the std::cos windows " << worst
              << "\n";
  }
}

}  // namespace
