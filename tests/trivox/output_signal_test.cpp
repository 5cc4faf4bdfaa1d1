// A run ended by a signal (Ctrl-C, a kill, a closed terminal) leaves no
// temporary beside its output: neither ours nor the one a library writing by
// name puts beside it, and the file that was there keeps its contents.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "support/test_signals.h"
#include "trivox/detail/output_file.h"

namespace {

using trivox::detail::AtomicOutputFile;

std::vector<std::string> NamesIn(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(folder.c_str())) {
    while (const dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
  }
  return names;
}

TEST(AtomicOutputFileSignals, ASignalRemovesTheTemporariesAndEndsTheProcess) {
  const std::string folder = test_signals::TempPath("signal_folder");
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal_number);
    mkdir(folder.c_str(), 0700);
    const std::string target = folder + "/out.npz";
    const std::string unrelated = folder + "/out.npz.tmpkeep00";  // not one of ours
    test_signals::WriteFile(target, "old");
    test_signals::WriteFile(unrelated, "other");
    const pid_t pid = fork();
    if (pid == 0) {
      trivox::detail::RemoveTemporariesOnSignals();
      trivox::Result<AtomicOutputFile> file = AtomicOutputFile::Create(target);
      if (!file.ok()) _exit(3);
      std::fputs("half written", file.value().stream());
      std::fflush(file.value().stream());
      // What libzip makes when it writes the archive by name.
      test_signals::WriteFile(file.value().temporary_path() + ".ab12cd", "archive");
      raise(signal_number);
      _exit(4);  // not reached: the signal ends the process
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), signal_number);
    std::vector<std::string> names = NamesIn(folder);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"out.npz", "out.npz.tmpkeep00"}));
    EXPECT_EQ(test_signals::ReadFile(target), "old");
    std::remove(target.c_str());
    std::remove(unrelated.c_str());
    rmdir(folder.c_str());
  }
}

}  // namespace
