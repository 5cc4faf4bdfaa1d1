// The library face: its checks and messages, the frame grid, the stage reports,
// and the output of an analysis followed by a synthesis, which must be the
// positional program's output byte for byte.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "support/sunk_rows.h"
#include "support/test_signals.h"
#include "trivox/detail/roads.h"
#include "trivox/trivox.h"
#include "wav_io/wav_writer.h"

namespace {

using trivox::AnalysisSettings;
using trivox::ErrorCode;
using trivox::Features;
using trivox::FrameGrid;
using trivox::Road;
using trivox::Source;

// The glide runs between 120 and 160 Hz, inside the default F0 range, so tests can count on voiced
// frames. The length in samples follows from fs and seconds: 0.1 s at 16000 Hz gives 1600 samples,
// and several tests index into the result on that basis.
std::vector<double> Vowel(int fs, double seconds) {
  return test_signals::QuantiseTo16Bits(test_signals::MakeHarmonicVowel(fs, seconds, 120.0, 160.0));
}

// Despite its name this does not stop the test: ADD_FAILURE records a failure and execution goes
// on, because the fatal ASSERT macros cannot be used in a function that returns a value. After a
// failed analysis the caller gets a default Features, so code that indexes into the result needs
// its own size check first.
Features AnalyseOrDie(const std::vector<double>& x, int fs, Source source,
                      const AnalysisSettings& settings = {}) {
  trivox::Result<Features> features = trivox::Analyze(x, fs, settings, source);
  if (!features.ok()) ADD_FAILURE() << features.error().message;
  return features.ok() ? std::move(features.value()) : Features();
}

// One refusal: its code and a piece of its message that names the problem.
void ExpectError(const trivox::Status& status, ErrorCode code, const std::string& fragment,
                 const std::string& where) {
  // This has to be fatal because the lines below read status.error(), which is meaningful only for
  // a refusal. The return leaves just this helper, so a loop in the caller still goes on to its
  // next case.
  ASSERT_FALSE(status.ok()) << where;
  EXPECT_EQ(status.error().code, code) << where << ": " << status.error().message;
  EXPECT_NE(status.error().message.find(fragment), std::string::npos)
      << where << ": " << status.error().message;
  // Messages must stay on one line, whatever value was formatted into them.
  EXPECT_EQ(status.error().message.find('\n'), std::string::npos) << where;
}

// ------------------------------------------------------------------ frame grid

TEST(FrameGrid, FrameCountAndOutputLength) {
  // The frame period is 5 ms, so at 16000 Hz a frame spans 80 samples. 79 samples hold only the
  // frame at time 0, and 80 reach a second one. Going back, two frames give 1 * 80 + 1 = 81
  // samples: the last frame contributes its single instant and not a whole period.
  struct Case {
    int64_t input_length;
    int fs;
    int64_t frame_count;
    int64_t output_length;
  };
  // The expected values pin the double arithmetic, not the exact quotient. 16080 / 80 is exactly
  // 201, which would make 202 frames, yet the table demands 201. Rewriting the formulas in
  // integers would change these rows, and with them the length of the output.
  const Case cases[] = {
      {1, 16000, 1, 1},
      {79, 16000, 1, 1},
      {80, 16000, 2, 81},
      {16000, 16000, 201, 16001},
      // 1.005 s / 0.005 is 200.99999999999997 in doubles: not 202 frames.
      {16080, 16000, 201, 16001},
      // 201 * 5.0 / 1000.0 * 16000 is 16079.999999999998: the output is 16080 samples.
      {16081, 16000, 202, 16080},
      {44100, 44100, 201, 44101},
      {4000, 4000, 201, 4001},
      {11025, 11025, 201, 11026},
      // An hour at 48 kHz, and the longest input an int holds at the lowest rate.
      {172800000, 48000, 720001, 172800001},
      {INT32_MAX, 4000, 107374183, 2147483641},
      // Counts beyond an int are not wrapped.
      {int64_t{1} << 40, 4000, 54975581389, 1099511627761},
  };
  for (const Case& c : cases) {
    const int64_t frames = FrameGrid::FrameCount(c.input_length, c.fs);
    EXPECT_EQ(frames, c.frame_count) << c.input_length << " at " << c.fs;
    EXPECT_EQ(FrameGrid::OutputLength(frames, c.fs), c.output_length)
        << c.input_length << " at " << c.fs;
  }
  // The largest int frame count at the highest rate: 2147483646 periods of 960 samples plus one is
  // 2061584300161, so the multiplication has to be carried out in a type wider than 32 bits.
  EXPECT_EQ(FrameGrid::OutputLength(INT32_MAX, 192000), 2061584300161LL);
}

TEST(FrameGrid, AnalysisTimesAreTheGridTimes) {
  const Features f = AnalyseOrDie(Vowel(16000, 0.3), 16000, Source::kExcitation);
  // Fatal, since the loop below indexes time by frame. The 4800 is 0.3 s at 16000 Hz and must be
  // changed together with the line above.
  ASSERT_EQ(f.frame_count(), FrameGrid::FrameCount(4800, 16000));
  // Exact equality of doubles is intended: the analysis has to compute its times by the same
  // expression as FrameTime. Adding up 0.005 frame by frame would drift in the last bits and fail
  // here.
  for (int64_t k = 0; k < f.frame_count(); ++k) EXPECT_EQ(f.time[k], FrameGrid::FrameTime(k)) << k;
  EXPECT_EQ(FrameGrid::FrameTime(200), 1.0);
}

// ------------------------------------------------------------------ settings

TEST(AutoDecimationRatio, KeepsTheEstimatorAtOrAbove4kHz) {
  // The ratio is fs / 4000 rounded down and held within 1 .. 12. For example 44100 / 4000 is
  // 11.025, giving 11, while 192000 / 4000 is 48 and is cut to 12.
  struct Case {
    int fs;
    int ratio;
  };
  const Case cases[] = {{4000, 1},   {7999, 1},   {8000, 2},   {11025, 2},  {16000, 4},  {22050, 5},
                        {44100, 11}, {47999, 11}, {48000, 12}, {96000, 12}, {192000, 12}};
  for (const Case& c : cases) {
    const int ratio = trivox::AutoDecimationRatio(c.fs);
    EXPECT_EQ(ratio, c.ratio) << c.fs;
    EXPECT_GE(static_cast<double>(c.fs) / ratio, 4000.0) << c.fs;
    // Below the cap the ratio must also be the largest one possible: 44100 / 11 is about 4009 Hz,
    // but 44100 / 12 is 3675 Hz. At 12 this does not hold, since 96000 / 13 is still far above
    // 4000 Hz, so capped rates are skipped.
    if (ratio < 12) {
      EXPECT_LT(static_cast<double>(c.fs) / (ratio + 1), 4000.0) << c.fs;
    }
  }
}

TEST(CheckAnalysisSettings, AcceptsItsRangesAndNamesWhatItRefuses) {
  // Each case makes its edit on default settings, so a refusal can be traced to that edit or to
  // fs.
  struct Case {
    const char* name;
    std::function<void(AnalysisSettings&)> edit;
    int fs;
    const char* fragment;  // empty: accepted
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Refused values sit just outside the accepted ones: 39.9 against 40, 801 against 800, 13
  // against 12. The floor of 640 Hz lies inside 40 .. 800 and is refused only because of the
  // default ceiling. The NaN cases matter because comparisons with NaN are false: a check written
  // as "below the minimum or above the maximum" would let NaN through.
  const Case cases[] = {
      {"defaults", [](AnalysisSettings&) {}, 16000, ""},
      {"widest F0 range",
       [](AnalysisSettings& s) { s.f0_floor_hz = 40.0, s.f0_ceiling_hz = 800.0; }, 4000, ""},
      {"auto decimation", [](AnalysisSettings& s) { s.f0_decimation = 0; }, 8000, ""},
      {"decimation 1", [](AnalysisSettings& s) { s.f0_decimation = 1; }, 16000, ""},
      {"bands 1 and 12", [](AnalysisSettings& s) { s.bands_per_octave = 12.0; }, 16000, ""},
      {"threads", [](AnalysisSettings& s) { s.threads = 8; }, 16000, ""},
      {"rate too low", [](AnalysisSettings&) {}, 3999, "sampling rate 3999 Hz"},
      {"rate too high", [](AnalysisSettings&) {}, 192001, "sampling rate 192001 Hz"},
      {"floor too low", [](AnalysisSettings& s) { s.f0_floor_hz = 39.9; }, 16000,
       "F0 floor 39.9 Hz"},
      {"floor at the ceiling", [](AnalysisSettings& s) { s.f0_floor_hz = 640.0; }, 16000,
       "F0 floor 640 Hz"},
      {"floor NaN", [nan](AnalysisSettings& s) { s.f0_floor_hz = nan; }, 16000, "F0 floor nan"},
      {"ceiling too high", [](AnalysisSettings& s) { s.f0_ceiling_hz = 801.0; }, 16000,
       "F0 ceiling 801 Hz"},
      {"ceiling infinite",
       [](AnalysisSettings& s) { s.f0_ceiling_hz = std::numeric_limits<double>::infinity(); },
       16000, "F0 ceiling inf"},
      {"bands 0.5", [](AnalysisSettings& s) { s.bands_per_octave = 0.5; }, 16000,
       "bands per octave 0.5"},
      {"bands NaN", [nan](AnalysisSettings& s) { s.bands_per_octave = nan; }, 16000,
       "bands per octave nan"},
      {"decimation 13", [](AnalysisSettings& s) { s.f0_decimation = 13; }, 16000,
       "decimation ratio 13"},
      {"decimation -1", [](AnalysisSettings& s) { s.f0_decimation = -1; }, 16000,
       "decimation ratio -1"},
      {"threads -1", [](AnalysisSettings& s) { s.threads = -1; }, 16000, "thread count -1"},
  };
  for (const Case& c : cases) {
    // Constructed inside the loop so that no edit carries over into the next case.
    AnalysisSettings settings;
    c.edit(settings);
    const trivox::Status status = trivox::CheckAnalysisSettings(settings, c.fs);
    if (std::string(c.fragment).empty())
      EXPECT_TRUE(status.ok()) << c.name << ": " << status.error().message;
    else
      ExpectError(status, ErrorCode::kInvalidArgument, c.fragment, c.name);
  }
}

// ------------------------------------------------------------------ Analyze

TEST(Analyze, RefusesWhatItCannotAnalyse) {
  // 1600 samples, so the fault positions written below, up to 1500, are inside the vector. The
  // copies are separate, which gives each input its own faults.
  const std::vector<double> vowel = Vowel(16000, 0.1);
  std::vector<double> with_nan = vowel;
  with_nan[700] = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> with_inf = vowel;
  with_inf[3] = -std::numeric_limits<double>::infinity();
  // Finite but far beyond full scale: the analysis's powers would overflow.
  std::vector<double> with_huge = vowel;
  // Squaring this gives a number near 1e551, far beyond the double range of about 1.8e308. Testing
  // samples with isfinite alone would therefore not be enough.
  with_huge[42] = 2.7e275;
  // Deep in the input, with a later fault: the first one is named.
  std::vector<double> with_late_faults = vowel;
  // The two faults are of different kinds, the magnitude first and the NaN later. The report must
  // go by position, so checking all samples for NaN before looking at magnitudes would name sample
  // 1500 and fail.
  with_late_faults[1234] = -1.5e6;
  with_late_faults[1500] = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> long_vowel = Vowel(16000, 1.0);
  // The reverse order of kinds, further into a 16000 sample input: the infinity at 9001 has to win
  // over the excessive value at 15000.
  long_vowel[9001] = std::numeric_limits<double>::infinity();
  long_vowel[15000] = 3e7;
  AnalysisSettings bad_floor;
  bad_floor.f0_floor_hz = 10.0;
  // Long enough for the check's blocks to go out in several ranges, on
  // eight threads: a fault in a later range may be found first, and the
  // earlier one must still be named.
  AnalysisSettings eight_threads;
  eight_threads.threads = 8;
  std::vector<double> long_silence(400000, 0.0);
  // This must be set before the copy below is taken. long_early_fault then holds both faults, at
  // 200000 and at 300001, while long_silence keeps only the later one.
  long_silence[300001] = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> long_early_fault = long_silence;
  long_early_fault[200000] = 2e6;
  struct Case {
    const char* name;
    std::vector<double> x;
    int fs;
    AnalysisSettings settings;
    Source source;
    ErrorCode code;
    const char* fragment;
  };
  // The cases also fix which error code applies: kInvalidInput for something wrong with the
  // samples, including too few of them, and kInvalidArgument for a bad rate, setting or source.
  // The inputs of 79 samples make one frame, one short of the two that the aperiodicity source
  // needs.
  const Case cases[] = {
      {"no samples", {}, 16000, {}, Source::kExcitation, ErrorCode::kInvalidInput, "no samples"},
      {"NaN sample",
       with_nan,
       16000,
       {},
       Source::kBoth,
       ErrorCode::kInvalidInput,
       "sample 700 is not a finite number"},
      {"infinite sample",
       with_inf,
       16000,
       {},
       Source::kExcitation,
       ErrorCode::kInvalidInput,
       "sample 3 is not a finite number"},
      {"huge sample",
       with_huge,
       16000,
       {},
       Source::kBoth,
       ErrorCode::kInvalidInput,
       "sample 42 is 2.7e+275, beyond +-1e+06"},
      {"later faults",
       with_late_faults,
       16000,
       {},
       Source::kExcitation,
       ErrorCode::kInvalidInput,
       "sample 1234 is -1.5e+06, beyond +-1e+06"},
      {"faults in later blocks",
       long_vowel,
       16000,
       {},
       Source::kExcitation,
       ErrorCode::kInvalidInput,
       "sample 9001 is not a finite number"},
      {"fault in a later range",
       long_silence,
       16000,
       eight_threads,
       Source::kExcitation,
       ErrorCode::kInvalidInput,
       "sample 300001 is not a finite number"},
      {"faults in two ranges",
       long_early_fault,
       16000,
       eight_threads,
       Source::kBoth,
       ErrorCode::kInvalidInput,
       "sample 200000 is 2e+06, beyond +-1e+06"},
      {"rate too low",
       vowel,
       3999,
       {},
       Source::kExcitation,
       ErrorCode::kInvalidArgument,
       "sampling rate 3999 Hz is outside 4000 .. 192000 Hz"},
      {"rate zero",
       vowel,
       0,
       {},
       Source::kExcitation,
       ErrorCode::kInvalidArgument,
       "sampling rate 0 Hz"},
      {"bad setting", vowel, 16000, bad_floor, Source::kExcitation, ErrorCode::kInvalidArgument,
       "F0 floor 10 Hz"},
      {"one frame, aperiodicity",
       std::vector<double>(79, 0.1),
       16000,
       {},
       Source::kAperiodicity,
       ErrorCode::kInvalidInput,
       "too short for the aperiodicity source"},
      {"one frame, both",
       std::vector<double>(79, 0.1),
       16000,
       {},
       Source::kBoth,
       ErrorCode::kInvalidInput,
       "too short for the aperiodicity source (2 frames of 5 ms needed); the other source alone "
       "takes it"},
      {"unknown source",
       vowel,
       16000,
       {},
       static_cast<Source>(7),
       ErrorCode::kInvalidArgument,
       "unknown source"},
  };
  for (const Case& c : cases) {
    // The observer receives the stage reports, so a flag still false after the call shows that the
    // refusal came before a stage was reported. It is reset for each case.
    bool observed = false;
    const trivox::Result<Features> r = trivox::Analyze(
        c.x, c.fs, c.settings, c.source, [&](std::string_view, int64_t) { observed = true; });
    ExpectError(r.status(), c.code, c.fragment, c.name);
    EXPECT_FALSE(observed) << c.name << ": refused after work";
  }
  // One frame is enough for the excitation source.
  EXPECT_TRUE(trivox::Analyze(std::vector<double>(79, 0.1), 16000, {}, Source::kExcitation).ok());
}

// The largest accepted magnitude keeps every feature finite: a vowel whose
// peak sits at the bound, both sources, both roads.
TEST(Analyze, SamplesAtTheMagnitudeBoundGiveFiniteFeaturesAndOutput) {
  constexpr double BOUND = 1e6;
  std::vector<double> x = Vowel(16000, 0.2);
  double peak = 0.0;
  for (double v : x) peak = std::max(peak, std::fabs(v));
  // Scales the loudest sample to the bound and keeps the waveform's shape: a peak of 0.5 gives a
  // factor of 2e6. The peak must not be zero, which holds for a vowel.
  for (double& v : x) v *= BOUND / peak;
  // Both sources are requested because the loop below synthesises along both roads from this one
  // analysis.
  Features f = AnalyseOrDie(x, 16000, Source::kBoth);
  // The streamed part of a gtest assertion is evaluated only on failure, so error() is not read
  // when the features are valid. The same pattern is used with error() throughout these tests.
  EXPECT_TRUE(trivox::ValidateFeatures(f).ok()) << trivox::ValidateFeatures(f).error().message;
  for (trivox::Road road : {trivox::Road::kExcitation, trivox::Road::kAperiodicity}) {
    const trivox::Result<std::vector<double>> y = trivox::Synthesize(f, road);
    ASSERT_TRUE(y.ok()) << trivox::RoadName(road);
    for (double v : y.value()) ASSERT_TRUE(std::isfinite(v)) << trivox::RoadName(road);
  }
}

TEST(Analyze, ReportsEveryStageInOrderAndFillsWhatWasAskedFor) {
  // The labels are the complete expected sequence. The first three stages are common to the
  // sources, and kBoth appends the excitation stage before the aperiodicity stage, so swapping
  // these two would fail even if the rows were unchanged.
  struct Case {
    Source source;
    std::vector<std::string> labels;
    bool excitation, aperiodicity;
  };
  const Case cases[] = {
      {Source::kExcitation, {"TUNO", "Brelko", "Vantel", "OSMIRA"}, true, false},
      {Source::kAperiodicity, {"TUNO", "Brelko", "Vantel", "FENDRA_AP"}, false, true},
      {Source::kBoth, {"TUNO", "Brelko", "Vantel", "OSMIRA", "FENDRA_AP"}, true, true},
  };
  const std::vector<double> x = Vowel(22050, 0.2);
  for (const Case& c : cases) {
    std::vector<std::string> labels;
    trivox::Result<Features> r =
        trivox::Analyze(x, 22050, {}, c.source, [&](std::string_view label, int64_t ms) {
          labels.emplace_back(label);
          EXPECT_GE(ms, 0);
        });
    // The observer has already filled labels by now. The check is fatal because value() is read
    // next.
    ASSERT_TRUE(r.ok()) << r.error().message;
    const Features& f = r.value();
    EXPECT_EQ(labels, c.labels);
    const int64_t frames = FrameGrid::FrameCount(static_cast<int64_t>(x.size()), 22050);
    EXPECT_EQ(f.sample_rate, 22050);
    EXPECT_EQ(f.fft_size, 1024);
    EXPECT_EQ(f.frame_period_ms, 5.0);
    EXPECT_EQ(f.frame_count(), frames);
    EXPECT_EQ(static_cast<int64_t>(f.time.size()), frames);
    EXPECT_EQ(f.spectrogram.rows(), frames);
    // A spectrogram row holds the bins from zero up to half the FFT size, 1024 / 2 + 1 = 513,
    // whereas an excitation row below holds fft_size + 1 = 1025 values.
    EXPECT_EQ(f.spectrogram.columns(), 513);
    EXPECT_EQ(f.has_excitation(), c.excitation);
    EXPECT_EQ(f.has_aperiodicity(), c.aperiodicity);
    // A source that was not asked for leaves a matrix without columns and an empty
    // excitation_half. The has_ queries above must agree with that.
    EXPECT_EQ(f.excitation.columns(), c.excitation ? 1025 : 0);
    EXPECT_EQ(f.aperiodicity.columns(), c.aperiodicity ? 513 : 0);
    EXPECT_EQ(static_cast<int64_t>(f.excitation_half.size()), c.excitation ? frames : 0);
    // The envelope drew from the noise stream; the state after it is kept.
    EXPECT_NE(f.noise_state, trivox::NoiseState{});
    int voiced = 0;
    // An F0 of 0 marks an unvoiced frame, so counting the positive values counts the voiced ones.
    // More than half is required, which would fail if the estimator returned an all-zero contour
    // of the right length.
    for (double v : f.f0) voiced += v > 0.0 ? 1 : 0;
    EXPECT_GT(voiced, frames / 2);
  }
}

TEST(Analyze, AutoDecimationIsResolvedAndKept) {
  AnalysisSettings settings;
  settings.f0_decimation = AnalysisSettings::kAutoDecimation;
  const Features f = AnalyseOrDie(Vowel(16000, 0.2), 16000, Source::kExcitation, settings);
  // 16000 / 4000 gives 4. The resolved ratio is stored apart from the setting, so the settings
  // kept in the features still say "automatic" and can be used again at another sampling rate.
  EXPECT_EQ(f.f0_decimation_used, 4);
  EXPECT_EQ(f.settings.f0_decimation, AnalysisSettings::kAutoDecimation);
  const Features plain = AnalyseOrDie(Vowel(16000, 0.2), 16000, Source::kExcitation);
  // The default setting is not the automatic one: with the same input it uses 12.
  EXPECT_EQ(plain.f0_decimation_used, 12);
}

// Every setting the check accepts must run cleanly, down to inputs too short
// to decimate; the sanitizer build watches the estimator at each corner.
TEST(Analyze, RunsAtEveryAcceptedDecimationAndAtTheSettingsCorners) {
  struct Input {
    const char* name;
    std::vector<double> x;
    int fs;
  };
  // One and nine samples are fewer than the larger ratios, so decimating them by 12 leaves next to
  // nothing. The 4 kHz vowel covers the lowest accepted rate, where the automatic choice is 1 but
  // an explicit ratio of up to 12 is still accepted.
  const Input inputs[] = {{"one sample", {0.3}, 16000},
                          {"nine samples", std::vector<double>(9, 0.2), 16000},
                          {"vowel at 16 kHz", Vowel(16000, 0.2), 16000},
                          {"vowel at 4 kHz", Vowel(4000, 0.3), 4000}};
  for (const Input& in : inputs) {
    // Ratio 0 is the automatic choice; 1 to 12 are the explicit ones.
    for (int ratio = 0; ratio <= 12; ++ratio) {
      AnalysisSettings settings;
      settings.f0_decimation = ratio;
      const trivox::Result<Features> r =
          trivox::Analyze(in.x, in.fs, settings, Source::kExcitation);
      ASSERT_TRUE(r.ok()) << in.name << ", ratio " << ratio << ": " << r.error().message;
      // A contour value is either exactly 0, for unvoiced, or inside the allowed range. NaN fails
      // both halves of the condition, so it is caught as well.
      for (double f0 : r.value().f0)
        ASSERT_TRUE(f0 == 0.0 || (f0 >= 40.0 && f0 <= trivox::kHighestF0Hz))
            << in.name << ", ratio " << ratio << ": " << f0;
    }
  }
  struct Corner {
    double floor, ceiling, bands;
    int fs;
  };
  // The corners stretch the number of bands both ways. 40 to 800 Hz is about 4.3 octaves, which is
  // around 52 bands at 12 per octave and about 4 at one per octave. 799 to 800 Hz and 40 to 41 Hz
  // span only a few hundredths of a band, so the estimator must cope with a range narrower than
  // its band spacing.
  const Corner corners[] = {{40.0, 800.0, 12.0, 4000},
                            {40.0, 800.0, 1.0, 192000},
                            {799.0, 800.0, 12.0, 44100},
                            {40.0, 41.0, 1.0, 8000}};
  for (const Corner& c : corners) {
    AnalysisSettings settings;
    settings.f0_floor_hz = c.floor;
    settings.f0_ceiling_hz = c.ceiling;
    settings.bands_per_octave = c.bands;
    settings.f0_decimation = AnalysisSettings::kAutoDecimation;
    const trivox::Result<Features> r =
        trivox::Analyze(test_signals::MakeSpeechLike(c.fs, 0.2), c.fs, settings, Source::kBoth);
    ASSERT_TRUE(r.ok()) << c.floor << ".." << c.ceiling << " at " << c.fs << ": "
                        << r.error().message;
    EXPECT_TRUE(trivox::ValidateFeatures(r.value()).ok()) << c.floor << " at " << c.fs;
  }
}

// An allocation the process cannot have comes back as kOutOfMemory, in a child
// whose address space is capped a little above what it already uses.
TEST(Analyze, ExhaustedMemoryIsReturnedAsAnError) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit allows";
#else
  const std::vector<double> x(10000000, 0.0);  // 625 s at 16 kHz: 0.5 GB of envelope rows
  // The limit is set in a child process because lowering it here would also starve the tests that
  // run afterwards. The input is allocated before the fork, so it already counts towards the
  // child's usage when the cap is worked out.
  const pid_t pid = fork();
  // The child has to leave through _exit on each path. Returning would let a second copy of the
  // test program carry on with the remaining tests, and a plain exit would run the exit handlers
  // and flush inherited stdio buffers a second time.
  if (pid == 0) {
    long pages = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
      // The first field of statm is the total virtual size in pages, which is the quantity
      // RLIMIT_AS restricts. Zero stands for "could not be read" and is turned into exit code 2
      // below.
      if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
      std::fclose(statm);
    }
    // Present size plus 256 MiB. The envelope alone needs about 125001 rows of 513 doubles, some
    // 513 MB, so its allocation cannot fit, while the smaller stages have room to start.
    const rlim_t cap = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (rlim_t{256} << 20);
    const rlimit limit = {cap, cap};
    // Exit code 2 means that the limit could not be set up, as distinct from 1, which means that
    // the analysis gave the wrong result.
    if (pages == 0 || setrlimit(RLIMIT_AS, &limit) != 0) _exit(2);
    const trivox::Result<Features> r = trivox::Analyze(x, 16000, {}, Source::kExcitation);
    _exit(!r.ok() && r.error().code == ErrorCode::kOutOfMemory &&
                  r.error().message == "not enough memory for the analysis"
              ? 0
              : 1);
  }
  // fork returns -1 on failure. Passing that to waitpid would wait for any child, so the test
  // stops here.
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // An allocation failure that escaped as an exception would end the child through std::terminate,
  // which raises a signal instead of giving an exit code. WEXITSTATUS has a meaning only once this
  // holds.
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

// ------------------------------------------------------------------ modification

TEST(FactorRanges, FollowTheSamplingRate) {
  // The largest pitch factor is half the sampling rate divided by 960, and the smallest stretch is
  // 2 divided by the FFT size of that rate. At 44100 Hz this gives 22050 / 960 = 22.96875, exact
  // in binary and so used as it stands, and 2 / 2048.
  struct Case {
    int fs;
    double pitch_max;
    double stretch_min;
  };
  // 2000 / 960 and 8000 / 960 round up; the range ends one step below them.
  const Case cases[] = {{4000, std::nextafter(4000.0 / 2 / 960, 0.0), 2.0 / 256},
                        {16000, std::nextafter(8000.0 / 960, 0.0), 2.0 / 1024},
                        {44100, 22.96875, 2.0 / 2048},
                        {192000, 100.0, 2.0 / 8192}};
  for (const Case& c : cases) {
    const trivox::FactorRange pitch = trivox::PitchScaleRange(c.fs);
    EXPECT_EQ(pitch.min, 0.0) << c.fs;
    EXPECT_EQ(pitch.max, c.pitch_max) << c.fs;
    const trivox::FactorRange stretch = trivox::FormantStretchRange(c.fs);
    EXPECT_EQ(stretch.min, c.stretch_min) << c.fs;
    // The largest stretch keeps the stretched Nyquist frequency, stretch / 2 * fs, finite.
    EXPECT_TRUE(std::isfinite(stretch.max / 2 * c.fs)) << c.fs;
    // Together with the line above this makes the limit tight: the maximum still gives a finite
    // frequency, and the very next double overflows to infinity.
    EXPECT_FALSE(std::isfinite(std::nextafter(stretch.max, INFINITY) / 2 * c.fs)) << c.fs;
  }
  // An invalid rate gives a range whose minimum exceeds its maximum, so no factor can lie inside
  // it and callers need no separate error path.
  const trivox::FactorRange none = trivox::PitchScaleRange(0);
  EXPECT_GT(none.min, none.max);
}

TEST(Modification, RefusesFactorsOutsideTheirRanges) {
  const Features analysed = AnalyseOrDie(Vowel(16000, 0.1), 16000, Source::kExcitation);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    bool pitch;  // ScalePitch, else StretchFormants
    double factor;
    std::function<void(Features&)> edit;
    ErrorCode code;
    const char* fragment;
  };
  const auto none = [](Features&) {};
  // 8.34 is just above 8000 / 960 = 8.33333, and 0.0019 just below 2 / 1024 = 0.00195312. The last
  // case relabels features made at 16000 Hz as 44100 Hz: their rows have 513 bins, but the new
  // rate has an FFT size of 2048 and needs 1025, so the fault lies in the features and not in the
  // factor.
  const Case cases[] = {
      {"negative scale", true, -0.5, none, ErrorCode::kInvalidArgument,
       "F0 scale -0.5 is outside 0 .. 8.33333 at 16000 Hz"},
      {"NaN scale", true, nan, none, ErrorCode::kInvalidArgument, "F0 scale nan"},
      {"scale past half the rate", true, 8.34, none, ErrorCode::kInvalidArgument,
       "F0 scale 8.34 is outside 0 .. 8.33333"},
      {"scale without a rate", true, 2.0, [](Features& f) { f.sample_rate = 0; },
       ErrorCode::kInvalidArgument, "sampling rate 0 Hz"},
      {"stretch too small", false, 0.0019, none, ErrorCode::kInvalidArgument,
       "formant stretch 0.0019 is outside 0.00195312 .. "},
      {"stretch zero", false, 0.0, none, ErrorCode::kInvalidArgument, "formant stretch 0 "},
      {"stretch NaN", false, nan, none, ErrorCode::kInvalidArgument, "formant stretch nan"},
      {"stretch too large", false, 1e305, none, ErrorCode::kInvalidArgument,
       "formant stretch 1e+305 is outside"},
      {"rows of another rate", false, 1.2, [](Features& f) { f.sample_rate = 44100; },
       ErrorCode::kInvalidInput, "spectrogram rows do not match 44100 Hz"},
  };
  for (const Case& c : cases) {
    Features f = analysed;
    c.edit(f);
    // Taken after the edit, so that the comparisons below see only what the refused call did. A
    // refusal must leave the contour and the spectrogram untouched.
    const Features before = f;
    const trivox::Status status =
        c.pitch ? trivox::ScalePitch(f, c.factor) : trivox::StretchFormants(f, c.factor);
    ExpectError(status, c.code, c.fragment, c.name);
    EXPECT_EQ(f.f0, before.f0) << c.name;
    EXPECT_TRUE(f.spectrogram == before.spectrogram) << c.name;
  }
}

