// The work of each subcommand, on options already parsed and range-checked
// where no file is needed (driver/subcommands.cpp). Each Run* function checks
// its output path, reads its input, checks the ranges that depend on the
// input's sampling rate, runs the library face and writes its output
// atomically. Messages go to standard error, one line each; the result is the
// process exit status (0 success, 1 failure, 2 a value out of range).
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace trivox_cli {

constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// Accepted ranges of the options that do not depend on the input.
constexpr double kMinF0FloorHz = 40.0;
constexpr double kMaxF0CeilingHz = 800.0;
constexpr double kF0CeilingRateDivisor = 2.4;  // the ceiling stays below fs / 2.4
constexpr int kMaxDecimation = 12;
constexpr int kMaxThreads = 256;
constexpr int kMaxChannel = 1024;
constexpr double kMaxGainDb = 120.0;     // |gain| at most this
constexpr double kMaxSemitones = 240.0;  // |semitones| at most this
// --formant-stretch before the input is known; the input's own range (from
// 2 / fft_size) lies inside it at every rate.
constexpr double kMinFormantStretch = 1e-9;
constexpr double kMaxFormantStretch = 1e9;

// Options every subcommand that runs the pipeline shares.
struct RunOptions {
  bool quiet = false;
  int threads = 0;  // 0: every core
  int channel = 0;  // 1-based; 0: none chosen
  bool mix = false;
  double* audio_seconds = nullptr;  // when set, receives the input's duration once it is read
};

struct AnalysisOptions {
  double f0_floor_hz = 80.0;
  double f0_ceiling_hz = 640.0;
  std::string f0_decimation = "12";  // "1".."12" or "auto"
  std::string source = "both";       // excitation | aperiodicity | both
  bool float32 = false;
};

struct SynthesisOptions {
  std::string road;  // excitation | aperiodicity; empty: the features decide
  std::optional<double> f0_scale;
  std::optional<double> semitones;
  std::optional<double> formant_stretch;
  std::string pulse_placement = "centred";  // classic | centred
  std::string bits = "16";                  // 16 | 24 | 32f
  double gain_db = 0.0;
};

// Where the runs send their message lines (each without its newline); by
// default standard error. Set it before runs start on several threads; the
// sink must then be safe to call from several threads at once.
using MessageSink = std::function<void(const std::string& line)>;
void SetMessageSink(MessageSink sink);

int RunAnalyze(const std::string& input, std::string output, const AnalysisOptions& analysis,
               const RunOptions& run);
int RunSynth(const std::string& input, const std::string& output, const SynthesisOptions& synthesis,
             const RunOptions& run);
int RunResynth(const std::string& input, const std::string& output, const AnalysisOptions& analysis,
               const SynthesisOptions& synthesis, const RunOptions& run);
// output empty or "-": standard output.
int RunF0(const std::string& input, const std::string& output, const AnalysisOptions& analysis,
          const RunOptions& run);
int RunInfo(const std::string& input, const RunOptions& run);

}  // namespace trivox_cli
