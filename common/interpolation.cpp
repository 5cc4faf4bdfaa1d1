#include "common/interpolation.h"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <memory>

#include "common/parallel.h"

namespace {

// True when [a, a + a_count) and [b, b + b_count) share no element.
[[maybe_unused]] bool Disjoint(const double* a, int a_count, const double* b, int b_count) {
  const auto a_begin = reinterpret_cast<std::uintptr_t>(a);
  const auto b_begin = reinterpret_cast<std::uintptr_t>(b);
  return a_begin + sizeof(double) * a_count <= b_begin ||
         b_begin + sizeof(double) * b_count <= a_begin;
}

}  // namespace

void FirstDifference(const double* values, int count, double* differences) {
  assert(count <= 1 || Disjoint(values, count, differences, count - 1));
  for (int k = 0; k < count - 1; ++k) differences[k] = values[k + 1] - values[k];
}

namespace {

constexpr int STACK_WIDTHS = 64;               // interval widths kept on the stack
constexpr int64_t QUERIES_PER_TASK = 1 << 15;  // queries a worker interpolates at a time

// Queries [first, last) of InterpolateAt, given the widths of the intervals.
// Each query is evaluated on the interval [sample_positions[j-1],
// sample_positions[j]] with j the first index >= 1 whose abscissa lies above
// it (or the last interval), which is what a merge of the two ascending
// grids from the first query on assigns.
void InterpolateRange(const double* sample_positions, const double* sample_values, int sample_count,
                      const double* widths, const double* query_positions, int first, int last,
                      double* results) {
  int q = first;
  while (q < last && query_positions[q] < sample_positions[0]) {
    const double s = (query_positions[q] - sample_positions[0]) / widths[0];
    results[q] = (sample_values[1] - sample_values[0]) * s + sample_values[0];
    ++q;
  }
  if (q == last) return;
  // The running index i never goes back.
  int i = static_cast<int>(
      std::upper_bound(sample_positions + 1, sample_positions + sample_count, query_positions[q]) -
      sample_positions);
  while (q < last) {
    if (i < sample_count && !(sample_positions[i] > query_positions[q])) {
      ++i;
      continue;
    }
    // Past the last abscissa every remaining query extrapolates along the last interval.
    const int j = i < sample_count ? i : sample_count - 1;
    const double s = (query_positions[q] - sample_positions[j - 1]) / widths[j - 1];
    results[q] = (sample_values[j] - sample_values[j - 1]) * s + sample_values[j - 1];
    ++q;
  }
}

}  // namespace

void InterpolateAt(const double* sample_positions, const double* sample_values, int sample_count,
                   const double* query_positions, int query_count, double* results, int threads) {
  assert(sample_count >= 2);
  assert(query_count >= 0);
  // Short grids (the band knots of every frame) keep their widths on the stack.
  double stack_widths[STACK_WIDTHS];
  std::unique_ptr<double[]> heap_widths;
  double* widths = stack_widths;
  if (sample_count - 1 > STACK_WIDTHS) {
    heap_widths.reset(new double[sample_count - 1]);
    widths = heap_widths.get();
  }
  FirstDifference(sample_positions, sample_count, widths);
#ifndef NDEBUG
  // Written so that NaN widths fail too.
  for (int k = 0; k < sample_count - 1; ++k) assert(widths[k] > 0.0);
#endif
  if (query_count <= QUERIES_PER_TASK) {
    InterpolateRange(sample_positions, sample_values, sample_count, widths, query_positions, 0,
                     query_count, results);
    return;
  }
  ParallelFor(query_count, threads, QUERIES_PER_TASK, [&](int64_t begin, int64_t end, int) {
    InterpolateRange(sample_positions, sample_values, sample_count, widths, query_positions,
                     static_cast<int>(begin), static_cast<int>(end), results);
  });
}

void InterpolateOnGrid(const double* sample_values, int sample_count, const double* query_positions,
                       int query_count, double* results, double grid_start, double grid_step) {
  assert(sample_count >= 1);
  assert(query_count >= 0);
  // The grid coordinates first, two to a packed division: the divisions are
  // independent of one another and dominate the loop when taken one by one.
  // The results array holds them until each is replaced by its value.
  typedef double Pair __attribute__((vector_size(2 * sizeof(double))));
  int q = 0;
  for (; q + 2 <= query_count; q += 2) {
    Pair position;
    std::memcpy(&position, query_positions + q, sizeof position);
    const Pair t = (position - grid_start) / grid_step;
    std::memcpy(results + q, &t, sizeof t);
  }
  for (; q < query_count; ++q) results[q] = (query_positions[q] - grid_start) / grid_step;
  for (q = 0; q < query_count; ++q) {
    const double t = results[q];
    // Checked before the conversion, which is undefined outside the int range.
    assert(t > -1.0 && t < static_cast<double>(sample_count));
    const int index = static_cast<int>(t);
    const double fraction = t - index;
    // The difference past the last grid point is 0, so the last value is returned as is.
    const double difference =
        index < sample_count - 1 ? sample_values[index + 1] - sample_values[index] : 0.0;
    results[q] = sample_values[index] + fraction * difference;
  }
}

PiecewiseLinear::PiecewiseLinear(const double* positions, const double* values, int count)
    : positions_(positions, positions + count),
      values_(values, values + count),
      widths_(static_cast<size_t>(count - 1)) {
  assert(count >= 2);
  FirstDifference(positions, count, widths_.data());
}

void PiecewiseLinear::Evaluate(const double* query_positions, int query_count,
                               double* results) const {
  InterpolateRange(positions_.data(), values_.data(), static_cast<int>(positions_.size()),
                   widths_.data(), query_positions, 0, query_count, results);
}
