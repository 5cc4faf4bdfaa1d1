#include "common/shared_helpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "fft/complex.h"

namespace {

TEST(RoundHalfAway, RoundsHalvesAwayFromZero) {
  struct Case {
    double value;
    int expected;
  };
  const Case cases[] = {{0.5, 1},   {1.49, 1},   {2.5, 3}, {-0.5, -1},
                        {-2.5, -3}, {-2.49, -2}, {0.0, 0}};
  for (const Case& c : cases) EXPECT_EQ(RoundHalfAway(c.value), c.expected) << c.value;
}

TEST(FftSizeForSpectrum, FollowsTheSamplingRate) {
  struct Case {
    int fs;
    int expected;
  };
  const Case cases[] = {{8000, 512},   {11025, 512},  {16000, 1024}, {22050, 1024},
                        {32000, 2048}, {44100, 2048}, {48000, 2048}, {96000, 4096}};
  for (const Case& c : cases) EXPECT_EQ(FftSizeForSpectrum(c.fs), c.expected) << c.fs;
}

TEST(RowMatrix, RowsAreSeparateAndWritable) {
  double** m = AllocateRowMatrix(3, 5);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 5; ++c) m[r][c] = r * 10 + c;
  EXPECT_EQ(m[2][4], 24.0);
  EXPECT_NE(m[0], m[1]);
  FreeRowMatrix(m, 3);
  FreeRowMatrix(nullptr, 3);
}

TEST(RemainderOfTwoPi, EqualsTheLibraryRemainderBitForBit) {
  // Values a few units in the last place around multiples of 2 pi (where a
  // rounded quotient lands on the wrong side), near the quotient limit, tiny,
  // negative, and phases like the pulse searches' running sums.
  constexpr double TWO_PI = 2.0 * 3.141592653589793;
  std::vector<double> values = {0.0,         -0.0,          1e-300,     -1e-300,
                                TWO_PI,      -TWO_PI,       2 * TWO_PI, 3.0,
                                1048575.0 * TWO_PI, 1048576.0 * TWO_PI, 1e7,  -1e7,
                                std::numeric_limits<double>::infinity(),
                                std::numeric_limits<double>::max()};
  std::mt19937_64 generator(11);
  std::uniform_int_distribution<int> turns(1, 1048577);
  for (int i = 0; i < 20000; ++i) {
    double v = turns(generator) * TWO_PI;
    for (int step = 0; step < 4; ++step) v = std::nextafter(v, 0.0);
    for (int step = 0; step < 9; ++step) {
      values.push_back(v);
      values.push_back(-v);
      v = std::nextafter(v, std::numeric_limits<double>::infinity());
    }
  }
  std::uniform_real_distribution<double> phase(0.0, 6e5);
  for (int i = 0; i < 200000; ++i) values.push_back(phase(generator));
  for (double v : values) {
    const double expected = std::fmod(v, TWO_PI);
    const double got = RemainderOfTwoPi(v);
    ASSERT_EQ(std::memcmp(&got, &expected, sizeof got), 0)
        << std::hexfloat << v << ": " << got << " against " << expected;
  }
  EXPECT_TRUE(std::isnan(RemainderOfTwoPi(std::nan(""))));
}

// exp(a) (cos b, sin b) by the maths library.
Complex PlainExponential(double a, double b) {
  const double magnitude = std::exp(a);
  return Complex{magnitude * std::cos(b), magnitude * std::sin(b)};
}

bool SameBits(const Complex& u, const Complex& v) { return std::memcmp(&u, &v, sizeof u) == 0; }

