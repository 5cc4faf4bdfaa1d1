#include "driver/freed_aside.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Where and how often the arrays below were freed.
struct FreeLog {
  std::mutex mutex;
  std::vector<std::thread::id> threads;
};

// A deleter that notes the freeing thread before freeing.
struct LoggedDelete {
  FreeLog* log = nullptr;
  void operator()(double* p) const {
    {
      const std::lock_guard<std::mutex> lock(log->mutex);
      log->threads.push_back(std::this_thread::get_id());
    }
    delete[] p;
  }
};

using LoggedArray = std::unique_ptr<double, LoggedDelete>;

TEST(FreedAside, FreesEveryArrayOnAnotherThreadBeforeItsEnd) {
  FreeLog log;
  LoggedArray first(new double[1000], LoggedDelete{&log});
  LoggedArray second(new double[1000], LoggedDelete{&log});
  std::vector<double> samples(1000, 0.5);
  {
    const trivox_cli::FreedAside freed(std::move(first), std::move(second), std::move(samples));
    // The caller keeps nothing of what it handed over.
    EXPECT_EQ(first, nullptr);
    EXPECT_EQ(second, nullptr);
    EXPECT_TRUE(samples.empty());
  }
  // Joined at the end of the scope: both frees have happened, elsewhere.
  ASSERT_EQ(log.threads.size(), 2u);
  for (const std::thread::id id : log.threads) EXPECT_NE(id, std::this_thread::get_id());
}

}  // namespace
