// Runs the built program as a user would and checks its console output line
// by line, its exit status and the file it writes.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/io_driver_helpers.h"
#include "support/test_signals.h"

namespace {

using test_signals::RunTrivox;

// A last piece without a newline gets a visible mark, so a missing final newline fails a
// comparison. "a\n\nb" gives "a", "" and "b<no newline>"; empty output gives no lines.
std::vector<std::string> Lines(const std::string& output) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(output.substr(start, end - start));
  if (start < output.size()) lines.push_back(output.substr(start) + "<no newline>");
  return lines;
}

// "LABEL: N [msec]" with a whole number N.
bool IsTimingLine(const std::string& line, const std::string& label) {
  const std::string head = label + ": ";
  const std::string tail = " [msec]";
  // The length test asks for at least one character between head and tail, and keeps the
  // subtraction below from wrapping. "TUNO: [msec]" has 12 characters against 6 + 7 = 13: head and
  // tail would have to share the one blank.
  if (line.size() <= head.size() + tail.size() || line.compare(0, head.size(), head) != 0 ||
      line.compare(line.size() - tail.size(), tail.size(), tail) != 0)
    return false;
  const std::string number = line.substr(head.size(), line.size() - head.size() - tail.size());
  // Digits alone pass, so a sign, a decimal point or a further blank makes the line fail.
  return number.find_first_not_of("0123456789") == std::string::npos;
}

// The output's lines with the number of every stage timing line (whose format
// is checked here) replaced by N, so whole runs compare line by line.
std::vector<std::string> LinesWithoutTimings(const std::string& output) {
  const char* labels[] = {"TUNO", "Brelko", "Vantel", "OSMIRA", "FENDRA_AP", "VOKRA"};
  std::vector<std::string> kept;
  for (const std::string& line : Lines(output)) {
    std::string normalised = line;
    for (const char* label : labels) {
      // The colon belongs to the match, so a line that merely starts with the same letters as a
      // label stays as it is.
      if (line.rfind(std::string(label) + ":", 0) != 0) continue;
      // A badly formed timing line is reported here and then normalised all the same, so that the
      // comparison of the whole run does not report it a second time.
      EXPECT_TRUE(IsTimingLine(line, label)) << "timing line format: " << line;
      normalised = std::string(label) + ": N [msec]";
    }
    kept.push_back(normalised);
  }
  return kept;
}

// Checks the helper itself, since the comparisons of whole runs rely on it to catch a wrong
// format.
TEST(CommandLine, TimingLinePattern) {
  EXPECT_TRUE(IsTimingLine("TUNO: 0 [msec]", "TUNO"));
  EXPECT_TRUE(IsTimingLine("FENDRA_AP: 1234 [msec]", "FENDRA_AP"));
  EXPECT_FALSE(IsTimingLine("TUNO: [msec]", "TUNO"));
  EXPECT_FALSE(IsTimingLine("TUNO: 1.5 [msec]", "TUNO"));
  EXPECT_FALSE(IsTimingLine("TUNO: 12 [ms]", "TUNO"));
  EXPECT_FALSE(IsTimingLine("TUNO:12 [msec]", "TUNO"));
}

bool Exists(const std::string& path) {
  struct stat s;
  // Any failure of stat counts as absent, including a folder on the way that does not exist.
  return stat(path.c_str(), &s) == 0;
}

// Reads a little-endian field, as WAV headers store them, from the highest byte down: 80 3E 00 00
// becomes 0x3E80 = 16000. The caller must make sure that offset + 4 bytes are there.
uint32_t Field32(const std::string& bytes, size_t offset) {
  uint32_t v = 0;
  // The cast to uint8_t matters: a plain char of 0x80 or more may be negative, and its sign bits
  // would then fill the upper part of v.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(bytes[offset + i]);
  return v;
}

