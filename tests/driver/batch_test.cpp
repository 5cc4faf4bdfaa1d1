// Many files in one command: outputs equal to one run per file, a failing
// file that does not stop the others, list files, shards, resumption, the
// refusals of a batch and the progress line on a terminal.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "support/subcommand_runner.h"
#include "support/test_signals.h"
#include "trivox/feature_file.h"

namespace {

using subcommand_runner::ChildRun;
using subcommand_runner::Exists;
using subcommand_runner::Folder;
using subcommand_runner::Lines;
using subcommand_runner::NamesWith;
using subcommand_runner::RemoveFolder;
using subcommand_runner::Trivox;
using test_signals::ReadFile;
using test_signals::WriteFile;

// A folder with speech-like inputs a, b and c (different signals) and an
// unreadable bad.wav.
struct Corpus {
  std::string folder;
  explicit Corpus(const std::string& name, double seconds = 0.4) : folder(Folder(name)) {
    // The seeds 1, 2 and 3 give a, b and c different signals, so an output that ended up under
    // another file's name in a parallel batch would differ from its single run.
    unsigned seed = 1;
    for (const char* id : {"a", "b", "c"})
      WriteFile(Path(id), test_signals::MakeWavBytes(
                              test_signals::MakeSpeechLike(16000, seconds, seed++), 16000));
    // Plain text under a .wav name, so Path("bad") serves the failing input in the same way as the
    // good ones.
    WriteFile(folder + "/bad.wav", "not audio at all");
    // The output folder has to exist before a batch starts: the refusals below expect a missing
    // --out-dir to be an error, not to be created.
    mkdir((folder + "/out").c_str(), 0700);
  }
  // The inner folders are emptied and removed before the folder that holds them. The single folder
  // is made by one test alone, so in the others its removal has nothing to act on.
  ~Corpus() {
    RemoveFolder(folder + "/out");
    RemoveFolder(folder + "/single");
    RemoveFolder(folder);
  }
  std::string Path(const std::string& id) const { return folder + "/" + id + ".wav"; }
};

// The same features, field by field.
void ExpectSameFeatures(const std::string& a, const std::string& b) {
  // The ASSERT lines below leave this helper, not the calling test, when a file cannot be loaded;
  // they stand before the comparisons because value() is meaningful for a loaded result only.
  trivox::Result<trivox::Features> x = trivox::LoadFeatures(a);
  trivox::Result<trivox::Features> y = trivox::LoadFeatures(b);
  ASSERT_TRUE(x.ok()) << x.error().message;
  ASSERT_TRUE(y.ok()) << y.error().message;
  EXPECT_EQ(x.value().f0, y.value().f0);
  EXPECT_EQ(x.value().time, y.value().time);
  // Comparison is exact, without a tolerance. EXPECT_TRUE on == keeps a mismatch from printing the
  // whole contents, which EXPECT_EQ would do.
  EXPECT_TRUE(x.value().spectrogram == y.value().spectrogram);
  EXPECT_TRUE(x.value().excitation == y.value().excitation);
  EXPECT_TRUE(x.value().aperiodicity == y.value().aperiodicity);
}

struct CommandCase {
  const char* command;
  // Also selects the comparison: ".npz" outputs are loaded and compared by field, others byte by
  // byte.
  const char* extension;
  std::vector<std::string> options;  // passed to the batch and the single runs alike
};

// The fixture holds no state; it exists to carry the CommandCase to TEST_P, and each test builds
// its own Corpus.
class BatchCommand : public testing::TestWithParam<CommandCase> {};

// Parallel files give each file's single-run output; the unreadable file is
// reported in its one line and the others complete; the status is 1.
TEST_P(BatchCommand, MatchesSingleRunsAndReportsTheFailure) {
  const CommandCase& c = GetParam();
  Corpus corpus(std::string("batch_") + c.command);
  const std::string out = corpus.folder + "/out";
  // The unreadable file stands third of four, so c still has to be processed after it in the list,
  // and -j 3 lets several files be in work at once.
  std::vector<std::string> arguments = {c.command,
                                        corpus.Path("a"),
                                        corpus.Path("b"),
                                        corpus.Path("bad"),
                                        corpus.Path("c"),
                                        "--out-dir",
                                        out,
                                        "-j",
                                        "3"};
  arguments.insert(arguments.end(), c.options.begin(), c.options.end());
  ChildRun run = Trivox(arguments);
  EXPECT_EQ(run.status, 1);
  const std::vector<std::string> lines = Lines(run.err);
  // Exactly two lines: the failure and the summary. A stray warning or a progress line would break
  // the count.
  ASSERT_EQ(lines.size(), 2u) << run.err;
  // rfind with position 0 can match at the very start only, so a result of 0 means "begins with".
  // The reason inside the parenthesis is left open.
  EXPECT_EQ(lines[0].rfind(corpus.Path("bad") + ": not a readable audio file (", 0), 0u)
      << lines[0];
  // The counts add up to the inputs: 3 written + 1 failed + 0 skipped = 4. The text after the
  // semicolon is not compared.
  EXPECT_EQ(lines[1].rfind(std::string("trivox ") + c.command +
                               ": 4 files: 3 written, 1 failed, 0 skipped as complete; ",
                           0),
            0u)
      << lines[1];
  // A failed input must leave neither an output under its final name nor a temporary one behind.
  EXPECT_FALSE(Exists(out + "/bad" + c.extension));
  EXPECT_TRUE(NamesWith(out, ".tmp").empty());

  mkdir((corpus.folder + "/single").c_str(), 0700);
  for (const char* id : {"a", "b", "c"}) {
    const std::string single = corpus.folder + "/single/" + id + c.extension;
    // The single run takes the same options but none of the batch ones, and writes to a separate
    // folder so that both outputs exist side by side for the comparison.
    std::vector<std::string> one = {c.command, corpus.Path(id), "-o", single, "-q"};
    one.insert(one.end(), c.options.begin(), c.options.end());
    ASSERT_EQ(Trivox(one).status, 0);
    const std::string batched = out + "/" + id + c.extension;
    // Feature files are compared by what they load to, so the bytes of the container may differ
    // between the two runs; audio has to match to the byte.
    if (std::string(c.extension) == ".npz")
      ExpectSameFeatures(batched, single);
    else
      EXPECT_TRUE(ReadFile(batched) == ReadFile(single)) << id;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Batch, BatchCommand,
    testing::Values(CommandCase{"analyze", ".npz", {"--f0-floor", "70"}},
                    CommandCase{
                        "resynth", ".wav", {"--pulse-placement", "classic", "--f0-scale", "1.2"}}),
    [](const testing::TestParamInfo<CommandCase>& info) {
      // The command becomes the suffix of the test's name. GoogleTest accepts letters, digits and
      // underscores there and needs each suffix to be unique, which a new case with the same
      // command would break.
      return std::string(info.param.command);
    });

// A set makes the comparisons independent of the order in which the folder is listed.
std::set<std::string> Names(const std::string& folder) {
  std::vector<std::string> all = NamesWith(folder, ".wav");
  return std::set<std::string>(all.begin(), all.end());
}

// A wav.scp names outputs by id; plain lines by the file name; shards split
// the list without overlap; --resume keeps what is there and does the rest.
TEST(Batch, ListFilesShardsAndResume) {
  Corpus corpus("batch_lists");
  const std::string out = corpus.folder + "/out";
  const std::string list = corpus.folder + "/wav.scp";
  // The list mixes a comment, an empty line, an id parted by a space, an indented id parted by a
  // tab with trailing blanks, and a bare path. That leaves three entries: spk1_u1, spk1_u2 and c.
  WriteFile(list, "# speaker one\nspk1_u1 " + corpus.Path("a") + "\n\n  spk1_u2\t" +
                      corpus.Path("b") + "  \n" + corpus.Path("c") + "\n");
  const std::set<std::string> all = {"spk1_u1.wav", "spk1_u2.wav", "c.wav"};

  ChildRun first = Trivox({"resynth", "--list", list, "--out-dir", out, "--shard", "1/2", "-q",
                           "--road", "aperiodicity"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(Names(out), (std::set<std::string>{"spk1_u1.wav", "c.wav"}));
  // The second shard writes into the same folder, so the full set of names afterwards shows that
  // the two shards together cover the list.
  ChildRun second = Trivox({"resynth", "--list", list, "--out-dir", out, "--shard", "2/2", "-q",
                            "--road", "aperiodicity"});
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(Names(out), all);

  // The folder now gets one output of each kind before resuming: spk1_u2 genuine, spk1_u1 replaced
  // by a marker text, and c missing.
  const std::string expected_b = ReadFile(out + "/spk1_u2.wav");
  // The marker is not audio. Finding it unchanged later shows that --resume skipped the entry
  // because the file was there, without judging its contents.
  WriteFile(out + "/spk1_u1.wav", "complete already");
  std::remove((out + "/c.wav").c_str());
  // Run without -q, because the summary line is checked below, and without --shard, so that the
  // whole list is considered.
  ChildRun resumed =
      Trivox({"resynth", "--list", list, "--out-dir", out, "--resume", "--road", "aperiodicity"});
  ASSERT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_EQ(ReadFile(out + "/spk1_u1.wav"), "complete already");
  EXPECT_TRUE(ReadFile(out + "/spk1_u2.wav") == expected_b);
  EXPECT_EQ(Names(out), all);
  const std::vector<std::string> lines = Lines(resumed.err);
  ASSERT_EQ(lines.size(), 1u) << resumed.err;
  EXPECT_EQ(
      lines[0].rfind("trivox resynth: 3 files: 1 written, 0 failed, 2 skipped as complete; ", 0),
      0u)
      << lines[0];
}

// Refusals of a batch: one line, its status, and no output.
TEST(Batch, Refusals) {
  Corpus corpus("batch_refusals");
  const std::string out = corpus.folder + "/out";
  const std::string a = corpus.Path("a");
  const std::string b = corpus.Path("b");
  // Both entries have the id x and would therefore both be written to x.npz, although their inputs
  // differ.
  WriteFile(corpus.folder + "/dupes.scp", "x " + a + "\nx " + b + "\n");
  WriteFile(corpus.folder + "/pipe.scp", "u1 sox " + a + " -t wav - |\n");
  WriteFile(corpus.folder + "/badid.scp", "../up " + a + "\n");
  struct Case {
    std::string name;
    std::vector<std::string> arguments;
    // In the cases below 2 goes with a command line that is wrong in itself, 1 with lists, entries
    // or folders that cannot be used.
    int status;
    std::string message;  // whole line; a trailing '*' matches any rest
  };
  const std::vector<Case> cases = {
      {"several inputs without a folder",
       {"analyze", a, b},
       2,
       "trivox analyze: several inputs need --out-dir DIR"},
      {"one output for several",
       {"resynth", a, b, "-o", out + "/x.wav", "--out-dir", out},
       2,
       "trivox resynth: -o names one output; with several inputs use --out-dir"},
      {"standard input among several",
       {"analyze", a, "-", "--out-dir", out},
       2,
       "trivox analyze: standard input (-) cannot be one of several inputs"},
      {"shard zero",
       {"analyze", a, b, "--out-dir", out, "--shard", "0/2"},
       2,
       "trivox analyze: --shard: '0/2' must be K/N with 1 <= K <= N (see trivox analyze --help)"},
      {"shard beyond its count",
       {"analyze", a, b, "--out-dir", out, "--shard", "3/2"},
       2,
       "trivox analyze: --shard: '3/2' must be K/N with 1 <= K <= N (see trivox analyze --help)"},
      {"resume without a folder",
       {"analyze", a, "--resume"},
       2,
       "trivox analyze: --jobs, --shard and --resume need --out-dir DIR"},
      {"jobs out of range",
       {"analyze", a, b, "--out-dir", out, "-j", "300"},
       2,
       "trivox analyze: --jobs: 300 is out of range (0 to 256) (see trivox analyze --help)"},
      {"no inputs",
       {"resynth", "--out-dir", out},
       2,
       "trivox resynth: IN is required (see trivox resynth --help)"},
      {"two entries, one name",
       {"analyze", "--list", corpus.folder + "/dupes.scp", "--out-dir", out},
       1,
       out + "/x.npz: written by two entries (" + a + " and " + b + ")"},
      {"same file name in two folders",
       {"analyze", a, corpus.folder + "/out/../a.wav", "--out-dir", out},
       1,
       out + "/a.npz: written by two entries (*"},
      {"missing list",
       {"analyze", "--list", corpus.folder + "/none.scp", "--out-dir", out},
       1,
       corpus.folder + "/none.scp: cannot be opened (No such file or directory)"},
      {"command in a list",
       {"resynth", "--list", corpus.folder + "/pipe.scp", "--out-dir", out},
       1,
       corpus.folder +
           "/pipe.scp line 1: commands (ending in |) are not run; give the audio file's path"},
      {"id that leaves the folder",
       {"resynth", "--list", corpus.folder + "/badid.scp", "--out-dir", out},
       1,
       corpus.folder + "/badid.scp line 1: the id '../up' cannot name a file"},
      {"missing output folder",
       {"analyze", a, b, "--out-dir", corpus.folder + "/none"},
       1,
       corpus.folder + "/none/a.npz: *"},
      {"output is an input", {"resynth", a, b, "--out-dir", corpus.folder}, 1, a + ": *"},
  };
  // Taken before the first case, because the case "output is an input" names a's own folder as the
  // output and would overwrite a.wav if it were not refused.
  const std::string a_bytes = ReadFile(a);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ChildRun run = Trivox(c.arguments);
    EXPECT_EQ(run.status, c.status);
    const std::vector<std::string> lines = Lines(run.err);
    ASSERT_EQ(lines.size(), 1u) << run.err;
    // The star is cut off before comparing, so "none/a.npz: *" demands the path, the colon and the
    // blank, and leaves the system's reason open.
    const bool prefix = !c.message.empty() && c.message.back() == '*';
    if (prefix)
      EXPECT_EQ(lines[0].rfind(c.message.substr(0, c.message.size() - 1), 0), 0u) << lines[0];
    else
      EXPECT_EQ(lines[0], c.message);
    // Every directory listing holds . and .., which both contain a dot, and so would any output
    // with an extension; a count above 2 therefore means something was written.
    EXPECT_EQ(NamesWith(out, ".").size(), 2u) << "the output folder holds more than . and ..";
    EXPECT_FALSE(Exists(corpus.folder + "/none"));
    EXPECT_EQ(ReadFile(a), a_bytes);
  }
}

// On a terminal the batch draws a progress line that it overwrites and clears
// before the summary; -q shows neither; a file gets no progress line.
TEST(Batch, ProgressLineOnATerminal) {
  Corpus corpus("batch_terminal");
  const std::string out = corpus.folder + "/out";
  const std::vector<std::string> arguments = {
      "analyze", corpus.Path("a"), corpus.Path("b"), corpus.Path("c"), "--out-dir", out, "-j", "1"};
  ChildRun shown = subcommand_runner::TrivoxOnTerminal(arguments);
  ASSERT_EQ(shown.status, 0) << shown.err;
  // A carriage return followed by ESC [ K goes back to the first column and erases to the end of
  // the line, so each drawing replaces the one before. The first shows 0 of 3 files.
  EXPECT_NE(shown.err.find("\r\033[Kanalyze: 0/3 files, "), std::string::npos) << shown.err;
  EXPECT_NE(shown.err.find(" audio s/s"), std::string::npos) << shown.err;
  // The terminal turns each newline into CR LF.
  EXPECT_NE(shown.err.find("\r\033[Ktrivox analyze: 3 files: 3 written, 0 failed, 0 skipped"),
            std::string::npos)
      << shown.err;

  std::vector<std::string> quiet = arguments;
  quiet.push_back("-q");
  ChildRun silent = subcommand_runner::TrivoxOnTerminal(quiet);
  ASSERT_EQ(silent.status, 0);
  EXPECT_EQ(silent.err, "");

  // The same arguments without a terminal: no carriage return may appear, and the one line left is
  // the summary.
  ChildRun to_file = Trivox(arguments);
  ASSERT_EQ(to_file.status, 0);
  EXPECT_EQ(to_file.err.find('\r'), std::string::npos) << to_file.err;
  EXPECT_EQ(Lines(to_file.err).size(), 1u) << to_file.err;
}

}  // namespace
