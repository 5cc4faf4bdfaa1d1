#include "common/parallel.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <new>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace {

TEST(ParallelFor, CoversEveryItemOnceInRangesOfAtMostTheGrain) {
  struct Case {
    int64_t count;
    int threads;
    int64_t grain;
  };
  const Case cases[] = {{0, 4, 8},   {1, 4, 8},     {7, 1, 3},     {100, 1, 7},
                        {100, 3, 7}, {1000, 16, 1}, {1000, 8, 64}, {5, 16, 0}};
  for (const Case& c : cases) {
    std::vector<std::atomic<int>> visits(static_cast<size_t>(c.count));
    std::atomic<bool> range_too_long{false}, slot_out_of_range{false};
    const int slots = WorkerSlots(c.threads);
    ParallelFor(c.count, c.threads, c.grain, [&](int64_t begin, int64_t end, int slot) {
      if (end - begin > std::max<int64_t>(c.grain, 1) || end <= begin) range_too_long = true;
      if (slot < 0 || slot >= slots) slot_out_of_range = true;
      for (int64_t i = begin; i < end; ++i) ++visits[static_cast<size_t>(i)];
    });
    for (int64_t i = 0; i < c.count; ++i)
      EXPECT_EQ(visits[static_cast<size_t>(i)], 1) << "item " << i << " of " << c.count;
    EXPECT_FALSE(range_too_long) << c.count << " items, grain " << c.grain;
    EXPECT_FALSE(slot_out_of_range) << c.threads << " threads";
  }
}

TEST(ParallelFor, OneThreadRunsInOrderOnTheCaller) {
  std::vector<int64_t> begins;
  ParallelFor(10, 1, 3, [&](int64_t begin, int64_t, int slot) {
    EXPECT_EQ(slot, 0);
    begins.push_back(begin);
  });
  EXPECT_EQ(begins, (std::vector<int64_t>{0, 3, 6, 9}));
}

TEST(ParallelFor, AnExceptionReachesTheCaller) {
  EXPECT_THROW(ParallelFor(1000, 4, 10,
                           [](int64_t begin, int64_t, int) {
                             if (begin == 500) throw std::bad_alloc();
                           }),
               std::bad_alloc);
}

TEST(PipelinedFor, PreparesInOrderAndWorksOnlyOnPreparedItems) {
  for (int threads : {1, 3, 16}) {
    const int64_t count = 1000;
    std::vector<int> prepared(count, 0);  // written by prepare, on the calling thread
    std::vector<std::atomic<int>> visits(count);
    std::atomic<bool> unprepared_work{false};
    int64_t next = 0;
    bool out_of_order = false;
    PipelinedFor(
        count, threads, 7,
        [&](int64_t begin, int64_t end) {
          if (begin != next || end - begin > 7) out_of_order = true;
          for (int64_t i = begin; i < end; ++i) prepared[i] = 1;
          next = end;
        },
        [&](int64_t begin, int64_t end, int slot) {
          if (slot < 0 || slot >= WorkerSlots(threads)) unprepared_work = true;
          for (int64_t i = begin; i < end; ++i) {
            if (prepared[i] != 1) unprepared_work = true;
            ++visits[i];
          }
        });
    EXPECT_FALSE(out_of_order) << threads;
    EXPECT_EQ(next, count) << threads;
    EXPECT_FALSE(unprepared_work) << threads;
    for (int64_t i = 0; i < count; ++i) EXPECT_EQ(visits[i], 1) << i << ", " << threads;
  }
}

TEST(PipelinedFor, AnExceptionFromEitherPartReachesTheCaller) {
  const auto nothing = [](int64_t, int64_t) {};
  const auto work_fails = [](int64_t begin, int64_t, int) {
    if (begin == 70) throw std::bad_alloc();
  };
  EXPECT_THROW(PipelinedFor(200, 4, 10, nothing, work_fails), std::bad_alloc);
  EXPECT_THROW(PipelinedFor(
                   200, 4, 10,
                   [](int64_t begin, int64_t) {
                     if (begin == 50) throw std::bad_alloc();
                   },
                   [](int64_t, int64_t, int) {}),
               std::bad_alloc);
}

// Edges of a small graph: two chains joined by a diamond, a task after
// everything else, and tasks with no order at all.
struct Edge {
  int earlier, later;
};
const Edge GRAPH_EDGES[] = {{0, 2}, {2, 4}, {4, 6}, {1, 3},  {3, 5},  {5, 6},   {6, 7},
                            {6, 8}, {7, 9}, {8, 9}, {9, 11}, {0, 11}, {10, 11}, {12, 3}};
