// Time of each stage of the default road, and of the whole road, on 60 s of
// speech-like audio at 16 and 44.1 kHz. The "rtf" counter is the real-time
// factor: processing time divided by the audio's duration.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <map>
#include <random>
#include <vector>

#include "analysis/excitation_extraction.h"
#include "analysis/f0_estimation.h"
#include "analysis/f0_refinement.h"
#include "analysis/spectral_envelope.h"
#include "common/shared_helpers.h"
#include "driver/parameter_modification.h"
#include "synthesis/excitation_synthesis.h"

namespace {

// Builds a repeatable test signal per sampling rate, runs the analysis stages on it once, then
// times the stages one at a time and chained. The cached Road is shared by the benchmarks, so each
// writes its results to buffers of its own and leaves the stored inputs as they were. RoadAt has
// to be called before RunTimed, because its first call for a rate synthesises and analyses the
// whole signal. RunTimed measures only the body it is given, so buffers set up before it are not
// counted.
constexpr double SECONDS = 60.0;
constexpr double PI = 3.141592653589793;
constexpr double FRAME_PERIOD_MS = 5.0;

// A glottal-like pulse train whose F0 glides slowly between 90 and 210 Hz,
// through three formant resonators, with 0.3 s of noise every 2 s and a
// little noise floor throughout.
std::vector<double> MakeSpeechLike(int fs) {
  const int n = static_cast<int>(SECONDS * fs);
  std::vector<double> y(n);
  std::mt19937 generator(42);
  std::normal_distribution<double> normal(0.0, 1.0);
  const double formants[3][2] = {{700.0, 80.0}, {1200.0, 90.0}, {2600.0, 120.0}};
  double state[3][2] = {};
  double phase = 0.0;
  for (int i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / fs;
    const double f0 = 150.0 + 60.0 * std::sin(2.0 * PI * t / 7.0);
    const bool noisy = std::fmod(t, 2.0) > 1.7;
    double v;
    // The phase advances and wraps in noisy stretches too, so the pulse train resumes in step with
    // its F0 instead of restarting. One subtraction is enough to wrap it because a step is at most
    // 210 / 16000, about 0.013 of a period.
    phase += f0 / fs;
    if (noisy) {
      v = 0.3 * normal(generator);
    } else {
      v = phase >= 1.0 ? 1.0 : 0.0;
    }
    if (phase >= 1.0) phase -= 1.0;
    for (int f = 0; f < 3; ++f) {
      // The pole radius sets the bandwidth: 80 Hz at 16 kHz gives r = exp(-0.0157), about 0.984.
      // It stays below 1, so the recursion decays.
      const double r = std::exp(-PI * formants[f][1] / fs);
      const double c = 2.0 * r * std::cos(2.0 * PI * formants[f][0] / fs);
      const double out = v + c * state[f][0] - r * r * state[f][1];
      state[f][1] = state[f][0];
      state[f][0] = out;
      // Scaling by the denominator's value at 0 Hz gives each resonator unit gain there. The state
      // keeps the unscaled output, which the recursion needs, while the scaled one feeds the next
      // resonator.
      v = out * (1.0 - c + r * r);
    }
    // The noise floor is drawn for every sample, after the burst's draw if there is one. Changing
    // the number or order of draws changes the rest of the signal despite the fixed seed.
    y[i] = v + 1e-4 * normal(generator);
  }
  double peak = 0.0;
  for (double v : y) peak = std::max(peak, std::fabs(v));
  for (double& v : y) v *= 0.5 / peak;
  return y;
}

// Every stage's inputs, computed once per rate outside the timed loops.
struct Road {
  int fs = 0;
  int fft_size = 0;
  int frame_count = 0;
  int y_length = 0;
  std::vector<double> x, times, coarse_f0, f0;
  std::vector<std::vector<double>> spectrogram_rows, excitation_rows;
  // Pointers into the row vectors above, for the stages that take double**. They go stale if a row
  // is reallocated, and in a copied Road they would still point at the source's rows.
  std::vector<double*> spectrogram, excitation;
};

void PointRows(std::vector<std::vector<double>>& rows, std::vector<double*>& pointers) {
  pointers.resize(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) pointers[i] = rows[i].data();
}

Road& RoadAt(int fs) {
  static std::map<int, Road> roads;
  // operator[] inserts an empty Road for a new rate, and its fs of 0 marks it as not yet filled.
  // References into a std::map survive later insertions, so the Road handed out for 16000 stays
  // valid once 44100 is added.
  Road& r = roads[fs];
  if (r.fs != 0) return r;
  r.fs = fs;
  r.x = MakeSpeechLike(fs);
  const int length = static_cast<int>(r.x.size());
  // At 16 kHz, 960000 samples last 60 s, and 60 / 0.005 + 1 gives 12001 frames, counting those at
  // both ends. The output length below then becomes 60 * 16000 + 1 = 960001 samples.
  r.frame_count = static_cast<int>((static_cast<double>(length) / fs) / 0.005) + 1;
  r.fft_size = FftSizeForSpectrum(fs);
  r.y_length = static_cast<int>((r.frame_count - 1) * 5.0 / 1000.0 * fs) + 1;
  r.times.resize(r.frame_count);
  r.coarse_f0.resize(r.frame_count);
  r.f0.resize(r.frame_count);
  EstimateF0(r.x.data(), length, fs, 12, r.times.data(), r.coarse_f0.data(), FRAME_PERIOD_MS, 80.0,
             640.0, 2.0);
  RefineF0(r.x.data(), length, fs, r.times.data(), r.coarse_f0.data(), r.frame_count, r.f0.data());
  r.spectrogram_rows.assign(r.frame_count, std::vector<double>(r.fft_size / 2 + 1));
  r.excitation_rows.assign(r.frame_count, std::vector<double>(r.fft_size + 1));
  PointRows(r.spectrogram_rows, r.spectrogram);
  PointRows(r.excitation_rows, r.excitation);
  // The data fixes the order: the envelope needs the refined F0, and the excitation needs both
  // that F0 and the finished envelope.
  EstimateSpectralEnvelope(r.x.data(), length, fs, r.times.data(), r.f0.data(), r.frame_count,
                           r.spectrogram.data());
  ExtractExcitation(r.x.data(), length, fs, r.times.data(), r.f0.data(), r.frame_count,
                    r.spectrogram.data(), r.fft_size, r.excitation.data());
  return r;
}

// Runs `body` once per iteration and reports its wall-clock time divided by
// the audio's duration as the "rtf" counter.
template <typename Body>
void RunTimed(benchmark::State& state, Body body) {
  double elapsed = 0.0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    body();
    elapsed += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  // Three iterations taking 9 s in total would give 9 / (3 * 60) = 0.05; a value below 1 is faster
  // than real time.
  state.counters["rtf"] = elapsed / (static_cast<double>(state.iterations()) * SECONDS);
}

void BM_F0Estimation(benchmark::State& state) {
  Road& r = RoadAt(static_cast<int>(state.range(0)));
  std::vector<double> times(r.frame_count), f0(r.frame_count);
  RunTimed(state, [&] {
    EstimateF0(r.x.data(), static_cast<int>(r.x.size()), r.fs, 12, times.data(), f0.data(),
               FRAME_PERIOD_MS, 80.0, 640.0, 2.0);
    benchmark::DoNotOptimize(f0.data());
  });
}

void BM_F0Refinement(benchmark::State& state) {
  Road& r = RoadAt(static_cast<int>(state.range(0)));
  std::vector<double> refined(r.frame_count);
  RunTimed(state, [&] {
    RefineF0(r.x.data(), static_cast<int>(r.x.size()), r.fs, r.times.data(), r.coarse_f0.data(),
             r.frame_count, refined.data());
    benchmark::DoNotOptimize(refined.data());
  });
}

void BM_SpectralEnvelope(benchmark::State& state) {
  Road& r = RoadAt(static_cast<int>(state.range(0)));
  std::vector<std::vector<double>> rows(r.frame_count, std::vector<double>(r.fft_size / 2 + 1));
  std::vector<double*> pointers;
  PointRows(rows, pointers);
  RunTimed(state, [&] {
    EstimateSpectralEnvelope(r.x.data(), static_cast<int>(r.x.size()), r.fs, r.times.data(),
                             r.f0.data(), r.frame_count, pointers.data());
    benchmark::DoNotOptimize(pointers.data());
  });
}

void BM_ExcitationExtraction(benchmark::State& state) {
  Road& r = RoadAt(static_cast<int>(state.range(0)));
  std::vector<std::vector<double>> rows(r.frame_count, std::vector<double>(r.fft_size + 1));
  std::vector<double*> pointers;
  PointRows(rows, pointers);
  RunTimed(state, [&] {
    ExtractExcitation(r.x.data(), static_cast<int>(r.x.size()), r.fs, r.times.data(), r.f0.data(),
                      r.frame_count, r.spectrogram.data(), r.fft_size, pointers.data());
    benchmark::DoNotOptimize(pointers.data());
  });
}

void BM_SynthesisFromExcitation(benchmark::State& state) {
  Road& r = RoadAt(static_cast<int>(state.range(0)));
  std::vector<double> y(r.y_length);
  RunTimed(state, [&] {
    SynthesizeFromExcitation(r.f0.data(), r.frame_count, r.spectrogram.data(), r.excitation.data(),
                             r.fft_size, r.fs, r.y_length, y.data(), FRAME_PERIOD_MS);
    benchmark::DoNotOptimize(y.data());
  });
}

// The whole road as the driver runs it, buffers included, with factors 1 and 1.
void BM_WholeDefaultRoad(benchmark::State& state) {
  const Road& r = RoadAt(static_cast<int>(state.range(0)));
  const int length = static_cast<int>(r.x.size());
  // Takes the place of the driver's argv: five entries and a closing null. The strings are arrays
  // because the elements of argv are writable char pointers.
  char program[] = "trivox", in[] = "in.wav", out[] = "out.wav", one[] = "1.0", same[] = "1.0";
  char* arguments[] = {program, in, out, one, same, nullptr};
  RunTimed(state, [&] {
    std::vector<double> times(r.frame_count), f0(r.frame_count), refined(r.frame_count);
    EstimateF0(r.x.data(), length, r.fs, 12, times.data(), f0.data(), FRAME_PERIOD_MS, 80.0, 640.0,
               2.0);
    RefineF0(r.x.data(), length, r.fs, times.data(), f0.data(), r.frame_count, refined.data());
    f0 = refined;
    double** spectrogram = AllocateRowMatrix(r.frame_count, r.fft_size / 2 + 1);
    double** excitation = AllocateRowMatrix(r.frame_count, r.fft_size + 1);
    EstimateSpectralEnvelope(r.x.data(), length, r.fs, times.data(), f0.data(), r.frame_count,
                             spectrogram);
    ExtractExcitation(r.x.data(), length, r.fs, times.data(), f0.data(), r.frame_count, spectrogram,
                      r.fft_size, excitation);
    // Runs after ExtractExcitation, so the excitation is taken with the F0 and envelope as
    // analysed, before this stage is handed them.
    ModifyParameters(5, arguments, r.fs, f0.data(), r.frame_count, spectrogram);
    std::vector<double> y(r.y_length);
    SynthesizeFromExcitation(f0.data(), r.frame_count, spectrogram, excitation, r.fft_size, r.fs,
                             r.y_length, y.data(), FRAME_PERIOD_MS);
    benchmark::DoNotOptimize(y.data());
    // Both matrices are released with the row count they were allocated with, inside the body, so
    // allocation and release are timed as well.
    FreeRowMatrix(spectrogram, r.frame_count);
    FreeRowMatrix(excitation, r.frame_count);
  });
}

// Each 60 s run is long enough to time once; three repetitions give the median.
void Rates(benchmark::internal::Benchmark* b) {
  b->Arg(16000)->Arg(44100)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);
  b->ReportAggregatesOnly(true);
}

BENCHMARK(BM_F0Estimation)->Apply(Rates);
BENCHMARK(BM_F0Refinement)->Apply(Rates);
BENCHMARK(BM_SpectralEnvelope)->Apply(Rates);
BENCHMARK(BM_ExcitationExtraction)->Apply(Rates);
BENCHMARK(BM_SynthesisFromExcitation)->Apply(Rates);
BENCHMARK(BM_WholeDefaultRoad)->Apply(Rates);

}  // namespace

BENCHMARK_MAIN();
