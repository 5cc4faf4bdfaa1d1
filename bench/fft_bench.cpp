// Speed of the FFT engine beside FFTW, single thread, same binary and run,
// interleaved: every benchmark iteration times a batch of our executions and
// then a batch of FFTW's on the same kind and size, so both see the same
// machine load. Counters: ours and fftw (ns per execution, medians over the
// iterations) and ratio (the median of the per-iteration ratios ours / fftw).
// Plans are made outside the timed loops.
// Our plans read an input array and write an output array without touching
// the input, so FFTW's complex-to-real plan is made with FFTW_PRESERVE_INPUT
// to run under the same contract. FFTW's backward sign is the positive
// exponent of our forward transform.
//
// Run: taskset -c 5 fft_bench
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <vector>

#include "fft/transform_plan.h"
#include "support/fft_reference.h"

namespace {

constexpr int SMALLEST_SIZE = 256;
constexpr int LARGEST_SIZE = 4096;
constexpr unsigned INPUT_SEED = 2024;
constexpr int64_t BATCH_POINTS = 1 << 17;  // points transformed per batch: ~0.1 ms at any size

// FFTW arrays come from fftw_malloc (SIMD-aligned); planning with
// FFTW_MEASURE overwrites them, so the input is filled after planning.
void FillFromRandom(double* data, int count) {
  const std::vector<double> values = fft_reference::RandomValues(count, INPUT_SEED);
  std::memcpy(data, values.data(), sizeof(double) * count);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  return v.size() % 2 == 1 ? v[m] : 0.5 * (v[m - 1] + v[m]);
}

// Nanoseconds per call of `run` over a batch of `count` calls.
double BatchNanoseconds(const std::function<void()>& run, int64_t count) {
  const auto start = std::chrono::steady_clock::now();
  for (int64_t i = 0; i < count; ++i) run();
  const auto stop = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(stop - start).count() / count;
}

// Alternates batches of ours and FFTW's executions; `ours_out` and `fftw_out`
// are the outputs, kept alive.
void Interleave(benchmark::State& state, const TransformPlan& ours, const void* ours_out,
                const fftw_plan& fftw, const void* fftw_out) {
  const int64_t batch = std::max<int64_t>(1, BATCH_POINTS / state.range(0));
  const auto run_ours = [&] {
    ExecuteTransformPlan(ours);
    benchmark::DoNotOptimize(ours_out);
    benchmark::ClobberMemory();
  };
  const auto run_fftw = [&] {
    fftw_execute(fftw);
    benchmark::DoNotOptimize(fftw_out);
    benchmark::ClobberMemory();
  };
  BatchNanoseconds(run_ours, batch);  // warm both before timing
  BatchNanoseconds(run_fftw, batch);
  std::vector<double> ours_ns, fftw_ns, ratios;
  for (auto _ : state) {
    const double a = BatchNanoseconds(run_ours, batch);
    const double b = BatchNanoseconds(run_fftw, batch);
    ours_ns.push_back(a);
    fftw_ns.push_back(b);
    ratios.push_back(a / b);
  }
  state.counters["ours"] = Median(ours_ns);
  state.counters["fftw"] = Median(fftw_ns);
  state.counters["ratio"] = Median(ratios);
}

void RealToComplex(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::vector<double> in = fft_reference::RandomValues(n, INPUT_SEED);
  std::vector<Complex> out(n);
  TransformPlan ours = MakeRealToComplexPlan(n, in.data(), out.data());
  double* fftw_in = fftw_alloc_real(n);
  fftw_complex* fftw_out = fftw_alloc_complex(n / 2 + 1);
  fftw_plan fftw = fftw_plan_dft_r2c_1d(n, fftw_in, fftw_out, FFTW_MEASURE);
  FillFromRandom(fftw_in, n);
  Interleave(state, ours, out.data(), fftw, fftw_out);
  fftw_destroy_plan(fftw);
  fftw_free(fftw_out);
  fftw_free(fftw_in);
  DestroyTransformPlan(&ours);
}

void ComplexToReal(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::vector<double> values = fft_reference::RandomValues(2 * n, INPUT_SEED);
  std::vector<Complex> in(n);
  std::memcpy(in.data(), values.data(), sizeof(Complex) * n);
  std::vector<double> out(n);
  TransformPlan ours = MakeComplexToRealPlan(n, in.data(), out.data());
  fftw_complex* fftw_in = fftw_alloc_complex(n / 2 + 1);
  double* fftw_out = fftw_alloc_real(n);
  fftw_plan fftw = fftw_plan_dft_c2r_1d(n, fftw_in, fftw_out, FFTW_MEASURE | FFTW_PRESERVE_INPUT);
  FillFromRandom(&fftw_in[0][0], 2 * (n / 2 + 1));
  Interleave(state, ours, out.data(), fftw, fftw_out);
  fftw_destroy_plan(fftw);
  fftw_free(fftw_out);
  fftw_free(fftw_in);
  DestroyTransformPlan(&ours);
}

void ComplexTransform(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::vector<double> values = fft_reference::RandomValues(2 * n, INPUT_SEED);
  std::vector<Complex> in(n), out(n);
  std::memcpy(in.data(), values.data(), sizeof(Complex) * n);
  TransformPlan ours = MakeComplexTransformPlan(n, in.data(), out.data());
  fftw_complex* fftw_in = fftw_alloc_complex(n);
  fftw_complex* fftw_out = fftw_alloc_complex(n);
  fftw_plan fftw = fftw_plan_dft_1d(n, fftw_in, fftw_out, FFTW_BACKWARD, FFTW_MEASURE);
  FillFromRandom(&fftw_in[0][0], 2 * n);
  Interleave(state, ours, out.data(), fftw, fftw_out);
  fftw_destroy_plan(fftw);
  fftw_free(fftw_out);
  fftw_free(fftw_in);
  DestroyTransformPlan(&ours);
}

void Sizes(benchmark::internal::Benchmark* b) {
  b->RangeMultiplier(2)->Range(SMALLEST_SIZE, LARGEST_SIZE)->Iterations(200);
}

}  // namespace

BENCHMARK(RealToComplex)->Apply(Sizes);
BENCHMARK(ComplexToReal)->Apply(Sizes);
BENCHMARK(ComplexTransform)->Apply(Sizes);

BENCHMARK_MAIN();
