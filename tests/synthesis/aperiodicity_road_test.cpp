// The second road end to end, through the library stages in the driver's order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "analysis/aperiodicity_estimation.h"
#include "analysis/band_aperiodicity.h"
#include "analysis/f0_estimation.h"
#include "analysis/f0_refinement.h"
#include "analysis/spectral_envelope.h"
#include "common/gaussian_noise.h"
#include "common/shared_helpers.h"
#include "support/aperiodicity_support.h"
#include "support/test_signals.h"
#include "synthesis/aperiodicity_synthesis.h"
#include "wav_io/wav_reader.h"

namespace {

using aperiodicity_support::FrameCount;
using aperiodicity_support::Rows;

struct Contour {
  std::vector<double> times;
  std::vector<double> f0;
};

// EstimateF0 with the driver's arguments, then RefineF0 copied over it.
Contour AnalyseF0(const std::vector<double>& x, int fs) {
  const int n = static_cast<int>(x.size());
  const int frame_count = FrameCount(n, fs);
  Contour c{std::vector<double>(frame_count), std::vector<double>(frame_count)};
  EstimateF0(x.data(), n, fs, 12, c.times.data(), c.f0.data(), 5.0, 80.0, 640.0, 2.0);
  std::vector<double> refined(frame_count);
  RefineF0(x.data(), n, fs, c.times.data(), c.f0.data(), frame_count, refined.data());
  c.f0 = refined;
  return c;
}

struct Road {
  Contour input;
  std::vector<double> y;
  bool aperiodicity_in_range = true;
};

// The driver's sequence for the aperiodicity road with an F0 scale.
Road RunRoad(const std::vector<double>& x, int fs, double f0_scale) {
  ResetNoiseGenerator();
  Road road;
  road.input = AnalyseF0(x, fs);
  const int n = static_cast<int>(x.size());
  const int frame_count = static_cast<int>(road.input.f0.size());
  const int fft_size = FftSizeForSpectrum(fs);
  Rows spectrogram(frame_count, fft_size / 2 + 1), aperiodicity(frame_count, fft_size / 2 + 1);
  EstimateSpectralEnvelope(x.data(), n, fs, road.input.times.data(), road.input.f0.data(),
                           frame_count, spectrogram.get());
  EstimateAperiodicity(x.data(), n, fs, road.input.f0.data(), frame_count, road.input.times.data(),
                       fft_size, aperiodicity.get());
  for (const std::vector<double>& row : aperiodicity.data)
    for (double v : row)
      if (!(v >= MIN_APERIODICITY && v <= MAX_APERIODICITY)) road.aperiodicity_in_range = false;
  std::vector<double> f0 = road.input.f0;
  for (double& v : f0) v *= f0_scale;
  const int y_length = static_cast<int>((frame_count - 1) * 5.0 / 1000.0 * fs) + 1;
  road.y.assign(y_length, 0.0);
  SynthesizeFromAperiodicity(f0.data(), frame_count, spectrogram.view(), aperiodicity.view(),
                             fft_size, fs, y_length, road.y.data(), 5.0);
  return road;
}

// Frames more than 50 ms inside a voiced stretch of the contour.
std::vector<int> SteadyVoicedFrames(const std::vector<double>& f0) {
  constexpr int margin = 10;  // frames of 5 ms
  std::vector<int> frames;
  const int n = static_cast<int>(f0.size());
  for (int j = 0; j < n; ++j) {
    bool inside = true;
    for (int k = j - margin; k <= j + margin && inside; ++k)
      inside = k >= 0 && k < n && f0[k] > 0.0;
    if (inside) frames.push_back(j);
  }
  return frames;
}

// A glottal-like source falling 6 dB per octave: with a flat source the
// harmonics near the 1200 Hz formant alias through the F0 estimator's
// decimation at 16 kHz and some frames of the re-analysis lose their voicing
// (see the F0 contour tests).
constexpr double SOURCE_TILT_DB = -6.0;

TEST(AperiodicityRoad, OutputKeepsTheScaledF0) {
  const int fs = 16000;
  struct Case {
    const char* name;
    double f0_start, f0_end, scale;
  };
  const Case cases[] = {{"steady 150 Hz", 150.0, 150.0, 1.0},
                        {"glide 120 to 200 Hz", 120.0, 200.0, 1.0},
                        {"110 Hz raised an octave", 110.0, 110.0, 2.0}};
  for (const Case& c : cases) {
    const std::vector<double> x = test_signals::MakeHarmonicVowel(
        fs, 1.0, c.f0_start, c.f0_end, test_signals::DefaultFormants(), 0.5, SOURCE_TILT_DB);
    const Road road = RunRoad(x, fs, c.scale);
    EXPECT_TRUE(road.aperiodicity_in_range) << c.name;
    for (double v : road.y) ASSERT_TRUE(std::isfinite(v)) << c.name;
    const Contour output = AnalyseF0(test_signals::QuantiseTo16Bits(road.y), fs);
    const std::vector<int> frames = SteadyVoicedFrames(road.input.f0);
    ASSERT_GT(frames.size(), 80u) << c.name;
    for (int j : frames) {
      ASSERT_LT(j, static_cast<int>(output.f0.size()));
      const double want = c.scale * road.input.f0[j];
      EXPECT_NEAR(output.f0[j], want, 0.02 * want) << c.name << " frame " << j;
    }
  }
}

// Real speech: the bundled example with factors 1 and 1. In the sentence's
// low stretches (86 to 110 Hz, near the estimator's 80 Hz floor) the noise
// part of each pulse disturbs the re-analysis, and frames there read 2 to 6 %
// off (measured: median 0.44 %, 87.1 % of 248 frames within 2 %, none beyond
// 5.4 %), so 2 % holds for the median and for most frames, and every frame
// stays well clear of an octave or a fifth away.
TEST(AperiodicityRoad, BundledExampleKeepsItsF0) {
  int fs = 0;
  const std::vector<double> x = test_signals::ReadWavFile(test_signals::ExampleSpeechPath(), &fs);
  ASSERT_FALSE(x.empty());
  const Road road = RunRoad(x, fs, 1.0);
  for (double v : road.y) ASSERT_TRUE(std::isfinite(v));
  const Contour output = AnalyseF0(test_signals::QuantiseTo16Bits(road.y), fs);
  const std::vector<int> frames = SteadyVoicedFrames(road.input.f0);
  ASSERT_GT(frames.size(), 100u);
  std::vector<double> errors;
  for (int j : frames) errors.push_back(std::fabs(output.f0[j] / road.input.f0[j] - 1.0));
  std::sort(errors.begin(), errors.end());
  const double median = errors[errors.size() / 2];
  const double share_within =
      static_cast<double>(std::lower_bound(errors.begin(), errors.end(), 0.02) - errors.begin()) /
      errors.size();
  std::printf("[ measured ] example: %zu frames, median F0 error %.5f, %.1f %% within 2 %%\n",
              frames.size(), median, 100.0 * share_within);
  EXPECT_LT(median, 0.01);
  EXPECT_GT(share_within, 0.85);
  EXPECT_LT(errors.back(), 0.07);
}

TEST(AperiodicityRoad, RunsAreBitIdenticalAfterAReset) {
  const int fs = 16000;
  const std::vector<double> x = test_signals::MakeHarmonicVowel(fs, 0.5, 130.0, 170.0);
  const Road first = RunRoad(x, fs, 1.0);
  const Road second = RunRoad(x, fs, 1.0);
  ASSERT_EQ(first.y.size(), second.y.size());
  EXPECT_EQ(first.y, second.y);
}

TEST(AperiodicityRoad, ShortSilentAndConstantInputsRunCleanly) {
  for (int fs : {4000, 8000, 16000, 44100, 96000}) {
    for (int n : {static_cast<int>(0.006 * fs), fs / 10}) {
      for (double level : {0.0, 0.25}) {
        const std::vector<double> x(n, level);
        const Road road = RunRoad(x, fs, 1.0);
        const std::string label =
            std::to_string(fs) + " " + std::to_string(n) + " " + std::to_string(level);
        EXPECT_TRUE(road.aperiodicity_in_range) << label;
        for (double v : road.y) ASSERT_TRUE(std::isfinite(v)) << label;
      }
    }
  }
}

}  // namespace
