/*
 * Checks how WAV files are read: which headers are refused and with what printed line, how bytes
 * become samples, and how sizes that disagree with the file are settled. The header and payload
 * tests build an image in memory, change a field or two, and pass its bytes through ReadImage,
 * which writes a temporary file, reads it with ReadWav and collects everything the call gave.
 * Cases that need a real path, such as a missing file, a sparse file or a named pipe, call the
 * reader directly. Since messages go to standard output, each check of a message depends on
 * capturing the output around the call.
 */
#include "wav_io/wav_reader.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <string>
#include <vector>

#include "support/io_driver_helpers.h"
#include "support/test_signals.h"

namespace {

using io_driver_helpers::Chunk;
using io_driver_helpers::Samples16;
using io_driver_helpers::WavImage;

// What one ReadWav call gave. When ok is false, samples is empty and the numbers are either the -1
// they started with or whatever the reader stored before it refused.
struct ReadResult {
  bool ok;
  std::vector<double> samples;
  int fs;
  int bits;
  int input_length;
  std::string output;  // what ReadWav printed
};

// Writes the bytes to a temporary file and reads them back through ReadWav. A null return means
// refusal; otherwise the array belongs to the caller, so its samples are copied into the result
// and it is released with delete[].
ReadResult ReadImage(const std::string& bytes) {
  const std::string path = test_signals::TempPath("reader.wav");
  test_signals::WriteFile(path, bytes);
  ReadResult r{false, {}, -1, -1, -1, ""};
  // gtest allows one capture of standard output at a time, so each capture must be ended by
  // GetCapturedStdout before the next begins.
  testing::internal::CaptureStdout();
  double* x = ReadWav(path.c_str(), &r.fs, &r.bits, &r.input_length);
  r.output = testing::internal::GetCapturedStdout();
  std::remove(path.c_str());
  if (x != nullptr) {
    r.ok = true;
    r.samples.assign(x, x + r.input_length);
    delete[] x;
  }
  return r;
}

// 2^31 is beyond int, so the power has to be built in double. INT_MIN is the edge among the
// exponents: its negation does not fit an int, and 2^-2147483648 lies far below the smallest
// double, hence 0. The comparison allows a few units in the last place, which 0.01 needs as it has
// no exact binary form.
TEST(IntegerPower, MatchesRepeatedMultiplication) {
  struct Case {
    double base;
    int exponent;
    double expected;
  };
  const Case cases[] = {{2.0, 0, 1.0},        {2.0, 1, 2.0},           {2.0, 15, 32768.0},
                        {2.0, 23, 8388608.0}, {2.0, 31, 2147483648.0}, {3.0, 5, 243.0},
                        {2.0, -3, 0.125},     {10.0, -2, 0.01},        {-2.0, 3, -8.0},
                        {2.0, INT_MIN, 0.0}};
  for (const Case& c : cases)
    EXPECT_DOUBLE_EQ(IntegerPower(c.base, c.exponent), c.expected) << c.base << "^" << c.exponent;
}

// 32000 zero bytes at two bytes a sample make 16000 samples. An accepted file prints nothing.
TEST(ReadWav, CanonicalFileGivesItsProperties) {
  WavImage w;
  w.payload = std::string(32000, '\0');
  const ReadResult r = ReadImage(io_driver_helpers::Bytes(w));
  ASSERT_TRUE(r.ok) << r.output;
  EXPECT_EQ(r.fs, 16000);
  EXPECT_EQ(r.bits, 16);
  EXPECT_EQ(r.input_length, 16000);
  EXPECT_EQ(r.output, "");
}

// The source folder is a string literal joined to the path at compile time, so the test does not
// depend on the working directory. The length is that of this very recording and must change along
// with the file.
TEST(ReadWav, ReadsTheBundledExample) {
  int fs, bits, length;
  double* x = ReadWav(TRIVOX_SOURCE_DIR "/examples/speech.wav", &fs, &bits, &length);
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(fs, 16000);
  EXPECT_EQ(bits, 16);
  EXPECT_EQ(length, 46536);
  double peak = 0.0;
  for (int i = 0; i < length; ++i) peak = std::fmax(peak, std::fabs(x[i]));
  EXPECT_GT(peak, 0.1);  // speech, not silence
  delete[] x;
}

TEST(ReadWav, MissingFileIsNotFound) {
  int fs, bits, length;
  testing::internal::CaptureStdout();
  // The temporary string from TempPath lives until the end of the full expression, so the pointer
  // from c_str stays valid throughout the call.
  double* x = ReadWav(test_signals::TempPath("does_not_exist.wav").c_str(), &fs, &bits, &length);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "File not found.\n");
  EXPECT_EQ(x, nullptr);
}

