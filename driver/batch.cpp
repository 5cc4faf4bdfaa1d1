#include "driver/batch.h"

#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <new>
#include <thread>

#include "common/parallel.h"
#include "trivox/detail/output_file.h"

namespace trivox_cli {
namespace {

constexpr auto PROGRESS_INTERVAL = std::chrono::milliseconds(250);
constexpr int SECONDS_PER_MINUTE = 60;
constexpr int MAX_SHARDS = 1000000;
// A list line holds an id and a path; far longer means the file is not a list
// (/dev/zero would otherwise be read into one endless line).
constexpr size_t MAX_LIST_LINE_BYTES = 64 * 1024;

using Clock = std::chrono::steady_clock;

std::string Trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  const size_t last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

int CoresAvailable() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

int64_t FileBytes(const std::string& path) {
  struct stat s;
  return stat(path.c_str(), &s) == 0 ? static_cast<int64_t>(s.st_size) : 0;
}

bool IsRegularFile(const std::string& path) {
  struct stat s;
  return stat(path.c_str(), &s) == 0 && S_ISREG(s.st_mode);
}

std::string MinutesSeconds(double seconds) {
  const long total = std::lround(std::max(0.0, seconds));
  char text[32];
  std::snprintf(text, sizeof text, "%ld:%02ld", total / SECONDS_PER_MINUTE,
                total % SECONDS_PER_MINUTE);
  return text;
}

// The batch's standard error: message lines and, on a terminal, one progress
// line that each message first clears and the next update redraws.
class BatchConsole {
 public:
  explicit BatchConsole(bool show_progress) : show_progress_(show_progress) {}

  void Line(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (progress_shown_) std::fputs("\r\033[K", stderr);
    progress_shown_ = false;
    std::fprintf(stderr, "%s\n", line.c_str());
  }

  void Progress(const std::string& line) {
    if (!show_progress_) return;
    std::lock_guard<std::mutex> lock(mutex_);
    std::fprintf(stderr, "\r\033[K%s", line.c_str());
    std::fflush(stderr);
    progress_shown_ = true;
  }

  void ClearProgress() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (progress_shown_) std::fputs("\r\033[K", stderr);
    progress_shown_ = false;
  }

 private:
  std::mutex mutex_;
  bool show_progress_;
  bool progress_shown_ = false;
};

struct Tally {
  std::atomic<int> done{0};  // finished, written or failed
  std::atomic<int> failed{0};
  std::atomic<int64_t> bytes_done{0};
  std::mutex seconds_mutex;
  double audio_seconds = 0.0;
};

// Reads up to the next newline (dropped) into line, stopping once it holds
// more than limit bytes. False at the end of the stream with nothing read.
bool ReadBoundedLine(std::istream& in, size_t limit, std::string* line) {
  line->clear();
  for (int c = in.get(); c != std::char_traits<char>::eof(); c = in.get()) {
    if (c == '\n') return true;
    line->push_back(static_cast<char>(c));
    if (line->size() > limit) return true;
  }
  return !line->empty();
}

}  // namespace

std::string EntryIdOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t dot = name.find_last_of('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return name;
}

