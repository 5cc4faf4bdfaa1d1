// The built trivox as a child process with chosen arguments and standard
// input, its standard output and error captured apart, and small file helpers
// for the command-line tests.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_signals.h"

namespace subcommand_runner {

using test_signals::ReadFile;
using test_signals::TempPath;

struct ChildRun {
  int status = -1;  // exit status; -1 when the child did not exit normally
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs trivox with `arguments`; standard input comes from `input_file` (or
// /dev/null), standard output and error are captured through files.
inline ChildRun Trivox(const std::vector<std::string>& arguments,
                       const std::string& input_file = "/dev/null") {
  static int counter = 0;
  const std::string out_path = TempPath("child_out_" + std::to_string(counter));
  const std::string err_path = TempPath("child_err_" + std::to_string(counter++));
  std::vector<std::string> words = {TRIVOX_BINARY};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int in = open(input_file.c_str(), O_RDONLY);
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0) _exit(127);
    dup2(in, STDIN_FILENO);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    execv(argv[0], argv.data());
    _exit(127);
  }
  ChildRun run;
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status))
    run.status = WEXITSTATUS(status);
  run.out = ReadFile(out_path);
  run.err = ReadFile(err_path);
  std::remove(out_path.c_str());
  std::remove(err_path.c_str());
  return run;
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline bool Exists(const std::string& path) {
  struct stat s;
  return stat(path.c_str(), &s) == 0;
}

// Names in `folder` that hold `part` (left-over temporaries).
inline std::vector<std::string> NamesWith(const std::string& folder, const std::string& part) {
  std::vector<std::string> names;
  if (DIR* d = opendir(folder.c_str())) {
    while (dirent* e = readdir(d))
      if (std::string(e->d_name).find(part) != std::string::npos) names.push_back(e->d_name);
    closedir(d);
  }
  return names;
}

// A fresh folder for one test's files.
inline std::string Folder(const std::string& name) {
  const std::string folder = TempPath(name);
  mkdir(folder.c_str(), 0700);
  return folder;
}

inline void RemoveFolder(const std::string& folder) {
  if (DIR* d = opendir(folder.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") std::remove((folder + "/" + n).c_str());
    }
    closedir(d);
  }
  rmdir(folder.c_str());
}

// Runs trivox with standard error on a terminal (a pseudo-terminal read here);
// standard output goes to a file and is returned in `out`.
inline ChildRun TrivoxOnTerminal(const std::vector<std::string>& arguments) {
  const std::string out_path = TempPath("terminal_out");
  std::vector<std::string> words = {TRIVOX_BINARY};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  int master = -1;
  int slave = -1;
  ChildRun run;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return run;
  const pid_t pid = fork();
  if (pid == 0) {
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0) _exit(127);
    dup2(in, STDIN_FILENO);
    dup2(out, STDOUT_FILENO);
    dup2(slave, STDERR_FILENO);
    close(master);
    close(slave);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(slave);
  char buffer[4096];
  // Reading ends with an error (EIO) once the child and its copies of the
  // terminal are gone.
  for (ssize_t got; (got = read(master, buffer, sizeof buffer)) > 0;) run.err.append(buffer, got);
  close(master);
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status))
    run.status = WEXITSTATUS(status);
  run.out = ReadFile(out_path);
  std::remove(out_path.c_str());
  return run;
}

}  // namespace subcommand_runner
