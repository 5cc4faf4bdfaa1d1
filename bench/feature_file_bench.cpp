// Feature file speed: saving and loading one minute of 16 kHz features (12001
// frames, aperiodicity and excitation rows), in float64 and float32.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "feature_file/feature_fixture.h"
#include "trivox/feature_file.h"

namespace {

// Times feature files being written and read back in both precisions, with the file size giving
// the throughput. Both benchmarks share one set of features, built on the first call, which each
// makes before its timed loop so that building it is not measured.
constexpr int64_t MINUTE_FRAMES = 12001;  // 60 s at 5 ms

const trivox::Features& MinuteOfFeatures() {
  static const trivox::Features features = trivox_test::MakeFeatures(MINUTE_FRAMES);
  return features;
}

// The process id and the precision in the name keep concurrent runs and the two formats from
// overwriting each other's files.
std::string BenchPath(bool float32) {
  return (std::filesystem::temp_directory_path() /
          ("trivox_feature_bench_" + std::to_string(getpid()) + (float32 ? "_f32" : "_f64") +
           ".npz"))
      .string();
}

void BM_SaveFeatures(benchmark::State& state) {
  const bool float32 = state.range(0) != 0;
  const std::string path = BenchPath(float32);
  const trivox::Features& f = MinuteOfFeatures();
  for (auto _ : state) {
    if (!trivox::SaveFeatures(f, path, {.float32 = float32}).ok())
      state.SkipWithError("save failed");
  }
  // Each iteration rewrites the same path, so the size of the last file stands for all of them:
  // size times iterations is the total written.
  const auto bytes = static_cast<int64_t>(std::filesystem::file_size(path));
  state.SetBytesProcessed(state.iterations() * bytes);
  state.counters["file_MB"] = static_cast<double>(bytes) / 1e6;
  std::remove(path.c_str());
}

void BM_LoadFeatures(benchmark::State& state) {
  const bool float32 = state.range(0) != 0;
  const std::string path = BenchPath(float32);
  // The file is written once, before the loop, so only loading is timed.
  if (!trivox::SaveFeatures(MinuteOfFeatures(), path, {.float32 = float32}).ok()) {
    state.SkipWithError("save failed");
    return;
  }
  for (auto _ : state) {
    trivox::Result<trivox::Features> r = trivox::LoadFeatures(path);
    if (!r.ok()) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(r);
  }
  const auto bytes = static_cast<int64_t>(std::filesystem::file_size(path));
  state.SetBytesProcessed(state.iterations() * bytes);
  std::remove(path.c_str());
}

BENCHMARK(BM_SaveFeatures)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoadFeatures)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
