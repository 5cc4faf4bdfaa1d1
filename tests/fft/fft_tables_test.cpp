#include "fft/fft_tables.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

constexpr double PI = 3.14159265358979323846;
constexpr double UNWRITTEN = -777.0;  // sentinel for entries a builder must not write
constexpr int32_t UNWRITTEN_INDEX = -7;

struct Tables {
  std::vector<int32_t> index;
  std::vector<double> twiddle;
  explicit Tables(int twiddle_count)
      : index(4 * twiddle_count + 4, UNWRITTEN_INDEX), twiddle(twiddle_count + 4, UNWRITTEN) {
    BuildTwiddleTable(twiddle_count, index.data(), twiddle.data());
  }
};

TEST(TwiddleTable, CountsOnlyUpToTwo) {
  for (int k : {0, 1, 2}) {
    Tables t(k);
    EXPECT_EQ(t.index[0], k);
    EXPECT_EQ(t.index[1], 1);
    EXPECT_EQ(t.index[2], UNWRITTEN_INDEX);
    for (double v : t.twiddle) EXPECT_EQ(v, UNWRITTEN) << "K=" << k;
  }
}

TEST(TwiddleTable, SmallTablesHoldTheExpectedAngles) {
  const double r = std::cos(PI / 4);
  const double c8 = std::cos(PI / 8), s8 = std::sin(PI / 8);
  struct Case {
    int twiddle_count;
    std::vector<double> expected;  // the whole section except its last two doubles
  };
  const Case cases[] = {
      {4, {1.0, r}},
      {8, {1.0, r, c8, s8, 1.0, r}},
      {16,
       {1.0, r, 0.5 / std::cos(PI / 16), 0.5 / std::cos(3 * PI / 16), c8, s8, std::cos(3 * PI / 8),
        -std::sin(3 * PI / 8), 1.0, r, c8, s8, 1.0, r}},
  };
  for (const Case& c : cases) {
    Tables t(c.twiddle_count);
    ASSERT_EQ(static_cast<int>(c.expected.size()), c.twiddle_count - 2);
    for (size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_DOUBLE_EQ(t.twiddle[i], c.expected[i]) << "K=" << c.twiddle_count << " i=" << i;
    }
    // The last two doubles of the section and everything after it stay untouched.
    for (size_t i = c.expected.size(); i < t.twiddle.size(); ++i) {
      EXPECT_EQ(t.twiddle[i], UNWRITTEN) << "K=" << c.twiddle_count << " i=" << i;
    }
  }
  // K = 16: S(4) copies S(8)'s pi/8 group bit for bit; the seeds are the level-2 pair.
  Tables t(16);
  EXPECT_EQ(std::memcmp(&t.twiddle[10], &t.twiddle[4], 2 * sizeof(double)), 0);
  EXPECT_EQ(t.index[2], 0);
  EXPECT_EQ(t.index[3], 16);
  EXPECT_EQ(t.index[4], UNWRITTEN_INDEX);
}

// In every sub-table S(h) (start K - 2h), group t holds the angle pi t / h and
// its triple; [2] and [3] are 0.5 / cos of 2 and 6 times pi / (4h) for h > 4.
// Each smaller sub-table's entries are bit-identical copies of the largest
// table's entries at the same angle.
TEST(TwiddleTable, EverySubTableHoldsItsAnglesAsCopiesOfTheLargest) {
  for (int k : {32, 64, 1024, 4096}) {
    Tables t(k);
    const double* largest = t.twiddle.data();
    for (int h = k / 2; h >= 2; h /= 2) {
      const double* s = t.twiddle.data() + k - 2 * h;
      const double d = PI / (4 * h);
      EXPECT_EQ(s[0], 1.0);
      EXPECT_EQ(s[1], largest[1]);
      if (h == 4) {
        EXPECT_DOUBLE_EQ(s[2], std::cos(2 * d));
        EXPECT_DOUBLE_EQ(s[3], std::sin(2 * d));
        EXPECT_EQ(s[2], largest[k / 4]) << "K=" << k;
      }
      if (h > 4) {
        EXPECT_NEAR(s[2], 0.5 / std::cos(2 * d), 1e-15) << "K=" << k << " h=" << h;
        EXPECT_NEAR(s[3], 0.5 / std::cos(6 * d), 1e-15) << "K=" << k << " h=" << h;
      }
      const int scale = (k / 2) / h;  // group t of S(h) is group t * scale of the largest
      for (int g = 1; g < h / 4; ++g) {
        EXPECT_DOUBLE_EQ(s[4 * g], std::cos(4 * g * d));
        EXPECT_DOUBLE_EQ(s[4 * g + 1], std::sin(4 * g * d));
        EXPECT_DOUBLE_EQ(s[4 * g + 2], std::cos(12 * g * d));
        EXPECT_DOUBLE_EQ(s[4 * g + 3], -std::sin(12 * g * d));
        ASSERT_EQ(std::memcmp(s + 4 * g, largest + 4 * g * scale, 4 * sizeof(double)), 0)
            << "K=" << k << " h=" << h << " group " << g;
      }
    }
  }
}

int ReverseBits(int value, int bits) {
  int reversed = 0;
  for (int b = 0; b < bits; ++b) reversed |= ((value >> b) & 1) << (bits - 1 - b);
  return reversed;
}

// Level m holds 8m * rev(k) at m..2m-1, up to the level the plan's largest bit
// reversal uses (the transform of 4K doubles); nothing beyond is written.
TEST(BitReversalSeeds, EachLevelHoldsScaledReversedIndices) {
  for (int k : {16, 32, 64, 128, 256, 1024, 4096}) {
    Tables t(k);
    int l = k;  // n / 4 for the n = 4K doubles of the largest transform
    int needed = 1;
    while (l > 8) {
      l /= 4;
      needed *= 2;
    }
    int m = 2;
    for (; m <= needed; m *= 2) {
      const int bits = static_cast<int>(std::log2(m));
      for (int j = 0; j < m; ++j) {
        EXPECT_EQ(t.index[m + j], 8 * m * ReverseBits(j, bits)) << "K=" << k << " m=" << m;
      }
    }
    EXPECT_EQ(t.index[m], UNWRITTEN_INDEX) << "K=" << k;
  }
}

TEST(CosineTable, HoldsHalvedCosinesAndSines) {
  for (int c : {2, 4, 8, 256}) {
    std::vector<double> table(c + 1, UNWRITTEN);
    BuildCosineTable(c, table.data());
    const int n = 4 * c;
    EXPECT_DOUBLE_EQ(table[0], std::cos(PI / 4)) << "C=" << c;
    for (int j = 1; j <= c / 2; ++j) {
      EXPECT_DOUBLE_EQ(table[j], 0.5 * std::cos(2 * PI * j / n)) << "C=" << c << " j=" << j;
    }
    for (int j = 1; j < c / 2; ++j) {
      EXPECT_DOUBLE_EQ(table[c - j], 0.5 * std::sin(2 * PI * j / n)) << "C=" << c << " j=" << j;
    }
    EXPECT_EQ(table[c], UNWRITTEN) << "C=" << c;
  }
}

}  // namespace
