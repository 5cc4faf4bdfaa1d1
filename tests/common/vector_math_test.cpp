#include "common/vector_math.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using VectorFunction = void (*)(const double*, int, double*, VectorPath);
using LibraryFunction = double (*)(double);

struct Kernel {
  std::string name;
  VectorFunction vector;
  LibraryFunction library;
  double lo, hi;  // the arguments the tests draw, inside the lanes' range
};

const Kernel KERNELS[] = {
    {"log", VectorLog, [](double v) { return std::log(v); }, 0.0, 0.0},  // drawn log-uniformly
    {"exp", VectorExp, [](double v) { return std::exp(v); }, -708.0, 708.0},
    {"sin", VectorSin, [](double v) { return std::sin(v); }, -400.0, 400.0},
    {"cos", VectorCos, [](double v) { return std::cos(v); }, -400.0, 400.0},
};

// Arguments of a kernel: random over its range, with the points where the
// reductions switch (powers of two and sqrt(2) for the log, multiples of
// ln 2 / 2 and pi / 4 for the others) and their neighbours.
std::vector<double> Arguments(const Kernel& k, int random_count) {
  std::mt19937_64 generator(17);
  std::vector<double> x;
  if (k.name == "log") {
    std::uniform_real_distribution<double> exponent(-1021.0, 1023.0);
    for (int i = 0; i < random_count; ++i) x.push_back(std::exp2(exponent(generator)));
    std::uniform_real_distribution<double> near_one(0.5, 2.0);
    for (int i = 0; i < random_count; ++i) x.push_back(near_one(generator));
    for (double v : {1.0, 2.0, 0.5, std::sqrt(2.0), std::sqrt(0.5), 1e-300, 1e300,
                     std::numeric_limits<double>::min(), std::numeric_limits<double>::max()})
      for (double w : {std::nextafter(v, 0.0), v, std::nextafter(v, 4.0)})
        if (w >= std::numeric_limits<double>::min() && std::isfinite(w)) x.push_back(w);
    return x;
  }
  std::uniform_real_distribution<double> uniform(k.lo, k.hi);
  for (int i = 0; i < random_count; ++i) x.push_back(uniform(generator));
  std::uniform_real_distribution<double> small(-1.0, 1.0);
  for (int i = 0; i < random_count / 4; ++i) x.push_back(small(generator));
  const double step = k.name == "exp" ? std::log(2.0) / 2.0 : std::atan(1.0);
  for (int m = -40; m <= 40; ++m) {
    const double v = m * step;
    for (double w : {std::nextafter(v, -1e9), v, std::nextafter(v, 1e9)}) x.push_back(w);
  }
  for (double v : {0.0, -0.0, 1e-300, -1e-300, 1e-8, k.lo, k.hi}) x.push_back(v);
  return x;
}

// Distance in units in the last place between two finite doubles of one sign.
int64_t UlpDistance(double a, double b) {
  const auto ordered = [](double v) {
    const int64_t bits = std::bit_cast<int64_t>(v);
    return bits < 0 ? std::numeric_limits<int64_t>::min() - bits : bits;
  };
  const int64_t d = ordered(a) - ordered(b);
  return d < 0 ? -d : d;
}

bool SameBits(double a, double b) {
  return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
}

// Within one unit in the last place of the library's value; sine and cosine
// values below 0.5 in magnitude (near a zero, where a unit in the last place
// shrinks) within one unit of 0.5, i.e. 2^-54 absolute.
TEST(VectorMath, CloseToTheLibrary) {
  for (const Kernel& k : KERNELS) {
    SCOPED_TRACE(k.name);
    const std::vector<double> x = Arguments(k, 20000);
    std::vector<double> y(x.size());
    k.vector(x.data(), static_cast<int>(x.size()), y.data(), VectorPath::Best);
    int64_t worst_ulps = 0;
    double worst_absolute = 0.0;
    for (size_t i = 0; i < x.size(); ++i) {
      const double want = k.library(x[i]);
      ASSERT_TRUE(std::isfinite(y[i])) << x[i];
      const double absolute = std::fabs(y[i] - want);
      if (std::fabs(want) >= 0.5 || k.name == "log" || k.name == "exp") {
        worst_ulps = std::max(worst_ulps, UlpDistance(y[i], want));
      } else {
        worst_absolute = std::max(worst_absolute, absolute);
      }
    }
    EXPECT_LE(worst_ulps, 1);
    EXPECT_LE(worst_absolute, std::ldexp(1.0, -54));
  }
}

