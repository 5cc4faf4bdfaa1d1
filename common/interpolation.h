// Piecewise-linear interpolation and forward differences on caller-owned arrays.
#pragma once

// Interpolates the function sampled at `sample_positions` (strictly ascending,
// sample_count >= 2) at the ascending `query_positions`, extrapolating along the
// first interval below the first sample and along the last interval at or beyond
// the last one. Writes query_count doubles to `results`. O(sample_count + query_count).
void InterpolateAt(const double* sample_positions, const double* sample_values, int sample_count,
                   const double* query_positions, int query_count, double* results);

// Interpolates a function sampled at grid_start + k * grid_step (k = 0..sample_count-1,
// grid_step may be negative) at unordered `query_positions`; each query must map
// to a grid index 0..sample_count-1 after truncation. Writes query_count doubles.
void InterpolateOnGrid(const double* sample_values, int sample_count,
                       const double* query_positions, int query_count, double* results,
                       double grid_start, double grid_step);

// differences[k] = values[k+1] - values[k] for k = 0..count-2; nothing when count <= 1.
// `differences` holds count - 1 doubles and does not overlap `values`.
void FirstDifference(const double* values, int count, double* differences);