TEST(Modification, ExactFactorOneChangesNothingAndOthersApply) {
  const Features analysed = AnalyseOrDie(Vowel(16000, 0.2), 16000, Source::kExcitation);
  Features f = analysed;
  ASSERT_TRUE(trivox::ScalePitch(f, 1.0).ok());
  ASSERT_TRUE(trivox::StretchFormants(f, 1.0).ok());
  // Compared for exact equality: a factor of 1 must skip the work altogether, since passing the
  // rows through an interpolation could change their last bits.
  EXPECT_EQ(f.f0, analysed.f0);
  EXPECT_TRUE(f.spectrogram == analysed.spectrogram);

  ASSERT_TRUE(trivox::ScalePitch(f, 2.0).ok());
  // f still equals the analysis here, because the factors of 1 changed nothing. Doubling is exact
  // in binary, so equality can be demanded, and unvoiced frames stay at 0.
  for (size_t i = 0; i < f.f0.size(); ++i) EXPECT_EQ(f.f0[i], analysed.f0[i] * 2.0) << i;
  ASSERT_TRUE(trivox::StretchFormants(f, 1.2).ok());
  EXPECT_FALSE(f.spectrogram == analysed.spectrogram);
  EXPECT_EQ(f.spectrogram.rows(), analysed.spectrogram.rows());
  // Walks the storage as one flat array. Stretched envelope values must stay strictly positive as
  // well as finite; a zero would be just as wrong as a NaN.
  for (int64_t i = 0; i < f.spectrogram.size(); ++i)
    ASSERT_TRUE(std::isfinite(f.spectrogram.data()[i]) && f.spectrogram.data()[i] > 0.0) << i;
}

