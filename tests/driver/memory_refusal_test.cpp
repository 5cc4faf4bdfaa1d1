// A run whose memory cannot fit under the process's address-space limit is
// refused before any analysis: one line with both figures, exit status 1, no
// output file, and at once rather than after the analysis has run.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "support/robustness_support.h"
#include "support/test_signals.h"

namespace {

// Runs `sh -c 'ulimit -v KB; exec trivox ARGUMENTS'` and returns its exit
// status (-1 if it did not exit) and standard output; *seconds is its wall time.
[[maybe_unused]] test_signals::ProcessResult RunUnderAddressLimit(
    int64_t limit_kb, const std::vector<std::string>& arguments, double* seconds) {
  std::string command = "ulimit -v " + std::to_string(limit_kb) + "; exec '" TRIVOX_BINARY "'";
  for (const std::string& a : arguments) command += " '" + a + "'";
  command = "sh -c \"" + command + "\" </dev/null";
  const auto start = std::chrono::steady_clock::now();
  test_signals::ProcessResult result{-1, ""};
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, got);
  const int status = ::pclose(pipe);
  *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  return result;
}

TEST(MemoryRefusal, ARunThatCannotFitStopsAtOnceWithOneLine) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit allows";
#else
  // Ten minutes of silence at 16 kHz in a sparse file (no disk cost): about
  // 2 GB on the default road and 4 GB on the aperiodicity road, under 400 MB
  // of address space. The analysis of that much would take half a minute.
  constexpr int64_t SAMPLES = 16000 * 600;
  constexpr int64_t LIMIT_KB = 400 * 1024;
  constexpr double AT_ONCE_SECONDS = 1.0;
  const std::string input = test_signals::TempPath("memory_refusal_in.wav");
  const std::string output = test_signals::TempPath("memory_refusal_out.wav");
  {
    std::string header = test_signals::MakeWavBytes({}, 16000).substr(0, 40);
    test_signals::AppendLittleEndian(header, static_cast<uint32_t>(2 * SAMPLES), 4);
    std::ofstream file(input, std::ios::binary);
    file.write(header.data(), static_cast<std::streamsize>(header.size()));
  }
  ASSERT_EQ(truncate(input.c_str(), static_cast<off_t>(44 + 2 * SAMPLES)), 0);
  for (const char* road : {"0", "1"}) {
    std::remove(output.c_str());
    double seconds = 0.0;
    const test_signals::ProcessResult run =
        RunUnderAddressLimit(LIMIT_KB, {input, output, "1", "1", road}, &seconds);
    const std::vector<std::string> messages = robustness_support::MessageLines(run.output);
    EXPECT_EQ(run.exit_status, 1) << road << "\n" << run.output;
    ASSERT_EQ(messages.size(), 1u) << road << "\n" << run.output;
    int needed_mb = 0, usable_mb = 0;
    ASSERT_EQ(std::sscanf(messages[0].c_str(),
                          "Not enough memory: this run needs about %d MB, this process may use "
                          "%d MB.",
                          &needed_mb, &usable_mb),
              2)
        << messages[0];
    EXPECT_GT(needed_mb, usable_mb) << messages[0];
    EXPECT_LT(usable_mb, LIMIT_KB * 1024 / 1000000) << messages[0];
    EXPECT_LT(seconds, AT_ONCE_SECONDS) << road;
    EXPECT_NE(access(output.c_str(), F_OK), 0) << "an output file was written for road " << road;
  }
  std::remove(input.c_str());
  std::remove(output.c_str());
#endif
}

}  // namespace
