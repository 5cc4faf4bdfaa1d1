/*
 * Checks the path from a per-frame F0 contour to an output waveform, part by part and then as a
 * whole. The contour gives pulse times, a time selects a frame, that frame's packed excitation row
 * times the minimum-phase spectrum of its envelope gives a response, and the responses are added
 * up around their pulses. Expected outputs come from simpler arithmetic written out here, such as
 * counting covering pulses or a plain complex product. Tests share no mutable state: fixtures and
 * random generators are rebuilt with fixed seeds, and a test that sets up transform workspaces
 * releases them itself. The last tests require block-wise synthesis to equal the one-call result
 * bit for bit.
 */
#include "synthesis/excitation_synthesis.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "analysis/analysis_pulses.h"
#include "analysis/excitation_extraction.h"
#include "common/shared_helpers.h"
#include "support/excitation_fixtures.h"
#include "support/test_signals.h"

namespace {

using excitation_fixtures::Bin;
using excitation_fixtures::DirectDft;
using excitation_fixtures::Matrix;
using excitation_fixtures::WindowedSegment;

// Milliseconds, as the synthesis calls take it; the pulse functions want seconds, hence the
// division by 1000 at their calls. The helpers below and several tests write the same period as
// 0.005 or 5.0, so a new value has to be changed there too.
constexpr double FRAME_PERIOD_MS = 5.0;

// Counts both end points of the grid: 1.0 s gives 1.0 / 0.005 = 200 periods and so 201 frames.
int FrameCount(double seconds) { return static_cast<int>(seconds / 0.005) + 1; }

// The output runs from the first frame's time to the last one's, both included. 21 frames at 16
// kHz span 20 * 5 ms = 0.1 s, which is 1600 samples plus 1. A single frame gives one sample.
int OutputLength(int frame_count, int fs) {
  return static_cast<int>((frame_count - 1) * 5.0 / 1000.0 * fs) + 1;
}

// Turns pulse times in seconds into sample indices, the unit most expectations here are written
// in. The time buffer has one slot per output sample, and only the first `count` entries are read
// back.
std::vector<int> SynthesisPulseSamples(const std::vector<double>& f0, int fs) {
  const int frame_count = static_cast<int>(f0.size());
  const int y_length = OutputLength(frame_count, fs);
  std::vector<double> times(y_length);
  const int count = ComputeSynthesisPulses(f0.data(), frame_count, fs, y_length, times.data(),
                                           FRAME_PERIOD_MS / 1000.0);
  std::vector<int> samples;
  for (int i = 0; i < count; ++i) samples.push_back(RoundHalfAway(times[i] * fs));
  return samples;
}

TEST(ComputeSynthesisPulses, ConstantHundredHertzStartsAt158) {
  const std::vector<int> pulses =
      SynthesisPulseSamples(std::vector<double>(FrameCount(1.0), 100.0), 16000);
  ASSERT_GE(pulses.size(), 4u);
  EXPECT_EQ(std::vector<int>(pulses.begin(), pulses.begin() + 4),
            (std::vector<int>{158, 318, 479, 639}));
  // The running phase sum lands every wrap on a sample boundary, so its rounding
  // shifts a pulse by at most one sample and never accumulates.
  ASSERT_NEAR(static_cast<double>(pulses.size()), 100.0, 1.0);
  // The period is 16000 / 100 = 160 samples, so without rounding pulse i would sit at 158 + 160 *
  // i. Pulse 2 would be at 478 and is listed as 479, offset 1. Testing the offset from the ideal
  // position, not the gap to the previous pulse, is what shows that errors do not add up.
  for (size_t i = 0; i < pulses.size(); ++i) {
    const int offset = pulses[i] - (158 + 160 * static_cast<int>(i));
    EXPECT_TRUE(offset == 0 || offset == 1) << "pulse " << i << " at " << pulses[i];
  }
}

TEST(ComputeSynthesisPulses, RateFollowsTheContourAndUnvoicedUses150Hz) {
  struct Case {
    const char* name;
    double f0;  // Hz on every frame, 0 = unvoiced
    int fs;
    double rate;  // expected pulses per second
  };
  const Case cases[] = {
      {"all unvoiced at 16 kHz", 0.0, 16000, 150.0},
      {"all unvoiced at 44.1 kHz", 0.0, 44100, 150.0},
      {"all unvoiced at 4 kHz", 0.0, 4000, 150.0},
      {"voiced 120 Hz", 120.0, 16000, 120.0},
      {"voiced 240 Hz", 240.0, 16000, 240.0},
  };
  for (const Case& c : cases) {
    // 201 frames span exactly one second, so the number of pulses can be compared directly with
    // the rate in Hz.
    const std::vector<int> pulses = SynthesisPulseSamples(std::vector<double>(201, c.f0), c.fs);
    EXPECT_NEAR(static_cast<double>(pulses.size()), c.rate, 1.0) << c.name;
    // The period need not be whole: 16000 / 150 is about 106.67 samples, so gaps of 106 and 107
    // are both right. That is why the gap is allowed to differ from it by up to one sample.
    const double period = c.fs / c.rate;
    for (size_t i = 1; i < pulses.size(); ++i) {
      EXPECT_LE(std::fabs(pulses[i] - pulses[i - 1] - period), 1.0) << c.name << " pulse " << i;
    }
  }
}

TEST(ComputeSynthesisPulses, ScalingF0DoublesOnlyTheVoicedRate) {
  // 0.5 s voiced at 120 Hz, then 0.5 s unvoiced.
  std::vector<double> f0(201, 0.0);
  // Frames 0 to 99 are voiced and frame 100 is the first unvoiced one, at 0.5 s or sample 8000.
  for (int i = 0; i < 100; ++i) f0[i] = 120.0;
  std::vector<double> doubled = f0;
  // Scaling leaves the zeros at zero, so the unvoiced frames stay unvoiced and should keep their
  // own rate.
  for (double& v : doubled) v *= 2.0;
  auto count_in = [](const std::vector<int>& pulses, int from, int to) {
    int n = 0;
    for (int p : pulses) n += (p >= from && p < to) ? 1 : 0;
    return n;
  };
  const std::vector<int> plain = SynthesisPulseSamples(f0, 16000);
  const std::vector<int> scaled = SynthesisPulseSamples(doubled, 16000);
  // Both counting ranges stop 200 samples short of the switch at sample 8000, where the rate is in
  // transition. Each covers 7800 samples, so the expected counts are 58.5 at 120 Hz, 117 at 240 Hz
  // and about 73.1 at 150 Hz.
  EXPECT_NEAR(count_in(plain, 0, 7800), 120.0 * 7800 / 16000, 1.0);
  EXPECT_NEAR(count_in(scaled, 0, 7800), 240.0 * 7800 / 16000, 1.0);
  EXPECT_NEAR(count_in(plain, 8200, 16000), 150.0 * 7800 / 16000, 1.0);
  EXPECT_NEAR(count_in(scaled, 8200, 16000), 150.0 * 7800 / 16000, 1.0);
}

// The added entry is twice the last value minus the one before: 2 * 120 - 100 = 140. The voicing
// flags follow the same rule without clamping, so a contour that ends {120, 0} gets F0 -120 and
// voicing -1, and one that ends {0, 90} gets 180 and 2. Code reading the extended arrays must
// expect values outside the usual ranges.
TEST(ExtendFrameContours, AddsOneLinearlyExtrapolatedEntry) {
  struct Case {
    std::vector<double> f0;
    std::vector<double> extended_f0;
    std::vector<double> extended_voicing;
  };
  const Case cases[] = {
      {{100, 120}, {100, 120, 140}, {1, 1, 1}},
      {{100, 120, 0}, {100, 120, 0, -120}, {1, 1, 0, -1}},
      {{0, 0, 90}, {0, 0, 90, 180}, {0, 0, 1, 2}},
      {{130}, {130, 130}, {1, 1}},  // one frame: held
      {{0}, {0, 0}, {0, 0}},
  };
  for (const Case& c : cases) {
    const int frame_count = static_cast<int>(c.f0.size());
    const int y_length = 7;
    // The contour outputs need frame_count + 1 entries, while the time axis needs one entry per
    // output sample.
    std::vector<double> times(y_length), ef0(frame_count + 1), ev(frame_count + 1);
    ExtendFrameContours(c.f0.data(), frame_count, 8000, y_length, times.data(), ef0.data(),
                        ev.data());
    EXPECT_EQ(ef0, c.extended_f0) << testing::PrintToString(c.f0);
    EXPECT_EQ(ev, c.extended_voicing) << testing::PrintToString(c.f0);
    for (int k = 0; k < y_length; ++k) EXPECT_EQ(times[k], k / 8000.0);
  }
}

// The time over the frame period is truncated: 0.0149 s is frame position 2.98 and gives 2. A time
// on a boundary belongs to the frame that starts there, so 0.015 s must give 3 and not slip to 2
// through rounding.
TEST(FrameOfPulse, TakesTheFrameAtOrBeforeThePulse) {
  struct Case {
    double time;
    int frame;
  };
  const Case cases[] = {{0.0149, 2}, {0.015, 3},     {0.0, 0},  {0.0049999, 0},
                        {0.005, 1},  {0.99999, 199}, {1.0, 200}};
  for (const Case& c : cases) EXPECT_EQ(FrameOfPulse(c.time, 5.0), c.frame) << c.time;
}

// 0.0124 s is position 2.48 and gives frame 2, while 0.0126 s is 2.52 and gives 3. The result is
// held to the last frame: 1.0 s is position 200, but a grid of 200 frames ends at 199. With 1e300
// the position is far beyond the range of int, so the limit has to act before the conversion.
TEST(NearestFrameOfPulse, RoundsToTheNearestFrameWithinTheGrid) {
  struct Case {
    double time;
    int frame_count;
    int frame;
  };
  const Case cases[] = {{0.0, 10, 0},    {0.0024, 10, 0}, {0.0026, 10, 1}, {0.0124, 10, 2},
                        {0.0126, 10, 3}, {0.0149, 10, 3}, {0.0151, 10, 3}, {0.9999, 201, 200},
                        {1.0, 200, 199}, {0.2, 1, 0},     {1e300, 5, 4}};
  for (const Case& c : cases) {
    EXPECT_EQ(NearestFrameOfPulse(c.time, 5.0, c.frame_count), c.frame)
        << c.time << " of " << c.frame_count;
  }
}

// The packed row of the forward transform of `signal` (the layout extraction writes).
std::vector<double> PackedSpectrum(const std::vector<double>& signal, int n) {
  const std::vector<Bin> bins = DirectDft(signal, n);
  // The row has n + 1 entries but the layout fills only n of them; the last one stays zero. For n
  // = 1024, bins 1 to 511 take entries 1 to 1022 as real and imaginary pairs, and the real Nyquist
  // value goes to entry 1023. Bins 0 and n / 2 of a real signal have no imaginary part to store.
  std::vector<double> row(n + 1, 0.0);
  row[0] = static_cast<double>(bins[0].re);
  for (int k = 1; k < n / 2; ++k) {
    row[2 * k - 1] = static_cast<double>(bins[k].re);
    row[2 * k] = static_cast<double>(bins[k].im);
  }
  row[n - 1] = static_cast<double>(bins[n / 2].re);
  return row;
}

TEST(SynthesizeFromExcitation, AddsHalfAResponseAtEveryPulseButNeverAtTheLastSample) {
  // With a unit envelope and the excitation of a box of N/2 ones, every pulse
  // adds 1 to the N/2 samples from its start: y counts the covering pulses.
  constexpr int FS = 16000;
  constexpr int N = 1024;
  struct Case {
    const char* name;
    int frame_count;
    double f0;
  };
  const Case cases[] = {{"100 Hz over 0.1 s", 21, 100.0},
                        {"unvoiced over 0.1 s", 21, 0.0},
                        {"output shorter than half a response", 4, 210.0}};
  const std::vector<double> box(N / 2, 1.0);
  const std::vector<double> packed = PackedSpectrum(box, N);
  for (const Case& c : cases) {
    const int y_length = OutputLength(c.frame_count, FS);
    const std::vector<double> f0(c.frame_count, c.f0);
    // An envelope of ones has a zero logarithm and hence a minimum-phase spectrum of one, so a
    // pulse response is just the signal packed in the row.
    Matrix spectrogram(c.frame_count, N / 2 + 1, 1.0);
    Matrix excitation(c.frame_count, N + 1, 0.0);
    for (auto& row : excitation.rows) row = packed;
    // Assigning whole vectors can replace the rows' buffers, so Point() comes after the loop and
    // before the row pointers are handed over.
    excitation.Point();
    std::vector<double> y(y_length + 1, -7.0);  // one guard sample past the end
    // No placement is passed, so this runs the default, which adds N / 2 samples from the pulse
    // on. The output starts out at -7, so samples that no pulse reaches pass only if the call
    // clears the buffer itself.
    SynthesizeFromExcitation(f0.data(), c.frame_count, spectrogram.cdata(), excitation.cdata(), N,
                             FS, y_length, y.data(), FRAME_PERIOD_MS);
    EXPECT_EQ(y[y_length], -7.0) << c.name;
    EXPECT_EQ(y[y_length - 1], 0.0) << c.name;
    const std::vector<int> pulses = SynthesisPulseSamples(f0, FS);
    ASSERT_FALSE(pulses.empty()) << c.name;
    for (int j = 0; j + 1 < y_length; ++j) {
      int covering = 0;
      for (int p : pulses) covering += (p <= j && j < p + N / 2) ? 1 : 0;
      ASSERT_NEAR(y[j], covering, 1e-9) << c.name << " sample " << j;
    }
    // The sample just before the last one is covered by a pulse, so the zero at the last sample
    // comes from the rule that it is never written and not from a lack of pulses nearby.
    EXPECT_GT(y[y_length - 2], 0.5) << c.name;
  }
}

// A positive, non-flat envelope that differs from frame to frame.
Matrix MakeEnvelope(int frame_count, int n) {
  Matrix spectrogram(frame_count, n / 2 + 1, 0.0);
  for (int i = 0; i < frame_count; ++i) {
    for (int k = 0; k <= n / 2; ++k) {
      const double log_amplitude = 0.8 * std::cos(2.0 * 3.141592653589793 * k / 60.0 + 0.1 * i) -
                                   0.004 * k + 0.3 * std::sin(0.37 * k * (1 + i % 3));
      // The factor 2 makes this a power value: its log is halved again when the minimum-phase
      // spectrum is built. The exponential also keeps every bin above zero, so that log is always
      // defined.
      spectrogram.rows[i][k] = std::exp(2.0 * log_amplitude);
    }
  }
  return spectrogram;
}

// Extraction and synthesis get the same envelope matrix, since the division and the multiplication
// cancel only then. Five frames are looked at: two unvoiced, the first voiced one, one in the
// middle and the last.
TEST(BuildPulseResponse, UndoesExtractionWithTheSameEnvelope) {
  // Multiplying the excitation back by the minimum-phase spectrum it was divided
  // by gives each frame's windowed two-period segment, followed by zeros.
  constexpr int FS = 16000;
  constexpr int N = 1024;
  const std::vector<double> x = test_signals::MakeHarmonicVowel(FS, 0.2, 130.0, 150.0);
  const int length = static_cast<int>(x.size());
  const int frame_count = FrameCount(0.2);
  std::vector<double> times(frame_count), f0(frame_count);
  for (int i = 0; i < frame_count; ++i) {
    times[i] = i * 5.0 / 1000.0;
    f0[i] = i < 10 ? 0.0 : 130.0 + 0.5 * i;
  }
  Matrix spectrogram = MakeEnvelope(frame_count, N);
  Matrix excitation(frame_count, N + 1, 0.0);
  ExtractExcitation(x.data(), length, FS, times.data(), f0.data(), frame_count, spectrogram.cdata(),
                    N, excitation.data());

  std::vector<double> pulses(length);
  // The segments are centred on analysis pulses, not on frame times, so the pulses are found again
  // here with the same signal, contour and frame period to know where each segment was cut.
  const int pulse_count = FindAnalysisPulses(x.data(), length, FS, f0.data(), frame_count,
                                             times.data(), pulses.data(), 0.005);
  MinPhaseWorkspace min_phase;
  ComplexToRealFft inverse_fft;
  SetUpMinPhaseWorkspace(N, &min_phase);
  SetUpComplexToRealFft(N, &inverse_fft);
  std::vector<double> response(N);
  for (int i : {0, 5, 10, 25, frame_count - 1}) {
    BuildPulseResponse(spectrogram.cdata(), excitation.cdata(), N, i, &min_phase, &inverse_fft,
                       response.data());
    // F0 values up to 71 Hz, zero included, fall back to 150 Hz. For frame 0 the period is 16000 /
    // 150 = 106.67 samples, so w is 213 and the half width 107; for frame 10, at 135 Hz, they are
    // 237 and 119.
    const double period = FS / (f0[i] > 71.0 ? f0[i] : 150.0);
    const int w = RoundHalfAway(2.0 * period);
    const int centre = NearestPulseSample(pulse_count, FS, i * 0.005, pulses.data());
    const std::vector<double> segment = WindowedSegment(x, centre, w, RoundHalfAway(period));
    for (int n = 0; n < N; ++n) {
      // Samples from w on must come out as zeros, which shows that the minimum-phase filter added
      // in synthesis leaves no tail behind once it cancels the one divided out.
      ASSERT_NEAR(response[n], n < w ? segment[n] : 0.0, 1e-11) << "frame " << i << " sample " << n;
    }
  }
  ReleaseMinPhaseWorkspace(&min_phase);
  ReleaseComplexToRealFft(&inverse_fft);
}

TEST(BuildPulseResponse, StaysWithinRoundingOfThePlainArithmetic) {
  // The response against the plain product with the minimum-phase spectrum of
  // maths-library exponentials and a full complex transform, transformed back
  // with the same plan: the same to a few units in the last place.
  for (int n : {512, 1024, 2048}) {
    Matrix spectrogram(1, n / 2 + 1, 0.0);
    Matrix excitation(1, n + 1, 0.0);
    std::mt19937 generator(static_cast<unsigned>(n));
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    for (int k = 0; k <= n / 2; ++k) {
      const double u = static_cast<double>(k) / (n / 2);
      // The sine term is at least 0.2 after the offset, so the envelope stays positive while
      // falling by a factor of about 400 from the first bin to the last.
      spectrogram.rows[0][k] = 1e-3 * (1.2 + std::sin(11.0 * u)) * std::exp(-6.0 * u);
    }
    for (int i = 0; i < n; ++i) excitation.rows[0][i] = unit(generator);
    std::vector<double> log_half(n / 2 + 1);
    // Half the log of a power value is the log of the amplitude, the quantity the minimum-phase
    // calculation starts from.
    for (int k = 0; k <= n / 2; ++k) log_half[k] = 0.5 * std::log(spectrogram.rows[0][k]);
    const std::vector<Complex> m = excitation_fixtures::PlainMinimumPhase(log_half.data(), n);

    MinPhaseWorkspace min_phase;
    ComplexToRealFft inverse_fft;
    SetUpMinPhaseWorkspace(n, &min_phase);
    SetUpComplexToRealFft(n, &inverse_fft);
    std::vector<double> response(n);
    BuildPulseResponse(spectrogram.cdata(), excitation.cdata(), n, 0, &min_phase, &inverse_fft,
                       response.data());
    const double* q = excitation.rows[0].data();
    // Reuses the workspace that BuildPulseResponse has just used. That is fine only because its
    // result is already in `response`; the product has to be written after that call.
    Complex* product = inverse_fft.half_spectrum;
    product[0] = {q[0] * m[0].re, 0.0};
    for (int k = 1; k < n / 2; ++k) {
      product[k] = {q[2 * k - 1] * m[k].re - q[2 * k] * m[k].im,
                    q[2 * k] * m[k].re + q[2 * k - 1] * m[k].im};
    }
    product[n / 2] = {q[n - 1] * m[n / 2].re, 0.0};
    ExecuteTransformPlan(inverse_fft.plan);
    double peak = 0.0;
    // The inverse transform is not normalised, so its output is divided by n. The tolerance below
    // scales with the largest sample, because rounding errors follow the size of the whole
    // response and not that of the single sample.
    for (int i = 0; i < n; ++i) peak = std::max(peak, std::fabs(inverse_fft.time_signal[i] / n));
    for (int i = 0; i < n; ++i)
      ASSERT_NEAR(response[i], inverse_fft.time_signal[i] / n, 1e-13 * peak) << n << ": " << i;
    ReleaseMinPhaseWorkspace(&min_phase);
    ReleaseComplexToRealFft(&inverse_fft);
  }
}

// The packed row of a pulse of height `height` at sample `index`.
std::vector<double> PackedPulse(int index, double height, int n) {
  std::vector<double> signal(index + 1, 0.0);
  signal[index] = height;
  return PackedSpectrum(signal, n);
}

TEST(SynthesizeFromExcitation, PlacementDecidesWhereAndFromWhichFrameEachPulseLands) {
  // Frame i's row holds a pulse of height i + 1 at its own index half_i, as the
  // segment of an analysis pulse does. Centred must put that pulse exactly on
  // each synthesis pulse and take the nearest frame; classic puts it half_i
  // samples late and takes the frame at or before the pulse.
  constexpr int FS = 16000;
  constexpr int N = 1024;
  constexpr int FRAMES = 41;
  const int y_length = OutputLength(FRAMES, FS);
  // Pulses land one or two samples before every second frame boundary, so the two placements pick
  // different frames for each of them. The first, at sample 158, is at frame position 1.975:
  // classic takes frame 1 and puts height 2 at 158 + 43 = 201, while centred takes frame 2 and
  // puts height 3 at 158.
  const std::vector<double> f0(FRAMES, 100.0);  // 160-sample periods over 80-sample frames
  Matrix spectrogram(FRAMES, N / 2 + 1, 1.0);
  Matrix excitation(FRAMES, N + 1, 0.0);
  std::vector<int> half(FRAMES);
  for (int i = 0; i < FRAMES; ++i) {
    // Runs from 40 to 160, well inside the N / 2 samples that classic adds, so no pulse is cut off
    // by that window.
    half[i] = 40 + 3 * i;
    // The height i + 1 names the frame in the output, and frame 0 still leaves a mark instead of
    // adding zero.
    excitation.rows[i] = PackedPulse(half[i], i + 1.0, N);
  }
  excitation.Point();
  std::vector<double> times(y_length);
  const int pulse_count = ComputeSynthesisPulses(f0.data(), FRAMES, FS, y_length, times.data(),
                                                 FRAME_PERIOD_MS / 1000.0);
  ASSERT_GT(pulse_count, 15);

  struct Case {
    const char* name;
    ResponsePlacement placement;
  };
  for (const Case& c : {Case{"classic", ResponsePlacement::kClassic},
                        Case{"centred", ResponsePlacement::kCentred}}) {
    const bool centred = c.placement == ResponsePlacement::kCentred;
    std::vector<double> expected(y_length, 0.0);
    for (int p = 0; p < pulse_count; ++p) {
      const double frame_position = times[p] / 0.005;
      const int frame =
          std::min(FRAMES - 1,
                   static_cast<int>(centred ? std::floor(frame_position + 0.5) : frame_position));
      const int at = static_cast<int>(std::lround(times[p] * FS)) + (centred ? 0 : half[frame]);
      // Classic never writes the last sample while centred does, so the limit differs by one. A
      // late pulse that classic pushes past the end is expected to vanish.
      if (at < (centred ? y_length : y_length - 1)) expected[at] += frame + 1.0;
    }
    std::vector<double> y(y_length);
    SynthesizeFromExcitation(f0.data(), FRAMES, spectrogram.cdata(), excitation.cdata(), N, FS,
                             y_length, y.data(), FRAME_PERIOD_MS, c.placement, half.data());
    for (int j = 0; j < y_length; ++j) ASSERT_NEAR(y[j], expected[j], 1e-9) << c.name << " " << j;
  }
}

TEST(SynthesizeFromExcitation, CentredDropsWhatFallsOutsideTheOutput) {
  // A response of ones over all N samples: every pulse adds 1 from pulse - half
  // on, for half + N/2 samples (at most N). Whatever reaches before sample 0 or
  // past the end is dropped, and unlike classic the last sample is written.
  constexpr int FS = 16000;
  constexpr int N = 1024;
  struct Case {
    const char* name;
    int frame_count;
    double f0;
    int half;
  };
  const Case cases[] = {{"half 0: the classic window", 21, 100.0, 0},
                        {"first responses start before sample 0", 21, 100.0, 300},
                        {"half N/2: the whole response", 21, 0.0, N / 2},
                        {"output shorter than one response", 4, 210.0, 90}};
  std::vector<double> ones(N, 1.0);
  const std::vector<double> packed = PackedSpectrum(ones, N);
  for (const Case& c : cases) {
    const int y_length = OutputLength(c.frame_count, FS);
    const std::vector<double> f0(c.frame_count, c.f0);
    Matrix spectrogram(c.frame_count, N / 2 + 1, 1.0);
    Matrix excitation(c.frame_count, N + 1, 0.0);
    // With ones over all N samples the response has no quiet part, so the output shows exactly
    // which stretch of it was added.
    for (auto& row : excitation.rows) row = packed;
    excitation.Point();
    const std::vector<int> half(c.frame_count, c.half);
    std::vector<double> y(y_length + 1, -7.0);  // one guard sample past the end
    SynthesizeFromExcitation(f0.data(), c.frame_count, spectrogram.cdata(), excitation.cdata(), N,
                             FS, y_length, y.data(), FRAME_PERIOD_MS, ResponsePlacement::kCentred,
                             half.data());
    EXPECT_EQ(y[y_length], -7.0) << c.name;
    const std::vector<int> pulses = SynthesisPulseSamples(f0, FS);
    ASSERT_FALSE(pulses.empty()) << c.name;
    // For half = 300 the stretch is 300 + 512 = 812 samples, and the first pulse at 158 would
    // start at -142, so its first 142 samples are dropped. For half = 512 the sum reaches N, the
    // full response.
    const int reach = std::min(N, c.half + N / 2);
    for (int j = 0; j < y_length; ++j) {
      int covering = 0;
      // The stretch is half open: it starts at the pulse minus half and ends just before that
      // start plus `reach`.
      for (int p : pulses) covering += (p - c.half <= j && j < p - c.half + reach) ? 1 : 0;
      ASSERT_NEAR(y[j], covering, 1e-9) << c.name << " sample " << j;
    }
    EXPECT_GT(y[y_length - 1], 0.5) << c.name;
  }
}

// One frame's pulse response written plainly, on workspaces of its own: the
// row times the minimum-phase spectrum of the envelope, bin by bin, inverse
// transformed and scaled by 1 / n (n samples).
std::vector<double> PlainPulseResponse(const double* envelope, const double* row, int n) {
  MinPhaseWorkspace min_phase;
  ComplexToRealFft inverse;
  SetUpMinPhaseWorkspace(n, &min_phase);
  SetUpComplexToRealFft(n, &inverse);
  // The half logs must be in place before ComputeMinimumPhaseSpectrum, which reads them from the
  // workspace and leaves its result in the same workspace.
  excitation_fixtures::StageHalfLogs(envelope, n, 1.0, min_phase.log_amplitude);
  ComputeMinimumPhaseSpectrum(&min_phase);
  const Complex* m = min_phase.min_phase;
  inverse.half_spectrum[0] = {row[0] * m[0].re, 0.0};
  for (int k = 1; k < n / 2; ++k) {
    const double a = row[2 * k - 1];
    const double b = row[2 * k];
    inverse.half_spectrum[k] = {a * m[k].re - b * m[k].im, b * m[k].re + a * m[k].im};
  }
  inverse.half_spectrum[n / 2] = {row[n - 1] * m[n / 2].re, 0.0};
  ExecuteTransformPlan(inverse.plan);
  // Copied out before the release below, since time_signal belongs to the workspace.
  std::vector<double> response(inverse.time_signal, inverse.time_signal + n);
  // Its caller compares bit for bit at n = 512, a power of two, so 1 / n is exact and multiplying
  // by it gives the same bits as dividing by n.
  for (double& v : response) v *= 1.0 / n;
  ReleaseMinPhaseWorkspace(&min_phase);
  ReleaseComplexToRealFft(&inverse);
  return response;
}

TEST(SynthesizeFromExcitation, SharedResponsesMatchOneResponsePerPulse) {
  // F0 far above the frame rate puts many pulses in each frame; the output must
  // equal, bit for bit, building a fresh plain response for every pulse (and
  // BuildPulseResponse must give that response), whatever part of it each
  // placement adds.
  constexpr int FS = 8000;
  constexpr int N = 512;
  const int frame_count = 41;
  const int y_length = OutputLength(frame_count, FS);
  std::vector<double> f0(frame_count);
  // The voiced values are 900 Hz or more, at least 4.5 pulses per 5 ms frame. Every seventh frame,
  // starting with frame 3, is unvoiced, so the pulse density also changes abruptly between
  // neighbours.
  for (int i = 0; i < frame_count; ++i) f0[i] = i % 7 == 3 ? 0.0 : 900.0 + 37.0 * i;
  Matrix spectrogram = MakeEnvelope(frame_count, N);
  Matrix excitation(frame_count, N + 1, 0.0);
  std::mt19937 generator(11);
  std::normal_distribution<double> normal(0.0, 1.0);
  for (auto& row : excitation.rows)
    for (double& v : row) v = normal(generator);

  std::vector<int> half(frame_count);
  // Spreads the values over 0 to N / 2, the range in which half + N / 2 stays within the N samples
  // of a response.
  for (int i = 0; i < frame_count; ++i) half[i] = (37 * i) % (N / 2 + 1);

  std::vector<double> times(y_length), response(N);
  const int pulse_count = ComputeSynthesisPulses(f0.data(), frame_count, FS, y_length, times.data(),
                                                 FRAME_PERIOD_MS / 1000.0);
  // Makes sure that frames really do serve several pulses; with about one pulse per frame, sharing
  // a response would not be exercised.
  ASSERT_GT(pulse_count, 4 * frame_count);
  MinPhaseWorkspace min_phase;
  ComplexToRealFft inverse_fft;
  SetUpMinPhaseWorkspace(N, &min_phase);
  SetUpComplexToRealFft(N, &inverse_fft);
  for (ResponsePlacement placement : {ResponsePlacement::kClassic, ResponsePlacement::kCentred}) {
    const bool centred = placement == ResponsePlacement::kCentred;
    std::vector<double> y(y_length);
    SynthesizeFromExcitation(f0.data(), frame_count, spectrogram.cdata(), excitation.cdata(), N, FS,
                             y_length, y.data(), FRAME_PERIOD_MS, placement, half.data());

    std::vector<double> reference(y_length, 0.0);
    // Pulses are added in time order. Floating-point sums depend on the order of the terms, so the
    // exact comparison below holds only if the synthesis adds overlapping responses in this same
    // order.
    for (int p = 0; p < pulse_count; ++p) {
      const int pulse = RoundHalfAway(times[p] * FS);
      const int frame = centred ? NearestFrameOfPulse(times[p], FRAME_PERIOD_MS, frame_count)
                                : FrameOfPulse(times[p], FRAME_PERIOD_MS);
      BuildPulseResponse(spectrogram.cdata(), excitation.cdata(), N, frame, &min_phase,
                         &inverse_fft, response.data());
      const std::vector<double> plain =
          PlainPulseResponse(spectrogram.rows[frame].data(), excitation.rows[frame].data(), N);
      ASSERT_EQ(response, plain) << "frame " << frame;
      const int start = centred ? pulse - half[frame] : pulse;
      const int length = centred ? std::min(N, half[frame] + N / 2) : N / 2;
      const int end = centred ? y_length : y_length - 1;
      // The loop starts at sample 0 when `start` is negative, and j - start then skips the part of
      // the response that would lie before the output.
      for (int j = std::max(start, 0); j < std::min(start + length, end); ++j) {
        reference[j] += response[j - start];
      }
    }
    for (int j = 0; j < y_length; ++j) ASSERT_EQ(y[j], reference[j]) << centred << " " << j;
  }
  ReleaseMinPhaseWorkspace(&min_phase);
  ReleaseComplexToRealFft(&inverse_fft);
}

TEST(SynthesizeFromExcitation, ExtremeContoursAndShortOutputsStayFinite) {
  constexpr double INF = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    int fs;
    std::vector<double> f0;
  };
  // The last case ends {150, 0}, so the extrapolated frame has F0 -150 and voicing -1. The cases
  // with infinite F0, with 1e300 and with F0 above Nyquist ask for more pulses than there are
  // samples to hold them.
  const Case cases[] = {
      {"F0 scaled by 100, above Nyquist", 16000, std::vector<double>(101, 12000.0)},
      {"F0 of 1e300", 16000, std::vector<double>(41, 1e300)},
      {"infinite F0 next to voiced frames", 16000, {120, 120, INF, INF, 120, 0, 0, 0, 0, 0}},
      {"one frame, one sample", 16000, {0.0}},
      {"one voiced frame", 44100, {200.0}},
      {"two frames at 4 kHz", 4000, {0.0, 100.0}},
      {"short at 192 kHz", 192000, std::vector<double>(8, 180.0)},
      {"voicing ends on the last frame", 8000, {150, 150, 150, 0}},
  };
  for (const Case& c : cases) {
    const int frame_count = static_cast<int>(c.f0.size());
    const int n = FftSizeForSpectrum(c.fs);
    const int y_length = OutputLength(frame_count, c.fs);
    Matrix spectrogram = MakeEnvelope(frame_count, n);
    Matrix excitation(frame_count, n + 1, 0.0);
    std::mt19937 generator(5);
    std::normal_distribution<double> normal(0.0, 1.0);
    for (auto& row : excitation.rows)
      for (double& v : row) v = normal(generator);
    // Filled with NaN so that any sample the call leaves unwritten fails the finite check, even
    // where no pulse reaches.
    std::vector<double> y(y_length + 1, std::numeric_limits<double>::quiet_NaN());
    y[y_length] = -7.0;
    SynthesizeFromExcitation(c.f0.data(), frame_count, spectrogram.cdata(), excitation.cdata(), n,
                             c.fs, y_length, y.data(), FRAME_PERIOD_MS);
    for (int j = 0; j < y_length; ++j) ASSERT_TRUE(std::isfinite(y[j])) << c.name << " " << j;
    EXPECT_EQ(y[y_length], -7.0) << c.name;
  }
}

}  // namespace

