// Speed of every stage of both synthesis roads, and of the whole program (read,
// analyse, synthesise, write) on either road, on 60 s of speech-like audio at
// 16 and 44.1 kHz. Each stage's benchmark starts from the outputs of the stages
// before it, computed once outside the timed loop. The "rtf" counter is the
// real-time factor: seconds of computation per second of audio.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "analysis/aperiodicity_estimation.h"
#include "analysis/excitation_extraction.h"
#include "analysis/f0_estimation.h"
#include "analysis/f0_refinement.h"
#include "analysis/spectral_envelope.h"
#include "common/gaussian_noise.h"
#include "driver/pipeline.h"
#include "support/test_signals.h"
#include "synthesis/aperiodicity_synthesis.h"
#include "synthesis/excitation_synthesis.h"
#include "trivox/trivox.h"

namespace {

// Times each stage by calling its function directly on inputs held in a Road, and the whole
// program by calling RunPipeline on a WAV file the Road wrote. Each benchmark fetches its Road
// through RoadAt before its loop, so the first to ask for a sampling rate pays for the analysis
// and later ones share the result. Stage outputs go to buffers allocated before the loop; the two
// synthesis stages both write the Road's y. Each benchmark ends by setting the rtf counter, which
// the library scales by the iterations and time it measured.
constexpr double SECONDS = 60.0;
constexpr double FRAME_PERIOD_MS = trivox::FrameGrid::kPeriodMs;

// The analysis of one sampling rate through the library face (both sources),
// with the coarse contour the refinement starts from: every stage's inputs.
struct Road {
  explicit Road(int fs)
      : fs(fs),
        x(test_signals::MakeSpeechLike(fs, SECONDS)),
        length(static_cast<int>(x.size())),
        features(Analyse(x, fs)),
        frame_count(static_cast<int>(features.frame_count())),
        fft_size(features.fft_size),
        y_length(static_cast<int>(trivox::FrameGrid::OutputLength(frame_count, fs))),
        coarse_f0(frame_count),
        spectrogram(std::as_const(features.spectrogram).RowPointers()),
        excitation(std::as_const(features.excitation).RowPointers()),
        aperiodicity(std::as_const(features.aperiodicity).RowPointers()),
        y(y_length) {
    // Required as an output but dropped afterwards: the refinement benchmark takes its frame times
    // from features.time.
    std::vector<double> times(frame_count);
    // Uses the decimation and settings the analysis reports, so this contour has the same frames
    // as the features.
    EstimateF0(x.data(), length, fs, features.f0_decimation_used, times.data(), coarse_f0.data(),
               features.frame_period_ms, features.settings.f0_floor_hz,
               features.settings.f0_ceiling_hz, features.settings.bands_per_octave);
    wav_path = test_signals::TempPath("bench_" + std::to_string(fs) + ".wav");
    test_signals::WriteFile(wav_path, test_signals::MakeWavBytes(x, fs));
    // The rate is part of both names, so the Roads of two rates can exist together without
    // overwriting each other's files.
    output_path = test_signals::TempPath("bench_" + std::to_string(fs) + "_out.wav");
  }
  ~Road() {
    std::remove(wav_path.c_str());
    std::remove(output_path.c_str());
  }

  static trivox::Features Analyse(const std::vector<double>& x, int fs) {
    trivox::Result<trivox::Features> features =
        trivox::Analyze(x, fs, trivox::AnalysisSettings{}, trivox::Source::kBoth);
    if (!features.ok()) {
      std::fprintf(stderr, "analysis failed: %s\n", features.error().message.c_str());
      std::abort();
    }
    // The value sits inside the Result, so a plain return would copy the matrices; the move avoids
    // that.
    return std::move(features.value());
  }

