// trivox: speech analysis and resynthesis on a 5 ms frame grid.
//
//   #include <trivox/trivox.h>
//
//   trivox::Result<trivox::Features> features =
//       trivox::Analyze(samples, fs, trivox::AnalysisSettings{}, trivox::Source::kBoth);
//   if (!features.ok()) { report(features.error().message); return; }
//   trivox::ScalePitch(features.value(), 2.0);           // an octave up
//   trivox::Result<std::vector<double>> y =
//       trivox::Synthesize(features.value(), trivox::Road::kExcitation);
//
// Every function is safe to call from several threads at once on different
// data; none prints, none throws (a failed allocation comes back as
// ErrorCode::kOutOfMemory), and the results do not depend on the thread count.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "trivox/features.h"
#include "trivox/result.h"

namespace trivox {

// Called after each timed stage with its label ("TUNO", "Brelko", "Vantel",
// "OSMIRA", "FENDRA_AP", "VOKRA") and its elapsed wall-clock milliseconds.
using StageObserver = std::function<void(std::string_view label, int64_t milliseconds)>;

constexpr int kMinSampleRate = 4000;    // Hz
constexpr int kMaxSampleRate = 192000;  // Hz
// The highest F0 an analysis can report: the refinement starts a voiced frame at
// 800 Hz at most and moves it by 20 % at most.
constexpr double kHighestF0Hz = 960.0;

// The version of the library, "MAJOR.MINOR.PATCH".
const char* Version();

// Checks settings against the sampling rate fs; the message names the setting
// and its accepted range.
Status CheckAnalysisSettings(const AnalysisSettings& settings, int fs);

// The decimation ratio kAutoDecimation resolves to at fs Hz: the largest ratio
// in 1..12 that keeps the F0 estimator's working rate fs / ratio >= 4000 Hz.
int AutoDecimationRatio(int fs);

// Analyses samples (doubles at fs Hz, the WAV reader's scale: full scale is
// [-1, 1)) into the F0 contour, the spectral envelope and the source rows that
// `sources` asks for. Refuses an empty or non-finite input, a sample beyond
// +-1e6 (120 dB above full scale), fs outside kMinSampleRate..kMaxSampleRate,
// settings CheckAnalysisSettings refuses, and inputs whose frame count or
// output length exceeds 2^31 - 1; the aperiodicity
// source also needs two frames. on_stage, when set, is called after each stage.
Result<Features> Analyze(std::span<const double> samples, int fs, const AnalysisSettings& settings,
                         Source sources, const StageObserver& on_stage = {});

// The F0 contour alone: Analyze's first two stages and its checks (for the
// excitation source, which takes one frame). The result holds time, f0 and
// the settings; no rows, and noise_state as a fresh stream.
Result<Features> AnalyzeF0(std::span<const double> samples, int fs,
                           const AnalysisSettings& settings, const StageObserver& on_stage = {});

// Receives each block of rows of an analysis in frame order, one block at a
// time but not always on the calling thread (later blocks are analysed
// meanwhile); a failure stops the analysis and is returned by it.
using FrameSink = std::function<Status(const FrameRows& rows)>;

// Analyze for inputs too long to hold every row: the same checks and rows,
// but each block of frames (a few MB) goes to `sink` as soon as it is made
// and is then dropped. The result holds the rest (time, f0, noise_state, the
// settings) with empty matrices and no excitation_half.
Result<Features> AnalyzeToSink(std::span<const double> samples, int fs,
                               const AnalysisSettings& settings, Source sources,
                               const FrameSink& sink, const StageObserver& on_stage = {});

// Accepted ranges of the two modifications at sampling rate fs (closed intervals).
struct FactorRange {
  double min;
  double max;
};
// F0 scale: 0 .. the largest scale that keeps the highest F0 the analysis can
// report (960 Hz) at or below fs / 2.
FactorRange PitchScaleRange(int fs);
// Formant stretch: 2 / fft_size .. the largest stretch whose frequency axis stays finite.
FactorRange FormantStretchRange(int fs);

// Multiplies the F0 contour by scale (unvoiced frames stay 0). A scale of
// exactly 1 changes nothing. Refuses a scale outside PitchScaleRange(sample_rate)
// or not finite. Features with excitation rows but no excitation_half get the
// halves of their (unscaled) F0 first, so the centred placement stays right.
Status ScalePitch(Features& features, double scale);

// Stretches every spectrogram row along frequency, so a spectral feature at f
// moves to f * stretch; with a stretch below 1 the bins above the stretched
// Nyquist frequency take the last value below it. A stretch of exactly 1
// changes nothing. Refuses a stretch outside FormantStretchRange(sample_rate).
Status StretchFormants(Features& features, double stretch);

// Checks that features are whole and usable: sizes that agree with each other
// and with sample_rate and fft_size, finite values, F0 from 0 to fs / 2, positive
// spectrogram powers, aperiodicity in [0, 1]. The message names the field.
Status ValidateFeatures(const Features& features);

// Resynthesises FrameGrid::OutputLength(frame_count, sample_rate) samples
// (doubles, full scale 1.0) along `road`, which needs its source rows in the
// features. The aperiodicity road needs two frames and draws noise from
// features.noise_state on. The excitation road places each pulse response as
// settings.pulse_placement says; kCentred reads features.excitation_half, or
// without it derives the halves from features.f0 (right only for an unscaled F0).
// Every returned sample is finite: features whose values overflow the
// synthesis are refused (kInvalidArgument).
Result<std::vector<double>> Synthesize(const Features& features, Road road,
                                       const SynthesisSettings& settings = {},
                                       const StageObserver& on_stage = {});

// Analyses samples for `road`, scales the pitch, stretches the formants and
// resynthesises, in one pass over the frames: each block of rows goes to the
// synthesis as soon as it is made, so the run holds the input, the output and
// a few MB of rows rather than every feature matrix (the F0 and source stages'
// own peaks aside). The output equals Analyze, ScalePitch, StretchFormants and
// Synthesize in turn, bit for bit, and the checks and messages are theirs.
Result<std::vector<double>> Resynthesize(std::span<const double> samples, int fs,
                                         const AnalysisSettings& analysis, Road road,
                                         double f0_scale = 1.0, double formant_stretch = 1.0,
                                         const SynthesisSettings& synthesis = {},
                                         const StageObserver& on_stage = {});

// The road's name ("excitation", "aperiodicity") and the source it reads.
const char* RoadName(Road road);
Source SourceOfRoad(Road road);

}  // namespace trivox
