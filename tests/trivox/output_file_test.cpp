// Output files that appear whole or not at all: the temporary beside the
// target, the rename on commit, nothing left behind on failure, and targets a
// rename must never replace (devices).
#include "trivox/detail/output_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/test_signals.h"

namespace {

using trivox::ErrorCode;
using trivox::detail::AtomicOutputFile;
using trivox::detail::CheckOutputPath;

using test_signals::TemporariesBeside;

struct Target {
  std::string path = test_signals::TempPath("atomic_target.bin");
  Target() { std::remove(path.c_str()); }
  ~Target() { std::remove(path.c_str()); }
};

TEST(AtomicOutputFile, TheTargetChangesOnlyAtCommit) {
  Target target;
  test_signals::WriteFile(target.path, "old");
  trivox::Result<AtomicOutputFile> file = AtomicOutputFile::Create(target.path);
  ASSERT_TRUE(file.ok()) << file.error().message;
  ASSERT_GE(std::fputs("new contents", file.value().stream()), 0);
  // Written but not committed: the target is the old file, the data sits beside it.
  EXPECT_EQ(test_signals::ReadFile(target.path), "old");
  EXPECT_EQ(TemporariesBeside(target.path).size(), 1u);
  ASSERT_TRUE(file.value().Commit().ok());
  EXPECT_EQ(test_signals::ReadFile(target.path), "new contents");
  EXPECT_EQ(TemporariesBeside(target.path), std::vector<std::string>());
  // Created as an ordinary file would be: 0666 less the umask.
  const mode_t mask = umask(0);
  umask(mask);
  struct stat s;
  ASSERT_EQ(stat(target.path.c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 0777, 0666 & ~mask);
}

TEST(AtomicOutputFile, AnUncommittedFileLeavesNothing) {
  Target target;
  test_signals::WriteFile(target.path, "old");
  {
    trivox::Result<AtomicOutputFile> file = AtomicOutputFile::Create(target.path);
    ASSERT_TRUE(file.ok()) << file.error().message;
    ASSERT_GE(std::fputs("abandoned", file.value().stream()), 0);
  }  // destroyed without Commit
  EXPECT_EQ(test_signals::ReadFile(target.path), "old");
  EXPECT_EQ(TemporariesBeside(target.path), std::vector<std::string>());
}

// A write that fails part of the way, in a child whose file-size limit stops
// it (SIGXFSZ ignored, so the write itself fails as on a full disk).
TEST(AtomicOutputFile, AFailedWriteKeepsTheTargetAndRemovesTheTemporary) {
  Target target;
  test_signals::WriteFile(target.path, "old");
  const pid_t pid = fork();
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit = {4096, 4096};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(2);
    trivox::Result<AtomicOutputFile> file = AtomicOutputFile::Create(target.path);
    if (!file.ok()) _exit(3);
    const std::string block(100000, 'x');
    std::fwrite(block.data(), 1, block.size(), file.value().stream());
    const trivox::Status committed = file.value().Commit();
    _exit(!committed.ok() && committed.error().code == ErrorCode::kIoError ? 0 : 1);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(test_signals::ReadFile(target.path), "old");
  EXPECT_EQ(TemporariesBeside(target.path), std::vector<std::string>());
}

// A rename onto a device or a named pipe would replace it with a regular file
// (as root, /dev/null for every process): such a target is written directly
// and stays what it was. A pipe made here stands for them, with a reader
// already waiting so the open does not block.
TEST(AtomicOutputFile, APipeTargetIsWrittenInPlaceAndStaysAPipe) {
  const std::string pipe_path = test_signals::TempPath("atomic_pipe");
  std::remove(pipe_path.c_str());
  ASSERT_EQ(mkfifo(pipe_path.c_str(), 0600), 0);
  const int reader = open(pipe_path.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  trivox::Result<AtomicOutputFile> file = AtomicOutputFile::Create(pipe_path);
  ASSERT_TRUE(file.ok()) << file.error().message;
  EXPECT_EQ(file.value().temporary_path(), "");
  ASSERT_GE(std::fputs("through the pipe", file.value().stream()), 0);
  EXPECT_TRUE(file.value().Commit().ok());
  char buffer[64] = {};
  EXPECT_EQ(read(reader, buffer, sizeof buffer - 1), 16);
  EXPECT_STREQ(buffer, "through the pipe");
  close(reader);
  struct stat s;
  ASSERT_EQ(stat(pipe_path.c_str(), &s), 0);
  EXPECT_TRUE(S_ISFIFO(s.st_mode)) << "the pipe was replaced";
  EXPECT_EQ(TemporariesBeside(pipe_path), std::vector<std::string>());
  std::remove(pipe_path.c_str());
}

TEST(AtomicOutputFile, RefusesTargetsItCannotCreate) {
  const std::string folder = test_signals::TempPath("atomic_folder");
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  struct Case {
    std::string path;
    const char* fragment;
  };
  const Case cases[] = {
      {test_signals::TempPath("no_such_folder/out.wav"), "cannot be created"},
      {folder, "is a folder"},
      {"", "no output path given"},
  };
  for (const Case& c : cases) {
    const trivox::Result<AtomicOutputFile> file = AtomicOutputFile::Create(c.path);
    ASSERT_FALSE(file.ok()) << c.path;
    EXPECT_EQ(file.error().code, ErrorCode::kIoError) << c.path;
    EXPECT_NE(file.error().message.find(c.fragment), std::string::npos)
        << c.path << ": " << file.error().message;
  }
  rmdir(folder.c_str());
}

TEST(CheckOutputPath, RefusesBeforeAnyWork) {
  Target input;
  test_signals::WriteFile(input.path, "input");
  const std::string folder = test_signals::TempPath("check_folder");
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  struct Case {
    std::string output;
    const char* fragment;  // empty: accepted
  };
  const Case cases[] = {
      {test_signals::TempPath("fresh_output.wav"), ""},
      {test_signals::TempPath("no_such_folder/out.wav"), "does not exist"},
      {folder, "is a folder"},
      {input.path, "is the input file"},
  };
  for (const Case& c : cases) {
    const trivox::Status status = CheckOutputPath(c.output, input.path);
    if (std::string(c.fragment).empty()) {
      EXPECT_TRUE(status.ok()) << c.output << ": " << status.error().message;
    } else {
      ASSERT_FALSE(status.ok()) << c.output;
      EXPECT_NE(status.error().message.find(c.fragment), std::string::npos)
          << c.output << ": " << status.error().message;
    }
  }
  rmdir(folder.c_str());
}

}  // namespace