TEST(ComplexExponentials, AgreesWithTheMathsLibrary) {
  // Quadrant edges, the ends of the polynomial ranges, and a random spread
  // like the log spectra of the stages (amplitudes far below 1, phases of a
  // few turns).
  std::vector<Complex> z = {{0.0, 0.0},
                            {-0.0, -0.0},
                            {1.0, 3.141592653589793 / 4.0},
                            {-2.0, 3.141592653589793 / 2.0},
                            {0.5, 3.141592653589793},
                            {-0.5, -3.141592653589793},
                            {3.0, 4.71238898038469},
                            {-3.0, -1.5707963267948966},
                            {0.34657359027997264, 0.7853981633974483},
                            {-0.34657359027997264, -0.7853981633974483},
                            {700.0, 99999.0},
                            {-708.0, -99999.0},
                            {-30.0, 12345.678}};
  std::mt19937 generator(23);
  std::uniform_real_distribution<double> log_amplitude(-40.0, 5.0), phase(-40.0, 40.0);
  for (int i = 0; i < 20000; ++i) z.push_back({log_amplitude(generator), phase(generator)});
  const int count = static_cast<int>(z.size());
  std::vector<Complex> got(count);
  ComplexExponentials(z.data(), 1.0, count, got.data());
  for (int k = 0; k < count; ++k) {
    const Complex plain = PlainExponential(z[k].re, z[k].im);
    const double magnitude = std::exp(z[k].re);
    ASSERT_NEAR(got[k].re, plain.re, 1e-15 * magnitude) << z[k].re << ", " << z[k].im;
    ASSERT_NEAR(got[k].im, plain.im, 1e-15 * magnitude) << z[k].re << ", " << z[k].im;
  }
  EXPECT_TRUE(SameBits(got[0], Complex{1.0, 0.0}));
}

TEST(ComplexExponentials, ValuesOutsideThePolynomialRangesTakeTheMathsLibrary) {
  constexpr double INF = std::numeric_limits<double>::infinity();
  const double nan = std::nan("");
  // Each odd one out sits among ordinary values, so whole blocks meet it.
  const Complex odd[] = {{709.5, 1.0},   {-750.0, 1.0}, {1.0, 2e5},     {1.0, -1e300},
                         {INF, 0.5},     {-INF, 0.5},   {0.5, INF},     {nan, 0.25},
                         {0.25, nan},    {-1e300, 0.0}};
  for (const Complex& o : odd) {
    for (int position : {0, 3, 8, 16}) {
      std::vector<Complex> z(17, Complex{-1.5, 0.75});
      z[static_cast<size_t>(position)] = o;
      std::vector<Complex> got(z.size());
      ComplexExponentials(z.data(), 1.0, static_cast<int>(z.size()), got.data());
      const Complex plain = PlainExponential(o.re, o.im);
      const Complex& g = got[static_cast<size_t>(position)];
      EXPECT_TRUE(SameBits(g, plain) || (std::isnan(g.re) && std::isnan(plain.re) &&
                                         std::isnan(g.im) && std::isnan(plain.im)))
          << o.re << ", " << o.im << " at " << position << ": " << g.re << ", " << g.im;
      const Complex neighbour = got[static_cast<size_t>(position == 0 ? 1 : 0)];
      EXPECT_NEAR(neighbour.re, PlainExponential(-1.5, 0.75).re, 1e-15);
    }
  }
}

TEST(ComplexExponentials, EverySplitAndPlacementGivesTheSameDoubles) {
  // Blocks of several values, pairs and single values must give one answer,
  // whatever the array's length, offset and in-place use; the scale is a
  // power of two, so it equals dividing first.
  std::mt19937 generator(5);
  std::uniform_real_distribution<double> log_amplitude(-30000.0, 3000.0), phase(-9000.0, 9000.0);
  std::vector<Complex> z(1001);
  for (Complex& v : z) v = {log_amplitude(generator), phase(generator)};
  constexpr double SCALE = 1.0 / 1024.0;
  std::vector<Complex> whole(z.size());
  ComplexExponentials(z.data(), SCALE, static_cast<int>(z.size()), whole.data());
  for (size_t k = 0; k < z.size(); ++k) {
    Complex one;
    ComplexExponentials(&z[k], SCALE, 1, &one);
    ASSERT_TRUE(SameBits(one, whole[k])) << k;
    Complex divided = {z[k].re / 1024.0, z[k].im / 1024.0};
    ComplexExponentials(&divided, 1.0, 1, &divided);
    ASSERT_TRUE(SameBits(divided, whole[k])) << k;
  }
  for (int offset : {1, 2, 3, 5}) {
    std::vector<Complex> in_place(z.begin() + offset, z.end());
    ComplexExponentials(in_place.data(), SCALE, static_cast<int>(in_place.size()),
                        in_place.data());
    for (size_t k = 0; k < in_place.size(); ++k)
      ASSERT_TRUE(SameBits(in_place[k], whole[k + offset])) << offset << ", " << k;
  }
}

}  // namespace