// Owns two paths built from the name and removes both files at the end of the scope. Two live
// objects with the same name would share their files.
struct Files {
  std::string input;
  std::string output;
  Files(const std::string& name, const std::string& wav_bytes)
      : input(test_signals::TempPath(name + "_in.wav")),
        output(test_signals::TempPath(name + "_out.wav")) {
    test_signals::WriteFile(input, wav_bytes);
    // An output left by an earlier, interrupted run would make the checks for existence and size
    // meaningless, so it goes first.
    std::remove(output.c_str());
  }
  ~Files() {
    std::remove(input.c_str());
    std::remove(output.c_str());
  }
};

// The bit depth is left to the default of MakeWavBytes; the tests that use this input expect the
// program to report 16 Bit.
std::string VowelFile(int fs, double seconds) {
  return test_signals::MakeWavBytes(test_signals::MakeHarmonicVowel(fs, seconds, 120.0, 160.0), fs);
}

// The road changes one line of the console output, the last one of the analysis.
enum class Road { kExcitation, kAperiodicity };

// The length is that of the input, not of the output. The seconds come as text, so the rounding to
// six decimals is compared as printed and not computed a second time here.
std::vector<std::string> ExpectedSuccessLines(int fs, int bits, int length, const char* seconds,
                                              Road road = Road::kExcitation) {
  return {"File information",
          "Sampling : " + std::to_string(fs) + " Hz " + std::to_string(bits) + " Bit",
          "Length " + std::to_string(length) + " [sample]",
          std::string("Length ") + seconds + " [sec]",
          "",
          "Analysis",
          "TUNO: N [msec]",
          "Brelko: N [msec]",
          "Vantel: N [msec]",
          road == Road::kExcitation ? "OSMIRA: N [msec]" : "FENDRA_AP: N [msec]",
          "",
          "Synthesis",
          "VOKRA: N [msec]",
          "complete."};
}

TEST(CommandLine, CanonicalFileRunsToCompletion) {
  Files files("canonical", VowelFile(16000, 1.0));
  const auto run = RunTrivox({files.input, files.output});
  EXPECT_EQ(run.exit_status, 0) << run.output;
  // Compared as a whole, so a line too many, a line missing or two stages in the wrong order all
  // fail.
  EXPECT_EQ(LinesWithoutTimings(run.output), ExpectedSuccessLines(16000, 16, 16000, "1.000000"));
  // 1 s at 16 kHz: 201 frames, 16001 output samples.
  const std::string out = test_signals::ReadFile(files.output);
  // 44 bytes of header and 2 per sample. Frames lie 5 ms apart, 80 samples here: 16000 / 80 = 200
  // steps give 201 frames and 200 * 80 + 1 = 16001 samples.
  ASSERT_EQ(out.size(), 44u + 2 * 16001u);
  EXPECT_EQ(out.substr(0, 4), "RIFF");
  // The RIFF size leaves out the first 8 bytes of the file, hence 36 and not 44. Offset 24 holds
  // the sampling rate and offset 40 the size of the sample data.
  EXPECT_EQ(Field32(out, 4), 36u + 2 * 16001u);
  EXPECT_EQ(Field32(out, 24), 16000u);
  EXPECT_EQ(Field32(out, 40), 2 * 16001u);
}

TEST(CommandLine, FileInformationAndOutputLength) {
  struct Case {
    const char* name;
    int fs;
    int bits;
    int samples;
    const char* seconds;
    int y_length;
  };
  // The output spans the whole 5 ms steps of the input plus one sample: 2205 samples at 22050 Hz
  // are 20 steps, so 2206. The 16080 samples are pinned at 200 steps (16001), although 16080 / 80
  // is 201; arithmetic in whole numbers would give 16081 and fail here.
  const Case cases[] = {
      {"one sample", 8000, 16, 1, "0.000125", 1},
      {"16080 samples", 16000, 16, 16080, "1.005000", 16001},
      {"8-bit", 8000, 8, 800, "0.100000", 801},
      {"24-bit", 22050, 24, 2205, "0.100000", 2206},
      {"32-bit", 44100, 32, 4410, "0.100000", 4411},
      {"lowest rate", 4000, 16, 400, "0.100000", 401},
      {"highest rate", 192000, 16, 19200, "0.100000", 19201},
  };
  for (const Case& c : cases) {
    const std::vector<double> x = test_signals::MakeWhiteNoise(c.samples, 0.1);
    // The expected lines are built from c.samples, so the generated signal must have exactly that
    // length.
    ASSERT_EQ(static_cast<int>(x.size()), c.samples) << c.name;
    Files files("info", test_signals::MakeWavBytes(x, c.fs, c.bits));
    const auto run = RunTrivox({files.input, files.output});
    EXPECT_EQ(run.exit_status, 0) << c.name << "\n" << run.output;
    EXPECT_EQ(LinesWithoutTimings(run.output),
              ExpectedSuccessLines(c.fs, c.bits, c.samples, c.seconds))
        << c.name;
    // Two bytes per sample for every case: the output is 16-bit whatever the depth of the input.
    EXPECT_EQ(test_signals::ReadFile(files.output).size(), 44u + 2 * c.y_length) << c.name;
  }
}