// ------------------------------------------------------------------ Synthesize

TEST(Synthesize, RefusesFeaturesItCannotUse) {
  // 1600 samples give 1600 / 80 + 1 = 21 frames, which is where the 21 in the expected messages
  // comes from. Changing the duration means changing those texts.
  const Features both = AnalyseOrDie(Vowel(16000, 0.1), 16000, Source::kBoth);
  const Features one_frame = AnalyseOrDie(std::vector<double>(40, 0.1), 16000, Source::kExcitation);
  struct Case {
    const char* name;
    // Points at one of the two analyses above; the loop copies it before editing, so the cases do
    // not affect each other.
    const Features* base;
    std::function<void(Features&)> edit;
    Road road;
    trivox::SynthesisSettings settings;
    ErrorCode code;
    const char* fragment;
  };
  const auto none = [](Features&) {};
  trivox::SynthesisSettings negative_threads;
  negative_threads.threads = -1;
  trivox::SynthesisSettings centred;
  centred.pulse_placement = trivox::PulsePlacement::kCentred;
  // The order of checks matters in the one-frame case: those features were analysed for excitation
  // only and have no aperiodicity rows either, yet the message must name the frame count, with
  // kInvalidInput. Most other cases damage one field of valid features, so the message has to
  // begin from that field. The excitation_half case is run with centred placement, which uses
  // these values to place the pulses.
  const Case cases[] = {
      {"no excitation rows",
       &both,
       [](Features& f) { f.excitation = trivox::Matrix(); },
       Road::kExcitation,
       {},
       ErrorCode::kInvalidArgument,
       "no excitation rows"},
      {"no aperiodicity rows",
       &both,
       [](Features& f) { f.aperiodicity = trivox::Matrix(); },
       Road::kAperiodicity,
       {},
       ErrorCode::kInvalidArgument,
       "no aperiodicity rows"},
      {"aperiodicity road, one frame",
       &one_frame,
       none,
       Road::kAperiodicity,
       {},
       ErrorCode::kInvalidInput,
       "at least 2 frames"},
      {"narrow excitation rows",
       &both,
       [](Features& f) { f.excitation = trivox::Matrix(f.frame_count(), 1024); },
       Road::kExcitation,
       {},
       ErrorCode::kInvalidArgument,
       "excitation: 1024 columns; fft_size 1024 needs 1025"},
      {"missing aperiodicity row",
       &both,
       [](Features& f) { f.aperiodicity = trivox::Matrix(f.frame_count() - 1, 513); },
       Road::kAperiodicity,
       {},
       ErrorCode::kInvalidArgument,
       "aperiodicity: 20 rows; f0 has 21"},
      {"short spectrogram",
       &both,
       [](Features& f) { f.spectrogram = trivox::Matrix(f.frame_count(), 512); },
       Road::kExcitation,
       {},
       ErrorCode::kInvalidArgument,
       "spectrogram: 512 columns"},
      {"time and f0 disagree",
       &both,
       [](Features& f) { f.time.pop_back(); },
       Road::kExcitation,
       {},
       ErrorCode::kInvalidArgument,
       "time: 20 values; f0 has 21 frames"},
      {"no sample rate",
       &both,
       [](Features& f) { f.sample_rate = 0; },
       Road::kExcitation,
       {},
       ErrorCode::kInvalidArgument,
       "sample_rate: 0 Hz is outside"},
      {"fft size of another rate",
       &both,
       [](Features& f) { f.fft_size = 2048; },
       Road::kAperiodicity,
       {},
       ErrorCode::kInvalidArgument,
       "fft_size: 2048"},
      {"another frame period",
       &both,
       [](Features& f) { f.frame_period_ms = 10.0; },
       Road::kExcitation,
       {},
       ErrorCode::kInvalidArgument,
       "frame_period_ms: 10"},
      {"negative F0",
       &both,
       [](Features& f) { f.f0[3] = -100.0; },
       Road::kExcitation,
       {},
       ErrorCode::kInvalidArgument,
       "f0: frame 3 is negative"},
      {"NaN in the spectrogram",
       &both,
       [](Features& f) { f.spectrogram.row(2)[7] = std::numeric_limits<double>::quiet_NaN(); },
       Road::kAperiodicity,
       {},
       ErrorCode::kInvalidArgument,
       "spectrogram: row 2 bin 7"},
      {"unknown road",
       &both,
       none,
       static_cast<Road>(5),
       {},
       ErrorCode::kInvalidArgument,
       "unknown road 5"},
      {"negative threads", &both, none, Road::kExcitation, negative_threads,
       ErrorCode::kInvalidArgument, "thread count -1"},
      {"centred placement, a half beyond the segment", &both,
       [](Features& f) { f.excitation_half[1] = 600; }, Road::kExcitation, centred,
       ErrorCode::kInvalidArgument, "excitation_half: frame 1 is 600"},
  };
  for (const Case& c : cases) {
    Features f = *c.base;
    c.edit(f);
    bool observed = false;
    const trivox::Result<std::vector<double>> y = trivox::Synthesize(
        f, c.road, c.settings, [&](std::string_view, int64_t) { observed = true; });
    ExpectError(y.status(), c.code, c.fragment, c.name);
    EXPECT_FALSE(observed) << c.name;
  }
  // One frame is enough for the excitation road.
  const trivox::Result<std::vector<double>> y = trivox::Synthesize(one_frame, Road::kExcitation);
  ASSERT_TRUE(y.ok()) << y.error().message;
  // A single frame gives a single sample, in agreement with FrameGrid::OutputLength(1, fs) = 1.
  EXPECT_EQ(y.value().size(), 1u);
}