// Each rejection prints exactly one message line and yields null.
TEST(ReadWav, RejectsBadHeadersWithTheirMessage) {
  struct Case {
    const char* name;
    void (*change)(WavImage&);
    const char* message;
  };
  // The lambdas capture nothing, so they convert to the plain function pointers in Case. The rates
  // of 2^31 and above fit the unsigned 32-bit header field but not the int in which ReadWav
  // returns the rate.
  const Case cases[] = {
      {"riff tag", [](WavImage& w) { w.riff_tag = "RIFX"; }, "RIFF error.\n"},
      {"form type", [](WavImage& w) { w.form_tag = "AVI "; }, "WAVE error.\n"},
      {"chunk before fmt", [](WavImage& w) { w.before_fmt = Chunk("JUNK", "ab"); }, "fmt error.\n"},
      {"fmt size 18", [](WavImage& w) { w.fmt_size = 18; }, "fmt (2) error.\n"},
      {"extensible fmt size 40", [](WavImage& w) { w.fmt_size = 40; }, "fmt (2) error.\n"},
      {"float format", [](WavImage& w) { w.format_tag = 3; }, "Format ID error.\n"},
      {"two channels", [](WavImage& w) { w.channels = 2; },
       "This function cannot support stereo file\n"},
      {"no channel", [](WavImage& w) { w.channels = 0; },
       "This function cannot support stereo file\n"},
      {"rate 0", [](WavImage& w) { w.fs = 0; }, "Sampling rate error.\n"},
      {"rate 2^31", [](WavImage& w) { w.fs = 0x80000000u; }, "Sampling rate error.\n"},
      {"rate 2^32-1", [](WavImage& w) { w.fs = 0xFFFFFFFFu; }, "Sampling rate error.\n"},
      {"0 bits", [](WavImage& w) { w.bits_field = 0; },
       "Bits per sample error (8, 16, 24 or 32 only).\n"},
      {"4 bits", [](WavImage& w) { w.bits_field = 4; },
       "Bits per sample error (8, 16, 24 or 32 only).\n"},
      {"12 bits", [](WavImage& w) { w.bits_field = 12; },
       "Bits per sample error (8, 16, 24 or 32 only).\n"},
      {"40 bits", [](WavImage& w) { w.bits_field = 40; },
       "Bits per sample error (8, 16, 24 or 32 only).\n"},
      {"no data tag", [](WavImage& w) { w.has_data_header = false; }, "data error.\n"},
      {"data tag without size",
       [](WavImage& w) {
         // Without the regular data header, the image ends in two stray bytes, the tag and a
         // single byte of its four-byte size. The payload must be cleared, or its bytes would
         // complete the size.
         w.has_data_header = false;
         w.before_data = "xxdata\x01";
         w.payload.clear();
       },
       "data error.\n"},
      {"empty data chunk", [](WavImage& w) { w.payload.clear(); },
       "data error (no complete sample).\n"},
      {"half a sample", [](WavImage& w) { w.payload = "\x01"; },
       "data error (no complete sample).\n"},
      {"declared but absent",
       [](WavImage& w) {
         // The header promises 1000 bytes and none follow: what counts is what the file holds, not
         // what it claims.
         w.payload.clear();
         w.data_size = 1000;
       },
       "data error (no complete sample).\n"},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh image that would be accepted with its four samples, so changes
    // do not carry over and the refusal comes from this case's change.
    WavImage w;
    w.payload = Samples16({1, 2, 3, 4});
    c.change(w);
    const ReadResult r = ReadImage(io_driver_helpers::Bytes(w));
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_EQ(r.output, c.message) << c.name;
  }
}

// Cuts a good file short at different points. The message shows how far the reader came: it names
// the first field that is no longer complete.
TEST(ReadWav, RejectsTruncatedHeaders) {
  WavImage w;
  w.payload = Samples16({1});
  const std::string full = io_driver_helpers::Bytes(w);
  struct Case {
    size_t kept_bytes;
    const char* message;
  };
  // The cuts follow the 44-byte header: 6 falls in the RIFF size, before the WAVE tag at 8; 14 in
  // the fmt tag; 18 in its size; 21 in the format tag; 23 in the channel count; 26 in the rate; 33
  // before the bit depth at 34; 36 just before the data tag; and 42 inside the data size.
  const Case cases[] = {
      {0, "RIFF error.\n"},           {6, "WAVE error.\n"},
      {14, "fmt error.\n"},           {18, "fmt (2) error.\n"},
      {21, "Format ID error.\n"},     {23, "This function cannot support stereo file\n"},
      {26, "Sampling rate error.\n"}, {33, "Bits per sample error (8, 16, 24 or 32 only).\n"},
      {36, "data error.\n"},          {42, "data error.\n"}};
  for (const Case& c : cases) {
    const ReadResult r = ReadImage(full.substr(0, c.kept_bytes));
    EXPECT_FALSE(r.ok) << c.kept_bytes;
    EXPECT_EQ(r.output, c.message) << c.kept_bytes;
  }
}

