#include "analysis/spectral_envelope.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "analysis/f0_estimation.h"
#include "analysis/f0_refinement.h"
#include "common/fft_workspaces.h"
#include "common/gaussian_noise.h"
#include "common/interpolation.h"
#include "common/shared_helpers.h"
#include "common/vector_math.h"
#include "fft/transform_plan.h"
#include "support/test_signals.h"
#include "trivox/features.h"

namespace {

constexpr double PI = 3.14159265358979323846;
constexpr double FRAME_PERIOD_S = 0.005;

using Rows = std::vector<std::vector<double>>;

// Runs the whole stage on `x` with frames at k * 5 ms and the given contour,
// drawing from `noise` (a fresh stream when null).
Rows RunEnvelope(const std::vector<double>& x, int fs, const std::vector<double>& f0,
                 NoiseGenerator* noise = nullptr) {
  NoiseGenerator fresh;
  if (noise == nullptr) noise = &fresh;
  const int frame_count = static_cast<int>(f0.size());
  const int bins = FftSizeForSpectrum(fs) / 2 + 1;
  std::vector<double> times(frame_count);
  for (int i = 0; i < frame_count; ++i) times[i] = i * FRAME_PERIOD_S;
  double** spectrogram = AllocateRowMatrix(frame_count, bins);
  EstimateSpectralEnvelope(x.data(), static_cast<int>(x.size()), fs, times.data(), f0.data(),
                           frame_count, spectrogram, noise);
  Rows rows(frame_count);
  for (int i = 0; i < frame_count; ++i) rows[i].assign(spectrogram[i], spectrogram[i] + bins);
  FreeRowMatrix(spectrogram, frame_count);
  return rows;
}

// Counts the draws a generator made since its initial state: the number of
// draws that bring a fresh generator to the same state words. -1 when not found.
int DrawsMade(const NoiseGenerator& used, int max_draws) {
  NoiseGenerator reference;
  for (int n = 0; n <= max_draws; ++n) {
    if (reference.state() == used.state()) return n;
    reference.Sample();
  }
  return -1;
}

// Every value finite and positive with a finite logarithm; reports the first offender.
::testing::AssertionResult AllFinitePositive(const Rows& rows) {
  for (size_t i = 0; i < rows.size(); ++i)
    for (size_t k = 0; k < rows[i].size(); ++k) {
      const double v = rows[i][k];
      if (!(std::isfinite(v) && v > 0.0 && std::isfinite(std::log(v))))
        return ::testing::AssertionFailure() << "row " << i << " bin " << k << " is " << v;
    }
  return ::testing::AssertionSuccess();
}

int ExpectedHalfWidth(int fs, double f0) {
  return static_cast<int>(std::floor(fs * 1.5 / f0 + 0.5));
}

// One forward and one inverse workspace of the stage's size, released at the end.
struct Workspaces {
  explicit Workspaces(int fs) : fft_size(FftSizeForSpectrum(fs)) {
    SetUpRealToComplexFft(fft_size, &forward);
    SetUpComplexToRealFft(fft_size, &inverse);
  }
  ~Workspaces() {
    ReleaseComplexToRealFft(&inverse);
    ReleaseRealToComplexFft(&forward);
  }
  int fft_size;
  RealToComplexFft forward;
  ComplexToRealFft inverse;
};

// ---------------------------------------------------------------- sizes

TEST(SpectralEnvelopeSizes, FollowTheRateAndF0) {
  struct Case {
    int fs;
    double f0;
    int fft_size, half_width, upper, count, mirror_bins, extended;
  };
  // 16 kHz / 500 Hz are the unvoiced-frame values; 192 kHz / 960 Hz is the
  // largest F0 the F0 stages produce at the highest rate.
  const Case cases[] = {{16000, 500.0, 1024, 48, 39, 33, 33, 579},
                        {44100, 120.0, 2048, 551, 7, 6, 6, 1037},
                        {4000, 71.5, 256, 84, 6, 5, 5, 139},
                        {192000, 960.0, 8192, 300, 50, 41, 41, 4179}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.fs) + " Hz, F0 " + std::to_string(c.f0));
    ASSERT_EQ(FftSizeForSpectrum(c.fs), c.fft_size);
    const int half_width = FrameHalfWidth(c.fs, c.f0);
    EXPECT_EQ(half_width, c.half_width);
    EXPECT_LT(2 * half_width + 1, c.fft_size);
    EXPECT_EQ(FoldUpperBin(c.fs, c.fft_size, c.f0), c.upper);
    EXPECT_EQ(FoldBinCount(c.fs, c.fft_size, c.f0), c.count);
    const int g = MirrorBinCount(c.fs, c.fft_size, c.f0);
    EXPECT_EQ(g, c.mirror_bins);
    EXPECT_EQ(ExtendedLength(c.fft_size, g), c.extended);
  }
}

// Just above the F0 floor the window is longest; it must still fit the FFT at every rate.
TEST(SpectralEnvelopeSizes, LongestWindowFitsTheFft) {
  for (int fs : {4000, 8000, 11025, 16000, 22050, 32000, 44100, 48000, 96000, 192000}) {
    const double f0 = std::nextafter(ENVELOPE_F0_FLOOR, 1000.0);
    EXPECT_LT(2 * FrameHalfWidth(fs, f0) + 1, FftSizeForSpectrum(fs)) << fs;
  }
}

// ---------------------------------------------------------------- frame loop

// The analysis F0 of a frame shows in its noise draws (one per window sample)
// and in its row, which must equal a row analysed at the expected F0.
TEST(SpectralEnvelopeFrameLoop, UnvoicedAndLowF0FramesUseTheDefault) {
  constexpr int FS = 16000;
  struct Case {
    double f0;
    double analysed_as;
  };
  const Case cases[] = {{0.0, 500.0}, {71.0, 500.0}, {-3.0, 500.0}, {71.5, 71.5}, {200.0, 200.0}};
  const std::vector<double> x = test_signals::MakeWhiteNoise(FS / 10, 0.1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.f0);
    NoiseGenerator noise;
    const Rows rows = RunEnvelope(x, FS, {0.0, 0.0, 0.0, 0.0, 0.0, c.f0}, &noise);
    const int draws = DrawsMade(noise, 20000);
    int expected_draws = 5 * (2 * ExpectedHalfWidth(FS, 500.0) + 1);
    expected_draws += 2 * ExpectedHalfWidth(FS, c.analysed_as) + 1;
    EXPECT_EQ(draws, expected_draws);

    const Rows expected = RunEnvelope(x, FS, {0.0, 0.0, 0.0, 0.0, 0.0, c.analysed_as});
    EXPECT_EQ(rows.back(), expected.back());
  }
  // 71.0 and 71.5 differ: the floor is exclusive.
  const Rows at_floor = RunEnvelope(x, FS, {71.0});
  const Rows above_floor = RunEnvelope(x, FS, {71.5});
  EXPECT_NE(at_floor[0], above_floor[0]);
}