// Every valid argument vector runs to completion, on either road.
TEST(CommandLine, OptionalArgumentsAndRoads) {
  struct Case {
    std::vector<std::string> extra;
    Road road;
  };
  // The third factor chooses the road by its leading number: "1x" counts as 1, while "0", an empty
  // text and a missing argument stay on the excitation road.
  const Case cases[] = {{{"1.0"}, Road::kExcitation},
                        {{"1.0", "1.0"}, Road::kExcitation},
                        {{"1.0", "1.0", "0"}, Road::kExcitation},
                        {{"1.0", "1.0", "1x"}, Road::kAperiodicity},
                        {{"1.0", "1.0", "1"}, Road::kAperiodicity},
                        {{"1.0", "1.0", ""}, Road::kExcitation}};
  Files files("roads", VowelFile(16000, 0.25));
  for (const Case& c : cases) {
    const auto& extra = c.extra;
    std::vector<std::string> arguments = {files.input, files.output};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    const auto run = RunTrivox(arguments);
    EXPECT_EQ(run.exit_status, 0) << extra.size() << " extra\n" << run.output;
    EXPECT_EQ(LinesWithoutTimings(run.output),
              ExpectedSuccessLines(16000, 16, 4000, "0.250000", c.road))
        << extra.size() << " extra";
    // 4000 samples are 50 steps of 80, so 4001 samples come out on both roads.
    EXPECT_EQ(test_signals::ReadFile(files.output).size(), 44u + 2 * 4001u);
  }
}

TEST(CommandLine, WrongArgumentCountExitsTwoAndTouchesNothing) {
  Files files("count", VowelFile(16000, 0.1));
  // None, six and seven arguments. One argument is not among them: it runs the analysis and fails
  // at opening the output, as a later test expects.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {files.input, files.output, "1.0", "1.0", "1", "extra"},
      {files.input, files.output, "1.0", "1.0", "1", "extra", "more"},
  };
  for (const auto& arguments : cases) {
    const auto run = RunTrivox(arguments);
    EXPECT_EQ(run.output, "error\n") << arguments.size() << " arguments";
    EXPECT_EQ(run.exit_status, 2) << arguments.size() << " arguments";
    EXPECT_FALSE(Exists(files.output)) << arguments.size() << " arguments";
  }
}

TEST(CommandLine, UnreadableOrRejectedInputExitsOne) {
  // Four values over two channels make a well-formed file of two stereo frames, so the channel
  // count is what gets it rejected.
  io_driver_helpers::WavImage stereo;
  stereo.channels = 2;
  stereo.payload = io_driver_helpers::Samples16({1, 2, 3, 4});
  Files rejected("stereo", io_driver_helpers::Bytes(stereo));
  struct Case {
    std::string input;
    const char* first_line;
  };
  const Case cases[] = {
      {test_signals::TempPath("missing.wav"), "File not found."},
      {rejected.input, "This function cannot support stereo file"},
  };
  for (const Case& c : cases) {
    const auto run = RunTrivox({c.input, rejected.output});
    EXPECT_EQ(run.exit_status, 1) << c.input;
    // The first line names the cause; the two equal lines after it are both part of the expected
    // output.
    EXPECT_EQ(Lines(run.output), std::vector<std::string>({c.first_line, "error: File not found.",
                                                           "error: File not found."}))
        << c.input;
    EXPECT_FALSE(Exists(rejected.output));
  }
}

