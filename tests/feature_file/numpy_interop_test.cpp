// numpy reads a trivox feature file with the documented names, shapes and
// dtypes, and trivox reads back what numpy writes (stored and deflated) after
// an edit of F0. Runs Debian's python3 with python3-numpy.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "feature_file/feature_compare.h"
#include "feature_file/feature_fixture.h"
#include "trivox/feature_file.h"

namespace {

constexpr const char* PYTHON = "/usr/bin/python3";

using trivox_test::SameBits;

TEST(NumpyInterop, NumpyReadsTrivoxFilesAndTrivoxReadsNumpyEdits) {
  char pattern[] = "/tmp/trivox_numpy_XXXXXX";
  const std::string folder = mkdtemp(pattern);
  const std::string script =
      std::string(TRIVOX_SOURCE_DIR) + "/tests/feature_file/numpy_interop.py";
  for (bool float32 : {false, true}) {
    SCOPED_TRACE(float32 ? "float32" : "float64");
    const trivox::Features original = trivox_test::MakeFeatures(11);
    const std::string source = folder + "/trivox.npz";
    ASSERT_TRUE(trivox::SaveFeatures(original, source, {.float32 = float32}).ok());
    // What trivox itself reads back from its file: the reference for the edits.
    trivox::Result<trivox::Features> written = trivox::LoadFeatures(source);
    ASSERT_TRUE(written.ok()) << written.error().message;

    const std::string plain = folder + "/plain.npz";
    const std::string compressed = folder + "/compressed.npz";
    const std::string command = std::string(PYTHON) + " " + script + " " +
                                (float32 ? "float32" : "float64") + " " + source + " " + plain +
                                " " + compressed;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;

    for (const std::string& edited : {plain, compressed}) {
      trivox::Result<trivox::Features> back = trivox::LoadFeatures(edited);
      ASSERT_TRUE(back.ok()) << back.error().message;
      const trivox::Features& g = back.value();
      ASSERT_EQ(g.f0.size(), original.f0.size());
      for (size_t k = 0; k < g.f0.size(); ++k) EXPECT_EQ(g.f0[k], 2.0 * original.f0[k]) << k;
      EXPECT_EQ(g.time, original.time);
      EXPECT_TRUE(SameBits(g.spectrogram, written.value().spectrogram));
      EXPECT_TRUE(SameBits(g.aperiodicity, written.value().aperiodicity));
      EXPECT_TRUE(SameBits(g.excitation, written.value().excitation));
      // The halves stay those of the analysis F0 after F0 was edited.
      EXPECT_EQ(g.excitation_half, original.excitation_half);
      EXPECT_EQ(g.noise_state, original.noise_state);
      EXPECT_EQ(g.sample_rate, original.sample_rate);
      EXPECT_EQ(g.settings.f0_ceiling_hz, original.settings.f0_ceiling_hz);
    }
    // The compressed file really holds deflated entries.
    EXPECT_LT(std::filesystem::file_size(compressed), std::filesystem::file_size(plain));
  }
  std::filesystem::remove_all(folder);
}

}  // namespace