TEST(SpectralEnvelopeFrameLoop, DrawsOneNoiseSamplePerWindowSample) {
  struct Case {
    int fs;
    std::vector<double> f0;
  };
  const Case cases[] = {{16000, {0.0, 120.0, 71.0, 71.5, 300.0, 960.0, 0.0}},
                        {44100, {110.0, 0.0, 640.0}},
                        {4000, {0.0, 800.0, 90.0}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fs);
    const std::vector<double> x = test_signals::MakeWhiteNoise(c.fs / 20, 0.2);
    int expected = 0;
    for (double f : c.f0) expected += 2 * ExpectedHalfWidth(c.fs, f > 71.0 ? f : 500.0) + 1;
    NoiseGenerator noise;
    RunEnvelope(x, c.fs, c.f0, &noise);
    EXPECT_EQ(DrawsMade(noise, expected + 1000), expected);
  }
}

// ---------------------------------------------------------------- window

TEST(SpectralEnvelopeWindow, UnitEnergyAndClampedIndices) {
  struct Case {
    int fs;
    double f0;
    double frame_time;
    int x_length;
  };
  const Case cases[] = {
      {16000, 500.0, 0.0, 16000},       // at time 0: negative offsets clamp to sample 0
      {16000, 500.0, 0.5, 16000},       // inside the signal, no clamping
      {16000, 120.0, 0.0123, 16000},    // centre between samples (fraction 0.8 - 1)
      {16000, 500.0, 1.0, 16000},       // at the end: offsets clamp to the last sample
      {44100, 71.5, 0.2, 100},          // far beyond a short signal
      {8000, 200.0, 0.0, 1},            // one sample
      {192000, 960.0, 0.00731, 96000},  // highest rate
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.fs) + " Hz, t " + std::to_string(c.frame_time));
    const int half_width = FrameHalfWidth(c.fs, c.f0);
    const int length = 2 * half_width + 1;
    std::vector<int> offsets(length), indices(length);
    std::vector<double> window(length);
    DesignFrameWindow(half_width, c.x_length, c.fs, offsets.data(), indices.data(), window.data(),
                      c.frame_time, c.f0);
    double energy = 0.0;
    const long long centre = std::llround(c.fs * c.frame_time);
    for (int j = 0; j < length; ++j) {
      EXPECT_EQ(offsets[j], j - half_width);
      const long long wanted = std::clamp<long long>(centre + j - half_width, 0, c.x_length - 1);
      EXPECT_EQ(indices[j], wanted) << j;
      energy += window[j] * window[j];
    }
    EXPECT_NEAR(energy, 1.0, 1e-12);
    // The window peaks within a sample of the centre and nearly vanishes at its ends.
    const int peak =
        static_cast<int>(std::max_element(window.begin(), window.end()) - window.begin());
    EXPECT_LE(std::abs(peak - half_width), 1);
    EXPECT_LT(window[0], 0.01 * window[peak]);
    EXPECT_LT(window[length - 1], 0.01 * window[peak]);
  }
}

TEST(SpectralEnvelopeWindow, CentredFrameWindowIsSymmetric) {
  constexpr int FS = 16000;
  const int half_width = FrameHalfWidth(FS, 130.0);
  const int length = 2 * half_width + 1;
  std::vector<int> offsets(length), indices(length);
  std::vector<double> window(length);
  DesignFrameWindow(half_width, FS, FS, offsets.data(), indices.data(), window.data(), 0.25, 130.0);
  for (int j = 0; j < length; ++j) EXPECT_EQ(window[j], window[length - 1 - j]) << j;
}

// The raised cosine with one library cosine per sample, before normalising.
std::vector<double> PlainWindow(int fs, double f0, double frame_time) {
  const int half_width = FrameHalfWidth(fs, f0);
  const int length = 2 * half_width + 1;
  const double centre = fs * frame_time;
  const double fraction = centre - RoundHalfAway(centre);
  std::vector<double> window(length);
  double energy = 0.0;
  for (int j = 0; j < length; ++j) {
    const double argument = (((j - half_width) / 1.5 + fraction) / fs) * PI * f0;
    window[j] = 0.5 * std::cos(argument) + 0.5;
    energy += window[j] * window[j];
  }
  const double norm = std::sqrt(energy);
  for (double& v : window) v /= norm;
  return window;
}

// Frames centred on a sample take the cosines of one half for both; every
// window, centred or not, has the bits of one cosine per sample.
TEST(SpectralEnvelopeWindow, EqualsOneCosinePerSampleBitForBit) {
  int centred = 0, between = 0;
  for (int fs : {16000, 44100, 22050, 8000}) {
    for (double f0 : {500.0, 71.5, 133.7, 960.0}) {
      SCOPED_TRACE(std::to_string(fs) + " Hz, F0 " + std::to_string(f0));
      const int half_width = FrameHalfWidth(fs, f0);
      const int length = 2 * half_width + 1;
      std::vector<int> offsets(length), indices(length);
      std::vector<double> window(length);
      for (int k = 0; k < 40; ++k) {
        const double frame_time = k * 5.0 / 1000.0;  // the frame grid's times
        const double centre = fs * frame_time;
        (centre == RoundHalfAway(centre) ? centred : between) += 1;
        DesignFrameWindow(half_width, fs, fs, offsets.data(), indices.data(), window.data(),
                          frame_time, f0);
        ASSERT_EQ(window, PlainWindow(fs, f0, frame_time)) << "frame " << k;
      }
    }
  }
  // Both kinds of frame were met.
  EXPECT_GT(centred, 0);
  EXPECT_GT(between, 0);
}

// ---------------------------------------------------------------- windowed frame

// The segment is x times the window plus the scaled noise in draw order, less the
// window times its weighted mean; entries past the segment are left alone.
TEST(SpectralEnvelopeFrame, WindowedSegmentWithMeanRemoved) {
  struct Case {
    int fs;
    double f0;
    double frame_time;
    double offset;  // DC added to the input
  };
  const Case cases[] = {
      {16000, 500.0, 0.0, 0.0}, {16000, 150.0, 0.05, 0.3}, {44100, 71.5, 0.1, -0.8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.fs) + " Hz, F0 " + std::to_string(c.f0));
    std::vector<double> x = test_signals::MakeWhiteNoise(c.fs / 5, 0.1, 7);
    for (double& v : x) v += c.offset;
    const int x_length = static_cast<int>(x.size());
    Workspaces w(c.fs);
    constexpr double SENTINEL = 12345.0;
    std::fill(w.forward.time_signal, w.forward.time_signal + w.fft_size, SENTINEL);
    NoiseGenerator noise;
    CutWindowedFrame(x.data(), x_length, c.fs, &w.forward, c.f0, c.frame_time, &noise);

    const int half_width = FrameHalfWidth(c.fs, c.f0);
    const int length = 2 * half_width + 1;
    std::vector<int> offsets(length), indices(length);
    std::vector<double> window(length);
    DesignFrameWindow(half_width, x_length, c.fs, offsets.data(), indices.data(), window.data(),
                      c.frame_time, c.f0);
    NoiseGenerator reference;
    std::vector<long double> expected(length);
    long double sum_window = 0.0L, sum_frame = 0.0L;
    for (int j = 0; j < length; ++j) {
      expected[j] =
          reference.Sample() * 1e-15L + static_cast<long double>(x[indices[j]]) * window[j];
      sum_window += window[j];
      sum_frame += expected[j];
    }
    double max_abs = 0.0, sum = 0.0;
    for (int j = 0; j < length; ++j) {
      const long double want = expected[j] - window[j] * (sum_frame / sum_window);
      // 1e-16 is a tenth of the noise scale: a draw out of order would show.
      EXPECT_NEAR(w.forward.time_signal[j], static_cast<double>(want), 1e-16) << j;
      max_abs = std::max(max_abs, std::fabs(w.forward.time_signal[j]));
      sum += w.forward.time_signal[j];
    }
    EXPECT_LT(std::fabs(sum), 1e-12 * max_abs * length);
    for (int j = length; j < w.fft_size; ++j) ASSERT_EQ(w.forward.time_signal[j], SENTINEL) << j;
  }
}