// Standard input that is not a terminal never holds the program at the key
// wait: a pipe that stays open, a closed input (and /dev/null, above).
TEST(CommandLine, FailedReadDoesNotWaitWithoutATerminal) {
  using io_driver_helpers::InputKind;
  const std::string missing = test_signals::TempPath("missing.wav");
  for (InputKind kind : {InputKind::kOpenPipe, InputKind::kClosed}) {
    // An open pipe without data would block a program that reads a key. The limit of 20000 ms
    // turns such a hang into exit status -1 instead of stalling the tests.
    const auto run = io_driver_helpers::RunWithInput({missing, "out.wav"}, kind, 20000);
    EXPECT_EQ(run.exit_status, 1) << "exit -1: still waiting for input";
    EXPECT_EQ(run.output, "File not found.\nerror: File not found.\nerror: File not found.\n");
  }
}

// On a terminal the program waits for one key, without a newline.
TEST(CommandLine, FailedReadWaitsForAKeyOnATerminal) {
  // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process,
  // here and where the other end is opened.
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) GTEST_SKIP() << "no terminal";
  const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  io_driver_helpers::Child child =
      io_driver_helpers::Spawn({test_signals::TempPath("missing.wav"), "out.wav"}, terminal);
  // The child has its own copy of the terminal; the test goes on with the master side alone.
  close(terminal);
  ASSERT_GT(child.pid, 0);
  std::string output;
  ASSERT_TRUE(io_driver_helpers::ReadUntil(child, &output, "error: File not found.\n", 20000))
      << output;
  // Seeing the message does not prove that the program waits, as it might be about to exit. The
  // pause gives it time to do so before StillRunning looks.
  usleep(300 * 1000);
  EXPECT_TRUE(io_driver_helpers::StillRunning(child)) << "did not wait for a key";
  // In its usual line mode a terminal holds typed text back until a newline. An exit after a lone
  // "k" therefore shows that the program reads single keys.
  ASSERT_EQ(write(master, "k", 1), 1);
  EXPECT_EQ(io_driver_helpers::Finish(&child, &output, 20000), 1);
  // ReadUntil and Finish fill the same string, so this covers the output from before and after the
  // key.
  EXPECT_EQ(output, "File not found.\nerror: File not found.\nerror: File not found.\n");
  // Closed after the child has ended, since closing the master earlier would hang up the terminal
  // under it.
  close(master);
}

TEST(CommandLine, UnsupportedSamplingRateIsRefusedBeforeAnalysis) {
  struct Case {
    uint32_t fs;
    const char* message;
  };
  // 3999 and 192001 lie directly outside the limits; the limits themselves, 4000 and 192000, run
  // to completion in the test of file information above. 2147483647 is the largest signed 32-bit
  // value.
  const Case cases[] = {
      {3999, "Sampling rate 3999 Hz is not supported (4000 to 192000 Hz).\n"},
      {1, "Sampling rate 1 Hz is not supported (4000 to 192000 Hz).\n"},
      {192001, "Sampling rate 192001 Hz is not supported (4000 to 192000 Hz).\n"},
      {2147483647, "Sampling rate 2147483647 Hz is not supported (4000 to 192000 Hz).\n"},
  };
  for (const Case& c : cases) {
    io_driver_helpers::WavImage w;
    w.fs = c.fs;
    w.payload = io_driver_helpers::Samples16({100, -100, 200, -200});
    Files files("rate", io_driver_helpers::Bytes(w));
    const auto run = RunTrivox({files.input, files.output});
    // The message is the whole output, so not even the file information is printed for a refused
    // rate.
    EXPECT_EQ(run.output, c.message);
    EXPECT_EQ(run.exit_status, 1) << c.fs;
    EXPECT_FALSE(Exists(files.output)) << c.fs;
  }
}

