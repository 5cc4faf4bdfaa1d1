/*
 * Checks the 16-bit mono WAV writer down to its bytes: header fields, the conversion from double
 * to integer, the refusal of lengths the size fields cannot hold, and a failing device.
 * WriteToTempFile writes a signal with WriteWav and returns the file's bytes, which are compared
 * with bytes built by hand. The last test uses such a whole write as the reference for
 * WriteWavHeader followed by runs of WriteWavSamples, where the caller closes the stream itself.
 */
#include "wav_io/wav_writer.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "support/io_driver_helpers.h"
#include "support/test_signals.h"
#include "wav_io/wav_reader.h"

namespace {

struct WriteResult {
  bool ok;
  std::string bytes;   // the file written
  std::string output;  // what WriteWav printed
};

// The bytes are read back without an fclose here, so the helper relies on WriteWav having put
// everything into the file by the time it returns. If the file cannot be opened, ok stays false
// and the rest empty.
WriteResult WriteToTempFile(const std::vector<double>& y, int fs) {
  const std::string path = test_signals::TempPath("writer.wav");
  FILE* file = std::fopen(path.c_str(), "wb");
  WriteResult r{false, "", ""};
  if (file == nullptr) return r;
  testing::internal::CaptureStdout();
  r.ok = WriteWav(y.data(), static_cast<int>(y.size()), fs, file);
  r.output = testing::internal::GetCapturedStdout();
  r.bytes = test_signals::ReadFile(path);
  std::remove(path.c_str());
  return r;
}

TEST(WriteWav, EmptySignalIsTheBareHeader) {
  const WriteResult r = WriteToTempFile({}, 16000);
  ASSERT_TRUE(r.ok) << r.output;
  // The RIFF size is 0x24 = 36, the 44 header bytes less the first 8. The rate 0x3E80 is 16000 and
  // the byte rate 0x7D00 is 32000, two bytes a sample. The explicit length keeps the zeros inside
  // the literal.
  const std::string expected(
      "RIFF\x24\x00\x00\x00WAVEfmt \x10\x00\x00\x00\x01\x00\x01\x00"
      "\x80\x3E\x00\x00\x00\x7D\x00\x00\x02\x00\x10\x00"
      "data\x00\x00\x00\x00",
      44);
  EXPECT_EQ(r.bytes, expected);
  EXPECT_EQ(r.output, "");
}

TEST(WriteWav, WritesSizesAndSamples) {
  const WriteResult r = WriteToTempFile({0.5, -0.5, 2.0, -2.0, 0.0}, 44100);
  ASSERT_TRUE(r.ok) << r.output;
  std::string expected = "RIFF";
  test_signals::AppendLittleEndian(expected, 36 + 10, 4);
  expected += std::string("WAVEfmt \x10\x00\x00\x00\x01\x00\x01\x00", 16);
  test_signals::AppendLittleEndian(expected, 44100, 4);
  test_signals::AppendLittleEndian(expected, 88200, 4);
  expected += std::string("\x02\x00\x10\x00", 4) + "data";
  test_signals::AppendLittleEndian(expected, 10, 4);
  // 0.5 * 32767 is 16383.5, cut to 16383. The values of 2.0 and -2.0 clip to the ends of the
  // 16-bit range, which are not symmetric.
  expected += io_driver_helpers::Samples16({16383, -16383, 32767, -32768, 0});
  EXPECT_EQ(r.bytes, expected);
}

TEST(SampleTo16Bits, TruncatesScalesAndClips) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double value;
    int expected;
  };
  // Values are scaled by 32767 and cut toward zero, and only then does the range apply: -1.00002
  // scales to about -32767.66 and gives -32767, while -1.5 clips to -32768. On the positive side
  // 1.00002 already meets the limit of 32767.
  const Case cases[] = {
      {1.0, 32767},     {-1.0, -32767},     {0.99999, 32766},         {-1.5, -32768},
      {0.5, 16383},     {-0.5, -16383},     {1.0 / 32767 * 0.999, 0}, {-1.0 / 32767 * 1.999, -1},
      {1.00002, 32767}, {-1.00002, -32767}, {-1.0000305, -32767},     {-32769.5 / 32767, -32768},
      {1e300, 32767},   {-1e300, -32768},   {70000.0, 32767},         {-70000.0, -32768},
      {inf, 32767},     {-inf, -32768},     {std::nan(""), 0},        {-0.0, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(SampleTo16Bits(c.value), c.expected) << c.value;
}

// Converting a NaN or an out-of-range double to an integer is undefined in C++, so these values
// must be settled before the cast. The samples start after the 44 header bytes.
TEST(WriteWav, NanAndHugeSamplesReachTheFileAsDefinedValues) {
  const WriteResult r = WriteToTempFile({std::nan(""), 1e20, -1e20}, 8000);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.bytes.substr(44), io_driver_helpers::Samples16({0, 32767, -32768}));
}

