#include "common/decimation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <mutex>
#include <random>
#include <vector>

namespace {

constexpr double PI = 3.14159265358979323846;
constexpr int IMPULSE_LENGTH = 3000;  // the slowest filter (ratio 12) decays below 1e-11 in 200

std::vector<double> ImpulseResponse(int ratio) {
  std::vector<double> impulse(IMPULSE_LENGTH, 0.0), response(IMPULSE_LENGTH);
  impulse[0] = 1.0;
  DecimationLowpass(impulse.data(), IMPULSE_LENGTH, ratio, response.data());
  return response;
}

// |H(omega)| from the impulse response, omega in radians per sample.
double Gain(const std::vector<double>& response, double omega) {
  std::complex<long double> sum = 0.0L;
  for (size_t n = 0; n < response.size(); ++n)
    sum += static_cast<long double>(response[n]) * std::polar(1.0L, -omega * (long double)n);
  return static_cast<double>(std::abs(sum));
}

TEST(DecimatedLength, CountsThePickedSamples) {
  struct Case {
    int length, ratio, expected;
  };
  const Case cases[] = {{24, 12, 3}, {25, 12, 3}, {24, 4, 9},   {23, 4, 8},       {10, 12, 1},
                        {10, 2, 10}, {11, 2, 10}, {100, 3, 36}, {48000, 12, 4001}};
  for (const Case& c : cases)
    EXPECT_EQ(DecimatedLength(c.length, c.ratio), c.expected) << c.length << " / " << c.ratio;
}

// Every ratio's filter: unit DC gain (a wrong coefficient digit breaks it), a
// zero at the input's Nyquist frequency, a flat pass band up to half the
// decimated Nyquist frequency and attenuation beyond it.
TEST(DecimationLowpass, IsAUnitGainLowpassForEveryRatio) {
  for (int ratio = 2; ratio <= 12; ++ratio) {
    SCOPED_TRACE(ratio);
    std::vector<double> constant(IMPULSE_LENGTH, 0.75), out(IMPULSE_LENGTH);
    DecimationLowpass(constant.data(), IMPULSE_LENGTH, ratio, out.data());
    EXPECT_NEAR(out.back(), 0.75, 1e-12);
    EXPECT_NE(out[0], 0.75);  // zero initial state: a start-up transient

    const std::vector<double> response = ImpulseResponse(ratio);
    EXPECT_NEAR(Gain(response, 0.0), 1.0, 1e-12);
    EXPECT_LT(Gain(response, PI), 1e-12);
    EXPECT_GT(Gain(response, 0.5 * PI / ratio), 0.99);
    const double edge = Gain(response, PI / ratio);
    EXPECT_GT(edge, 0.8);
    EXPECT_LT(edge, 0.95);
    EXPECT_LT(Gain(response, 1.5 * PI / ratio), 0.4);
  }
}

TEST(DecimationLowpass, RatiosOutsideTheTableOutputZeros) {
  const double input[] = {1.0, -2.0, 3.0, 0.5};
  for (int ratio : {-3, 0, 1, 13, 100}) {
    double out[4] = {9, 9, 9, 9};
    DecimationLowpass(input, 4, ratio, out);
    for (double v : out) EXPECT_EQ(v, 0.0) << ratio;
  }
}

// A sinusoid well inside the pass band leaves the forward-backward filter with
// gain |H|^2 and no delay, so far from the ends output k equals the input's
// sinusoid at position (n % ratio) - 1 + k * ratio. Frequency 0 is a constant.
TEST(DecimateSignal, KeepsPhaseAndPositionOfPassBandSignals) {
  constexpr int LENGTH = 4000;
  constexpr int EDGE = 600;  // samples at each end left to the start-up transients
  constexpr double PHASE = PI / 2;
  for (int ratio = 2; ratio <= 12; ++ratio) {
    for (double omega : {0.0, 0.3 * PI / ratio}) {
      SCOPED_TRACE(testing::Message() << "ratio " << ratio << " omega " << omega);
      std::vector<double> signal(LENGTH);
      for (int i = 0; i < LENGTH; ++i) signal[i] = std::sin(omega * i + PHASE);
      const int count = DecimatedLength(LENGTH, ratio);
      std::vector<double> out(count + 1, 1e9);
      DecimateSignal(signal.data(), LENGTH, ratio, out.data());
      EXPECT_EQ(out[count], 1e9) << "wrote past DecimatedLength";
      EXPECT_NE(out[count - 1], 1e9);

      const double gain = Gain(ImpulseResponse(ratio), omega);
      int checked = 0;
      for (int k = 0; k < count; ++k) {
        const int position = LENGTH % ratio - 1 + k * ratio;
        if (position < EDGE || position > LENGTH - EDGE) continue;
        ASSERT_NEAR(out[k], gain * gain * std::sin(omega * position + PHASE), 1e-9) << k;
        ++checked;
      }
      EXPECT_GT(checked, (LENGTH - 2 * EDGE) / ratio - 2);
    }
  }
}

// The ends, where padding and start-up transients meet, against the procedure
// done another way: the filter applied as a convolution with its impulse
// response in long double, on the padded signal built from the reflection rule.
TEST(DecimateSignal, EndsMatchConvolutionReference) {
  struct Case {
    int length, ratio;
  };
  const Case cases[] = {{10, 2}, {10, 12}, {11, 5}, {24, 12}, {25, 12}, {24, 4}, {37, 3}, {200, 7}};
  std::mt19937 random(11);
  std::uniform_real_distribution<double> value(-1.0, 1.0);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.length << " / " << c.ratio);
    const int n = c.length;
    std::vector<double> signal(n);
    for (double& v : signal) v = value(random);