TEST(CommandLine, OutputThatCannotBeOpenedOrWrittenExitsOne) {
  Files files("output", VowelFile(16000, 0.1));
  struct Case {
    std::vector<std::string> arguments;
    const char* message;
  };
  // A missing output argument ends like a path that cannot be opened. /dev/full opens normally and
  // fails each write with "no space left", which reaches the other message.
  const Case cases[] = {
      {{files.input, test_signals::TempPath("no_such_folder/out.wav")}, "File cannot be opened."},
      {{files.input}, "File cannot be opened."},
      {{files.input, "/dev/full"}, "File cannot be written."},
  };
  for (const Case& c : cases) {
    const auto run = RunTrivox(c.arguments);
    EXPECT_EQ(run.exit_status, 1) << c.arguments.back();
    std::vector<std::string> expected = ExpectedSuccessLines(16000, 16, 1600, "0.100000");
    // The output fails after analysis and synthesis are done, so the message stands between the
    // VOKRA line and "complete.", which is printed even though the status is 1.
    expected.insert(expected.end() - 1, c.message);
    EXPECT_EQ(LinesWithoutTimings(run.output), expected) << c.arguments.back();
  }
}

using test_signals::TemporariesBeside;

// A write that fails part of the way (here the file-size limit, with SIGXFSZ
// ignored so the write call itself fails, as on a full disk) leaves an output
// that was there before untouched and no partial or temporary file; a write
// that succeeds replaces it whole.
TEST(CommandLine, FailedWriteKeepsTheExistingOutput) {
  Files files("atomic", VowelFile(16000, 1.0));
  const std::string previous = "an older output that must survive";
  test_signals::WriteFile(files.output, previous);
  // 16 blocks is at most 16 KiB, the output 32 KiB.
  const std::string command = "trap '' XFSZ; ulimit -f 16; exec '" TRIVOX_BINARY "' '" +
                              files.input + "' '" + files.output + "' </dev/null";
  // An ignored signal stays ignored across exec, and exec makes the status that of the program and
  // not of a shell. The paths stand in single quotes inside double quotes, so they must contain
  // neither.
  FILE* pipe = popen(("sh -c \"" + command + "\"").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
    output.append(buffer, got);
  const int status = pclose(pipe);
  // False if a signal ended the program, as SIGXFSZ would if it were not ignored.
  ASSERT_TRUE(WIFEXITED(status)) << output;
  EXPECT_EQ(WEXITSTATUS(status), 1) << output;
  std::vector<std::string> expected = ExpectedSuccessLines(16000, 16, 16000, "1.000000");
  expected.insert(expected.end() - 1, "File cannot be written.");
  EXPECT_EQ(LinesWithoutTimings(output), expected);
  const std::string left = test_signals::ReadFile(files.output);
  // EXPECT_TRUE with the size keeps a failure from printing a whole audio file.
  EXPECT_TRUE(left == previous) << "the output now holds " << left.size() << " bytes";
  EXPECT_EQ(TemporariesBeside(files.output), std::vector<std::string>());

  // The same command without the limit shows that the older file did not itself stand in the way:
  // 32046 bytes replace it.
  ASSERT_EQ(RunTrivox({files.input, files.output}).exit_status, 0);
  EXPECT_EQ(test_signals::ReadFile(files.output).size(), 44u + 2 * 16001u);
  EXPECT_EQ(TemporariesBeside(files.output), std::vector<std::string>());
}

// Factors the modification cannot apply, and inputs the aperiodicity road
// cannot analyse, are refused with one line before any analysis: nothing but
// that line is printed and no file is written.
TEST(CommandLine, RefusalsBeforeAnalysisExitOne) {
  Files files("refusal", VowelFile(16000, 0.1));
  // One sample at 16 kHz lasts 0.0625 ms, far less than the 5 ms the aperiodicity road needs.
  Files one_sample("refusal_one", test_signals::MakeWavBytes({0.25}, 16000));
  const std::string scale_message = "error: F0 scale must be a finite number of at least 0.";
  // 2 / fft_size with fft_size 1024 at 16 kHz.
  const std::string stretch_message =
      "error: frequency stretch must be a finite number of at least 0.00195312.";
  // A scale that carries 960 Hz above 8 kHz would make every output sample a pulse.
  const std::string large_scale_message =
      "error: F0 scale must be at most 8.33333 at 16000 Hz (the highest F0, 960 Hz, must stay "
      "below half the sampling rate).";
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  };
  // The values sit close to the limits: 8.34 against 8000 / 960 = 8.33333, and 0.0019 against 2 /
  // 1024 = 0.001953125. The text "abc" is refused as a stretch because it reads as 0, which is
  // below that minimum; as an F0 scale 0 is accepted.
  const Case cases[] = {
      {{files.input, files.output, "-1"}, scale_message},
      {{files.input, files.output, "-0.5", "1.0"}, scale_message},
      {{files.input, files.output, "inf"}, scale_message},
      {{files.input, files.output, "nan", "1.0"}, scale_message},
      {{files.input, files.output, "8.34"}, large_scale_message},
      {{files.input, files.output, "100", "1.0", "0"}, large_scale_message},
      {{files.input, files.output, "1e300", "1.0", "1"}, large_scale_message},
      {{files.input, files.output, "1.0", "0"}, stretch_message},
      {{files.input, files.output, "1.0", "-2"}, stretch_message},
      {{files.input, files.output, "1.0", "abc"}, stretch_message},
      {{files.input, files.output, "1.0", "0.0019"}, stretch_message},
      {{files.input, files.output, "1.0", "inf"}, stretch_message},
      {{files.input, files.output, "1.0", "nan", "1"}, stretch_message},
      {{one_sample.input, one_sample.output, "1.0", "1.0", "1"},
       "File too short for the aperiodicity road (at least 5 ms)."},
  };
  for (const Case& c : cases) {
    const auto run = RunTrivox(c.arguments);
    std::string where;
    for (const std::string& a : c.arguments) where += a + " ";
    EXPECT_EQ(run.exit_status, 1) << where;
    EXPECT_EQ(Lines(run.output), std::vector<std::string>({c.message})) << where;
    // In each case the second argument is the output path, also where the one-sample file is used.
    EXPECT_FALSE(Exists(c.arguments[1])) << where;
  }
}

