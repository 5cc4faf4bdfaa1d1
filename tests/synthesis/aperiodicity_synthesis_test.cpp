#include "synthesis/aperiodicity_synthesis.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "common/gaussian_noise.h"
#include "common/shared_helpers.h"
#include "support/aperiodicity_support.h"

namespace {

using aperiodicity_support::Rows;

constexpr double MIN_AP = 5e-10;
constexpr double MAX_AP = 0.9999999995;

TEST(SwapHalves, ExchangesTheHalves) {
  const double src[] = {0, 1, 2, 3, 4, 5};
  double dst[6];
  SwapHalves(src, 6, dst);
  const double expected[] = {3, 4, 5, 0, 1, 2};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(dst[i], expected[i]);
}

TEST(PrepareContours, ExtrapolatesOneFrameFromTheLastTwo) {
  struct Case {
    double f0_before_last, f0_last, f0_extra, voicing_extra;
  };
  const Case cases[] = {{100.0, 120.0, 140.0, 1.0},
                        {120.0, 0.0, -120.0, -1.0},
                        {0.0, 150.0, 300.0, 2.0},
                        {0.0, 0.0, 0.0, 0.0}};
  for (const Case& c : cases) {
    const double f0[] = {90.0, c.f0_before_last, c.f0_last};
    double times[4], frame_times[4], f0_table[4], voicing_table[4];
    PrepareContours(f0, 3, 16000, 4, 0.005, times, frame_times, f0_table, voicing_table);
    EXPECT_EQ(f0_table[3], c.f0_extra);
    EXPECT_EQ(voicing_table[3], c.voicing_extra);
    EXPECT_EQ(voicing_table[0], 1.0);
    EXPECT_NEAR(frame_times[3], 0.015, 1e-17);
    EXPECT_EQ(times[3], 3.0 / 16000.0);
  }
}

struct Pulses {
  Pulses(const std::vector<double>& f0, int fs, int y_length)
      : times(y_length), samples(y_length), offsets(y_length), voicing(y_length), rate(y_length) {
    count = PlacePulses(f0.data(), static_cast<int>(f0.size()), fs, y_length, 0.005, times.data(),
                        samples.data(), offsets.data(), voicing.data(), rate.data());
  }
  int count;
  std::vector<double> times;
  std::vector<int> samples;
  std::vector<double> offsets, voicing, rate;
};

TEST(PlacePulses, UnvoicedContourGivesPulsesAt500Hz) {
  const int fs = 16000, y_length = 16001;
  Pulses p(std::vector<double>(201, 0.0), fs, y_length);
  ASSERT_GT(p.count, 400);
  EXPECT_NEAR(p.count, y_length / 32.0, 1.0);
  for (int k = 1; k < p.count; ++k) {
    const int interval = p.samples[k] - p.samples[k - 1];
    EXPECT_TRUE(interval >= 31 && interval <= 33) << k << ": " << interval;
  }
  for (int i = 0; i < y_length; ++i) {
    ASSERT_EQ(p.voicing[i], 0.0);
    ASSERT_EQ(p.rate[i], UNVOICED_PULSE_RATE);
  }
}

TEST(PlacePulses, VoicedPulsesSitJustBeforeEachPhaseCrossing) {
  // Constant F: the phase after sample i is (i + 1) 2 pi F / fs, so crossing k
  // falls at c = k fs / F - 1; the pulse is on floor(c) with offset -frac(c).
  const int fs = 16000, y_length = 8001;
  const double f0 = 147.3;  // no crossing falls on a whole sample
  Pulses p(std::vector<double>(101, f0), fs, y_length);
  ASSERT_GT(p.count, 70);
  for (int k = 1; k <= p.count; ++k) {
    const double crossing = k * fs / f0 - 1.0;
    EXPECT_EQ(p.samples[k - 1], static_cast<int>(std::floor(crossing))) << k;
    EXPECT_NEAR(p.offsets[k - 1], std::floor(crossing) - crossing, 1e-6) << k;
    EXPECT_EQ(p.times[k - 1], p.samples[k - 1] / static_cast<double>(fs));
    EXPECT_GT(p.offsets[k - 1], -1.0);
    EXPECT_LE(p.offsets[k - 1], 0.0);
  }
  EXPECT_LT(p.samples[p.count - 1], y_length - 1);
}

TEST(PlacePulses, VoicingDropsBeforeF0ReachesZero) {
  // Frames 0 and 1 voiced at 200 Hz, then unvoiced: across 5-10 ms the F0
  // falls linearly and the voicing crosses 0.5 half way.
  const int fs = 16000;
  std::vector<double> f0(5, 0.0);
  f0[0] = f0[1] = 200.0;
  Pulses p(f0, fs, 321);
  struct Case {
    int sample;
    double voicing, rate;
  };
  const Case cases[] = {
      {80, 1.0, 200.0}, {100, 1.0, 150.0}, {119, 1.0, 102.5}, {121, 0.0, 500.0}, {200, 0.0, 500.0}};
  for (const Case& c : cases) {
    EXPECT_EQ(p.voicing[c.sample], c.voicing) << c.sample;
    EXPECT_NEAR(p.rate[c.sample], c.rate, 1e-9) << c.sample;
  }
}

TEST(FrameInterpolation, EnvelopeAndAperiodicPowerAtAPulseTime) {
  const int fft_size = 8;
  Rows envelope(3, 5), aperiodicity(3, 5);
  const double env_values[] = {1.0, 2.0, 4.0};
  const double ap_values[] = {0.1, 0.3, 0.5};
  for (int j = 0; j < 3; ++j)
    for (int k = 0; k < 5; ++k) {
      envelope.data[j][k] = env_values[j] * (k + 1);
      aperiodicity.data[j][k] = ap_values[j];
    }
  struct Case {
    double time, envelope, aperiodicity;
  };
  const Case cases[] = {{0.0, 1.0, 0.1},      {0.0025, 1.5, 0.2}, {0.005, 2.0, 0.3},
                        {0.00875, 3.5, 0.45}, {0.01, 4.0, 0.5},   {0.5, 4.0, 0.5}};
  for (const Case& c : cases) {
    double env[5], power[5];
    EnvelopeAtTime(3, envelope.view(), fft_size, env, c.time, 0.005);
    AperiodicPowerAtTime(3, aperiodicity.view(), fft_size, power, c.time, 0.005);
    for (int k = 0; k < 5; ++k) {
      EXPECT_NEAR(env[k], c.envelope * (k + 1), 1e-12) << c.time;
      EXPECT_NEAR(power[k], c.aperiodicity * c.aperiodicity, 1e-12) << c.time;
    }
  }
}

// Workspaces of one size for the pulse-level tests.
struct Transforms {
  explicit Transforms(int n) : n(n) {
    SetUpRealToComplexFft(n, &forward);
    SetUpComplexToRealFft(n, &backward);
    SetUpMinPhaseWorkspace(n, &min_phase);
  }
  ~Transforms() {
    ReleaseRealToComplexFft(&forward);
    ReleaseComplexToRealFft(&backward);
    ReleaseMinPhaseWorkspace(&min_phase);
  }
  std::vector<double> Response(int noise_length, const Rows& envelope, const Rows& aperiodicity,
                               double voiced, double offset) {
    std::vector<double> r(n, 123.0);
    NoiseGenerator noise;  // every response draws from a fresh stream
    MakePulseResponse(noise_length, envelope.view(), n, aperiodicity.view(),
                      static_cast<int>(envelope.data.size()), &forward, &backward, &min_phase,
                      r.data(), voiced, 0.005, 0.003, offset, &noise);
    return r;
  }
  int n;
  RealToComplexFft forward;
  ComplexToRealFft backward;
  MinPhaseWorkspace min_phase;
};

// A pulse's response by the plain formula, each step on its own: both rows
// interpolated, a cosine and a sine per bin for the linear phase, 0.5 ln of
// each power by the maths library, the minimum-phase spectra rotated by a
// complex product, a backward transform for the periodic and another for the
// aperiodic waveform, then their weighted sum over fft_size.
void PlainPulseResponse(int noise_length, const double* const* spectrogram, int fft_size,
                        const double* const* aperiodicity, int frame_count, Transforms* t,
                        double* response, double voiced, double frame_period_s, double pulse_time,
                        double pulse_offset, NoiseGenerator* noise) {
  const int bins = fft_size / 2 + 1;
  std::vector<double> envelope(bins), power(bins), c(bins), s(bins), periodic(fft_size, 0.0),
      aperiodic(fft_size);
  EnvelopeAtTime(frame_count, spectrogram, fft_size, envelope.data(), pulse_time, frame_period_s);
  AperiodicPowerAtTime(frame_count, aperiodicity, fft_size, power.data(), pulse_time,
                       frame_period_s);
  for (int k = 0; k < bins; ++k) {
    const double ramp = pulse_offset * 6.283185307179586 * k / fft_size;
    c[k] = std::cos(ramp);
    s[k] = std::sin(ramp);
  }
  auto half_log = [](double p) { return 0.5 * std::log(p >= 1e-300 ? p : 1e-300); };
  // Backward transform of M[k] exp(-i ramp[k]) (times noise[k] when given), halves swapped.
  auto rotated_waveform = [&](const Complex* noise_spectrum, double* out) {
    const Complex* m = t->min_phase.min_phase;
    Complex* x = t->backward.half_spectrum;
    for (int k = 0; k < bins; ++k) {
      const double re = m[k].re * c[k] + m[k].im * s[k];
      const double im = m[k].im * c[k] - m[k].re * s[k];
      x[k] = noise_spectrum == nullptr
                 ? Complex{re, im}
                 : Complex{noise_spectrum[k].re * re - noise_spectrum[k].im * im,
                           noise_spectrum[k].re * im + noise_spectrum[k].im * re};
    }
    ExecuteTransformPlan(t->backward.plan);
    SwapHalves(t->backward.time_signal, fft_size, out);
  };
  if (voiced != 0.0) {
    for (int k = 0; k < bins; ++k)
      t->min_phase.log_amplitude[k] = half_log(envelope[k] * (1.0 - power[k]));
    ComputeMinimumPhaseSpectrum(&t->min_phase);
    rotated_waveform(nullptr, periodic.data());
  }
  double* n = t->forward.time_signal;
  double sum = 0.0;
  for (int i = 0; i < noise_length; ++i) sum += n[i] = noise->Sample();
  for (int i = 0; i < noise_length; ++i) n[i] -= sum / noise_length;
  for (int i = noise_length; i < fft_size; ++i) n[i] = 0.0;
  ExecuteTransformPlan(t->forward.plan);
  for (int k = 0; k < bins; ++k)
    t->min_phase.log_amplitude[k] = half_log(voiced == 0.0 ? envelope[k] : envelope[k] * power[k]);
  ComputeMinimumPhaseSpectrum(&t->min_phase);
  rotated_waveform(t->forward.half_spectrum, aperiodic.data());
  const double gain = std::sqrt(static_cast<double>(noise_length));
  for (int i = 0; i < fft_size; ++i) response[i] = (periodic[i] * gain + aperiodic[i]) / fft_size;
}

bool SameBits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// max |a - b| over max |b|: the rounding of a waveform against its reference.
double DeviationFromPeak(const std::vector<double>& a, const std::vector<double>& b) {
  double deviation = 0.0, peak = 0.0;
  for (size_t i = 0; i < b.size(); ++i) {
    deviation = std::max(deviation, std::fabs(a[i] - b[i]));
    peak = std::max(peak, std::fabs(b[i]));
  }
  return peak > 0.0 ? deviation / peak : deviation;
}

// The pulse responses are formed with cheaper arithmetic than the plain one
// (one backward transform, the linear phase inside the exponentials, short
// logarithms); they keep to its values within this fraction of the peak.
constexpr double RESPONSE_ROUNDING = 1e-12;

TEST(MakePulseResponse, KeepsToThePlainFormula) {
  // Rows that differ by bin and frame, with zero and near-one aperiodicity and
  // a zero envelope bin, so a reordered sum or a skipped bin shows.
  const int n = 256, frames = 4;
  Rows envelope(frames, n / 2 + 1), aperiodicity(frames, n / 2 + 1);
  for (int j = 0; j < frames; ++j)
    for (int k = 0; k <= n / 2; ++k) {
      envelope.data[j][k] = k == 7 ? 0.0 : 1e-3 / (1.0 + 0.03 * k * (j + 1));
      aperiodicity.data[j][k] = k == 3 ? MAX_AP : k == 5 ? 0.0 : 0.1 + 0.8 * k / n + 0.02 * j;
    }
  struct Case {
    int noise_length;
    double voiced, time, offset;
  };
  const Case cases[] = {{77, 1.0, 0.0072, -0.37}, {77, 0.0, 0.0072, -0.37}, {1, 1.0, 0.005, 0.0},
                        {n, 1.0, 0.0131, -0.999}, {n, 0.0, 0.0131, -12.6},  {40, 1.0, 0.5, -0.25},
                        {40, 0.0, 0.5, -0.25},    {32, 0.0, 0.0091, -0.83}};
  Transforms fast(n), plain(n);
  for (const Case& c : cases) {
    std::vector<double> expected(n), got(n, 99.0), periodic(n), aperiodic(n), steps(n);
    NoiseGenerator plain_noise, noise, step_noise;
    PlainPulseResponse(c.noise_length, envelope.view(), n, aperiodicity.view(), frames, &plain,
                       expected.data(), c.voiced, 0.005, c.time, c.offset, &plain_noise);
    MakePulseResponse(c.noise_length, envelope.view(), n, aperiodicity.view(), frames,
                      &fast.forward, &fast.backward, &fast.min_phase, got.data(), c.voiced, 0.005,
                      c.time, c.offset, &noise);
    EXPECT_LE(DeviationFromPeak(got, expected), RESPONSE_ROUNDING)
        << c.noise_length << " samples, voiced " << c.voiced << ", t " << c.time;
    EXPECT_EQ(noise.state(), plain_noise.state()) << c.noise_length;

    // The separate steps, summed as the response sums them.
    std::vector<double> env(n / 2 + 1), power(n / 2 + 1);
    EnvelopeAtTime(frames, envelope.view(), n, env.data(), c.time, 0.005);
    AperiodicPowerAtTime(frames, aperiodicity.view(), n, power.data(), c.time, 0.005);
    PeriodicResponse(n, env.data(), power.data(), c.offset, &fast.backward, &fast.min_phase,
                     periodic.data(), c.voiced);
    AperiodicResponse(c.noise_length, n, env.data(), power.data(), c.offset, &fast.forward,
                      &fast.backward, &fast.min_phase, aperiodic.data(), c.voiced, &step_noise);
    const double gain = std::sqrt(static_cast<double>(c.noise_length));
    for (int i = 0; i < n; ++i) steps[i] = (periodic[i] * gain + aperiodic[i]) / n;
    EXPECT_LE(DeviationFromPeak(steps, expected), RESPONSE_ROUNDING) << c.noise_length;
    EXPECT_EQ(step_noise.state(), plain_noise.state()) << c.noise_length;
  }
}

TEST(HalfLogAmplitudes, KeepToTheLibraryLogarithm) {
  // Magnitudes across the double range, both sides of each sqrt(2) split of
  // the mantissa, and the floor: zero, negative and NaN powers count as 1e-300.
  std::vector<double> power;
  for (int e = -300; e <= 300; e += 7)
    for (double m : {1.0, 1.2, 1.4142135623730950, 1.4142135623730951, 1.4142135623730954, 1.9,
                     1.9999999999999998})
      power.push_back(m * std::pow(10.0, e));
  for (double v : {1e-300, 0.999999999999, 1.0, 1.000000000001, 2.0, 0.5, 1.7976931348623157e308})
    power.push_back(v);
  const size_t regular = power.size();
  for (double v : {0.0, -1.0, 1e-310, std::nan("")}) power.push_back(v);
  std::vector<double> out(power.size());
  HalfLogAmplitudes(power.data(), static_cast<int>(power.size()), out.data());
  const long double floor_log = 0.5L * std::log(1e-300L);
  for (size_t i = 0; i < power.size(); ++i) {
    const long double exact =
        i < regular ? 0.5L * std::log(static_cast<long double>(power[i])) : floor_log;
    const double tolerance = 4.0 * std::numeric_limits<double>::epsilon() *
                             std::max(1.0, std::fabs(static_cast<double>(exact)));
    EXPECT_NEAR(out[i], static_cast<double>(exact), tolerance) << power[i];
  }
  // A value gives the same double alone and inside a run of the wide path.
  for (size_t i = 0; i < power.size(); ++i) {
    double alone = 0.0;
    HalfLogAmplitudes(&power[i], 1, &alone);
    EXPECT_EQ(std::memcmp(&alone, &out[i], sizeof(double)), 0) << power[i];
  }
  const double infinite = std::numeric_limits<double>::infinity();
  double at_infinity = 0.0;
  HalfLogAmplitudes(&infinite, 1, &at_infinity);
  EXPECT_EQ(at_infinity, infinite);
}

TEST(MakePulseResponse, NoNoiseSamplesMeansNoResponse) {
  Transforms t(64);
  Rows envelope(2, 33, 0.3), aperiodicity(2, 33, 0.2);
  for (double voiced : {0.0, 1.0})
    for (double v : t.Response(0, envelope, aperiodicity, voiced, -0.4)) EXPECT_EQ(v, 0.0);
}

TEST(MakePulseResponse, PeriodicPartIsAnImpulseAtTheCentreShiftedByTheOffset) {
  // Flat envelope, no aperiodicity: the periodic part is a unit impulse of
  // weight sqrt(noise_length); an offset of -1 sample delays it by one.
  const int n = 64, noise_length = 25;
  Transforms t(n);
  Rows envelope(2, n / 2 + 1, 1.0), aperiodicity(2, n / 2 + 1, MIN_AP);
  struct Case {
    double offset;
    int peak;
  };
  const Case cases[] = {{0.0, n / 2}, {-1.0, n / 2 + 1}, {-3.0, n / 2 + 3}};
  for (const Case& c : cases) {
    const std::vector<double> r = t.Response(noise_length, envelope, aperiodicity, 1.0, c.offset);
    for (int i = 0; i < n; ++i)
      EXPECT_NEAR(r[i], i == c.peak ? 5.0 : 0.0, 1e-6) << c.offset << " at " << i;
  }
}

TEST(MakePulseResponse, UnvoicedPulseIgnoresTheAperiodicity) {
  const int n = 128;
  Transforms t(n);
  Rows envelope(3, n / 2 + 1), low(3, n / 2 + 1, MIN_AP), high(3, n / 2 + 1, 0.5);
  for (int j = 0; j < 3; ++j)
    for (int k = 0; k <= n / 2; ++k) envelope.data[j][k] = 1.0 / (1.0 + 0.01 * k * (j + 1));
  const std::vector<double> a = t.Response(40, envelope, low, 0.0, -0.3);
  const std::vector<double> b = t.Response(40, envelope, high, 0.0, -0.3);
  double energy = 0.0;
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(a[i], b[i]) << i;
    energy += a[i] * a[i];
  }
  EXPECT_GT(energy, 0.0);
}

