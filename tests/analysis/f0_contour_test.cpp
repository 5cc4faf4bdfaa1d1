// The coarse estimator and the refinement together, on signals made here.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "analysis/f0_estimation.h"
#include "analysis/f0_refinement.h"
#include "support/test_signals.h"

namespace {

constexpr double FRAME_PERIOD_MS = 5.0;
constexpr double F0_MIN = 80.0;
constexpr double F0_MAX = 640.0;

struct Contour {
  std::vector<double> times, coarse, refined;
};

// The driver's settings: ratio 12, 5 ms, 80 to 640 Hz, two bands per octave.
Contour Analyse(const std::vector<double>& x, int fs, int ratio = 12) {
  const int n = static_cast<int>(x.size());
  const int frame_count = F0FrameCount(n, fs, FRAME_PERIOD_MS);
  Contour c{std::vector<double>(frame_count, -1.0), std::vector<double>(frame_count, -1.0),
            std::vector<double>(frame_count, -1.0)};
  EstimateF0(x.data(), n, fs, ratio, c.times.data(), c.coarse.data(), FRAME_PERIOD_MS, F0_MIN,
             F0_MAX, 2.0);
  RefineF0(x.data(), n, fs, c.times.data(), c.coarse.data(), frame_count, c.refined.data());
  return c;
}

struct VowelCase {
  int fs;
  double f0_start;  // Hz, gliding linearly to f0_end over the vowel
  double f0_end;
  double tolerance;  // relative, of the refined F0
};

std::string VowelCaseName(const testing::TestParamInfo<VowelCase>& info) {
  const VowelCase& c = info.param;
  return std::to_string(c.fs) + "Hz_" + std::to_string(static_cast<int>(c.f0_start)) + "to" +
         std::to_string(static_cast<int>(c.f0_end));
}

class F0ContourOnVowel : public testing::TestWithParam<VowelCase> {};

// The vowels have a glottal-like source falling by 6 dB per octave. With a flat
// source the harmonics near the 1200 Hz formant stand some 30 dB above the
// fundamental; at 16 kHz the estimator works at 1333 Hz after decimating by 12,
// its low-pass is only about -28 dB at 1240 Hz, and those harmonics alias into
// the F0 bands: about 30 of the glide's 179 inner frames then come out unvoiced.
constexpr double SOURCE_TILT_DB = -6.0;

// Silence, then the vowel, then white noise, quantised to 16 bits. Frames more
// than 50 ms inside the vowel must be voiced and refined to the vowel's F0;
// frames as deep inside the silence unvoiced; at most 5 % of those as deep
// inside the noise voiced.
TEST_P(F0ContourOnVowel, FollowsTheVowelAndRejectsNoiseAndSilence) {
  const VowelCase& c = GetParam();
  const double silence_seconds = 0.4, vowel_seconds = 1.0, noise_seconds = 0.5;
  const double margin = 0.05;  // s kept clear of each stretch's edges
  std::vector<double> x(static_cast<size_t>(silence_seconds * c.fs), 0.0);
  const std::vector<double> vowel =
      test_signals::MakeHarmonicVowel(c.fs, vowel_seconds, c.f0_start, c.f0_end,
                                      test_signals::DefaultFormants(), 0.5, SOURCE_TILT_DB);
  const std::vector<double> noise =
      test_signals::MakeWhiteNoise(static_cast<int>(noise_seconds * c.fs), 0.1);
  x.insert(x.end(), vowel.begin(), vowel.end());
  x.insert(x.end(), noise.begin(), noise.end());
  x = test_signals::QuantiseTo16Bits(x);
  const double vowel_start = silence_seconds, vowel_end = silence_seconds + vowel_seconds;
  const double noise_end = vowel_end + noise_seconds;

  const Contour contour = Analyse(x, c.fs);
  int noise_frames = 0, voiced_noise_frames = 0;
  double worst_error = 0.0;
  for (size_t i = 0; i < contour.times.size(); ++i) {
    const double t = contour.times[i];
    ASSERT_DOUBLE_EQ(t, i * 0.005);
    if (t > margin && t < vowel_start - margin) {
      EXPECT_EQ(contour.coarse[i], 0.0) << "silence at " << t;
      EXPECT_EQ(contour.refined[i], 0.0) << "silence at " << t;
    } else if (t > vowel_start + margin && t < vowel_end - margin) {
      // The vowel's F0 at sample j of the vowel, as MakeHarmonicVowel glides it.
      const double j = (t - vowel_start) * c.fs;
      const double truth =
          c.f0_start + (c.f0_end - c.f0_start) * j / (static_cast<double>(vowel.size()) - 1);
      EXPECT_NE(contour.coarse[i], 0.0) << "vowel unvoiced at " << t << " (F0 " << truth << ")";
      const double error = std::fabs(contour.refined[i] / truth - 1.0);
      worst_error = std::max(worst_error, error);
      EXPECT_LE(error, c.tolerance) << "at " << t << ": " << contour.refined[i] << " for " << truth;
    } else if (t > vowel_end + margin && t < noise_end - margin) {
      ++noise_frames;
      if (contour.coarse[i] != 0.0) ++voiced_noise_frames;
    }
  }
  EXPECT_LE(voiced_noise_frames, 0.05 * noise_frames)
      << voiced_noise_frames << " of " << noise_frames << " noise frames voiced";
  RecordProperty("worst_relative_error", std::to_string(worst_error));
}

INSTANTIATE_TEST_SUITE_P(
    SteadyAndGliding, F0ContourOnVowel,
    testing::Values(VowelCase{16000, 110.0, 110.0, 0.003}, VowelCase{16000, 220.0, 220.0, 0.003},
                    VowelCase{16000, 120.0, 240.0, 0.01}, VowelCase{44100, 110.0, 110.0, 0.003},
                    VowelCase{44100, 220.0, 220.0, 0.003}, VowelCase{44100, 120.0, 240.0, 0.01}),
    VowelCaseName);

TEST(F0Contour, RequestedRatioIsClampedToOneThroughTwelve) {
  const int fs = 8000;
  const std::vector<double> x =
      test_signals::QuantiseTo16Bits(test_signals::MakeHarmonicVowel(fs, 0.6, 150.0, 170.0));
  const int n = static_cast<int>(x.size());
  const int frame_count = F0FrameCount(n, fs, FRAME_PERIOD_MS);
  auto coarse = [&](int ratio) {
    std::vector<double> times(frame_count), f0(frame_count);
    EstimateF0(x.data(), n, fs, ratio, times.data(), f0.data(), FRAME_PERIOD_MS, F0_MIN, F0_MAX,
               2.0);
    return f0;
  };
  const std::vector<double> undecimated = coarse(1), decimated = coarse(12);
  int voiced = 0;
  for (double v : undecimated) voiced += v != 0.0;
  EXPECT_GT(voiced, frame_count / 2);  // the comparisons below are about real contours
  EXPECT_NE(undecimated, decimated);
  EXPECT_EQ(coarse(0), undecimated);
  EXPECT_EQ(coarse(-3), undecimated);
  EXPECT_EQ(coarse(20), decimated);
}

TEST(F0Contour, ShortSilentConstantAndOddInputsGiveValidContours) {
  struct Signal {
    const char* name;
    double (*sample)(int i, int fs);
  };
  const Signal signals[] = {
      {"zeros", [](int, int) { return 0.0; }},
      {"constant", [](int, int) { return 0.5; }},
      {"alternating", [](int i, int) { return (i % 2 == 0) ? 0.5 : -0.5; }},
      {"200 Hz",
       [](int i, int fs) { return 0.5 * std::sin(2.0 * test_signals::PI * 200.0 * i / fs); }},
  };
  const int lengths[] = {0, 1, 9, 10, 11, 100, 1000, 16080};
  const int rates[] = {4000, 8000, 16000, 44100, 96000, 192000};
  for (int fs : rates) {
    for (int length : lengths) {
      for (const Signal& s : signals) {
        for (int ratio : {12, 1}) {
          if (ratio == 1 && length > 1000) continue;
          std::vector<double> x(length);
          for (int i = 0; i < length; ++i) x[i] = s.sample(i, fs);
          const Contour c = Analyse(x, fs, ratio);
          const std::string name = std::string(s.name) + ", " + std::to_string(length) +
                                   " samples at " + std::to_string(fs) + " Hz, ratio " +
                                   std::to_string(ratio);
          ASSERT_EQ(static_cast<int>(c.times.size()), F0FrameCount(length, fs, FRAME_PERIOD_MS));
          for (size_t i = 0; i < c.times.size(); ++i) {
            ASSERT_DOUBLE_EQ(c.times[i], i * 0.005) << name;
            const double f0 = c.coarse[i];
            ASSERT_TRUE(f0 == 0.0 || (f0 >= F0_MIN && f0 <= F0_MAX)) << name << ": " << f0;
            ASSERT_TRUE(std::isfinite(c.refined[i])) << name;
            ASSERT_EQ(c.refined[i] == 0.0, f0 == 0.0) << name;
          }
          // Shorter than two guard spans (2 x 7 frames): nothing can be voiced.
          if (c.times.size() < 14) {
            for (double f0 : c.coarse) ASSERT_EQ(f0, 0.0) << name;
          }
        }
      }
    }
  }
}

// A line "key: value kB" of /proc/self/status in bytes, -1 when absent.
[[maybe_unused]] int64_t StatusBytes(const char* key) {
  FILE* file = std::fopen("/proc/self/status", "r");
  if (file == nullptr) return -1;
  char line[256];
  int64_t bytes = -1;
  while (std::fgets(line, sizeof line, file) != nullptr) {
    if (std::strncmp(line, key, std::strlen(key)) != 0) continue;
    long long kb = 0;
    if (std::sscanf(line + std::strlen(key), " %lld", &kb) == 1) bytes = kb * 1024;
    break;
  }
  std::fclose(file);
  return bytes;
}

// Resets the process's peak resident set to its current size; false where
// the kernel does not offer it.
[[maybe_unused]] bool ResetPeakResident() {
  FILE* file = std::fopen("/proc/self/clear_refs", "w");
  if (file == nullptr) return false;
  const bool written = std::fputs("5", file) >= 0;
  return std::fclose(file) == 0 && written;
}

TEST(F0Contour, PeakMemoryDoesNotGrowWithTheThreadCount) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer changes what the process keeps resident";
#else
  // Two minutes at 16 kHz: each whole-signal array of the estimator is 2 MB,
  // far above the allocator's own noise, and eight threads would hold eight
  // bands at once if nothing bounded them.
  const int fs = 16000;
  const std::vector<double> x = test_signals::MakeSpeechLike(fs, 120.0);
  const int n = static_cast<int>(x.size());
  const int frame_count = F0FrameCount(n, fs, FRAME_PERIOD_MS);
  std::vector<double> times(frame_count), f0(frame_count), plain_f0(frame_count);
  auto added_peak = [&](int threads, std::vector<double>* out) -> int64_t {
    if (!ResetPeakResident()) return -1;
    const int64_t before = StatusBytes("VmRSS:");
    EstimateF0(x.data(), n, fs, 12, times.data(), out->data(), FRAME_PERIOD_MS, F0_MIN, F0_MAX, 2.0,
               threads);
    const int64_t peak = StatusBytes("VmHWM:");
    return before < 0 || peak < 0 ? -1 : peak - before;
  };
  const int64_t one = added_peak(1, &plain_f0);
  if (one < 0) GTEST_SKIP() << "the kernel keeps no resettable peak of the resident set";
  const int64_t eight = added_peak(8, &f0);
  ASSERT_EQ(f0, plain_f0);
  RecordProperty("bytes_per_sample_1_thread", std::to_string(static_cast<double>(one) / n));
  RecordProperty("bytes_per_sample_8_threads", std::to_string(static_cast<double>(eight) / n));
  // One thread peaks in the decimator (its copy of the input, 8 bytes per
  // sample); the bands on eight threads may add a little on top, not eight bands.
  EXPECT_LT(eight, one + n * 2) << one / n << " and " << eight / n << " bytes per sample";
#endif
}

}  // namespace