constexpr int GRAPH_TASKS = 14;

TEST(TaskGraph, RunsEveryTaskOnceAfterTheTasksOrderedBeforeIt) {
  for (int threads : {1, 3, 16}) {
    for (int round = 0; round < 20; ++round) {
      std::atomic<int> clock{0};
      std::vector<int> started(GRAPH_TASKS, -1), finished(GRAPH_TASKS, -1);
      std::vector<std::atomic<int>> runs(GRAPH_TASKS);
      TaskGraph graph;
      for (int id = 0; id < GRAPH_TASKS; ++id) {
        const int added = graph.Add([&, id] {
          started[id] = clock++;
          ++runs[id];
          // Some tasks take a while, so that others are ready meanwhile.
          if (id % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
          finished[id] = clock++;
        });
        EXPECT_EQ(added, id);
      }
      for (const Edge& e : GRAPH_EDGES) graph.Order(e.earlier, e.later);
      graph.Run(threads);
      for (int id = 0; id < GRAPH_TASKS; ++id) EXPECT_EQ(runs[id], 1) << id << ", " << threads;
      for (const Edge& e : GRAPH_EDGES)
        EXPECT_LT(finished[e.earlier], started[e.later])
            << e.earlier << " before " << e.later << ", " << threads << " threads";
    }
  }
}

TEST(TaskGraph, OneThreadRunsTheFirstAddedReadyTaskOnTheCaller) {
  std::vector<int> order;
  const std::thread::id caller = std::this_thread::get_id();
  bool elsewhere = false;
  TaskGraph graph;
  for (int id = 0; id < GRAPH_TASKS; ++id)
    graph.Add([&, id] {
      order.push_back(id);
      elsewhere = elsewhere || std::this_thread::get_id() != caller;
    });
  for (const Edge& e : GRAPH_EDGES) graph.Order(e.earlier, e.later);
  graph.Run(1);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 4, 10, 12, 3, 5, 6, 7, 8, 9, 11, 13}));
  EXPECT_FALSE(elsewhere);
}

TEST(TaskGraph, SeveralThreadsTakeReadyTasksHighPriorityFirstThenByAddition) {
  // Two threads and four tasks made ready at once by the first: the two taken
  // first run side by side, long enough that the other two can only start
  // once a thread is free again. The high-priority task and the normal one
  // added first must be the two, whatever thread made them ready.
  using Clock = std::chrono::steady_clock;
  constexpr auto HOLD = std::chrono::milliseconds(20);
  std::mutex mutex;
  std::vector<std::pair<Clock::time_point, int>> starts;
  TaskGraph graph;
  const int gate = graph.Add([] {});
  std::vector<int> ids;
  for (TaskPriority priority :
       {TaskPriority::kNormal, TaskPriority::kHigh, TaskPriority::kNormal, TaskPriority::kNormal}) {
    const int id = static_cast<int>(ids.size()) + 1;
    ids.push_back(graph.Add(
        [&, id] {
          {
            const std::lock_guard<std::mutex> lock(mutex);
            starts.emplace_back(Clock::now(), id);
          }
          std::this_thread::sleep_for(HOLD);
        },
        priority));
    graph.Order(gate, ids.back());
  }
  graph.Run(2);
  ASSERT_EQ(starts.size(), 4u);
  std::sort(starts.begin(), starts.end());
  EXPECT_EQ(std::set<int>({starts[0].second, starts[1].second}), std::set<int>({1, 2}));
  EXPECT_EQ(std::set<int>({starts[2].second, starts[3].second}), std::set<int>({3, 4}));
}

TEST(TaskGraph, AnExceptionReachesTheCallerAndStopsWhatFollows) {
  for (int threads : {1, 4}) {
    std::atomic<bool> follower_ran{false};
    TaskGraph graph;
    const int first = graph.Add([] {});
    const int failing = graph.Add([] { throw std::bad_alloc(); });
    const int follower = graph.Add([&] { follower_ran = true; });
    graph.Order(first, failing);
    graph.Order(failing, follower);
    EXPECT_THROW(graph.Run(threads), std::bad_alloc) << threads;
    EXPECT_FALSE(follower_ran) << threads;
  }
}