TEST(MakePulseResponse, FullAperiodicityLeavesThePeriodicPart90dBDown) {
  const int n = 256, noise_length = 100;
  Transforms t(n);
  std::vector<double> envelope(n / 2 + 1), power(n / 2 + 1, MAX_AP * MAX_AP);
  for (int k = 0; k <= n / 2; ++k) envelope[k] = 1.0 / (1.0 + 0.02 * k);
  std::vector<double> periodic(n), aperiodic(n);
  PeriodicResponse(n, envelope.data(), power.data(), 0.0, &t.backward, &t.min_phase,
                   periodic.data(), 1.0);
  NoiseGenerator noise;
  AperiodicResponse(noise_length, n, envelope.data(), power.data(), 0.0, &t.forward, &t.backward,
                    &t.min_phase, aperiodic.data(), 1.0, &noise);
  double periodic_energy = 0.0, aperiodic_energy = 0.0;
  for (int i = 0; i < n; ++i) {
    periodic_energy += periodic[i] * periodic[i] * noise_length;
    aperiodic_energy += aperiodic[i] * aperiodic[i];
  }
  const double db = 10.0 * std::log10(periodic_energy / aperiodic_energy);
  EXPECT_GT(db, -93.0);
  EXPECT_LT(db, -87.0);
}

