// Frees a run's large arrays beside the last thing the run waits for.
#pragma once

#include <system_error>
#include <thread>
#include <tuple>
#include <utility>

namespace trivox_cli {

// Takes ownership of the given arrays (vectors, unique_ptrs: anything whose
// default value owns nothing) and frees them on a thread of its own, which the
// destructor joins. For arrays of the input's length at the end of a run: their
// unmapping then overlaps the output's sync to disk instead of following it.
// Where no thread can be started they are freed at once, in the constructor.
class FreedAside {
 public:
  template <typename... Arrays>
  explicit FreedAside(Arrays&&... arrays) {
    auto free_all = [held = std::make_tuple(std::move(arrays)...)]() mutable { held = {}; };
    try {
      thread_ = std::thread(std::move(free_all));
    } catch (const std::system_error&) {
      // Not started: the arrays were freed with the unstarted thread's copy.
    }
  }
  ~FreedAside() {
    if (thread_.joinable()) thread_.join();
  }
  FreedAside(const FreedAside&) = delete;
  FreedAside& operator=(const FreedAside&) = delete;

 private:
  std::thread thread_;
};

}  // namespace trivox_cli