// Bit for bit the plain cut: each sample through its clamped index, the
// products and the window-weighted mean summed in index order. Frames inside
// the signal centred on a sample (read straight from it), frames reaching past
// either end and frames between samples (whose indices are formed).
TEST(SpectralEnvelopeFrame, CutEqualsThePlainLoopsBitForBit) {
  struct Case {
    const char* name;
    int fs;
    double f0;
    double frame_time;
  };
  const Case cases[] = {
      {"inside, on a sample", 16000, 123.4, 0.1},
      {"inside, unvoiced default", 16000, 500.0, 0.05},
      {"reaching before the start", 16000, 90.0, 0.005},
      {"reaching past the end", 16000, 150.0, 0.198},
      {"between samples", 44100, 200.0, 0.0025},
      {"first sample", 44100, 71.5, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> x = test_signals::MakeWhiteNoise(c.fs / 5, 0.1, 9);
    for (double& v : x) v += 0.2;
    const int x_length = static_cast<int>(x.size());
    Workspaces w(c.fs);
    NoiseGenerator noise;
    CutWindowedFrame(x.data(), x_length, c.fs, &w.forward, c.f0, c.frame_time, &noise);

    const int half_width = FrameHalfWidth(c.fs, c.f0);
    const int length = 2 * half_width + 1;
    std::vector<int> offsets(length), indices(length);
    std::vector<double> window(length), plain(length);
    DesignFrameWindow(half_width, x_length, c.fs, offsets.data(), indices.data(), window.data(),
                      c.frame_time, c.f0);
    NoiseGenerator reference;
    for (int j = 0; j < length; ++j)
      plain[j] = reference.Sample() * FRAME_NOISE_LEVEL + x[indices[j]] * window[j];
    double sum_window = 0.0, sum_frame = 0.0;
    for (int j = 0; j < length; ++j) sum_window += window[j];
    for (int j = 0; j < length; ++j) sum_frame += plain[j];
    const double weight = sum_frame / sum_window;
    for (int j = 0; j < length; ++j) plain[j] -= window[j] * weight;
    int differing = 0;
    for (int j = 0; j < length; ++j)
      if (std::memcmp(&plain[j], &w.forward.time_signal[j], sizeof(double)) != 0) ++differing;
    EXPECT_EQ(differing, 0);
  }
}

TEST(SpectralEnvelopeFrame, ConstantInputLeavesOnlyTheNoise) {
  constexpr int FS = 16000;
  const std::vector<double> x(FS / 10, 0.7);
  Workspaces w(FS);
  NoiseGenerator noise;
  CutWindowedFrame(x.data(), static_cast<int>(x.size()), FS, &w.forward, 200.0, 0.05, &noise);
  const int length = 2 * FrameHalfWidth(FS, 200.0) + 1;
  double max_abs = 0.0;
  for (int j = 0; j < length; ++j) max_abs = std::max(max_abs, std::fabs(w.forward.time_signal[j]));
  EXPECT_GT(max_abs, 0.0);
  EXPECT_LT(max_abs, 1e-13);  // the noise is 1e-15 times at most 6, plus rounding of 0.7 * window
}

// ---------------------------------------------------------------- power spectrum

// Independent reference: a direct DFT in long double of the zero-padded segment,
// then the power at current_f0 - i * fs / N added to bins i < count.
std::vector<long double> ReferenceFoldedPower(const std::vector<double>& segment, int fft_size,
                                              int fs, double f0) {
  const int half = fft_size / 2;
  std::vector<long double> cos_table(fft_size), sin_table(fft_size);
  for (int n = 0; n < fft_size; ++n) {
    cos_table[n] = std::cos(2.0L * PI * n / fft_size);
    sin_table[n] = std::sin(2.0L * PI * n / fft_size);
  }
  std::vector<long double> power(half + 1);
  for (int k = 0; k <= half; ++k) {
    long double re = 0.0L, im = 0.0L;
    for (size_t j = 0; j < segment.size(); ++j) {
      const int n = static_cast<int>((j * static_cast<long long>(k)) % fft_size);
      re += segment[j] * cos_table[n];
      im += segment[j] * sin_table[n];
    }
    power[k] = re * re + im * im;
  }
  std::vector<long double> folded = power;
  const long double f0_bin = static_cast<long double>(f0) * fft_size / fs;
  for (int i = 0; f0_bin - i > -1e-9L; ++i) {
    const long double position = f0_bin - i;  // fractional bin of current_f0 - i * fs / N
    const int below = static_cast<int>(std::floor(position));
    const long double fraction = position - below;
    const long double value =
        below < 0 ? power[0] : power[below] + fraction * (power[below + 1] - power[below]);
    folded[i] += value;
  }
  return folded;
}

TEST(SpectralEnvelopePowerSpectrum, MatchesDirectTransformWithFold) {
  struct Case {
    int fs;
    double f0;
  };
  const Case cases[] = {{16000, 500.0}, {16000, 71.5}, {44100, 120.0}, {4000, 960.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.fs) + " Hz, F0 " + std::to_string(c.f0));
    Workspaces w(c.fs);
    const int length = 2 * FrameHalfWidth(c.fs, c.f0) + 1;
    const std::vector<double> segment = test_signals::MakeWhiteNoise(length, 1.0, 3);
    std::copy(segment.begin(), segment.end(), w.forward.time_signal);
    // Stale values past the segment must not reach the transform.
    std::fill(w.forward.time_signal + length, w.forward.time_signal + w.fft_size, 9.0);
    ComputeFramePowerSpectrum(c.fs, w.fft_size, c.f0, &w.forward);

    const std::vector<long double> expected = ReferenceFoldedPower(segment, w.fft_size, c.fs, c.f0);
    long double peak = 0.0L;
    for (long double v : expected) peak = std::max(peak, v);
    for (int k = 0; k <= w.fft_size / 2; ++k)
      ASSERT_NEAR(w.forward.time_signal[k], static_cast<double>(expected[k]),
                  static_cast<double>(1e-11L * peak))
          << k;
  }
}

// ---------------------------------------------------------------- smoothing

// Independent reference: the mean, over [f - f0/3, f + f0/3], of the step
// function that holds P[|i|] (mirrored about 0 and about half) across bin i.
std::vector<double> ReferenceBandMean(const std::vector<double>& power, int fft_size, int fs,
                                      double f0) {
  const int half = fft_size / 2;
  const long double bin_width = static_cast<long double>(fs) / fft_size;
  auto value_at_bin = [&](int i) {
    if (i < 0) i = -i;
    if (i > half) i = 2 * half - i;
    return static_cast<long double>(power[i]);
  };
  std::vector<double> mean(half + 1);
  for (int k = 0; k <= half; ++k) {
    const long double lo = k * bin_width - f0 / 3.0L;
    const long double hi = k * bin_width + f0 / 3.0L;
    long double integral = 0.0L;
    for (int i = static_cast<int>(std::floor(lo / bin_width)) - 1;
         i <= static_cast<int>(std::ceil(hi / bin_width)) + 1; ++i) {
      const long double a = std::max(lo, (i - 0.5L) * bin_width);
      const long double b = std::min(hi, (i + 0.5L) * bin_width);
      if (b > a) integral += value_at_bin(i) * (b - a);
    }
    mean[k] = static_cast<double>(integral / (hi - lo));
  }
  return mean;
}

