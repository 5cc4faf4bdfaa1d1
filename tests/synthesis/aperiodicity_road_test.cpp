// The second road end to end, through the library face.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "analysis/band_aperiodicity.h"
#include "support/test_signals.h"
#include "trivox/trivox.h"

namespace {

// The refined F0 contour of the face's analysis with default settings.
std::vector<double> AnalyseF0(const std::vector<double>& x, int fs) {
  trivox::Result<trivox::Features> features =
      trivox::Analyze(x, fs, trivox::AnalysisSettings{}, trivox::Source::kExcitation);
  EXPECT_TRUE(features.ok()) << features.error().message;
  return features.ok() ? features.value().f0 : std::vector<double>();
}

struct Road {
  std::vector<double> input_f0;
  std::vector<double> y;
  bool aperiodicity_in_range = true;
};

// Analysis with the aperiodicity source, an F0 scale and the aperiodicity road.
Road RunRoad(const std::vector<double>& x, int fs, double f0_scale) {
  Road road;
  trivox::Result<trivox::Features> analysed =
      trivox::Analyze(x, fs, trivox::AnalysisSettings{}, trivox::Source::kAperiodicity);
  EXPECT_TRUE(analysed.ok()) << analysed.error().message;
  if (!analysed.ok()) return road;
  trivox::Features& features = analysed.value();
  road.input_f0 = features.f0;
  const trivox::Matrix& aperiodicity = features.aperiodicity;
  for (int64_t i = 0; i < aperiodicity.size(); ++i) {
    const double v = aperiodicity.data()[i];
    if (!(v >= MIN_APERIODICITY && v <= MAX_APERIODICITY)) road.aperiodicity_in_range = false;
  }
  const trivox::Status scaled = trivox::ScalePitch(features, f0_scale);
  EXPECT_TRUE(scaled.ok()) << scaled.error().message;
  trivox::Result<std::vector<double>> y = trivox::Synthesize(features, trivox::Road::kAperiodicity);
  EXPECT_TRUE(y.ok()) << y.error().message;
  if (y.ok()) road.y = std::move(y.value());
  EXPECT_EQ(static_cast<int64_t>(road.y.size()),
            trivox::FrameGrid::OutputLength(features.frame_count(), fs));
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
    const std::vector<double> output = AnalyseF0(test_signals::QuantiseTo16Bits(road.y), fs);
    const std::vector<int> frames = SteadyVoicedFrames(road.input_f0);
    ASSERT_GT(frames.size(), 80u) << c.name;
    for (int j : frames) {
      ASSERT_LT(j, static_cast<int>(output.size()));
      const double want = c.scale * road.input_f0[j];
      EXPECT_NEAR(output[j], want, 0.02 * want) << c.name << " frame " << j;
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
  const std::vector<double> output = AnalyseF0(test_signals::QuantiseTo16Bits(road.y), fs);
  const std::vector<int> frames = SteadyVoicedFrames(road.input_f0);
  ASSERT_GT(frames.size(), 100u);
  std::vector<double> errors;
  for (int j : frames) errors.push_back(std::fabs(output[j] / road.input_f0[j] - 1.0));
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

// Every analysis starts the noise stream afresh: nothing of one run leaks into the next.
TEST(AperiodicityRoad, RepeatedRunsAreBitIdentical) {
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
        ASSERT_FALSE(road.y.empty()) << label;
        EXPECT_TRUE(road.aperiodicity_in_range) << label;
        for (double v : road.y) ASSERT_TRUE(std::isfinite(v)) << label;
      }
    }
  }
}

}  // namespace
