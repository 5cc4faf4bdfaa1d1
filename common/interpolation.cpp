#include "common/interpolation.h"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <memory>

#include "common/parallel.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

namespace {

// The value at grid coordinate t, as every path of InterpolateOnGrid forms it.
inline double ValueAtGridCoordinate(const double* sample_values, int sample_count, double t) {
  // Checked before the conversion, which is undefined outside the int range.
  assert(t > -1.0 && t < static_cast<double>(sample_count));
  const int index = static_cast<int>(t);
  const double fraction = t - index;
  // The difference past the last grid point is 0, so the last value is returned as is.
  const double difference =
      index < sample_count - 1 ? sample_values[index + 1] - sample_values[index] : 0.0;
  return sample_values[index] + fraction * difference;
}

void InterpolateOnGridBaseline(const double* sample_values, int sample_count,
                               const double* query_positions, int query_count, double* results,
                               double grid_start, double grid_step) {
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
  for (q = 0; q < query_count; ++q)
    results[q] = ValueAtGridCoordinate(sample_values, sample_count, results[q]);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TRIVOX_INTERPOLATION_AVX2 1

// The value at four grid coordinates t (one register) into results[0..3],
// each lane through the operations of ValueAtGridCoordinate. Coordinates
// that land on consecutive grid intervals (a grid read at its own spacing,
// as the envelope's band sums are) or on one interval (a fine time axis on
// a coarse frame grid) read their values with plain loads; other groups go
// lane by lane.
__attribute__((target("avx2"))) inline void ValuesAtFourCoordinates(const double* sample_values,
                                                                    int sample_count, __m256d t,
                                                                    double* results) {
  const __m128i ramp = _mm_setr_epi32(0, 1, 2, 3);
  // Truncation toward zero, as the int conversion; -1 < t < sample_count.
  const __m128i index = _mm256_cvttpd_epi32(t);
  const int first = _mm_cvtsi128_si32(index);
  const int last = _mm_extract_epi32(index, 3);
  __m256d low, high;
  bool loaded = false;
  if (last < sample_count - 1) {
    const __m128i from_first = _mm_sub_epi32(index, _mm_set1_epi32(first));
    if (_mm_movemask_epi8(_mm_cmpeq_epi32(from_first, ramp)) == 0xFFFF) {
      low = _mm256_loadu_pd(sample_values + first);
      high = _mm256_loadu_pd(sample_values + first + 1);
      loaded = true;
    } else if (_mm_movemask_epi8(_mm_cmpeq_epi32(from_first, _mm_setzero_si128())) == 0xFFFF) {
      low = _mm256_set1_pd(sample_values[first]);
      high = _mm256_set1_pd(sample_values[first + 1]);
      loaded = true;
    }
  }
  if (loaded) {
    const __m256d fraction = _mm256_sub_pd(t, _mm256_cvtepi32_pd(index));
    const __m256d difference = _mm256_sub_pd(high, low);
    _mm256_storeu_pd(results, _mm256_add_pd(low, _mm256_mul_pd(fraction, difference)));
  } else {
    alignas(32) double lanes[4];
    _mm256_store_pd(lanes, t);
    for (int l = 0; l < 4; ++l)
      results[l] = ValueAtGridCoordinate(sample_values, sample_count, lanes[l]);
  }
}

// Four queries to a register: one division for four grid coordinates
// (twice the rate of two-lane divisions), then their values.
__attribute__((target("avx2"))) void InterpolateOnGridAvx2(const double* sample_values,
                                                           int sample_count,
                                                           const double* query_positions,
                                                           int query_count, double* results,
                                                           double grid_start, double grid_step) {
  const __m256d start = _mm256_set1_pd(grid_start);
  const __m256d step = _mm256_set1_pd(grid_step);
  int q = 0;
  for (; q + 4 <= query_count; q += 4) {
    const __m256d t =
        _mm256_div_pd(_mm256_sub_pd(_mm256_loadu_pd(query_positions + q), start), step);
    ValuesAtFourCoordinates(sample_values, sample_count, t, results + q);
  }
  for (; q < query_count; ++q)
    results[q] = ValueAtGridCoordinate(sample_values, sample_count,
                                       (query_positions[q] - grid_start) / grid_step);
}

// The coordinates of the whole groups of four; returns how many it wrote.
__attribute__((target("avx2"))) int GridCoordinatesAvx2(const double* query_positions,
                                                        int query_count, double grid_start,
                                                        double grid_step, double* coordinates) {
  const __m256d start = _mm256_set1_pd(grid_start);
  const __m256d step = _mm256_set1_pd(grid_step);
  int q = 0;
  for (; q + 4 <= query_count; q += 4) {
    const __m256d position = _mm256_loadu_pd(query_positions + q);
    _mm256_storeu_pd(coordinates + q, _mm256_div_pd(_mm256_sub_pd(position, start), step));
  }
  return q;
}

__attribute__((target("avx2"))) void InterpolateAtGridCoordinatesAvx2(const double* sample_values,
                                                                      int sample_count,
                                                                      const double* coordinates,
                                                                      int count, double* results) {
  int q = 0;
  for (; q + 4 <= count; q += 4)
    ValuesAtFourCoordinates(sample_values, sample_count, _mm256_loadu_pd(coordinates + q),
                            results + q);
  for (; q < count; ++q)
    results[q] = ValueAtGridCoordinate(sample_values, sample_count, coordinates[q]);
}

bool HasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#endif

}  // namespace

void InterpolateOnGrid(const double* sample_values, int sample_count, const double* query_positions,
                       int query_count, double* results, double grid_start, double grid_step) {
  assert(sample_count >= 1);
  assert(query_count >= 0);
#if defined(TRIVOX_INTERPOLATION_AVX2)
  if (HasAvx2()) {
    InterpolateOnGridAvx2(sample_values, sample_count, query_positions, query_count, results,
                          grid_start, grid_step);
    return;
  }
#endif
  InterpolateOnGridBaseline(sample_values, sample_count, query_positions, query_count, results,
                            grid_start, grid_step);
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

void GridCoordinates(const double* query_positions, int query_count, double grid_start,
                     double grid_step, double* coordinates) {
  assert(query_count >= 0);
  int q = 0;
#if defined(TRIVOX_INTERPOLATION_AVX2)
  if (HasAvx2()) q = GridCoordinatesAvx2(query_positions, query_count, grid_start, grid_step,
                                         coordinates);
#endif
  for (; q < query_count; ++q) coordinates[q] = (query_positions[q] - grid_start) / grid_step;
}

void InterpolateAtGridCoordinates(const double* sample_values, int sample_count,
                                  const double* coordinates, int count, double* results) {
  assert(sample_count >= 1);
  assert(count >= 0);
#if defined(TRIVOX_INTERPOLATION_AVX2)
  if (HasAvx2()) {
    InterpolateAtGridCoordinatesAvx2(sample_values, sample_count, coordinates, count, results);
    return;
  }
#endif
  for (int q = 0; q < count; ++q)
    results[q] = ValueAtGridCoordinate(sample_values, sample_count, coordinates[q]);
}
