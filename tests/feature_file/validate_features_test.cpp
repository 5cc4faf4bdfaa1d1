// ValidateFeatures: whole features pass; each kind of damage gives its own
// message naming the field and the place.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "feature_file/feature_fixture.h"
#include "trivox/trivox.h"

namespace {

using trivox::Features;
using trivox_test::MakeFeatures;

// Pins down ValidateFeatures from both sides, what it must let through and what it must refuse.
// The first test takes intact fixtures and pushes values to the edge of their ranges, expecting
// success. The second walks a table in which each entry damages a fresh fixture and gives the
// exact message expected back. Frame counts and sizes in those messages, such as 7 frames and 513
// columns, come from the fixture's defaults, so changing the defaults means changing the table.
TEST(ValidateFeatures, AcceptsWholeFeaturesOfEverySourceAndTheGridNumpyMakes) {
  for (trivox::Source source :
       {trivox::Source::kBoth, trivox::Source::kExcitation, trivox::Source::kAperiodicity}) {
    EXPECT_TRUE(trivox::ValidateFeatures(MakeFeatures(7, source)).ok());
  }
  // np.arange(n) * 0.005 differs from k * 5 / 1000 in the last bits.
  Features f = MakeFeatures(4000);
  // With 4000 frames the last time is 3999 * 0.005, about 19.995 s, so rounding differences appear
  // at many magnitudes. An exact comparison with the grid would fail here, while the table below
  // still expects a 0.001 s shift to be refused.
  for (size_t k = 0; k < f.time.size(); ++k) f.time[k] = static_cast<double>(k) * 0.005;
  EXPECT_TRUE(trivox::ValidateFeatures(f).ok());
  // A single frame and the bounds of the values are accepted.
  Features one = MakeFeatures(1);
  one.aperiodicity.row(0)[0] = 0.0;
  one.aperiodicity.row(0)[1] = 1.0;
  // The largest double below half the rate, the closest f0 can come to the limit from beneath.
  one.f0[0] = std::nextafter(trivox_test::FIXTURE_HALF_RATE, 0.0);
  // The streamed part runs only when the expectation fails, so error() is read only from a refused
  // status.
  EXPECT_TRUE(trivox::ValidateFeatures(one).ok()) << trivox::ValidateFeatures(one).error().message;
}

struct BrokenCase {
  const char* what;
  // A std::function rather than a plain function pointer, because some of the lambdas capture nan
  // or inf.
  std::function<void(Features&)> damage;
  const char* message;
};

TEST(ValidateFeatures, RefusesEachKindOfDamageWithItsMessage) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Some entries break more than one rule, so their messages also fix the order of the checks. An
  // fft_size of 2048 would need 1025 columns and disagrees with the fixture's 513, yet the
  // fft_size message must come first.
  const BrokenCase cases[] = {
      {"rate too low", [](Features& f) { f.sample_rate = 3999; },
       "sample_rate: 3999 Hz is outside 4000..192000 Hz"},
      {"rate too high", [](Features& f) { f.sample_rate = 192001; },
       "sample_rate: 192001 Hz is outside 4000..192000 Hz"},
      {"fft size of another rate", [](Features& f) { f.fft_size = 2048; },
       "fft_size: 2048; sample_rate 16000 Hz needs 1024"},
      {"frame period", [](Features& f) { f.frame_period_ms = 10.0; },
       "frame_period_ms: 10; trivox frames are 5 ms apart"},
      {"no frames",
       [](Features& f) {
         // Both vectors are emptied so that their lengths still agree. The matrices keep 7 rows,
         // so the empty check has to come before the row comparison.
         f.f0.clear();
         f.time.clear();
       },
       "f0: no frames"},
      {"time shorter", [](Features& f) { f.time.pop_back(); }, "time: 6 values; f0 has 7 frames"},
      {"spectrogram rows", [](Features& f) { f.spectrogram = trivox::Matrix(6, 513); },
       "spectrogram: 6 rows; f0 has 7 frames"},
      {"spectrogram columns", [](Features& f) { f.spectrogram = trivox::Matrix(7, 1025); },
       "spectrogram: 1025 columns; fft_size 1024 needs 513"},
      {"aperiodicity columns", [](Features& f) { f.aperiodicity = trivox::Matrix(7, 512); },
       "aperiodicity: 512 columns; fft_size 1024 needs 513"},
      {"excitation columns", [](Features& f) { f.excitation = trivox::Matrix(7, 513); },
       "excitation: 513 columns; fft_size 1024 needs 1025"},
      {"no source rows",
       [](Features& f) {
         f.aperiodicity = trivox::Matrix();
         f.excitation = trivox::Matrix();
       },
       "features: neither aperiodicity nor excitation rows"},
      {"excitation_half length", [](Features& f) { f.excitation_half.assign(6, 100); },
       "excitation_half: 6 values; f0 has 7 frames"},
      {"excitation_half zero",
       [](Features& f) {
         // Filling 7 entries first satisfies the length check, leaving the zero at frame 4 as the
         // only fault.
         f.excitation_half.assign(7, 100);
         f.excitation_half[4] = 0;
       },
       "excitation_half: frame 4 is not positive"},
      {"excitation_half beyond the segment",
       [](Features& f) {
         f.excitation_half.assign(7, 100);
         // One past the limit of 1024 / 2 = 512.
         f.excitation_half[2] = 513;
       },
       "excitation_half: frame 2 is 513; fft_size 1024 allows at most 512"},
      {"time off the grid", [](Features& f) { f.time[3] = 0.016; },
       "time: frame 3 is at 0.016 s; the 5 ms grid puts it at 0.015 s"},
      {"time NaN", [nan](Features& f) { f.time[2] = nan; }, "time: frame 2 is not finite"},
      {"f0 NaN", [nan](Features& f) { f.f0[5] = nan; }, "f0: frame 5 is not finite"},
      {"f0 infinite", [inf](Features& f) { f.f0[0] = inf; }, "f0: frame 0 is not finite"},
      {"f0 negative", [](Features& f) { f.f0[1] = -1e-300; }, "f0: frame 1 is negative"},
      {"f0 above Nyquist", [](Features& f) { f.f0[6] = 8000.5; },
       "f0: frame 6 (8000.5 Hz) is above half the sampling rate"},
      {"spectrogram zero", [](Features& f) { f.spectrogram.row(2)[3] = 0.0; },
       "spectrogram: row 2 bin 3 is not positive"},
      {"spectrogram NaN", [nan](Features& f) { f.spectrogram.row(6)[512] = nan; },
       "spectrogram: row 6 bin 512 is not positive"},
      {"spectrogram infinite", [inf](Features& f) { f.spectrogram.row(0)[0] = inf; },
       "spectrogram: row 0 bin 0 is not finite"},
      {"aperiodicity above 1",
       [](Features& f) { f.aperiodicity.row(1)[2] = std::nextafter(1.0, 2.0); },
       "aperiodicity: row 1 bin 2 is outside [0, 1]"},
      {"aperiodicity negative", [](Features& f) { f.aperiodicity.row(4)[0] = -0.5; },
       "aperiodicity: row 4 bin 0 is outside [0, 1]"},
      {"aperiodicity NaN", [nan](Features& f) { f.aperiodicity.row(3)[9] = nan; },
       "aperiodicity: row 3 bin 9 is outside [0, 1]"},
      {"excitation infinite", [inf](Features& f) { f.excitation.row(5)[1024] = -inf; },
       "excitation: row 5 value 1024 is not finite"},
      {"settings not finite", [nan](Features& f) { f.settings.f0_ceiling_hz = nan; },
       "f0_ceiling_hz: not finite"},
      {"decimation used", [](Features& f) { f.f0_decimation_used = 13; },
       "f0_decimation_used: 13 is outside 1..12"},
      {"silent noise stream",
       [](Features& f) {
         f.noise_state.words = {0, 0, 0, 0};
       },
       "noise_state: all four words are zero"},
  };
  for (const BrokenCase& c : cases) {
    // Rebuilt for every case so that no damage carries over to the next.
    Features f = MakeFeatures();
    c.damage(f);
    const trivox::Status s = trivox::ValidateFeatures(f);
    // ASSERT leaves the test here if damage was accepted, so error() below is never read from a
    // successful status; the remaining cases then don't run.
    ASSERT_FALSE(s.ok()) << c.what;
    // Compares the whole text, so number formatting counts too: 10.0 must print as 10.
    EXPECT_EQ(s.error().message, c.message) << c.what;
    EXPECT_EQ(s.error().code, trivox::ErrorCode::kInvalidArgument) << c.what;
  }
}

}  // namespace