// The bytes of y written as the positional program writes its output.
std::string WavBytes(const std::vector<double>& y, int fs) {
  const std::string path = test_signals::TempPath("face_bytes.wav");
  FILE* file = std::fopen(path.c_str(), "wb");
  // A failure is reported as an empty string. That cannot pass for a match, because the caller has
  // already asserted that the expected bytes have their full, nonzero length.
  if (file == nullptr || !WriteWav(y.data(), static_cast<int>(y.size()), fs, file)) return "";
  const std::string bytes = test_signals::ReadFile(path);
  std::remove(path.c_str());
  return bytes;
}

TEST(Synthesize, AnalysisThenSynthesisIsThePositionalOutput) {
  int fs = 0;
  const std::vector<double> x = test_signals::ReadWavFile(test_signals::ExampleSpeechPath(), &fs);
  ASSERT_FALSE(x.empty());
  struct Case {
    Road road;
    double f0_scale, stretch;
    std::vector<std::string> arguments;  // after the paths
  };
  // The factors appear twice, as numbers for the library and as text for the program, and the two
  // must be kept equal. The aperiodicity cases carry a third argument of "1", which selects that
  // road; without it the program takes the excitation road, and with no arguments both factors are
  // 1.
  const Case cases[] = {
      {Road::kExcitation, 1.0, 1.0, {}},
      {Road::kExcitation, 1.5, 1.2, {"1.5", "1.2"}},
      {Road::kAperiodicity, 0.8, 0.9, {"0.8", "0.9", "1"}},
      {Road::kAperiodicity, 1.3, 1.1, {"1.3", "1.1", "1"}},
  };
  const std::string output = test_signals::TempPath("face_positional.wav");
  for (const Case& c : cases) {
    const std::string where = std::string(trivox::RoadName(c.road)) + " " +
                              std::to_string(c.f0_scale) + " " + std::to_string(c.stretch);
    Features f = AnalyseOrDie(x, fs, trivox::SourceOfRoad(c.road));
    ASSERT_TRUE(trivox::ScalePitch(f, c.f0_scale).ok()) << where;
    ASSERT_TRUE(trivox::StretchFormants(f, c.stretch).ok()) << where;
    std::vector<std::string> labels;
    const trivox::Result<std::vector<double>> y = trivox::Synthesize(
        f, c.road, {}, [&](std::string_view l, int64_t) { labels.emplace_back(l); });
    ASSERT_TRUE(y.ok()) << y.error().message;
    EXPECT_EQ(labels, std::vector<std::string>{"VOKRA"});

    // The input and output paths come first, then the optional factors and the road. The program
    // overwrites the same output file in each round, so it has to be read before the next case
    // starts.
    std::vector<std::string> arguments = {test_signals::ExampleSpeechPath(), output};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    ASSERT_EQ(test_signals::RunTrivox(arguments).exit_status, 0) << where;
    const std::string expected = test_signals::ReadFile(output);
    // A 44 byte header and two bytes for each of 46481 samples, 93006 in total. This depends on
    // the example recording and also rules out two empty strings comparing equal below.
    ASSERT_EQ(expected.size(), 44u + 2 * 46481u) << where;
    // Compared inside EXPECT_TRUE so that a mismatch does not print some 93000 bytes of binary
    // data.
    EXPECT_TRUE(WavBytes(y.value(), fs) == expected) << where;
  }
  std::remove(output.c_str());
}