struct RateAndF0 {
  int fs;
  double f0;
};
const RateAndF0 SMOOTHING_CASES[] = {
    {16000, 500.0}, {16000, 71.5}, {44100, 120.0}, {4000, 960.0}, {192000, 960.0}};

TEST(SpectralEnvelopeSmoothing, IsTheBandMeanOfTheMirroredSpectrum) {
  for (const RateAndF0& c : SMOOTHING_CASES) {
    SCOPED_TRACE(std::to_string(c.fs) + " Hz, F0 " + std::to_string(c.f0));
    Workspaces w(c.fs);
    const int half = w.fft_size / 2;
    std::mt19937 generator(11);
    std::uniform_real_distribution<double> uniform(0.01, 2.0);
    std::vector<double> power(half + 1);
    for (double& v : power) v = uniform(generator);
    std::copy(power.begin(), power.end(), w.forward.time_signal);
    SmoothPowerSpectrum(c.fs, w.fft_size, c.f0, &w.forward);
    const std::vector<double> expected = ReferenceBandMean(power, w.fft_size, c.fs, c.f0);
    for (int k = 0; k <= half; ++k)
      ASSERT_NEAR(std::exp(w.forward.time_signal[k]) / expected[k], 1.0, 1e-10) << k;
  }
}

// A flat power spectrum stays flat through the smoothing (the mirrored ends keep
// it so) and through the lifters (only the zero quefrency is non-zero).
// Bit for bit the plain smoothing: the mirrored spectrum's running sums, the
// band edges read from them, the guarded band means and their logs, for
// voiced and default F0s at three rates, with power spread over many
// magnitudes so that every rounding of the running sum shows, and silent
// stretches whose bands take the resolution guard.
TEST(SpectralEnvelopeSmoothing, EqualsThePlainStepsBitForBit) {
  struct Case {
    int fs;
    double f0;
  };
  const Case cases[] = {{16000, 500.0}, {16000, 80.3}, {16000, 123.4},
                        {44100, 71.5},  {44100, 500.0}, {8000, 250.0}};
  std::mt19937 random(29);
  std::uniform_real_distribution<double> exponent(-30.0, 2.0);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.fs) + " Hz, F0 " + std::to_string(c.f0));
    const int fft_size = FftSizeForSpectrum(c.fs);
    const int half = fft_size / 2;
    std::vector<double> power(half + 1);
    for (double& p : power) p = std::pow(10.0, exponent(random));
    // Stretches with nothing in them: their bands fall below the running
    // sum's resolution and take the guard, at the start (where the sums are
    // 0 and the smallest normal stands in) and in the middle.
    for (int k = 0; k < half / 8; ++k) power[k] = 0.0;
    for (int k = half / 3; k < half / 3 + half / 4; ++k) power[k] = 0.0;

    const int g = MirrorBinCount(c.fs, fft_size, c.f0);
    const int extended = ExtendedLength(fft_size, g);
    std::vector<double> mirrored(extended), cumulative(extended), query(half + 1), low(half + 1),
        high(half + 1), plain(half + 1);
    BuildSmoothingCumulative(g, fft_size, c.f0, c.fs, power.data(), mirrored.data(),
                             cumulative.data(), query.data());
    const double grid_start = -((g - 0.5) * c.fs / fft_size);
    const double grid_step = static_cast<double>(c.fs) / fft_size;
    InterpolateOnGrid(cumulative.data(), extended, query.data(), half + 1, low.data(), grid_start,
                      grid_step);
    for (double& q : query) q = q + 2.0 * c.f0 / 3.0;
    InterpolateOnGrid(cumulative.data(), extended, query.data(), half + 1, high.data(), grid_start,
                      grid_step);
    for (int k = 0; k <= half; ++k) {
      const double resolution = std::fmax(high[k] * std::numeric_limits<double>::epsilon(),
                                          std::numeric_limits<double>::min());
      double band = high[k] - low[k];
      if (!(band > resolution)) band = resolution;
      plain[k] = band * (1.5 / c.f0);
    }
    VectorLog(plain.data(), half + 1, plain.data());

    Workspaces w(c.fs);
    std::copy(power.begin(), power.end(), w.forward.time_signal);
    SmoothPowerSpectrum(c.fs, fft_size, c.f0, &w.forward);
    int differing = 0;
    for (int k = 0; k <= half; ++k)
      if (std::memcmp(&plain[k], &w.forward.time_signal[k], sizeof(double)) != 0) ++differing;
    EXPECT_EQ(differing, 0);
  }
}

TEST(SpectralEnvelopeSmoothing, FlatSpectrumGivesFlatEnvelope) {
  for (const RateAndF0& c : SMOOTHING_CASES) {
    for (double level : {1e-28, 3.5, 1e4}) {
      SCOPED_TRACE(std::to_string(c.fs) + " Hz, F0 " + std::to_string(c.f0) + ", level " +
                   std::to_string(level));
      Workspaces w(c.fs);
      const int half = w.fft_size / 2;
      std::fill(w.forward.time_signal, w.forward.time_signal + half + 1, level);
      SmoothPowerSpectrum(c.fs, w.fft_size, c.f0, &w.forward);
      for (int k = 0; k <= half; ++k)
        ASSERT_NEAR(w.forward.time_signal[k], std::log(level),
                    1e-12 * (1.0 + std::fabs(std::log(level))))
            << k;
      std::vector<double> envelope(w.fft_size);
      LifterLogSpectrum(c.fs, w.fft_size, &w.forward, &w.inverse, envelope.data(), c.f0);
      for (int k = 0; k <= half; ++k) ASSERT_NEAR(envelope[k] / level, 1.0, 1e-10) << k;
    }
  }
}

// The same smoothing as the stage's, written without any guard on the band mean.
std::vector<double> UnguardedSmoothing(const double* power, int fft_size, int fs, double f0) {
  const int half = fft_size / 2;
  const int g = MirrorBinCount(fs, fft_size, f0);
  const int extended = ExtendedLength(fft_size, g);
  std::vector<double> mirrored(extended), cumulative(extended), query(half + 1), low(half + 1),
      high(half + 1);
  BuildSmoothingCumulative(g, fft_size, f0, fs, power, mirrored.data(), cumulative.data(),
                           query.data());
  const double grid_start = -((g - 0.5) * fs / fft_size);
  const double grid_step = static_cast<double>(fs) / fft_size;
  InterpolateOnGrid(cumulative.data(), extended, query.data(), half + 1, low.data(), grid_start,
                    grid_step);
  for (double& q : query) q = q + 2.0 * f0 / 3.0;
  InterpolateOnGrid(cumulative.data(), extended, query.data(), half + 1, high.data(), grid_start,
                    grid_step);
  // The stage's scaling and log, so that only the guard can tell the two apart.
  std::vector<double> log_mean(half + 1);
  for (int k = 0; k <= half; ++k) log_mean[k] = (high[k] - low[k]) * (1.5 / f0);
  VectorLog(log_mean.data(), half + 1, log_mean.data());
  return log_mean;
}

