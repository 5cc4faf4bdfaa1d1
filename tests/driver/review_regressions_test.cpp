// Faults found by using the subcommands as a user would: each case ran wrong
// before its mend (a stray library warning, a message that did not say what
// was wrong with which file).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/subcommand_runner.h"
#include "support/test_signals.h"

namespace {

using subcommand_runner::ChildRun;
using subcommand_runner::Trivox;
using test_signals::ReadFile;
using test_signals::TempPath;

struct Folder {
  std::string path = TempPath("review_regressions");
  Folder() {
    Clear();
    mkdir(path.c_str(), 0700);
  }
  ~Folder() { Clear(); }
  void Clear() {
    for (const char* name :
         {"in.wav", "out.wav", "one.wav", "many.wav", "feats.npz", "empty.npz", "list.txt", "file"})
      std::remove((path + "/" + name).c_str());
    rmdir(path.c_str());
  }
  std::string operator/(const std::string& name) const { return path + "/" + name; }
};

std::string WriteVowel(const Folder& folder) {
  const std::string path = folder / "in.wav";
  test_signals::WriteFile(
      path,
      test_signals::MakeWavBytes(test_signals::MakeHarmonicVowel(16000, 0.3, 130.0, 150.0), 16000));
  return path;
}

// More threads than the pool holds: the run says nothing more and writes what
// one thread writes.
TEST(ReviewRegressions, MoreThreadsThanThePoolAreQuietAndChangeNothing) {
  Folder folder;
  const std::string in = WriteVowel(folder);
  const ChildRun one = Trivox({"-q", "resynth", in, "-o", folder / "one.wav", "--threads", "1"});
  ASSERT_EQ(one.status, 0) << one.err;
  const ChildRun many =
      Trivox({"-q", "resynth", in, "-o", folder / "many.wav", "--threads", "256"});
  ASSERT_EQ(many.status, 0) << many.err;
  EXPECT_EQ(many.err, "");
  EXPECT_EQ(ReadFile(folder / "many.wav"), ReadFile(folder / "one.wav"));
}

// Each refusal: its exit status and its one line, naming the file or option
// and the reason; an output that was there stays as it was.
TEST(ReviewRegressions, RefusalsNameWhatIsWrong) {
  Folder folder;
  const std::string in = WriteVowel(folder);
  const std::string out = folder / "out.wav";
  const std::string feats = folder / "feats.npz";
  ASSERT_EQ(Trivox({"-q", "analyze", in, "-o", feats}).status, 0);
  const std::string empty = folder / "empty.wav";
  test_signals::WriteFile(empty, "");
  const std::string long_line = folder / "long.txt";
  test_signals::WriteFile(long_line, std::string(100 * 1024, 'a'));
  const std::string nul_list = folder / "nul.txt";
  test_signals::WriteFile(nul_list, std::string("in\0.wav\n", 8));
  struct Case {
    std::vector<std::string> arguments;
    std::string input;  // standard input
    int status;
    std::string line;  // the whole of standard error
  };
  const Case cases[] = {
      {{"--bogus"},
       "/dev/null",
       2,
       "trivox: --bogus is neither an option nor a subcommand (see trivox --help)"},
      {{"resynth", "", "-o", out},
       "/dev/null",
       2,
       "trivox resynth: IN: an empty path (see trivox resynth --help)"},
      {{"resynth", in, "-o", ""},
       "/dev/null",
       2,
       "trivox resynth: --output: an empty path (see trivox resynth --help)"},
      {{"info", ""}, "/dev/null", 2, "trivox info: FILE: an empty path (see trivox info --help)"},
      {{"synth", "-", "-o", out},
       feats,
       2,
       "trivox synth: a feature file cannot come from standard input (it is read by seeking); "
       "give its path"},
      {{"info", empty}, "/dev/null", 1, empty + ": is empty"},
      {{"resynth", empty, "-o", out}, "/dev/null", 1, empty + ": is empty"},
      {{"resynth", "--list", folder.path, "--out-dir", folder.path},
       "/dev/null",
       1,
       folder.path + ": is a folder, not a list of files"},
      {{"resynth", "--list", long_line, "--out-dir", folder.path},
       "/dev/null",
       1,
       long_line + " line 1: longer than 64 KiB; a list holds one path (or ID PATH) per line"},
      {{"resynth", "--list", nul_list, "--out-dir", folder.path},
       "/dev/null",
       1,
       nul_list + " line 1: holds a NUL byte; a list is text, one path per line"},
      {{"resynth", in, "--out-dir", in},
       "/dev/null",
       1,
       in + "/in.wav: " + in + " is not a folder"},
      // The range of the input is all the command line accepts, not the
      // stretch's own limit near the largest double.
      {{"resynth", in, "-o", out, "--formant-stretch", "0.001"},
       "/dev/null",
       2,
       in + ": --formant-stretch 0.001 is out of range at 16000 Hz (0.00195312 to 1e+09)"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> arguments = {"-q"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    SCOPED_TRACE(c.line);
    test_signals::WriteFile(out, "kept");
    const ChildRun run = Trivox(arguments, c.input);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err, c.line + "\n");
    EXPECT_EQ(ReadFile(out), "kept");
  }
}

// Numbers the command line must take as numbers.
TEST(ReviewRegressions, AnUnderflowingNumberIsANumber) {
  Folder folder;
  const std::string in = WriteVowel(folder);
  const ChildRun run =
      Trivox({"-q", "resynth", in, "-o", folder / "out.wav", "--f0-scale", "1e-320"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  const ChildRun too_large =
      Trivox({"-q", "resynth", in, "-o", folder / "out.wav", "--f0-scale", "1e400"});
  EXPECT_EQ(too_large.status, 2);
  EXPECT_NE(too_large.err.find("--f0-scale: 1e400 is out of range"), std::string::npos)
      << too_large.err;
}

}  // namespace