// Factors the modification accepts, however odd, give a complete run: text
// that is not a number scales F0 to 0, which makes every frame unvoiced; 8 is
// near the largest scale 16 kHz accepts (8000 / 960).
TEST(CommandLine, AcceptedFactorsRunToCompletion) {
  Files files("factors", VowelFile(16000, 0.25));
  // 0.002 lies just above the smallest stretch, 0.001953125, and so is accepted where 0.0019 is
  // refused.
  const std::vector<std::vector<std::string>> factor_sets = {
      {"abc"}, {"0"}, {"8", "1.0"}, {"0.01", "1.0", "1"}, {"1.0", "0.002"}, {"1.0", "50", "1"}};
  for (const auto& factors : factor_sets) {
    std::vector<std::string> arguments = {files.input, files.output};
    arguments.insert(arguments.end(), factors.begin(), factors.end());
    const auto run = RunTrivox(arguments);
    // The number of factors is enough to tell the road because each set of three here ends in "1";
    // a set ending in "0" would need the excitation road.
    const Road road = factors.size() == 3 ? Road::kAperiodicity : Road::kExcitation;
    EXPECT_EQ(run.exit_status, 0) << factors[0] << "\n" << run.output;
    EXPECT_EQ(LinesWithoutTimings(run.output),
              ExpectedSuccessLines(16000, 16, 4000, "0.250000", road))
        << factors[0];
    EXPECT_EQ(test_signals::ReadFile(files.output).size(), 44u + 2 * 4001u) << factors[0];
  }
}

