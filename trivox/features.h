// The data of trivox: the settings of an analysis, the 5 ms frame grid, the
// roads of resynthesis and the features that pass from analysis to synthesis.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "trivox/matrix.h"

namespace trivox {

// The frame grid of every analysis: frame k lies at k * 5 ms. This is the only
// place that knows the rule; the stages receive the period from here.
struct FrameGrid {
  static constexpr double kPeriodMs = 5.0;

  // Frames of an input of input_length samples at fs Hz:
  // trunc((input_length / fs) / 0.005) + 1, the duration taken in doubles.
  // Assumes input_length >= 0 and fs > 0; 64-bit so a caller sees counts beyond int.
  static int64_t FrameCount(int64_t input_length, int fs);
  // Output samples synthesised from frame_count frames at fs Hz:
  // trunc((frame_count - 1) * 5.0 / 1000.0 * fs) + 1. Assumes frame_count >= 1.
  static int64_t OutputLength(int64_t frame_count, int fs);
  // Time of frame k in seconds, k * 5 / 1000.
  static double FrameTime(int64_t k);
};

// Which source description an analysis computes.
enum class Source { kExcitation, kAperiodicity, kBoth };

// The two roads of resynthesis. Each road reads one source description.
enum class Road { kExcitation, kAperiodicity };

// Where the excitation road adds each pulse response (see Synthesize).
enum class PulsePlacement {
  kClassic,  // from the synthesis pulse onwards, frame at or before the pulse
  kCentred,  // segment centre on the synthesis pulse, nearest frame
};

// Settings of Analyze. The defaults give the positional command line's analysis.
struct AnalysisSettings {
  static constexpr int kAutoDecimation = 0;  // f0_decimation value: choose from fs

  double f0_floor_hz = 80.0;    // lowest F0 searched; 40 <= floor < ceiling
  double f0_ceiling_hz = 640.0;  // highest F0 searched; at most 800 Hz (the refinement's top)
  double bands_per_octave = 2.0;  // F0 analysis bands per octave, 1..12
  int f0_decimation = 12;         // 1..12, or kAutoDecimation
  int threads = 0;                // worker threads; 0 = every core the process may use
};

// Settings of Synthesize.
struct SynthesisSettings {
  // kClassic by default: the positional form's layout, whose output is pinned.
  // The subcommands and the Python package ask for kCentred.
  PulsePlacement pulse_placement = PulsePlacement::kClassic;
  int threads = 0;  // worker threads; 0 = every core the process may use
};

// State words of the noise stream. The spectral envelope draws from it during
// analysis and the aperiodicity road continues from the state analysis left, so
// an analysis followed by a synthesis gives the output of one whole run.
struct NoiseState {
  std::array<uint32_t, 4> words = {123456789u, 362436069u, 521288629u, 88675123u};
  bool operator==(const NoiseState&) const = default;
};

// The rows of frames [first_frame, first_frame + frame_count) of one analysis,
// handed on in frame order as they are made, so that a long input need not
// hold every row at once. Matrices are row-major with frame_count rows; a
// source that is not analysed is null. Valid only during the call that gets it.
struct FrameRows {
  int64_t first_frame = 0;
  int64_t frame_count = 0;
  const double* spectrogram = nullptr;       // frame_count x (fft_size / 2 + 1)
  const double* aperiodicity = nullptr;      // frame_count x (fft_size / 2 + 1), or null
  const double* excitation = nullptr;        // frame_count x (fft_size + 1), or null
  const int32_t* excitation_half = nullptr;  // frame_count values with the excitation, or null
};

// Everything an analysis produced, and everything a synthesis reads.
// frame_count = f0.size() = time.size() = spectrogram.rows().
struct Features {
  int sample_rate = 0;                               // Hz
  double frame_period_ms = FrameGrid::kPeriodMs;     // ms between frames
  int fft_size = 0;                                  // FftSizeForSpectrum(sample_rate)
  AnalysisSettings settings;                         // what the analysis was run with
  int f0_decimation_used = 12;                       // the ratio actually applied (auto resolved)

  std::vector<double> time;  // frame_count frame times, seconds (k * 5 ms)
  std::vector<double> f0;    // frame_count values, Hz; exactly 0 marks an unvoiced frame
  Matrix spectrogram;        // frame_count x (fft_size / 2 + 1), linear power envelope
  Matrix aperiodicity;       // empty, or frame_count x (fft_size / 2 + 1), each in [0, 1]
  Matrix excitation;         // empty, or frame_count x (fft_size + 1), packed half spectrum
  // Per frame, where the excitation row's segment holds its analysis pulse:
  // round(fs / analysis F0) samples in, about half the segment (fs / 150 Hz
  // where unvoiced). Filled with the excitation by Analyze and LoadFeatures and
  // read by the centred pulse placement; empty when not known.
  std::vector<int32_t> excitation_half;
  NoiseState noise_state;  // the noise stream's state after analysis

  int64_t frame_count() const { return static_cast<int64_t>(f0.size()); }
  bool has_excitation() const { return !excitation.empty(); }
  bool has_aperiodicity() const { return !aperiodicity.empty(); }
};

}  // namespace trivox