TEST(AperiodicResponse, DrawsExactlyNoiseLengthSamples) {
  const int n = 128;
  Transforms t(n);
  std::vector<double> envelope(n / 2 + 1, 1.0), power(n / 2 + 1, 0.25);
  std::vector<double> out(n);
  NoiseGenerator reference;
  for (int i = 0; i < 77; ++i) reference.Sample();
  NoiseGenerator noise;
  AperiodicResponse(77, n, envelope.data(), power.data(), 0.0, &t.forward, &t.backward,
                    &t.min_phase, out.data(), 1.0, &noise);
  EXPECT_EQ(noise.state(), reference.state());
}

// Synthesises from `noise`, or from a fresh stream when it is null.
std::vector<double> Synthesize(const std::vector<double>& f0, const Rows& envelope,
                               const Rows& aperiodicity, int fft_size, int fs, int y_length,
                               NoiseGenerator* noise = nullptr) {
  std::vector<double> y(y_length, 7.0);
  NoiseGenerator fresh;
  SynthesizeFromAperiodicity(f0.data(), static_cast<int>(f0.size()), envelope.view(),
                             aperiodicity.view(), fft_size, fs, y_length, y.data(), 5.0,
                             noise != nullptr ? noise : &fresh);
  return y;
}

// The overlap-add written out pulse by pulse, with one of two rules for the
// parts of a response beyond the output: piled onto the end samples (the old
// rule, kept here to show what the mend changes) or dropped; each response
// from MakePulseResponse or from the plain formula.
enum class Overhang { PILE_ONTO_ENDS, DROP };
enum class Responses { LIBRARY, PLAIN };

