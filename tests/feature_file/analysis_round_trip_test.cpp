// A real analysis of the bundled example through a feature file: the file
// gives back the features bit for bit, synthesis from it gives the same
// samples on both roads, F0 doubled in numpy synthesises as a pitch scale of
// 2 does, and the rows streamed out of the analysis into a FeatureFileWriter
// make the file of the whole analysis.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/shared_helpers.h"
#include "feature_file/feature_compare.h"
#include "support/test_signals.h"
#include "trivox/feature_file.h"
#include "trivox/trivox.h"

namespace {

// Runs the example speech through the analysis once and checks that feature files carry the result
// without loss. The suite set-up stores the samples, rate and features in static members, which
// the tests share and must leave unchanged. Each test writes files to temporary paths, reads them
// back and compares either bytes, features or the samples synthesised on both roads. One test
// builds its files row by row from a second analysis, and another sends a file through a Python
// script before loading it.
constexpr const char* PYTHON = "/usr/bin/python3";

// The members are static because the analysis is made once for the suite, while gtest creates a
// new fixture object for each test.
class AnalysisRoundTrip : public ::testing::Test {
 protected:
  // An ASSERT here returns from this function only, so analysis_ stays null if the WAV has no
  // samples or the analysis fails.
  static void SetUpTestSuite() {
    int fs = 0;
    samples_ =
        new std::vector<double>(test_signals::ReadWavFile(test_signals::ExampleSpeechPath(), &fs));
    rate_ = fs;
    ASSERT_FALSE(samples_->empty());
    trivox::Result<trivox::Features> f =
        trivox::Analyze(*samples_, fs, trivox::AnalysisSettings{}, trivox::Source::kBoth);
    ASSERT_TRUE(f.ok()) << f.error().message;
    analysis_ = new trivox::Features(std::move(f).value());
  }
  // Deleting a null pointer does nothing, so this also works after a set-up that stopped early.
  static void TearDownTestSuite() {
    delete analysis_;
    analysis_ = nullptr;
    delete samples_;
    samples_ = nullptr;
  }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. A failed
  // synthesis is recorded here and gives an empty vector, so two failures would compare equal but
  // the test still fails.
  static std::vector<double> Synth(const trivox::Features& f, trivox::Road road) {
    trivox::Result<std::vector<double>> y = trivox::Synthesize(f, road);
    EXPECT_TRUE(y.ok()) << y.error().message;
    return y.ok() ? y.value() : std::vector<double>{};
  }