// The baseline and AVX2 lanes, a value's place in the array and the array's
// length do not change a value's bits; neither does writing in place.
TEST(VectorMath, SameBitsOnEveryPathPlaceAndLength) {
  for (const Kernel& k : KERNELS) {
    SCOPED_TRACE(k.name);
    const std::vector<double> x = Arguments(k, 3000);
    const int n = static_cast<int>(x.size());
    std::vector<double> best(n), baseline(n), avx2(n);
    k.vector(x.data(), n, best.data(), VectorPath::Best);
    k.vector(x.data(), n, baseline.data(), VectorPath::Baseline);
    k.vector(x.data(), n, avx2.data(), VectorPath::Avx2);
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(SameBits(best[i], baseline[i])) << i << ": " << x[i];
      ASSERT_TRUE(SameBits(avx2[i], baseline[i])) << i << ": " << x[i];
    }
    // Shifted starts and short lengths put every value in every lane and in tails.
    for (int offset = 1; offset < 9; ++offset) {
      for (int length : {1, 3, 7, 8, 9, 15, 100}) {
        std::vector<double> part(length);
        k.vector(x.data() + offset, length, part.data(), VectorPath::Best);
        for (int i = 0; i < length; ++i)
          ASSERT_TRUE(SameBits(part[i], best[offset + i])) << offset << " " << length << " " << i;
      }
    }
    std::vector<double> in_place = x;
    k.vector(in_place.data(), n, in_place.data(), VectorPath::Best);
    for (int i = 0; i < n; ++i) ASSERT_TRUE(SameBits(in_place[i], best[i])) << i;
  }
  if (!VectorPathAvailable(VectorPath::Avx2)) GTEST_SKIP() << "no AVX2: only the baseline compared";
}

// Arguments outside the lanes' range give the library's value, bit for bit (NaN
// for NaN), and the in-range values beside them in the same group keep theirs.
TEST(VectorMath, OutOfRangeArgumentsGoToTheLibrary) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double subnormal = std::numeric_limits<double>::denorm_min() * 12345.0;
  struct Case {
    std::string kernel;
    std::vector<double> arguments;
  };
  const Case cases[] = {
      {"log", {0.0, -0.0, -1.0, subnormal, inf, -inf, nan}},
      {"exp", {708.5, 709.7, 710.0, -708.5, -745.0, -800.0, inf, -inf, nan}},
      {"sin", {1.00001e5, -2e5, 1e22, 1e300, inf, -inf, nan}},
      {"cos", {1.00001e5, -2e5, 1e22, 1e300, inf, -inf, nan}},
  };
  for (const Case& c : cases) {
    const Kernel* k = nullptr;
    for (const Kernel& candidate : KERNELS)
      if (candidate.name == c.kernel) k = &candidate;
    ASSERT_NE(k, nullptr);
    for (VectorPath path : {VectorPath::Baseline, VectorPath::Avx2}) {
      for (double bad : c.arguments) {
        SCOPED_TRACE(c.kernel + " of " + std::to_string(bad));
        // The bad value in the middle of a full block of registers (twelve
        // values on AVX2, six on the baseline), then in a tail.
        std::vector<double> x = {0.75, 1.5, 2.5, 0.125, bad, 3.0, 0.3,
                                 5.0,  0.9, 1.25, 0.6, 2.0,  0.4, bad};
        std::vector<double> y(x.size()), alone(x.size());
        k->vector(x.data(), static_cast<int>(x.size()), y.data(), path);
        for (size_t i = 0; i < x.size(); ++i) {
          k->vector(&x[i], 1, &alone[i], path);
          const double want = k->library(x[i]);
          if (std::isnan(want)) {
            EXPECT_TRUE(std::isnan(y[i])) << i;
          } else if (x[i] == bad) {
            EXPECT_TRUE(SameBits(y[i], want)) << i << ": " << y[i] << " vs " << want;
          } else {
            EXPECT_TRUE(SameBits(y[i], alone[i])) << i;
          }
        }
      }
    }
  }
}

}  // namespace
