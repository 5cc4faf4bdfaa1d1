#include "common/parallel.h"

#include <sched.h>
#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <queue>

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

// The TaskGraph task this thread is running: its graph's thread count (0
// outside any graph) and, for a high-priority task, the arena its stage
// calls run on. A stage call inside a task runs on the graph's workers
// instead of an arena of its own.
struct GraphTask {
  int workers = 0;
  tbb::task_arena* priority_arena = nullptr;
};
// Initial-exec: a dynamic TLS block, as a module loaded with dlopen would get
// by default, is left dangling in the threads' TLS vectors after dlclose, and
// LeakSanitizer's scan of those threads then faults.
__attribute__((tls_model("initial-exec"))) thread_local GraphTask current_task;

// Whether a call asking for `workers` threads can run on the current graph's
// workers: its slots, below the graph's thread count, are then below `workers` too.
bool JoinsGraph(int workers) { return current_task.workers > 1 && current_task.workers <= workers; }

// Runs `work` for a stage call that JoinsGraph: on the high-priority arena of
// the task, or isolated on the graph's arena, so that while the call waits
// for its last ranges its thread takes none of the graph's other tasks,
// which would hold up its return.
template <class Work>
void RunInGraph(const Work& work) {
  if (current_task.priority_arena != nullptr)
    current_task.priority_arena->execute(work);
  else
    tbb::this_task_arena::isolate(work);
}

// Marks the calling thread as running a graph task for the scope's lifetime
// (tasks can nest on one thread while it waits).
class GraphTaskScope {
 public:
  explicit GraphTaskScope(GraphTask task) : saved_(current_task) { current_task = task; }
  ~GraphTaskScope() { current_task = saved_; }
  GraphTaskScope(const GraphTaskScope&) = delete;
  GraphTaskScope& operator=(const GraphTaskScope&) = delete;

 private:
  GraphTask saved_;
};

void RunRanges(int64_t count, int64_t grain,
               const std::function<void(int64_t begin, int64_t end, int slot)>& body) {
  tbb::parallel_for(
      tbb::blocked_range<int64_t>(0, count, static_cast<size_t>(grain)),
      [&](const tbb::blocked_range<int64_t>& range) {
        const int slot = tbb::this_task_arena::current_thread_index();
        body(range.begin(), range.end(), slot);
      },
      tbb::simple_partitioner());
}

void RunPipelined(int64_t count, int64_t grain,
                  const std::function<void(int64_t begin, int64_t end)>& prepare,
                  const std::function<void(int64_t begin, int64_t end, int slot)>& body) {
  tbb::task_group group;
  try {
    for (int64_t begin = 0; begin < count; begin += grain) {
      const int64_t end = std::min(count, begin + grain);
      prepare(begin, end);
      group.run(
          [&body, begin, end] { body(begin, end, tbb::this_task_arena::current_thread_index()); });
    }
  } catch (...) {
    // The ranges already handed out finish before the error goes on.
    group.wait();
    throw;
  }
  group.wait();
}

// Runs the ranges of a call that is not split (one thread, or no more items
// than the grain) on the calling thread. In a graph task that shares the
// graph's workers the slot is the thread's own, as a split call would give
// it: tasks running side by side may hand one set of workspaces to their
// calls, and slot 0 for every such call would let two of them share one.
template <class Ranges>
void RunOnCaller(int workers, const Ranges& ranges) {
  if (workers > 1 && JoinsGraph(workers)) {
    RunInGraph([&] { ranges(tbb::this_task_arena::current_thread_index()); });
    return;
  }
  ranges(0);
}

}  // namespace

void ParallelFor(int64_t count, int threads, int64_t grain,
                 const std::function<void(int64_t begin, int64_t end, int slot)>& body) {
  if (count <= 0) return;
  grain = std::max<int64_t>(grain, 1);
  const int workers = ResolveThreadCount(threads);
  if (workers == 1 || count <= grain) {
    RunOnCaller(workers, [&](int slot) {
      for (int64_t begin = 0; begin < count; begin += grain)
        body(begin, std::min(count, begin + grain), slot);
    });
    return;
  }
  if (JoinsGraph(workers)) {
    RunInGraph([&] { RunRanges(count, grain, body); });
    return;
  }
  tbb::task_arena arena(ArenaSize(workers));
  arena.execute([&] { RunRanges(count, grain, body); });
}