TEST(Synthesize, TheAperiodicityRoadContinuesTheAnalysisNoiseStream) {
  const Features f = AnalyseOrDie(Vowel(16000, 0.3), 16000, Source::kAperiodicity);
  const trivox::Result<std::vector<double>> first = trivox::Synthesize(f, Road::kAperiodicity);
  const trivox::Result<std::vector<double>> again = trivox::Synthesize(f, Road::kAperiodicity);
  ASSERT_TRUE(first.ok() && again.ok());
  EXPECT_EQ(first.value(), again.value());  // nothing is left behind by a synthesis
  Features restarted = f;
  // Puts the stream back to its starting state, which differs from the state the envelope stage
  // leaves behind. The output must change; if the synthesis ignored the stored state and began its
  // own stream, both outputs would be equal and the last check would fail.
  restarted.noise_state = trivox::NoiseState{};
  const trivox::Result<std::vector<double>> other =
      trivox::Synthesize(restarted, Road::kAperiodicity);
  ASSERT_TRUE(other.ok());
  EXPECT_NE(other.value(), first.value());
}

TEST(Resynthesize, EqualsTheStagesInTurnOnEveryRoadAndSplit) {
  // 5.5 s of a vowel glide at 16 kHz and 3 s at 44.1 kHz: several blocks of
  // 512 frames each, the last one partial; factors and placements that change
  // which frames each pulse reads; one and several threads.
  struct Case {
    int fs;
    double seconds;
    Road road;
    double f0_scale, stretch;
    trivox::PulsePlacement placement;
    int threads;
  };
  // 5.5 s make 1101 frames, which is 512 + 512 + 77, and 3 s make 601 frames, which is 512 + 89. A
  // pulse close to a block boundary may need frames from both sides, so errors at the seams would
  // show up here.
  const Case cases[] = {
      {16000, 5.5, Road::kExcitation, 1.0, 1.0, trivox::PulsePlacement::kClassic, 1},
      {16000, 5.5, Road::kExcitation, 1.7, 0.8, trivox::PulsePlacement::kCentred, 4},
      {16000, 5.5, Road::kAperiodicity, 0.6, 1.2, trivox::PulsePlacement::kClassic, 4},
      {44100, 3.0, Road::kAperiodicity, 1.0, 1.0, trivox::PulsePlacement::kClassic, 4},
      {44100, 3.0, Road::kExcitation, 2.0, 1.0, trivox::PulsePlacement::kCentred, 4},
  };
  for (const Case& c : cases) {
    const std::string where = std::string(trivox::RoadName(c.road)) + " at " +
                              std::to_string(c.fs) + ", " + std::to_string(c.f0_scale) + " " +
                              std::to_string(c.stretch);
    const std::vector<double> x = Vowel(c.fs, c.seconds);
    AnalysisSettings analysis;
    analysis.threads = c.threads;
    trivox::SynthesisSettings synthesis;
    synthesis.pulse_placement = c.placement;
    synthesis.threads = c.threads;
    Features f = AnalyseOrDie(x, c.fs, trivox::SourceOfRoad(c.road), analysis);
    ASSERT_TRUE(trivox::ScalePitch(f, c.f0_scale).ok()) << where;
    ASSERT_TRUE(trivox::StretchFormants(f, c.stretch).ok()) << where;
    // The reference run holds the complete features in memory between the stages; the call below
    // has to reach the same samples in one go, with identical settings.
    const trivox::Result<std::vector<double>> staged = trivox::Synthesize(f, c.road, synthesis);
    ASSERT_TRUE(staged.ok()) << staged.error().message;
    std::vector<std::string> labels;
    const trivox::Result<std::vector<double>> streamed =
        trivox::Resynthesize(x, c.fs, analysis, c.road, c.f0_scale, c.stretch, synthesis,
                             [&](std::string_view l, int64_t) { labels.emplace_back(l); });
    ASSERT_TRUE(streamed.ok()) << streamed.error().message;
    // Exact equality of the doubles, with no tolerance: neither the split into blocks nor the
    // thread count may alter the order of the arithmetic or the noise draws.
    EXPECT_TRUE(streamed.value() == staged.value()) << where;
    const char* source_label = c.road == Road::kExcitation ? "OSMIRA" : "FENDRA_AP";
    // Although the work is done block by block, each stage is reported once, and in the same order
    // as in a staged run.
    EXPECT_EQ(labels, (std::vector<std::string>{"TUNO", "Brelko", "Vantel", source_label, "VOKRA"}))
        << where;
  }
}