// Reading back gives the written integers over 32768.
TEST(WriteWav, ReadsBackThroughTheReader) {
  std::vector<double> y = test_signals::MakeWhiteNoise(1000, 0.4, 7);
  y.push_back(1.0);
  y.push_back(-1.0);
  const std::string path = test_signals::TempPath("roundtrip.wav");
  FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  ASSERT_TRUE(WriteWav(y.data(), static_cast<int>(y.size()), 22050, file));
  int fs, bits, length;
  double* x = ReadWav(path.c_str(), &fs, &bits, &length);
  std::remove(path.c_str());
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(fs, 22050);
  EXPECT_EQ(bits, 16);
  ASSERT_EQ(length, static_cast<int>(y.size()));
  // Writer and reader use different scales, 32767 and 32768, so a written 1.0 comes back as
  // 32767/32768 and not as 1.0.
  for (int i = 0; i < length; ++i) EXPECT_EQ(x[i], SampleTo16Bits(y[i]) / 32768.0) << i;
  delete[] x;
}

TEST(WriteWav, ReportsAFullDevice) {
  // On Linux this device opens normally and fails each write for lack of space. The 244 bytes can
  // fit a stdio buffer, so the error may show only when the buffer is flushed.
  FILE* file = std::fopen("/dev/full", "wb");
  ASSERT_NE(file, nullptr);
  const std::vector<double> y(100, 0.25);
  testing::internal::CaptureStdout();
  const bool ok = WriteWav(y.data(), static_cast<int>(y.size()), 16000, file);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "File cannot be written.\n");
  EXPECT_FALSE(ok);
}

// 36 + 2 * y_length must fit the 32-bit RIFF size; the refusal comes before
// any sample is read, so a one-sample array stands in for the long signal.
TEST(WriteWav, RefusesSizesBeyond32Bits) {
  const double y[1] = {0.0};
  // The second length is the smallest that is refused: 36 + 2 * 2147483630 is 2^32, one more than
  // the field holds.
  for (int y_length : {INT32_MAX, 2147483630}) {
    const std::string path = test_signals::TempPath("toolong.wav");
    FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    testing::internal::CaptureStdout();
    const bool ok = WriteWav(y, y_length, 16000, file);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "File too long to write.\n") << y_length;
    EXPECT_FALSE(ok) << y_length;
    EXPECT_EQ(test_signals::ReadFile(path), "") << y_length;
    std::remove(path.c_str());
  }
}

// The header and runs of samples written one after another give WriteWav's
// bytes, whatever the runs (across the writer's internal blocks too); a
// length the size fields cannot hold writes nothing.
TEST(WriteWavInSteps, RunsGiveTheWholeWritesBytes) {
  std::vector<double> y(20000);
  // The factor 1.1 takes some samples beyond full scale, so clipping is covered as well as the NaN
  // set below.
  for (size_t i = 0; i < y.size(); ++i) y[i] = std::sin(0.001 * static_cast<double>(i * i)) * 1.1;
  y[7] = std::nan("");
  const WriteResult whole = WriteToTempFile(y, 22050);
  ASSERT_TRUE(whole.ok) << whole.output;
  // Each split adds up to 20000. The third puts run ends at 8191, 8193 and 16383, close to
  // multiples of 8192, the fourth exactly on them, and the last includes empty runs.
  const std::vector<std::vector<int>> splits = {
      {20000}, {1, 19999}, {8191, 2, 8190, 3617}, {8192, 8192, 3616}, {0, 12000, 0, 8000}};
  for (const std::vector<int>& runs : splits) {
    const std::string path = test_signals::TempPath("writer_steps.wav");
    FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    testing::internal::CaptureStdout();
    bool ok = WriteWavHeader(static_cast<int>(y.size()), 22050, file);
    int done = 0;
    for (int run : runs) {
      // The write stands to the left of &&, so later runs are still written after one has failed.
      ok = WriteWavSamples(y.data() + done, run, file) && ok;
      done += run;
    }
    EXPECT_EQ(std::fclose(file), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(ok) << runs.size() << " runs";
    EXPECT_TRUE(test_signals::ReadFile(path) == whole.bytes) << runs.size() << " runs";
    std::remove(path.c_str());
  }
  const std::string path = test_signals::TempPath("writer_steps_long.wav");
  FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  EXPECT_FALSE(WriteWavHeader(INT32_MAX, 16000, file));
  std::fclose(file);
  EXPECT_EQ(test_signals::ReadFile(path), "");
  std::remove(path.c_str());
}

}  // namespace
