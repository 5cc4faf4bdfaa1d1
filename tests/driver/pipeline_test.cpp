#include "driver/pipeline.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(ArgumentCount, AcceptsOneToFiveArguments) {
  struct Case {
    int argument_count;
    bool valid;
  };
  const Case cases[] = {{0, false}, {1, false}, {2, true}, {3, true},
                        {4, true},  {5, true},  {6, true}, {7, false}};
  for (const Case& c : cases)
    EXPECT_EQ(ArgumentCountIsValid(c.argument_count), c.valid) << c.argument_count;
}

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
    std::vector<std::string> words = c.words;
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    EXPECT_EQ(UsesAperiodicityRoad(static_cast<int>(words.size()), argv.data()), c.aperiodicity)
        << words.size() << " words, last '" << words.back() << "'";
  }
}

TEST(SamplingRate, SupportsFourToOneHundredNinetyTwoKilohertz) {
  struct Case {
    int fs;
    bool supported;
  };
  const Case cases[] = {{1, false},    {3999, false},  {4000, true},    {8000, true},
                        {44100, true}, {192000, true}, {192001, false}, {INT_MAX, false}};
  for (const Case& c : cases) EXPECT_EQ(SamplingRateIsSupported(c.fs), c.supported) << c.fs;
}

TEST(RunSizes, FrameCountAndOutputLength) {
  struct Case {
    int input_length;
    int fs;
    int64_t frame_count;
    int64_t y_length;
  };
  const Case cases[] = {
      {1, 16000, 1, 1},
      {79, 16000, 1, 1},
      {80, 16000, 2, 81},
      {16000, 16000, 201, 16001},
      // 1.005 s / 0.005 is 200.99999999999997 in doubles: not 202 frames.
      {16080, 16000, 201, 16001},
      // 201 * 5.0 / 1000.0 * 16000 is 16079.999999999998: the output is 16080 samples.
      {16081, 16000, 202, 16080},
      {44100, 44100, 201, 44101},
      {4000, 4000, 201, 4001},
      {11025, 11025, 201, 11026},
      // An hour at 48 kHz, and the longest input an int holds at the lowest rate.
      {172800000, 48000, 720001, 172800001},
      {INT32_MAX, 4000, 107374183, 2147483641},
  };
  for (const Case& c : cases) {
    const int64_t frames = FrameCount(c.input_length, c.fs);
    EXPECT_EQ(frames, c.frame_count) << c.input_length << " at " << c.fs;
    EXPECT_EQ(OutputLength(frames, c.fs), c.y_length) << c.input_length << " at " << c.fs;
  }
}

TEST(RunSizes, OutputLengthBeyondAnIntIsNotWrapped) {
  EXPECT_EQ(OutputLength(1000000001, 48000), 240000000001LL);
  EXPECT_EQ(OutputLength(INT32_MAX, 192000), 2061584300161LL);
}

TEST(Timing, StageLineFormat) {
  testing::internal::CaptureStdout();
  PrintStageTime("TUNO", 1000, 1012);
  PrintStageTime("FENDRA_AP", 5, 5);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "TUNO: 12 [msec]\nFENDRA_AP: 0 [msec]\n");
}

// Readings are in milliseconds: a 30 ms sleep advances the clock by at least 30,
// and by far less than the same sleep counted in microseconds.
TEST(Timing, ClockCountsMilliseconds) {
  const int64_t start = MillisecondClock();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  const int64_t elapsed = MillisecondClock() - start;
  EXPECT_GE(elapsed, 30);
  EXPECT_LT(elapsed, 30000);
}

}  // namespace