TEST(Resynthesize, RefusesWhatTheStagesRefuseBeforeAnyWork) {
  const std::vector<double> x = Vowel(16000, 0.3);
  const std::vector<double> nan_input = {0.0, std::nan(""), 0.0};
  trivox::SynthesisSettings negative_threads;
  negative_threads.threads = -1;
  struct Case {
    const char* name;
    const std::vector<double>* samples;
    int fs;
    double f0_scale, stretch;
    trivox::SynthesisSettings synthesis;
    ErrorCode code;
    const char* fragment;
  };
  // In a staged run a bad factor or thread count for the synthesis would surface only after the
  // analysis had finished. Here it has to be refused up front. The scale of 9 exceeds the limit of
  // 8.33333 at 16000 Hz.
  const Case cases[] = {
      {"rate", &x, 1000, 1.0, 1.0, {}, ErrorCode::kInvalidArgument, "sampling rate 1000 Hz"},
      {"NaN sample", &nan_input, 16000, 1.0, 1.0, {}, ErrorCode::kInvalidInput, "sample 1"},
      {"F0 scale", &x, 16000, 9.0, 1.0, {}, ErrorCode::kInvalidArgument, "F0 scale 9"},
      {"stretch", &x, 16000, 1.0, 0.0, {}, ErrorCode::kInvalidArgument, "formant stretch 0"},
      {"threads", &x, 16000, 1.0, 1.0, negative_threads, ErrorCode::kInvalidArgument,
       "thread count -1"},
  };
  for (const Case& c : cases) {
    bool observed = false;
    const trivox::Result<std::vector<double>> y =
        trivox::Resynthesize(*c.samples, c.fs, {}, Road::kExcitation, c.f0_scale, c.stretch,
                             c.synthesis, [&](std::string_view, int64_t) { observed = true; });
    ExpectError(y.status(), c.code, c.fragment, c.name);
    EXPECT_FALSE(observed) << c.name;
  }
}

