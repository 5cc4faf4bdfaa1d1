#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "analysis/analysis_pulses.h"
#include "common/interpolation.h"
#include "common/shared_helpers.h"
#include "support/excitation_fixtures.h"
#include "support/test_signals.h"

namespace {

constexpr double TWO_PI = 2.0 * 3.141592653589793;

std::vector<double> FrameTimes(int frame_count) {
  std::vector<double> times(frame_count);
  for (int i = 0; i < frame_count; ++i) times[i] = i * 5.0 / 1000.0;
  return times;
}

TEST(VoicingRuns, CountAndSplitFollowTheVoicingChanges) {
  struct Case {
    std::vector<double> f0;
    std::vector<int> starts;
    std::vector<int> ends;
  };
  const Case cases[] = {
      {{0, 0, 120, 130, 0}, {0, 2, 4}, {1, 3, 4}},
      {{120, 120, 0, 0}, {0, 2}, {1, 3}},
      {{0}, {0}, {0}},
      {{110}, {0}, {0}},
      {{0, 0, 0}, {0}, {2}},
      {{100, 0, 100, 0}, {0, 1, 2, 3}, {0, 1, 2, 3}},
  };
  for (const Case& c : cases) {
    const int frame_count = static_cast<int>(c.f0.size());
    const int run_count = CountVoicingRuns(c.f0.data(), frame_count);
    ASSERT_EQ(run_count, static_cast<int>(c.starts.size())) << testing::PrintToString(c.f0);
    std::vector<int> starts(run_count, -1), ends(run_count, -1);
    SplitVoicingRuns(c.f0.data(), frame_count, run_count, starts.data(), ends.data());
    EXPECT_EQ(starts, c.starts) << testing::PrintToString(c.f0);
    EXPECT_EQ(ends, c.ends) << testing::PrintToString(c.f0);
  }
}

TEST(FindRunAnchors, PicksTheFirstLargestMagnitudeAroundTheRunMiddle) {
  // One run over frames 0..9 at 16 kHz: middle frame 5, centre sample
  // round(6 * 0.005 * 16000) = 480, so the scan covers 480 +- period.
  struct Case {
    const char* name;
    double run_f0;  // Hz; 0 scans one 150 Hz period (107 samples)
    std::vector<std::pair<int, double>> spikes;
    int length;
    int expected;
  };
  const Case cases[] = {
      {"largest inside the 200 Hz scan", 200.0, {{430, -0.9}, {600, 1.0}, {470, 0.5}}, 1000, 430},
      {"equal maxima keep the first", 200.0, {{420, 0.7}, {540, -0.7}}, 1000, 420},
      {"edges of the scan are included", 200.0, {{400, 0.3}, {560, 0.2}}, 1000, 400},
      {"just outside the scan is ignored", 200.0, {{399, 0.9}, {561, 0.9}}, 1000, 0},
      {"unvoiced run scans 107 samples each way", 0.0, {{373, 0.4}, {372, 0.8}}, 1000, 373},
      {"silence gives sample 0", 100.0, {}, 1000, 0},
      {"a scan past the end reads the last sample", 200.0, {{449, 0.6}}, 450, 449},
      // A period of 16e6 samples covers the whole 100-sample signal although
      // the centre (480) lies past its end.
      {"a period longer than the signal scans all of it", 0.001, {{10, 0.5}, {99, 0.4}}, 100, 10},
  };
  for (const Case& c : cases) {
    std::vector<double> x(c.length, 0.0);
    for (const auto& [position, value] : c.spikes) x[position] = value;
    const std::vector<double> f0(10, c.run_f0);
    const int start = 0, end = 9;
    int anchor = -1;
    FindRunAnchors(x.data(), c.length, 1, &start, &end, 16000, f0.data(), &anchor, 0.005);
    EXPECT_EQ(anchor, c.expected) << c.name;
  }
}

TEST(AccumulatePhase, SumsTheInterpolatedContour) {
  struct Case {
    const char* name;
    std::vector<double> f0;
    int fs;
    int length;
  };
  const Case cases[] = {
      {"constant 100 Hz", {100, 100, 100, 100, 100}, 16000, 320},
      {"unvoiced reads 150 Hz", {0, 0, 0}, 16000, 160},
      {"ramp with extrapolation past the last frame", {100, 200, 260}, 8000, 100},
      {"single frame is held", {220}, 16000, 60},
      {"single unvoiced frame is held at 150 Hz", {0}, 44100, 200},
  };
  for (const Case& c : cases) {
    const int frame_count = static_cast<int>(c.f0.size());
    const std::vector<double> times = FrameTimes(frame_count);
    std::vector<double> phase(c.length), scratch(frame_count + c.length);
    AccumulatePhase(c.f0.data(), frame_count, times.data(), c.fs, 0, c.length, 0.0, phase.data(),
                    scratch.data());
    // Reference: the contour as a piecewise-linear function of time (held when
    // there is one frame), summed in long double.
    long double sum = 0.0L;
    for (int k = 0; k < c.length; ++k) {
      const double t = static_cast<double>(k) / c.fs;
      double value;
      if (frame_count == 1) {
        value = c.f0[0] == 0.0 ? 150.0 : c.f0[0];
      } else {
        int j = std::min(static_cast<int>(t / 0.005), frame_count - 2);
        const double a = c.f0[j] == 0.0 ? 150.0 : c.f0[j];
        const double b = c.f0[j + 1] == 0.0 ? 150.0 : c.f0[j + 1];
        value = a + (b - a) * (t - j * 0.005) / 0.005;
      }
      sum += value * 2.0L * excitation_fixtures::LONG_PI / c.fs;
      ASSERT_NEAR(phase[k], static_cast<double>(sum), 1e-9 * (1.0 + std::fabs(phase[k])))
          << c.name << " sample " << k;
    }
    // The plain double arithmetic, bit for bit: the contour read at each
    // sample time k / fs, each step ((F * 2) * pi) / fs added to the sum.
    std::vector<double> contour(c.length, c.f0[0] == 0.0 ? 150.0 : c.f0[0]);
    if (frame_count > 1) {
      std::vector<double> values(frame_count), sample_times(c.length);
      for (int i = 0; i < frame_count; ++i) values[i] = c.f0[i] == 0.0 ? 150.0 : c.f0[i];
      for (int k = 0; k < c.length; ++k) sample_times[k] = static_cast<double>(k) / c.fs;
      InterpolateAt(times.data(), values.data(), frame_count, sample_times.data(), c.length,
                    contour.data());
    }
    std::vector<double> plain(c.length);
    double plain_sum = 0.0;
    for (int k = 0; k < c.length; ++k) {
      const double step = ((contour[k] * 2.0) * 3.141592653589793) / c.fs;
      plain_sum = k == 0 ? step : step + plain_sum;
      plain[k] = plain_sum;
    }
    EXPECT_EQ(phase, plain) << c.name;
    // Chunks carried on from the one before give the whole pass bit for bit.
    for (int chunk : {1, 3, 64}) {
      std::vector<double> chunked(c.length);
      for (int first = 0; first < c.length; first += chunk) {
        const int n = std::min(chunk, c.length - first);
        AccumulatePhase(c.f0.data(), frame_count, times.data(), c.fs, first, n,
                        first == 0 ? 0.0 : chunked[first - 1], chunked.data() + first,
                        scratch.data());
      }
      EXPECT_EQ(chunked, phase) << c.name << " in chunks of " << chunk;
    }
  }
}

TEST(PlaceRunPulses, MarksEachPassOfTheAnchorPhaseInsideTheRun) {
  // phase[k] = (k + 1) * 2 pi * 123 / 16000: a steady 123 Hz, whose period of
  // 130.08 samples keeps every pass away from a sample boundary.
  constexpr int FS = 16000;
  constexpr int LENGTH = 4000;
  std::vector<double> phase(LENGTH);
  for (int k = 0; k < LENGTH; ++k) phase[k] = (k + 1) * TWO_PI * 123.0 / FS;
  struct Case {
    const char* name;
    int run_start, run_end, anchor, prior_count;
  };
  const Case cases[] = {
      {"run in the middle", 10, 29, 1900, 0},
      {"first run", 0, 19, 850, 0},
      {"last run is clamped to the signal", 40, 60, 3600, 2},
      {"anchor outside the run", 5, 14, 3000, 1},
  };
  for (const Case& c : cases) {
    int first = -1, last = -1;
    RunSampleInterval(FS, LENGTH, c.run_start, c.run_end, 0.005, &first, &last);
    EXPECT_EQ(first, c.run_start * 80) << c.name;
    EXPECT_EQ(last, std::min((c.run_end + 1) * 80, LENGTH - 1)) << c.name;
    const double reference = RunReferencePhase(phase[c.anchor], phase[0]);
    std::vector<double> pulses(c.prior_count, -1.0);
    PlaceRunPulses(FS, first, last, phase.data(), 0, reference, &pulses);
    for (int i = 0; i < c.prior_count; ++i) EXPECT_EQ(pulses[i], -1.0) << c.name;
    // Reference: the samples i of [first, last) after which the phase passes
    // anchor phase + a whole number of turns.
    const double a = phase[c.anchor];
    std::vector<double> expected;
    for (int i = first; i < last; ++i) {
      if (std::floor((phase[i + 1] - a) / TWO_PI) != std::floor((phase[i] - a) / TWO_PI)) {
        expected.push_back(static_cast<double>(i) / FS);
      }
    }
    ASSERT_GT(expected.size(), 2u) << c.name;
    const std::vector<double> got(pulses.begin() + c.prior_count, pulses.end());
    ASSERT_EQ(got.size(), expected.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) {
      // The pass through the anchor's own phase falls exactly on the anchor
      // sample, so rounding may put it on either side of that boundary.
      const bool at_anchor = std::lround(expected[i] * FS) == c.anchor - 1;
      if (at_anchor && std::lround(got[i] * FS) == c.anchor) continue;
      EXPECT_EQ(got[i], expected[i]) << c.name << " pulse " << i;
    }
    // The interval handed over in pieces, each with only the phase of its own
    // samples, gives the same pulses; pieces split right at a pulse included.
    const int at_pulse = static_cast<int>(std::lround(got[1] * FS));
    for (int split : {first + 1, at_pulse, at_pulse + 1, (first + last) / 2}) {
      std::vector<double> pieces(c.prior_count, -1.0);
      const std::vector<double> head(phase.begin() + first, phase.begin() + split + 1);
      const std::vector<double> tail(phase.begin() + split, phase.begin() + last + 1);
      PlaceRunPulses(FS, first, split, head.data(), first, reference, &pieces);
      PlaceRunPulses(FS, split, last, tail.data(), split, reference, &pieces);
      EXPECT_EQ(pieces, pulses) << c.name << " split at " << split;
    }
  }
}

// Sample indices of the pulses FindAnalysisPulses places.
std::vector<int> PulseSamples(const std::vector<double>& x, int fs, const std::vector<double>& f0) {
  const int frame_count = static_cast<int>(f0.size());
  const std::vector<double> times = FrameTimes(frame_count);
  std::vector<double> pulses(std::max<size_t>(x.size(), 1));
  const int count = FindAnalysisPulses(x.data(), static_cast<int>(x.size()), fs, f0.data(),
                                       frame_count, times.data(), pulses.data(), 0.005);
  EXPECT_LE(count, static_cast<int>(x.size()));
  std::vector<int> samples;
  for (int i = 0; i < count; ++i) samples.push_back(static_cast<int>(std::lround(pulses[i] * fs)));
  return samples;
}

int FrameCountFor(int length, int fs) {
  return static_cast<int>((static_cast<double>(length) / fs) / 0.005) + 1;
}

// The pulses by the plain rule over whole arrays: the phase of every sample
// formed at once, then each run's steps scanned in turn.
std::vector<double> PlainPulseTimes(const std::vector<double>& x, int fs,
                                    const std::vector<double>& f0, const std::vector<double>& times,
                                    double interval) {
  constexpr double PI = 3.141592653589793;
  const int length = static_cast<int>(x.size());
  const int frame_count = static_cast<int>(f0.size());
  if (length == 0) return {};
  const int run_count = CountVoicingRuns(f0.data(), frame_count);
  std::vector<int> starts(run_count), ends(run_count), anchors(run_count);
  SplitVoicingRuns(f0.data(), frame_count, run_count, starts.data(), ends.data());
  FindRunAnchors(x.data(), length, run_count, starts.data(), ends.data(), fs, f0.data(),
                 anchors.data(), interval);
  std::vector<double> frame_f0(frame_count), sample_times(length), sample_f0(length);
  for (int i = 0; i < frame_count; ++i) frame_f0[i] = f0[i] == 0.0 ? 150.0 : f0[i];
  for (int k = 0; k < length; ++k) sample_times[k] = static_cast<double>(k) / fs;
  if (frame_count == 1) {
    std::fill(sample_f0.begin(), sample_f0.end(), frame_f0[0]);
  } else {
    InterpolateAt(times.data(), frame_f0.data(), frame_count, sample_times.data(), length,
                  sample_f0.data());
  }
  std::vector<double> phase(length);
  phase[0] = sample_f0[0] * 2.0 * PI / fs;
  for (int k = 1; k < length; ++k) phase[k] = ((sample_f0[k] * 2.0) * PI) / fs + phase[k - 1];
  std::vector<double> pulses;
  for (int r = 0; r < run_count; ++r) {
    const int first = std::max(RoundHalfAway((static_cast<double>(fs) * starts[r]) * interval), 0);
    const int last = std::min(RoundHalfAway((ends[r] + 1.0) * fs * interval), length - 1);
    const double a = phase[anchors[r]];
    const double reference = a - TWO_PI * std::floor(phase[0] - ((a * 0.5) / PI));
    for (int i = first; i < last; ++i) {
      const double next = std::fmod(phase[i + 1] - reference, TWO_PI);
      const double here = std::fmod(phase[i] - reference, TWO_PI);
      if (std::fabs(next - here) > PI / 2.0) pulses.push_back(static_cast<double>(i) / fs);
    }
  }
  return pulses;
}

TEST(FindAnalysisPulseTimes, EqualsThePlainWholeArrayPulsesForEveryChunkLength) {
  struct Case {
    const char* name;
    int fs;
    std::vector<double> x;
    std::vector<double> f0;
    size_t min_pulses;  // keeps the comparison from passing on empty trains
  };
  // Many short runs of both kinds over a gliding vowel, so that run intervals,
  // anchors and pulses fall on every side of the chunk boundaries.
  const std::vector<double> vowel = test_signals::MakeHarmonicVowel(16000, 0.4, 110.0, 230.0);
  std::vector<double> toggling(FrameCountFor(static_cast<int>(vowel.size()), 16000));
  for (size_t i = 0; i < toggling.size(); ++i) {
    toggling[i] = (i / 7) % 3 == 1 ? 0.0 : 110.0 + 1.5 * static_cast<double>(i);
  }
  // Long enough that a chunk's scan is cut into several pieces for the workers.
  const std::vector<double> long_vowel = test_signals::MakeHarmonicVowel(16000, 3.0, 95.0, 260.0);
  std::vector<double> long_toggling(FrameCountFor(static_cast<int>(long_vowel.size()), 16000));
  for (size_t i = 0; i < long_toggling.size(); ++i) {
    long_toggling[i] = (i / 11) % 4 == 2 ? 0.0 : 95.0 + 0.25 * static_cast<double>(i);
  }
  const std::vector<double> noise = test_signals::MakeWhiteNoise(4410, 0.2, 11);
  std::vector<double> high_rate(FrameCountFor(4410, 44100), 0.0);
  for (size_t i = 5; i < 14; ++i) high_rate[i] = 300.0;
  const Case cases[] = {
      {"toggling voicing at 16 kHz", 16000, vowel, toggling, 50},
      {"toggling voicing over 3 s at 16 kHz", 16000, long_vowel, long_toggling, 300},
      {"one voiced run inside noise at 44.1 kHz", 44100, noise, high_rate, 10},
      {"single frame", 16000, test_signals::MakeWhiteNoise(200, 0.3, 2), {180.0}, 0},
      // Runs past the end of the signal have empty intervals.
      {"contour longer than the signal",
       16000,
       test_signals::MakeWhiteNoise(300, 0.3, 3),
       {0, 0, 120, 120, 0, 0, 140, 140, 140, 0},
       2},
      {"one sample", 8000, {0.4}, {0.0}, 0},
  };
  for (const Case& c : cases) {
    const int length = static_cast<int>(c.x.size());
    const int frame_count = static_cast<int>(c.f0.size());
    const std::vector<double> times = FrameTimes(frame_count);
    const std::vector<double> expected = PlainPulseTimes(c.x, c.fs, c.f0, times, 0.005);
    ASSERT_GE(expected.size(), c.min_pulses) << c.name;
    for (int chunk : {0, 1, 2, 7, 160, length - 1, length, length + 5}) {
      if (chunk < 0) continue;
      const std::vector<double> got = FindAnalysisPulseTimes(
          c.x.data(), length, c.fs, c.f0.data(), frame_count, times.data(), 0.005, chunk);
      EXPECT_EQ(got, expected) << c.name << " in chunks of " << chunk;
    }
    // Spread over workers, in chunks whole and split into several pieces each.
    for (int threads : {2, 3, 8}) {
      for (int chunk : {0, 160, 20000, length}) {
        const std::vector<double> got =
            FindAnalysisPulseTimes(c.x.data(), length, c.fs, c.f0.data(), frame_count, times.data(),
                                   0.005, chunk, threads);
        EXPECT_EQ(got, expected) << c.name << " in chunks of " << chunk << " on " << threads;
      }
    }
    std::vector<double> buffer(length, -1.0);
    const int count = FindAnalysisPulses(c.x.data(), length, c.fs, c.f0.data(), frame_count,
                                         times.data(), buffer.data(), 0.005);
    EXPECT_EQ(std::vector<double>(buffer.begin(), buffer.begin() + count), expected) << c.name;
  }
}

TEST(FindAnalysisPulses, FollowsTheVoicedPeriodAndTheUnvoicedRate) {
  struct Case {
    const char* name;
    double f0;  // Hz over the whole contour, 0 = unvoiced
    int fs;
    int min_spacing, max_spacing;
  };
  const Case cases[] = {
      {"voiced 100 Hz at 16 kHz", 100.0, 16000, 159, 161},
      {"unvoiced at 16 kHz: 150 Hz", 0.0, 16000, 106, 107},
      {"voiced 200 Hz at 44.1 kHz", 200.0, 44100, 220, 221},
      {"unvoiced at 8 kHz", 0.0, 8000, 53, 54},
  };
  for (const Case& c : cases) {
    const int length = c.fs / 2;
    // An impulse train at the contour's own rate, starting at sample 37.
    const double period = static_cast<double>(c.fs) / (c.f0 == 0.0 ? 150.0 : c.f0);
    std::vector<double> x(length, 0.0);
    std::vector<int> impulses;
    for (double p = 37.0; p < length; p += period) {
      impulses.push_back(static_cast<int>(p));
      x[static_cast<int>(p)] = 0.5;
    }
    const std::vector<double> f0(FrameCountFor(length, c.fs), c.f0);
    const std::vector<int> pulses = PulseSamples(x, c.fs, f0);
    ASSERT_GE(pulses.size() + 1, impulses.size()) << c.name;
    for (size_t i = 1; i < pulses.size(); ++i) {
      EXPECT_GE(pulses[i] - pulses[i - 1], c.min_spacing) << c.name << " pulse " << i;
      EXPECT_LE(pulses[i] - pulses[i - 1], c.max_spacing) << c.name << " pulse " << i;
    }
    // The phase is locked to the anchor, which is one of the impulses: every
    // pulse falls at most a sample before or after the sample preceding one.
    for (int p : pulses) {
      int nearest = impulses[0];
      for (int q : impulses) {
        if (std::abs(q - 1 - p) < std::abs(nearest - 1 - p)) nearest = q;
      }
      EXPECT_LE(std::abs(nearest - 1 - p), 1) << c.name << " pulse at " << p;
    }
  }
}

TEST(FindAnalysisPulses, RunsOfBothKindsGiveOneAscendingTrain) {
  constexpr int FS = 16000;
  const std::vector<double> x = test_signals::MakeHarmonicVowel(FS, 0.5, 200.0, 200.0);
  std::vector<double> f0(FrameCountFor(static_cast<int>(x.size()), FS), 0.0);
  for (int i = 20; i < 60; ++i) f0[i] = 200.0;
  const std::vector<int> pulses = PulseSamples(x, FS, f0);
  ASSERT_FALSE(pulses.empty());
  int voiced_spacings = 0, unvoiced_spacings = 0;
  for (size_t i = 1; i < pulses.size(); ++i) {
    ASSERT_GT(pulses[i], pulses[i - 1]);
    const int spacing = pulses[i] - pulses[i - 1];
    // Away from the run boundaries (samples 1600 and 4800) the spacing is the run's period.
    if (pulses[i - 1] > 1700 && pulses[i] < 4700) {
      EXPECT_TRUE(spacing == 80 || spacing == 79 || spacing == 81) << pulses[i];
      ++voiced_spacings;
    } else if (pulses[i] < 1500 || pulses[i - 1] > 4900) {
      EXPECT_TRUE(spacing == 106 || spacing == 107) << pulses[i];
      ++unvoiced_spacings;
    }
  }
  EXPECT_GT(voiced_spacings, 30);
  EXPECT_GT(unvoiced_spacings, 20);
}

TEST(FindAnalysisPulses, ShortAndSilentInputsStayInsideTheSignal) {
  struct Case {
    int length;
    int fs;
    double f0;
    double value;  // every sample
  };
  const Case cases[] = {{0, 16000, 0.0, 0.0},      {1, 16000, 0.0, 0.3},
                        {1, 4000, 120.0, 0.0},     {100, 16000, 0.0, 0.0},
                        {100, 192000, 200.0, 0.2}, {79, 16000, 100.0, 0.1},
                        {81, 16000, 100.0, -0.4},  {4000, 4000, 0.0, 0.0}};
  for (const Case& c : cases) {
    const std::vector<double> x(c.length, c.value);
    const std::vector<double> f0(FrameCountFor(c.length, c.fs), c.f0);
    for (int p : PulseSamples(x, c.fs, f0)) {
      EXPECT_GE(p, 0) << c.length << " at " << c.fs;
      EXPECT_LT(p, std::max(c.length - 1, 0)) << c.length << " at " << c.fs;
    }
  }
}

}  // namespace
