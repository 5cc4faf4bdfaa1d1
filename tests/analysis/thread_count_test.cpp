// The analysis stages that run frames on several workers give, for every
// thread count, exactly the values of a plain loop over the frames.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "analysis/aperiodicity_estimation.h"
#include "analysis/band_aperiodicity.h"
#include "analysis/band_tree.h"
#include "analysis/f0_estimation.h"
#include "analysis/f0_refinement.h"
#include "common/shared_helpers.h"
#include "driver/pipeline.h"
#include "support/test_signals.h"

namespace {

constexpr double FRAME_PERIOD_MS = 5.0;
constexpr double SECONDS = 1.5;
const int THREAD_COUNTS[] = {1, 2, 3, 8, 16};
const int RATES[] = {16000, 44100};

// One test signal with its coarse and refined contours.
struct Fixture {
  explicit Fixture(int fs)
      : fs(fs),
        x(test_signals::MakeSpeechLike(fs, SECONDS)),
        length(static_cast<int>(x.size())),
        frame_count(static_cast<int>(FrameCount(length, fs))),
        fft_size(FftSizeForSpectrum(fs)),
        times(frame_count),
        coarse_f0(frame_count),
        f0(frame_count) {
    EstimateF0(x.data(), length, fs, 12, times.data(), coarse_f0.data(), FRAME_PERIOD_MS, 80.0,
               640.0, 2.0);
    RefineF0(x.data(), length, fs, times.data(), coarse_f0.data(), frame_count, f0.data());
  }
  int fs;
  std::vector<double> x;
  int length, frame_count, fft_size;
  std::vector<double> times, coarse_f0, f0;
};

// Rows in one block, handed to the stages as row pointers.
struct Rows {
  Rows(int rows, int columns) : columns(columns), values(size_t(rows) * columns), pointers(rows) {
    for (int r = 0; r < rows; ++r) pointers[r] = values.data() + size_t(r) * columns;
  }
  int columns;
  std::vector<double> values;
  std::vector<double*> pointers;
};

bool SameBits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// The refined contour by a plain loop: every voiced frame on a workspace of its own.
std::vector<double> PlainRefinement(const Fixture& f) {
  std::vector<double> refined(f.frame_count, 0.0);
  for (int i = 0; i < f.frame_count; ++i) {
    if (f.coarse_f0[i] == 0.0) continue;
    const double start = ClampStartF0(f.coarse_f0[i]);
    const int half_span = RefineHalfSpan(f.fs, start);
    const int span = 2 * half_span + 1;
    std::vector<double> offsets(span);
    for (int j = 0; j < span; ++j) offsets[j] = (j - half_span) / static_cast<double>(f.fs);
    const double value =
        RefineFrameF0(f.x.data(), f.length, f.fs, RefineFftSize(span), offsets.data(), span,
                      f.times[i], start, span / static_cast<double>(f.fs));
    refined[i] = ChooseRefinedF0(start, value);
  }
  return refined;
}

// The band tree by a plain loop: split, measure the high band, go on with the low band.
Rows PlainBands(const Fixture& f, int window_ms) {
  const int bands = NumberOfBands(f.fs);
  Rows values(f.frame_count, bands);
  int n = f.length + FILTER_MARGIN;
  std::vector<double> work(LevelFftSize(BandLevelLength(f.length, 0)) * 2, 0.0);
  std::copy(f.x.begin(), f.x.end(), work.begin());
  std::vector<double> low(work.size()), high(work.size()), decimated(work.size());
  double band_fs = f.fs / 2.0;
  for (int i = 0; i <= bands - 2; ++i) {
    SplitBand(LevelFftSize(n), work.data(), n, BAND_HIGHPASS_TAPS, BAND_LOWPASS_TAPS, low.data(),
              high.data(), decimated.data());
    band_fs = f.fs / std::pow(2.0, i + 1);
    const int h = RoundHalfAway(n * 0.5);
    MeasureBandAperiodicity(decimated.data(), h, f.f0.data(), f.times.data(), f.frame_count,
                            window_ms, bands - 1 - i, values.pointers.data(), band_fs,
                            FILTER_DELAY / band_fs);
    for (int k = 0; k < n; k += 2) work[k / 2] = low[k];
    std::fill(work.begin() + h, work.end(), 0.0);
    n = h + FILTER_MARGIN;
  }
  MeasureBandAperiodicity(work.data(), n - FILTER_MARGIN, f.f0.data(), f.times.data(),
                          f.frame_count, window_ms, 0, values.pointers.data(), band_fs,
                          FILTER_DELAY / band_fs);
  return values;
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
