// Runs the built program on odd, hostile and oversized inputs. Whatever a user
// gives it, it must either write a complete output file (exit status 0) or
// refuse with one message line and a non-zero status: never a signal, a hang,
// a sanitizer report or a silent file where sound was analysed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "support/io_driver_helpers.h"
#include "support/robustness_support.h"
#include "support/test_signals.h"

namespace {

using robustness_support::BoundedRun;
using robustness_support::MessageLines;
using robustness_support::RunBounded;

// Generous for a run of well under a second of audio, even under sanitizers.
constexpr int RUN_TIMEOUT_MS = 60000;
// A refusal that needs no analysis comes within milliseconds; this only bounds
// how long a hang keeps the test waiting.
constexpr int PROMPT_REFUSAL_TIMEOUT_MS = 3000;

struct TempFiles {
  std::string input;
  std::string output;
  TempFiles(const std::string& name, const std::string& wav_bytes)
      : input(test_signals::TempPath("robust_" + name + "_in.wav")),
        output(test_signals::TempPath("robust_" + name + "_out.wav")) {
    test_signals::WriteFile(input, wav_bytes);
    std::remove(output.c_str());
  }
  ~TempFiles() {
    std::remove(input.c_str());
    std::remove(output.c_str());
  }
};

bool Exists(const std::string& path) {
  struct stat s;
  return stat(path.c_str(), &s) == 0;
}

// y_length for input_length samples at fs, in the program's own order of
// evaluation: frames = trunc(duration / 0.005) + 1, then
// trunc((frames - 1) * 5.0 / 1000.0 * fs) + 1.
int64_t OutputLengthFor(int input_length, int fs) {
  const double duration = static_cast<double>(input_length) / fs;
  const int64_t frames = static_cast<int64_t>(duration / 0.005) + 1;
  return static_cast<int64_t>(static_cast<double>(frames - 1) * 5.0 / 1000.0 * fs) + 1;
}

std::string Describe(const std::vector<std::string>& arguments, const BoundedRun& run) {
  std::string text = "arguments:";
  for (const std::string& a : arguments) text += " '" + a + "'";
  text += "\nstdout:\n" + run.output + "stderr:\n" + run.errors;
  return text;
}

// Every run must end by itself, without a signal or a sanitizer report.
void ExpectOrderlyEnd(const BoundedRun& run, const std::string& where) {
  EXPECT_FALSE(run.timed_out) << where;
  EXPECT_EQ(run.signal, 0) << where;
  EXPECT_EQ(run.errors, "") << where;
}

// A refusal: status 1, exactly one message line, and that line when given.
void ExpectRefusal(const BoundedRun& run, const std::string& message, const std::string& where) {
  ExpectOrderlyEnd(run, where);
  EXPECT_EQ(run.exit_status, 1) << where;
  const std::vector<std::string> messages = MessageLines(run.output);
  ASSERT_EQ(messages.size(), 1u) << where;
  if (!message.empty()) {
    EXPECT_EQ(messages[0], message) << where;
  }
}

std::vector<double> Alternating(int n) {
  std::vector<double> x(n);
  for (int i = 0; i < n; ++i) x[i] = i % 2 == 0 ? 0.999 : -1.0;
  return x;
}

std::vector<double> Impulse(int n) {
  std::vector<double> x(n, 0.0);
  x[n / 2] = 0.9;
  return x;
}

// Inputs from the edges of what the reader accepts, on both roads: each must
// give a complete file of y_length samples. These all pass; they guard the
// classes the fuzzing covered (lengths 1 to seconds, 4 kHz to 192 kHz, 8 to 32
// bits, silence, DC, full-scale alternation, impulses, 1 LSB noise, extreme
// accepted factors).
TEST(Robustness, EdgeInputsGiveACompleteFile) {
  using test_signals::MakeWavBytes;
  const std::vector<double> lsb_noise = [] {
    std::vector<double> x = test_signals::MakeWhiteNoise(4410, 1.0, 3);
    for (double& v : x) v = (v > 0 ? 1.0 : -1.0) / 2147483648.0;  // one 32-bit LSB
    return x;
  }();
  struct Case {
    const char* name;
    std::string wav;
    int fs;
    int input_length;
    std::vector<std::string> factors;  // arguments after the output path
  };
  const Case cases[] = {
      {"one sample at 4 kHz", MakeWavBytes({0.5}, 4000), 4000, 1, {}},
      {"100 silent samples at 96 kHz",
       MakeWavBytes(std::vector<double>(100, 0.0), 96000),
       96000,
       100,
       {}},
      {"silence, aperiodicity road",
       MakeWavBytes(std::vector<double>(441, 0.0), 44100),
       44100,
       441,
       {"1", "1", "1"}},
      {"full-scale DC, 24 bits at 192 kHz",
       MakeWavBytes(std::vector<double>(1000, -1.0), 192000, 24),
       192000,
       1000,
       {"1", "1", "1"}},
      {"8-bit full-scale alternation at an odd rate",
       MakeWavBytes(Alternating(1000), 12345, 8),
       12345,
       1000,
       {"1", "1", "1"}},
      {"one 32-bit LSB of noise", MakeWavBytes(lsb_noise, 44100, 32), 44100, 4410, {"1", "1", "1"}},
      {"impulse at 4001 Hz", MakeWavBytes(Impulse(4410), 4001), 4001, 4410, {}},
      // The stretch reaches the largest value the check lets through. Besides
      // the run finishing, its bin arithmetic must stay in the int range: a
      // build with -fsanitize=float-cast-overflow reports it otherwise.
      {"huge accepted stretch", MakeWavBytes(Impulse(1600), 16000), 16000, 1600, {"1", "1e300"}},
      {"tiny F0 scale, aperiodicity road",
       MakeWavBytes(Impulse(1600), 16000),
       16000,
       1600,
       {"1e-300", "1", "1"}},
  };
  for (const Case& c : cases) {
    TempFiles files("edge", c.wav);
    std::vector<std::string> arguments = {files.input, files.output};
    arguments.insert(arguments.end(), c.factors.begin(), c.factors.end());
    const BoundedRun run = RunBounded(arguments, RUN_TIMEOUT_MS);
    const std::string where = std::string(c.name) + "\n" + Describe(arguments, run);
    ExpectOrderlyEnd(run, where);
    EXPECT_EQ(run.exit_status, 0) << where;
    EXPECT_EQ(MessageLines(run.output), std::vector<std::string>()) << where;
    const int64_t y_length = OutputLengthFor(c.input_length, c.fs);
    EXPECT_EQ(static_cast<int64_t>(test_signals::ReadFile(files.output).size()), 44 + 2 * y_length)
        << where;
  }
}

// Damaged and unsupported files are refused with the reader's one line, however
// they are damaged. These pass and guard the reader's edge.
TEST(Robustness, DamagedFilesAreRefusedWithOneLine) {
  using io_driver_helpers::Bytes;
  using io_driver_helpers::Chunk;
  using io_driver_helpers::Samples16;
  using io_driver_helpers::WavImage;
  const std::string good = test_signals::MakeWavBytes(std::vector<double>(800, 0.25), 16000);
  const auto image = [](auto edit) {
    WavImage w;
    w.payload = Samples16(std::vector<int>(800, 1000));
    edit(w);
    return Bytes(w);
  };
  struct Case {
    const char* name;
    std::string wav;
    const char* message;
  };
  const Case cases[] = {
      {"empty file", "", "RIFF error."},
      {"cut inside the form type", good.substr(0, 10), "WAVE error."},
      {"cut inside the sampling rate", good.substr(0, 26), "Sampling rate error."},
      {"cut inside the bits field", good.substr(0, 35),
       "Bits per sample error (8, 16, 24 or 32 only)."},
      {"cut inside the data size", good.substr(0, 42), "data error."},
      {"header only", good.substr(0, 44), "data error (no complete sample)."},
      {"12 bits", image([](WavImage& w) { w.bits_field = 12; }),
       "Bits per sample error (8, 16, 24 or 32 only)."},
      {"40 bits", image([](WavImage& w) { w.bits_field = 40; }),
       "Bits per sample error (8, 16, 24 or 32 only)."},
      {"no channels", image([](WavImage& w) { w.channels = 0; }),
       "This function cannot support stereo file"},
      {"rate 2^32 - 1", image([](WavImage& w) { w.fs = 0xFFFFFFFFu; }), "Sampling rate error."},
      {"rate 3999", image([](WavImage& w) { w.fs = 3999; }),
       "Sampling rate 3999 Hz is not supported (4000 to 192000 Hz)."},
      {"chunk size running past the end and no data chunk", image([](WavImage& w) {
         w.has_data_header = false;
         w.before_data = "junk";
         test_signals::AppendLittleEndian(w.before_data, 0xFFFFFFF0u, 4);
       }),
       "data error."},
      {"odd declared size, one byte of data", image([](WavImage& w) {
         w.payload = "\x01";
         w.before_data = Chunk("LIST", "INFO");
       }),
       "data error (no complete sample)."},
  };
  for (const Case& c : cases) {
    TempFiles files("damaged", c.wav);
    const std::vector<std::string> arguments = {files.input, files.output};
    const BoundedRun run = RunBounded(arguments, RUN_TIMEOUT_MS);
    const std::string where = std::string(c.name) + "\n" + Describe(arguments, run);
    ExpectRefusal(run, c.message, where);
    EXPECT_FALSE(Exists(files.output)) << where;
  }
  // A directory opens for reading on Linux but yields no bytes.
  const std::string folder = test_signals::TempPath("robust_folder");
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  const BoundedRun run = RunBounded({folder, folder + "_out.wav"}, RUN_TIMEOUT_MS);
  ExpectRefusal(run, "RIFF error.", Describe({folder}, run));
  rmdir(folder.c_str());
}

// A named pipe that nobody writes to is not a regular file, and the program
// refuses pipes as input. Opening one for reading blocks until a writer comes,
// so the refusal must come from looking at the path before opening it.
TEST(Robustness, InputFifoWithoutWriterIsRefusedPromptly) {
  const std::string fifo = test_signals::TempPath("robust_fifo");
  std::remove(fifo.c_str());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string output = test_signals::TempPath("robust_fifo_out.wav");
  const std::vector<std::string> arguments = {fifo, output};
  const BoundedRun run = RunBounded(arguments, PROMPT_REFUSAL_TIMEOUT_MS);
  ExpectRefusal(run, "File size cannot be determined.", Describe(arguments, run));
  EXPECT_FALSE(Exists(output));
  std::remove(fifo.c_str());
  std::remove(output.c_str());
}

// F0 scales that the check accepts as finite but that carry the contour past
// the largest double: the synthesisers then see an infinite F0, whose running
// phase is never finite again, and the whole file comes out silent. Such a
// scale must either be refused with one line or still give sound.
TEST(Robustness, F0ScaleThatOverflowsTheContourIsRefusedOrAudible) {
  const std::vector<double> vowel =
      test_signals::QuantiseTo16Bits(test_signals::MakeHarmonicVowel(16000, 0.2, 140.0, 160.0));
  TempFiles files("overflow", test_signals::MakeWavBytes(vowel, 16000));
  struct Case {
    const char* scale;
    const char* road;
  };
  const Case cases[] = {{"1e307", "0"}, {"1e307", "1"}, {"1e308", "0"}, {"1e308", "1"}};
  for (const Case& c : cases) {
    std::remove(files.output.c_str());
    const std::vector<std::string> arguments = {files.input, files.output, c.scale, "1", c.road};
    const BoundedRun run = RunBounded(arguments, RUN_TIMEOUT_MS);
    const std::string where = Describe(arguments, run);
    ExpectOrderlyEnd(run, where);
    if (run.exit_status != 0) {
      ExpectRefusal(run, "", where);
      continue;
    }
    const std::vector<double> y = test_signals::ReadWav16Samples(files.output);
    ASSERT_EQ(static_cast<int64_t>(y.size()), OutputLengthFor(3200, 16000)) << where;
    int nonzero = 0;
    for (double v : y) nonzero += v != 0.0 ? 1 : 0;
    EXPECT_GT(nonzero, static_cast<int>(y.size()) / 2) << "silent output\n" << where;
  }
}

// A long but valid file that cannot fit the memory the process may use is
// refused before any analysis, at once rather than after minutes of it: one
// line with both figures, exit status 1, no output file; for the positional
// form (both roads) and for resynth and analyze. The file is sparse, so it
// costs no disk: 80 million silent samples (5000 s at 16 kHz) need about
// 1.3 GB on the default road and far more on the aperiodicity road, and the
// process gets 1 GiB of address space (`ulimit -v`). The refusal comes from
// the header, before any sample is read.
TEST(Robustness, ARunBeyondTheMemoryLimitIsRefusedAtOnceWithBothFigures) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit allows";
#else
  constexpr int64_t SAMPLES = 80000000;
  constexpr int64_t ADDRESS_SPACE_BYTES = int64_t{1} << 30;
  const std::string input = test_signals::TempPath("robust_long_in.wav");
  const std::string output = test_signals::TempPath("robust_long_out.wav");
  const std::string features = test_signals::TempPath("robust_long_out.npz");
  {
    std::string header =
        test_signals::MakeWavBytes({}, 16000).substr(0, 40);  // header without the data size
    test_signals::AppendLittleEndian(header, static_cast<uint32_t>(2 * SAMPLES), 4);
    std::ofstream file(input, std::ios::binary);
    file.write(header.data(), static_cast<std::streamsize>(header.size()));
  }
  ASSERT_EQ(truncate(input.c_str(), static_cast<off_t>(44 + 2 * SAMPLES)), 0);
  struct Case {
    std::vector<std::string> arguments;
    const std::string* written;
    bool positional;  // the positional form reports on standard output
  };
  const Case cases[] = {
      {{input, output, "1", "1", "0"}, &output, true},
      {{input, output, "1", "1", "1"}, &output, true},
      {{"resynth", input, "-o", output}, &output, false},
      {{"resynth", "--road", "aperiodicity", input, "-o", output}, &output, false},
      {{"analyze", input, "-o", features}, &features, false},
  };
  for (const Case& c : cases) {
    std::remove(c.written->c_str());
    const auto start = std::chrono::steady_clock::now();
    const BoundedRun run = RunBounded(c.arguments, RUN_TIMEOUT_MS, ADDRESS_SPACE_BYTES);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::string where = Describe(c.arguments, run);
    EXPECT_FALSE(run.timed_out) << where;
    EXPECT_EQ(run.signal, 0) << where;
    EXPECT_EQ(run.exit_status, 1) << where;
    // The positional form prints on standard output, the subcommands their
    // one line on standard error.
    EXPECT_EQ(c.positional ? run.errors : run.output, "") << where;
    const std::vector<std::string> messages =
        c.positional ? MessageLines(run.output) : MessageLines(run.errors);
    ASSERT_EQ(messages.size(), 1u) << where;
    // The subcommands name the input first.
    const std::string line =
        c.positional ? messages[0] : messages[0].substr(messages[0].find(": ") + 2);
    int needed_mb = 0, usable_mb = 0;
    ASSERT_EQ(std::sscanf(line.c_str(),
                          "Not enough memory: this run needs about %d MB, this process may use "
                          "%d MB.",
                          &needed_mb, &usable_mb),
              2)
        << where;
    EXPECT_GT(needed_mb, usable_mb) << where;
    EXPECT_LT(usable_mb, ADDRESS_SPACE_BYTES / 1000000) << where;
    // Refused before the first stage: no stage line was printed. The time is
    // shown, not asserted (a loaded machine must not fail the test).
    EXPECT_EQ(run.output.find("TUNO"), std::string::npos) << where;
    EXPECT_EQ(run.errors.find("TUNO"), std::string::npos) << where;
    std::printf("refused %s in %.3f s\n", where.substr(0, where.find('\n')).c_str(), seconds);
    EXPECT_NE(access(c.written->c_str(), F_OK), 0) << "an output file was written\n" << where;
  }
  std::remove(input.c_str());
  std::remove(output.c_str());
#endif
}

}  // namespace