std::vector<double> OverlapAddReference(const std::vector<double>& f0, const Rows& envelope,
                                        const Rows& aperiodicity, int fft_size, int fs,
                                        int y_length, Overhang rule,
                                        Responses responses = Responses::LIBRARY) {
  const int frame_count = static_cast<int>(f0.size());
  NoiseGenerator noise;
  Pulses p(f0, fs, y_length);
  Transforms t(fft_size);
  std::vector<double> y(y_length, 0.0), r(fft_size);
  for (int k = 0; k < p.count; ++k) {
    const int interval = p.samples[std::min(k + 1, p.count - 1)] - p.samples[k];
    const int noise_length = std::min(interval, fft_size);
    const double voiced = p.voicing[p.samples[k]];
    if (responses == Responses::PLAIN) {
      PlainPulseResponse(noise_length, envelope.view(), fft_size, aperiodicity.view(), frame_count,
                         &t, r.data(), voiced, 0.005, p.times[k], p.offsets[k], &noise);
    } else {
      MakePulseResponse(noise_length, envelope.view(), fft_size, aperiodicity.view(), frame_count,
                        &t.forward, &t.backward, &t.min_phase, r.data(), voiced, 0.005, p.times[k],
                        p.offsets[k], &noise);
    }
    for (int i = 0; i < fft_size; ++i) {
      const int index = p.samples[k] - fft_size / 2 + i;
      if (index >= 0 && index < y_length) {
        y[index] += r[i];
      } else if (rule == Overhang::PILE_ONTO_ENDS) {
        y[index < 0 ? 0 : y_length - 1] += r[i];
      }
    }
  }
  return y;
}

