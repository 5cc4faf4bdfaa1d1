// Pins the program's output on the bundled example, on both roads, so that no
// change alters what users get without being noticed. A change that alters
// these digests on purpose updates them and says why in its commit message.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "support/test_signals.h"

namespace {

// 64-bit FNV-1a of a byte string.
uint64_t Digest(const std::string& bytes) {
  uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

TEST(BundledExample, OutputsArePinned) {
  struct Case {
    std::vector<std::string> factors;
    uint64_t digest;
  };
  const Case cases[] = {
      {{}, 0xe4f9a82780194dadull},
      {{"1.5", "1.2"}, 0xb716ee6d5446cdc6ull},
      {{"1", "1", "1"}, 0x85b647e0b572b058ull},
      {{"0.8", "0.9", "1"}, 0x12093eae3630fe95ull},
  };
  const std::string input = test_signals::ExampleSpeechPath();
  const std::string output = test_signals::TempPath("pinned.wav");
  for (const Case& c : cases) {
    std::vector<std::string> arguments = {input, output};
    arguments.insert(arguments.end(), c.factors.begin(), c.factors.end());
    const auto run = test_signals::RunTrivox(arguments);
    ASSERT_EQ(run.exit_status, 0) << run.output;
    const std::string bytes = test_signals::ReadFile(output);
    EXPECT_EQ(bytes.size(), 44u + 2 * 46481u);
    char shown[32];
    std::snprintf(shown, sizeof shown, "0x%016llxull",
                  static_cast<unsigned long long>(Digest(bytes)));
    EXPECT_EQ(Digest(bytes), c.digest) << c.factors.size() << " factors: now " << shown;
  }
  std::remove(output.c_str());
}

}  // namespace
