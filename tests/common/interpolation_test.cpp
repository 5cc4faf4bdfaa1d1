#include "common/interpolation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace {

// Straightforward per-query search: the interval is the first one whose right
// end lies strictly above the query, the first below the samples and the last
// one at or beyond them.
std::vector<double> InterpolateBySearch(const std::vector<double>& x, const std::vector<double>& y,
                                        const std::vector<double>& queries) {
  const int n = static_cast<int>(x.size());
  std::vector<double> out;
  for (double q : queries) {
    int j = n - 1;
    for (int i = 1; i < n; ++i) {
      if (x[i] > q) {
        j = i;
        break;
      }
    }
    const double s = (q - x[j - 1]) / (x[j] - x[j - 1]);
    out.push_back((y[j] - y[j - 1]) * s + y[j - 1]);
  }
  return out;
}

std::vector<double> RunInterpolateAt(const std::vector<double>& x, const std::vector<double>& y,
                                     const std::vector<double>& queries) {
  std::vector<double> out(queries.size(), -12345.0);
  InterpolateAt(x.data(), y.data(), static_cast<int>(x.size()), queries.data(),
                static_cast<int>(queries.size()), out.data());
  return out;
}

TEST(InterpolateAt, InterpolatesInsideAndExtrapolatesAtBothEnds) {
  struct Case {
    const char* name;
    std::vector<double> x, y, queries, expected;
  };
  const Case cases[] = {
      {"line through three samples",
       {0, 1, 2},
       {0, 10, 20},
       {-1, 0.5, 1, 2, 3},
       {-10, 5, 10, 20, 30}},
      // The slopes differ per interval, so the chosen interval shows in the result.
      {"kinked, exact hits take the next interval",
       {0, 1, 3},
       {0, 10, 50},
       {-2, 0, 1, 2, 3, 4},
       {-20, 0, 10, 30, 50, 70}},
      {"all queries below the first sample", {2, 3, 5}, {1, 4, 0}, {-1, 0, 1.5}, {-8, -5, -0.5}},
      {"all queries beyond the last sample", {0, 1, 3}, {0, 10, 50}, {3, 5, 13}, {50, 90, 250}},
      {"two samples are a straight line",
       {-1, 3},
       {2, -6},
       {-5, -1, 0, 1, 3, 7},
       {10, 2, 0, -2, -6, -14}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<double> out = RunInterpolateAt(c.x, c.y, c.queries);
    for (size_t q = 0; q < out.size(); ++q)
      EXPECT_DOUBLE_EQ(out[q], c.expected[q]) << "query " << q;
  }
}

// Irregular grids with queries that hit abscissae exactly, fall between them
// and lie outside at both ends: the merge must pick the same interval as the
// search, so the results agree to the bit.
TEST(InterpolateAt, MergeAgreesWithSearchOnIrregularGrids) {
  std::mt19937 random(7);
  std::uniform_real_distribution<double> width(0.01, 2.0);
  std::uniform_real_distribution<double> value(-5.0, 5.0);
  for (int sample_count : {2, 3, 17, 400}) {
    for (int query_count : {1, 5, 1000}) {
      std::vector<double> x(sample_count), y(sample_count);
      double position = -3.0;
      for (int k = 0; k < sample_count; ++k) {
        position += width(random);
        x[k] = position;
        y[k] = value(random);
      }
      std::uniform_real_distribution<double> query(x.front() - 4.0, x.back() + 4.0);
      std::vector<double> queries(query_count);
      for (double& q : queries) q = query(random);
      // Some queries land exactly on abscissae, including the first and the last.
      queries.push_back(x.front());
      queries.push_back(x.back());
      queries.push_back(x[sample_count / 2]);
      std::sort(queries.begin(), queries.end());

      const std::vector<double> out = RunInterpolateAt(x, y, queries);
      const std::vector<double> expected = InterpolateBySearch(x, y, queries);
      for (size_t q = 0; q < queries.size(); ++q) {
        ASSERT_EQ(out[q], expected[q]) << "samples " << sample_count << " query " << queries[q];
      }
    }
  }
}

TEST(InterpolateAt, LongQueryArraysGiveTheSameValuesOnEveryThreadCount) {
  // More queries than one worker takes, with runs of equal queries, queries on
  // abscissae and queries beyond both ends, so that runs start everywhere.
  std::mt19937 random(11);
  std::uniform_real_distribution<double> width(0.01, 2.0);
  const int sample_count = 5000;
  std::vector<double> x(sample_count), y(sample_count);
  double position = 0.0;
  for (int k = 0; k < sample_count; ++k) {
    position += width(random);
    x[k] = position;
    y[k] = std::sin(position);
  }
  std::uniform_real_distribution<double> query(x.front() - 10.0, x.back() + 10.0);
  std::vector<double> queries(300000);
  for (size_t q = 0; q < queries.size(); ++q)
    queries[q] = q % 7 == 0 ? x[q % sample_count] : query(random);
  for (size_t q = 1000; q < 1100; ++q) queries[q] = queries[999];
  std::sort(queries.begin(), queries.end());
  // Per-query search by bisection: the first abscissa above the query.
  std::vector<double> expected(queries.size());
  for (size_t q = 0; q < queries.size(); ++q) {
    int j = static_cast<int>(std::upper_bound(x.begin() + 1, x.end(), queries[q]) - x.begin());
    if (j == sample_count) j = sample_count - 1;
    const double s = (queries[q] - x[j - 1]) / (x[j] - x[j - 1]);
    expected[q] = (y[j] - y[j - 1]) * s + y[j - 1];
  }
  for (int threads : {1, 3, 16}) {
    std::vector<double> out(queries.size(), -12345.0);
    InterpolateAt(x.data(), y.data(), sample_count, queries.data(),
                  static_cast<int>(queries.size()), out.data(), threads);
    for (size_t q = 0; q < queries.size(); ++q)
      ASSERT_EQ(out[q], expected[q]) << threads << " threads, query " << q;
  }
  // The same queries in consecutive runs of a kept function, as a stream reads them.
  const PiecewiseLinear function(x.data(), y.data(), sample_count);
  for (int run : {1, 7, 1000, 65536}) {
    std::vector<double> out(queries.size(), -12345.0);
    for (size_t begin = 0; begin < queries.size(); begin += run) {
      const int count = static_cast<int>(std::min<size_t>(run, queries.size() - begin));
      function.Evaluate(queries.data() + begin, count, out.data() + begin);
    }
    for (size_t q = 0; q < queries.size(); ++q)
      ASSERT_EQ(out[q], expected[q]) << "runs of " << run << ", query " << q;
  }
}

TEST(InterpolateAt, ExactAbscissaeReturnTheSampleValues) {
  const std::vector<double> x = {0.0, 0.25, 1.0, 1.5, 4.0};
  const std::vector<double> y = {3.0, -1.0, 7.5, 0.1, 2.0};
  const std::vector<double> out = RunInterpolateAt(x, y, x);
  for (size_t k = 0; k < x.size(); ++k) EXPECT_EQ(out[k], y[k]) << k;
}

TEST(InterpolateAt, NoQueriesWritesNothing) {
  const double x[] = {0.0, 1.0};
  const double y[] = {0.0, 1.0};
  double result = 99.0;
  InterpolateAt(x, y, 2, nullptr, 0, &result);
  EXPECT_EQ(result, 99.0);
}

TEST(InterpolateOnGrid, ReadsUniformGrids) {
  struct Case {
    const char* name;
    std::vector<double> values;
    double grid_start, grid_step;
    std::vector<double> queries, expected;
  };
  const Case cases[] = {
      {"descending grid", {1, 2, 3}, 10.0, -1.0, {9.5, 8.0, 10.0, 9.0}, {1.5, 3.0, 1.0, 2.0}},
      {"unordered queries", {0, 4, 6, 7}, 0.0, 0.5, {1.25, 0.0, 0.75, 0.25}, {6.5, 0.0, 5.0, 2.0}},
      {"last grid point returns the last value", {2, 5, 11}, 1.0, 2.0, {5.0}, {11.0}},
      {"a single sample", {4.5}, 3.0, 1.0, {3.0}, {4.5}},
      // -1 < t < 0 truncates to index 0: extrapolated along the first interval.
      {"less than one step before the first point", {1, 3, 4}, 0.0, 1.0, {-0.5}, {0.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> out(c.queries.size());
    InterpolateOnGrid(c.values.data(), static_cast<int>(c.values.size()), c.queries.data(),
                      static_cast<int>(c.queries.size()), out.data(), c.grid_start, c.grid_step);
    for (size_t q = 0; q < out.size(); ++q)
      EXPECT_DOUBLE_EQ(out[q], c.expected[q]) << "query " << q;
  }
}

// On a uniform grid both interpolators describe the same piecewise-linear
// function; they differ only by rounding.
TEST(InterpolateOnGrid, AgreesWithInterpolateAtInsideTheGrid) {
  std::mt19937 random(3);
  std::uniform_real_distribution<double> value(-1.0, 1.0);
  const int count = 50;
  const double grid_start = 100.0, grid_step = 0.3;
  std::vector<double> x(count), y(count);
  for (int k = 0; k < count; ++k) {
    x[k] = grid_start + k * grid_step;
    y[k] = value(random);
  }
  std::vector<double> queries;
  for (int q = 0; q < 700; ++q) queries.push_back(grid_start + q * (count - 1) * grid_step / 700);
  std::vector<double> on_grid(queries.size());
  InterpolateOnGrid(y.data(), count, queries.data(), static_cast<int>(queries.size()),
                    on_grid.data(), grid_start, grid_step);
  const std::vector<double> merged = RunInterpolateAt(x, y, queries);
  for (size_t q = 0; q < queries.size(); ++q) EXPECT_NEAR(on_grid[q], merged[q], 1e-12) << q;
}

// One division per query, as the interpolator was first written.
std::vector<double> PlainOnGrid(const std::vector<double>& values,
                                const std::vector<double>& queries, double grid_start,
                                double grid_step) {
  const int count = static_cast<int>(values.size());
  std::vector<double> out(queries.size());
  for (size_t q = 0; q < queries.size(); ++q) {
    const double t = (queries[q] - grid_start) / grid_step;
    const int index = static_cast<int>(t);
    const double difference = index < count - 1 ? values[index + 1] - values[index] : 0.0;
    out[q] = values[index] + (t - index) * difference;
  }
  return out;
}

// Bit for bit the plain loop, for odd and even query counts (the last query
// outside the packed pairs), both step signs and in place.
TEST(InterpolateOnGrid, EqualsOneDivisionPerQueryBitForBit) {
  struct Case {
    double grid_start, grid_step;
    int query_count;
  };
  const Case cases[] = {{-31.25, 15.625, 513},
                        {-16.0, 21.533203125, 1025},
                        {0.0, 0.3, 2},
                        {10.0, -0.7, 1},
                        {5.0, 1.0 / 3.0, 0}};
  std::mt19937 random(5);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.grid_step) + ", " + std::to_string(c.query_count) + " queries");
    const int count = 600;
    std::uniform_real_distribution<double> value(-3.0, 3.0);
    std::uniform_real_distribution<double> position(0.0, count - 1.0);
    std::vector<double> values(count), queries(c.query_count);
    for (double& v : values) v = value(random);
    for (double& q : queries) q = c.grid_start + position(random) * c.grid_step;
    const std::vector<double> expected = PlainOnGrid(values, queries, c.grid_start, c.grid_step);
    std::vector<double> out(queries.size());
    InterpolateOnGrid(values.data(), count, queries.data(), c.query_count, out.data(), c.grid_start,
                      c.grid_step);
    EXPECT_EQ(out, expected);
    std::vector<double> in_place = queries;
    InterpolateOnGrid(values.data(), count, in_place.data(), c.query_count, in_place.data(),
                      c.grid_start, c.grid_step);
    EXPECT_EQ(in_place, expected);
  }
}