  // Members are initialised in this order, whatever the constructor's list says: x must precede
  // length and features, and features must precede the counts and row pointers taken from it.
  int fs;
  std::vector<double> x;
  int length;
  trivox::Features features;
  int frame_count;
  int fft_size;
  int y_length;
  std::vector<double> coarse_f0;
  // Row pointers into the matrices of features, not copies; they hold only while those matrices
  // keep their storage.
  std::vector<const double*> spectrogram, excitation, aperiodicity;
  std::vector<double> y;
  std::string wav_path, output_path;
};

Road& RoadAt(const benchmark::State& state) {
  // Map nodes do not move when another rate is added, so references handed out earlier stay valid.
  // Destruction at program exit removes the temporary files.
  static std::map<int, Road> roads;
  const int fs = static_cast<int>(state.range(0));
  // Constructs the Road in place only if the rate is absent. The library may call a benchmark
  // function several times while it settles the iteration count, and those calls must not repeat
  // the analysis.
  return roads.try_emplace(fs, fs).first->second;
}

void SetRealTimeFactor(benchmark::State& state) {
  // The rate is 60 s times the iterations over the elapsed time, and kInvert takes its reciprocal:
  // 10 iterations in 6 s give 600 / 6 = 100, reported as 0.01.
  state.counters["rtf"] = benchmark::Counter(
      SECONDS, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_F0Estimation(benchmark::State& state) {
  Road& r = RoadAt(state);
  std::vector<double> times(r.frame_count), f0(r.frame_count);
  for (auto _ : state) {
    // Fixed arguments, in the places where Road passes the decimation used, the F0 floor and
    // ceiling and the bands per octave.
    EstimateF0(r.x.data(), r.length, r.fs, 12, times.data(), f0.data(), FRAME_PERIOD_MS, 80.0,
               640.0, 2.0);
    benchmark::DoNotOptimize(f0.data());
  }
  SetRealTimeFactor(state);
}

void BM_F0Refinement(benchmark::State& state) {
  Road& r = RoadAt(state);
  std::vector<double> refined(r.frame_count);
  for (auto _ : state) {
    RefineF0(r.x.data(), r.length, r.fs, r.features.time.data(), r.coarse_f0.data(), r.frame_count,
             refined.data());
    benchmark::DoNotOptimize(refined.data());
  }
  SetRealTimeFactor(state);
}

void BM_SpectralEnvelope(benchmark::State& state) {
  Road& r = RoadAt(state);
  // One row per frame, with the bins from zero to half the FFT size inclusive: an FFT size of 1024
  // gives 513 columns.
  trivox::Matrix rows(r.frame_count, r.fft_size / 2 + 1);
  std::vector<double*> pointers = rows.RowPointers();
  for (auto _ : state) {
    // Made anew in each iteration, so no pass continues from the generator state the last one
    // left.
    NoiseGenerator noise;
    EstimateSpectralEnvelope(r.x.data(), r.length, r.fs, r.features.time.data(),
                             r.features.f0.data(), r.frame_count, pointers.data(), &noise);
    benchmark::DoNotOptimize(rows.data());
  }
  SetRealTimeFactor(state);
}

void BM_ExcitationExtraction(benchmark::State& state) {
  Road& r = RoadAt(state);
  // Excitation rows are wider than envelope rows: fft_size + 1 values, or 1025 for an FFT size of
  // 1024.
  trivox::Matrix rows(r.frame_count, r.fft_size + 1);
  std::vector<double*> pointers = rows.RowPointers();
  for (auto _ : state) {
    ExtractExcitation(r.x.data(), r.length, r.fs, r.features.time.data(), r.features.f0.data(),
                      r.frame_count, r.spectrogram.data(), r.fft_size, pointers.data());
    benchmark::DoNotOptimize(rows.data());
  }
  SetRealTimeFactor(state);
}

void BM_SynthesisFromExcitation(benchmark::State& state) {
  Road& r = RoadAt(state);
  for (auto _ : state) {
    SynthesizeFromExcitation(r.features.f0.data(), r.frame_count, r.spectrogram.data(),
                             r.excitation.data(), r.fft_size, r.fs, r.y_length, r.y.data(),
                             FRAME_PERIOD_MS);
    benchmark::DoNotOptimize(r.y.data());
  }
  SetRealTimeFactor(state);
}

void BM_AperiodicityEstimation(benchmark::State& state) {
  Road& r = RoadAt(state);
  trivox::Matrix rows(r.frame_count, r.fft_size / 2 + 1);
  std::vector<double*> pointers = rows.RowPointers();
  for (auto _ : state) {
    EstimateAperiodicity(r.x.data(), r.length, r.fs, r.features.f0.data(), r.frame_count,
                         r.features.time.data(), r.fft_size, pointers.data());
    benchmark::DoNotOptimize(rows.data());
  }
  SetRealTimeFactor(state);
}

void BM_SynthesisFromAperiodicity(benchmark::State& state) {
  Road& r = RoadAt(state);
  for (auto _ : state) {
    // Starts from the noise state stored with the features, so each iteration begins at the same
    // point of the noise sequence.
    NoiseGenerator noise(r.features.noise_state.words);
    SynthesizeFromAperiodicity(r.features.f0.data(), r.frame_count, r.spectrogram.data(),
                               r.aperiodicity.data(), r.fft_size, r.fs, r.y_length, r.y.data(),
                               FRAME_PERIOD_MS, &noise);
    benchmark::DoNotOptimize(r.y.data());
  }
  SetRealTimeFactor(state);
}

// The whole program on a WAV file, as a user runs it; its console lines go to
// /dev/null so they do not mix with the benchmark's report.
void RunProgram(benchmark::State& state, bool aperiodicity_road) {
  Road& r = RoadAt(state);
  // Named strings, because the argument array needs writable characters that live through the
  // whole loop.
  std::string program = "trivox", one = "1.0", road = aperiodicity_road ? "1" : "0";
  char* arguments[] = {program.data(), r.wav_path.data(), r.output_path.data(),
                       one.data(),     one.data(),        road.data(),
                       nullptr};
  // Report text still buffered here would otherwise be flushed to /dev/null after the redirection.
  std::fflush(stdout);
  const int saved_stdout = dup(STDOUT_FILENO);
  const int null_output = open("/dev/null", O_WRONLY);
  for (auto _ : state) {
    dup2(null_output, STDOUT_FILENO);
    const int status = RunPipeline(6, arguments);
    // Must come before stdout is restored, or the program's buffered lines would appear in the
    // report.
    std::fflush(stdout);
    dup2(saved_stdout, STDOUT_FILENO);
    if (status != 0) state.SkipWithError("the program failed");
  }
  close(null_output);
  close(saved_stdout);
  SetRealTimeFactor(state);
}

void BM_ProgramExcitationRoad(benchmark::State& state) { RunProgram(state, false); }
void BM_ProgramAperiodicityRoad(benchmark::State& state) { RunProgram(state, true); }

// Wall-clock time also covers work a stage hands to other threads, which the main thread's CPU
// time would miss.
#define ROAD_BENCHMARK(name) \
  BENCHMARK(name)->Arg(16000)->Arg(44100)->Unit(benchmark::kMillisecond)->UseRealTime()

ROAD_BENCHMARK(BM_F0Estimation);
ROAD_BENCHMARK(BM_F0Refinement);
ROAD_BENCHMARK(BM_SpectralEnvelope);
ROAD_BENCHMARK(BM_ExcitationExtraction);
ROAD_BENCHMARK(BM_SynthesisFromExcitation);
ROAD_BENCHMARK(BM_AperiodicityEstimation);
ROAD_BENCHMARK(BM_SynthesisFromAperiodicity);
ROAD_BENCHMARK(BM_ProgramExcitationRoad);
ROAD_BENCHMARK(BM_ProgramAperiodicityRoad);

}  // namespace

BENCHMARK_MAIN();
