// The excitation road's two pulse placements compared on what a listener
// hears: how late the output is, whether a scaled pitch comes out at the
// target, and how close an unmodified resynthesis stays to its input. Each
// output is analysed again with trivox's own F0 stage.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common/fft_workspaces.h"
#include "support/test_signals.h"
#include "trivox/feature_file.h"
#include "trivox/trivox.h"

namespace {

constexpr int FS = 16000;                     // Hz, the synthetic vowels' rate
constexpr double LAG_SEARCH_MS = 20.0;        // lags searched on either side of zero
constexpr double COARSE_LAG_STEP_MS = 1.0;    // first pass of the lag search
constexpr double CENTRED_LAG_BOUND_MS = 1.0;  // |mean lag| of the centred output
constexpr int ALIGNMENT_COUNT = 8;            // starts of the input the lag is averaged over
constexpr double ALIGNMENT_STEP_MS = 1.25;    // spacing of those starts
constexpr double SPECTRUM_WINDOW_MS = 32.0;   // analysis window of the distance
constexpr double SPECTRUM_HOP_MS = 5.0;       // spacing of the compared frames
// Power is averaged over +-250 Hz (more than the harmonic spacing) before the
// log, so the distance follows the envelope and not where each pulse's phase
// puts the harmonics' interference.
constexpr double SMOOTHING_HZ = 250.0;
constexpr double ACTIVE_FRAME_RANGE_DB = 40.0;  // frames compared: within this of the loudest
constexpr double BIN_RANGE_DB = 60.0;           // bins compared: within this of the frame's peak
constexpr double PITCH_TOLERANCE_CENTS = 50.0;
constexpr double PITCH_HIT_SHARE = 0.93;  // share of frames within the tolerance
constexpr int INTERIOR_FRAMES = 10;       // 50 ms inside a voiced stretch

using trivox::PulsePlacement;

// A vowel from a glottal-like source: per period a Rosenberg flow pulse (40 %
// opening, 16 % closing), differentiated for the lip radiation, through the
// default formant cascade. F0 glides linearly from f0_start to f0_end; a slow
// level contour (30 ms onset and release, 3 Hz swell of +-40 %) keeps a steady
// vowel from looking the same one period later. Peak 0.5 on the 16-bit grid.
std::vector<double> MakeGlottalVowel(double seconds, double f0_start, double f0_end) {
  constexpr double OPENING = 0.40, CLOSING = 0.16;  // shares of the period
  constexpr double EDGE_S = 0.03, SWELL_HZ = 3.0, SWELL_DEPTH = 0.4;
  const double pi = test_signals::PI;
  auto flow = [&](double phase) {  // phase in [0, 1)
    if (phase < OPENING) return 0.5 * (1.0 - std::cos(pi * phase / OPENING));
    if (phase < OPENING + CLOSING) return std::cos(0.5 * pi * (phase - OPENING) / CLOSING);
    return 0.0;
  };
  const int n = static_cast<int>(seconds * FS);
  test_signals::FormantCascade cascade(test_signals::DefaultFormants(), FS);
  std::vector<double> y(n);
  double phase = 0.0, previous_flow = 0.0;
  for (int i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / FS;
    const double f0 = f0_start + (f0_end - f0_start) * t / seconds;
    phase += f0 / FS;
    if (phase >= 1.0) phase -= 1.0;
    const double current_flow = flow(phase);
    const double edge = std::min({1.0, t / EDGE_S, (seconds - t) / EDGE_S});
    const double level = edge * (1.0 + SWELL_DEPTH * std::sin(2.0 * pi * SWELL_HZ * t));
    y[i] = cascade.Filter(level * (current_flow - previous_flow));
    previous_flow = current_flow;
  }
  double peak = 0.0;
  for (double v : y) peak = std::max(peak, std::fabs(v));
  for (double& v : y) v *= 0.5 / peak;
  return test_signals::QuantiseTo16Bits(y);
}

enum class InputKind { kSteadyVowel, kGlide, kBundledExample };

struct Input {
  std::string name;
  int fs;
  std::vector<double> x;
};

Input MakeInput(InputKind kind) {
  switch (kind) {
    case InputKind::kSteadyVowel:
      return {"steady 110 Hz vowel", FS, MakeGlottalVowel(1.5, 110.0, 110.0)};
    case InputKind::kGlide:
      return {"120-240 Hz glide", FS, MakeGlottalVowel(1.5, 120.0, 240.0)};
    case InputKind::kBundledExample:
      break;
  }
  Input example{"bundled example", 0, {}};
  example.x = test_signals::ReadWavFile(test_signals::ExampleSpeechPath(), &example.fs);
  return example;
}

class PulsePlacementOn : public testing::TestWithParam<InputKind> {};

trivox::Features Analyse(const std::vector<double>& x, int fs,
                         const trivox::AnalysisSettings& settings = {}) {
  trivox::Result<trivox::Features> features =
      trivox::Analyze(x, fs, settings, trivox::Source::kExcitation);
  EXPECT_TRUE(features.ok()) << features.error().message;
  return features.ok() ? std::move(features.value()) : trivox::Features{};
}

// The excitation road's output from the analysed features, F0 scaled by pitch_scale.
std::vector<double> Resynthesise(const trivox::Features& analysed, double pitch_scale,
                                 PulsePlacement placement) {
  trivox::Features features = analysed;
  EXPECT_TRUE(trivox::ScalePitch(features, pitch_scale).ok());
  trivox::SynthesisSettings settings;
  settings.pulse_placement = placement;
  trivox::Result<std::vector<double>> y =
      trivox::Synthesize(features, trivox::Road::kExcitation, settings);
  EXPECT_TRUE(y.ok()) << y.error().message;
  return y.ok() ? std::move(y.value()) : std::vector<double>{};
}

// Log power spectra (dB) of Hann-windowed stretches of a signal, on demand.
class SpectrumFrames {
 public:
  explicit SpectrumFrames(int fs)
      : window_length_(static_cast<int>(std::lround(SPECTRUM_WINDOW_MS * fs / 1000.0))) {
    int n = 2;
    while (n < window_length_) n *= 2;
    SetUpRealToComplexFft(n, &fft_);
    smoothing_ = static_cast<int>(std::lround(SMOOTHING_HZ * n / fs));
    window_.resize(window_length_);
    for (int i = 0; i < window_length_; ++i)
      window_[i] = 0.5 - 0.5 * std::cos(2.0 * test_signals::PI * (i + 0.5) / window_length_);
  }
  ~SpectrumFrames() { ReleaseRealToComplexFft(&fft_); }
  SpectrumFrames(const SpectrumFrames&) = delete;
  SpectrumFrames& operator=(const SpectrumFrames&) = delete;

