#include "common/shared_helpers.h"

#include <gtest/gtest.h>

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

}  // namespace