// 8-bit samples are unsigned around 128, so 0x00 is -1 and 0x80 is 0. The wider ones are signed
// and little-endian, divided by 2^15, 2^23 or 2^31, so -1 is reached but +1 is not.
TEST(ReadWav, DecodesEverySampleWidth) {
  struct Case {
    int bits;
    std::string bytes;
    std::vector<double> expected;
  };
  const double two23 = 8388608.0;
  const double two31 = 2147483648.0;
  // The byte strings carry explicit lengths because a literal would otherwise end at its first
  // zero byte. The last 24-bit sample, bytes 56 34 92, is 0x923456; with its sign bit set it
  // stands for 0x923456 - 2^24, which equals 0x123456 - 2^23.
  const Case cases[] = {
      {8, std::string("\x00\x80\xFF\x7F\x81", 5), {-1.0, 0.0, 127.0 / 128, -1.0 / 128, 1.0 / 128}},
      {16,
       std::string("\x00\x80\xFF\x7F\xFF\xFF\x00\x00\x01\x00\x34\x12", 12),
       {-1.0, 32767.0 / 32768, -1.0 / 32768, 0.0, 1.0 / 32768, 0x1234 / 32768.0}},
      {24,
       std::string("\x00\x00\x80\xFF\xFF\x7F\xFF\xFF\xFF\x01\x00\x00\x56\x34\x92", 15),
       {-1.0, (two23 - 1) / two23, -1.0 / two23, 1.0 / two23, (0x123456 - two23) / two23}},
      {32,
       std::string("\x00\x00\x00\x80\xFF\xFF\xFF\x7F\xFF\xFF\xFF\xFF\x01\x00\x00\x00", 16),
       {-1.0, (two31 - 1) / two31, -1.0 / two31, 1.0 / two31}},
  };
  for (const Case& c : cases) {
    WavImage w;
    w.bits_field = c.bits;
    w.payload = c.bytes;
    const ReadResult r = ReadImage(io_driver_helpers::Bytes(w));
    ASSERT_TRUE(r.ok) << c.bits << ": " << r.output;
    EXPECT_EQ(r.bits, c.bits);
    ASSERT_EQ(r.samples.size(), c.expected.size()) << c.bits;
    // Exact equality is right here: dividing these integers by a power of two loses nothing in a
    // double.
    for (size_t i = 0; i < c.expected.size(); ++i)
      EXPECT_EQ(r.samples[i], c.expected[i]) << c.bits << " bits, sample " << i;
  }
}

// 0x0110 is 272 as a whole, yet the file is read as 16 bits, from the low byte 0x10.
TEST(ReadWav, OnlyTheLowByteOfTheBitsFieldCounts) {
  WavImage w;
  w.bits_field = 0x0110;
  w.payload = Samples16({-32768});
  const ReadResult r = ReadImage(io_driver_helpers::Bytes(w));
  ASSERT_TRUE(r.ok) << r.output;
  EXPECT_EQ(r.bits, 16);
  EXPECT_EQ(r.samples, std::vector<double>({-1.0}));
}

TEST(ReadWav, ReadsOnlyCompleteSamples) {
  struct Case {
    const char* name;
    int bits;
    std::string payload;
    int64_t declared_size;  // -1: the payload's length
    std::vector<double> expected;
  };
  // A partial sample at the end is dropped: five bytes give two 16-bit samples or one 24-bit
  // sample. The shorter of declared size and bytes present decides: a declared 100 with three
  // bytes there gives one sample, and a declared 4 with six bytes there gives two.
  const Case cases[] = {
      {"odd 16-bit data size", 16, Samples16({16384, -16384}) + "\x7F", -1, {0.5, -0.5}},
      {"24-bit size not a multiple of 3", 24, std::string("\x00\x00\x40\x00\x00", 5), -1, {0.5}},
      {"size beyond the file", 16, Samples16({16384, 8192, -8192}), 0xFFFFFFFF, {0.5, 0.25, -0.25}},
      {"size beyond the file, odd tail", 16, Samples16({16384}) + "\x01", 100, {0.5}},
      {"size shorter than the file", 16, Samples16({16384, 8192, -8192}), 4, {0.5, 0.25}},
  };
  for (const Case& c : cases) {
    WavImage w;
    w.bits_field = c.bits;
    w.payload = c.payload;
    w.data_size = c.declared_size;
    const ReadResult r = ReadImage(io_driver_helpers::Bytes(w));
    ASSERT_TRUE(r.ok) << c.name << ": " << r.output;
    EXPECT_EQ(r.input_length, static_cast<int>(c.expected.size())) << c.name;
    EXPECT_EQ(r.samples, c.expected) << c.name;
  }
}

