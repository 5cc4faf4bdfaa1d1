// WAV images with chosen header fields and chunks, and a child-process runner
// that controls the program's standard input (pipe, closed, terminal), for the
// WAV and driver tests.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/test_signals.h"

namespace io_driver_helpers {

// Every field of a WAV image the reader looks at; the defaults make a canonical
// 16-bit mono 16 kHz file holding `payload`.
struct WavImage {
  std::string riff_tag = "RIFF";
  std::string form_tag = "WAVE";
  std::string before_fmt;  // chunks placed between the form type and "fmt "
  std::string fmt_tag = "fmt ";
  uint32_t fmt_size = 16;
  uint32_t format_tag = 1;
  uint32_t channels = 1;
  uint32_t fs = 16000;
  uint32_t bits_field = 16;  // the whole 16-bit field
  std::string before_data;   // chunks (or stray bytes) between fmt and data
  bool has_data_header = true;
  int64_t data_size = -1;  // -1: the payload's length
  std::string payload;     // the bytes after the data chunk header
};

inline std::string Bytes(const WavImage& w) {
  using test_signals::AppendLittleEndian;
  const uint32_t bytes_per_sample = (w.bits_field & 0xFF) / 8;
  std::string out = w.riff_tag;
  std::string rest = w.form_tag + w.before_fmt + w.fmt_tag;
  AppendLittleEndian(rest, w.fmt_size, 4);
  AppendLittleEndian(rest, w.format_tag, 2);
  AppendLittleEndian(rest, w.channels, 2);
  AppendLittleEndian(rest, w.fs, 4);
  AppendLittleEndian(rest, w.fs * bytes_per_sample, 4);
  AppendLittleEndian(rest, bytes_per_sample, 2);
  AppendLittleEndian(rest, w.bits_field, 2);
  rest += w.before_data;
  if (w.has_data_header) {
    rest += "data";
    AppendLittleEndian(rest,
                       static_cast<uint32_t>(w.data_size < 0 ? w.payload.size() : w.data_size), 4);
  }
  rest += w.payload;
  AppendLittleEndian(out, static_cast<uint32_t>(rest.size()), 4);
  return out + rest;
}

// A chunk with its header and the pad byte of an odd payload.
inline std::string Chunk(const std::string& tag, const std::string& payload) {
  std::string out = tag;
  test_signals::AppendLittleEndian(out, static_cast<uint32_t>(payload.size()), 4);
  out += payload;
  if (payload.size() % 2 != 0) out.push_back('\0');
  return out;
}

// 16-bit little-endian sample bytes.
inline std::string Samples16(const std::vector<int>& values) {
  std::string out;
  for (int v : values) test_signals::AppendLittleEndian(out, static_cast<uint32_t>(v), 2);
  return out;
}

#ifdef TRIVOX_BINARY
enum class InputKind {
  kOpenPipe,  // a pipe whose writer stays open and never writes
  kClosed,    // standard input closed
};

struct Child {
  pid_t pid = -1;
  int output_fd = -1;  // read end of the child's standard output
};

// Starts the built trivox with `arguments`; its standard input is `input_fd`
// (or closed when -1) and its standard output a pipe.
inline Child Spawn(const std::vector<std::string>& arguments, int input_fd) {
  int out_pipe[2];
  Child child;
  if (pipe(out_pipe) != 0) return child;
  std::vector<std::string> words = {TRIVOX_BINARY};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  child.pid = fork();
  if (child.pid == 0) {
    if (input_fd >= 0) {
      dup2(input_fd, STDIN_FILENO);
      if (input_fd != STDIN_FILENO) close(input_fd);
    } else {
      close(STDIN_FILENO);
    }
    dup2(out_pipe[1], STDOUT_FILENO);
    close(out_pipe[0]);
    close(out_pipe[1]);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(out_pipe[1]);
  child.output_fd = out_pipe[0];
  return child;
}

// Appends the child's output to `output` until it contains `needle`, the
// output ends, or `timeout_ms` passes. True when `needle` was seen.
inline bool ReadUntil(const Child& child, std::string* output, const std::string& needle,
                      int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (output->find(needle) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return false;
    pollfd p = {child.output_fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char buffer[4096];
    const ssize_t got = read(child.output_fd, buffer, sizeof buffer);
    if (got <= 0) return output->find(needle) != std::string::npos;
    output->append(buffer, static_cast<size_t>(got));
  }
  return true;
}

// True while the child has not exited.
inline bool StillRunning(const Child& child) {
  int status;
  return waitpid(child.pid, &status, WNOHANG) == 0;
}

// Reads the rest of the output and waits for the exit status; a child still
// running after `timeout_ms` is killed and -1 is returned.
inline int Finish(Child* child, std::string* output, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  ReadUntil(*child, output, std::string("\0never\0", 7), timeout_ms);
  close(child->output_fd);
  int status = 0;
  while (waitpid(child->pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(child->pid, SIGKILL);
      waitpid(child->pid, &status, 0);
      return -1;
    }
    usleep(1000);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct RunResult {
  int exit_status;  // -1: did not exit by itself within the time allowed
  std::string output;
};

// Runs trivox to completion with the given kind of standard input.
inline RunResult RunWithInput(const std::vector<std::string>& arguments, InputKind kind,
                              int timeout_ms) {
  int in_pipe[2] = {-1, -1};
  if (kind == InputKind::kOpenPipe && pipe(in_pipe) != 0) return {-1, ""};
  Child child = Spawn(arguments, kind == InputKind::kOpenPipe ? in_pipe[0] : -1);
  if (in_pipe[0] >= 0) close(in_pipe[0]);
  RunResult result{-1, ""};
  if (child.pid > 0) result.exit_status = Finish(&child, &result.output, timeout_ms);
  if (in_pipe[1] >= 0) close(in_pipe[1]);
  return result;
}
#endif  // TRIVOX_BINARY

}  // namespace io_driver_helpers
