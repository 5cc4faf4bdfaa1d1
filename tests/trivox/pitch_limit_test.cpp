// The top of the F0 scale: the largest scale ScalePitch accepts carries the
// highest F0 the analysis reports to half the sampling rate at most, and
// features there are valid and synthesise on both roads.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "support/test_signals.h"
#include "trivox/trivox.h"

namespace {

using trivox::ErrorCode;
using trivox::Features;

// Rates where fs / 2 / 960 rounds up (4000, 16000) and where it is exact.
constexpr int RATES[] = {4000, 11025, 16000, 44100, 192000};

// A short vowel analysed once per rate (the high rates take a while).
Features AnalysedVowel(int fs) {
  static std::map<int, Features> analysed;
  if (analysed.count(fs) == 0) {
    const std::vector<double> x = test_signals::MakeHarmonicVowel(fs, 0.1, 150.0, 150.0);
    trivox::Result<Features> f = trivox::Analyze(x, fs, {}, trivox::Source::kBoth);
    if (!f.ok()) ADD_FAILURE() << f.error().message;
    analysed[fs] = f.ok() ? std::move(f.value()) : Features();
  }
  return analysed[fs];
}

TEST(PitchLimit, TheLargestScaleIsTheLastThatKeepsTheHighestF0AtHalfTheRate) {
  for (int fs : RATES) {
    const double nyquist = fs / 2.0;
    const double largest = trivox::PitchScaleRange(fs).max;
    EXPECT_LE(largest * trivox::kHighestF0Hz, nyquist) << fs;
    EXPECT_GT(std::nextafter(largest, INFINITY) * trivox::kHighestF0Hz, nyquist) << fs;
  }
}

TEST(PitchLimit, WhatScalePitchAcceptsSynthesizes) {
  for (int fs : RATES) {
    SCOPED_TRACE(fs);
    Features f = AnalysedVowel(fs);
    ASSERT_GT(f.frame_count(), 4);
    // The highest F0 an analysis can report, in a voiced frame of its own.
    f.f0[2] = trivox::kHighestF0Hz;
    const double largest = trivox::PitchScaleRange(fs).max;

    Features too_far = f;
    const trivox::Status refused = trivox::ScalePitch(too_far, std::nextafter(largest, INFINITY));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code, ErrorCode::kInvalidArgument);

    ASSERT_TRUE(trivox::ScalePitch(f, largest).ok());
    EXPECT_LE(f.f0[2], fs / 2.0);
    const trivox::Status valid = trivox::ValidateFeatures(f);
    EXPECT_TRUE(valid.ok()) << valid.error().message;
    for (trivox::Road road : {trivox::Road::kExcitation, trivox::Road::kAperiodicity}) {
      const trivox::Result<std::vector<double>> y = trivox::Synthesize(f, road);
      ASSERT_TRUE(y.ok()) << trivox::RoadName(road) << ": " << y.error().message;
      for (double v : y.value()) ASSERT_TRUE(std::isfinite(v)) << trivox::RoadName(road);
    }
  }
}

TEST(PitchLimit, ValidateFeaturesTakesF0UpToHalfTheRate) {
  for (int fs : RATES) {
    SCOPED_TRACE(fs);
    Features f = AnalysedVowel(fs);
    ASSERT_GT(f.frame_count(), 4);
    f.f0[3] = fs / 2.0;
    const trivox::Status at = trivox::ValidateFeatures(f);
    EXPECT_TRUE(at.ok()) << at.error().message;
    f.f0[3] = std::nextafter(fs / 2.0, INFINITY);
    const trivox::Status above = trivox::ValidateFeatures(f);
    ASSERT_FALSE(above.ok());
    EXPECT_NE(above.error().message.find("f0: frame 3"), std::string::npos)
        << above.error().message;
    EXPECT_NE(above.error().message.find("above half the sampling rate"), std::string::npos)
        << above.error().message;
  }
}

}  // namespace