// Chunks between fmt and data are passed over by their headers; the bytes
// "data" inside another chunk's payload are not a data tag.
TEST(ReadWav, FindsTheDataChunkAfterOtherChunks) {
  struct Case {
    const char* name;
    std::string before_data;
  };
  // In the LIST case the letters data are followed by two exclamation marks and two zeros, which a
  // plain search for the tag would take as a chunk size. The three stray bytes shift the real tag
  // to an odd offset. The JUNK size reaches far past the end of the file, and the data chunk right
  // behind its header must still be found.
  const Case cases[] = {
      {"LIST whose text says metadata",
       Chunk("LIST", std::string("INFOICMT\x0C\x00\x00\x00metadata!!\x00\x00", 24))},
      {"odd payload with pad byte", Chunk("note", "metadata\x05\x00\x00\x00xyz")},
      {"fact then LIST", Chunk("fact", "\x04\x00\x00\x00") + Chunk("LIST", "data")},
      {"stray bytes the scan passes over", "xyz"},
      {"chunk size past the end", "JUNK\xFF\xFF\xFF\x7F"},
  };
  for (const Case& c : cases) {
    WavImage w;
    w.before_data = c.before_data;
    w.payload = Samples16({16384, -8192, 1});
    const ReadResult r = ReadImage(io_driver_helpers::Bytes(w));
    ASSERT_TRUE(r.ok) << c.name << ": " << r.output;
    EXPECT_EQ(r.samples, std::vector<double>({0.5, -0.25, 1.0 / 32768})) << c.name;
  }
}

// A 32-bit data size with 8-bit samples can claim more samples than an int
// holds; a sparse file makes that real without writing gigabytes.
TEST(ReadWav, RefusesMoreSamplesThanAnIntHolds) {
  WavImage w;
  w.bits_field = 8;
  // The largest size the field can hold, so that the length of the file, not the header, limits
  // the number of samples.
  w.data_size = 0xFFFFFFFF;
  const std::string path = test_signals::TempPath("long8.wav");
  test_signals::WriteFile(path, io_driver_helpers::Bytes(w));
  // 2^31 bytes after the 44 of the header, one sample more than INT32_MAX. The cast comes before
  // the addition because the sum would overflow an int.
  const off_t size = 44 + static_cast<off_t>(INT32_MAX) + 1;
  ASSERT_EQ(truncate(path.c_str(), size), 0);
  int fs, bits, length;
  testing::internal::CaptureStdout();
  double* x = ReadWav(path.c_str(), &fs, &bits, &length);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "File too long.\n");
  EXPECT_EQ(x, nullptr);

  // One sample fewer fits.
  ASSERT_EQ(truncate(path.c_str(), size - 1), 0);
  testing::internal::CaptureStdout();
  // Only the header steps run here, since a full read would need 2^31 - 1 doubles, about 16 GiB.
  // Their order matters: ReadWavFormat gets the stream where CheckWavHeader left it.
  FILE* file = std::fopen(path.c_str(), "rb");
  ASSERT_NE(file, nullptr);
  EXPECT_TRUE(CheckWavHeader(file));
  EXPECT_TRUE(ReadWavFormat(file, &fs, &bits, &length));
  std::fclose(file);
  // Ends the capture; the text itself is not needed.
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(length, INT32_MAX);
  std::remove(path.c_str());
}

TEST(ReadWav, RefusesAStreamWithoutASize) {
  WavImage w;
  w.payload = Samples16({1, 2});
  const std::string path = test_signals::TempPath("fifo.wav");
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  // Opening a pipe for writing blocks until a reader opens it, so the writer has to be a process
  // of its own.
  const pid_t writer = fork();
  if (writer == 0) {
    FILE* out = std::fopen(path.c_str(), "wb");
    const std::string bytes = io_driver_helpers::Bytes(w);
    std::fwrite(bytes.data(), 1, bytes.size(), out);
    std::fclose(out);
    // _exit leaves the child without running the exit handlers or flushing the stdio buffers it
    // inherited from the test process. The fclose above has already flushed the pipe's own data.
    _exit(0);
  }
  int fs, bits, length;
  testing::internal::CaptureStdout();
  double* x = ReadWav(path.c_str(), &fs, &bits, &length);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "File size cannot be determined.\n");
  EXPECT_EQ(x, nullptr);
  // The reader refuses a pipe without reading it, so the writer may be left
  // waiting for a reader.
  kill(writer, SIGKILL);
  // Collects the ended child, which would otherwise remain as a zombie until the test program
  // exits.
  waitpid(writer, nullptr, 0);
  std::remove(path.c_str());
}

}  // namespace
