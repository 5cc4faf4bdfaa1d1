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

}  // namespace
