// Output files that appear whole or not at all. The data is written to a
// temporary file in the target's folder and renamed onto the target only after
// a complete, flushed and closed write, so a failure (a full disk, a killed
// process) never leaves a partial file and never replaces one that was there.
//
// Calling order: Create, write through stream() (or to temporary_path() with a
// library that opens files by name), then Commit. Destroying an uncommitted
// file removes the temporary. Not for "-" (standard output).
//
// A target that exists and is not a regular file (a device such as /dev/null,
// a named pipe) cannot be replaced by a rename without destroying it: such a
// target is opened and written directly, and temporary_path() is empty.
//
// A target that is a symbolic link is written through: the temporary is made
// beside the file the link finally points to and renamed onto that file, so
// the link stays and the file it names gets the new contents.
#pragma once

#include <cstdio>
#include <string>

#include "trivox/result.h"

namespace trivox::detail {

class AtomicOutputFile {
 public:
  AtomicOutputFile() = default;
  AtomicOutputFile(const AtomicOutputFile&) = delete;
  AtomicOutputFile& operator=(const AtomicOutputFile&) = delete;
  AtomicOutputFile(AtomicOutputFile&& other) noexcept;
  AtomicOutputFile& operator=(AtomicOutputFile&& other) noexcept;
  ~AtomicOutputFile();

  // Creates a fresh temporary file (mode 0666 less the umask) beside
  // target_path, or beside the file it finally points to when it is a symbolic
  // link, and opens it for binary writing; or opens an existing target that is
  // not a regular file directly. Fails (kIoError) when the folder is missing or
  // not writable, or the target cannot be opened; the message names target_path.
  static Result<AtomicOutputFile> Create(const std::string& target_path);

  FILE* stream() { return stream_; }
  const std::string& temporary_path() const { return temporary_path_; }
  const std::string& target_path() const { return target_path_; }

  // Closes the stream (when open), checks every write reached the file and
  // renames the temporary onto the target. On failure the temporary is removed
  // and the target is untouched. A directly opened target is only closed.
  Status Commit();

  // Closes and removes the temporary without touching the target.
  void Discard();

 private:
  std::string target_path_;  // as given, for messages
  std::string final_path_;   // target_path_ with its symbolic links followed
  std::string temporary_path_;
  FILE* stream_ = nullptr;
  bool direct_ = false;  // the target itself is open (not a regular file)
  int live_slot_ = -1;   // its entry in the list RemoveTemporariesOnSignals reads
};

// Makes SIGINT, SIGTERM, SIGHUP and SIGPIPE first remove the temporaries of
// every AtomicOutputFile not yet committed or discarded, then end the process
// as the signal would have. For programs (the trivox command); a library
// caller keeps its own signal handling.
void RemoveTemporariesOnSignals();

// Refuses, before any work, an output that cannot be created: its folder is
// missing or not writable (for a symbolic link: the folder of the file it
// points to), or it names the same file as input_path (when given).
// Does not create anything.
Status CheckOutputPath(const std::string& output_path, const std::string& input_path = "");

}  // namespace trivox::detail