  int bins() const { return fft_.length / 2 + 1; }

  // The window centred on sample `centre` (zeros outside the signal) into db.
  void LogPower(const std::vector<double>& x, int64_t centre, std::vector<double>* db) {
    const int64_t first = centre - window_length_ / 2;
    for (int i = 0; i < fft_.length; ++i) {
      const int64_t index = first + i;
      const bool inside =
          i < window_length_ && index >= 0 && index < static_cast<int64_t>(x.size());
      fft_.time_signal[i] = inside ? window_[i] * x[index] : 0.0;
    }
    ExecuteTransformPlan(fft_.plan);
    // Box average over +-smoothing_ bins (fewer at the ends) from a running sum.
    running_.assign(bins() + 1, 0.0);
    for (int k = 0; k < bins(); ++k) {
      const Complex& c = fft_.half_spectrum[k];
      running_[k + 1] = running_[k] + c.re * c.re + c.im * c.im;
    }
    db->resize(bins());
    for (int k = 0; k < bins(); ++k) {
      const int low = std::max(0, k - smoothing_), high = std::min(bins(), k + smoothing_ + 1);
      (*db)[k] = 10.0 * std::log10((running_[high] - running_[low]) / (high - low) + 1e-30);
    }
  }

 private:
  int window_length_;
  int smoothing_;  // bins averaged on either side
  std::vector<double> window_, running_;
  RealToComplexFft fft_;
};

// Mean over the input's active frames of the RMS dB difference between the
// input's spectrum and the output's spectrum lag samples later, over the bins
// within BIN_RANGE_DB of the input frame's peak.
class SpectralDistance {
 public:
  SpectralDistance(const std::vector<double>& x, const std::vector<double>& y, int fs)
      : y_(y), frames_(fs) {
    const int hop = static_cast<int>(std::lround(SPECTRUM_HOP_MS * fs / 1000.0));
    std::vector<std::vector<double>> all;
    std::vector<double> peaks;
    for (int64_t c = 0; c < static_cast<int64_t>(std::min(x.size(), y.size())); c += hop) {
      std::vector<double> db;
      frames_.LogPower(x, c, &db);
      peaks.push_back(*std::max_element(db.begin(), db.end()));
      centres_.push_back(c);
      all.push_back(std::move(db));
    }
    const double loudest = *std::max_element(peaks.begin(), peaks.end());
    for (size_t i = 0; i < all.size(); ++i) {
      if (peaks[i] < loudest - ACTIVE_FRAME_RANGE_DB) continue;
      active_.push_back(i);
      input_.push_back(std::move(all[i]));
      peak_.push_back(peaks[i]);
    }
  }

