// The default road end to end through the library face, and the output
// analysed again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "common/shared_helpers.h"
#include "support/test_signals.h"
#include "trivox/trivox.h"

namespace {

using trivox::Matrix;

constexpr int INTERIOR_FRAMES = 10;  // frames (50 ms) a frame must lie inside a voiced stretch
// Measured at most 0.30 dB on the identity cases below (16 and 44.1 kHz).
constexpr double LSD_BOUND_DB = 0.5;
// Measured on examples/speech.wav: 94.4 % of frames within 2 %, distances
// 6.6 dB frame by frame and 3.0 dB one period later.
constexpr double EXAMPLE_SHARE_WITHIN_2_PERCENT = 0.9;
constexpr double EXAMPLE_ALIGNED_LSD_BOUND_DB = 8.0;
constexpr double EXAMPLE_LAGGED_LSD_BOUND_DB = 4.0;
constexpr double DYNAMIC_RANGE_DB = 60.0;  // dB below each frame's maximum

struct Analysis {
  std::vector<double> f0;
  Matrix spectrogram;
};

int FrameCountFor(int length, int fs) {
  return static_cast<int>((static_cast<double>(length) / fs) / 0.005) + 1;
}

// The F0 contour and the envelope of the face's analysis with default settings.
Analysis Analyse(const std::vector<double>& x, int fs) {
  trivox::Result<trivox::Features> features =
      trivox::Analyze(x, fs, trivox::AnalysisSettings{}, trivox::Source::kExcitation);
  EXPECT_TRUE(features.ok()) << features.error().message;
  if (!features.ok()) return {};
  return {features.value().f0, features.value().spectrogram};
}

// The output as the writer stores it and the reader reads it back.
std::vector<double> ThroughSixteenBits(const std::vector<double>& y) {
  std::vector<double> q(y.size());
  for (size_t i = 0; i < y.size(); ++i) {
    const double scaled = std::min(32767.0, std::max(-32768.0, y[i] * 32767.0));
    q[i] = std::trunc(scaled) / 32768.0;
  }
  return q;
}

struct RoadResult {
  Analysis input;
  std::vector<double> y;  // as synthesised
  Analysis output;        // of the 16-bit output
};

struct Factors {
  double f0_scale = 1.0;
  double formant_stretch = 1.0;
};

// Analysis, modification and synthesis along the excitation road.
RoadResult RunDefaultRoad(const std::vector<double>& x, int fs, Factors factors,
                          bool analyse_output = true) {
  RoadResult result;
  trivox::Result<trivox::Features> analysed =
      trivox::Analyze(x, fs, trivox::AnalysisSettings{}, trivox::Source::kExcitation);
  EXPECT_TRUE(analysed.ok()) << analysed.error().message;
  if (!analysed.ok()) return result;
  trivox::Features& features = analysed.value();
  result.input = {features.f0, features.spectrogram};
  const trivox::Status scaled = trivox::ScalePitch(features, factors.f0_scale);
  EXPECT_TRUE(scaled.ok()) << scaled.error().message;
  const trivox::Status stretched = trivox::StretchFormants(features, factors.formant_stretch);
  EXPECT_TRUE(stretched.ok()) << stretched.error().message;
  trivox::Result<std::vector<double>> y = trivox::Synthesize(features, trivox::Road::kExcitation);
  EXPECT_TRUE(y.ok()) << y.error().message;
  if (!y.ok()) return result;
  result.y = std::move(y.value());
  if (analyse_output) result.output = Analyse(ThroughSixteenBits(result.y), fs);
  return result;
}

// Frames more than 50 ms inside a voiced stretch of the input contour.
std::vector<int> InteriorVoicedFrames(const std::vector<double>& f0, int frame_limit) {
  return test_signals::InteriorVoicedFrames(f0, frame_limit, INTERIOR_FRAMES);
}

// Mean over the frames of the RMS difference, in dB, between envelope a at
// frame i and envelope b at frame i + lag_frames[i] (0 when lag_frames is
// empty), over the bins where a lies within DYNAMIC_RANGE_DB of its frame's
// maximum (below that a 16-bit signal's envelope is its quantisation noise).
double LogSpectralDistance(const Matrix& a, const Matrix& b, const std::vector<int>& frames,
                           const std::vector<int>& lag_frames = {}) {
  const int bins = static_cast<int>(a.columns());
  double total = 0.0;
  int used = 0;
  for (int i : frames) {
    const int j = i + (lag_frames.empty() ? 0 : lag_frames[i]);
    if (j >= b.rows()) continue;
    double peak = 0.0;
    for (int k = 0; k < bins; ++k) peak = std::max(peak, a.row(i)[k]);
    const double floor = peak * std::pow(10.0, -DYNAMIC_RANGE_DB / 10.0);
    double sum = 0.0;
    int count = 0;
    for (int k = 0; k < bins; ++k) {
      if (a.row(i)[k] < floor) continue;
      const double d = 10.0 * std::log10(a.row(i)[k] / b.row(j)[k]);
      sum += d * d;
      ++count;
    }
    total += std::sqrt(sum / count);
    ++used;
  }
  return total / used;
}

// Frequency (Hz) of the highest point of the frame-averaged log envelope
// between lo_hz and hi_hz, refined by a parabola through the three top bins.
double EnvelopePeakHz(const Matrix& spectrogram, const std::vector<int>& frames, int fs,
                      double lo_hz, double hi_hz) {
  const int bins = static_cast<int>(spectrogram.columns());
  const int fft_size = 2 * (bins - 1);
  std::vector<double> mean(bins, 0.0);
  for (int i : frames)
    for (int k = 0; k < bins; ++k) mean[k] += std::log(spectrogram.row(i)[k]) / frames.size();
  const int lo = static_cast<int>(lo_hz * fft_size / fs),
            hi = static_cast<int>(hi_hz * fft_size / fs);
  int best = lo;
  for (int k = lo; k <= hi; ++k) best = mean[k] > mean[best] ? k : best;
  const double a = mean[best - 1], b = mean[best], c = mean[best + 1];
  const double offset = 0.5 * (a - c) / (a - 2.0 * b + c);
  return (best + offset) * fs / fft_size;
}

struct F0Ratios {
  int frames = 0;
  double worst = 0.0;   // largest |output / (input * scale) - 1| of any frame
  double median = 0.0;  // |median of output / (input * scale) - 1|
};

F0Ratios CompareF0(const RoadResult& r, double scale) {
  F0Ratios ratios;
  const int limit = static_cast<int>(std::min(r.input.f0.size(), r.output.f0.size()));
  std::vector<double> all;
  for (int i : InteriorVoicedFrames(r.input.f0, limit)) {
    const double ratio = r.output.f0[i] / (r.input.f0[i] * scale);
    all.push_back(ratio);
    ratios.worst = std::max(ratios.worst, std::fabs(ratio - 1.0));
  }
  ratios.frames = static_cast<int>(all.size());
  if (!all.empty()) {
    std::sort(all.begin(), all.end());
    ratios.median = std::fabs(all[all.size() / 2] - 1.0);
  }
  return ratios;
}

TEST(DefaultRoad, IdentityFactorsKeepF0AndEnvelope) {
  struct Case {
    int fs;
    double f0;
  };
  const Case cases[] = {{16000, 120.0}, {16000, 220.0}, {44100, 120.0}, {44100, 220.0}};
  for (const Case& c : cases) {
    const std::string label = std::to_string(c.f0) + " Hz at " + std::to_string(c.fs);
    const std::vector<double> x =
        test_signals::QuantiseTo16Bits(test_signals::MakeHarmonicVowel(c.fs, 1.0, c.f0, c.f0));
    const RoadResult r = RunDefaultRoad(x, c.fs, {});
    const F0Ratios ratios = CompareF0(r, 1.0);
    ASSERT_GT(ratios.frames, 100) << label;
    EXPECT_LT(ratios.worst, 0.02) << label;
    const int limit = static_cast<int>(std::min(r.input.f0.size(), r.output.f0.size()));
    const double distance = LogSpectralDistance(r.input.spectrogram, r.output.spectrogram,
                                                InteriorVoicedFrames(r.input.f0, limit));
    std::printf("[ measured ] %s: worst F0 ratio error %.5f, log-spectral distance %.3f dB\n",
                label.c_str(), ratios.worst, distance);
    EXPECT_LT(distance, LSD_BOUND_DB) << label;
  }
}

TEST(DefaultRoad, BundledExampleKeepsF0AndEnvelope) {
  int fs = 0;
  const std::vector<double> x = test_signals::ReadWavFile(test_signals::ExampleSpeechPath(), &fs);
  ASSERT_FALSE(x.empty());
  const RoadResult r = RunDefaultRoad(x, fs, {});
  const int limit = static_cast<int>(std::min(r.input.f0.size(), r.output.f0.size()));
  const std::vector<int> frames = InteriorVoicedFrames(r.input.f0, limit);
  ASSERT_GT(frames.size(), 100u);

  // Real speech near the estimator's 80 Hz floor (the sentence's low end) gives
  // frame-to-frame F0 noise of several percent in input and output alike, so
  // the 2 % holds for the median and for most frames, not for every one.
  const F0Ratios ratios = CompareF0(r, 1.0);
  int within = 0;
  for (int i : frames) within += std::fabs(r.output.f0[i] / r.input.f0[i] - 1.0) < 0.02 ? 1 : 0;
  const double share_within = static_cast<double>(within) / frames.size();
  EXPECT_LT(ratios.median, 0.02);
  EXPECT_GT(share_within, EXAMPLE_SHARE_WITHIN_2_PERCENT);

  // Each pulse response carries its epoch one period after the pulse, so the
  // output lags the input by one local period; compare both ways.
  std::vector<int> lags(r.input.f0.size(), 0);
  for (int i : frames) lags[i] = RoundHalfAway(1.0 / r.input.f0[i] / 0.005);
  const double aligned = LogSpectralDistance(r.input.spectrogram, r.output.spectrogram, frames);
  const double lagged =
      LogSpectralDistance(r.input.spectrogram, r.output.spectrogram, frames, lags);
  std::printf(
      "[ measured ] example: %zu frames, median F0 ratio error %.5f, %.1f %% of frames "
      "within 2 %%, log-spectral distance %.3f dB aligned, %.3f dB one period later\n",
      frames.size(), ratios.median, 100.0 * share_within, aligned, lagged);
  EXPECT_LT(aligned, EXAMPLE_ALIGNED_LSD_BOUND_DB);
  EXPECT_LT(lagged, EXAMPLE_LAGGED_LSD_BOUND_DB);
}

TEST(DefaultRoad, F0ScaleMovesThePitchAndKeepsTheFormants) {
  // Pulses sit on whole samples, in analysis and in synthesis, so a scaled
  // period wobbles by up to a sample from one period to the next: at 220 Hz
  // (72.7 samples) single frames measured up to 2.6 % off while the contour as a
  // whole stays within 0.1 %. Hence 2 % on the median and 3 % on every frame.
  struct Case {
    double f0;
    double ratio;
  };
  const Case cases[] = {{110.0, 2.0}, {220.0, 0.5}};
  for (const Case& c : cases) {
    const std::vector<double> x =
        test_signals::QuantiseTo16Bits(test_signals::MakeHarmonicVowel(16000, 1.0, c.f0, c.f0));
    const RoadResult r = RunDefaultRoad(x, 16000, {c.ratio});
    const F0Ratios ratios = CompareF0(r, c.ratio);
    std::printf("[ measured ] F0 x%g: median F0 ratio error %.5f, worst frame %.5f\n", c.ratio,
                ratios.median, ratios.worst);
    ASSERT_GT(ratios.frames, 100) << c.ratio;
    EXPECT_LT(ratios.median, 0.02) << c.ratio;
    EXPECT_LT(ratios.worst, 0.03) << c.ratio;
    if (c.ratio < 1.0) {
      const int limit = static_cast<int>(std::min(r.input.f0.size(), r.output.f0.size()));
      const std::vector<int> frames = InteriorVoicedFrames(r.input.f0, limit);
      const double bands[][2] = {{450.0, 950.0}, {950.0, 1700.0}, {2100.0, 3200.0}};
      for (const auto& band : bands) {
        const double in = EnvelopePeakHz(r.input.spectrogram, frames, 16000, band[0], band[1]);
        const double out = EnvelopePeakHz(r.output.spectrogram, frames, 16000, band[0], band[1]);
        std::printf("[ measured ] F0 x%g: envelope peak %.1f Hz -> %.1f Hz\n", c.ratio, in, out);
        EXPECT_NEAR(out / in, 1.0, 0.03) << "peak near " << in << " Hz";
      }
    }
  }
}

TEST(DefaultRoad, StretchMovesTheFirstFormantUp) {
  const std::vector<double> x =
      test_signals::QuantiseTo16Bits(test_signals::MakeHarmonicVowel(16000, 1.0, 120.0, 120.0));
  const RoadResult r = RunDefaultRoad(x, 16000, {1.0, 1.2});
  const F0Ratios ratios = CompareF0(r, 1.0);
  ASSERT_GT(ratios.frames, 100);
  EXPECT_LT(ratios.worst, 0.02);
  const int limit = static_cast<int>(std::min(r.input.f0.size(), r.output.f0.size()));
  const std::vector<int> frames = InteriorVoicedFrames(r.input.f0, limit);
  const double in = EnvelopePeakHz(r.input.spectrogram, frames, 16000, 450.0, 950.0);
  const double out = EnvelopePeakHz(r.output.spectrogram, frames, 16000, 450.0 * 1.2, 950.0 * 1.2);
  std::printf("[ measured ] stretch 1.2: first formant %.1f Hz -> %.1f Hz\n", in, out);
  EXPECT_NEAR(out / in, 1.2, 0.03 * 1.2);
}

TEST(DefaultRoad, ShortSilentConstantAndFastInputsGiveFiniteOutput) {
  struct Case {
    const char* name;
    int fs;
    std::vector<double> x;
    Factors factors;
  };
  const std::vector<double> vowel = test_signals::MakeHarmonicVowel(16000, 0.3, 150.0, 150.0);
  const Case cases[] = {
      {"one sample", 16000, {0.2}, {}},
      {"one silent sample at 4 kHz", 4000, {0.0}, {2.0, 0.5}},
      {"100 samples", 16000, test_signals::MakeWhiteNoise(100, 0.1), {}},
      {"100 samples at 192 kHz", 192000, test_signals::MakeWhiteNoise(100, 0.1), {1.0, 1.3}},
      {"silence", 16000, std::vector<double>(3200, 0.0), {}},
      {"constant", 8000, std::vector<double>(1600, 0.25), {1.0, 0.7}},
      {"vowel at 4 kHz", 4000, test_signals::MakeHarmonicVowel(4000, 0.3, 130.0, 130.0), {}},
      {"noise at 96 kHz", 96000, test_signals::MakeWhiteNoise(9600, 0.1), {}},
      {"vowel at 192 kHz",
       192000,
       test_signals::MakeHarmonicVowel(192000, 0.1, 140.0, 140.0),
       {1.5, 0.9}},
      // The largest scale 16 kHz accepts: 8000 / 960.
      {"F0 scaled to the limit", 16000, vowel, {trivox::PitchScaleRange(16000).max}},
      {"F0 scaled to zero", 16000, vowel, {0.0}},
  };
  for (const Case& c : cases) {
    const RoadResult r = RunDefaultRoad(c.x, c.fs, c.factors, false);
    const int frame_count = FrameCountFor(static_cast<int>(c.x.size()), c.fs);
    EXPECT_EQ(static_cast<int>(r.y.size()),
              static_cast<int>((frame_count - 1) * 5.0 / 1000.0 * c.fs) + 1)
        << c.name;
    for (double v : r.y) ASSERT_TRUE(std::isfinite(v)) << c.name;
  }
}

}  // namespace
