// Speed of the second road on 60 s of speech-like audio at 16 and 44.1 kHz:
// an impulse train whose F0 wanders between 100 and 220 Hz, through three
// formant resonators, with a noise burst (an unvoiced stretch) every half
// second, 16-bit quantised. The stages run in the driver's order; each stage's
// benchmark starts from the outputs of the stages before it, computed once.
// The counter "rtf" is the real-time factor: seconds of computation per
// second of audio.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "analysis/aperiodicity_estimation.h"
#include "analysis/f0_estimation.h"
#include "analysis/f0_refinement.h"
#include "analysis/spectral_envelope.h"
#include "common/gaussian_noise.h"
#include "common/shared_helpers.h"
#include "support/aperiodicity_support.h"
#include "support/test_signals.h"
#include "synthesis/aperiodicity_synthesis.h"

namespace {

using aperiodicity_support::FrameCount;
using aperiodicity_support::Rows;

constexpr double SIGNAL_SECONDS = 60.0;
constexpr double BURST_EVERY_S = 0.5;    // one unvoiced stretch per half second
constexpr double BURST_LENGTH_S = 0.08;  // its length
constexpr double F0_CENTRE_HZ = 160.0;
constexpr double F0_SWING_HZ = 60.0;  // F0 between 100 and 220 Hz
constexpr double F0_WANDER_HZ = 0.7;  // rate of the F0 wandering

// Impulse train at a wandering F0 (noise in the bursts) through three
// two-pole resonators near 700, 1200 and 2600 Hz. O(n), unlike a sum of harmonics.
std::vector<double> MakeSpeechLike(int fs) {
  const int n = static_cast<int>(SIGNAL_SECONDS * fs);
  const std::vector<double> noise = test_signals::MakeWhiteNoise(n, 0.3, 17);
  std::vector<double> source(n, 0.0);
  double phase = 0.0;
  for (int i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / fs;
    if (std::fmod(t, BURST_EVERY_S) < BURST_LENGTH_S) {
      source[i] = noise[i];
      continue;
    }
    const double f0 =
        F0_CENTRE_HZ + F0_SWING_HZ * std::sin(2.0 * test_signals::PI * F0_WANDER_HZ * t);
    phase += f0 / fs;
    if (phase >= 1.0) {
      phase -= 1.0;
      source[i] = 1.0;
    }
  }
  std::vector<double> y = source;
  for (const test_signals::Formant& f : test_signals::DefaultFormants()) {
    const double r = std::exp(-test_signals::PI * f.bandwidth_hz / fs);
    const double a1 = 2.0 * r * std::cos(2.0 * test_signals::PI * f.frequency_hz / fs);
    const double a2 = -r * r;
    double y1 = 0.0, y2 = 0.0;
    for (int i = 0; i < n; ++i) {
      const double v = y[i] + a1 * y1 + a2 * y2;
      y2 = y1;
      y1 = v;
      y[i] = v;
    }
  }
  double peak = 0.0;
  for (double v : y) peak = std::max(peak, std::fabs(v));
  for (double& v : y) v *= 0.5 / peak;
  return test_signals::QuantiseTo16Bits(y);
}

// The inputs and outputs of every stage for one sampling rate.
struct Road {
  explicit Road(int fs)
      : fs(fs),
        x(MakeSpeechLike(fs)),
        frame_count(FrameCount(static_cast<int>(x.size()), fs)),
        fft_size(FftSizeForSpectrum(fs)),
        times(frame_count),
        f0(frame_count),
        spectrogram(frame_count, fft_size / 2 + 1),
        aperiodicity(frame_count, fft_size / 2 + 1),
        y_length(static_cast<int>((frame_count - 1) * 5.0 / 1000.0 * fs) + 1),
        y(y_length) {
    RunF0();
    ResetNoiseGenerator();
    RunEnvelope();
    RunAperiodicity();
    RunSynthesis();
  }
  int length() const { return static_cast<int>(x.size()); }
  void RunF0() {
    EstimateF0(x.data(), length(), fs, 12, times.data(), f0.data(), 5.0, 80.0, 640.0, 2.0);
    std::vector<double> refined(frame_count);
    RefineF0(x.data(), length(), fs, times.data(), f0.data(), frame_count, refined.data());
    f0 = refined;
  }
  void RunEnvelope() {
    EstimateSpectralEnvelope(x.data(), length(), fs, times.data(), f0.data(), frame_count,
                             spectrogram.get());
  }
  void RunAperiodicity() {
    EstimateAperiodicity(x.data(), length(), fs, f0.data(), frame_count, times.data(), fft_size,
                         aperiodicity.get());
  }
  void RunSynthesis() {
    SynthesizeFromAperiodicity(f0.data(), frame_count, spectrogram.view(), aperiodicity.view(),
                               fft_size, fs, y_length, y.data(), 5.0);
  }

  int fs;
  std::vector<double> x;
  int frame_count;
  int fft_size;
  std::vector<double> times, f0;
  Rows spectrogram, aperiodicity;
  int y_length;
  std::vector<double> y;
};

Road& RoadAt(int fs) {
  static std::vector<std::unique_ptr<Road>> cache;
  for (const std::unique_ptr<Road>& road : cache)
    if (road->fs == fs) return *road;
  cache.push_back(std::make_unique<Road>(fs));
  return *cache.back();
}

void SetRealTimeFactor(benchmark::State& state) {
  state.counters["rtf"] = benchmark::Counter(
      SIGNAL_SECONDS, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_F0EstimationAndRefinement(benchmark::State& state) {
  Road& road = RoadAt(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    road.RunF0();
    benchmark::DoNotOptimize(road.f0.data());
  }
  SetRealTimeFactor(state);
}

void BM_SpectralEnvelope(benchmark::State& state) {
  Road& road = RoadAt(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    road.RunEnvelope();
    benchmark::DoNotOptimize(road.spectrogram.data[0].data());
  }
  SetRealTimeFactor(state);
}

void BM_AperiodicityEstimation(benchmark::State& state) {
  Road& road = RoadAt(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    road.RunAperiodicity();
    benchmark::DoNotOptimize(road.aperiodicity.data[0].data());
  }
  SetRealTimeFactor(state);
}

void BM_SynthesisFromAperiodicity(benchmark::State& state) {
  Road& road = RoadAt(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    road.RunSynthesis();
    benchmark::DoNotOptimize(road.y.data());
  }
  SetRealTimeFactor(state);
}

void BM_WholeRoad(benchmark::State& state) {
  Road& road = RoadAt(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    ResetNoiseGenerator();
    road.RunF0();
    road.RunEnvelope();
    road.RunAperiodicity();
    road.RunSynthesis();
    benchmark::DoNotOptimize(road.y.data());
  }
  SetRealTimeFactor(state);
}

#define ROAD_BENCHMARK(name) \
  BENCHMARK(name)->Arg(16000)->Arg(44100)->Unit(benchmark::kMillisecond)->UseRealTime()

ROAD_BENCHMARK(BM_F0EstimationAndRefinement);
ROAD_BENCHMARK(BM_SpectralEnvelope);
ROAD_BENCHMARK(BM_AperiodicityEstimation);
ROAD_BENCHMARK(BM_SynthesisFromAperiodicity);
ROAD_BENCHMARK(BM_WholeRoad);

}  // namespace

BENCHMARK_MAIN();
