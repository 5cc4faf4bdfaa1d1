// Runs on different threads share nothing: two threads analysing and
// resynthesising two different files at the same time get exactly the outputs
// of the same runs made one after the other. Both roads run, so both noise
// streams (envelope and aperiodicity synthesis) are exercised at once.
#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "support/test_signals.h"
#include "trivox/trivox.h"

namespace {

struct Job {
  std::string name;
  std::vector<double> x;
  int fs;
  double f0_scale;
  double stretch;
};

struct Outputs {
  std::vector<double> excitation_road;
  std::vector<double> aperiodicity_road;
  bool operator==(const Outputs&) const = default;
};

// Analysis with both sources, the modification, then both roads.
Outputs RunJob(const Job& job) {
  Outputs out;
  trivox::Result<trivox::Features> analysed =
      trivox::Analyze(job.x, job.fs, trivox::AnalysisSettings{}, trivox::Source::kBoth);
  if (!analysed.ok()) return out;
  trivox::Features& f = analysed.value();
  if (!trivox::ScalePitch(f, job.f0_scale).ok() || !trivox::StretchFormants(f, job.stretch).ok())
    return out;
  trivox::Result<std::vector<double>> e = trivox::Synthesize(f, trivox::Road::kExcitation);
  trivox::Result<std::vector<double>> a = trivox::Synthesize(f, trivox::Road::kAperiodicity);
  if (e.ok()) out.excitation_road = std::move(e.value());
  if (a.ok()) out.aperiodicity_road = std::move(a.value());
  return out;
}

TEST(ConcurrentRuns, TwoThreadsGetTheSingleThreadedOutputs) {
  int fs = 0;
  std::vector<double> speech = test_signals::ReadWavFile(test_signals::ExampleSpeechPath(), &fs);
  ASSERT_FALSE(speech.empty());
  const Job jobs[2] = {
      {"example", speech, fs, 1.2, 0.9},
      {"glide at 44.1 kHz",
       test_signals::QuantiseTo16Bits(test_signals::MakeHarmonicVowel(44100, 1.0, 110.0, 220.0)),
       44100, 0.8, 1.1},
  };
  const Outputs reference[2] = {RunJob(jobs[0]), RunJob(jobs[1])};
  for (const Outputs& r : reference) {
    ASSERT_FALSE(r.excitation_road.empty());
    ASSERT_FALSE(r.aperiodicity_road.empty());
  }
  constexpr int ROUNDS = 3;
  for (int round = 0; round < ROUNDS; ++round) {
    Outputs got[2];
    std::latch start(2);
    std::thread threads[2];
    for (int t = 0; t < 2; ++t)
      threads[t] = std::thread([&, t] {
        start.arrive_and_wait();  // both runs overlap from their first stage
        got[t] = RunJob(jobs[t]);
      });
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < 2; ++t) {
      EXPECT_TRUE(got[t].excitation_road == reference[t].excitation_road)
          << jobs[t].name << ", round " << round;
      EXPECT_TRUE(got[t].aperiodicity_road == reference[t].aperiodicity_road)
          << jobs[t].name << ", round " << round;
    }
  }
}

}  // namespace
