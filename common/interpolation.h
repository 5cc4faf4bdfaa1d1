// Piecewise-linear interpolation and forward differences on caller-owned arrays.
//
// InterpolateAt moves values between two arbitrary ascending grids with one
// forward merge; InterpolateOnGrid reads a uniformly sampled function without
// any search; FirstDifference forms forward differences. None keeps state or
// reports errors: preconditions are checked by assert in debug builds.
#pragma once

#include <vector>

// Interpolates the function sampled at `sample_positions` (strictly ascending,
// sample_count >= 2) at the ascending `query_positions`, extrapolating along the
// first interval below the first sample and along the last interval at or beyond
// the last one. A query equal to an interior abscissa is evaluated on the interval
// that starts there. Writes query_count doubles to `results`.
// O(sample_count + query_count); one scratch array of sample_count - 1 doubles
// (on the stack for short grids). Long query arrays are cut into runs on
// `threads` workers (0 = every core the process may use), with the same results.
void InterpolateAt(const double* sample_positions, const double* sample_values, int sample_count,
                   const double* query_positions, int query_count, double* results,
                   int threads = 1);

// The function InterpolateAt reads, kept with its interval widths so that
// queries can come in consecutive runs (a stream of output samples) at no
// cost per run beyond the runs themselves. Evaluate gives exactly the values
// InterpolateAt gives for the same queries. The arrays are copied.
class PiecewiseLinear {
 public:
  // positions strictly ascending, count >= 2.
  PiecewiseLinear(const double* positions, const double* values, int count);
  // Writes query_count results for ascending query_positions.
  void Evaluate(const double* query_positions, int query_count, double* results) const;

 private:
  std::vector<double> positions_, values_, widths_;
};

// Interpolates a function sampled at grid_start + k * grid_step (k = 0..sample_count-1,
// grid_step may be negative) at unordered `query_positions`; each query must map
// to a grid index 0..sample_count-1 after truncation toward zero (-1 < t < sample_count
// for t = (q - grid_start) / grid_step). Writes query_count doubles; results may
// be query_positions but must not overlap it otherwise. No allocation.
void InterpolateOnGrid(const double* sample_values, int sample_count, const double* query_positions,
                       int query_count, double* results, double grid_start, double grid_step);

// The grid coordinates InterpolateOnGrid forms for its queries:
// coordinates[q] = (query_positions[q] - grid_start) / grid_step, q < query_count.
// coordinates may be query_positions. For callers that read several functions,
// or one function many times, on the same queries.
void GridCoordinates(const double* query_positions, int query_count, double grid_start,
                     double grid_step, double* coordinates);

// InterpolateOnGrid on coordinates from GridCoordinates: results[q] is bit
// for bit what InterpolateOnGrid gives for the query they came from. Each
// coordinate must lie in (-1, sample_count). results may be coordinates.
void InterpolateAtGridCoordinates(const double* sample_values, int sample_count,
                                  const double* coordinates, int count, double* results);

// differences[k] = values[k+1] - values[k] for k = 0..count-2; nothing when count <= 1.
// `differences` holds count - 1 doubles and does not overlap `values`.
void FirstDifference(const double* values, int count, double* differences);
