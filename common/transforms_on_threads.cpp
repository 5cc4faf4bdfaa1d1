/*
 * Adapts the pool's ParallelFor to the range runner that large transforms accept; execution and
 * table building both take the plain serial call when the thread count resolves to one.
 */
#include "common/transforms_on_threads.h"

#include <cstdint>
#include <functional>

#include "common/parallel.h"
#include "fft/fft_core.h"

TransformRangeRunner RangesOnThreads(int threads) {
  // Captures the count by value, so the runner stays valid after this function returns.
  return [threads](int64_t count, int64_t grain,
                   const std::function<void(int64_t begin, int64_t end)>& body) {
    ParallelFor(count, threads, grain, [&](int64_t begin, int64_t end, int) { body(begin, end); });
  };
}

void ExecuteOnThreads(const TransformPlan& plan, int threads) {
  if (ResolveThreadCount(threads) == 1) {
    ExecuteTransformPlan(plan);
    return;
  }
  ExecuteTransformPlanOnRanges(plan, PreferredCoreInstructionSet(), RangesOnThreads(threads));
}

TransformPlan MakeForwardTablesOnThreads(int n_fft, Complex* data, int threads) {
  if (ResolveThreadCount(threads) == 1) return MakeInPlaceRealPlan(n_fft, TRANSFORM_FORWARD, data);
  return MakeInPlaceRealPlanOnRanges(n_fft, TRANSFORM_FORWARD, data, RangesOnThreads(threads));
}