// Each product is the plain statement's, bit for bit: for counts that fill
// the paired registers and leave a tail, in place of a and with the signed
// zeros, infinities and huge values whose rounding or sign would show an
// operation out of place.
TEST(ComplexProducts, EqualThePlainStatementBitForBit) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<double> specials = {0.0, -0.0, 1e308, -1e308, 1e-310, inf, -inf, 3.0, -2.5};
  std::mt19937 random(41);
  std::uniform_real_distribution<double> value(-4.0, 4.0);
  for (int count : {0, 1, 2, 3, 4, 511, 512}) {
    SCOPED_TRACE(count);
    std::vector<double> a(2 * count), b(2 * count);
    for (int i = 0; i < 2 * count; ++i) {
      a[i] = i % 7 == 3 ? specials[(i / 7) % specials.size()] : value(random);
      b[i] = i % 5 == 1 ? specials[(i / 5 + 3) % specials.size()] : value(random);
    }
    std::vector<double> plain(2 * count);
    for (int k = 0; k < count; ++k) {
      plain[2 * k] = a[2 * k] * b[2 * k] - a[2 * k + 1] * b[2 * k + 1];
      plain[2 * k + 1] = a[2 * k] * b[2 * k + 1] + a[2 * k + 1] * b[2 * k];
    }
    std::vector<double> out(2 * count + 1, 7.0);
    ComplexProducts(a.data(), b.data(), count, out.data());
    std::vector<double> in_place = a;
    ComplexProducts(in_place.data(), b.data(), count, in_place.data());
    for (int i = 0; i < 2 * count; ++i) {
      if (std::isnan(plain[i])) {
        EXPECT_TRUE(std::isnan(out[i])) << i;
        EXPECT_TRUE(std::isnan(in_place[i])) << i;
        continue;
      }
      EXPECT_EQ(std::memcmp(&out[i], &plain[i], sizeof(double)), 0) << i << ": " << out[i];
      EXPECT_EQ(std::memcmp(&in_place[i], &plain[i], sizeof(double)), 0) << i;
    }
    EXPECT_EQ(out[2 * count], 7.0) << "written past the products";
  }
}

// Each instant is the plain division's, for runs that fill the registers and
// leave a tail, negative first samples, runs that end at or pass the int
// range, and rates that round.
TEST(IndexTimes, EqualThePlainDivisionBitForBit) {
  struct Case {
    int64_t first;
    int count;
    double rate;
  };
  const Case cases[] = {{0, 0, 16000.0},          {0, 1, 16000.0},         {5, 7, 44100.0},
                        {-9, 13, 176400.0},       {123456, 1031, 22050.0}, {2147483000, 647, 3.0},
                        {2147483000, 900, 3.0},   {-2147483648LL, 9, 7.0}, {3000000000LL, 10, 48000.0},
                        {17, 64, 0.1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    std::vector<double> times(c.count + 1, -7.0);
    IndexTimes(c.first, c.count, c.rate, times.data());
    for (int i = 0; i < c.count; ++i) {
      const double plain = static_cast<double>(c.first + i) / c.rate;
      EXPECT_EQ(std::memcmp(&times[i], &plain, sizeof plain), 0) << i << ": " << times[i];
    }
    EXPECT_EQ(times[c.count], -7.0) << "written past the run";
  }
}
