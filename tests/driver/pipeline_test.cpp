/*
 * Checks the decisions made around a run: whether the argument count is valid, which road the
 * arguments select, which sampling rates and modification factors are accepted, and how a stage
 * time is printed. Most tests are tables that pair an input with the expected answer, with values
 * on both sides of each limit. No audio is read or analysed. Functions that print are run under a
 * standard output capture, so their text is compared exactly.
 */
#include "driver/pipeline.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace {

// An argument vector as main receives it.
struct Arguments {
  // Backing storage for pointers: changing a string or resizing this vector after construction
  // could leave the pointers dangling.
  std::vector<std::string> words;
  std::vector<char*> pointers;
  explicit Arguments(std::vector<std::string> w) : words(std::move(w)) {
    for (std::string& s : words) pointers.push_back(s.data());
    // Ends the list as argv ends in main; count() is taken from words and so does not include this
    // entry.
    pointers.push_back(nullptr);
  }
  int count() const { return static_cast<int>(words.size()); }
  char** data() { return pointers.data(); }
};

TEST(ArgumentCount, AcceptsOneToFiveArguments) {
  struct Case {
    // Counts the program name too, as argc does: 2 means one argument and 6 means five. The values
    // 1 and 7 lie just outside the range.
    int argument_count;
    bool valid;
  };
  const Case cases[] = {{0, false}, {1, false}, {2, true}, {3, true},
                        {4, true},  {5, true},  {6, true}, {7, false}};
  for (const Case& c : cases)
    EXPECT_EQ(ArgumentCountIsValid(c.argument_count), c.valid) << c.argument_count;
}

// The choice depends on the first character of word 5, counting the program name as word 0. So
// "1x" and "10" select the road, while " 1" does not, because leading blanks are not skipped. In
// the five-word case the final "1" is the fourth argument and has no effect.
TEST(UsesAperiodicityRoad, OnlyAFifthArgumentStartingWithOneSelectsIt) {
  struct Case {
    std::vector<std::string> words;  // program name first
    bool aperiodicity;
  };
  const Case cases[] = {
      {{"trivox", "in.wav", "out.wav", "1.0", "1.0", "1"}, true},
      {{"trivox", "in.wav", "out.wav", "1.0", "1.0", "1x"}, true},
      {{"trivox", "in.wav", "out.wav", "1.0", "1.0", "10"}, true},
      {{"trivox", "in.wav", "out.wav", "1.0", "1.0", "0"}, false},
      {{"trivox", "in.wav", "out.wav", "1.0", "1.0", ""}, false},
      {{"trivox", "in.wav", "out.wav", "1.0", "1.0", " 1"}, false},
      {{"trivox", "in.wav", "out.wav", "1.0", "1.0", "x1"}, false},
      {{"trivox", "in.wav", "out.wav", "1.0", "1"}, false},
      {{"trivox", "in.wav", "out.wav", "1"}, false},
      {{"trivox", "in.wav"}, false},
  };
  for (const Case& c : cases) {
    // The table is const, and argv needs writable characters, so the words are copied first. The
    // copy must outlive the call, as argv points into it.
    std::vector<std::string> words = c.words;
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    // An empty fifth word is still a valid pointer, to its terminating null, which differs from
    // '1'.
    EXPECT_EQ(UsesAperiodicityRoad(static_cast<int>(words.size()), argv.data()), c.aperiodicity)
        << words.size() << " words, last '" << words.back() << "'";
  }
}

TEST(SamplingRate, SupportsFourToOneHundredNinetyTwoKilohertz) {
  struct Case {
    int fs;
    bool supported;
  };
  // Both limits are inclusive: 4000 and 192000 pass, while their neighbours 3999 and 192001 fail.
  // INT_MAX covers the largest rate an int can carry.
  const Case cases[] = {{1, false},    {3999, false},  {4000, true},    {8000, true},
                        {44100, true}, {192000, true}, {192001, false}, {INT_MAX, false}};
  for (const Case& c : cases) EXPECT_EQ(SamplingRateIsSupported(c.fs), c.supported) << c.fs;
}

TEST(Timing, StageLineFormat) {
  // One capture spans both calls, so the newline that separates the lines is checked as well. A
  // time of 0 still gets its line.
  testing::internal::CaptureStdout();
  PrintStageTime("TUNO", 12);
  PrintStageTime("FENDRA_AP", 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "TUNO: 12 [msec]\nFENDRA_AP: 0 [msec]\n");
}

