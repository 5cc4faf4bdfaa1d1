// Speed of the spectral envelope on 10 s of a speech-like signal: a vowel whose
// F0 glides from 100 to 220 Hz, 16-bit quantised, with every fifth frame
// unvoiced, on one worker and on eight. The counter "rtf" is the real-time
// factor: seconds of computation per second of audio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <random>
#include <vector>

#include "analysis/spectral_envelope.h"
#include "common/gaussian_noise.h"
#include "common/shared_helpers.h"
#include "common/vector_math.h"
#include "support/test_signals.h"

namespace {

constexpr double SIGNAL_SECONDS = 10.0;
constexpr double FRAME_PERIOD_S = 0.005;
constexpr double F0_START_HZ = 100.0;
constexpr double F0_END_HZ = 220.0;
constexpr int UNVOICED_EVERY = 5;  // frames

struct SpeechLike {
  std::vector<double> x;
  std::vector<double> times;
  std::vector<double> f0;
};

SpeechLike MakeSpeechLike(int fs) {
  SpeechLike s;
  s.x = test_signals::QuantiseTo16Bits(
      test_signals::MakeHarmonicVowel(fs, SIGNAL_SECONDS, F0_START_HZ, F0_END_HZ));
  const int frame_count =
      static_cast<int>((static_cast<double>(s.x.size()) / fs) / FRAME_PERIOD_S) + 1;
  for (int i = 0; i < frame_count; ++i) {
    const double t = i * FRAME_PERIOD_S;
    s.times.push_back(t);
    const double f0 = F0_START_HZ + (F0_END_HZ - F0_START_HZ) * t / SIGNAL_SECONDS;
    s.f0.push_back(i % UNVOICED_EVERY == 0 ? 0.0 : f0);
  }
  return s;
}

void BM_EstimateSpectralEnvelope(benchmark::State& state) {
  const int fs = static_cast<int>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  static std::vector<std::pair<int, SpeechLike>> cache;
  const SpeechLike* signal = nullptr;
  for (const auto& entry : cache)
    if (entry.first == fs) signal = &entry.second;
  if (signal == nullptr) {
    cache.emplace_back(fs, MakeSpeechLike(fs));
    signal = &cache.back().second;
  }
  const int frame_count = static_cast<int>(signal->f0.size());
  double** spectrogram = AllocateRowMatrix(frame_count, FftSizeForSpectrum(fs) / 2 + 1);
  double computing_seconds = 0.0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    NoiseGenerator noise;
    EstimateSpectralEnvelope(signal->x.data(), static_cast<int>(signal->x.size()), fs,
                             signal->times.data(), signal->f0.data(), frame_count, spectrogram,
                             &noise, threads);
    benchmark::DoNotOptimize(spectrogram[frame_count / 2][0]);
    benchmark::ClobberMemory();
    computing_seconds +=
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  FreeRowMatrix(spectrogram, frame_count);
  // Seconds of computation per second of audio.
  state.counters["rtf"] =
      computing_seconds / (static_cast<double>(state.iterations()) * SIGNAL_SECONDS);
}

BENCHMARK(BM_EstimateSpectralEnvelope)
    ->ArgNames({"fs", "threads"})
    ->ArgsProduct({{16000, 44100}, {1, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

// Noise values drawn one at a time and in one run, as a frame of 300 samples
// and as the runs of frames the envelope draws at once.
void BM_NoiseDraws(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const bool in_one_run = state.range(1) != 0;
  std::vector<double> values(static_cast<size_t>(count));
  NoiseGenerator noise;
  for (auto _ : state) {
    if (in_one_run) {
      noise.Fill(values.data(), count);
    } else {
      for (double& v : values) v = noise.Sample();
    }
    benchmark::DoNotOptimize(values.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * count);
}

BENCHMARK(BM_NoiseDraws)->ArgNames({"draws", "fill"})->ArgsProduct({{300, 8192}, {0, 1}});

// The per-bin maths of a frame at 16 kHz (513 bins): the library one value at
// a time (lanes 0) beside the vector kernels (lanes 1), on arguments like the
// envelope's (band means, log envelope values, lifter angles).
using VectorKernel = void (*)(const double*, int, double*, VectorPath);
using LibraryFunction = double (*)(double);

void PerBinMaths(benchmark::State& state, VectorKernel kernel, LibraryFunction library, double lo,
                 double hi, bool logarithmic) {
  constexpr int BINS = 513;
  const bool lanes = state.range(0) != 0;
  std::mt19937_64 generator(3);
  std::uniform_real_distribution<double> uniform(lo, hi);
  std::vector<double> x(BINS), y(BINS);
  for (double& v : x) v = logarithmic ? std::exp(uniform(generator)) : uniform(generator);
  for (auto _ : state) {
    if (lanes) {
      kernel(x.data(), BINS, y.data(), VectorPath::Best);
    } else {
      for (int k = 0; k < BINS; ++k) y[k] = library(x[k]);
    }
    benchmark::DoNotOptimize(y.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * BINS);
}

void BM_PerBinLog(benchmark::State& state) {
  PerBinMaths(
      state, VectorLog, [](double v) { return std::log(v); }, -60.0, 10.0, true);
}
void BM_PerBinExp(benchmark::State& state) {
  PerBinMaths(
      state, VectorExp, [](double v) { return std::exp(v); }, -60.0, 10.0, false);
}
void BM_PerBinSin(benchmark::State& state) {
  PerBinMaths(
      state, VectorSin, [](double v) { return std::sin(v); }, 0.0, 100.0, false);
}
void BM_PerBinCos(benchmark::State& state) {
  PerBinMaths(
      state, VectorCos, [](double v) { return std::cos(v); }, 0.0, 200.0, false);
}

BENCHMARK(BM_PerBinLog)->ArgName("lanes")->Arg(0)->Arg(1);
BENCHMARK(BM_PerBinExp)->ArgName("lanes")->Arg(0)->Arg(1);
BENCHMARK(BM_PerBinSin)->ArgName("lanes")->Arg(0)->Arg(1);
BENCHMARK(BM_PerBinCos)->ArgName("lanes")->Arg(0)->Arg(1);

BENCHMARK_MAIN();
