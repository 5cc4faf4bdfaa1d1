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

std::vector<double> Draw(NoiseGenerator& generator, int count) {
  std::vector<double> out(count);
  for (double& v : out) v = generator.Sample();
  return out;
}

constexpr int FIRST_VALUES = 64;

TEST(NoiseGenerator, FreshStreamFollowsTheXorshiftRecurrence) {
  NoiseGenerator generator;
  const std::vector<double> drawn = Draw(generator, FIRST_VALUES);
  const std::vector<double> expected = ReferenceNoise(FIRST_VALUES);
  for (int i = 0; i < FIRST_VALUES; ++i) EXPECT_EQ(drawn[i], expected[i]) << i;
  EXPECT_EQ(NoiseGenerator(NoiseGenerator::kInitialState).Sample(), expected[0]);
}

TEST(NoiseGenerator, SavedWordsContinueTheStream) {
  const std::vector<double> whole = ReferenceNoise(FIRST_VALUES);
  for (int split : {0, 1, 17, FIRST_VALUES}) {
    NoiseGenerator first;
    std::vector<double> joined = Draw(first, split);
    NoiseGenerator second(first.state());
    const std::vector<double> tail = Draw(second, FIRST_VALUES - split);
    joined.insert(joined.end(), tail.begin(), tail.end());
    EXPECT_EQ(joined, whole) << "split after " << split;
  }
}

TEST(NoiseGenerator, SkipLandsWhereThatManyDrawsLeaveTheStream) {
  // From the initial state and from a state well inside the stream; counts
  // that exercise single powers, mixed bits and a long run.
  NoiseGenerator inside;
  for (int i = 0; i < 777; ++i) inside.Sample();
  for (const NoiseGenerator::State& start : {NoiseGenerator::kInitialState, inside.state()}) {
    for (uint64_t count : {uint64_t{0}, uint64_t{1}, uint64_t{2}, uint64_t{3}, uint64_t{64},
                           uint64_t{1000}, uint64_t{123457}, uint64_t{1} << 21}) {
      NoiseGenerator drawn(start);
      for (uint64_t i = 0; i < count; ++i) drawn.Sample();
      NoiseGenerator skipped(start);
      skipped.Skip(count);
      EXPECT_EQ(skipped.state(), drawn.state()) << count;
      EXPECT_EQ(skipped.Sample(), drawn.Sample()) << count;
    }
  }
  // Skips add: two jumps reach where one jump of their sum does.
  NoiseGenerator twice;
  twice.Skip(uint64_t{1} << 40);
  twice.Skip(12345);
  NoiseGenerator once;
  once.Skip((uint64_t{1} << 40) + 12345);
  EXPECT_EQ(twice.state(), once.state());
}

// Fill gives the values and the end state of as many Sample() calls: short runs
// drawn in turn, long ones cut into pieces drawn side by side (with and without
// a remainder past the pieces), from the initial state and from inside the stream.
TEST(NoiseGenerator, FillMatchesDrawingInTurn) {
  NoiseGenerator inside;
  for (int i = 0; i < 1234; ++i) inside.Sample();
  for (const NoiseGenerator::State& start : {NoiseGenerator::kInitialState, inside.state()}) {
    for (int64_t count : {0, 1, 7, 511, 512, 519, 4096, 10007}) {
      NoiseGenerator drawn(start);
      const std::vector<double> expected = Draw(drawn, static_cast<int>(count));
      NoiseGenerator filled(start);
      constexpr double SENTINEL = 99.0;
      std::vector<double> out(static_cast<size_t>(count) + 1, SENTINEL);
      filled.Fill(out.data(), count);
      EXPECT_EQ(std::vector<double>(out.begin(), out.end() - 1), expected) << count;
      EXPECT_EQ(out.back(), SENTINEL) << count;
      EXPECT_EQ(filled.state(), drawn.state()) << count;
    }
  }
  // Runs of a frame loop: fills of varying lengths continue one another.
  const std::vector<double> whole = ReferenceNoise(3 * 700 + 97);
  NoiseGenerator generator;
  std::vector<double> joined;
  for (int count : {700, 97, 700, 700}) {
    std::vector<double> out(count);
    generator.Fill(out.data(), count);
    joined.insert(joined.end(), out.begin(), out.end());
  }
  EXPECT_EQ(joined, whole);
}

TEST(NoiseGenerator, GeneratorsOnOtherThreadsDoNotShareAStream) {
  const std::vector<double> expected = ReferenceNoise(FIRST_VALUES);
  NoiseGenerator here;
  const std::vector<double> head = Draw(here, FIRST_VALUES / 2);
  std::vector<double> elsewhere;
  std::thread([&elsewhere] {
    NoiseGenerator other;
    Draw(other, 500);
    NoiseGenerator fresh;
    elsewhere = Draw(fresh, FIRST_VALUES);
  }).join();
  std::vector<double> joined = head;
  const std::vector<double> tail = Draw(here, FIRST_VALUES / 2);
  joined.insert(joined.end(), tail.begin(), tail.end());
  EXPECT_EQ(joined, expected);
  EXPECT_EQ(elsewhere, expected);
}

TEST(NoiseGenerator, DrawsAreBoundedWithUnitVariance) {
  NoiseGenerator generator;
  constexpr int DRAWS = 100000;
  double sum = 0.0, sum_squares = 0.0;
  for (int i = 0; i < DRAWS; ++i) {
    const double v = generator.Sample();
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