// The shortest inputs each road takes give y_length samples: one sample (one
// frame, the excitation road only) and 100 samples (two frames, 81 samples).
TEST(CommandLine, ShortFilesGiveTheirOutputLength) {
  struct Case {
    int samples;
    Road road;
    const char* seconds;
    size_t y_length;
  };
  // 100 samples hold one whole step of 80, which gives two frames and 80 + 1 = 81 samples. One
  // sample lasts 0.0000625 s, printed as 0.000063.
  const Case cases[] = {{1, Road::kExcitation, "0.000063", 1},
                        {100, Road::kExcitation, "0.006250", 81},
                        {100, Road::kAperiodicity, "0.006250", 81}};
  for (const Case& c : cases) {
    Files files("short",
                test_signals::MakeWavBytes(test_signals::MakeWhiteNoise(c.samples, 0.2), 16000));
    std::vector<std::string> arguments = {files.input, files.output};
    if (c.road == Road::kAperiodicity) arguments.insert(arguments.end(), {"1", "1", "1"});
    const auto run = RunTrivox(arguments);
    EXPECT_EQ(run.exit_status, 0) << c.samples << "\n" << run.output;
    EXPECT_EQ(LinesWithoutTimings(run.output),
              ExpectedSuccessLines(16000, 16, c.samples, c.seconds, c.road))
        << c.samples;
    EXPECT_EQ(test_signals::ReadFile(files.output).size(), 44u + 2 * c.y_length) << c.samples;
  }
}

// The same command gives the same bytes, on either road (the noise stream
// starts afresh in every run).
TEST(CommandLine, RepeatedRunsWriteIdenticalFiles) {
  Files files("repeat", VowelFile(16000, 0.5));
  for (const std::vector<std::string>& factors :
       std::vector<std::vector<std::string>>{{"1.3", "0.9"}, {"1.3", "0.9", "1"}}) {
    std::vector<std::string> arguments = {files.input, files.output};
    arguments.insert(arguments.end(), factors.begin(), factors.end());
    ASSERT_EQ(RunTrivox(arguments).exit_status, 0);
    // The second run writes to the same path, so the first result has to be kept in memory.
    const std::string first = test_signals::ReadFile(files.output);
    ASSERT_EQ(RunTrivox(arguments).exit_status, 0);
    EXPECT_EQ(test_signals::ReadFile(files.output), first) << factors.size() << " factors";
    // 8000 samples are 100 steps of 80, hence 8001; this also rules out two equal but truncated
    // files.
    EXPECT_EQ(first.size(), 44u + 2 * 8001u);
  }
}

// The output goes to the file a stretch at a time as the synthesis hands
// them on, on every core the program may use: pinned to one core it writes
// the same bytes, on either road, for an input of several blocks of frames.
TEST(CommandLine, OneCoreAndEveryCoreWriteTheSameFile) {
  cpu_set_t every;
  CPU_ZERO(&every);
  // The mask is read, not assumed, because the process may already be confined to some of the
  // machine's cores; it is needed again to undo the pinning.
  ASSERT_EQ(sched_getaffinity(0, sizeof(every), &every), 0);
  if (CPU_COUNT(&every) < 2) GTEST_SKIP() << "this process may use one core only";
  // The lowest core this process may use, which need not be core 0. The loop ends because at least
  // two bits are set.
  int first = 0;
  while (!CPU_ISSET(first, &every)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  Files files("cores", VowelFile(16000, 7.0));
  for (const std::vector<std::string>& factors :
       std::vector<std::vector<std::string>>{{}, {"1", "1", "1"}}) {
    std::vector<std::string> arguments = {files.input, files.output};
    arguments.insert(arguments.end(), factors.begin(), factors.end());
    ASSERT_EQ(RunTrivox(arguments).exit_status, 0);
    const std::string on_every = test_signals::ReadFile(files.output);
    // The program is started as a child and inherits the affinity set here, so it sees a single
    // core.
    ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
    const int status = RunTrivox(arguments).exit_status;
    // Restored before the status is checked: an ASSERT returns at once, and the tests that follow
    // would stay pinned to one core.
    ASSERT_EQ(sched_setaffinity(0, sizeof(every), &every), 0);
    ASSERT_EQ(status, 0);
    // 7 s are 112000 samples or 1400 steps of 80, so 112001 come out.
    EXPECT_EQ(on_every.size(), 44u + 2 * 112001u) << factors.size() << " factors";
    EXPECT_TRUE(test_signals::ReadFile(files.output) == on_every) << factors.size() << " factors";
  }
}

}  // namespace