    const int padded_length = n + 18;
    std::vector<long double> padded(padded_length);
    for (int p = -9; p < n + 9; ++p) {
      long double v;
      if (p < 0) {
        v = 2.0L * signal[0] - signal[-p];
      } else if (p >= n) {
        v = 2.0L * signal[n - 1] - signal[2 * (n - 1) - p];
      } else {
        v = signal[p];
      }
      padded[p + 9] = v;
    }
    const std::vector<double> h = ImpulseResponse(c.ratio);
    for (int pass = 0; pass < 2; ++pass) {
      std::vector<long double> filtered(padded_length, 0.0L);
      for (int m = 0; m < padded_length; ++m)
        for (int k = 0; k <= m; ++k) filtered[m] += h[k] * padded[m - k];
      for (int m = 0; m < padded_length; ++m) padded[m] = filtered[padded_length - 1 - m];
    }

    const int count = DecimatedLength(n, c.ratio);
    std::vector<double> out(count);
    DecimateSignal(signal.data(), n, c.ratio, out.data());
    for (int k = 0; k < count; ++k) {
      const int position = n % c.ratio - 1 + k * c.ratio;
      EXPECT_NEAR(out[k], static_cast<double>(padded[position + 9]), 1e-12) << k;
    }
  }
}

// Decimating from the signal itself gives, bit for bit, what the in-place
// procedure gives on the signal laid out in its padded array, and leaves the
// signal as it was; at the shortest length, across block-sized lengths, for
// the smallest, a middle and the largest ratio.
TEST(DecimateFrom, IsThePaddedProcedureBitForBit) {
  std::mt19937 random(5);
  std::uniform_real_distribution<double> value(-1.0, 1.0);
  for (int n : {10, 11, 97, 4096, 100003}) {
    std::vector<double> signal(n);
    for (double& v : signal) v = value(random);
    const std::vector<double> kept = signal;
    for (int ratio : {2, 7, 12}) {
      SCOPED_TRACE(testing::Message() << n << " / " << ratio);
      std::vector<double> padded(n + 2 * DECIMATION_PAD);
      std::copy(signal.begin(), signal.end(), padded.begin() + DECIMATION_PAD);
      std::vector<double> expected(DecimatedLength(n, ratio), -1.0);
      DecimatePadded(padded.data(), n, ratio, expected.data());
      std::vector<double> scratch(n + 2 * DECIMATION_PAD, -2.0);
      std::vector<double> got(expected.size(), -3.0);
      DecimateFrom(signal.data(), n, ratio, scratch.data(), got.data());
      EXPECT_EQ(std::memcmp(got.data(), expected.data(), got.size() * sizeof(double)), 0);
      EXPECT_EQ(std::memcmp(scratch.data(), padded.data(), scratch.size() * sizeof(double)), 0);
      EXPECT_TRUE(signal == kept);
    }
  }
}