// A power spectrum with no energy above a cutoff, made without noise: the band
// means above it are lost in the rounding of the running sum. They must come out
// finite, at most the sum's resolution, while the band below is unaffected.
TEST(SpectralEnvelopeSmoothing, BandLimitedSpectrumKeepsFiniteLogs) {
  for (const RateAndF0& c : SMOOTHING_CASES) {
    SCOPED_TRACE(std::to_string(c.fs) + " Hz, F0 " + std::to_string(c.f0));
    Workspaces w(c.fs);
    const int half = w.fft_size / 2;
    const int cutoff = half / 4;
    std::vector<double> power(half + 1, 0.0);
    for (int k = 0; k < cutoff; ++k) power[k] = 100.0 + 50.0 * std::cos(0.3 * k);
    // Unguarded, the top of the spectrum has a zero band mean: the fault being mended.
    const std::vector<double> unguarded = UnguardedSmoothing(power.data(), w.fft_size, c.fs, c.f0);
    ASSERT_TRUE(std::isinf(unguarded[half]));

    std::copy(power.begin(), power.end(), w.forward.time_signal);
    SmoothPowerSpectrum(c.fs, w.fft_size, c.f0, &w.forward);
    const std::vector<double> expected = ReferenceBandMean(power, w.fft_size, c.fs, c.f0);
    double total = 0.0;  // the running sum's final value bounds every band's rounding
    for (int k = 0; k <= half; ++k) total += 2.0 * power[k] * c.fs / w.fft_size;
    // Rounding of the running sum bounds both the error of a resolved band and
    // the value that stands in for an unresolved one.
    const double rounding = 4.0 * std::numeric_limits<double>::epsilon() * total * 1.5 / c.f0;
    for (int k = 0; k <= half; ++k) {
      const double log_mean = w.forward.time_signal[k];
      ASSERT_TRUE(std::isfinite(log_mean)) << k;
      ASSERT_NEAR(std::exp(log_mean), expected[k], 1e-10 * expected[k] + rounding) << k;
    }
    std::vector<double> envelope(w.fft_size);
    LifterLogSpectrum(c.fs, w.fft_size, &w.forward, &w.inverse, envelope.data(), c.f0);
    EXPECT_TRUE(
        AllFinitePositive({std::vector<double>(envelope.begin(), envelope.begin() + half + 1)}));
  }
}

// On the power spectra of ordinary frames (speech, noise, digital silence) the
// guard never acts: the result is bit-identical to the unguarded smoothing.
TEST(SpectralEnvelopeSmoothing, OrdinaryFramesAreUnchangedByTheGuard) {
  struct Case {
    std::string name;
    int fs;
    std::vector<double> x;
    double f0;
  };
  const Case cases[] = {
      {"vowel", 16000,
       test_signals::QuantiseTo16Bits(test_signals::MakeHarmonicVowel(16000, 0.2, 120.0, 120.0)),
       120.0},
      {"vowel 44.1k", 44100,
       test_signals::QuantiseTo16Bits(test_signals::MakeHarmonicVowel(44100, 0.1, 210.0, 210.0)),
       210.0},
      {"noise", 8000, test_signals::MakeWhiteNoise(1600, 0.3), 500.0},
      {"silence", 16000, std::vector<double>(3200, 0.0), 500.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Workspaces w(c.fs);
    const int half = w.fft_size / 2;
    for (double frame_time : {0.0, 0.05, 0.1}) {
      NoiseGenerator noise;
      CutWindowedFrame(c.x.data(), static_cast<int>(c.x.size()), c.fs, &w.forward, c.f0, frame_time,
                       &noise);
      ComputeFramePowerSpectrum(c.fs, w.fft_size, c.f0, &w.forward);
      const std::vector<double> unguarded =
          UnguardedSmoothing(w.forward.time_signal, w.fft_size, c.fs, c.f0);
      SmoothPowerSpectrum(c.fs, w.fft_size, c.f0, &w.forward);
      for (int k = 0; k <= half; ++k) ASSERT_EQ(w.forward.time_signal[k], unguarded[k]) << k;
    }
  }
}

// ---------------------------------------------------------------- liftering

// A cosine ripple in the log spectrum at quefrency n / fs is scaled by the
// product of the two lifters there; at whole multiples of the period 1 / F0
// the sinc lifter removes it entirely.
TEST(SpectralEnvelopeLifter, ScalesEachQuefrencyByTheLifters) {
  struct Case {
    int fs;
    double f0;
    int quefrency_bin;
    double expected_gain;  // NaN: compute from the lifter formulas
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {16000, 500.0, 32, 0.0},              // one period: the harmonic ripple
      {16000, 500.0, 64, 0.0},              // two periods
      {16000, 500.0, 16, 2.0 / PI * 1.36},  // half a period: sinc 2/pi, recovery 1.36
      {44100, 120.0, 100, nan},
      {4000, 71.5, 3, nan},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.fs) + " Hz, F0 " + std::to_string(c.f0) + ", bin " +
                 std::to_string(c.quefrency_bin));
    double gain = c.expected_gain;
    if (std::isnan(gain)) {
      const long double a = PI * c.f0 * c.quefrency_bin / c.fs;
      gain = static_cast<double>(std::sin(a) / a * (1.18L - 0.18L * std::cos(2.0L * a)));
    }
    Workspaces w(c.fs);
    const int n = w.fft_size;
    constexpr double MEAN = -2.0, RIPPLE = 3.0;
    for (int k = 0; k <= n / 2; ++k)
      w.forward.time_signal[k] = MEAN + RIPPLE * std::cos(2.0 * PI * k * c.quefrency_bin / n);
    std::vector<double> envelope(n);
    LifterLogSpectrum(c.fs, n, &w.forward, &w.inverse, envelope.data(), c.f0);
    for (int k = 0; k <= n / 2; ++k) {
      const double expected = MEAN + gain * RIPPLE * std::cos(2.0 * PI * k * c.quefrency_bin / n);
      ASSERT_NEAR(std::log(envelope[k]), expected, 1e-10) << k;
    }
  }
}

// ---------------------------------------------------------------- whole stage

