// One large real transform on several threads.
//
// ExecuteTransformPlanOnRanges runs a real plan (either direction, in place
// or through its work array) with its passes cut into index ranges that a
// caller-supplied runner may hand to several threads at once: the complex
// core's first stage by groups of offsets, then the core's blocks, the bit
// reversal and the real post- or pre-step, range by range. Every
// value is made by the same operations in the same order as in
// ExecuteTransformPlanOn, so the output is bit for bit the same whatever
// the runner does with the ranges (order, threads).
//
// fft/ knows nothing of threads: the runner is how the caller's thread pool
// gets in (common/parallel.h's ParallelFor fits it).
#pragma once

#include <cstdint>
#include <functional>

#include "fft/fft_core.h"
#include "fft/transform_plan.h"

// Plans of fewer samples run whole on the calling thread: below this the
// ranges cost more to hand out than they save.
constexpr int LARGE_TRANSFORM_MIN_SIZE = 1 << 15;

// Calls body(begin, end) for consecutive ranges of at most `grain` items
// covering [0, count) once each, in any order, possibly several at a time.
using TransformRangeRunner = std::function<void(
    int64_t count, int64_t grain, const std::function<void(int64_t begin, int64_t end)>& body)>;

// MakeInPlaceRealPlan(size, direction, data) with its tables' sines and
// cosines computed in ranges handed to `run`: the same plan, bit for bit,
// destroyed with DestroyTransformPlan. For sizes of at least
// LARGE_TRANSFORM_MIN_SIZE, where building the tables of N / 2 doubles is
// the longest serial part of a transform's set-up; smaller ones are made
// by MakeInPlaceRealPlan.
TransformPlan MakeInPlaceRealPlanOnRanges(int size, int32_t direction, Complex* data,
                                          const TransformRangeRunner& run);

// As ExecuteTransformPlanOn(plan, isa), with the passes of real plans of at
// least LARGE_TRANSFORM_MIN_SIZE samples handed to `run` in ranges. Complex
// plans and smaller real plans run as ExecuteTransformPlanOn does. Allocates
// no arrays: only the few small closures of the passes it hands to `run`.
void ExecuteTransformPlanOnRanges(const TransformPlan& plan, CoreInstructionSet isa,
                                  const TransformRangeRunner& run);
