// Reading and writing a one-minute 16 kHz 16-bit file.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/test_signals.h"
#include "wav_io/wav_reader.h"
#include "wav_io/wav_writer.h"

namespace {

// Times ReadWav and WriteWav on noise of 16000 * 60 = 960000 samples, reporting samples per
// second; signal generation and file removal stay outside the timed loops.
constexpr int BENCH_FS = 16000;  // Hz
constexpr double BENCH_SECONDS = 60.0;

// Quantised beforehand, so the samples already lie on the 16-bit grid of the file format.
std::vector<double> BenchSignal() {
  return test_signals::QuantiseTo16Bits(
      test_signals::MakeWhiteNoise(static_cast<int>(BENCH_FS * BENCH_SECONDS), 0.2));
}

void BM_ReadWav(benchmark::State& state) {
  const std::string path = test_signals::TempPath("bench_read.wav");
  test_signals::WriteFile(path, test_signals::MakeWavBytes(BenchSignal(), BENCH_FS));
  for (auto _ : state) {
    int fs, bits, length;
    double* x = ReadWav(path.c_str(), &fs, &bits, &length);
    benchmark::DoNotOptimize(x);
    // The caller owns the returned array; freeing it in the loop keeps memory from growing with
    // the iterations, and its cost is timed too.
    delete[] x;
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(BENCH_FS * BENCH_SECONDS));
  std::remove(path.c_str());
}
BENCHMARK(BM_ReadWav)->Unit(benchmark::kMillisecond);

void BM_WriteWav(benchmark::State& state) {
  const std::vector<double> y = BenchSignal();
  const std::string path = test_signals::TempPath("bench_write.wav");
  for (auto _ : state) {
    // Mode "wb" truncates, so each iteration writes the file from its start and it does not grow.
    FILE* file = std::fopen(path.c_str(), "wb");
    benchmark::DoNotOptimize(WriteWav(y.data(), static_cast<int>(y.size()), BENCH_FS, file));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(y.size()));
  std::remove(path.c_str());
}
BENCHMARK(BM_WriteWav)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