// Bit for bit the plain per-bin loops of the power spectrum (zero padding,
// |X|^2, the fold below F0) and of the lifter (the even extension, the
// lifters from one sine per bin, the scaled product, the exponential), for
// default and voiced F0s at three rates.
TEST(SpectralEnvelopeFrame, PowerAndLifterEqualThePlainLoopsBitForBit) {
  struct Case {
    int fs;
    double f0;
  };
  const Case cases[] = {{16000, 500.0}, {16000, 97.25}, {44100, 71.5}, {8000, 333.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.fs) + " Hz, F0 " + std::to_string(c.f0));
    Workspaces w(c.fs);
    const int n = w.fft_size;
    const int half = n / 2;
    const int length = 2 * FrameHalfWidth(c.fs, c.f0) + 1;
    const std::vector<double> segment = test_signals::MakeWhiteNoise(length, 0.3, 5);

    // The power spectrum with its fold.
    std::vector<double> padded(n, 0.0), plain_power(half + 1);
    std::copy(segment.begin(), segment.end(), padded.begin());
    std::vector<Complex> spectrum(half + 1);
    TransformPlan forward = MakeRealToComplexPlan(n, padded.data(), spectrum.data());
    ExecuteTransformPlan(forward);
    for (int k = 0; k <= half; ++k)
      plain_power[k] = spectrum[k].re * spectrum[k].re + spectrum[k].im * spectrum[k].im;
    const int upper = FoldUpperBin(c.fs, n, c.f0);
    const int count = FoldBinCount(c.fs, n, c.f0);
    std::vector<double> axis(half + 1), replica(count);
    for (int k = 0; k <= half; ++k) axis[k] = static_cast<double>(k) * c.fs / n;
    InterpolateOnGrid(plain_power.data(), upper + 1, axis.data(), count, replica.data(),
                      c.f0 - axis[0], -(static_cast<double>(c.fs) / n));
    for (int k = 0; k < count; ++k) plain_power[k] = plain_power[k] + replica[k];

    std::fill(w.forward.time_signal, w.forward.time_signal + n, 1.0);  // stale padding
    std::copy(segment.begin(), segment.end(), w.forward.time_signal);
    ComputeFramePowerSpectrum(c.fs, n, c.f0, &w.forward);
    int differing = 0;
    for (int k = 0; k <= half; ++k)
      if (std::memcmp(&plain_power[k], &w.forward.time_signal[k], sizeof(double)) != 0)
        ++differing;
    EXPECT_EQ(differing, 0) << "power spectrum";

    // The lifter, on a log spectrum of the power above.
    std::vector<double> log_spectrum(n);
    for (int k = 0; k <= half; ++k) log_spectrum[k] = std::log(plain_power[k] + 1e-3);
    for (int i = 1; i < half; ++i) log_spectrum[n - i] = log_spectrum[i];
    std::vector<Complex> cepstrum(half + 1), liftered(half + 1);
    TransformPlan cepstrum_plan = MakeRealToComplexPlan(n, log_spectrum.data(), cepstrum.data());
    ExecuteTransformPlan(cepstrum_plan);
    std::vector<double> angle(half), sine(half);
    for (int i = 1; i <= half; ++i)
      angle[i - 1] = (PI * c.f0) * (static_cast<double>(i) / c.fs);
    VectorSin(angle.data(), half, sine.data());
    const double inverse_half_turn = 1.0 / (PI * c.f0);
    for (int i = 0; i <= half; ++i) {
      double sinc = 1.0, recovery = 1.0;
      if (i > 0) {
        const double s = sine[i - 1];
        recovery = 1.18 + 2.0 * LIFTER_Q1 * (1.0 - 2.0 * (s * s));
        sinc = s * (inverse_half_turn * (c.fs / static_cast<double>(i)));
      }
      liftered[i] = {(cepstrum[i].re * sinc * recovery) * (1.0 / n), 0.0};
    }
    std::vector<double> cepstral_envelope(n), plain_envelope(half + 1);
    TransformPlan back = MakeComplexToRealPlan(n, liftered.data(), cepstral_envelope.data());
    ExecuteTransformPlan(back);
    VectorExp(cepstral_envelope.data(), half + 1, plain_envelope.data());
    DestroyTransformPlan(&forward);
    DestroyTransformPlan(&cepstrum_plan);
    DestroyTransformPlan(&back);

    for (int k = 0; k <= half; ++k) w.forward.time_signal[k] = std::log(plain_power[k] + 1e-3);
    std::vector<double> envelope(n);
    LifterLogSpectrum(c.fs, n, &w.forward, &w.inverse, envelope.data(), c.f0);
    differing = 0;
    for (int k = 0; k <= half; ++k)
      if (std::memcmp(&plain_envelope[k], &envelope[k], sizeof(double)) != 0) ++differing;
    EXPECT_EQ(differing, 0) << "liftered envelope";
  }
}

TEST(SpectralEnvelopeStage, ShortSilentAndConstantInputsGiveFinitePositiveRows) {
  struct Case {
    std::string name;
    int length;
    double value;  // constant sample value; NaN: white noise
  };
  const double noise = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {{"one sample", 1, 0.25},      {"one zero", 1, 0.0},
                        {"100 samples", 100, noise},  {"silence", 2000, 0.0},
                        {"constant", 2000, -0.999},   {"noise", 2000, noise},
                        {"full scale", 2000, 0.99997}};
  // Unvoiced, floor, the F0 range's ends and beyond; frames run past the signal's end.
  const std::vector<double> f0 = {0.0, 71.0, 71.5, 120.0, 640.0, 960.0, 0.0, 80.0};
  for (int fs : {4000, 8000, 16000, 44100, 96000, 192000}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(fs) + " Hz, " + c.name);
      const std::vector<double> x = std::isnan(c.value)
                                        ? test_signals::MakeWhiteNoise(c.length, 0.3)
                                        : std::vector<double>(c.length, c.value);
      const Rows rows = RunEnvelope(x, fs, f0);
      EXPECT_TRUE(AllFinitePositive(rows));
    }
  }
}

// Sum of sinusoids below a cutoff, in double precision with no quantisation.
TEST(SpectralEnvelopeStage, BandLimitedInputGivesFinitePositiveRows) {
  for (int fs : {16000, 44100}) {
    SCOPED_TRACE(fs);
    std::vector<double> x(fs / 5);
    for (size_t i = 0; i < x.size(); ++i)
      for (int h = 1; h * 150.0 < 1000.0; ++h)
        x[i] += 0.1 * std::cos(2.0 * PI * h * 150.0 * i / fs);
    // The input does reach the fault: unguarded, a frame's band means above the
    // cutoff vanish in the running sum.
    Workspaces w(fs);
    NoiseGenerator noise;
    CutWindowedFrame(x.data(), static_cast<int>(x.size()), fs, &w.forward, 150.0, 0.1, &noise);
    ComputeFramePowerSpectrum(fs, w.fft_size, 150.0, &w.forward);
    const std::vector<double> unguarded =
        UnguardedSmoothing(w.forward.time_signal, w.fft_size, fs, 150.0);
    ASSERT_TRUE(std::any_of(unguarded.begin(), unguarded.end(),
                            [](double v) { return !std::isfinite(v); }));

    const Rows rows = RunEnvelope(x, fs, std::vector<double>(30, 150.0));
    EXPECT_TRUE(AllFinitePositive(rows));
  }
}

