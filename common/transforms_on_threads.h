// Long real transforms on the worker pool, bit for bit as on one thread.
//
// fft/large_transform.h cuts a plan's passes into index ranges and leaves
// who runs them to a runner; these give it common/parallel.h's pool.
#pragma once

#include "fft/complex.h"
#include "fft/large_transform.h"
#include "fft/transform_plan.h"

// A runner that hands the ranges to ParallelFor on `threads` workers (0 =
// every core the process may use).
TransformRangeRunner RangesOnThreads(int threads);

// ExecuteTransformPlan(plan) with the passes of a large real plan on
// `threads` workers: the same values whatever the count; one thread runs it
// whole.
void ExecuteOnThreads(const TransformPlan& plan, int threads);

// MakeInPlaceRealPlan(n_fft, TRANSFORM_FORWARD, data) with its tables built
// on `threads` workers: the same plan, destroyed with DestroyTransformPlan.
TransformPlan MakeForwardTablesOnThreads(int n_fft, Complex* data, int threads);