double LargestMagnitude(const std::vector<double>& y, int begin, int end) {
  double m = 0.0;
  for (int i = begin; i < end; ++i) m = std::max(m, std::fabs(y[i]));
  return m;
}

TEST(SynthesizeFromAperiodicity, OverhangBeyondEitherEndIsDropped) {
  // A voiced low-pass vowel-like source that runs to the very end: the decaying
  // tails of the last pulses reach past the output. Cases with the output
  // longer and shorter than one response.
  struct Case {
    int fs, fft_size, y_length;
  };
  const Case cases[] = {{16000, 1024, 2000}, {16000, 1024, 300}, {48000, 2048, 4801}};
  for (const Case& c : cases) {
    const int frame_count = static_cast<int>(1000.0 * c.y_length / c.fs / 5.0) + 2;
    const std::vector<double> f0(frame_count, 180.0);
    const int bins = c.fft_size / 2 + 1;
    Rows envelope(frame_count, bins), aperiodicity(frame_count, bins, 0.1);
    for (int j = 0; j < frame_count; ++j)
      for (int k = 0; k < bins; ++k) {
        const double hz = static_cast<double>(k) * c.fs / c.fft_size;
        envelope.data[j][k] = 1e-3 / (1.0 + (hz / 30.0) * (hz / 30.0));
      }
    const std::vector<double> y =
        Synthesize(f0, envelope, aperiodicity, c.fft_size, c.fs, c.y_length);
    const std::vector<double> dropped = OverlapAddReference(f0, envelope, aperiodicity, c.fft_size,
                                                            c.fs, c.y_length, Overhang::DROP);
    const std::vector<double> piled = OverlapAddReference(
        f0, envelope, aperiodicity, c.fft_size, c.fs, c.y_length, Overhang::PILE_ONTO_ENDS);
    const int last = c.y_length - 1;
    for (int i = 0; i < c.y_length; ++i) {
      ASSERT_EQ(y[i], dropped[i]) << c.y_length << " at " << i;
      if (i > 0 && i < last) {
        ASSERT_EQ(y[i], piled[i]) << c.y_length << " at " << i;
      }
    }
    // The old rule put a click on the last sample; now it is like its neighbours.
    const double neighbours = LargestMagnitude(y, last - 32, last);
    EXPECT_GT(std::fabs(piled[last]), 4.0 * neighbours) << c.y_length << ": " << piled[last];
    EXPECT_LT(std::fabs(y[last]), 2.0 * neighbours) << c.y_length << ": " << y[last];
  }
}

