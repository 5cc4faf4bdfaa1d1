// A bounded child-process runner for the robustness tests: standard input from
// /dev/null, a wall-clock limit after which the child is killed, an optional
// address-space limit, and the way the child ended (exit status or signal).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace robustness_support {

#ifdef TRIVOX_BINARY
struct BoundedRun {
  bool timed_out = false;  // killed after the time allowed
  int exit_status = -1;    // -1 unless the child exited by itself
  int signal = 0;          // the signal that ended the child, 0 if none
  std::string output;      // everything it wrote to standard output
  std::string errors;      // everything it wrote to standard error (sanitizer reports)
};

// Runs the built trivox with `arguments`. `address_space_bytes` > 0 caps the
// child's virtual memory (RLIMIT_AS) so that an allocation failure can be
// provoked without exhausting the machine.
inline BoundedRun RunBounded(const std::vector<std::string>& arguments, int timeout_ms,
                             int64_t address_space_bytes = 0) {
  BoundedRun run;
  int out_pipe[2];
  int err_pipe[2];
  if (pipe(out_pipe) != 0) return run;
  if (pipe(err_pipe) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    return run;
  }
  std::vector<std::string> words = {TRIVOX_BINARY};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  const pid_t pid = fork();
  if (pid == 0) {
    const int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd >= 0) dup2(null_fd, STDIN_FILENO);
    dup2(out_pipe[1], STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    close(out_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[0]);
    close(err_pipe[1]);
    if (address_space_bytes > 0) {
      rlimit limit = {static_cast<rlim_t>(address_space_bytes),
                      static_cast<rlim_t>(address_space_bytes)};
      setrlimit(RLIMIT_AS, &limit);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (pid < 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    return run;
  }

  // Drain both pipes until they close or the time runs out.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.output, &run.errors};
  int open_count = 2;
  while (open_count > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) {
      run.timed_out = true;
      break;
    }
    if (poll(fds, 2, static_cast<int>(left)) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(got));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (pollfd& p : fds)
    if (p.fd >= 0) close(p.fd);
  if (run.timed_out) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!run.timed_out) {
    if (WIFEXITED(status)) run.exit_status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
  }
  return run;
}
#endif  // TRIVOX_BINARY

// The lines of `output` that are not the program's progress report (file
// information, section titles, timing lines, blank lines, "complete.") nor the
// fixed tail of a failed read: what is left are the messages about the run.
inline std::vector<std::string> MessageLines(const std::string& output) {
  static const char* const progress_prefixes[] = {
      "File information", "Sampling : ", "Length ",  "Analysis", "Synthesis",   "complete.",
      "TUNO: ",           "Brelko: ",    "Vantel: ", "OSMIRA: ", "FENDRA_AP: ", "VOKRA: "};
  std::vector<std::string> messages;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    const std::string line = output.substr(start, end - start);
    start = end + 1;
    if (line.empty() || line == "error: File not found.") continue;
    bool progress = false;
    for (const char* prefix : progress_prefixes)
      if (line.rfind(prefix, 0) == 0) progress = true;
    if (!progress) messages.push_back(line);
  }
  return messages;
}

}  // namespace robustness_support
