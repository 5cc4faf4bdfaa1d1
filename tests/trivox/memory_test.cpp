#include "trivox/memory.h"

#include "common/memory_pages.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/test_signals.h"

extern char** environ;

namespace {

constexpr int64_t MB = 1000000;

TEST(CheckMemoryFits, RefusesOnlyWhatDoesNotFitWithBothFigures) {
  struct Case {
    int64_t needed, usable;
    const char* message;  // nullptr: fits
  };
  const Case cases[] = {
      {100 * MB, 200 * MB, nullptr},
      {200 * MB, 200 * MB, nullptr},
      {5000 * MB, -1, nullptr},  // nothing known about the limit: no refusal
      {200 * MB + 1, 200 * MB,
       "Not enough memory: this run needs about 200 MB, this process may use 200 MB."},
      {9012 * MB, 1536 * MB,
       "Not enough memory: this run needs about 9012 MB, this process may use 1536 MB."},
      {1 * MB, 0, "Not enough memory: this run needs about 1 MB, this process may use 0 MB."},
  };
  for (const Case& c : cases) {
    const trivox::Status status = trivox::CheckMemoryFits(c.needed, c.usable);
    if (c.message == nullptr) {
      EXPECT_TRUE(status.ok()) << c.needed << " in " << c.usable << ": " << status.error().message;
    } else {
      ASSERT_FALSE(status.ok()) << c.needed << " in " << c.usable;
      EXPECT_EQ(status.error().code, trivox::ErrorCode::kOutOfMemory);
      EXPECT_EQ(status.error().message, c.message);
    }
  }
}

// The address space this process has mapped, in bytes.
int64_t MappedBytes() {
  FILE* file = std::fopen("/proc/self/status", "r");
  char line[256];
  long long kb = -1;
  while (file != nullptr && std::fgets(line, sizeof line, file) != nullptr)
    if (std::sscanf(line, "VmSize: %lld", &kb) == 1) break;
  if (file != nullptr) std::fclose(file);
  return kb * 1024;
}

TEST(UsableMemory, AnAddressSpaceLimitCapsIt) {
  const int64_t unlimited = trivox::UsableMemory();
  ASSERT_GT(unlimited, 0);  // MemAvailable is readable on Linux
  // In a child, so the limit does not bind the rest of the tests.
  const pid_t pid = fork();
  if (pid == 0) {
    constexpr int64_t ROOM = 300 * MB;
    const rlimit limit = {static_cast<rlim_t>(MappedBytes() + ROOM),
                          static_cast<rlim_t>(MappedBytes() + ROOM)};
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(2);
    const int64_t usable = trivox::UsableMemory();
    // A little of the room may go to what the check itself maps.
    _exit(usable <= ROOM && usable > ROOM - 10 * MB ? 0 : 1);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Resident bytes of this process now.
[[maybe_unused]] int64_t ResidentBytes() {
  FILE* file = std::fopen("/proc/self/statm", "r");
  long long pages = -1, resident = -1;
  if (file != nullptr) {
    if (std::fscanf(file, "%lld %lld", &pages, &resident) != 2) resident = -1;
    std::fclose(file);
  }
  return resident * sysconf(_SC_PAGESIZE);
}

TEST(ReleaseFreedHeapPages, GivesBackFreedBlocksInsideTheHeap) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer keeps freed blocks in quarantine";
#else
  // Stores into a block that is freed unread are dead to the compiler, which
  // may drop them (clang does): the pages would never become resident.
  const auto keep_writes = [](char* block) { asm volatile("" : : "r"(block) : "memory"); };
  // In a child: a spawned program's peak starts from this process's own
  // high-water mark (PeakResidentBytes), which these blocks would raise.
  const pid_t pid = fork();
  if (pid == 0) {
    // Blocks below the allocator's mapping threshold, written to, then freed
    // under a block that stays: the freed ones lie inside the heap, not at
    // its top, so freeing them alone returns nothing.
    constexpr size_t BLOCK = 64 * 1024;
    constexpr int BLOCKS = 256;  // 16 MB
    std::vector<char*> blocks;
    for (int i = 0; i < BLOCKS; ++i) {
      blocks.push_back(static_cast<char*>(std::malloc(BLOCK)));
      if (blocks.back() == nullptr) _exit(2);
      std::memset(blocks.back(), 1, BLOCK);
      keep_writes(blocks.back());
    }
    char* kept = static_cast<char*>(std::malloc(BLOCK));
    if (kept == nullptr) _exit(2);
    std::memset(kept, 1, BLOCK);
    keep_writes(kept);
    for (char* block : blocks) std::free(block);
    const int64_t before = ResidentBytes();
    ReleaseFreedHeapPages();
    const int64_t after = ResidentBytes();
    std::free(kept);
    std::fprintf(stderr, "resident %lld -> %lld bytes\n", static_cast<long long>(before),
                 static_cast<long long>(after));
    // Most of the 16 MB goes; the pages the free blocks' headers sit on stay.
    _exit(before > 0 && after < before - static_cast<int64_t>(BLOCKS * BLOCK) * 3 / 4 ? 0 : 1);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

// Peak resident bytes of the program run with `arguments`, -1 if it failed.
// The child starts on this process's memory, so its peak is at least this
// process's own high-water mark: tests here keep large blocks in a child.
[[maybe_unused]] int64_t PeakResidentBytes(const std::vector<std::string>& arguments) {
  std::vector<std::string> words = {TRIVOX_BINARY};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // On one core: the workers' scratch grows the peak with the thread count,
  // and the estimate is a floor for one thread, below every larger count.
  cpu_set_t saved;
  const bool have_saved = sched_getaffinity(0, sizeof(saved), &saved) == 0;
  if (have_saved) {
    int first = 0;
    while (!CPU_ISSET(first, &saved)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    sched_setaffinity(0, sizeof(one), &one);
  }
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (have_saved) sched_setaffinity(0, sizeof(saved), &saved);
  if (spawned != 0) return -1;
  int status = 0;
  rusage usage = {};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return -1;
  return static_cast<int64_t>(usage.ru_maxrss) * 1024;
}

// The bundled example repeated to `seconds` and labelled with fs.
[[maybe_unused]] std::string RepeatedExample(int fs, double seconds) {
  int example_fs = 0;
  const std::vector<double> example =
      test_signals::ReadWavFile(test_signals::ExampleSpeechPath(), &example_fs);
  std::vector<double> samples(static_cast<size_t>(seconds * fs));
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = example[i % example.size()];
  return test_signals::MakeWavBytes(samples, fs);
}

TEST(EstimateRunMemory, IsAtOrJustBelowTheMeasuredPeak) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer changes what the program keeps resident";
#else
  constexpr double SECONDS = 20.0;
  // The estimate is a floor: never above the peak, and not far below it on
  // speech. The aperiodicity road's warped copy grows with the F0 range, which
  // the estimate cannot know before the analysis.
  constexpr double LOWEST_EXCITATION_ESTIMATE_OVER_PEAK = 0.85;
  constexpr double LOWEST_APERIODICITY_ESTIMATE_OVER_PEAK = 0.7;
  const std::string input = test_signals::TempPath("memory_in.wav");
  const std::string output = test_signals::TempPath("memory_out.wav");
  for (int fs : {16000, 48000}) {
    test_signals::WriteFile(input, RepeatedExample(fs, SECONDS));
    const int64_t length = static_cast<int64_t>(SECONDS * fs);
    for (trivox::Road road : {trivox::Road::kExcitation, trivox::Road::kAperiodicity}) {
      const bool aperiodicity = road == trivox::Road::kAperiodicity;
      const int64_t peak = PeakResidentBytes({input, output, "1", "1", aperiodicity ? "1" : "0"});
      ASSERT_GT(peak, 0) << fs << " " << (aperiodicity ? "aperiodicity" : "excitation");
      const int64_t estimate = trivox::EstimateRunMemory(length, fs, road);
      EXPECT_LE(estimate, peak) << fs << " " << (aperiodicity ? "aperiodicity" : "excitation");
      const double lowest = aperiodicity ? LOWEST_APERIODICITY_ESTIMATE_OVER_PEAK
                                         : LOWEST_EXCITATION_ESTIMATE_OVER_PEAK;
      EXPECT_GE(estimate, lowest * peak)
          << fs << " " << (aperiodicity ? "aperiodicity" : "excitation");
    }
  }
  std::remove(input.c_str());
  std::remove(output.c_str());
#endif
}

TEST(EstimateRunMemory, TheLongestWavInputGivesAFiniteFigure) {
  // 2^31 - 1 samples at the lowest rate: the most frames and samples a file can declare.
  for (trivox::Road road : {trivox::Road::kExcitation, trivox::Road::kAperiodicity})
    EXPECT_GT(trivox::EstimateRunMemory(INT32_MAX, 4000, road), int64_t{8} * INT32_MAX);
}

}  // namespace