void PipelinedFor(int64_t count, int threads, int64_t grain,
                  const std::function<void(int64_t begin, int64_t end)>& prepare,
                  const std::function<void(int64_t begin, int64_t end, int slot)>& body) {
  if (count <= 0) return;
  grain = std::max<int64_t>(grain, 1);
  const int workers = ResolveThreadCount(threads);
  if (workers == 1 || count <= grain) {
    RunOnCaller(workers, [&](int slot) {
      for (int64_t begin = 0; begin < count; begin += grain) {
        const int64_t end = std::min(count, begin + grain);
        prepare(begin, end);
        body(begin, end, slot);
      }
    });
    return;
  }
  if (JoinsGraph(workers)) {
    RunInGraph([&] { RunPipelined(count, grain, prepare, body); });
    return;
  }
  tbb::task_arena arena(ArenaSize(workers));
  arena.execute([&] { RunPipelined(count, grain, prepare, body); });
}

int TaskGraph::Add(std::function<void()> task, TaskPriority priority) {
  nodes_.push_back(Node{std::move(task), priority, {}, 0});
  return static_cast<int>(nodes_.size()) - 1;
}

void TaskGraph::Order(int earlier, int later) {
  nodes_[static_cast<size_t>(earlier)].successors.push_back(later);
  ++nodes_[static_cast<size_t>(later)].predecessors;
}

void TaskGraph::Run(int threads) {
  const int count = static_cast<int>(nodes_.size());
  if (count == 0) return;
  for (Node& node : nodes_) std::sort(node.successors.begin(), node.successors.end());
  const int workers = ResolveThreadCount(threads);
  if (workers == 1) {
    std::vector<int> waiting(static_cast<size_t>(count));
    std::priority_queue<int, std::vector<int>, std::greater<int>> ready;
    for (int id = 0; id < count; ++id) {
      waiting[static_cast<size_t>(id)] = nodes_[static_cast<size_t>(id)].predecessors;
      if (waiting[static_cast<size_t>(id)] == 0) ready.push(id);
    }
    while (!ready.empty()) {
      const Node& node = nodes_[static_cast<size_t>(ready.top())];
      ready.pop();
      node.task();
      for (int next : node.successors)
        if (--waiting[static_cast<size_t>(next)] == 0) ready.push(next);
    }
    return;
  }
  const std::unique_ptr<std::atomic<int>[]> waiting(
      new std::atomic<int>[static_cast<size_t>(count)]);
  for (int id = 0; id < count; ++id)
    waiting[static_cast<size_t>(id)].store(nodes_[static_cast<size_t>(id)].predecessors);
  // Ready tasks wait in one queue, high priority first and then by id; each
  // runner handed to the pool takes the front task when it starts, so the
  // earliest blocks and the tasks the rest wait for go first whichever
  // thread is free. One runner is spawned per task made ready.
  const auto later_in_queue = [this](int a, int b) {
    const bool a_high = nodes_[static_cast<size_t>(a)].priority == TaskPriority::kHigh;
    const bool b_high = nodes_[static_cast<size_t>(b)].priority == TaskPriority::kHigh;
    if (a_high != b_high) return b_high;
    return a > b;
  };
  std::priority_queue<int, std::vector<int>, decltype(later_in_queue)> ready(later_in_queue);
  std::mutex ready_mutex;
  for (int id = 0; id < count; ++id)
    if (nodes_[static_cast<size_t>(id)].predecessors == 0) ready.push(id);
  const int arena_size = ArenaSize(workers);
  tbb::task_arena arena(arena_size);
  tbb::task_arena priority_arena(arena_size, 1, tbb::task_arena::priority::high);
  arena.execute([&] {
    tbb::task_group group;
    std::function<void()> runner = [&] {
      int id;
      {
        const std::lock_guard<std::mutex> lock(ready_mutex);
        id = ready.top();
        ready.pop();
      }
      const Node& node = nodes_[static_cast<size_t>(id)];
      {
        const bool high = node.priority == TaskPriority::kHigh;
        GraphTaskScope scope({arena_size, high ? &priority_arena : nullptr});
        node.task();
      }
      int made_ready = 0;
      for (int next : node.successors)
        if (waiting[static_cast<size_t>(next)].fetch_sub(1, std::memory_order_acq_rel) == 1) {
          const std::lock_guard<std::mutex> lock(ready_mutex);
          ready.push(next);
          ++made_ready;
        }
      for (int r = 0; r < made_ready; ++r) group.run(runner);
    };
    const size_t initial = ready.size();
    for (size_t r = 0; r < initial; ++r) group.run(runner);
    group.wait();
  });
}
