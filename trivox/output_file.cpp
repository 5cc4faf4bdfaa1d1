#include "trivox/detail/output_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace trivox::detail {
namespace {

constexpr mode_t OUTPUT_FILE_MODE = 0666;  // before the umask, as fopen would create it
constexpr int MAX_LINK_HOPS = 40;          // as the kernel allows when opening a path
constexpr size_t LINK_BUFFER_BYTES = 4096;
constexpr int TEMPORARY_NAME_ATTEMPTS = 100;
constexpr int TEMPORARY_SUFFIX_CHARACTERS = 6;

// Six characters from [0-9a-z], different for every call in the process and
// unlikely to repeat across processes.
std::string TemporarySuffix() {
  static std::atomic<uint64_t> counter{0};
  static const uint64_t seed = std::random_device{}() ^ (static_cast<uint64_t>(getpid()) << 32);
  uint64_t v = (seed + counter.fetch_add(1)) * 0x9e3779b97f4a7c15ull;
  constexpr char DIGITS[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string suffix;
  for (int i = 0; i < TEMPORARY_SUFFIX_CHARACTERS; ++i) {
    suffix += DIGITS[v % 36];
    v /= 36;
  }
  return suffix;
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Error IoError(const std::string& path, const std::string& reason) {
  return Error{ErrorCode::kIoError, path + ": " + reason};
}

// Follows `path` while it is a symbolic link and returns the path the data
// finally goes to (which need not exist yet: a dangling link is written
// through, as fopen would). Folders along the way are left to the kernel.
Result<std::string> FinalTarget(const std::string& path) {
  std::string current = path;
  for (int hop = 0; hop <= MAX_LINK_HOPS; ++hop) {
    struct stat info;
    if (lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return current;
    std::vector<char> buffer(LINK_BUFFER_BYTES);
    const ssize_t length = readlink(current.c_str(), buffer.data(), buffer.size());
    if (length < 0 || static_cast<size_t>(length) >= buffer.size())
      return IoError(path, "its symbolic link cannot be read");
    const std::string link(buffer.data(), static_cast<size_t>(length));
    current = !link.empty() && link.front() == '/' ? link : FolderOf(current) + "/" + link;
  }
  return IoError(path, "too many levels of symbolic links");
}

// The temporaries open at this moment, for the signal handler: fixed slots of
// plain characters, so the handler reads them without allocating or locking.
// A slot is kFree, kFilling (being claimed or written) or kLive (its path may
// be removed). Paths too long for a slot are not listed.
constexpr int LIVE_SLOTS = 64;
constexpr size_t LIVE_PATH_BYTES = 4096;
enum SlotState : int { kFree, kFilling, kLive };
// Every member has a constant initial value, so the table is zero from the
// start (no code writes it before main): its 64 pages are only faulted in by
// a run that lists a temporary, one page per slot used.
struct LiveTemporary {
  std::atomic<int> state{kFree};
  char path[LIVE_PATH_BYTES] = {};
};
constinit LiveTemporary live_temporaries[LIVE_SLOTS];

int ListTemporary(const std::string& path) {
  if (path.size() >= LIVE_PATH_BYTES) return -1;
  for (int i = 0; i < LIVE_SLOTS; ++i) {
    int expected = kFree;
    if (live_temporaries[i].state.compare_exchange_strong(expected, kFilling)) {
      std::memcpy(live_temporaries[i].path, path.c_str(), path.size() + 1);
      live_temporaries[i].state.store(kLive);
      return i;
    }
  }
  return -1;
}

void UnlistTemporary(int slot) {
  if (slot >= 0) live_temporaries[slot].state.store(kFree);
}

// A library that writes by name (libzip) puts its own file beside ours,
// named <ours>.XXXXXX; those go too. Only calls that are safe in a signal
// handler: open, getdents64, unlinkat, close.
constexpr size_t COMPANION_SUFFIX_BYTES = 7;  // '.' and six characters
constexpr size_t DIRECTORY_BUFFER_BYTES = 8192;

void RemoveCompanions(const char* path) {
  const char* slash = std::strrchr(path, '/');
  char folder[LIVE_PATH_BYTES] = ".";
  if (slash != nullptr) {
    const size_t length = slash == path ? 1 : static_cast<size_t>(slash - path);
    std::memcpy(folder, path, length);
    folder[length] = '\0';
  }
  const char* base = slash == nullptr ? path : slash + 1;
  const size_t base_length = std::strlen(base);
  const int dir = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  alignas(8) char entries[DIRECTORY_BUFFER_BYTES];
  for (;;) {
    const long got = syscall(SYS_getdents64, dir, entries, sizeof entries);
    if (got <= 0) break;
    for (long at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
      const char* name = entry->d_name;
      if (std::strncmp(name, base, base_length) == 0 && name[base_length] == '.' &&
          std::strlen(name) == base_length + COMPANION_SUFFIX_BYTES)
        unlinkat(dir, name, 0);
      at += entry->d_reclen;
    }
  }
  close(dir);
}

extern "C" void RemoveTemporariesAndDie(int signal_number) {
  for (LiveTemporary& t : live_temporaries) {
    if (t.state.load() != kLive) continue;
    RemoveCompanions(t.path);
    unlink(t.path);
  }
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

}  // namespace

void RemoveTemporariesOnSignals() {
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
    struct sigaction action = {};
    action.sa_handler = RemoveTemporariesAndDie;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    sigaction(signal_number, &action, nullptr);
  }
}

AtomicOutputFile::AtomicOutputFile(AtomicOutputFile&& other) noexcept
    : target_path_(std::move(other.target_path_)),
      final_path_(std::move(other.final_path_)),
      temporary_path_(std::move(other.temporary_path_)),
      stream_(other.stream_),
      direct_(other.direct_),
      live_slot_(other.live_slot_) {
  other.stream_ = nullptr;
  other.temporary_path_.clear();
  other.live_slot_ = -1;
}

AtomicOutputFile& AtomicOutputFile::operator=(AtomicOutputFile&& other) noexcept {
  if (this != &other) {
    Discard();
    target_path_ = std::move(other.target_path_);
    final_path_ = std::move(other.final_path_);
    temporary_path_ = std::move(other.temporary_path_);
    stream_ = other.stream_;
    direct_ = other.direct_;
    live_slot_ = other.live_slot_;
    other.stream_ = nullptr;
    other.temporary_path_.clear();
    other.live_slot_ = -1;
  }
  return *this;
}

AtomicOutputFile::~AtomicOutputFile() { Discard(); }

Result<AtomicOutputFile> AtomicOutputFile::Create(const std::string& target_path) {
  if (target_path.empty()) return IoError("(empty path)", "no output path given");
  // A link is written through: the data replaces the file it points to and the
  // link stays a link.
  Result<std::string> resolved = FinalTarget(target_path);
  if (!resolved.ok()) return resolved.error();
  const std::string& final_path = resolved.value();
  struct stat target_info;
  const bool exists = stat(final_path.c_str(), &target_info) == 0;
  if (exists && S_ISDIR(target_info.st_mode)) return IoError(target_path, "is a folder");
  if (exists && !S_ISREG(target_info.st_mode)) {
    AtomicOutputFile file;
    file.target_path_ = target_path;
    file.final_path_ = final_path;
    file.direct_ = true;
    file.stream_ = std::fopen(final_path.c_str(), "wb");
    if (file.stream_ == nullptr)
      return IoError(target_path, std::string("cannot be opened (") + std::strerror(errno) + ")");
    return file;
  }
  // The temporary sits in the final target's folder so the rename never
  // crosses a file system. It is created 0666 and the kernel applies the
  // umask: reading the umask would mean setting it, which for a moment changes
  // the mode of files every other thread creates.
  std::string name;
  int fd = -1;
  for (int attempt = 0; attempt < TEMPORARY_NAME_ATTEMPTS && fd < 0; ++attempt) {
    name = final_path + ".tmp" + TemporarySuffix();
    fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, OUTPUT_FILE_MODE);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0)
    return IoError(target_path, std::string("cannot be created (") + std::strerror(errno) + ")");
  AtomicOutputFile file;
  file.target_path_ = target_path;
  file.final_path_ = final_path;
  file.temporary_path_ = name;
  file.live_slot_ = ListTemporary(name);
  file.stream_ = fdopen(fd, "wb");
  if (file.stream_ == nullptr) {
    close(fd);
    std::remove(name.c_str());
    file.temporary_path_.clear();
    return IoError(target_path, "cannot be opened for writing");
  }
  return file;
}

Status AtomicOutputFile::Commit() {
  if (direct_) {
    if (stream_ == nullptr) return IoError(target_path_, "nothing to commit");
    bool written = std::fflush(stream_) == 0 && std::ferror(stream_) == 0;
    written = std::fclose(stream_) == 0 && written;
    stream_ = nullptr;
    if (!written) return IoError(target_path_, "cannot be written (disk full or write error)");
    return Status();
  }
  if (temporary_path_.empty()) return IoError(target_path_, "nothing to commit");
  bool written = true;
  if (stream_ != nullptr) {
    written = std::fflush(stream_) == 0 && std::ferror(stream_) == 0;
    written = fsync(fileno(stream_)) == 0 && written;
    written = std::fclose(stream_) == 0 && written;
    stream_ = nullptr;
  }
  if (!written) {
    Discard();
    return IoError(target_path_, "cannot be written (disk full or write error)");
  }
  if (std::rename(temporary_path_.c_str(), final_path_.c_str()) != 0) {
    const std::string reason = std::strerror(errno);
    Discard();
    return IoError(target_path_, "cannot be put in place (" + reason + ")");
  }
  temporary_path_.clear();
  UnlistTemporary(live_slot_);
  live_slot_ = -1;
  return Status();
}

void AtomicOutputFile::Discard() {
  if (stream_ != nullptr) {
    std::fclose(stream_);
    stream_ = nullptr;
  }
  if (!temporary_path_.empty()) {
    std::remove(temporary_path_.c_str());
    temporary_path_.clear();
  }
  UnlistTemporary(live_slot_);
  live_slot_ = -1;
}

Status CheckOutputPath(const std::string& output_path, const std::string& input_path) {
  if (output_path.empty()) return IoError("(empty path)", "no output path given");
  // The folder that must take the temporary is the one of the file a link names.
  Result<std::string> resolved = FinalTarget(output_path);
  if (!resolved.ok()) return resolved.error();
  const std::string folder = FolderOf(resolved.value());
  struct stat folder_info;
  if (stat(folder.c_str(), &folder_info) != 0)
    return IoError(output_path, "the folder " + folder + " does not exist");
  if (!S_ISDIR(folder_info.st_mode)) return IoError(output_path, folder + " is not a folder");
  if (access(folder.c_str(), W_OK | X_OK) != 0)
    return IoError(output_path, "the folder " + folder + " is not writable");
  struct stat output_info;
  if (stat(output_path.c_str(), &output_info) == 0) {
    if (S_ISDIR(output_info.st_mode)) return IoError(output_path, "is a folder");
    struct stat input_info;
    if (!input_path.empty() && stat(input_path.c_str(), &input_info) == 0 &&
        input_info.st_dev == output_info.st_dev && input_info.st_ino == output_info.st_ino)
      return IoError(output_path, "is the input file; choose another output");
  }
  return Status();
}

}  // namespace trivox::detail
