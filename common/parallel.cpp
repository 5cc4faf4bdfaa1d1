#include "common/parallel.h"

#include <sched.h>
#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include <algorithm>

int ResolveThreadCount(int requested) {
  if (requested >= 1) return requested;
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (sched_getaffinity(0, sizeof(mask), &mask) == 0) return std::max(1, CPU_COUNT(&mask));
  return 1;
}

int WorkerSlots(int threads) { return ResolveThreadCount(threads); }

namespace {

// An arena of `workers` slots at most, so a slot index names a workspace, and
// never more than the pool holds (oneTBB warns on standard error and ignores
// such a request). The ranges, and so the output, do not depend on it.
int ArenaSize(int workers) {
  const int pool = static_cast<int>(
      tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism));
  return std::min(workers, std::max(pool, 1));
}

}  // namespace

void ParallelFor(int64_t count, int threads, int64_t grain,
                 const std::function<void(int64_t begin, int64_t end, int slot)>& body) {
  if (count <= 0) return;
  grain = std::max<int64_t>(grain, 1);
  const int workers = ResolveThreadCount(threads);
  if (workers == 1 || count <= grain) {
    for (int64_t begin = 0; begin < count; begin += grain)
      body(begin, std::min(count, begin + grain), 0);
    return;
  }
  tbb::task_arena arena(ArenaSize(workers));
  arena.execute([&] {
    tbb::parallel_for(
        tbb::blocked_range<int64_t>(0, count, static_cast<size_t>(grain)),
        [&](const tbb::blocked_range<int64_t>& range) {
          const int slot = tbb::this_task_arena::current_thread_index();
          body(range.begin(), range.end(), slot);
        },
        tbb::simple_partitioner());
  });
}

void PipelinedFor(int64_t count, int threads, int64_t grain,
                  const std::function<void(int64_t begin, int64_t end)>& prepare,
                  const std::function<void(int64_t begin, int64_t end, int slot)>& body) {
  if (count <= 0) return;
  grain = std::max<int64_t>(grain, 1);
  const int workers = ResolveThreadCount(threads);
  if (workers == 1 || count <= grain) {
    for (int64_t begin = 0; begin < count; begin += grain) {
      const int64_t end = std::min(count, begin + grain);
      prepare(begin, end);
      body(begin, end, 0);
    }
    return;
  }
  tbb::task_arena arena(ArenaSize(workers));
  arena.execute([&] {
    tbb::task_group group;
    try {
      for (int64_t begin = 0; begin < count; begin += grain) {
        const int64_t end = std::min(count, begin + grain);
        prepare(begin, end);
        group.run([&body, begin, end] {
          body(begin, end, tbb::this_task_arena::current_thread_index());
        });
      }
    } catch (...) {
      // The ranges already handed out finish before the error goes on.
      group.wait();
      throw;
    }
    group.wait();
  });
}
