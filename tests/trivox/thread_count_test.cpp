// The whole analysis and both roads give the same bits on every thread count,
// with and without modification factors.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "support/test_signals.h"
#include "trivox/trivox.h"

namespace {

using trivox::AnalysisSettings;
using trivox::Features;
using trivox::Matrix;
using trivox::PulsePlacement;
using trivox::Road;
using trivox::SynthesisSettings;

const int THREAD_COUNTS[] = {2, 3, 8, 16};  // each against one thread

template <class T>
bool SameBits(const std::vector<T>& a, const std::vector<T>& b) {
  // memcmp may not be handed the null data of an empty vector.
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

bool SameBits(const Matrix& a, const Matrix& b) {
  return a.rows() == b.rows() && a.columns() == b.columns() &&
         (a.empty() ||
          std::memcmp(a.data(), b.data(), static_cast<size_t>(a.size()) * sizeof(double)) == 0);
}

Features Analyse(const std::vector<double>& x, int fs, int threads) {
  AnalysisSettings settings;
  settings.threads = threads;
  trivox::Result<Features> r = trivox::Analyze(x, fs, settings, trivox::Source::kBoth);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
  return r.ok() ? std::move(r.value()) : Features();
}

std::vector<double> Synthesise(const Features& f, Road road, PulsePlacement placement,
                               int threads) {
  SynthesisSettings settings;
  settings.pulse_placement = placement;
  settings.threads = threads;
  trivox::Result<std::vector<double>> y = trivox::Synthesize(f, road, settings);
  EXPECT_TRUE(y.ok()) << (y.ok() ? "" : y.error().message);
  return y.ok() ? std::move(y.value()) : std::vector<double>();
}

TEST(ThreadCount, AnalysisIsTheSameOnEveryCount) {
  for (int fs : {16000, 44100}) {
    const std::vector<double> x = test_signals::MakeSpeechLike(fs, 2.0);
    const Features one = Analyse(x, fs, 1);
    ASSERT_GT(one.frame_count(), 0);
    for (int threads : THREAD_COUNTS) {
      SCOPED_TRACE(testing::Message() << fs << " Hz, " << threads << " threads");
      const Features many = Analyse(x, fs, threads);
      EXPECT_TRUE(SameBits(many.f0, one.f0));
      EXPECT_TRUE(SameBits(many.spectrogram, one.spectrogram));
      EXPECT_TRUE(SameBits(many.excitation, one.excitation));
      EXPECT_TRUE(SameBits(many.aperiodicity, one.aperiodicity));
      EXPECT_TRUE(SameBits(many.excitation_half, one.excitation_half));
      EXPECT_EQ(many.noise_state, one.noise_state);
    }
  }
}

TEST(ThreadCount, BothRoadsAreTheSameOnEveryCountWithAndWithoutFactors) {
  struct Factors {
    double pitch, stretch;
  };
  // 1.7: several pulses per frame; 0.6: pulse intervals beyond some frames.
  const Factors factors[] = {{1.0, 1.0}, {1.7, 1.0}, {0.6, 1.25}, {1.2, 0.8}};
  struct Way {
    Road road;
    PulsePlacement placement;
  };
  const Way ways[] = {{Road::kExcitation, PulsePlacement::kClassic},
                      {Road::kExcitation, PulsePlacement::kCentred},
                      {Road::kAperiodicity, PulsePlacement::kClassic}};
  for (int fs : {16000, 44100}) {
    const std::vector<double> x = test_signals::MakeSpeechLike(fs, 2.0);
    const Features analysed = Analyse(x, fs, 1);
    for (const Factors& c : factors) {
      Features f = analysed;
      ASSERT_TRUE(trivox::ScalePitch(f, c.pitch).ok());
      ASSERT_TRUE(trivox::StretchFormants(f, c.stretch).ok());
      for (const Way& way : ways) {
        const std::vector<double> one = Synthesise(f, way.road, way.placement, 1);
        ASSERT_FALSE(one.empty());
        for (int threads : THREAD_COUNTS) {
          SCOPED_TRACE(testing::Message()
                       << fs << " Hz, " << trivox::RoadName(way.road) << " road, placement "
                       << static_cast<int>(way.placement) << ", factors " << c.pitch << " "
                       << c.stretch << ", " << threads << " threads");
          EXPECT_TRUE(SameBits(Synthesise(f, way.road, way.placement, threads), one));
        }
      }
    }
  }
}

}  // namespace