// Bit for bit the plain loop for the query patterns the grouped reads take,
// directly and through coordinates formed once:
// queries at the grid's own spacing (consecutive intervals, with the odd
// group that straddles a grid point), many queries per interval, runs that
// reach the last grid point, and non-finite values, whose differences must
// stay those of the plain loop.
TEST(InterpolateOnGrid, EqualsThePlainLoopForGroupedReads) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    double grid_start, grid_step;
    double first_query, query_step;
    int query_count;
    int count;
  };
  const Case cases[] = {
      {"own spacing, offset", -0.5 * 15.625, 15.625, -5.0, 15.625, 513, 600},
      {"own spacing up to the last point", 0.0, 15.625, 0.25, 15.625, 600, 600},
      {"own spacing onto grid points", 0.0, 0.1, 0.0, 0.1, 257, 300},
      {"many per interval", 0.0, 0.005, 0.0, 1.0 / 16000.0, 4001, 60},
      {"many per interval, ending on the last point", 0.0, 0.005, 0.0, 1.0 / 16000.0, 801, 11},
      {"descending grid", 10.0, -0.5, 0.0, 0.125, 77, 30},
  };
  std::mt19937 random(11);
  std::uniform_real_distribution<double> value(-3.0, 3.0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> values(static_cast<size_t>(c.count));
    for (double& v : values) v = value(random);
    std::vector<double> queries(static_cast<size_t>(c.query_count));
    for (int q = 0; q < c.query_count; ++q) queries[q] = c.first_query + q * c.query_step;
    // Keep every query's coordinate inside (-1, count).
    while (!queries.empty() && !((queries.back() - c.grid_start) / c.grid_step < c.count))
      queries.pop_back();
    for (const bool non_finite : {false, true}) {
      if (non_finite) {
        values[3] = inf;
        values[4] = nan;
        values.back() = -inf;
      }
      const std::vector<double> expected = PlainOnGrid(values, queries, c.grid_start, c.grid_step);
      std::vector<double> out(queries.size());
      InterpolateOnGrid(values.data(), c.count, queries.data(), static_cast<int>(queries.size()),
                        out.data(), c.grid_start, c.grid_step);
      ASSERT_EQ(out.size(), expected.size());
      // The same through coordinates formed once, in place.
      std::vector<double> through_coordinates = queries;
      GridCoordinates(through_coordinates.data(), static_cast<int>(queries.size()), c.grid_start,
                      c.grid_step, through_coordinates.data());
      InterpolateAtGridCoordinates(values.data(), c.count, through_coordinates.data(),
                                   static_cast<int>(queries.size()), through_coordinates.data());
      for (size_t q = 0; q < out.size(); ++q) {
        EXPECT_EQ(std::bit_cast<uint64_t>(out[q]), std::bit_cast<uint64_t>(expected[q]))
            << "query " << q << (non_finite ? " with non-finite values" : "");
        EXPECT_EQ(std::bit_cast<uint64_t>(through_coordinates[q]),
                  std::bit_cast<uint64_t>(expected[q]))
            << "query " << q << " through coordinates" << (non_finite ? ", non-finite" : "");
      }
    }
  }
}