// The stage on several workers from a stream already drawn from: every row and
// the generator's end state equal a plain loop of the single-frame steps drawing
// from one generator in frame order. 2 s of gliding F0 make runs of frames that
// need more than one buffer of noise, and frames long and short.
TEST(SpectralEnvelopeStage, WorkersFromAStreamInsideGiveThePlainLoopsRows) {
  for (int fs : {16000, 44100}) {
    const std::vector<double> x = test_signals::MakeSpeechLike(fs, 2.0);
    const int frame_count = 400;
    std::vector<double> f0(frame_count), times(frame_count);
    for (int i = 0; i < frame_count; ++i) {
      times[i] = i * FRAME_PERIOD_S;
      f0[i] = i % 7 == 3 ? 0.0 : 75.0 + 2.0 * (i % 150);
    }
    NoiseGenerator inside;
    for (int i = 0; i < 321; ++i) inside.Sample();

    const int fft_size = FftSizeForSpectrum(fs);
    const int bins = fft_size / 2 + 1;
    Workspaces w(fs);
    NoiseGenerator plain_noise(inside.state());
    Rows plain(frame_count, std::vector<double>(bins));
    for (int i = 0; i < frame_count; ++i) {
      const double current_f0 = EnvelopeAnalysisF0(f0[i]);
      CutWindowedFrame(x.data(), static_cast<int>(x.size()), fs, &w.forward, current_f0, times[i],
                       &plain_noise);
      ComputeFramePowerSpectrum(fs, fft_size, current_f0, &w.forward);
      SmoothPowerSpectrum(fs, fft_size, current_f0, &w.forward);
      std::vector<double> envelope(fft_size);
      LifterLogSpectrum(fs, fft_size, &w.forward, &w.inverse, envelope.data(), current_f0);
      plain[i].assign(envelope.begin(), envelope.begin() + bins);
    }
    for (int threads : {1, 3, 8}) {
      SCOPED_TRACE(std::to_string(fs) + " Hz, " + std::to_string(threads) + " threads");
      double** spectrogram = AllocateRowMatrix(frame_count, bins);
      NoiseGenerator noise(inside.state());
      EstimateSpectralEnvelope(x.data(), static_cast<int>(x.size()), fs, times.data(), f0.data(),
                               frame_count, spectrogram, &noise, threads);
      int differing_rows = 0;
      for (int i = 0; i < frame_count; ++i)
        if (!std::equal(plain[i].begin(), plain[i].end(), spectrogram[i])) ++differing_rows;
      FreeRowMatrix(spectrogram, frame_count);
      EXPECT_EQ(differing_rows, 0);
      EXPECT_EQ(noise.state(), plain_noise.state());
    }
  }
}

// ---------------------------------------------------------------- plain reference

// The stage's rows computed plainly: the single-frame steps up to the band
// sums, then the band means' logs, the lifters and the exponential with one
// library call per value, written out here as the stage first had them.
Rows PlainEnvelope(const std::vector<double>& x, int fs, const std::vector<double>& f0) {
  const int fft_size = FftSizeForSpectrum(fs);
  const int half = fft_size / 2;
  Workspaces w(fs);
  NoiseGenerator noise;
  Rows rows(f0.size(), std::vector<double>(half + 1));
  for (size_t i = 0; i < f0.size(); ++i) {
    const double current_f0 = EnvelopeAnalysisF0(f0[i]);
    CutWindowedFrame(x.data(), static_cast<int>(x.size()), fs, &w.forward, current_f0,
                     i * FRAME_PERIOD_S, &noise);
    ComputeFramePowerSpectrum(fs, fft_size, current_f0, &w.forward);

    const int g = MirrorBinCount(fs, fft_size, current_f0);
    const int extended = ExtendedLength(fft_size, g);
    std::vector<double> mirrored(extended), cumulative(extended), query(half + 1), low(half + 1),
        high(half + 1);
    BuildSmoothingCumulative(g, fft_size, current_f0, fs, w.forward.time_signal, mirrored.data(),
                             cumulative.data(), query.data());
    const double grid_start = -((g - 0.5) * fs / fft_size);
    const double grid_step = static_cast<double>(fs) / fft_size;
    InterpolateOnGrid(cumulative.data(), extended, query.data(), half + 1, low.data(), grid_start,
                      grid_step);
    for (double& q : query) q = q + 2.0 * current_f0 / 3.0;
    InterpolateOnGrid(cumulative.data(), extended, query.data(), half + 1, high.data(), grid_start,
                      grid_step);
    double* log_spectrum = w.forward.time_signal;
    for (int k = 0; k <= half; ++k) {
      const double resolution = std::fmax(high[k] * std::numeric_limits<double>::epsilon(),
                                          std::numeric_limits<double>::min());
      double band = high[k] - low[k];
      if (!(band > resolution)) band = resolution;
      log_spectrum[k] = std::log(band * 1.5 / current_f0);
    }

    for (int k = 1; k < half; ++k) log_spectrum[fft_size - k] = log_spectrum[k];
    ExecuteTransformPlan(w.forward.plan);
    for (int k = 0; k <= half; ++k) {
      const double sinc = k == 0 ? 1.0
                                 : std::sin(PI * current_f0 * (static_cast<double>(k) / fs)) /
                                       (PI * current_f0 * (static_cast<double>(k) / fs));
      const double recovery =
          k == 0 ? 1.0
                 : 1.18 + -0.18 * std::cos(2.0 * PI * (static_cast<double>(k) / fs) * current_f0);
      w.inverse.half_spectrum[k].re =
          (w.forward.half_spectrum[k].re * sinc * recovery) * (1.0 / fft_size);
      w.inverse.half_spectrum[k].im = 0.0;
    }
    ExecuteTransformPlan(w.inverse.plan);
    for (int k = 0; k <= half; ++k) rows[i][k] = std::exp(w.inverse.time_signal[k]);
  }
  return rows;
}

// The bundled example with its F0 contour, and test signals with contours of
// every kind (gliding, steady, unvoiced, the F0 range's ends): the stage's
// rows, whose logs, lifters and exponentials run on lanes, stay within 1e-9
// in the log of the plain ones.
TEST(SpectralEnvelopeStage, StaysWithinRoundingOfThePlainReference) {
  constexpr double LOG_TOLERANCE = 1e-9;
  struct Case {
    std::string name;
    int fs;
    std::vector<double> x;
    std::vector<double> f0;  // empty: estimated from x
  };
  int example_fs = 0;
  std::vector<double> example =
      test_signals::ReadWavFile(test_signals::ExampleSpeechPath(), &example_fs);
  ASSERT_FALSE(example.empty());
  std::vector<double> contour(200);
  for (size_t i = 0; i < contour.size(); ++i)
    contour[i] = i % 9 == 4 ? 0.0 : 72.0 + 4.4 * static_cast<double>(i);  // to 947 Hz
  const Case cases[] = {
      {"example", example_fs, example, {}},
      {"speech-like 16k", 16000, test_signals::MakeSpeechLike(16000, 1.0), {}},
      {"speech-like 44.1k", 44100, test_signals::MakeSpeechLike(44100, 1.0), {}},
      {"vowel, wide contour", 22050,
       test_signals::QuantiseTo16Bits(test_signals::MakeHarmonicVowel(22050, 1.0, 90.0, 300.0)),
       contour},
      {"noise 8k", 8000, test_signals::MakeWhiteNoise(8000, 0.3), contour},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> f0 = c.f0;
    if (f0.empty()) {
      const int length = static_cast<int>(c.x.size());
      const int frame_count = static_cast<int>(trivox::FrameGrid::FrameCount(length, c.fs));
      std::vector<double> times(frame_count), coarse(frame_count);
      EstimateF0(c.x.data(), length, c.fs, 12, times.data(), coarse.data(), 5.0, 80.0, 640.0, 2.0);
      f0.resize(frame_count);
      RefineF0(c.x.data(), length, c.fs, times.data(), coarse.data(), frame_count, f0.data());
    }
    const Rows plain = PlainEnvelope(c.x, c.fs, f0);
    const Rows rows = RunEnvelope(c.x, c.fs, f0);
    ASSERT_EQ(rows.size(), plain.size());
    double worst = 0.0;
    for (size_t i = 0; i < rows.size(); ++i)
      for (size_t k = 0; k < rows[i].size(); ++k)
        worst = std::max(worst, std::fabs(std::log(rows[i][k]) - std::log(plain[i][k])));
    EXPECT_LE(worst, LOG_TOLERANCE);
  }
}