  double AtLag(int lag) {
    double total = 0.0;
    std::vector<double> out;
    for (size_t f = 0; f < active_.size(); ++f) {
      frames_.LogPower(y_, centres_[active_[f]] + lag, &out);
      double sum = 0.0;
      int count = 0;
      for (int k = 0; k < frames_.bins(); ++k) {
        if (input_[f][k] < peak_[f] - BIN_RANGE_DB) continue;
        const double d = input_[f][k] - out[k];
        sum += d * d;
        ++count;
      }
      total += std::sqrt(sum / count);
    }
    return total / active_.size();
  }

 private:
  const std::vector<double>& y_;
  SpectrumFrames frames_;
  std::vector<int64_t> centres_;
  std::vector<size_t> active_;
  std::vector<std::vector<double>> input_;
  std::vector<double> peak_;
};

// The lag (samples, positive = output late) minimising the distance within
// +-LAG_SEARCH_MS: every COARSE_LAG_STEP_MS first, then every sample around
// the best coarse lag.
int OutputLag(SpectralDistance& distance, int fs) {
  const int reach = static_cast<int>(std::lround(LAG_SEARCH_MS * fs / 1000.0));
  const int step = std::max(1, static_cast<int>(std::lround(COARSE_LAG_STEP_MS * fs / 1000.0)));
  int best = 0;
  double best_distance = distance.AtLag(0);
  for (int lag = -reach; lag <= reach; lag += step) {
    const double d = distance.AtLag(lag);
    if (d < best_distance) best = lag, best_distance = d;
  }
  const int coarse = best;
  for (int lag = std::max(-reach, coarse - step); lag <= std::min(reach, coarse + step); ++lag) {
    const double d = distance.AtLag(lag);
    if (d < best_distance) best = lag, best_distance = d;
  }
  return best;
}

TEST(OutputLagSearch, FindsAKnownShiftOfTheInput) {
  // The measure itself: the glide against itself moved by a known number of
  // samples, later (positive) or earlier, comes back as that lag.
  const std::vector<double> x = MakeGlottalVowel(0.6, 120.0, 240.0);
  for (int shift : {0, 37, -53, 300}) {
    std::vector<double> y(x.size(), 0.0);
    for (int64_t i = 0; i < static_cast<int64_t>(x.size()); ++i) {
      const int64_t from = i - shift;
      if (from >= 0 && from < static_cast<int64_t>(x.size())) y[i] = x[from];
    }
    SpectralDistance distance(x, y, FS);
    EXPECT_EQ(OutputLag(distance, FS), shift);
  }
}

// The input delayed by `delay_ms` of silence: the same speech at another
// position against the frame grid and the synthesis pulse train.
std::vector<double> Delayed(const std::vector<double>& x, int fs, double delay_ms) {
  std::vector<double> delayed(static_cast<size_t>(std::lround(delay_ms * fs / 1000.0)), 0.0);
  delayed.insert(delayed.end(), x.begin(), x.end());
  return delayed;
}

struct Spread {
  double mean = 0.0, low = 1e300, high = -1e300;
  void Add(double v, int count) {
    mean += v / count;
    low = std::min(low, v);
    high = std::max(high, v);
  }
};

// Within a voiced stretch the synthesis pulses keep one phase against the
// input's pulses, so each response is that far (up to half a period either
// way) from where its analysis pulse stood, whatever the placement. That offset
// depends on where the speech starts against the pulse train and the frame
// grid; the placement's own lag is its mean over starts spread across 10 ms.
TEST_P(PulsePlacementOn, CentredOutputIsNotLateAndStaysCloserToTheInput) {
  const Input input = MakeInput(GetParam());
  ASSERT_FALSE(input.x.empty()) << input.name;
  Spread lag_ms[2], distance_db[2];
  for (int k = 0; k < ALIGNMENT_COUNT; ++k) {
    const std::vector<double> x = Delayed(input.x, input.fs, k * ALIGNMENT_STEP_MS);
    const trivox::Features analysed = Analyse(x, input.fs);
    double at_zero_db[2];
    for (PulsePlacement placement : {PulsePlacement::kClassic, PulsePlacement::kCentred}) {
      const int p = placement == PulsePlacement::kCentred ? 1 : 0;
      const std::vector<double> y = Resynthesise(analysed, 1.0, placement);
      ASSERT_FALSE(y.empty()) << input.name;
      SpectralDistance distance(x, y, input.fs);
      lag_ms[p].Add(1000.0 * OutputLag(distance, input.fs) / input.fs, ALIGNMENT_COUNT);
      at_zero_db[p] = distance.AtLag(0);
      distance_db[p].Add(at_zero_db[p], ALIGNMENT_COUNT);
    }
    EXPECT_LT(at_zero_db[1], at_zero_db[0]) << input.name << " delayed " << k;
  }
  for (int p : {0, 1}) {
    std::printf(
        "[ measured ] %s, %s: output lag %+.2f ms (%+.2f to %+.2f), log-spectral distance "
        "at lag 0 %.3f dB (%.3f to %.3f)\n",
        input.name.c_str(), p == 1 ? "centred" : "classic", lag_ms[p].mean, lag_ms[p].low,
        lag_ms[p].high, distance_db[p].mean, distance_db[p].low, distance_db[p].high);
  }
  EXPECT_LE(std::fabs(lag_ms[1].mean), CENTRED_LAG_BOUND_MS) << input.name;
}

// The raised F0 reaches 480 Hz; the default decimation's 1.3 kHz working rate
// tracks it poorly there (whole stretches of a clean glide near 400 Hz come
// out an octave or more low, or unvoiced, in either placement), so the outputs
// are tracked at the highest working rate the estimator offers.
trivox::AnalysisSettings OutputF0Settings() {
  trivox::AnalysisSettings settings;
  settings.f0_decimation = trivox::AnalysisSettings::kAutoDecimation;
  return settings;
}

TEST_P(PulsePlacementOn, CentredScaledPitchLandsOnTheTarget) {
  const double scales[] = {2.0, 1.25};
  const Input input = MakeInput(GetParam());
  ASSERT_FALSE(input.x.empty()) << input.name;
  const trivox::Features analysed = Analyse(input.x, input.fs);
  for (double scale : scales) {
    double share[2];
    for (PulsePlacement placement : {PulsePlacement::kClassic, PulsePlacement::kCentred}) {
      const int p = placement == PulsePlacement::kCentred ? 1 : 0;
      const std::vector<double> y =
          test_signals::QuantiseTo16Bits(Resynthesise(analysed, scale, placement));
      const trivox::Features output = Analyse(y, input.fs, OutputF0Settings());
      const int limit = static_cast<int>(std::min(analysed.f0.size(), output.f0.size()));
      const std::vector<int> frames =
          test_signals::InteriorVoicedFrames(analysed.f0, limit, INTERIOR_FRAMES);
      ASSERT_GT(frames.size(), 50u) << input.name;
      int hits = 0;
      for (int i : frames) {
        const double target = analysed.f0[i] * scale;
        const double cents = 1200.0 * std::log2(output.f0[i] / target);
        hits += output.f0[i] > 0.0 && std::fabs(cents) <= PITCH_TOLERANCE_CENTS ? 1 : 0;
      }
      share[p] = static_cast<double>(hits) / frames.size();
    }
    std::printf(
        "[ measured ] %s, F0 x%.2f: %.1f %% of interior voiced frames within 50 cents "
        "classic, %.1f %% centred\n",
        input.name.c_str(), scale, 100.0 * share[0], 100.0 * share[1]);
    EXPECT_GE(share[1], PITCH_HIT_SHARE) << input.name << " x" << scale;
  }
}

TEST(CentredPlacement, KeepsTheAnalysisHalvesThroughPitchScalingAndFiles) {
  const trivox::Features analysed = Analyse(MakeGlottalVowel(0.5, 120.0, 240.0), FS);
  ASSERT_EQ(static_cast<int64_t>(analysed.excitation_half.size()), analysed.frame_count());
  const trivox::Features aperiodic = [] {
    trivox::Result<trivox::Features> f =
        trivox::Analyze(MakeGlottalVowel(0.1, 120.0, 120.0), FS, {}, trivox::Source::kAperiodicity);
    return f.ok() ? std::move(f.value()) : trivox::Features{};
  }();
  ASSERT_GT(aperiodic.frame_count(), 0);
  EXPECT_TRUE(aperiodic.excitation_half.empty());

  constexpr double SCALE = 1.5;
  const std::vector<double> reference = Resynthesise(analysed, SCALE, PulsePlacement::kCentred);
  ASSERT_FALSE(reference.empty());

  // Without halves, ScalePitch takes them from the contour before scaling it.
  trivox::Features bare = analysed;
  bare.excitation_half.clear();
  trivox::Features scaled = bare;
  ASSERT_TRUE(trivox::ScalePitch(scaled, SCALE).ok());
  EXPECT_EQ(scaled.excitation_half, analysed.excitation_half);
  EXPECT_EQ(Resynthesise(bare, SCALE, PulsePlacement::kCentred), reference);

  // A file without them gets them from its F0, the analysis F0.
  const std::string path = test_signals::TempPath("no_halves.npz");
  ASSERT_TRUE(trivox::SaveFeatures(bare, path).ok());
  trivox::Result<trivox::Features> loaded = trivox::LoadFeatures(path);
  std::remove(path.c_str());
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  EXPECT_EQ(loaded.value().excitation_half, analysed.excitation_half);
  EXPECT_EQ(Resynthesise(loaded.value(), SCALE, PulsePlacement::kCentred), reference);

  // Halves of the scaled contour would put every response in the wrong place.
  scaled.excitation_half.clear();
  trivox::SynthesisSettings centred;
  centred.pulse_placement = PulsePlacement::kCentred;
  trivox::Result<std::vector<double>> misplaced =
      trivox::Synthesize(scaled, trivox::Road::kExcitation, centred);
  ASSERT_TRUE(misplaced.ok()) << misplaced.error().message;
  EXPECT_NE(misplaced.value(), reference);
}

INSTANTIATE_TEST_SUITE_P(Inputs, PulsePlacementOn,
                         testing::Values(InputKind::kSteadyVowel, InputKind::kGlide,
                                         InputKind::kBundledExample),
                         [](const testing::TestParamInfo<InputKind>& info) -> std::string {
                           switch (info.param) {
                             case InputKind::kSteadyVowel:
                               return "SteadyVowel";
                             case InputKind::kGlide:
                               return "Glide";
                             case InputKind::kBundledExample:
                               break;
                           }
                           return "BundledExample";
                         });

}  // namespace