namespace {

// A contour across several pulse-stream runs (voiced glides, an unvoiced gap,
// a voiced end) with rows that differ per frame.
struct StreamFixture {
  static constexpr int FS = 16000, N = 1024, FRAMES = 161;  // 0.8 s
  StreamFixture() : spectrogram(FRAMES, N / 2 + 1, 0.0), excitation(FRAMES, N + 1, 0.0) {
    std::mt19937 random(5);
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    for (int j = 0; j < FRAMES; ++j) {
      // F0 rises from 110 to 228 Hz over frames 0 to 59, is zero for frames 60 to 89, then falls
      // from 210 to 140 Hz, so the pulse spacing keeps changing along both voiced parts.
      f0.push_back(j < 60 ? 110.0 + 2.0 * j : j < 90 ? 0.0 : 300.0 - j);
      half.push_back(20 + j % 90);
      // The envelope values lie between 0.0005 and 0.0025; they must stay above zero because their
      // log is taken.
      for (double& v : spectrogram.rows[j]) v = 1e-3 * (1.5 + value(random));
      for (double& v : excitation.rows[j]) v = value(random);
    }
  }
  std::vector<double> f0;
  std::vector<int> half;
  Matrix spectrogram, excitation;
};

TEST(SynthesisPulseStream, ListsThePulsesOfComputeSynthesisPulses) {
  const StreamFixture s;
  const int y_length = OutputLength(StreamFixture::FRAMES, StreamFixture::FS);
  std::vector<double> reference(y_length);
  const int count = ComputeSynthesisPulses(s.f0.data(), StreamFixture::FRAMES, StreamFixture::FS,
                                           y_length, reference.data(), 0.005);
  ASSERT_GT(count, 100);
  SynthesisPulseStream stream(s.f0.data(), StreamFixture::FRAMES, StreamFixture::FS, y_length,
                              0.005);
  std::vector<double> streamed;
  // The same vector is passed on every call and holds the full list at the end, so NextRun has to
  // append its pulses and leave the earlier ones alone. It returns false when no run is left.
  while (stream.NextRun(&streamed)) {
  }
  reference.resize(count);
  // Compared exactly: working run by run must not change the rounding of a single pulse time, or a
  // pulse could move to another sample or frame.
  EXPECT_EQ(streamed, reference);
}

TEST(ExcitationSynthesizer, AnySplitOfTheRowsGivesTheWholeOutput) {
  const StreamFixture s;
  const int y_length = OutputLength(StreamFixture::FRAMES, StreamFixture::FS);
  // Each list is repeated until the 161 frames are used up. {3, 50, 1} gives blocks of 3, 50, 1,
  // 3, 50, 1, 3 and 50 frames, and {2} ends with a block cut down to one frame.
  const std::vector<std::vector<int>> splits = {{1}, {2}, {7}, {3, 50, 1}, {160, 1}};
  for (ResponsePlacement placement : {ResponsePlacement::kClassic, ResponsePlacement::kCentred}) {
    std::vector<double> whole(y_length);
    SynthesizeFromExcitation(s.f0.data(), StreamFixture::FRAMES, s.spectrogram.cdata(),
                             s.excitation.cdata(), StreamFixture::N, StreamFixture::FS, y_length,
                             whole.data(), FRAME_PERIOD_MS, placement, s.half.data());
    for (const std::vector<int>& split : splits) {
      for (int threads : {1, 3}) {
        // The fill value 7 would show up in the comparison if the synthesizer relied on the caller
        // to clear the output.
        std::vector<double> y(y_length, 7.0);
        ExcitationSynthesizer synthesizer(s.f0.data(), StreamFixture::FRAMES, StreamFixture::N,
                                          StreamFixture::FS, y_length, y.data(), FRAME_PERIOD_MS,
                                          placement, threads);
        for (int first = 0, b = 0; first < StreamFixture::FRAMES; ++b) {
          const int count = std::min(split[b % split.size()], StreamFixture::FRAMES - first);
          // Only this block's rows are handed over, as a stream has them.
          Matrix block_spectrogram(count, StreamFixture::N / 2 + 1, 0.0);
          Matrix block_excitation(count, StreamFixture::N + 1, 0.0);
          for (int r = 0; r < count; ++r) {
            block_spectrogram.rows[r] = s.spectrogram.rows[first + r];
            block_excitation.rows[r] = s.excitation.rows[first + r];
          }
          block_spectrogram.Point();
          block_excitation.Point();
          // The matrices are indexed from the start of the block, so row 0 belongs to frame
          // `first`, and the half widths are shifted by the same amount to match.
          synthesizer.AddFrames(first, count, block_spectrogram.cdata(), block_excitation.cdata(),
                                s.half.data() + first);
          first += count;
        }
        ASSERT_EQ(y, whole) << "split " << split[0] << ", " << threads << " threads";
      }
    }
  }
}

// Blocks built ahead of the adding, the later ones first and every one before
// any is added (as a pipeline may), then added in frame order: the building
// must not lean on the blocks added before it.
TEST(ExcitationSynthesizer, BlocksBuiltInAnyOrderAddTheWholeOutput) {
  const StreamFixture s;
  const int y_length = OutputLength(StreamFixture::FRAMES, StreamFixture::FS);
  // The blocks have 1, 39, 1, 59, 50 and 11 frames. Frame 0 stands alone and lasts 5 ms, shorter
  // than the 9 ms period at 110 Hz, so a block without pulses can occur as well.
  const std::vector<int> firsts = {0, 1, 40, 41, 100, 150};  // block starts; the last ends the grid
  for (ResponsePlacement placement : {ResponsePlacement::kClassic, ResponsePlacement::kCentred}) {
    std::vector<double> whole(y_length);
    SynthesizeFromExcitation(s.f0.data(), StreamFixture::FRAMES, s.spectrogram.cdata(),
                             s.excitation.cdata(), StreamFixture::N, StreamFixture::FS, y_length,
                             whole.data(), FRAME_PERIOD_MS, placement, s.half.data());
    for (int threads : {1, 3}) {
      std::vector<double> y(y_length, 7.0);
      ExcitationSynthesizer synthesizer(s.f0.data(), StreamFixture::FRAMES, StreamFixture::N,
                                        StreamFixture::FS, y_length, y.data(), FRAME_PERIOD_MS,
                                        placement, threads);
      std::vector<ExcitationBlock> blocks(firsts.size());
      for (size_t b = 0; b < firsts.size(); ++b) {
        const int end = b + 1 < firsts.size() ? firsts[b + 1] : StreamFixture::FRAMES;
        // Finding the pulses runs over the blocks in frame order, before any response is built;
        // only the building below goes backwards.
        synthesizer.FindBlockPulses(firsts[b], end - firsts[b], &blocks[b]);
      }
      size_t pulses = 0;
      // Tests b before lowering it, so the unsigned index goes from the last block down to 0 and
      // stops without wrapping.
      for (size_t b = blocks.size(); b-- > 0;) {
        const int first = firsts[b];
        synthesizer.BuildBlock(s.spectrogram.cdata() + first, s.excitation.cdata() + first,
                               s.half.data() + first, &blocks[b]);
        pulses += blocks[b].pulse_times.size();
      }
      // Guards against a hollow pass in which the blocks hold hardly any pulses.
      ASSERT_GT(pulses, 100u);
      // Responses reach across block borders and overlap, so adding in frame order is what keeps
      // the sums identical to the whole run down to the last bit.
      for (const ExcitationBlock& block : blocks) synthesizer.AddBlock(block);
      ASSERT_EQ(y, whole) << threads << " threads";
    }
  }
}

}  // namespace
