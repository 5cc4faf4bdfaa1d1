// Worker threads for the frame loops of every stage.
//
// A stage hands ParallelFor the number of items (frames, bands, pulses) and a
// body that computes items [begin, end) on the worker slot it is given. Items
// must not depend on one another through shared state: each writes only its
// own outputs, reads shared inputs, and keeps its scratch arrays in the
// workspace of its slot. Then the output is the same for every thread count.
//
// The pool is oneTBB's: nested calls (a batch that analyses several files at
// once, or a Python program with its own threads) share one pool instead of
// multiplying threads, and a call with one thread runs on the caller alone.
//
// A TaskGraph runs whole stage calls side by side (the envelope of one block
// while the synthesis of the previous one adds its pulses). The ParallelFor
// and PipelinedFor calls made inside its tasks share the graph's workers.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

// The thread count a setting asks for: `requested` when >= 1, otherwise (0 or
// below) the number of cores this process may run on (its affinity mask), at least 1.
int ResolveThreadCount(int requested);

// Calls body(begin, end, slot) for consecutive ranges that cover [0, count)
// exactly once, each at most `grain` items long (grain >= 1), on up to
// ResolveThreadCount(threads) threads. slot lies in [0, WorkerSlots(threads)):
// two ranges that run at the same time never share a slot, nor do ranges of
// calls made side by side by the normal tasks of one TaskGraph, even calls
// too small to split. With one thread the ranges run in increasing order on
// the calling thread, slot 0.
// An exception thrown by body (std::bad_alloc) reaches the caller.
void ParallelFor(int64_t count, int threads, int64_t grain,
                 const std::function<void(int64_t begin, int64_t end, int slot)>& body);

// Calls prepare(begin, end) on the calling thread for consecutive ranges of
// at most `grain` items covering [0, count) in increasing order, and
// body(begin, end, slot) for each range once its prepare has returned, on up
// to ResolveThreadCount(threads) threads: the ranges prepared so far are
// worked on while the next one is prepared. Slots are as in ParallelFor. With
// one thread each range is prepared and then worked on, in order, slot 0.
// An exception thrown by either reaches the caller.
void PipelinedFor(int64_t count, int threads, int64_t grain,
                  const std::function<void(int64_t begin, int64_t end)>& prepare,
                  const std::function<void(int64_t begin, int64_t end, int slot)>& body);

// Number of distinct slots ParallelFor(…, threads, …) hands out: one
// workspace per slot is enough.
int WorkerSlots(int threads);

// The stage calls of a high-priority graph task draw the workers away from
// those of normal tasks: for the tasks that every later one waits for.
enum class TaskPriority { kNormal, kHigh };

// Tasks and the order some of them must keep. Run calls every task once,
// each only after every task it was ordered after has returned.
class TaskGraph {
 public:
  // Adds a task; ids count from 0 in the order tasks are added.
  int Add(std::function<void()> task, TaskPriority priority = TaskPriority::kNormal);
  // Task `later` starts only after task `earlier` has returned. The order
  // must not form a cycle.
  void Order(int earlier, int later);
  // Runs every task on up to ResolveThreadCount(threads) threads. With one
  // thread they run on the calling thread, always the ready task added first.
  // With several, a thread that comes free takes the ready high-priority
  // task added first, else the ready task added first; a ParallelFor or
  // PipelinedFor inside a task, asking for at least that many threads, runs
  // on the graph's workers (its slots are then below the graph's thread
  // count). An exception thrown by a task reaches the caller once the
  // running tasks have returned; tasks not started by then are dropped.
  void Run(int threads);

 private:
  struct Node {
    std::function<void()> task;
    TaskPriority priority;
    std::vector<int> successors;
    int predecessors = 0;
  };
  std::vector<Node> nodes_;
};