TEST(AnalyzeF0, IsTheContourOfAnalyzeWithoutRows) {
  const int fs = 16000;
  const std::vector<double> x = Vowel(fs, 1.0);
  const Features whole = AnalyseOrDie(x, fs, Source::kExcitation);
  std::vector<std::string> labels;
  const trivox::Result<Features> contour =
      trivox::AnalyzeF0(x, fs, {}, [&](std::string_view l, int64_t) { labels.emplace_back(l); });
  ASSERT_TRUE(contour.ok()) << contour.error().message;
  // Both the contour and the times must match a full analysis exactly, so the shortened run has to
  // use the same estimator settings and frame grid.
  EXPECT_EQ(contour.value().f0, whole.f0);
  EXPECT_EQ(contour.value().time, whole.time);
  EXPECT_TRUE(contour.value().spectrogram.empty() && !contour.value().has_excitation());
  // Only the first two stages may run; a third label would mean that envelope work was done and
  // thrown away.
  EXPECT_EQ(labels, (std::vector<std::string>{"TUNO", "Brelko"}));
  ExpectError(trivox::AnalyzeF0(std::vector<double>{}, fs, {}).status(), ErrorCode::kInvalidInput,
              "no samples", "empty input");
}

TEST(AnalyzeToSink, HandsOnEveryRowOfAnalyzeInFrameOrder) {
  const int fs = 16000;
  const std::vector<double> x = Vowel(fs, 5.5);
  AnalysisSettings settings;
  settings.threads = 4;
  const Features whole = AnalyseOrDie(x, fs, Source::kBoth, settings);
  // The widths are taken from the full analysis, so the collector can check or copy the rows
  // without knowing the FFT size.
  const int64_t bins = whole.spectrogram.columns();
  test_support::SunkRows got;
  const trivox::Result<Features> streamed =
      trivox::AnalyzeToSink(x, fs, settings, Source::kBoth, [&](const trivox::FrameRows& rows) {
        got.Add(rows, bins, whole.excitation.columns());
        // A default Status means success and tells the analysis to go on with the next rows.
        return trivox::Status();
      });
  ASSERT_TRUE(streamed.ok()) << streamed.error().message;
  // The count reached must equal the number of frames, so rows missing at the end are noticed even
  // if those delivered were right.
  EXPECT_EQ(got.next_frame, whole.frame_count());
  EXPECT_GE(got.blocks, 1);
  const Features& f = streamed.value();
  EXPECT_EQ(f.f0, whole.f0);
  EXPECT_EQ(f.time, whole.time);
  // The noise state has to come out the same as well, or a later synthesis along the aperiodicity
  // road would differ between the two ways of analysing.
  EXPECT_EQ(f.noise_state, whole.noise_state);
  // The rows went to the sink, so the returned features carry the contour and times but no
  // matrices.
  EXPECT_TRUE(f.spectrogram.empty() && f.aperiodicity.empty() && f.excitation.empty());
  // Copies a matrix row after row into one vector, the layout in which the sink's rows were
  // appended, so that the two can be compared directly.
  const auto flat = [](const trivox::Matrix& m) {
    return std::vector<double>(m.data(), m.data() + m.rows() * m.columns());
  };
  EXPECT_TRUE(got.spectrogram == flat(whole.spectrogram));
  EXPECT_TRUE(got.aperiodicity == flat(whole.aperiodicity));
  EXPECT_TRUE(got.excitation == flat(whole.excitation));
  EXPECT_EQ(got.halves, whole.excitation_half);

  // A sink that fails stops the run with its error.
  int calls = 0;
  const trivox::Result<Features> stopped =
      trivox::AnalyzeToSink(x, fs, settings, Source::kExcitation, [&](const trivox::FrameRows&) {
        ++calls;
        return trivox::Status(trivox::Error{ErrorCode::kIoError, "disk full"});
      });
  ExpectError(stopped.status(), ErrorCode::kIoError, "disk full", "failing sink");
  // After the error the sink must not be called again, even though four threads are in use, and
  // its code and text must reach the caller unchanged.
  EXPECT_EQ(calls, 1);
}