TEST(SynthesizeFromAperiodicity, SameGeneratorStateGivesTheSameOutput) {
  const int fs = 16000, fft_size = 1024, y_length = 1601;
  const std::vector<double> f0(11, 140.0);
  Rows envelope(11, fft_size / 2 + 1, 1e-5), aperiodicity(11, fft_size / 2 + 1, 0.2);
  NoiseGenerator noise;
  const std::vector<double> first =
      Synthesize(f0, envelope, aperiodicity, fft_size, fs, y_length, &noise);
  const NoiseGenerator::State after_first = noise.state();
  const std::vector<double> continued =
      Synthesize(f0, envelope, aperiodicity, fft_size, fs, y_length, &noise);
  NoiseGenerator restarted;
  const std::vector<double> again =
      Synthesize(f0, envelope, aperiodicity, fft_size, fs, y_length, &restarted);
  NoiseGenerator resumed(after_first);
  const std::vector<double> resumed_run =
      Synthesize(f0, envelope, aperiodicity, fft_size, fs, y_length, &resumed);
  EXPECT_EQ(first, again);
  EXPECT_NE(first, continued);
  // Saved state words resume the stream where the first run left it.
  EXPECT_EQ(resumed_run, continued);
}

TEST(SynthesizeFromAperiodicity, ExtremeContoursAndRowsGiveFiniteOutput) {
  struct Contour {
    const char* name;
    double (*f0)(int frame);
  };
  const Contour contours[] = {
      {"unvoiced", [](int) { return 0.0; }},
      {"voiced 150 Hz", [](int) { return 150.0; }},
      {"tiny F0 (scale 1e-3)", [](int) { return 0.15; }},
      {"F0 far above Nyquist", [](int) { return 1e6; }},
      {"alternating voicing", [](int j) { return j % 2 == 0 ? 0.0 : 300.0; }},
      // No pulse for 150 ms inside: a pulse interval far longer than fft_size.
      {"tiny F0 between unvoiced stretches", [](int j) { return j >= 5 && j < 35 ? 0.15 : 0.0; }},
  };
  struct RowKind {
    const char* name;
    double envelope, aperiodicity;
  };
  const RowKind kinds[] = {{"normal", 1e-4, 0.3},
                           {"zero envelope", 0.0, 0.3},
                           {"lowest aperiodicity", 1e-4, MIN_AP},
                           {"highest aperiodicity", 1e-4, MAX_AP}};
  for (int fs : {4000, 16000, 44100, 192000}) {
    const int fft_size = FftSizeForSpectrum(fs);
    const int frame_count = fs == 16000 ? 41 : 2;  // 0.2 s, or the shortest input
    const int y_length = static_cast<int>((frame_count - 1) * 5.0 / 1000.0 * fs) + 1;
    for (const Contour& c : contours) {
      std::vector<double> f0(frame_count);
      for (int j = 0; j < frame_count; ++j) f0[j] = c.f0(j);
      for (const RowKind& kind : kinds) {
        Rows envelope(frame_count, fft_size / 2 + 1, kind.envelope);
        Rows aperiodicity(frame_count, fft_size / 2 + 1, kind.aperiodicity);
        const std::vector<double> y =
            Synthesize(f0, envelope, aperiodicity, fft_size, fs, y_length);
        for (int i = 0; i < y_length; ++i)
          ASSERT_TRUE(std::isfinite(y[i]))
              << fs << " " << c.name << ", " << kind.name << " at " << i << ": " << y[i];
      }
    }
  }
}

TEST(SynthesizeFromAperiodicity, OneSampleOutputIsWritten) {
  const std::vector<double> f0 = {120.0, 120.0};
  Rows envelope(2, 513, 1e-4), aperiodicity(2, 513, 0.5);
  const std::vector<double> y = Synthesize(f0, envelope, aperiodicity, 1024, 16000, 1);
  EXPECT_EQ(y[0], 0.0);  // no sample before the last carries a pulse
}

}  // namespace