bool ReadEntryList(const std::string& list_file, std::vector<BatchEntry>* entries,
                   std::string* message) {
  struct stat info;
  if (stat(list_file.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    *message = list_file + ": is a folder, not a list of files";
    return false;
  }
  std::ifstream in(list_file);
  if (!in) {
    *message = list_file + ": cannot be opened (" + std::strerror(errno) + ")";
    return false;
  }
  std::string line;
  for (int number = 1; ReadBoundedLine(in, MAX_LIST_LINE_BYTES, &line); ++number) {
    const std::string where = list_file + " line " + std::to_string(number) + ": ";
    if (line.size() > MAX_LIST_LINE_BYTES) {
      *message = where + "longer than " + std::to_string(MAX_LIST_LINE_BYTES / 1024) +
                 " KiB; a list holds one path (or ID PATH) per line";
      return false;
    }
    if (line.find('\0') != std::string::npos) {
      *message = where + "holds a NUL byte; a list is text, one path per line";
      return false;
    }
    const std::string text = Trimmed(line);
    if (text.empty() || text[0] == '#') continue;
    BatchEntry entry;
    const size_t space = text.find_first_of(" \t");
    if (space == std::string::npos) {
      entry.path = text;
      entry.id = EntryIdOf(text);
    } else {
      entry.id = text.substr(0, space);
      entry.path = Trimmed(text.substr(space));
    }
    if (entry.path.back() == '|') {
      *message = where + "commands (ending in |) are not run; give the audio file's path";
      return false;
    }
    if (entry.id.empty() || entry.id.find('/') != std::string::npos || entry.id == "." ||
        entry.id == "..") {
      *message = where + "the id '" + entry.id + "' cannot name a file";
      return false;
    }
    entries->push_back(entry);
  }
  if (in.bad()) {
    *message = list_file + ": cannot be read";
    return false;
  }
  return true;
}

bool ParseShard(const std::string& text, int* index, int* count) {
  int k = 0;
  int n = 0;
  char tail = 0;
  if (std::sscanf(text.c_str(), "%d/%d%c", &k, &n, &tail) != 2) return false;
  if (n < 1 || n > MAX_SHARDS || k < 1 || k > n) return false;
  *index = k;
  *count = n;
  return true;
}

int RunBatch(BatchCommand command, const BatchOptions& batch, const AnalysisOptions& analysis,
             const SynthesisOptions& synthesis, const RunOptions& run) {
  const std::string name = command == BatchCommand::kAnalyze ? "analyze" : "resynth";
  const std::string extension = command == BatchCommand::kAnalyze ? ".npz" : ".wav";
  const std::string who = "trivox " + name + ": ";

  std::vector<BatchEntry> all;
  for (const std::string& path : batch.inputs) {
    if (path == "-") {
      std::fprintf(stderr, "%sstandard input (-) cannot be one of several inputs\n", who.c_str());
      return kExitUsage;
    }
    all.push_back({EntryIdOf(path), path});
  }
  if (!batch.list_file.empty()) {
    std::string message;
    if (!ReadEntryList(batch.list_file, &all, &message)) {
      std::fprintf(stderr, "%s\n", message.c_str());
      return kExitFailure;
    }
  }
  if (all.empty()) {
    std::fprintf(stderr, "%sno input files\n", who.c_str());
    return kExitUsage;
  }
  // Names are checked over the whole list, so every shard agrees.
  std::map<std::string, std::string> first_path_of;
  for (const BatchEntry& e : all) {
    auto [it, fresh] = first_path_of.emplace(e.id, e.path);
    if (!fresh) {
      std::fprintf(stderr, "%s/%s%s: written by two entries (%s and %s)\n", batch.out_dir.c_str(),
                   e.id.c_str(), extension.c_str(), it->second.c_str(), e.path.c_str());
      return kExitFailure;
    }
  }

  struct Job {
    BatchEntry entry;
    std::string output;
    int64_t bytes;
  };
  std::vector<Job> jobs;
  int skipped = 0;
  for (size_t i = static_cast<size_t>(batch.shard_index - 1); i < all.size();
       i += static_cast<size_t>(batch.shard_count)) {
    Job job{all[i], batch.out_dir + "/" + all[i].id + extension, 0};
    // Every output is checked before any work: a missing or unwritable
    // folder, or an output that is its own input.
    const trivox::Status status = trivox::detail::CheckOutputPath(job.output, job.entry.path);
    if (!status.ok()) {
      std::fprintf(stderr, "%s\n", status.error().message.c_str());
      return kExitFailure;
    }
    // Outputs appear only when complete, so one that exists is done.
    if (batch.resume && IsRegularFile(job.output)) {
      ++skipped;
      continue;
    }
    job.bytes = FileBytes(job.entry.path);
    jobs.push_back(job);
  }

  const int workers = std::max(1, std::min<int>(batch.jobs == 0 ? CoresAvailable() : batch.jobs,
                                                static_cast<int>(jobs.size())));
  RunOptions per_file = run;
  per_file.quiet = true;
  // Files run as tasks on one pool of `workers` threads, and each file's
  // stages ask for the same count: while every thread holds a file they run
  // on it alone, and once no file is left to start, the threads that come
  // free help the files still running instead of idling until the last one
  // ends. The pool holds `workers` threads at most (and no more than the
  // cores), so files never run on more threads than that between them.
  if (!batch.threads_given && workers > 1) per_file.threads = workers;

  BatchConsole console(!run.quiet && isatty(STDERR_FILENO) == 1);
  SetMessageSink([&console](const std::string& line) { console.Line(line); });
  Tally tally;
  int64_t bytes_total = 0;
  for (const Job& job : jobs) bytes_total += job.bytes;
  const auto start = Clock::now();

  auto work = [&](size_t i) {
    const Job& job = jobs[i];
    double seconds = 0.0;
    RunOptions options = per_file;
    options.audio_seconds = &seconds;
    int status = kExitFailure;
    try {
      status = command == BatchCommand::kAnalyze
                   ? RunAnalyze(job.entry.path, job.output, analysis, options)
                   : RunResynth(job.entry.path, job.output, analysis, synthesis, options);
    } catch (const std::bad_alloc&) {
      console.Line(job.entry.path + ": not enough memory");
    }
    if (status != kExitSuccess) tally.failed.fetch_add(1);
    {
      std::lock_guard<std::mutex> lock(tally.seconds_mutex);
      tally.audio_seconds += seconds;
    }
    tally.bytes_done.fetch_add(job.bytes);
    tally.done.fetch_add(1);
  };

  auto draw_progress = [&]() {
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    double audio = 0.0;
    {
      std::lock_guard<std::mutex> seconds_lock(tally.seconds_mutex);
      audio = tally.audio_seconds;
    }
    const int64_t bytes = tally.bytes_done.load();
    std::string line = name + ": " + std::to_string(tally.done.load()) + "/" +
                       std::to_string(jobs.size()) + " files";
    if (tally.failed.load() > 0) line += ", " + std::to_string(tally.failed.load()) + " failed";
    char rate[96];
    std::snprintf(rate, sizeof rate, ", %.1f audio s/s", elapsed > 0.0 ? audio / elapsed : 0.0);
    line += rate;
    if (bytes > 0)
      line += ", " + MinutesSeconds(elapsed * static_cast<double>(bytes_total - bytes) / bytes) +
              " left";
    console.Progress(line);
  };
  // The first line is drawn before any file starts; then a thread of its own
  // redraws it, so it moves while every worker is busy with a long file.
  draw_progress();
  TaskGraph files;
  for (size_t i = 0; i < jobs.size(); ++i) files.Add([&work, i] { work(i); });
  std::mutex wait_mutex;
  std::condition_variable finished;
  bool all_done = false;
  std::thread progress([&]() {
    std::unique_lock<std::mutex> lock(wait_mutex);
    while (!finished.wait_for(lock, PROGRESS_INTERVAL, [&] { return all_done; })) draw_progress();
  });
  files.Run(workers);
  {
    std::lock_guard<std::mutex> lock(wait_mutex);
    all_done = true;
  }
  finished.notify_all();
  progress.join();
  console.ClearProgress();
  SetMessageSink({});

  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const int failed = tally.failed.load();
  if (!run.quiet) {
    char summary[256];
    std::snprintf(summary, sizeof summary,
                  "%s%zu files: %zu written, %d failed, %d skipped as complete; %.1f s of audio in "
                  "%.1f s (%.1f audio s/s)",
                  who.c_str(), jobs.size() + static_cast<size_t>(skipped),
                  jobs.size() - static_cast<size_t>(failed), failed, skipped, tally.audio_seconds,
                  elapsed, elapsed > 0.0 ? tally.audio_seconds / elapsed : 0.0);
    std::fprintf(stderr, "%s\n", summary);
  }
  return failed > 0 ? kExitFailure : kExitSuccess;
}

}  // namespace trivox_cli