TEST(FirstDifference, WritesCountMinusOneDifferences) {
  struct Case {
    std::vector<double> values, expected;
  };
  const Case cases[] = {
      {{1, 4, 9, 16}, {3, 5, 7}},
      {{2.5, -1.0}, {-3.5}},
      {{7}, {}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    // One sentinel beyond the expected differences must stay untouched.
    std::vector<double> out(c.expected.size() + 1, -99.0);
    FirstDifference(c.values.data(), static_cast<int>(c.values.size()), out.data());
    for (size_t k = 0; k < c.expected.size(); ++k) EXPECT_EQ(out[k], c.expected[k]) << k;
    EXPECT_EQ(out.back(), -99.0) << "count " << c.values.size();
  }
}

#ifndef NDEBUG
TEST(InterpolationDeathTest, BrokenPreconditionsFailLoudly) {
  const double x[] = {0.0, 1.0, 1.0};
  const double y[] = {0.0, 1.0, 2.0};
  const double q[] = {0.5, 5.0};
  double out[2];
  EXPECT_DEATH(InterpolateAt(x, y, 1, q, 1, out), "sample_count >= 2");
  EXPECT_DEATH(InterpolateAt(x, y, 3, q, 1, out), "widths");
  EXPECT_DEATH(InterpolateOnGrid(y, 3, q, 2, out, 0.0, 1.0), "sample_count");
  EXPECT_DEATH(FirstDifference(y, 3, const_cast<double*>(y) + 1), "Disjoint");
}
#endif

}  // namespace