namespace {

// A contour across several pulse-stream runs: voiced glides at two rates, an
// unvoiced gap, a voiced run up to the last frame; rows that differ per frame
// so that reading a wrong frame shows.
struct StreamFixture {
  static constexpr int FS = 16000, FFT_SIZE = 1024, FRAMES = 161;  // 0.8 s
  StreamFixture() : envelope(FRAMES, BINS), aperiodicity(FRAMES, BINS) {
    for (int j = 0; j < FRAMES; ++j) {
      f0.push_back(j < 60 ? 110.0 + 2.0 * j : j < 90 ? 0.0 : 300.0 - j);
      for (int k = 0; k < BINS; ++k) {
        envelope.data[j][k] = 1e-4 * (1.0 + 0.5 * std::sin(0.01 * k + 0.3 * j));
        aperiodicity.data[j][k] = 0.05 + 0.9 * k / BINS * (j % 7) / 7.0;
      }
    }
  }
  static constexpr int BINS = FFT_SIZE / 2 + 1;
  int y_length() const { return static_cast<int>(0.005 * (FRAMES - 1) * FS) + 1; }
  std::vector<double> f0;
  Rows envelope, aperiodicity;
};

TEST(AperiodicityPulseStream, ListsThePulsesOfPlacePulses) {
  // The stream reads its contours a run of samples and an interval at a
  // time; PlacePulses reads them through whole arrays. Contours across many
  // runs, with voicing flipping every few frames (pulses whose rounded
  // sample lies just past a run), F0 through 0, and outputs that end before
  // the last frame or run past it (the last interval, extrapolated).
  const StreamFixture s;
  struct Case {
    const char* name;
    int fs;
    std::vector<double> f0;
    int y_length;
  };
  std::vector<double> flipping, falling;
  for (int j = 0; j < 401; ++j) {
    flipping.push_back(j % 5 < 3 ? 95.0 + 40.0 * std::sin(0.07 * j) : 0.0);
    falling.push_back(j < 200 ? 180.0 - 0.9 * j : 0.0);
  }
  const Case cases[] = {
      {"glides and a gap", StreamFixture::FS, s.f0, s.y_length()},
      {"voicing flips at 44.1 kHz", 44100, flipping, 88201},
      {"past the last frame", 44100, flipping, 100000},
      {"before the last frame", 22050, flipping, 30000},
      {"F0 falling to 0", 16000, falling, 32001},
      // A pulse on sample 8191, found at the start of the stream's second
      // run of 8192 samples: its voicing is read outside the run.
      {"a pulse on a run's last sample", 16000, std::vector<double>(201, 125.0), 20001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int frames = static_cast<int>(c.f0.size());
    const Pulses reference(c.f0, c.fs, c.y_length);
    ASSERT_GT(reference.count, 100);
    if (c.f0[0] == 125.0) {
      const auto on =
          std::find(reference.samples.begin(), reference.samples.begin() + reference.count, 8191);
      ASSERT_NE(on, reference.samples.begin() + reference.count);
    }
    AperiodicityPulseStream stream(c.f0.data(), frames, c.fs, c.y_length, 0.005);
    std::vector<SynthesisPulse> pulses;
    while (stream.NextRun(&pulses)) {
    }
    ASSERT_EQ(static_cast<int>(pulses.size()), reference.count);
    for (int p = 0; p < reference.count; ++p) {
      ASSERT_EQ(pulses[p].time, reference.times[p]) << p;
      ASSERT_EQ(pulses[p].sample, reference.samples[p]) << p;
      ASSERT_EQ(pulses[p].offset, reference.offsets[p]) << p;
      ASSERT_EQ(pulses[p].voiced, reference.voicing[reference.samples[p]]) << p;
    }
  }
}

TEST(SynthesizeFromAperiodicity, OutputKeepsToThePlainFormula) {
  const StreamFixture s;
  const int y_length = s.y_length();
  const std::vector<double> y = Synthesize(s.f0, s.envelope, s.aperiodicity,
                                           StreamFixture::FFT_SIZE, StreamFixture::FS, y_length);
  const std::vector<double> plain =
      OverlapAddReference(s.f0, s.envelope, s.aperiodicity, StreamFixture::FFT_SIZE,
                          StreamFixture::FS, y_length, Overhang::DROP, Responses::PLAIN);
  EXPECT_LE(DeviationFromPeak(y, plain), RESPONSE_ROUNDING);
}

TEST(AperiodicitySynthesizer, AnySplitOfTheRowsGivesTheWholeOutput) {
  const StreamFixture s;
  const int y_length = s.y_length();
  const std::vector<double> reference =
      OverlapAddReference(s.f0, s.envelope, s.aperiodicity, StreamFixture::FFT_SIZE,
                          StreamFixture::FS, y_length, Overhang::DROP);
  NoiseGenerator reference_noise;
  Synthesize(s.f0, s.envelope, s.aperiodicity, StreamFixture::FFT_SIZE, StreamFixture::FS, y_length,
             &reference_noise);
  // Block lengths, repeated until the frames run out.
  const std::vector<std::vector<int>> splits = {{1}, {2}, {7}, {3, 50, 1}, {160, 1}, {161}};
  for (const std::vector<int>& split : splits) {
    for (int threads : {1, 3}) {
      std::vector<double> y(y_length, 7.0);
      NoiseGenerator noise;
      AperiodicitySynthesizer synthesizer(s.f0.data(), StreamFixture::FRAMES,
                                          StreamFixture::FFT_SIZE, StreamFixture::FS, y_length,
                                          y.data(), 5.0, &noise, threads);
      for (int first = 0, b = 0; first < StreamFixture::FRAMES; ++b) {
        const int count = std::min(split[b % split.size()], StreamFixture::FRAMES - first);
        // Only this block's rows are handed over, as a stream has them.
        std::vector<std::vector<double>> block_envelope, block_aperiodicity;
        std::vector<const double*> envelope_rows, aperiodicity_rows;
        for (int r = 0; r < count; ++r) {
          block_envelope.push_back(s.envelope.data[first + r]);
          block_aperiodicity.push_back(s.aperiodicity.data[first + r]);
        }
        for (int r = 0; r < count; ++r) {
          envelope_rows.push_back(block_envelope[r].data());
          aperiodicity_rows.push_back(block_aperiodicity[r].data());
        }
        synthesizer.AddFrames(first, count, envelope_rows.data(), aperiodicity_rows.data());
        first += count;
      }
      for (int i = 0; i < y_length; ++i)
        ASSERT_EQ(y[i], reference[i])
            << "split " << split[0] << ", " << threads << " threads, " << i;
      EXPECT_EQ(noise.state(), reference_noise.state()) << "split " << split[0];
    }
  }
}

TEST(AperiodicitySynthesizer, ManyBlocksOfPulsesOnAnyThreadCount) {
  // 2 s, mostly unvoiced (500 pulses a second): several blocks of pulses, so
  // the noise is skipped ahead across blocks and to ranges inside a block.
  const int fs = 16000, fft_size = 512, frames = 401, bins = fft_size / 2 + 1;
  std::vector<double> f0(frames);
  Rows envelope(frames, bins), aperiodicity(frames, bins);
  for (int j = 0; j < frames; ++j) {
    f0[j] = (j / 50) % 2 == 1 ? 180.0 + j % 13 : 0.0;
    for (int k = 0; k < bins; ++k) {
      envelope.data[j][k] = 1e-4 * (1.0 + 0.5 * std::cos(0.02 * k + 0.1 * j));
      aperiodicity.data[j][k] = 0.1 + 0.8 * k / bins;
    }
  }
  const int y_length = static_cast<int>(0.005 * (frames - 1) * fs) + 1;
  const Pulses p(f0, fs, y_length);
  ASSERT_GT(p.count, 2 * 256);
  const std::vector<double> reference =
      OverlapAddReference(f0, envelope, aperiodicity, fft_size, fs, y_length, Overhang::DROP);
  NoiseGenerator reference_noise;  // drawn in pulse order, each up to the next pulse
  for (int k = 0; k + 1 < p.count; ++k)
    for (int i = 0; i < std::min(p.samples[k + 1] - p.samples[k], fft_size); ++i)
      reference_noise.Sample();
  for (int threads : {1, 2, 3, 8}) {
    std::vector<double> y(y_length);
    NoiseGenerator noise;
    SynthesizeFromAperiodicity(f0.data(), frames, envelope.view(), aperiodicity.view(), fft_size,
                               fs, y_length, y.data(), 5.0, &noise, threads);
    EXPECT_TRUE(SameBits(y, reference)) << threads << " threads";
    EXPECT_EQ(noise.state(), reference_noise.state()) << threads << " threads";
  }
}

TEST(WrapPhases, GivesTheRemainderOfTwoPiBitForBit) {
  // Phases at and a few ulps around multiples of 2 pi (where the quotient's
  // rounding needs a correction), random ones up to past the 2^20 * 2 pi
  // limit of the fast remainder, both signs, zeros and non-finite values,
  // so that groups of four mix every path.
  constexpr double TWO_PI = 2.0 * 3.141592653589793;
  std::vector<double> phases = {0.0,
                                -0.0,
                                TWO_PI,
                                -TWO_PI,
                                3.0,
                                -3.0,
                                std::numeric_limits<double>::infinity(),
                                std::numeric_limits<double>::quiet_NaN(),
                                1048576.0 * TWO_PI};
  for (double k : {1.0, 2.0, 3.0, 7.0, 1000.0, 123456.0, 1048575.0, 1048576.0, 2000000.0}) {
    double at = k * TWO_PI;
    for (int step = 0; step < 4; ++step) at = std::nextafter(at, 0.0);
    for (int step = 0; step < 9; ++step, at = std::nextafter(at, 1e300)) {
      phases.push_back(at);
      phases.push_back(-at);
    }
  }
  std::mt19937_64 random(17);
  std::uniform_real_distribution<double> turns(0.0, 1.2e6);
  for (int i = 0; i < 4000; ++i)
    phases.push_back((i % 3 == 0 ? -1.0 : 1.0) * turns(random) * TWO_PI);
  std::vector<double> wrapped(phases.size());
  // Every start, so that each value meets every lane and tail position.
  for (size_t start = 0; start < 4; ++start) {
    const int count = static_cast<int>(phases.size() - start);
    WrapPhases(phases.data() + start, count, wrapped.data());
    for (int i = 0; i < count; ++i) {
      const double x = phases[start + i];
      const double expected = std::fmod(x, TWO_PI);
      if (std::isnan(expected)) {
        ASSERT_TRUE(std::isnan(wrapped[i])) << x;
      } else {
        ASSERT_EQ(std::bit_cast<uint64_t>(wrapped[i]), std::bit_cast<uint64_t>(expected))
            << std::hexfloat << x;
      }
    }
  }
}

}  // namespace