TEST(TaskGraph, StageCallsInsideTasksKeepTheirSlotsAndCoverTheirItems) {
  // Calls asking for the graph's count or more share its workers (those of
  // high-priority tasks on an arena of their own); one asking for fewer keeps
  // its own. Either way a slot names one workspace of the call.
  const int graph_threads = 6;
  for (int inner_threads : {2, 6, 0}) {
    const int slots = WorkerSlots(inner_threads);
    constexpr int TASKS = 8;
    constexpr int64_t ITEMS = 2000;
    std::vector<std::vector<std::atomic<int>>> visits(TASKS);
    for (auto& v : visits) v = std::vector<std::atomic<int>>(ITEMS);
    std::atomic<bool> bad_slot{false}, shared_slot{false};
    TaskGraph graph;
    for (int t = 0; t < TASKS; ++t) {
      const TaskPriority priority = t % 3 == 0 ? TaskPriority::kHigh : TaskPriority::kNormal;
      graph.Add(
          [&, t] {
            // One flag per slot of this call: two ranges at once on a slot clash.
            std::vector<std::atomic<int>> busy(static_cast<size_t>(slots));
            const auto work = [&](int64_t begin, int64_t end, int slot) {
              if (slot < 0 || slot >= slots) {
                bad_slot = true;
                return;
              }
              if (busy[static_cast<size_t>(slot)]++ != 0) shared_slot = true;
              for (int64_t i = begin; i < end; ++i) ++visits[t][static_cast<size_t>(i)];
              std::this_thread::sleep_for(std::chrono::microseconds(20));
              --busy[static_cast<size_t>(slot)];
            };
            if (t % 2 == 0)
              ParallelFor(ITEMS, inner_threads, 50, work);
            else
              PipelinedFor(
                  ITEMS, inner_threads, 50, [](int64_t, int64_t) {}, work);
          },
          priority);
    }
    graph.Run(graph_threads);
    EXPECT_FALSE(bad_slot) << inner_threads;
    EXPECT_FALSE(shared_slot) << inner_threads;
    for (int t = 0; t < TASKS; ++t)
      for (int64_t i = 0; i < ITEMS; ++i)
        ASSERT_EQ(visits[t][static_cast<size_t>(i)], 1) << t << " " << i << ", " << inner_threads;
  }
}

// Normal tasks of one graph may hand one set of workspaces to their calls
// (blocks of pulses built side by side): a call too small to split must not
// take slot 0 while another task's call works on it.
TEST(TaskGraph, CallsOfTasksSideBySideNeverShareASlotEvenUnsplit) {
  const int graph_threads = 6;
  const int slots = WorkerSlots(graph_threads);
  std::vector<std::atomic<int>> busy(static_cast<size_t>(slots));
  std::atomic<bool> bad_slot{false}, shared_slot{false};
  std::atomic<int> items{0};
  constexpr int TASKS = 24;
  TaskGraph graph;
  for (int t = 0; t < TASKS; ++t) {
    graph.Add([&, t] {
      const auto work = [&](int64_t begin, int64_t end, int slot) {
        if (slot < 0 || slot >= slots) {
          bad_slot = true;
          return;
        }
        if (busy[static_cast<size_t>(slot)]++ != 0) shared_slot = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        items += static_cast<int>(end - begin);
        --busy[static_cast<size_t>(slot)];
      };
      // Fewer items than the grain: the call runs on the task's own thread.
      if (t % 2 == 0)
        ParallelFor(5, graph_threads, 8, work);
      else
        PipelinedFor(5, graph_threads, 8, [](int64_t, int64_t) {}, work);
    });
  }
  graph.Run(graph_threads);
  EXPECT_FALSE(bad_slot);
  EXPECT_FALSE(shared_slot);
  EXPECT_EQ(items, 5 * TASKS);
}

TEST(ResolveThreadCount, ZeroMeansTheCoresOfTheAffinityMask) {
  EXPECT_EQ(ResolveThreadCount(3), 3);
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof(saved), &saved), 0);
  EXPECT_EQ(ResolveThreadCount(0), CPU_COUNT(&saved));
  EXPECT_EQ(ResolveThreadCount(-1), CPU_COUNT(&saved));
  // Restricted to one core, "every core" is one thread.
  int first = 0;
  while (!CPU_ISSET(first, &saved)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
  EXPECT_EQ(ResolveThreadCount(0), 1);
  ASSERT_EQ(sched_setaffinity(0, sizeof(saved), &saved), 0);
}

}  // namespace
