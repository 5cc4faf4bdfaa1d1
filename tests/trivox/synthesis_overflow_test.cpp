// Features that pass validation but hold values near the top of the double
// range: Synthesize returns finite samples or refuses, never infinities or NaN.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "feature_file/feature_fixture.h"
#include "trivox/trivox.h"

namespace {

using trivox::Features;

constexpr double LARGEST = std::numeric_limits<double>::max();

// Overwrites every cell, so no frame or column keeps an ordinary value from the fixture.
void Fill(trivox::Matrix& m, double value) {
  for (int64_t k = 0; k < m.rows(); ++k)
    for (int64_t b = 0; b < m.columns(); ++b) m.row(k)[b] = value;
}

TEST(SynthesisOverflow, HugeValuesGiveFiniteSamplesOrARefusal) {
  struct Case {
    const char* what;
    trivox::Road road;
    std::function<void(Features&)> edit;
    bool synthesises;  // false: refused with the overflow message
  };
  // Excitation at 1e300 passes alone, and so does a spectrogram at the largest double, about
  // 1.8e308. Excitation at that largest value is refused, and so are the two matrices at 1e300
  // together, so the limit depends on how they combine and not on one matrix alone.
  const Case cases[] = {
      {"excitation 1e300", trivox::Road::kExcitation,
       [](Features& f) { Fill(f.excitation, 1e300); }, true},
      {"spectrogram at the largest double", trivox::Road::kExcitation,
       [](Features& f) { Fill(f.spectrogram, LARGEST); }, true},
      {"spectrogram at the largest double, aperiodicity road", trivox::Road::kAperiodicity,
       [](Features& f) { Fill(f.spectrogram, LARGEST); }, true},
      {"excitation at the largest double", trivox::Road::kExcitation,
       [](Features& f) { Fill(f.excitation, LARGEST); }, false},
      {"excitation and spectrogram both 1e300", trivox::Road::kExcitation,
       [](Features& f) {
         Fill(f.excitation, 1e300);
         Fill(f.spectrogram, 1e300);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case edits a fresh set of features, so huge values do not carry over to the next one.
    Features f = trivox_test::MakeFeatures(40);
    c.edit(f);
    // Validation has to accept the values first; otherwise a refusal below would not show that
    // Synthesize found the overflow itself.
    ASSERT_TRUE(trivox::ValidateFeatures(f).ok());
    trivox::SynthesisSettings settings;
    settings.pulse_placement = trivox::PulsePlacement::kClassic;
    const trivox::Result<std::vector<double>> y = trivox::Synthesize(f, c.road, settings);
    if (c.synthesises) {
      ASSERT_TRUE(y.ok()) << y.error().message;
      // isfinite is false for NaN as well as for both infinities.
      for (double v : y.value()) ASSERT_TRUE(std::isfinite(v));
    } else {
      ASSERT_FALSE(y.ok());
      EXPECT_EQ(y.error().code, trivox::ErrorCode::kInvalidArgument);
      // The error code alone could stand for another bad argument, so the text is checked too.
      EXPECT_NE(y.error().message.find("overflows"), std::string::npos) << y.error().message;
    }
  }
}

// A value far out of range is shown short, not as hundreds of digits.
TEST(SynthesisOverflow, RefusedValuesAreShownShort) {
  struct Case {
    const char* what;
    std::function<void(Features&)> edit;
    const char* message;
  };
  // The grid time in the second message is the frame number times the period: frame 2 at 5 ms is
  // 0.01 s. In plain decimals 1e300 would take 301 digits.
  const Case cases[] = {
      {"f0", [](Features& f) { f.f0[1] = 1e300; },
       "f0: frame 1 (1e+300 Hz) is above half the sampling rate"},
      {"time", [](Features& f) { f.time[2] = -1e300; },
       "time: frame 2 is at -1e+300 s; the 5 ms grid puts it at 0.01 s"},
      {"frame period", [](Features& f) { f.frame_period_ms = 1e300; },
       "frame_period_ms: 1e+300; trivox frames are 5 ms apart"},
  };
  for (const Case& c : cases) {
    Features f = trivox_test::MakeFeatures();
    c.edit(f);
    const trivox::Status status = trivox::ValidateFeatures(f);
    ASSERT_FALSE(status.ok()) << c.what;
    // The whole message is compared, so a change in how numbers are printed fails here.
    EXPECT_EQ(status.error().message, c.message) << c.what;
  }
}

}  // namespace
