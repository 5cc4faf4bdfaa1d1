// Speed of the coarse F0 estimator and of the refinement on 10 s of a
// synthetic vowel (F0 gliding from 110 to 220 Hz) at the driver's settings.
// The "real_time_factor" counter is processing time / signal duration.
#include <benchmark/benchmark.h>

#include <map>
#include <vector>

#include "analysis/f0_estimation.h"
#include "analysis/f0_refinement.h"
#include "support/test_signals.h"

namespace {

constexpr double SIGNAL_SECONDS = 10.0;
constexpr double FRAME_PERIOD_MS = 5.0;

struct Fixture {
  std::vector<double> x;
  std::vector<double> times;
  std::vector<double> coarse;
};

// One signal and coarse contour per rate, made once outside the timed loops.
const Fixture& FixtureFor(int fs) {
  static std::map<int, Fixture> fixtures;
  auto found = fixtures.find(fs);
  if (found != fixtures.end()) return found->second;
  Fixture f;
  f.x = test_signals::QuantiseTo16Bits(
      test_signals::MakeHarmonicVowel(fs, SIGNAL_SECONDS, 110.0, 220.0));
  const int n = static_cast<int>(f.x.size());
  const int frame_count = F0FrameCount(n, fs, FRAME_PERIOD_MS);
  f.times.resize(frame_count);
  f.coarse.resize(frame_count);
  EstimateF0(f.x.data(), n, fs, 12, f.times.data(), f.coarse.data(), FRAME_PERIOD_MS, 80.0, 640.0,
             2.0);
  return fixtures.emplace(fs, std::move(f)).first->second;
}

void SetRealTimeFactor(benchmark::State& state) {
  state.counters["real_time_factor"] = benchmark::Counter(
      SIGNAL_SECONDS, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_EstimateF0(benchmark::State& state) {
  const int fs = static_cast<int>(state.range(0));
  const Fixture& f = FixtureFor(fs);
  std::vector<double> times(f.times.size()), f0(f.coarse.size());
  for (auto _ : state) {
    EstimateF0(f.x.data(), static_cast<int>(f.x.size()), fs, 12, times.data(), f0.data(),
               FRAME_PERIOD_MS, 80.0, 640.0, 2.0);
    benchmark::DoNotOptimize(f0.data());
  }
  SetRealTimeFactor(state);
}

void BM_RefineF0(benchmark::State& state) {
  const int fs = static_cast<int>(state.range(0));
  const Fixture& f = FixtureFor(fs);
  std::vector<double> refined(f.coarse.size());
  for (auto _ : state) {
    RefineF0(f.x.data(), static_cast<int>(f.x.size()), fs, f.times.data(), f.coarse.data(),
             static_cast<int>(f.coarse.size()), refined.data());
    benchmark::DoNotOptimize(refined.data());
  }
  SetRealTimeFactor(state);
}

BENCHMARK(BM_EstimateF0)->Arg(16000)->Arg(44100)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RefineF0)->Arg(16000)->Arg(44100)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
