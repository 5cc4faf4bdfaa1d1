#include "common/gaussian_noise.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

namespace {

// The four-word xorshift generator written out from its definition.
struct Xorshift128 {
  uint32_t x = 123456789u, y = 362436069u, z = 521288629u, w = 88675123u;
  uint32_t Next() {
    const uint32_t t = x ^ (x << 11);
    x = y;
    y = z;
    z = w;
    w = (w ^ (w >> 19)) ^ (t ^ (t >> 8));
    return w;
  }
};

// Irwin-Hall sum of twelve top-28-bit uniforms on [0, 1), less 6, in long double.
std::vector<double> ReferenceNoise(int count) {
  Xorshift128 generator;
  std::vector<double> out;
  for (int i = 0; i < count; ++i) {
    long double sum = 0.0L;
    for (int term = 0; term < 12; ++term) sum += (generator.Next() >> 4) / 268435456.0L;
    out.push_back(static_cast<double>(sum - 6.0L));
  }
  return out;
}

std::vector<double> Draw(int count) {
  std::vector<double> out(count);
  for (double& v : out) v = GaussianNoiseSample();
  return out;
}

constexpr int FIRST_VALUES = 64;

TEST(GaussianNoise, FreshStreamFollowsTheXorshiftRecurrence) {
  // A new thread starts from the initial state whatever this thread drew before.
  std::vector<double> fresh;
  std::thread([&fresh] { fresh = Draw(FIRST_VALUES); }).join();
  const std::vector<double> expected = ReferenceNoise(FIRST_VALUES);
  for (int i = 0; i < FIRST_VALUES; ++i) EXPECT_EQ(fresh[i], expected[i]) << i;
}

TEST(GaussianNoise, ResetRestartsTheStreamAndThreadsAreIndependent) {
  std::vector<double> fresh;
  std::thread([&fresh] { fresh = Draw(FIRST_VALUES); }).join();

  Draw(1000);
  ResetNoiseGenerator();
  const std::vector<double> first_run = Draw(FIRST_VALUES);
  EXPECT_EQ(first_run, fresh);

  // Draws in another thread leave this thread's stream where it was.
  ResetNoiseGenerator();
  const std::vector<double> head = Draw(FIRST_VALUES / 2);
  std::thread([] { Draw(500); }).join();
  const std::vector<double> tail = Draw(FIRST_VALUES / 2);
  std::vector<double> joined = head;
  joined.insert(joined.end(), tail.begin(), tail.end());
  EXPECT_EQ(joined, fresh);
}

TEST(GaussianNoise, DrawsAreBoundedWithUnitVariance) {
  ResetNoiseGenerator();
  constexpr int DRAWS = 100000;
  double sum = 0.0, sum_squares = 0.0;
  for (int i = 0; i < DRAWS; ++i) {
    const double v = GaussianNoiseSample();
    ASSERT_GE(v, -6.0) << i;
    ASSERT_LT(v, 6.0) << i;
    sum += v;
    sum_squares += v * v;
  }
  const double mean = sum / DRAWS;
  const double variance = sum_squares / DRAWS - mean * mean;
  // Standard errors are about 0.003 for the mean and 0.0045 for the variance.
  EXPECT_NEAR(mean, 0.0, 0.015);
  EXPECT_NEAR(variance, 1.0, 0.025);
}

}  // namespace
