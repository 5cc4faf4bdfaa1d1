// The library links into a shared module (position-independent code) and runs
// there: the module is loaded with dlopen and its analysis and resynthesis
// match the same calls made in this program.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "support/test_signals.h"
#include "trivox/trivox.h"

namespace {

using AnalyzeEntry = int64_t (*)(const double*, int64_t, int, double*, int64_t);

TEST(SharedModule, LoadsAndRunsAnAnalysis) {
  void* module = dlopen(TRIVOX_FACE_MODULE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  const auto analyze = reinterpret_cast<AnalyzeEntry>(dlsym(module, "trivox_module_analyze"));
  const auto resynthesize =
      reinterpret_cast<AnalyzeEntry>(dlsym(module, "trivox_module_resynthesize"));
  ASSERT_NE(analyze, nullptr) << dlerror();
  ASSERT_NE(resynthesize, nullptr) << dlerror();

  const int fs = 16000;
  const std::vector<double> x =
      test_signals::QuantiseTo16Bits(test_signals::MakeHarmonicVowel(fs, 0.5, 130.0, 170.0));
  trivox::Result<trivox::Features> here =
      trivox::Analyze(x, fs, trivox::AnalysisSettings{}, trivox::Source::kAperiodicity);
  ASSERT_TRUE(here.ok()) << here.error().message;

  std::vector<double> f0(here.value().f0.size() + 10, -1.0);
  const int64_t frames = analyze(x.data(), static_cast<int64_t>(x.size()), fs, f0.data(),
                                 static_cast<int64_t>(f0.size()));
  ASSERT_EQ(frames, here.value().frame_count());
  f0.resize(static_cast<size_t>(frames));
  EXPECT_EQ(f0, here.value().f0);

  const trivox::Result<std::vector<double>> y =
      trivox::Synthesize(here.value(), trivox::Road::kAperiodicity);
  ASSERT_TRUE(y.ok()) << y.error().message;
  std::vector<double> from_module(y.value().size());
  const int64_t n = resynthesize(x.data(), static_cast<int64_t>(x.size()), fs, from_module.data(),
                                 static_cast<int64_t>(from_module.size()));
  ASSERT_EQ(n, static_cast<int64_t>(y.value().size()));
  EXPECT_EQ(from_module, y.value());

  // A refusal crosses the module boundary as a value, not a crash.
  EXPECT_EQ(analyze(x.data(), 0, fs, f0.data(), 0), -1);
  EXPECT_EQ(dlclose(module), 0);
}

}  // namespace
