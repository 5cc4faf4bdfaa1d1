// Speed of the FFT engine beside FFTW, single thread, same binary and run.
// Plans are made outside the timed loops; each iteration is one execution.
// Our plans read an input array and write an output array without touching
// the input, so FFTW's complex-to-real plan is made with FFTW_PRESERVE_INPUT
// to run under the same contract. FFTW's backward sign is the positive
// exponent of our forward transform.
//
// Run: fft_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <cstring>
#include <vector>

#include "fft/transform_plan.h"
#include "support/fft_reference.h"

namespace {

constexpr int SMALLEST_SIZE = 256;
constexpr int LARGEST_SIZE = 4096;
constexpr unsigned INPUT_SEED = 2024;

// Times the executions of one plan; `out` is its output, kept alive.
void TimeExecutions(benchmark::State& state, const TransformPlan& plan, const void* out) {
  for (auto _ : state) {
    ExecuteTransformPlan(plan);
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
}

void TimeExecutions(benchmark::State& state, const fftw_plan& plan, const void* out) {
  for (auto _ : state) {
    fftw_execute(plan);
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
}

void OursRealToComplex(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::vector<double> in = fft_reference::RandomValues(n, INPUT_SEED);
  std::vector<Complex> out(n);
  TransformPlan plan = MakeRealToComplexPlan(n, in.data(), out.data());
  TimeExecutions(state, plan, out.data());
  DestroyTransformPlan(&plan);
}

void OursComplexToReal(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::vector<double> values = fft_reference::RandomValues(2 * n, INPUT_SEED);
  std::vector<Complex> in(n);
  std::memcpy(in.data(), values.data(), sizeof(Complex) * n);
  std::vector<double> out(n);
  TransformPlan plan = MakeComplexToRealPlan(n, in.data(), out.data());
  TimeExecutions(state, plan, out.data());
  DestroyTransformPlan(&plan);
}

void OursComplex(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::vector<double> values = fft_reference::RandomValues(2 * n, INPUT_SEED);
  std::vector<Complex> in(n), out(n);
  std::memcpy(in.data(), values.data(), sizeof(Complex) * n);
  TransformPlan plan = MakeComplexTransformPlan(n, in.data(), out.data());
  TimeExecutions(state, plan, out.data());
  DestroyTransformPlan(&plan);
}

// FFTW arrays come from fftw_malloc (SIMD-aligned); planning with
// FFTW_MEASURE overwrites them, so the input is filled after planning.
void FillFromRandom(double* data, int count) {
  const std::vector<double> values = fft_reference::RandomValues(count, INPUT_SEED);
  std::memcpy(data, values.data(), sizeof(double) * count);
}

void FftwRealToComplex(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  double* in = fftw_alloc_real(n);
  fftw_complex* out = fftw_alloc_complex(n / 2 + 1);
  fftw_plan plan = fftw_plan_dft_r2c_1d(n, in, out, FFTW_MEASURE);
  FillFromRandom(in, n);
  TimeExecutions(state, plan, out);
  fftw_destroy_plan(plan);
  fftw_free(out);
  fftw_free(in);
}

void FftwComplexToReal(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  fftw_complex* in = fftw_alloc_complex(n / 2 + 1);
  double* out = fftw_alloc_real(n);
  fftw_plan plan = fftw_plan_dft_c2r_1d(n, in, out, FFTW_MEASURE | FFTW_PRESERVE_INPUT);
  FillFromRandom(&in[0][0], 2 * (n / 2 + 1));
  TimeExecutions(state, plan, out);
  fftw_destroy_plan(plan);
  fftw_free(out);
  fftw_free(in);
}

void FftwComplex(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  fftw_complex* in = fftw_alloc_complex(n);
  fftw_complex* out = fftw_alloc_complex(n);
  fftw_plan plan = fftw_plan_dft_1d(n, in, out, FFTW_BACKWARD, FFTW_MEASURE);
  FillFromRandom(&in[0][0], 2 * n);
  TimeExecutions(state, plan, out);
  fftw_destroy_plan(plan);
  fftw_free(out);
  fftw_free(in);
}

// Ours and FFTW's side by side for each kind and size.
void Sizes(benchmark::internal::Benchmark* b) {
  b->RangeMultiplier(2)->Range(SMALLEST_SIZE, LARGEST_SIZE);
}

}  // namespace

BENCHMARK(OursRealToComplex)->Apply(Sizes);
BENCHMARK(FftwRealToComplex)->Apply(Sizes);
BENCHMARK(OursComplexToReal)->Apply(Sizes);
BENCHMARK(FftwComplexToReal)->Apply(Sizes);
BENCHMARK(OursComplex)->Apply(Sizes);
BENCHMARK(FftwComplex)->Apply(Sizes);

BENCHMARK_MAIN();