// ------------------------------------------------------------------ names

TEST(Roads, NamesSourcesAndTableRows) {
  EXPECT_STREQ(trivox::RoadName(Road::kExcitation), "excitation");
  EXPECT_STREQ(trivox::RoadName(Road::kAperiodicity), "aperiodicity");
  EXPECT_STREQ(trivox::RoadName(static_cast<Road>(9)), "unknown");
  EXPECT_EQ(trivox::SourceOfRoad(Road::kExcitation), Source::kExcitation);
  EXPECT_EQ(trivox::SourceOfRoad(Road::kAperiodicity), Source::kAperiodicity);
  // Every road has exactly one row, in the order of the enumeration.
  const auto table = trivox::detail::RoadTable();
  ASSERT_EQ(table.size(), 2u);
  for (size_t i = 0; i < table.size(); ++i) {
    // A row's index equals the value of its road, so a new road has to be added at the same place
    // in the table and in the enumeration.
    EXPECT_EQ(static_cast<size_t>(table[i].road), i);
    // Compares addresses: the lookup must return the table's own entry and not a copy.
    EXPECT_EQ(trivox::detail::FindRoadRow(table[i].road), &table[i]);
  }
  // The excitation road needs fft_size + 1 values per row, the aperiodicity road fft_size / 2 + 1.
  EXPECT_EQ(table[0].row_width(1024), 1025);
  EXPECT_EQ(table[1].row_width(1024), 513);
}

TEST(Version, IsMajorMinorPatch) {
  int major = -1, minor = -1, patch = -1;
  char rest = 0;
  // The trailing %c catches leftovers: "1.2.3" converts three items, "1.2.3x" four and "1.2" two,
  // so only a result of 3 is a complete match. %d also accepts a minus sign, which is why the
  // signs are checked below.
  EXPECT_EQ(std::sscanf(trivox::Version(), "%d.%d.%d%c", &major, &minor, &patch, &rest), 3)
      << trivox::Version();
  EXPECT_GE(major, 0);
  EXPECT_GE(minor, 0);
  EXPECT_GE(patch, 0);
}

}  // namespace