// Without the scratch, in runs of 16384-sample segments on several workers:
// the same output bit for bit, on one segment and on many, with a last
// segment of one signal sample and the padding, of all but one, or whole,
// and on one to eight threads. With a whole segment of warm-up the runs
// almost always start on the exact state; with none, or 100 samples, they
// start off it and are redone, up to where they meet it.
TEST(DecimateInSegments, IsDecimateFromBitForBit) {
  constexpr int SEGMENT = DECIMATION_SEGMENT;
  std::mt19937 random(11);
  std::uniform_real_distribution<double> value(-1.0, 1.0);
  for (int n : {10, 97, SEGMENT - DECIMATION_PAD, SEGMENT, SEGMENT + 1, 2 * SEGMENT - 1,
                3 * SEGMENT - DECIMATION_PAD + 5, 20 * SEGMENT + 7}) {
    std::vector<double> signal(n);
    for (double& v : signal) v = value(random);
    for (int ratio : {2, 7, 12}) {
      std::vector<double> scratch(n + 2 * DECIMATION_PAD);
      std::vector<double> expected(DecimatedLength(n, ratio), -1.0);
      DecimateFrom(signal.data(), n, ratio, scratch.data(), expected.data());
      for (int warm_up : {SEGMENT, 100, 0}) {
        for (int threads : {1, 2, 3, 8}) {
          SCOPED_TRACE(testing::Message() << n << " / " << ratio << ", warm-up " << warm_up << ", "
                                          << threads << " threads");
          std::vector<double> got(expected.size(), -3.0);
          DecimateInSegments(signal.data(), n, ratio, got.data(), threads, warm_up);
          EXPECT_EQ(std::memcmp(got.data(), expected.data(), got.size() * sizeof(double)), 0);
        }
      }
    }
  }
}

// The passes on a source that is not an array: the same output as
// DecimateFrom on the values it gives, and the source is asked only for
// ranges inside the signal that start on a multiple of the segment length
// (where a resampling source can start cheaply), bar the ten samples at
// the end that the padding reflects.
TEST(SegmentedPasses, AskTheSourceForAlignedRangesOnly) {
  constexpr int SEGMENT = DECIMATION_SEGMENT;
  for (int n : {10, SEGMENT + 3, 9 * SEGMENT - 1}) {
    std::vector<double> signal(n);
    for (int i = 0; i < n; ++i) signal[i] = std::sin(0.01 * i) + 0.3 * std::cos(2.7 * i);
    std::vector<double> scratch(n + 2 * DECIMATION_PAD);
    std::vector<double> expected(DecimatedLength(n, 4), -1.0);
    DecimateFrom(signal.data(), n, 4, scratch.data(), expected.data());
    for (int threads : {1, 3, 8}) {
      SCOPED_TRACE(testing::Message() << n << " samples, " << threads << " threads");
      std::mutex lock;
      std::vector<std::pair<int, int>> asked;
      const DecimationSource source = [&](int begin, int end, double* out) {
        {
          std::lock_guard<std::mutex> guard(lock);
          asked.emplace_back(begin, end);
        }
        for (int i = begin; i < end; ++i) out[i - begin] = signal[i];
      };
      const SegmentedForwardPass pass = ForwardPassInSegments(source, n, 4, threads);
      std::vector<double> got(expected.size(), -3.0);
      BackwardPassInSegments(pass, source, got.data(), threads);
      EXPECT_EQ(std::memcmp(got.data(), expected.data(), got.size() * sizeof(double)), 0);
      for (const auto& [begin, end] : asked) {
        EXPECT_TRUE(0 <= begin && begin < end && end <= n) << begin << ".." << end;
        EXPECT_TRUE(begin % SEGMENT == 0 || (begin == n - DECIMATION_PAD - 1 && end == n))
            << begin << ".." << end;
      }
    }
  }
}

#ifndef NDEBUG
TEST(DecimationDeathTest, BrokenPreconditionsFailLoudly) {
  std::vector<double> signal(20, 0.0), out(40);
  EXPECT_DEATH(DecimateSignal(signal.data(), 9, 2, out.data()), "signal_length");
  EXPECT_DEATH(DecimateSignal(signal.data(), 20, 1, out.data()), "RatioInRange");
  EXPECT_DEATH(DecimateSignal(signal.data(), 20, 13, out.data()), "RatioInRange");
  EXPECT_DEATH(DecimatedLength(20, 0), "RatioInRange");
}
#endif

}  // namespace
