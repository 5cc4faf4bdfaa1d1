#include "common/parallel.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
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