  static std::vector<double>* samples_;
  static int rate_;
  static trivox::Features* analysis_;
};

std::vector<double>* AnalysisRoundTrip::samples_ = nullptr;
int AnalysisRoundTrip::rate_ = 0;
trivox::Features* AnalysisRoundTrip::analysis_ = nullptr;

std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Feeds two writers, float64 and float32, from one streaming analysis. Each finished file must
// equal, byte for byte, what SaveFeatures writes from the shared analysis, so the layout, the rows
// and the closing arrays must all agree.
TEST_F(AnalysisRoundTrip, RowsStreamedIntoAWriterMakeTheFileOfTheWholeAnalysis) {
  // Everything the layout needs is known before the first row.
  const trivox::AnalysisSettings settings;
  trivox::FeatureFileLayout layout;
  layout.sample_rate = rate_;
  layout.fft_size = FftSizeForSpectrum(rate_);
  layout.frame_count = trivox::FrameGrid::FrameCount(static_cast<int64_t>(samples_->size()), rate_);
  layout.source = trivox::Source::kBoth;
  layout.settings = settings;
  layout.f0_decimation_used = settings.f0_decimation;
  std::vector<std::string> paths;
  std::vector<trivox::FeatureFileWriter> writers;
  // The order matters later: index 0 is the float64 writer and index 1 the float32 one, which the
  // comparison loop relies on with i == 1.
  for (bool float32 : {false, true}) {
    paths.push_back(test_signals::TempPath(float32 ? "streamed32.npz" : "streamed64.npz"));
    trivox::Result<trivox::FeatureFileWriter> w =
        trivox::FeatureFileWriter::Create(paths.back(), layout, {.float32 = float32});
    ASSERT_TRUE(w.ok()) << w.error().message;
    writers.push_back(std::move(w).value());
  }
  // The sink gets blocks of rows while the analysis runs and hands each block to both writers. The
  // first failed Append is returned as the sink's status. Time, F0 and the noise state are taken
  // from the returned features afterwards.
  trivox::Result<trivox::Features> rest = trivox::AnalyzeToSink(
      *samples_, rate_, settings, trivox::Source::kBoth, [&](const trivox::FrameRows& rows) {
        for (trivox::FeatureFileWriter& w : writers)
          if (trivox::Status s = w.Append(rows); !s.ok()) return s;
        return trivox::Status();
      });
  ASSERT_TRUE(rest.ok()) << rest.error().message;
  for (size_t i = 0; i < writers.size(); ++i) {
    // Finish comes after the last row, since these three arrays are complete only once the
    // analysis has returned.
    const trivox::Status s =
        writers[i].Finish(rest.value().time, rest.value().f0, rest.value().noise_state);
    ASSERT_TRUE(s.ok()) << s.error().message;
    const std::string whole = test_signals::TempPath("whole.npz");
    ASSERT_TRUE(trivox::SaveFeatures(*analysis_, whole, {.float32 = i == 1}).ok());
    // Compared inside EXPECT_TRUE so that a mismatch prints the path and not two whole binary
    // files.
    EXPECT_TRUE(ReadBytes(paths[i]) == ReadBytes(whole)) << paths[i];
    std::filesystem::remove(whole);
    std::filesystem::remove(paths[i]);
  }
}

TEST_F(AnalysisRoundTrip, FileGivesBackTheAnalysisAndItsSynthesis) {
  const std::string path = test_signals::TempPath("analysis.npz");
  ASSERT_TRUE(trivox::SaveFeatures(*analysis_, path).ok());
  trivox::Result<trivox::Features> back = trivox::LoadFeatures(path);
  std::filesystem::remove(path);
  ASSERT_TRUE(back.ok()) << back.error().message;
  // A copy, because the halves may be filled in below and the shared analysis must not change.
  trivox::Features expected = *analysis_;
  if (expected.excitation_half.empty())  // the reader derives halves a file lacks
    expected.excitation_half = back.value().excitation_half;
  trivox_test::ExpectSameFeatures(expected, back.value());
  // The aperiodicity road continues the noise stream from the file's state.
  for (trivox::Road road : {trivox::Road::kExcitation, trivox::Road::kAperiodicity})
    EXPECT_EQ(Synth(back.value(), road), Synth(*analysis_, road)) << trivox::RoadName(road);
}

TEST_F(AnalysisRoundTrip, Float32FileSynthesisesWithinHalfASixteenBitStep) {
  // Rounding the spectral rows to float32 must stay far below what a 16-bit
  // output can show; on the example it is below 0.001 of a step.
  constexpr double HALF_STEP = 0.5 / 32767.0;  // full scale 1.0
  const std::string path = test_signals::TempPath("analysis_float32.npz");
  ASSERT_TRUE(trivox::SaveFeatures(*analysis_, path, {.float32 = true}).ok());
  trivox::Result<trivox::Features> back = trivox::LoadFeatures(path);
  std::filesystem::remove(path);
  ASSERT_TRUE(back.ok()) << back.error().message;
  for (trivox::Road road : {trivox::Road::kExcitation, trivox::Road::kAperiodicity}) {
    const std::vector<double> wide = Synth(*analysis_, road);
    const std::vector<double> narrow = Synth(back.value(), road);
    // Fatal, since the loop below indexes both vectors with one counter.
    ASSERT_EQ(wide.size(), narrow.size());
    double largest = 0.0;
    for (size_t i = 0; i < wide.size(); ++i)
      largest = std::max(largest, std::fabs(wide[i] - narrow[i]));
    EXPECT_GT(largest, 0.0) << trivox::RoadName(road);  // the file really was narrowed
    EXPECT_LT(largest, HALF_STEP) << trivox::RoadName(road);
  }
}

// The script gets the saved file and two output paths. Both outputs must load and synthesise
// exactly as the features scaled in memory do, on both roads.
TEST_F(AnalysisRoundTrip, F0DoubledInNumpyIsAPitchScaleOfTwo) {
  const std::string path = test_signals::TempPath("analysis_for_numpy.npz");
  const std::string plain = test_signals::TempPath("analysis_plain.npz");
  const std::string compressed = test_signals::TempPath("analysis_compressed.npz");
  ASSERT_TRUE(trivox::SaveFeatures(*analysis_, path).ok());
  const std::string command = std::string(PYTHON) + " " + TRIVOX_SOURCE_DIR +
                              "/tests/feature_file/numpy_interop.py float64 " + path + " " + plain +
                              " " + compressed;
  // std::system waits for the command to end, so both output files are complete before they are
  // loaded.
  ASSERT_EQ(std::system(command.c_str()), 0) << command;

  // ScalePitch changes its argument in place, so it works on a copy of the shared analysis.
  trivox::Features scaled = *analysis_;
  ASSERT_TRUE(trivox::ScalePitch(scaled, 2.0).ok());
  for (const std::string& edited : {plain, compressed}) {
    trivox::Result<trivox::Features> back = trivox::LoadFeatures(edited);
    ASSERT_TRUE(back.ok()) << back.error().message;
    for (trivox::Road road : {trivox::Road::kExcitation, trivox::Road::kAperiodicity})
      EXPECT_EQ(Synth(back.value(), road), Synth(scaled, road))
          << edited << " " << trivox::RoadName(road);
  }
  for (const std::string& p : {path, plain, compressed}) std::filesystem::remove(p);
}

}  // namespace