// Runs of unvoiced frames reuse the windows a worker keeps, two of them on a
// grid of half-sample frame periods (44.1 kHz: centres alternate between two
// fractions of a sample), and voiced frames in between replace them. Each row
// must equal the one made by the single-frame steps, which keep nothing.
TEST(SpectralEnvelopeStage, KeptWindowsGiveTheRowsOfFreshOnes) {
  // Unvoiced runs of every parity, broken by one or two voiced frames, and
  // voiced frames at one F0 in a row.
  const std::vector<double> pattern = {0.0,   0.0,   0.0, 0.0,   130.0, 0.0,   0.0,
                                       130.0, 130.0, 0.0, 210.0, 0.0,   210.0, 0.0};
  for (int fs : {16000, 44100, 22050}) {
    SCOPED_TRACE(fs);
    const std::vector<double> x = test_signals::MakeSpeechLike(fs, 0.5);
    std::vector<double> f0;
    for (int repeat = 0; repeat < 5; ++repeat) f0.insert(f0.end(), pattern.begin(), pattern.end());
    const int frame_count = static_cast<int>(f0.size());
    const int fft_size = FftSizeForSpectrum(fs);
    const int bins = fft_size / 2 + 1;
    Workspaces w(fs);
    NoiseGenerator plain_noise;
    const Rows rows = RunEnvelope(x, fs, f0);
    for (int i = 0; i < frame_count; ++i) {
      const double current_f0 = EnvelopeAnalysisF0(f0[i]);
      CutWindowedFrame(x.data(), static_cast<int>(x.size()), fs, &w.forward, current_f0,
                       i * FRAME_PERIOD_S, &plain_noise);
      ComputeFramePowerSpectrum(fs, fft_size, current_f0, &w.forward);
      SmoothPowerSpectrum(fs, fft_size, current_f0, &w.forward);
      std::vector<double> envelope(fft_size);
      LifterLogSpectrum(fs, fft_size, &w.forward, &w.inverse, envelope.data(), current_f0);
      ASSERT_TRUE(std::equal(envelope.begin(), envelope.begin() + bins, rows[i].begin()))
          << "frame " << i;
    }
  }
}

// ---------------------------------------------------------------- vowel

// Largest harmonic ripple (dB) of a power row over the bins between lo_hz and
// hi_hz: the log row less a smooth local trend. The trend (4 * M1 - M2) / 3 is
// built from the row's means over one (M1) and two (M2) F0 periods: both means
// cancel a ripple at the harmonic spacing, so the ripple passes in full, and the
// combination cancels any quadratic or cubic trend, so the formants' curvature
// does not count.
double HarmonicRippleDb(const std::vector<double>& row, int fs, int fft_size, double f0,
                        double lo_hz, double hi_hz) {
  const double bin_hz = static_cast<double>(fs) / fft_size;
  auto db_at = [&](double hz) {
    const double position = hz / bin_hz;
    const int below = static_cast<int>(std::floor(position));
    const double fraction = position - below;
    return 10.0 * std::log10(row[below] + fraction * (row[below + 1] - row[below]));
  };
  auto mean_db = [&](double centre_hz, double width_hz) {
    constexpr int POINTS = 64;
    double sum = 0.0;
    for (int m = 0; m < POINTS; ++m)
      sum += db_at(centre_hz - width_hz / 2.0 + (m + 0.5) * width_hz / POINTS);
    return sum / POINTS;
  };
  double worst = 0.0;
  for (int k = static_cast<int>(std::ceil(lo_hz / bin_hz)); k * bin_hz <= hi_hz; ++k) {
    const double hz = k * bin_hz;
    const double trend = (4.0 * mean_db(hz, f0) - mean_db(hz, 2.0 * f0)) / 3.0;
    worst = std::max(worst, std::fabs(db_at(hz) - trend));
  }
  return worst;
}

TEST(SpectralEnvelopeVowel, FormantPeaksWithoutHarmonicRipple) {
  constexpr double F0 = 120.0;
  constexpr double PEAK_TOLERANCE_HZ = F0 / 2.0;
  // Measured on the steady rows: at most 0.34 dB (on the flank of the 700 Hz
  // formant, the residue of its higher-order shape), 0.14 dB elsewhere. The
  // same frames read about 1.6 to 2.1 dB after the band smoothing alone and 5.6
  // to 6.0 dB as folded power spectra, so 1 dB lies well clear of both.
  constexpr double RIPPLE_BOUND_DB = 1.0;
  const double formants[] = {700.0, 1200.0, 2600.0};
  struct Region {
    double lo_hz, hi_hz;
  };
  // Between the formants and above the last one, clear of the peaks.
  const Region regions[] = {{850.0, 1050.0}, {1450.0, 2350.0}, {3000.0, 4500.0}};
  for (int fs : {16000, 44100}) {
    SCOPED_TRACE(fs);
    const std::vector<double> x =
        test_signals::QuantiseTo16Bits(test_signals::MakeHarmonicVowel(fs, 0.35, F0, F0));
    const int frame_count = 70;  // 0.35 s
    const Rows rows = RunEnvelope(x, fs, std::vector<double>(frame_count, F0));
    ASSERT_TRUE(AllFinitePositive(rows));
    const int fft_size = FftSizeForSpectrum(fs);
    const double bin_hz = static_cast<double>(fs) / fft_size;
    double worst_ripple = 0.0;
    for (int i = 10; i < frame_count - 10; ++i) {  // the steady part, clear of the ends
      const std::vector<double>& row = rows[i];
      for (double formant : formants) {
        bool found = false;
        for (int k = 1; k + 1 < static_cast<int>(row.size()); ++k)
          if (std::fabs(k * bin_hz - formant) <= PEAK_TOLERANCE_HZ && row[k] >= row[k - 1] &&
              row[k] >= row[k + 1])
            found = true;
        EXPECT_TRUE(found) << "frame " << i << ", no peak within " << PEAK_TOLERANCE_HZ << " Hz of "
                           << formant << " Hz";
      }
      for (const Region& r : regions)
        worst_ripple =
            std::max(worst_ripple, HarmonicRippleDb(row, fs, fft_size, F0, r.lo_hz, r.hi_hz));
    }
    EXPECT_LT(worst_ripple, RIPPLE_BOUND_DB);

    // The measure sees the ripple that the folded and the smoothed spectra of a
    // steady frame still carry: the bound is not met without the lifters.
    Workspaces w(fs);
    const int half = fft_size / 2;
    NoiseGenerator noise;
    CutWindowedFrame(x.data(), static_cast<int>(x.size()), fs, &w.forward, F0, 0.2, &noise);
    ComputeFramePowerSpectrum(fs, fft_size, F0, &w.forward);
    const std::vector<double> folded(w.forward.time_signal, w.forward.time_signal + half + 1);
    SmoothPowerSpectrum(fs, fft_size, F0, &w.forward);
    std::vector<double> smoothed(half + 1);
    for (int k = 0; k <= half; ++k) smoothed[k] = std::exp(w.forward.time_signal[k]);
    for (const Region& r : regions) {
      EXPECT_GT(HarmonicRippleDb(folded, fs, fft_size, F0, r.lo_hz, r.hi_hz),
                4.0 * RIPPLE_BOUND_DB);
      EXPECT_GT(HarmonicRippleDb(smoothed, fs, fft_size, F0, r.lo_hz, r.hi_hz), RIPPLE_BOUND_DB);
    }
  }
}

}  // namespace