TEST(CheckModificationFactors, RefusesFactorsTheStepsCannotHandle) {
  struct Case {
    std::vector<std::string> factors;  // after the two paths
    // Both limits depend on the rate. The scale may reach half the rate divided by 960: 8000 / 960
    // = 8.33333 at 16000 Hz, but 96000 / 960 = 100 at 192000 Hz, so "100" is refused at the first
    // and accepted at the second. The stretch has a lower limit of 2 divided by the FFT size.
    int fs;
    bool accepted;
    // Exact text, or empty when accepted. The limit is rounded to six digits for display: at 44100
    // Hz it is 22.96875, which passes, yet the message shows 22.9688.
    const char* message;
  };
  // Finite values can still be refused: a scale of 1e307 exceeds the limit for its rate, and a
  // stretch of 1e305 has its own message. 1e400 does not fit a double and gets the same message as
  // "inf". In the last case both factors are bad and only the scale is reported.
  const Case cases[] = {
      {{}, 16000, true, ""},
      {{"2.0"}, 16000, true, ""},
      {{"abc"}, 16000, true, ""},  // reads as 0: every frame unvoiced
      {{"0"}, 16000, true, ""},
      {{"8.33333"}, 16000, true, ""},  // just below 8000 / 960
      {{"8.34"},
       16000,
       false,
       "error: F0 scale must be at most 8.33333 at 16000 Hz (the highest F0, 960 Hz, must stay "
       "below half the sampling rate).\n"},
      {{"100"},
       16000,
       false,
       "error: F0 scale must be at most 8.33333 at 16000 Hz (the highest F0, 960 Hz, must stay "
       "below half the sampling rate).\n"},
      {{"1e307", "1"},
       44100,
       false,
       "error: F0 scale must be at most 22.9688 at 44100 Hz (the highest F0, 960 Hz, must stay "
       "below half the sampling rate).\n"},
      {{"22.96875"}, 44100, true, ""},  // exactly 22050 / 960
      {{"100"}, 192000, true, ""},      // exactly 96000 / 960
      {{"100.001"},
       192000,
       false,
       "error: F0 scale must be at most 100 at 192000 Hz (the highest F0, 960 Hz, must stay "
       "below half the sampling rate).\n"},
      {{"-1"}, 16000, false, "error: F0 scale must be a finite number of at least 0.\n"},
      {{"inf"}, 16000, false, "error: F0 scale must be a finite number of at least 0.\n"},
      {{"nan"}, 16000, false, "error: F0 scale must be a finite number of at least 0.\n"},
      {{"1e400"}, 16000, false, "error: F0 scale must be a finite number of at least 0.\n"},
      {{"1.0", "1.2"}, 16000, true, ""},
      {{"1.0", "0.001953125"}, 16000, true, ""},  // exactly 2 / 1024
      {{"1.0", "0.0019"},
       16000,
       false,
       "error: frequency stretch must be a finite number of at least 0.00195312.\n"},
      {{"1.0", "0.0078125"}, 4000, true, ""},  // exactly 2 / 256
      {{"1.0", "0.0078"},
       4000,
       false,
       "error: frequency stretch must be a finite number of at least 0.0078125.\n"},
      {{"1.0", "0"},
       16000,
       false,
       "error: frequency stretch must be a finite number of at least 0.00195312.\n"},
      {{"1.0", "x"},
       16000,
       false,
       "error: frequency stretch must be a finite number of at least 0.00195312.\n"},
      {{"1.0", "-2"},
       16000,
       false,
       "error: frequency stretch must be a finite number of at least 0.00195312.\n"},
      {{"1.0", "inf"},
       16000,
       false,
       "error: frequency stretch must be a finite number of at least 0.00195312.\n"},
      {{"1.0", "nan"},
       16000,
       false,
       "error: frequency stretch must be a finite number of at least 0.00195312.\n"},
      {{"1.0", "1e300"}, 16000, true, ""},
      {{"1.0", "1e305"}, 16000, false, "error: frequency stretch is too large.\n"},
      {{"-1", "0"}, 16000, false, "error: F0 scale must be a finite number of at least 0.\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> words = {"trivox", "in.wav", "out.wav"};
    // Appended after the paths, so the first factor becomes word 3 and the second word 4; an empty
    // list leaves both out.
    words.insert(words.end(), c.factors.begin(), c.factors.end());
    Arguments arguments(words);
    // The capture encloses only the call under test, and ends before the expectations run.
    testing::internal::CaptureStdout();
    const bool accepted = CheckModificationFactors(arguments.count(), arguments.data(), c.fs);
    const std::string output = testing::internal::GetCapturedStdout();
    // Names the factors and the rate in a failure, since the same factor can pass at one rate and
    // fail at another.
    const std::string label = testing::PrintToString(c.factors) + " at " + std::to_string(c.fs);
    EXPECT_EQ(accepted, c.accepted) << label;
    EXPECT_EQ(output, c.message) << label;
  }
}

}  // namespace
