// The stages that run frames or pulses on several workers give, for every
// thread count, exactly the values of a plain loop over the frames or pulses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "analysis/analysis_pulses.h"
#include "analysis/aperiodicity_estimation.h"
#include "analysis/band_aperiodicity.h"
#include "analysis/band_tree.h"
#include "analysis/excitation_extraction.h"
#include "analysis/f0_estimation.h"
#include "analysis/f0_refinement.h"
#include "analysis/spectral_envelope.h"
#include "common/shared_helpers.h"
#include "support/excitation_fixtures.h"
#include "support/test_signals.h"
#include "synthesis/aperiodicity_synthesis.h"
#include "synthesis/excitation_synthesis.h"
#include "trivox/features.h"

namespace {

// Builds speech-like signals at two sample rates, runs the analysis and synthesis stages on them
// with several thread counts, and compares the outputs bit for bit with references. Most
// references come from loops written here, which call the same per-frame, per-pulse or per-band
// functions as building blocks; the coarse F0 contour and the aperiodicity estimate are instead
// compared with another run of the stage itself. A shared fixture supplies the input of each
// stage, so an error in one stage does not spread to the checks of the next. Stages that draw
// noise must also leave the generator in the state the plain loop leaves it in.
constexpr double FRAME_PERIOD_MS = 5.0;
constexpr double SECONDS = 1.5;
const int THREAD_COUNTS[] = {1, 2, 3, 8, 16};
const int RATES[] = {16000, 44100};

// Rows in one block, handed to the stages as row pointers.
struct Rows {
  // The pointers refer to the heap block of values, so that vector must not grow after
  // construction. Moving a Rows keeps the block and its pointers together, which lets the
  // functions below return one by value; a copy's pointers would still lead to the source's block,
  // so pass it by reference. The size_t conversion comes before the product, which therefore isn't
  // computed in int.
  Rows(int rows, int columns) : columns(columns), values(size_t(rows) * columns), pointers(rows) {
    for (int r = 0; r < rows; ++r) pointers[r] = values.data() + size_t(r) * columns;
  }
  int columns;
  std::vector<double> values;
  std::vector<double*> pointers;
};

// One test signal with its contours, envelope and excitation rows.
struct Fixture {
  // Members are initialized in the order they are declared, not in the order of this list: x must
  // precede length, length must precede frame_count, and both frame_count and fft_size must
  // precede the buffers sized from them. A spectrogram row has fft_size / 2 + 1 values, an
  // excitation row fft_size + 1.
  explicit Fixture(int fs)
      : fs(fs),
        x(test_signals::MakeSpeechLike(fs, SECONDS)),
        length(static_cast<int>(x.size())),
        frame_count(static_cast<int>(trivox::FrameGrid::FrameCount(length, fs))),
        fft_size(FftSizeForSpectrum(fs)),
        times(frame_count),
        coarse_f0(frame_count),
        f0(frame_count),
        spectrogram(frame_count, fft_size / 2 + 1),
        excitation(frame_count, fft_size + 1),
        segment_half(frame_count) {
    // The four calls form a chain and can't be reordered: the coarse contour and the frame times
    // feed the refinement, the refined contour feeds the envelope, and the envelope feeds the
    // excitation. No thread count is passed here.
    EstimateF0(x.data(), length, fs, 12, times.data(), coarse_f0.data(), FRAME_PERIOD_MS, 80.0,
               640.0, 2.0);
    RefineF0(x.data(), length, fs, times.data(), coarse_f0.data(), frame_count, f0.data());
    NoiseGenerator noise;
    EstimateSpectralEnvelope(x.data(), length, fs, times.data(), f0.data(), frame_count,
                             spectrogram.pointers.data(), &noise);
    ExtractExcitation(x.data(), length, fs, times.data(), f0.data(), frame_count,
                      spectrogram.pointers.data(), fft_size, excitation.pointers.data(),
                      segment_half.data());
  }
  int fs;
  std::vector<double> x;
  int length, frame_count, fft_size;
  std::vector<double> times, coarse_f0, f0;
  Rows spectrogram, excitation;
  std::vector<int> segment_half;
};

// Comparing bytes is stricter than comparing with ==: 0.0 and -0.0 count as different, while two
// NaNs with the same bits count as equal. No tolerance is wanted, because even a changed order of
// additions can alter the last bits of a sum.
bool SameBits(const std::vector<double>& a, const std::vector<double>& b) {
  // memcmp may not be handed the null data of an empty vector.
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// The refined contour by a plain loop: every voiced frame on a workspace of its own.
std::vector<double> PlainRefinement(const Fixture& f) {
  std::vector<double> refined(f.frame_count, 0.0);
  for (int i = 0; i < f.frame_count; ++i) {
    // Exactly zero marks an unvoiced frame; its entry keeps the 0.0 that refined was filled with.
    if (f.coarse_f0[i] == 0.0) continue;
    const double start = ClampStartF0(f.coarse_f0[i]);
    const int half_span = RefineHalfSpan(f.fs, start);
    const int span = 2 * half_span + 1;
    std::vector<double> offsets(span);
    // The offsets are seconds around the frame's centre. With a half_span of 2 the span is 5 and
    // the offsets run from -2 / fs through 0 to 2 / fs; the odd span is what gives the centre a
    // sample of its own.
    for (int j = 0; j < span; ++j) offsets[j] = (j - half_span) / static_cast<double>(f.fs);
    const double value =
        RefineFrameF0(f.x.data(), f.length, f.fs, RefineFftSize(span), offsets.data(), span,
                      f.times[i], start, span / static_cast<double>(f.fs));
    // The choice is made against the clamped start, not the raw coarse value, the same start that
    // the refinement was given.
    refined[i] = ChooseRefinedF0(start, value);
  }
  return refined;
}

// The band tree by a plain loop: split, measure the high band, go on with the low band.
Rows PlainBands(const Fixture& f, int window_ms) {
  const int bands = NumberOfBands(f.fs);
  Rows values(f.frame_count, bands);
  // n counts the signal of the current level plus FILTER_MARGIN zeros behind it, which give the
  // filters' delayed output room. The work buffer starts as zeros, so copying the signal in leaves
  // that margin clear.
  int n = f.length + FILTER_MARGIN;
  std::vector<double> work(LevelFftSize(BandLevelLength(f.length, 0)) * 2, 0.0);
  std::copy(f.x.begin(), f.x.end(), work.begin());
  std::vector<double> low(work.size()), high(work.size()), decimated(work.size());
  double band_fs = f.fs / 2.0;
  // There are bands - 1 splits, filling the bands from the highest index down. With 4 bands, i =
  // 0, 1, 2 measures bands 3, 2, 1, and the call after the loop measures band 0 from what is left.
  // At 16000 Hz the band rates are then 8000, 4000 and 2000 Hz, and the last one also holds for
  // band 0.
  for (int i = 0; i <= bands - 2; ++i) {
    SplitBand(LevelFftSize(n), work.data(), n, BAND_HIGHPASS_TAPS, BAND_LOWPASS_TAPS, low.data(),
              high.data(), decimated.data());
    band_fs = f.fs / std::pow(2.0, i + 1);
    const int h = RoundHalfAway(n * 0.5);
    MeasureBandAperiodicity(decimated.data(), h, f.f0.data(), f.times.data(), f.frame_count,
                            window_ms, bands - 1 - i, values.pointers.data(), band_fs,
                            FILTER_DELAY / band_fs);
    // Keeps every second sample of the low band as the next level's input. For n = 101 the loop
    // writes indices 0 to 50, so 51 samples.
    for (int k = 0; k < n; k += 2) work[k / 2] = low[k];
    // The longer previous level still lies behind the new one. Without this clearing, its samples
    // would be read as the margin of the next split.
    std::fill(work.begin() + h, work.end(), 0.0);
    n = h + FILTER_MARGIN;
  }
  // Taking FILTER_MARGIN off again gives the length h of the last low band, or the signal's own
  // length if there was no split.
  MeasureBandAperiodicity(work.data(), n - FILTER_MARGIN, f.f0.data(), f.times.data(),
                          f.frame_count, window_ms, 0, values.pointers.data(), band_fs,
                          FILTER_DELAY / band_fs);
  return values;
}

// The excitation rows by a plain loop over the frames on one pair of workspaces.
Rows PlainExcitation(const Fixture& f) {
  Rows rows(f.frame_count, f.fft_size + 1);
  std::vector<double> pulses(f.length);
  // Needs at least two frames. The frame positions below are i * interval rather than times[i],
  // since the two may differ in their last bits.
  const double interval = f.times[1] - f.times[0];
  const int pulse_count = FindAnalysisPulses(f.x.data(), f.length, f.fs, f.f0.data(), f.frame_count,
                                             f.times.data(), pulses.data(), interval);
  MinPhaseWorkspace min_phase;
  RealToComplexFft forward;
  SetUpMinPhaseWorkspace(f.fft_size, &min_phase);
  SetUpRealToComplexFft(f.fft_size, &forward);
  for (int i = 0; i < f.frame_count; ++i) {
    // The half logs of this frame's spectrum must be in the workspace before the extraction, which
    // is handed the same workspace; they are staged anew for each frame because the spectrum
    // changes.
    excitation_fixtures::StageHalfLogs(f.spectrogram.pointers[i], f.fft_size, 1.0,
                                       min_phase.log_amplitude);
    ExtractFrameExcitation(f.x.data(), f.length, f.fs, &forward, &min_phase, pulses.data(),
                           pulse_count, rows.pointers[i], i * interval,
                           ExcitationPeriodSamples(f.fs, f.f0[i]));
  }
  ReleaseMinPhaseWorkspace(&min_phase);
  ReleaseRealToComplexFft(&forward);
  return rows;
}

// The excitation road by a plain loop: one response per pulse, added at once.
std::vector<double> PlainExcitationSynthesis(const Fixture& f, const std::vector<double>& f0,
                                             ResponsePlacement placement, int y_length) {
  std::vector<double> y(y_length, 0.0), pulses(y_length), response(f.fft_size);
  const int pulse_count =
      ComputeSynthesisPulses(f0.data(), f.frame_count, f.fs, y_length, pulses.data(), 0.005);
  MinPhaseWorkspace min_phase;
  ComplexToRealFft inverse;
  SetUpMinPhaseWorkspace(f.fft_size, &min_phase);
  SetUpComplexToRealFft(f.fft_size, &inverse);
  const bool centred = placement == ResponsePlacement::kCentred;
  for (int p = 0; p < pulse_count; ++p) {
    const int pulse = RoundHalfAway(pulses[p] * f.fs);
    // The two placements pick the frame differently. The classic index is capped at the last
    // frame: with 300 frames, an index of 300 becomes 299.
    const int frame = centred
                          ? NearestFrameOfPulse(pulses[p], FRAME_PERIOD_MS, f.frame_count)
                          : std::min(FrameOfPulse(pulses[p], FRAME_PERIOD_MS), f.frame_count - 1);
    BuildPulseResponse(f.spectrogram.pointers.data(), f.excitation.pointers.data(), f.fft_size,
                       frame, &min_phase, &inverse, response.data());
    if (centred) {
      // Starting half samples early puts response sample number half on the pulse. With an
      // fft_size of 1024 and a half of 200, 712 samples are added: 200 before the pulse and 512
      // from it onwards. A half of 600 would ask for 1112 and is held to 1024.
      const int half = f.segment_half[frame];
      AddPulseResponse(response.data(), std::min(half + f.fft_size / 2, f.fft_size), pulse - half,
                       y_length, y.data());
    } else {
      AddPulseResponse(response.data(), f.fft_size / 2, pulse, y_length - 1, y.data());
    }
  }
  ReleaseMinPhaseWorkspace(&min_phase);
  ReleaseComplexToRealFft(&inverse);
  return y;
}

TEST(ThreadCount, ExcitationRoadGivesThePlainLoopsValues) {
  struct Road {
    ResponsePlacement placement;
    double f0_scale;  // 2: several pulses share a frame; 0.5: frames without a pulse
  };
  const Road roads[] = {{ResponsePlacement::kClassic, 1.0},
                        {ResponsePlacement::kClassic, 2.0},
                        {ResponsePlacement::kCentred, 0.5},
                        {ResponsePlacement::kCentred, 1.0}};
  for (int fs : RATES) {
    const Fixture f(fs);
    const Rows plain_excitation = PlainExcitation(f);
    const int y_length = static_cast<int>(trivox::FrameGrid::OutputLength(f.frame_count, fs));
    for (const Road& road : roads) {
      // Only the contour given to the synthesis is scaled; the envelope and excitation rows stay
      // those of the original contour. Unvoiced zeros remain zero under any scale.
      std::vector<double> f0 = f.f0;
      for (double& v : f0) v *= road.f0_scale;
      const std::vector<double> plain_y = PlainExcitationSynthesis(f, f0, road.placement, y_length);
      for (int threads : THREAD_COUNTS) {
        SCOPED_TRACE(testing::Message()
                     << fs << " Hz, scale " << road.f0_scale << ", " << threads << " threads");
        Rows excitation(f.frame_count, f.fft_size + 1);
        ExtractExcitation(f.x.data(), f.length, fs, f.times.data(), f.f0.data(), f.frame_count,
                          f.spectrogram.pointers.data(), f.fft_size, excitation.pointers.data(),
                          nullptr, threads);
        EXPECT_TRUE(SameBits(excitation.values, plain_excitation.values));

        // The -1.0 filling exposes a sample that the stage leaves unwritten: the stage has to
        // clear the buffer itself, even where no pulse reaches.
        std::vector<double> y(y_length, -1.0);
        SynthesizeFromExcitation(f0.data(), f.frame_count, f.spectrogram.pointers.data(),
                                 f.excitation.pointers.data(), f.fft_size, fs, y_length, y.data(),
                                 FRAME_PERIOD_MS, road.placement, f.segment_half.data(), threads);
        EXPECT_TRUE(SameBits(y, plain_y));
      }
    }
  }
}

// The envelope by a plain loop over the frames on one pair of workspaces and
// one generator.
Rows PlainEnvelope(const Fixture& f, NoiseGenerator* noise) {
  Rows rows(f.frame_count, f.fft_size / 2 + 1);
  RealToComplexFft forward;
  ComplexToRealFft inverse;
  SetUpRealToComplexFft(f.fft_size, &forward);
  SetUpComplexToRealFft(f.fft_size, &inverse);
  std::vector<double> envelope(f.fft_size);
  // Frames must run in ascending order because they share one generator, and each continues from
  // the state the previous one left. Within a frame the four steps hand their result on through
  // the forward transform's buffers, so their order is fixed too.
  for (int i = 0; i < f.frame_count; ++i) {
    const double current_f0 = EnvelopeAnalysisF0(f.f0[i]);
    CutWindowedFrame(f.x.data(), f.length, f.fs, &forward, current_f0, f.times[i], noise);
    ComputeFramePowerSpectrum(f.fs, f.fft_size, current_f0, &forward);
    SmoothPowerSpectrum(f.fs, f.fft_size, current_f0, &forward);
    LifterLogSpectrum(f.fs, f.fft_size, &forward, &inverse, envelope.data(), current_f0);
    std::copy(envelope.begin(), envelope.begin() + f.fft_size / 2 + 1, rows.pointers[i]);
  }
  ReleaseRealToComplexFft(&forward);
  ReleaseComplexToRealFft(&inverse);
  return rows;
}

// The aperiodicity road by a plain loop: each pulse's response, drawing from
// one generator in pulse order, added at once.
std::vector<double> PlainAperiodicitySynthesis(const Fixture& f, const std::vector<double>& f0,
                                               const Rows& aperiodicity, int y_length,
                                               NoiseGenerator* noise) {
  std::vector<double> y(y_length, 0.0), times(y_length), offsets(y_length), voicing(y_length),
      per_sample(y_length), response(f.fft_size);
  std::vector<int> samples(y_length);
  const int count = PlacePulses(f0.data(), f.frame_count, f.fs, y_length, 0.005, times.data(),
                                samples.data(), offsets.data(), voicing.data(), per_sample.data());
  RealToComplexFft forward;
  ComplexToRealFft backward;
  MinPhaseWorkspace min_phase;
  SetUpRealToComplexFft(f.fft_size, &forward);
  SetUpComplexToRealFft(f.fft_size, &backward);
  SetUpMinPhaseWorkspace(f.fft_size, &min_phase);
  for (int p = 0; p < count; ++p) {
    // The noise lasts until the next pulse, at most fft_size samples. Pulses at samples 100 and
    // 260 give 160; the last pulse is compared with itself and gives 0.
    const int noise_length = std::min(samples[std::min(p + 1, count - 1)] - samples[p], f.fft_size);
    MakePulseResponse(noise_length, f.spectrogram.pointers.data(), f.fft_size,
                      aperiodicity.pointers.data(), f.frame_count, &forward, &backward, &min_phase,
                      response.data(), voicing[samples[p]], 0.005, times[p], offsets[p], noise);
    for (int k = 0; k < f.fft_size; ++k) {
      // Response sample fft_size / 2 falls on the pulse. With an fft_size of 1024 and a pulse at
      // 100, k = 0 lands at -412 and is dropped, and k = 412 is the first to reach the output. The
      // signed 64-bit index keeps such negative positions valid for the test.
      const int64_t at = int64_t{samples[p]} - f.fft_size / 2 + k;
      if (at >= 0 && at < y_length) y[at] += response[k];
    }
  }
  ReleaseRealToComplexFft(&forward);
  ReleaseComplexToRealFft(&backward);
  ReleaseMinPhaseWorkspace(&min_phase);
  return y;
}

TEST(ThreadCount, NoiseDrawingStagesGiveThePlainLoopsValuesAndLeaveTheSameState) {
  for (int fs : RATES) {
    const Fixture f(fs);
    NoiseGenerator plain_noise;
    const Rows plain_envelope = PlainEnvelope(f, &plain_noise);
    const NoiseGenerator::State after_envelope = plain_noise.state();
    Rows aperiodicity(f.frame_count, f.fft_size / 2 + 1);
    EstimateAperiodicity(f.x.data(), f.length, fs, f.f0.data(), f.frame_count, f.times.data(),
                         f.fft_size, aperiodicity.pointers.data());
    const int y_length = static_cast<int>(trivox::FrameGrid::OutputLength(f.frame_count, fs));
    for (double scale : {1.0, 0.5, 2.0}) {
      std::vector<double> f0 = f.f0;
      for (double& v : f0) v *= scale;
      // Synthesis starts from the state the envelope left, not from a fresh generator, so a stage
      // that ignored the state it was handed would show. After the plain loop, road_noise holds
      // the expected end state for every thread count.
      NoiseGenerator road_noise(after_envelope);
      const std::vector<double> plain_y =
          PlainAperiodicitySynthesis(f, f0, aperiodicity, y_length, &road_noise);
      for (int threads : THREAD_COUNTS) {
        SCOPED_TRACE(testing::Message()
                     << fs << " Hz, scale " << scale << ", " << threads << " threads");
        // The envelope doesn't depend on the scale, so it is checked under one scale only.
        if (scale == 1.0) {
          NoiseGenerator noise;
          Rows envelope(f.frame_count, f.fft_size / 2 + 1);
          EstimateSpectralEnvelope(f.x.data(), f.length, fs, f.times.data(), f.f0.data(),
                                   f.frame_count, envelope.pointers.data(), &noise, threads);
          EXPECT_TRUE(SameBits(envelope.values, plain_envelope.values));
          EXPECT_EQ(noise.state(), after_envelope);
        }
        NoiseGenerator noise(after_envelope);
        std::vector<double> y(y_length, -1.0);
        SynthesizeFromAperiodicity(f0.data(), f.frame_count, f.spectrogram.pointers.data(),
                                   aperiodicity.pointers.data(), f.fft_size, fs, y_length, y.data(),
                                   FRAME_PERIOD_MS, &noise, threads);
        EXPECT_TRUE(SameBits(y, plain_y));
        EXPECT_EQ(noise.state(), road_noise.state());
      }
    }
  }
}

// Inputs long enough for the F0 estimate's decimation to go out in runs of
// segments, its transforms in ranges and its crossing scans in chunks.
TEST(ThreadCount, F0EstimateOfALongInputIsTheSameOnEveryCount) {
  const std::pair<int, double> inputs[] = {{16000, 40.0}, {44100, 12.0}};
  for (const auto& [fs, seconds] : inputs) {
    const std::vector<double> x = test_signals::MakeSpeechLike(fs, seconds);
    const int length = static_cast<int>(x.size());
    const int frame_count = F0FrameCount(length, fs, FRAME_PERIOD_MS);
    std::vector<double> times(frame_count), single(frame_count, -1.0);
    EstimateF0(x.data(), length, fs, 12, times.data(), single.data(), FRAME_PERIOD_MS, 80.0, 640.0,
               2.0, 1);
    int voiced = 0;
    for (double f : single) voiced += f > 0.0;
    // Two contours without voiced frames would agree trivially. The -1.0 filling and unvoiced
    // zeros both fail the test f > 0.0, so neither adds to the count.
    EXPECT_GT(voiced, frame_count / 4) << fs;  // a contour worth comparing
    for (int threads : THREAD_COUNTS) {
      SCOPED_TRACE(testing::Message() << fs << " Hz, " << threads << " threads");
      std::vector<double> f0(frame_count, -1.0);
      EstimateF0(x.data(), length, fs, 12, times.data(), f0.data(), FRAME_PERIOD_MS, 80.0, 640.0,
                 2.0, threads);
      EXPECT_TRUE(SameBits(f0, single));
    }
  }
}

TEST(ThreadCount, AnalysisStagesGiveThePlainLoopsValues) {
  for (int fs : RATES) {
    const Fixture f(fs);
    const std::vector<double> plain_refined = PlainRefinement(f);
    const Rows plain_bands = PlainBands(f, UNWARPED_WINDOW_MS);
    Rows single_aperiodicity(f.frame_count, f.fft_size / 2 + 1);
    EstimateAperiodicity(f.x.data(), f.length, fs, f.f0.data(), f.frame_count, f.times.data(),
                         f.fft_size, single_aperiodicity.pointers.data(), 1);
    for (int threads : THREAD_COUNTS) {
      SCOPED_TRACE(testing::Message() << fs << " Hz, " << threads << " threads");
      // The times go to a local buffer, which leaves the fixture's own times untouched for the
      // later stages.
      std::vector<double> times(f.frame_count), coarse(f.frame_count, -1.0);
      EstimateF0(f.x.data(), f.length, fs, 12, times.data(), coarse.data(), FRAME_PERIOD_MS, 80.0,
                 640.0, 2.0, threads);
      EXPECT_TRUE(SameBits(coarse, f.coarse_f0));

      std::vector<double> refined(f.frame_count, -1.0);
      RefineF0(f.x.data(), f.length, fs, f.times.data(), f.coarse_f0.data(), f.frame_count,
               refined.data(), threads);
      EXPECT_TRUE(SameBits(refined, plain_refined));

      Rows bands(f.frame_count, NumberOfBands(fs));
      AnalyzeBands(f.x.data(), f.length, fs, f.f0.data(), f.frame_count, f.times.data(),
                   UNWARPED_WINDOW_MS, bands.pointers.data(), threads);
      EXPECT_TRUE(SameBits(bands.values, plain_bands.values));

      Rows aperiodicity(f.frame_count, f.fft_size / 2 + 1);
      EstimateAperiodicity(f.x.data(), f.length, fs, f.f0.data(), f.frame_count, f.times.data(),
                           f.fft_size, aperiodicity.pointers.data(), threads);
      EXPECT_TRUE(SameBits(aperiodicity.values, single_aperiodicity.values));
    }
  }
}

}  // namespace
