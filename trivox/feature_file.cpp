// Feature files: features as a numpy .npz archive, written with libzip and read
// back with every size bounded by what the file can hold.
#include "trivox/feature_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <new>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/shared_helpers.h"
#include "trivox/detail/excitation_half.h"
#include "trivox/detail/feature_checks.h"
#include "trivox/detail/npy_header.h"
#include "trivox/detail/output_file.h"
#include "trivox/trivox.h"

namespace trivox {
namespace {

using detail::NpyHeader;
using detail::NpyType;

static_assert(std::endian::native == std::endian::little,
              "feature files store little-endian arrays and are copied as they are in memory");

// Deflate codes at most 258 bytes per 2 bits, so no honest deflated entry
// grows more than 1032 times; a declaration beyond that is a lie.
constexpr uint64_t MAX_DEFLATE_RATIO = 1032;
// A multiple of both element sizes, 4 and 8, so a full chunk holds whole elements: 16384 or 8192
// of them.
constexpr size_t READ_CHUNK_BYTES = 64 * 1024;      // bounded buffer for converted reads
// Versions 2 and 3 have a four-byte length field that can declare up to 4 GiB, so this caps the
// string allocated for the dict.
constexpr uint64_t MAX_NPY_DICT_BYTES = 64 * 1024;  // numpy writes far less than this
// Entries are dated 1980-01-01 00:00, the first day a zip can hold, so the
// same features always give the same bytes.
constexpr zip_uint16_t ENTRY_DOS_TIME = 0;
// A DOS date packs the years since 1980 above bit 9, the month from bit 5 and the day in the low
// five bits, so this is 33.
constexpr zip_uint16_t ENTRY_DOS_DATE = (0 << 9) | (1 << 5) | 1;
constexpr int64_t MAX_FRAMES = std::numeric_limits<int32_t>::max();
constexpr size_t NOISE_WORDS = 4;

// ---------------------------------------------------------------- writing

constexpr size_t NARROW_CHUNK_VALUES = 16 * 1024;     // doubles narrowed to float32 per write
constexpr const char* SPOOL_NAME_PATTERN = "XXXXXX";  // filled in by mkostemp

// One .npy entry served to libzip on demand: bytes made from arrays in memory,
// or the whole entry read back from a spool file.
struct OutputEntry {
  std::string name;
  detail::NpyEntryBytes bytes;
  // Borrowed from a Spool, which has to stay open until the archive is closed.
  int spool_fd = -1;  // when >= 0, the entry is this file's first spool_bytes bytes
  uint64_t spool_bytes = 0;
  // The next byte to serve. It is set to 0 when libzip opens the entry and advances by what was
  // handed over, so it never passes total().
  uint64_t position = 0;
  // WriteArchive initialises this before libzip can call ServeEntry, which stores failures here
  // for ZIP_SOURCE_ERROR.
  zip_error_t error;

  uint64_t total() const { return spool_fd >= 0 ? spool_bytes : bytes.total(); }
};

// Serves the next bytes of a spooled entry and returns how many, 0 at the end or -1 with
// entry.error set. It may return fewer than asked for; libzip then calls again.
zip_int64_t ReadSpool(OutputEntry& entry, void* data, zip_uint64_t length) {
  const uint64_t wanted = std::min<uint64_t>(length, entry.spool_bytes - entry.position);
  if (wanted == 0) return 0;
  ssize_t got;
  do {
    // pread takes the offset from entry.position and leaves the descriptor's own file offset
    // alone, which the spool's FILE stream shares. A call interrupted by a signal is repeated.
    got = pread(entry.spool_fd, data, static_cast<size_t>(wanted),
                static_cast<off_t>(entry.position));
  } while (got < 0 && errno == EINTR);
  if (got <= 0) {
    // A spool never holds fewer bytes than were written to it; 0 means it was cut.
    zip_error_set(&entry.error, ZIP_ER_READ, got < 0 ? errno : EIO);
    return -1;
  }
  entry.position += static_cast<uint64_t>(got);
  return got;
}

// The callback through which libzip pulls an entry's bytes. state is the OutputEntry passed to
// zip_source_function, and the meaning of data and length depends on the command. The calls come
// while WriteArchive runs, mostly from zip_close, so the entry and the arrays it points to must
// stay put until then.
zip_int64_t ServeEntry(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
  OutputEntry& entry = *static_cast<OutputEntry*>(state);
  switch (command) {
    case ZIP_SOURCE_OPEN:
      // Starting over at each open lets libzip read the entry more than once.
      entry.position = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      if (entry.spool_fd >= 0) return ReadSpool(entry, data, length);
      const uint64_t n =
          entry.bytes.CopyOut(entry.position, static_cast<unsigned char*>(data), length);
      entry.position += n;
      return static_cast<zip_int64_t>(n);
    }
    case ZIP_SOURCE_CLOSE:
    // There is nothing to release: the entry belongs to the vector WriteArchive was given, and the
    // spool descriptor to its Spool.
    case ZIP_SOURCE_FREE:
      return 0;
    case ZIP_SOURCE_STAT: {
      // The macro checks that length has room for the struct, and otherwise gives null with the
      // error set.
      zip_stat_t* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &entry.error);
      if (st == nullptr) return -1;
      zip_stat_init(st);
      // The size is known before a byte is read, from the header and payload lengths or from the
      // spool's count.
      st->size = entry.total();
      st->valid |= ZIP_STAT_SIZE;
      return sizeof(*st);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&entry.error, data, length);
    case ZIP_SOURCE_SUPPORTS:
      // The list ends at -1. Seeking is not offered, so libzip reads an entry from start to end.
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                            ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                            ZIP_SOURCE_SUPPORTS, -1);
    default:
      zip_error_set(&entry.error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// Makes a 0-d entry that owns its payload, so it may be built from a temporary. T must have the
// layout that type names: the header takes its dtype from type and the payload its length from
// sizeof(T), and the reader refuses an entry where the two disagree.
template <typename T>
OutputEntry Scalar(const char* name, NpyType type, T value) {
  OutputEntry e;
  e.name = std::string(name) + ".npy";
  e.bytes.header = detail::MakeNpyHeader(type, {});
  e.bytes.scalar.resize(sizeof(T));
  std::memcpy(e.bytes.scalar.data(), &value, sizeof(T));
  e.bytes.payload_bytes = sizeof(T);
  return e;
}

// A float64 array of frame values, served from the caller's memory.
OutputEntry FrameValues(const char* name, std::span<const double> values) {
  OutputEntry e;
  e.name = std::string(name) + ".npy";
  e.bytes.header = detail::MakeNpyHeader(NpyType::kFloat64, {static_cast<int64_t>(values.size())});
  // Only the pointer is kept, so the caller's values must outlive the writing of the archive.
  e.bytes.raw = reinterpret_cast<const unsigned char*>(values.data());
  e.bytes.payload_bytes = values.size() * sizeof(double);
  return e;
}

// Returns a copy, because libzip's text lives in the error object and is gone once that is
// finished or its archive discarded.
std::string ZipMessage(zip_error_t* error) { return zip_error_strerror(error); }

Error WriteError(const std::string& path, const std::string& reason) {
  return Error{ErrorCode::kIoError, path + ": cannot be written (" + reason + ")"};
}

// Copies the bytes of a (closed) source to out, through a bounded buffer.
bool CopySource(zip_source_t* source, FILE* out) {
  if (zip_source_open(source) != 0) return false;
  std::vector<unsigned char> chunk(READ_CHUNK_BYTES);
  bool ok = true;
  for (;;) {
    // A negative count is an error and 0 is the end; both leave the loop, but only the first
    // clears ok. The source is closed on either path.
    const zip_int64_t n = zip_source_read(source, chunk.data(), chunk.size());
    if (n < 0) ok = false;
    if (n <= 0) break;
    if (std::fwrite(chunk.data(), 1, static_cast<size_t>(n), out) != static_cast<size_t>(n)) {
      ok = false;
      break;
    }
  }
  zip_source_close(source);
  return ok;
}

// Writes the entries, stored and in this order, as the archive at `file` and
// commits it. `path` is the target as the caller named it, for messages.
Status WriteArchive(std::vector<OutputEntry>& entries, detail::AtomicOutputFile& file,
                    const std::string& path) {
  // Done before the entries are handed to libzip, since ServeEntry may write to these at any call.
  for (OutputEntry& e : entries) zip_error_init(&e.error);
  // A regular target: libzip writes the archive by name, into its own
  // temporary beside ours, renamed onto ours by zip_close; ours is then
  // renamed onto the target. A device or pipe opened directly cannot be
  // named or seeked, so the archive is built in memory and copied to it.
  const bool by_name = !file.temporary_path().empty();
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* memory = nullptr;
  zip_t* archive = nullptr;
  // The temporary was created with the mode an ordinary create gives; libzip
  // replaces it by a file of its own, which gets the same mode back below
  // (reading the umask instead would briefly change it for every thread).
  struct stat temporary_info;
  if (by_name && stat(file.temporary_path().c_str(), &temporary_info) != 0)
    return WriteError(path, std::strerror(errno));
  if (by_name) {
    int open_error = 0;
    archive = zip_open(file.temporary_path().c_str(), ZIP_TRUNCATE, &open_error);
    zip_error_set(&error, open_error, 0);
  } else {
    memory = zip_source_buffer_create(nullptr, 0, 0, &error);
    if (memory != nullptr) {
      // The archive takes over one reference and drops it when it closes. This second one keeps
      // the finished bytes readable for CopySource and is given back by release.
      zip_source_keep(memory);
      archive = zip_open_from_source(memory, ZIP_TRUNCATE, &error);
    }
  }
  // Clearing the pointer makes a second call do nothing, and in the by-name case there is nothing
  // to drop at all.
  auto release = [&] {
    if (memory != nullptr) zip_source_free(memory);
    memory = nullptr;
  };
  if (archive == nullptr) {
    // The message is copied out before zip_error_fini frees the text behind it.
    const std::string message = ZipMessage(&error);
    zip_error_fini(&error);
    release();
    return WriteError(path, message);
  }
  zip_error_fini(&error);
  // For errors after the archive is open. The text has to be taken first, because zip_discard
  // frees the archive that holds it. Discarding drops the pending entries without writing them.
  auto fail = [&](const std::string& what) -> Status {
    const std::string message = ZipMessage(zip_get_error(archive));
    zip_discard(archive);
    release();
    return WriteError(path, what + ": " + message);
  };
  // Each source keeps the address of its entry, so the vector must not grow or move until
  // zip_close has returned.
  for (OutputEntry& e : entries) {
    zip_source_t* source = zip_source_function(archive, ServeEntry, &e);
    if (source == nullptr) return fail(e.name);
    const zip_int64_t index = zip_file_add(archive, e.name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      // A successful zip_file_add takes ownership of the source; after a failed one it is still
      // ours to free.
      zip_source_free(source);
      return fail(e.name);
    }
    const zip_uint64_t i = static_cast<zip_uint64_t>(index);
    // Stored, as numpy.savez writes them, so numpy can map the arrays.
    if (zip_set_file_compression(archive, i, ZIP_CM_STORE, 0) != 0 ||
        zip_file_set_dostime(archive, i, ENTRY_DOS_TIME, ENTRY_DOS_DATE, 0) != 0)
      return fail(e.name);
  }
  // The data is written here: the calls above only queue the entries, and libzip now reads them
  // through ServeEntry. A failed close leaves the archive open, so fail can still ask it for the
  // reason and discard it.
  if (zip_close(archive) != 0) return fail("closing the archive");

  if (!by_name) {
    // Possible only after zip_close, which puts the finished archive into the memory source.
    const bool copied = CopySource(memory, file.stream());
    release();
    if (!copied) return Error{ErrorCode::kIoError, path + ": cannot be written"};
    return file.Commit();
  }
  // libzip's file was never synced: flush it before the final rename.
  const int fd = open(file.temporary_path().c_str(), O_RDONLY | O_CLOEXEC);
  // Reopened by name because libzip's rename put another file at this path; file.stream() still
  // refers to the one that was replaced.
  if (fd < 0) return WriteError(path, "reopening");
  // The mask keeps the permission bits of st_mode and drops the file type. The sync comes before
  // Commit so that the target's name never points to data that has not been flushed.
  const bool synced = fchmod(fd, temporary_info.st_mode & 07777) == 0 && fsync(fd) == 0;
  close(fd);
  if (!synced) return WriteError(path, "disk full?");
  return file.Commit();
}

// One row-wise array on its way into the archive: its whole .npy entry (the
// header, then the rows as they arrive) in a file that is unlinked as soon as
// it is made, so it vanishes with its descriptor however the process ends.
class Spool {
 public:
  Spool() = default;
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;
  ~Spool() { Close(); }

  // Makes the file from name_prefix plus six random characters and writes header.
  bool Open(const std::string& name_prefix, const std::string& header) {
    // A local, writable string, because mkostemp replaces the six X characters in place.
    std::string name = name_prefix + SPOOL_NAME_PATTERN;
    const int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return Failed();
    unlink(name.c_str());
    stream_ = fdopen(fd, "w+b");
    if (stream_ == nullptr) {
      // Called before close, which could overwrite the errno that tells why fdopen failed.
      Failed();
      close(fd);
      return false;
    }
    return Write(header.data(), header.size());
  }

  bool is_open() const { return stream_ != nullptr; }

  // Appends bytes through the stream's buffer; Open must have succeeded. bytes_ grows only after a
  // complete write and includes the header that Open wrote, so it is the size of the whole .npy
  // entry.
  bool Write(const void* data, size_t bytes) {
    if (bytes > 0 && std::fwrite(data, 1, bytes, stream_) != bytes) return Failed();
    bytes_ += bytes;
    return true;
  }

  // Writes count doubles as float32, through scratch (NARROW_CHUNK_VALUES floats).
  bool WriteNarrowed(const double* values, size_t count, std::vector<float>& scratch) {
    // Works in pieces so the scratch stays small whatever the block size: 40000 doubles go out as
    // 16384, 16384 and 7232 floats. scratch must already hold NARROW_CHUNK_VALUES elements,
    // because it is indexed and not resized here.
    for (size_t done = 0; done < count;) {
      const size_t n = std::min(NARROW_CHUNK_VALUES, count - done);
      for (size_t i = 0; i < n; ++i) scratch[i] = detail::ToFloat32(values[done + i]);
      if (!Write(scratch.data(), n * sizeof(float))) return false;
      done += n;
    }
    return true;
  }

  // Everything written so far reaches the file, for reading back by descriptor.
  bool Flush() {
    // Needed before ReadSpool, which reads the descriptor and cannot see bytes still in the
    // stream's buffer; the entry would look cut short. ferror also reports a write that failed
    // earlier.
    if (std::fflush(stream_) != 0 || std::ferror(stream_) != 0) return Failed();
    return true;
  }

  // Valid only while the stream is open, since Close closes the descriptor with it.
  int fd() const { return fileno(stream_); }
  uint64_t bytes() const { return bytes_; }
  // The reason of the last failure, for a message.
  std::string reason() const { return std::strerror(errno_); }

  // May be called repeatedly: State::Release closes the spools and the destructor does so again.
  // The file has no name by then, so closing it also frees its disk space.
  void Close() {
    if (stream_ != nullptr) std::fclose(stream_);
    stream_ = nullptr;
  }

 private:
  // Saves errno at once, before later calls change it, and falls back to EIO when none was set, so
  // reason() has something to say. It returns false so that callers can return it directly.
  bool Failed() {
    errno_ = errno != 0 ? errno : EIO;
    return false;
  }

  FILE* stream_ = nullptr;
  uint64_t bytes_ = 0;
  int errno_ = 0;
};

// Keeps the code of the failed check, so kTooLong stays distinguishable from kInvalidArgument. The
// overload below is for problems found in this file, which are always wrong arguments.
Error NotSaved(const std::string& path, const Error& e) {
  return Error{e.code, path + ": not saved: " + e.message};
}

Error NotSaved(const std::string& path, const std::string& problem) {
  return Error{ErrorCode::kInvalidArgument, path + ": not saved: " + problem};
}

Error OutOfMemory(const std::string& path) {
  return Error{ErrorCode::kOutOfMemory, path + ": not enough memory to write the features"};
}

// Where the spools are made: beside the archive's temporary, so on the disk
// the target is on, and named after it, so that a signal that ends the process
// between a spool's creation and its unlinking removes it with the rest. For
// a device or a pipe: the system's temporary folder (/dev is no place for data).
std::string SpoolPrefix(const detail::AtomicOutputFile& file) {
  // An archive temporary named T gives spools named T. plus six characters. TMPDIR counts only
  // when it is set and not empty.
  if (!file.temporary_path().empty()) return file.temporary_path() + ".";
  const char* folder = std::getenv("TMPDIR");
  return std::string(folder != nullptr && *folder != '\0' ? folder : "/tmp") + "/trivox-rows.";
}

// Both ends are inclusive: first 10 and count 5 give "frames 10..14". count must be at least 1.
std::string FrameRange(int64_t first, int64_t count) {
  return "frames " + std::to_string(first) + ".." + std::to_string(first + count - 1);
}

// ---------------------------------------------------------------- reading

// The problem may quote libzip's text as well as the file's; the whole of it
// is made printable (already printable quotes pass unchanged).
Error Bad(const std::string& file, const std::string& problem) {
  // npos switches off the cut after 64 bytes, since a problem is a whole sentence; only its
  // unprintable bytes are changed.
  return Error{ErrorCode::kInvalidInput,
               file + ": " + detail::Printable(problem, std::string::npos)};
}

// Writes a shape as Python would: (), (100,) or (100, 513).
std::string ShapeText(const std::vector<int64_t>& shape) {
  std::string s = "(";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) s += ", ";
    s += std::to_string(shape[i]);
  }
  if (shape.size() == 1) s += ",";
  return s + ")";
}

struct EntryInfo {
  zip_uint64_t index = 0;
  std::string entry_name;  // as in the archive, "f0.npy"
  // ListEntries checks this against the compressed size for stored and deflated entries. Other
  // methods may declare anything, but EntryReader::Open refuses them before the size is used.
  uint64_t size = 0;       // declared uncompressed bytes, bounded when the method is readable
  zip_uint16_t method = ZIP_CM_STORE;
  bool encrypted = false;
};

// Reads one entry through the caller's buffers, refusing an entry that yields
// fewer or more bytes than its declared size.
class EntryReader {
 public:
  EntryReader(const std::string& file, const EntryInfo& info) : file_(file), info_(info) {}
  EntryReader(const EntryReader&) = delete;
  EntryReader& operator=(const EntryReader&) = delete;
  ~EntryReader() {
    if (handle_ != nullptr) zip_fclose(handle_);
  }

  Status Open(zip_t* archive) {
    // These refusals wait until an array is wanted, so an extra entry that no reader asks for may
    // be encrypted or use another method without blocking the load.
    if (info_.encrypted) return Bad(file_, info_.entry_name + " is encrypted");
    if (info_.method != ZIP_CM_STORE && info_.method != ZIP_CM_DEFLATE)
      return Bad(file_, info_.entry_name + " is compressed with zip method " +
                            std::to_string(info_.method) +
                            "; trivox reads stored and deflated entries");
    handle_ = zip_fopen_index(archive, info_.index, 0);
    if (handle_ == nullptr)
      return Bad(file_,
                 info_.entry_name + " cannot be read (" + ZipMessage(zip_get_error(archive)) + ")");
    // From here on this is the number of declared bytes not yet read. OpenArray takes it after the
    // dict as the size of the array's data.
    remaining_ = info_.size;
    return Status();
  }

  uint64_t remaining() const { return remaining_; }

  Status Read(void* out, uint64_t bytes) {
    // In practice this concerns the header: ParseNpyDict accepts a shape only if its data fills
    // the remaining bytes exactly, so the reads of values cannot ask for more.
    if (bytes > remaining_) return Bad(file_, info_.entry_name + " ends inside its .npy header");
    unsigned char* to = static_cast<unsigned char*>(out);
    while (bytes > 0) {
      // zip_fread may deliver less than asked, so the loop goes on until the request is filled. A
      // 0 before that means the entry ended early.
      const zip_int64_t n = zip_fread(handle_, to, bytes);
      if (n < 0) return Failed();
      if (n == 0)
        return Bad(file_, info_.entry_name + " holds fewer bytes than the " +
                              std::to_string(info_.size) + " it declares");
      to += n;
      bytes -= static_cast<uint64_t>(n);
      remaining_ -= static_cast<uint64_t>(n);
    }
    return Status();
  }

  // After the declared bytes: the entry must end here and its checksum hold.
  Status Finish() {
    // Asking for one byte more makes libzip reach the end of the entry, where it compares the
    // checksum. Without this read, damaged data of the right length would be accepted. 0 bytes is
    // the good outcome.
    unsigned char extra;
    const zip_int64_t n = zip_fread(handle_, &extra, 1);
    if (n < 0) return Failed();
    if (n > 0)
      return Bad(file_, info_.entry_name + " holds more bytes than the " +
                            std::to_string(info_.size) + " it declares");
    return Status();
  }

 private:
  // Turns libzip's error into ours: running out of memory keeps its own code, and the rest count
  // as bad input because the archive had already been opened.
  Error Failed() {
    zip_error_t* e = zip_file_get_error(handle_);
    const int code = zip_error_code_zip(e);
    if (code == ZIP_ER_CRC) return Bad(file_, info_.entry_name + " is damaged (checksum mismatch)");
    if (code == ZIP_ER_INCONS)
      return Bad(file_, info_.entry_name + " does not hold the " + std::to_string(info_.size) +
                            " bytes it declares");
    if (code == ZIP_ER_MEMORY) return Error{ErrorCode::kOutOfMemory, file_ + ": out of memory"};
    return Bad(file_, info_.entry_name + " is damaged (" + ZipMessage(e) + ")");
  }

  std::string file_;
  EntryInfo info_;
  zip_file_t* handle_ = nullptr;
  uint64_t remaining_ = 0;
};

// What kind of value an array's elements may be.
enum class Kind { kFloat, kInteger, kNumber };

// Loads one open archive into Features. Load first lists the entries with their sizes checked,
// then reads the scalars that fix the expected shapes, then the arrays against those shapes. The
// zip handle is borrowed: whoever opened it discards it after Load.
class FeatureFileReader {
 public:
  FeatureFileReader(zip_t* archive, uint64_t archive_bytes, std::string file)
      : archive_(archive), archive_bytes_(archive_bytes), file_(std::move(file)) {}

  Result<Features> Load();

 private:
  Status ListEntries();
  Error Problem(const std::string& problem) const { return Bad(file_, problem); }
  bool Has(const char* key) const { return entries_.count(key) != 0; }

  // Opens the array `key` and reads its .npy header, checking the element kind
  // and the number of dimensions; the reader is left at the data.
  Result<NpyHeader> OpenArray(const char* key, EntryReader& reader, Kind kind, size_t dimensions);
  // Reads the data of an open array as doubles into out (header.element_count values).
  Status ReadValues(EntryReader& reader, const NpyHeader& header, double* out);
  // Integers are read as int64 whatever their stored type, so the range checks see the value as
  // the file has it and not one already cut to 32 bits.
  Status ReadValues(EntryReader& reader, const NpyHeader& header, int64_t* out);
  template <typename T>
  Result<T> ReadScalar(const char* key, Kind kind);
  Status ReadFrames(const char* key, int64_t frames, std::vector<double>& out);
  Status ReadMatrix(const char* key, int64_t frames, int64_t columns, const std::string& reason,
                    Matrix& out);
  Status ReadNoiseState(NoiseState& out);
  Status ReadExcitationHalf(int64_t frames, int fft_size, std::vector<int32_t>& out);

  zip_t* archive_;
  uint64_t archive_bytes_;
  std::string file_;
  // std::less<> lets find and count take a const char* without building a string first.
  std::map<std::string, EntryInfo, std::less<>> entries_;  // by array name ("f0")
};

std::string KeyOf(const std::string& entry_name) {
  // numpy.load names an array after its entry less ".npy".
  constexpr std::string_view NPY_SUFFIX = ".npy";
  // "f0.npy" becomes "f0". An entry called just ".npy" keeps its name, because the result would
  // otherwise be empty.
  if (entry_name.size() > NPY_SUFFIX.size() && entry_name.ends_with(NPY_SUFFIX))
    return entry_name.substr(0, entry_name.size() - NPY_SUFFIX.size());
  return entry_name;
}

Status FeatureFileReader::ListEntries() {
  // Checks each entry of the directory before any is opened, including those Load never asks for,
  // and fills entries_. The sizes come from the file itself, so they are held against the
  // archive's real size before later steps allocate from them.
  const zip_int64_t count = zip_get_num_entries(archive_, 0);
  if (count < 0) return Problem("is a damaged zip archive");
  uint64_t compressed_total = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive_, static_cast<zip_uint64_t>(i), 0, &st) != 0 ||
        (st.valid & ZIP_STAT_NAME) == 0)
      return Problem("is a damaged zip archive (entry " + std::to_string(i) + " cannot be read)");
    const std::string key = KeyOf(st.name);
    const std::string name = detail::Printable(st.name);  // for messages only
    // Both "f0" and "f0.npy" would be the array f0 to numpy.
    if (entries_.count(key) != 0)
      return Problem("holds two entries for the array '" + detail::Printable(key) + "'");
    constexpr zip_uint64_t SIZES = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD;
    if ((st.valid & SIZES) != SIZES) return Problem(name + " has no recorded size");
    if (st.comp_size > archive_bytes_)
      return Problem(name + " declares " + std::to_string(st.comp_size) +
                     " compressed bytes; the whole file holds " + std::to_string(archive_bytes_));
    // Entries cannot overlap in an honest archive, so together they fit the file.
    compressed_total += std::min<uint64_t>(st.comp_size, archive_bytes_ + 1);
    // Tested after each addition, so the running sum is never more than about twice the archive's
    // size and cannot wrap.
    if (compressed_total > archive_bytes_)
      return Problem("its entries claim more compressed bytes than the file's " +
                     std::to_string(archive_bytes_));
    if (st.comp_method == ZIP_CM_STORE && st.size != st.comp_size)
      return Problem(name + " is stored in " + std::to_string(st.comp_size) +
                     " bytes but declares " + std::to_string(st.size));
    // Divides the size instead of multiplying comp_size, which could overflow. With 10 compressed
    // bytes, 10320 / 1032 = 10 passes and 11352 / 1032 = 11 is refused; the rounding lets sizes up
    // to 11351 through.
    if (st.comp_method == ZIP_CM_DEFLATE && st.size / MAX_DEFLATE_RATIO > st.comp_size)
      return Problem(name + " declares " + std::to_string(st.size) + " bytes from " +
                     std::to_string(st.comp_size) +
                     " compressed bytes, more than deflate can produce");
    EntryInfo info;
    info.index = static_cast<zip_uint64_t>(i);
    info.entry_name = name;
    info.size = st.size;
    info.method = st.comp_method;
    info.encrypted =
        (st.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 && st.encryption_method != ZIP_EM_NONE;
    entries_.emplace(key, std::move(info));
  }
  return Status();
}

Result<NpyHeader> FeatureFileReader::OpenArray(const char* key, EntryReader& reader, Kind kind,
                                               size_t dimensions) {
  // Reads the header in its fixed order: magic, length, dict. Each step bounds the next, and the
  // shape is known to match the entry's size before a caller allocates for it. On success the
  // reader stands at the first data byte.
  if (Status s = reader.Open(archive_); !s.ok()) return s.error();
  char magic_bytes[detail::NPY_MAGIC_BYTES];
  if (Status s = reader.Read(magic_bytes, sizeof magic_bytes); !s.ok())
    return Problem(std::string(key) + " is not a .npy array (too short)");
  Result<detail::NpyMagic> magic =
      detail::ParseNpyMagic(std::string_view(magic_bytes, sizeof magic_bytes));
  if (!magic.ok()) return Problem(std::string(key) + " " + magic.error().message);
  unsigned char length_bytes[4] = {0, 0, 0, 0};
  const size_t length_field = magic.value().length_field_bytes;
  if (Status s = reader.Read(length_bytes, length_field); !s.ok()) return s.error();
  uint64_t dict_bytes = 0;
  // Folds the bytes from the last to the first because the field is little-endian: 118, 0 gives
  // 118, and 0, 1, 0, 0 gives 256.
  for (size_t i = length_field; i-- > 0;) dict_bytes = dict_bytes << 8 | length_bytes[i];
  // Checked before the string below is allocated, so a false length costs no memory.
  if (dict_bytes > reader.remaining() || dict_bytes > MAX_NPY_DICT_BYTES)
    return Problem(std::string(key) + " declares a .npy header of " + std::to_string(dict_bytes) +
                   " bytes, more than its entry holds");
  std::string dict(static_cast<size_t>(dict_bytes), '\0');
  if (Status s = reader.Read(dict.data(), dict_bytes); !s.ok()) return s.error();
  // With the dict consumed, what remains of the entry is the array's data, which ParseNpyDict
  // compares with the declared shape.
  Result<NpyHeader> header = detail::ParseNpyDict(dict, reader.remaining());
  if (!header.ok()) return Problem(std::string(key) + " " + header.error().message);
  const NpyHeader& h = header.value();
  const bool is_float = detail::NpyTypeIsFloat(h.type);
  // Kind::kNumber passes both tests, so a setting such as frame_period_ms may be stored as an
  // integer or a float.
  if (kind == Kind::kFloat && !is_float)
    return Problem(std::string(key) + " has dtype '" + detail::NpyTypeName(h.type) +
                   "'; trivox reads '<f8' or '<f4' here");
  if (kind == Kind::kInteger && is_float)
    return Problem(std::string(key) + " has dtype '" + detail::NpyTypeName(h.type) +
                   "'; trivox reads an integer type here");
  if (h.shape.size() != dimensions) {
    const std::string wanted = dimensions == 0   ? "a 0-d scalar"
                               : dimensions == 1 ? "one dimension"
                                                 : std::to_string(dimensions) + " dimensions";
    return Problem(std::string(key) + " has shape " + ShapeText(h.shape) + "; trivox reads " +
                   wanted + " here");
  }
  return header;
}

template <typename In, typename Out>
void ConvertAll(const unsigned char* in, size_t count, Out* out) {
  // Each element is copied out with memcpy, since the input is a plain byte buffer and not an
  // array of In.
  for (size_t i = 0; i < count; ++i) {
    In v;
    std::memcpy(&v, in + i * sizeof(In), sizeof(In));
    out[i] = static_cast<Out>(v);
  }
}

// Little-endian elements of `type` to Out. Integer outputs only ever receive
// integer types (OpenArray checks the kind), so every cast is exact.
template <typename Out>
void ConvertChunk(NpyType type, const unsigned char* in, size_t count, Out* out) {
  switch (type) {
    case NpyType::kFloat64:
      return ConvertAll<double>(in, count, out);
    case NpyType::kFloat32:
      return ConvertAll<float>(in, count, out);
    case NpyType::kInt64:
      return ConvertAll<int64_t>(in, count, out);
    case NpyType::kInt32:
      return ConvertAll<int32_t>(in, count, out);
    case NpyType::kUint32:
      return ConvertAll<uint32_t>(in, count, out);
  }
}

// Reads the data that follows an opened header and ends with Finish, so success also means that
// the entry's length and checksum were right. out must have room for header.element_count values.
template <typename Out>
Status ReadConverted(EntryReader& reader, const NpyHeader& header, Out* out) {
  const size_t element = detail::NpyTypeSize(header.type);
  // Floats stored as float64 skip the chunk, which saves a copy for the large matrices. Other
  // cases go through a fixed buffer, so the extra memory does not depend on the array's size.
  if (std::is_same_v<Out, double> && header.type == NpyType::kFloat64) {
    // Same layout as in memory: straight into place.
    if (Status s = reader.Read(out, header.element_count * element); !s.ok()) return s;
    return reader.Finish();
  }
  std::vector<unsigned char> chunk(READ_CHUNK_BYTES);
  // Whole elements per chunk: 65536 / 4 = 16384 for '<f4'. The last round takes what is left, and
  // an empty array goes straight to Finish.
  const uint64_t per_chunk = READ_CHUNK_BYTES / element;
  for (uint64_t done = 0; done < header.element_count;) {
    const uint64_t n = std::min(per_chunk, header.element_count - done);
    if (Status s = reader.Read(chunk.data(), n * element); !s.ok()) return s;
    ConvertChunk(header.type, chunk.data(), static_cast<size_t>(n), out + done);
    done += n;
  }
  return reader.Finish();
}

Status FeatureFileReader::ReadValues(EntryReader& reader, const NpyHeader& header, double* out) {
  return ReadConverted(reader, header, out);
}

Status FeatureFileReader::ReadValues(EntryReader& reader, const NpyHeader& header, int64_t* out) {
  // Only integer types reach here (OpenArray checked the kind), so the casts are exact.
  return ReadConverted(reader, header, out);
}

// Reads one required 0-d entry; a missing key is an error, so Load tests Has first for the
// optional ones. An int64_t T must come with Kind::kInteger, which keeps floats from being cut to
// integers.
template <typename T>
Result<T> FeatureFileReader::ReadScalar(const char* key, Kind kind) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return Problem(std::string("has no ") + key + " array");
  EntryReader reader(file_, it->second);
  Result<NpyHeader> header = OpenArray(key, reader, kind, 0);
  if (!header.ok()) return header.error();
  T value{};
  if (Status s = ReadValues(reader, header.value(), &value); !s.ok()) return s.error();
  return value;
}

Status FeatureFileReader::ReadFrames(const char* key, int64_t frames, std::vector<double>& out) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return Problem(std::string("has no ") + key + " array");
  EntryReader reader(file_, it->second);
  Result<NpyHeader> header = OpenArray(key, reader, Kind::kFloat, 1);
  if (!header.ok()) return header.error();
  // Compared before resize, so out is only ever sized to the frame count that f0 set.
  if (header.value().shape[0] != frames)
    return Problem(std::string(key) + " has " + std::to_string(header.value().shape[0]) +
                   " frames; f0 has " + std::to_string(frames));
  out.resize(static_cast<size_t>(frames));
  return ReadValues(reader, header.value(), out.data());
}

Status FeatureFileReader::ReadMatrix(const char* key, int64_t frames, int64_t columns,
                                     const std::string& reason, Matrix& out) {
  // at() throws std::out_of_range for a missing key, which LoadArchive does not catch, so callers
  // must have tested Has(key). The same holds for noise_state and excitation_half below.
  EntryReader reader(file_, entries_.at(key));
  Result<NpyHeader> header = OpenArray(key, reader, Kind::kFloat, 2);
  if (!header.ok()) return header.error();
  const std::vector<int64_t>& shape = header.value().shape;
  if (shape[0] != frames)
    return Problem(std::string(key) + " has " + std::to_string(shape[0]) + " rows; f0 has " +
                   std::to_string(frames) + " frames");
  if (shape[1] != columns)
    return Problem(std::string(key) + " has " + std::to_string(shape[1]) + " columns; " + reason +
                   " needs " + std::to_string(columns));
  // Allocated only now, when the shape agrees with f0 and fft_size and OpenArray has matched it to
  // the entry's size.
  out = Matrix(frames, columns);
  return ReadValues(reader, header.value(), out.data());
}

Status FeatureFileReader::ReadNoiseState(NoiseState& out) {
  EntryReader reader(file_, entries_.at("noise_state"));
  Result<NpyHeader> header = OpenArray("noise_state", reader, Kind::kInteger, 1);
  if (!header.ok()) return header.error();
  if (header.value().shape[0] != static_cast<int64_t>(NOISE_WORDS))
    return Problem("noise_state has shape " + ShapeText(header.value().shape) +
                   "; trivox reads (4,)");
  // Taken as int64 so that a word stored in a wider type is seen whole: 4294967296 is refused
  // here, where a direct cast to 32 bits would turn it into 0.
  int64_t words[NOISE_WORDS];
  if (Status s = ReadValues(reader, header.value(), words); !s.ok()) return s;
  for (size_t i = 0; i < NOISE_WORDS; ++i) {
    if (words[i] < 0 || words[i] > static_cast<int64_t>(UINT32_MAX))
      return Problem("noise_state holds " + std::to_string(words[i]) +
                     ", outside the 32-bit words of the noise stream");
    out.words[i] = static_cast<uint32_t>(words[i]);
  }
  return Status();
}

Status FeatureFileReader::ReadExcitationHalf(int64_t frames, int fft_size,
                                             std::vector<int32_t>& out) {
  EntryReader reader(file_, entries_.at("excitation_half"));
  Result<NpyHeader> header = OpenArray("excitation_half", reader, Kind::kInteger, 1);
  if (!header.ok()) return header.error();
  if (header.value().shape[0] != frames)
    return Problem("excitation_half has " + std::to_string(header.value().shape[0]) +
                   " frames; f0 has " + std::to_string(frames));
  // Read wide and checked before narrowing, so a stored 2^32 + 5 is refused and not taken for 5.
  std::vector<int64_t> values(static_cast<size_t>(frames));
  if (Status s = ReadValues(reader, header.value(), values.data()); !s.ok()) return s;
  // A segment is at most fft_size samples long, so its pulse lies in its first half.
  const int64_t largest = fft_size / 2;
  out.resize(values.size());
  for (size_t k = 0; k < values.size(); ++k) {
    if (values[k] < 1 || values[k] > largest)
      return Problem("excitation_half holds " + std::to_string(values[k]) + " at frame " +
                     std::to_string(k) + ", outside 1.." + std::to_string(largest));
    out[k] = static_cast<int32_t>(values[k]);
  }
  return Status();
}

// An integer scalar that must fit an int: refuses the rest with the key's name.
Result<int> NarrowToInt(const std::string& file, const char* key, const Result<int64_t>& v) {
  // Takes the whole Result, so a failed ReadScalar passes through with its own message and the
  // caller tests once.
  if (!v.ok()) return v.error();
  if (v.value() < std::numeric_limits<int>::min() || v.value() > std::numeric_limits<int>::max())
    return Bad(file, std::string(key) + " " + std::to_string(v.value()) + " is out of range");
  return static_cast<int>(v.value());
}

Result<Features> FeatureFileReader::Load() {
  // The order below matters. The version decides whether the file can be read at all, the sample
  // rate fixes fft_size, fft_size fixes the column counts and f0 fixes the row count. Each value
  // is checked before the next step relies on it.
  if (Status s = ListEntries(); !s.ok()) return s.error();
  Features f;

  Result<int64_t> version = ReadScalar<int64_t>("format_version", Kind::kInteger);
  if (!version.ok()) return version.error();
  if (version.value() > kFeatureFormatVersion)
    return Problem("format_version " + std::to_string(version.value()) +
                   " is newer than this build of trivox reads (" +
                   std::to_string(kFeatureFormatVersion) + "); update trivox");
  if (version.value() < 1)
    return Problem("format_version " + std::to_string(version.value()) + " is not a version");

  Result<int> rate =
      NarrowToInt(file_, "sample_rate", ReadScalar<int64_t>("sample_rate", Kind::kInteger));
  if (!rate.ok()) return rate.error();
  f.sample_rate = rate.value();
  // Checked before FftSizeForSpectrum is asked about the rate.
  if (f.sample_rate < kMinSampleRate || f.sample_rate > kMaxSampleRate)
    return Problem("sample_rate " + std::to_string(f.sample_rate) + " Hz is outside " +
                   std::to_string(kMinSampleRate) + ".." + std::to_string(kMaxSampleRate) + " Hz");
  Result<int> fft = NarrowToInt(file_, "fft_size", ReadScalar<int64_t>("fft_size", Kind::kInteger));
  if (!fft.ok()) return fft.error();
  f.fft_size = fft.value();
  const int fft_size = FftSizeForSpectrum(f.sample_rate);
  if (f.fft_size != fft_size)
    return Problem("fft_size " + std::to_string(f.fft_size) + " does not match sample_rate " +
                   std::to_string(f.sample_rate) + " Hz, which needs " + std::to_string(fft_size));
  Result<double> period = ReadScalar<double>("frame_period_ms", Kind::kNumber);
  if (!period.ok()) return period.error();
  f.frame_period_ms = period.value();

  // The frame count comes from f0; every other array must agree with it.
  if (!Has("f0")) return Problem("has no f0 array");
  {
    // The braces end the reader's life here, which closes the f0 entry before the next array is
    // opened.
    EntryReader reader(file_, entries_.at("f0"));
    Result<NpyHeader> header = OpenArray("f0", reader, Kind::kFloat, 1);
    if (!header.ok()) return header.error();
    const int64_t frames = header.value().shape[0];
    if (frames == 0) return Problem("f0 holds no frames");
    if (frames > MAX_FRAMES)
      return Error{ErrorCode::kTooLong, file_ + ": f0 has " + std::to_string(frames) +
                                            " frames; at most 2^31 - 1 are supported"};
    f.f0.resize(static_cast<size_t>(frames));
    if (Status s = ReadValues(reader, header.value(), f.f0.data()); !s.ok()) return s.error();
  }
  const int64_t frames = f.frame_count();
  if (Status s = ReadFrames("time", frames, f.time); !s.ok()) return s.error();

  const std::string reason = "fft_size " + std::to_string(fft_size);
  // For an fft_size of 1024 the spectrogram and aperiodicity need 513 columns, and the excitation
  // 1025.
  const int64_t half_bins = fft_size / 2 + 1;
  if (!Has("spectrogram")) return Problem("has no spectrogram array");
  if (Status s = ReadMatrix("spectrogram", frames, half_bins, reason, f.spectrogram); !s.ok())
    return s.error();
  if (!Has("aperiodicity") && !Has("excitation"))
    return Problem("has neither an aperiodicity nor an excitation array");
  if (Has("aperiodicity")) {
    if (Status s = ReadMatrix("aperiodicity", frames, half_bins, reason, f.aperiodicity); !s.ok())
      return s.error();
  }
  if (Has("excitation")) {
    if (Status s = ReadMatrix("excitation", frames, fft_size + 1, reason, f.excitation); !s.ok())
      return s.error();
  }
  // Optional: without it f.noise_state keeps the value a new Features starts with.
  if (Has("noise_state")) {
    if (Status s = ReadNoiseState(f.noise_state); !s.ok()) return s.error();
  }
  if (Has("excitation_half")) {
    if (Status s = ReadExcitationHalf(frames, fft_size, f.excitation_half); !s.ok())
      return s.error();
  }

  // The analysis settings are a record of the run; files made elsewhere may
  // leave them out and get the defaults.
  for (auto [key, field] : {std::pair<const char*, double*>{"f0_floor_hz", &f.settings.f0_floor_hz},
                            {"f0_ceiling_hz", &f.settings.f0_ceiling_hz},
                            {"bands_per_octave", &f.settings.bands_per_octave}}) {
    if (!Has(key)) continue;
    Result<double> v = ReadScalar<double>(key, Kind::kNumber);
    if (!v.ok()) return v.error();
    *field = v.value();
  }
  if (Has("f0_decimation")) {
    Result<int> v =
        NarrowToInt(file_, "f0_decimation", ReadScalar<int64_t>("f0_decimation", Kind::kInteger));
    if (!v.ok()) return v.error();
    f.settings.f0_decimation = v.value();
  }
  // A fixed decimation is also the one that was used. With the automatic choice the file alone can
  // tell, so the default stands unless f0_decimation_used is present below and replaces it.
  f.f0_decimation_used = f.settings.f0_decimation == AnalysisSettings::kAutoDecimation
                             ? f.f0_decimation_used
                             : f.settings.f0_decimation;
  if (Has("f0_decimation_used")) {
    Result<int> v = NarrowToInt(file_, "f0_decimation_used",
                                ReadScalar<int64_t>("f0_decimation_used", Kind::kInteger));
    if (!v.ok()) return v.error();
    f.f0_decimation_used = v.value();
  }

  // The reads above checked types and shapes; this checks the values. The error is rebuilt with
  // kInvalidInput, because here the file is at fault and not an argument of the caller.
  if (Status s = ValidateFeatures(f); !s.ok())
    return Error{ErrorCode::kInvalidInput, file_ + ": " + s.error().message};
  // Files of format 1 (and files made elsewhere) carry no halves; the file's F0
  // is the analysis F0 they were cut with. Derived only now that F0 is valid.
  if (f.has_excitation() && f.excitation_half.empty())
    f.excitation_half = detail::ExcitationHalvesFromF0(f);
  return f;
}

Result<Features> LoadArchive(zip_t* archive, uint64_t archive_bytes, const std::string& name) {
  // Vectors and matrices grow with the file, so running out of memory is turned into an error
  // here. The archive stays the caller's and still has to be discarded after either outcome.
  try {
    FeatureFileReader reader(archive, archive_bytes, name);
    return reader.Load();
  } catch (const std::bad_alloc&) {
    return Error{ErrorCode::kOutOfMemory, name + ": not enough memory to load the features"};
  }
}

Error OpenError(const std::string& name, zip_error_t* error) {
  // Separates a file that could not be read (kIoError) from one whose contents are wrong
  // (kInvalidInput) and from a lack of memory, so a caller can tell them apart by the code.
  switch (zip_error_code_zip(error)) {
    case ZIP_ER_NOZIP:
      return Bad(name, "is not a feature file (not a zip archive, or cut short)");
    case ZIP_ER_INCONS:
      return Bad(name, "is a damaged zip archive (its directory is inconsistent)");
    case ZIP_ER_MEMORY:
      return Error{ErrorCode::kOutOfMemory, name + ": out of memory"};
    case ZIP_ER_OPEN:
    case ZIP_ER_READ:
    case ZIP_ER_SEEK:
      return Error{ErrorCode::kIoError, name + ": cannot be read (" + ZipMessage(error) + ")"};
    default:
      return Bad(name, "is not a readable zip archive (" + ZipMessage(error) + ")");
  }
}

}  // namespace

// Every entry of a feature file in the order it is written: time, f0, the
// row-wise arrays the file holds (given in the order spectrogram,
// aperiodicity, excitation, excitation_half), noise_state and the scalars.
// SaveFeatures and FeatureFileWriter both write this list with WriteArchive,
// so the same features give the same bytes whoever writes them.
std::vector<OutputEntry> FileEntries(const FeatureFileLayout& layout, std::span<const double> time,
                                     std::span<const double> f0,
                                     std::vector<OutputEntry>& row_arrays,
                                     const NoiseState& noise_state) {
  std::vector<OutputEntry> entries;
  // Room for the longest list: time and f0, four row arrays, the noise state and nine scalars.
  entries.reserve(16);
  // Time and F0 stay float64: F0 is read back to the last bit by synthesis.
  entries.push_back(FrameValues("time", time));
  entries.push_back(FrameValues("f0", f0));
  // The entries are moved out, so row_arrays holds only emptied ones afterwards.
  for (OutputEntry& e : row_arrays) entries.push_back(std::move(e));
  OutputEntry noise;
  noise.name = "noise_state.npy";
  noise.bytes.header = detail::MakeNpyHeader(NpyType::kUint32, {static_cast<int64_t>(NOISE_WORDS)});
  // Points into the caller's noise_state, as the time and f0 entries point into their spans. All
  // three must live until WriteArchive returns.
  noise.bytes.raw = reinterpret_cast<const unsigned char*>(noise_state.words.data());
  noise.bytes.payload_bytes = NOISE_WORDS * sizeof(uint32_t);
  entries.push_back(std::move(noise));
  const AnalysisSettings& settings = layout.settings;
  entries.push_back(Scalar<int64_t>("sample_rate", NpyType::kInt64, layout.sample_rate));
  // Written from the fixed grid, because a layout carries no period of its own.
  entries.push_back(Scalar<double>("frame_period_ms", NpyType::kFloat64, FrameGrid::kPeriodMs));
  entries.push_back(Scalar<int64_t>("fft_size", NpyType::kInt64, layout.fft_size));
  entries.push_back(Scalar<int64_t>("format_version", NpyType::kInt64, kFeatureFormatVersion));
  entries.push_back(Scalar<double>("f0_floor_hz", NpyType::kFloat64, settings.f0_floor_hz));
  entries.push_back(Scalar<double>("f0_ceiling_hz", NpyType::kFloat64, settings.f0_ceiling_hz));
  entries.push_back(
      Scalar<double>("bands_per_octave", NpyType::kFloat64, settings.bands_per_octave));
  entries.push_back(Scalar<int64_t>("f0_decimation", NpyType::kInt64, settings.f0_decimation));
  entries.push_back(
      Scalar<int64_t>("f0_decimation_used", NpyType::kInt64, layout.f0_decimation_used));
  return entries;
}

// A whole matrix served from memory, stored as float64 or narrowed to float32.
OutputEntry MatrixEntry(const char* name, const Matrix& m, bool float32) {
  OutputEntry e;
  e.name = std::string(name) + ".npy";
  e.bytes.header = detail::MakeNpyHeader(float32 ? NpyType::kFloat32 : NpyType::kFloat64,
                                         {m.rows(), m.columns()});
  const uint64_t count = static_cast<uint64_t>(m.size());
  if (float32) {
    // The doubles are only referenced; CopyOut narrows them while libzip reads the entry, so no
    // float32 copy of the matrix is made. The size is counted in floats, half of what the matrix
    // takes in memory.
    e.bytes.narrowed = m.data();
    e.bytes.payload_bytes = count * sizeof(float);
  } else {
    e.bytes.raw = reinterpret_cast<const unsigned char*>(m.data());
    e.bytes.payload_bytes = count * sizeof(double);
  }
  return e;
}

FeatureFileLayout FeatureFileLayoutOf(const Features& f) {
  FeatureFileLayout layout;
  layout.sample_rate = f.sample_rate;
  layout.fft_size = f.fft_size;
  layout.frame_count = f.frame_count();
  // Without an excitation the source is the aperiodicity; with one, it is kBoth or kExcitation
  // depending on whether an aperiodicity is there too.
  layout.source = !f.has_excitation()     ? Source::kAperiodicity
                  : !f.has_aperiodicity() ? Source::kExcitation
                                          : Source::kBoth;
  layout.excitation_half = !f.excitation_half.empty();
  layout.settings = f.settings;
  layout.f0_decimation_used = f.f0_decimation_used;
  return layout;
}

// Everything one write in progress owns. Rows arrive in blocks covering several arrays, while an
// archive holds one array after the other, so each array collects its rows in its own Spool and
// Finish strings them together. The phase starts at kWriting and ends at kFailed or kDone; neither
// is ever left again.
struct FeatureFileWriter::State {
  enum class Phase { kWriting, kFailed, kDone };

  std::string path;
  FeatureFileLayout layout;
  bool float32 = false;
  detail::AtomicOutputFile file;
  std::string spool_prefix;  // SpoolPrefix(file)
  Spool spectrogram;
  Spool aperiodicity;
  Spool excitation;
  Spool excitation_half;
  std::vector<float> narrowed;  // float32 scratch, NARROW_CHUNK_VALUES
  // The number of frames already in the spools, which is also the one first_frame the next block
  // may have.
  int64_t next_frame = 0;
  Phase phase = Phase::kWriting;
  Error failure;

  bool with_aperiodicity() const { return layout.source != Source::kExcitation; }
  bool with_excitation() const { return layout.source != Source::kAperiodicity; }
  int64_t half_bins() const { return layout.fft_size / 2 + 1; }

  // Ends the write: the spools and the archive's temporary go, the target stays.
  Error Fail(Error e) {
    // Stored so that later calls on the writer report the same error through Usable instead of
    // carrying on with half-written spools.
    failure = e;
    phase = Phase::kFailed;
    Release();
    return e;
  }

  void Release() {
    // Runs after success as well as failure. Closing a spool that was never opened does nothing.
    for (Spool* s : {&spectrogram, &aperiodicity, &excitation, &excitation_half}) s->Close();
    file.Discard();
  }

  // Nothing to do once the write has ended.
  Status Usable() const {
    if (phase == Phase::kFailed) return failure;
    if (phase == Phase::kDone)
      return Error{ErrorCode::kInvalidArgument, path + ": the feature file is already written"};
    return Status();
  }

  bool OpenSpool(Spool& spool, NpyType type, std::vector<int64_t> shape) {
    return spool.Open(spool_prefix, detail::MakeNpyHeader(type, shape));
  }

  bool WriteRows(Spool& spool, const double* rows, int64_t count, int64_t columns) {
    // Rows must lie one after another without gaps, as a block is written in a single run of count
    // * columns values.
    const size_t values = static_cast<size_t>(count * columns);
    if (float32) return spool.WriteNarrowed(rows, values, narrowed);
    return spool.Write(rows, values * sizeof(double));
  }

  Status Append(const FrameRows& rows);
  Status Finish(std::span<const double> time, std::span<const double> f0,
                const NoiseState& noise_state);
};

Status FeatureFileWriter::State::Append(const FrameRows& rows) {
  const int64_t frames = layout.frame_count;
  // Blocks must follow one another without gap or overlap, since a spool is only ever appended to.
  // A refused block ends the whole write.
  if (rows.first_frame != next_frame)
    return Fail(NotSaved(path, "a block starts at frame " + std::to_string(rows.first_frame) +
                                   "; the next frame to write is " + std::to_string(next_frame)));
  if (rows.frame_count < 0)
    return Fail(NotSaved(path, "a block of " + std::to_string(rows.frame_count) + " frames"));
  // Written as a subtraction because next_frame + frame_count could overflow for a huge count;
  // frames - next_frame is never negative. Negative counts were refused just above.
  if (rows.frame_count > frames - next_frame)
    return Fail(NotSaved(path, "the block of " + FrameRange(rows.first_frame, rows.frame_count) +
                                   " goes past the layout's " + std::to_string(frames) +
                                   " frames"));
  // An empty block is accepted before its pointers are looked at, so they may be null.
  if (rows.frame_count == 0) return Status();

  const std::string block = "the block of " + FrameRange(rows.first_frame, rows.frame_count);
  // Holds each pointer against the layout. A missing array would leave its spool short of rows,
  // and an extra one would have no spool to go to; both are refused before anything is written.
  const struct {
    const char* name;
    const void* rows;
    bool wanted;
  } arrays[] = {{"spectrogram", rows.spectrogram, true},
                {"aperiodicity", rows.aperiodicity, with_aperiodicity()},
                {"excitation", rows.excitation, with_excitation()},
                {"excitation_half", rows.excitation_half, layout.excitation_half}};
  for (const auto& a : arrays) {
    if (a.wanted && a.rows == nullptr)
      return Fail(NotSaved(path, block + " has no " + a.name + " rows"));
    if (!a.wanted && a.rows != nullptr)
      return Fail(
          NotSaved(path, block + " carries " + a.name + " rows, which the layout leaves out"));
  }
  // Values are checked before the first byte is spooled. The null tests above come first, because
  // CheckFrameRows passes over null arrays.
  if (Status s = detail::CheckFrameRows(rows, layout.fft_size); !s.ok())
    return Fail(NotSaved(path, s.error()));

  const int64_t n = rows.frame_count;
  bool written = WriteRows(spectrogram, rows.spectrogram, n, half_bins());
  // Follows the spool written last, so that the error below gives the reason of the one that
  // failed.
  Spool* failed = &spectrogram;
  if (written && with_aperiodicity()) {
    written = WriteRows(aperiodicity, rows.aperiodicity, n, half_bins());
    failed = &aperiodicity;
  }
  if (written && with_excitation()) {
    written = WriteRows(excitation, rows.excitation, n, layout.fft_size + 1);
    failed = &excitation;
  }
  if (written && layout.excitation_half) {
    written = excitation_half.Write(rows.excitation_half, static_cast<size_t>(n) * sizeof(int32_t));
    failed = &excitation_half;
  }
  if (!written) return Fail(WriteError(path, failed->reason()));
  // Advanced only when every array of the block has been written, so the spools agree on their row
  // count.
  next_frame += n;
  return Status();
}

Status FeatureFileWriter::State::Finish(std::span<const double> time, std::span<const double> f0,
                                        const NoiseState& noise_state) {
  const int64_t frames = layout.frame_count;
  // The spool headers have declared the full frame count since Create, so with fewer rows the
  // arrays would not match their own headers.
  if (next_frame != frames)
    return Fail(NotSaved(path, "only " + std::to_string(next_frame) + " of the layout's " +
                                   std::to_string(frames) + " frames were appended"));
  for (auto [name, values] :
       {std::pair<const char*, std::span<const double>>{"time", time}, {"f0", f0}}) {
    // The lengths are settled here because CheckTimesAndF0 gets bare pointers and reads `frames`
    // values from each.
    if (static_cast<int64_t>(values.size()) != frames)
      return Fail(NotSaved(path, std::string(name) + ": " + std::to_string(values.size()) +
                                     " values; the layout has " + std::to_string(frames) +
                                     " frames"));
  }
  if (Status s = detail::CheckTimesAndF0(time.data(), f0.data(), frames, layout.sample_rate);
      !s.ok())
    return Fail(NotSaved(path, s.error()));
  if (Status s = detail::CheckNoiseState(noise_state); !s.ok())
    return Fail(NotSaved(path, s.error()));

  std::vector<OutputEntry> row_arrays;
  for (auto [name, spool] : {std::pair<const char*, Spool*>{"spectrogram", &spectrogram},
                             {"aperiodicity", &aperiodicity},
                             {"excitation", &excitation},
                             {"excitation_half", &excitation_half}}) {
    // Create opened just the spools the layout asks for, so a closed one means an array the file
    // does without.
    if (!spool->is_open()) continue;
    if (!spool->Flush()) return Fail(WriteError(path, spool->reason()));
    OutputEntry e;
    e.name = std::string(name) + ".npy";
    // The entry borrows the descriptor, so the spools may be closed only after WriteArchive, by
    // Release or Fail.
    e.spool_fd = spool->fd();
    e.spool_bytes = spool->bytes();
    row_arrays.push_back(std::move(e));
  }
  std::vector<OutputEntry> entries = FileEntries(layout, time, f0, row_arrays, noise_state);
  if (Status s = WriteArchive(entries, file, path); !s.ok()) return Fail(s.error());
  // Set only after the archive has been committed; from then on Usable refuses further calls.
  phase = Phase::kDone;
  Release();
  return Status();
}

FeatureFileWriter::FeatureFileWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here and not inside the class, because deleting a State needs its full definition. A
// moved-from writer is left with a null state_, which Append and Finish test for.
FeatureFileWriter::FeatureFileWriter(FeatureFileWriter&&) noexcept = default;
FeatureFileWriter& FeatureFileWriter::operator=(FeatureFileWriter&&) noexcept = default;
FeatureFileWriter::~FeatureFileWriter() = default;

// Checks the layout, creates the archive's temporary and opens one spool per array with its header
// already written. The frame count therefore has to be known and final at this point. On a failure
// the State is destroyed, which closes the spools and drops the temporary.
Result<FeatureFileWriter> FeatureFileWriter::Create(const std::string& path,
                                                    const FeatureFileLayout& layout,
                                                    const FeatureFileOptions& options) {
  try {
    // Comes before any file is made, so a wrong layout leaves nothing on disk. The first failing
    // check gives the message.
    for (const Status& s :
         {detail::CheckRateAndFftSize(layout.sample_rate, layout.fft_size),
          detail::CheckFrameCount(layout.frame_count),
          detail::CheckAnalysisRecord(layout.settings, layout.f0_decimation_used)})
      if (!s.ok()) return NotSaved(path, s.error());
    auto state = std::make_unique<State>();
    state->path = path;
    state->layout = layout;
    state->float32 = options.float32;
    // The scratch that WriteNarrowed indexes; it stays empty when rows are stored as float64.
    if (options.float32) state->narrowed.resize(NARROW_CHUNK_VALUES);
    Result<detail::AtomicOutputFile> file = detail::AtomicOutputFile::Create(path);
    if (!file.ok()) return file.error();
    state->file = std::move(file.value());
    state->spool_prefix = SpoolPrefix(state->file);

    const int64_t frames = layout.frame_count;
    const NpyType stored = options.float32 ? NpyType::kFloat32 : NpyType::kFloat64;
    const int64_t half_bins = state->half_bins();
    State& s = *state;
    // As in State::Append, opening stops at the first failure, and failed names the spool whose
    // reason is reported.
    bool opened = s.OpenSpool(s.spectrogram, stored, {frames, half_bins});
    Spool* failed = &s.spectrogram;
    if (opened && s.with_aperiodicity()) {
      opened = s.OpenSpool(s.aperiodicity, stored, {frames, half_bins});
      failed = &s.aperiodicity;
    }
    if (opened && s.with_excitation()) {
      opened = s.OpenSpool(s.excitation, stored, {frames, layout.fft_size + 1});
      failed = &s.excitation;
    }
    if (opened && layout.excitation_half) {
      opened = s.OpenSpool(s.excitation_half, NpyType::kInt32, {frames});
      failed = &s.excitation_half;
    }
    if (!opened)
      return s.Fail(WriteError(path, "a temporary file " + s.spool_prefix + SPOOL_NAME_PATTERN +
                                         ": " + failed->reason()));
    return FeatureFileWriter(std::move(state));
  } catch (const std::bad_alloc&) {
    return OutOfMemory(path);
  }
}

Status FeatureFileWriter::Append(const FrameRows& rows) {
  if (state_ == nullptr)
    return Error{ErrorCode::kInvalidArgument, "feature file writer: moved from"};
  if (Status s = state_->Usable(); !s.ok()) return s;
  try {
    return state_->Append(rows);
  } catch (const std::bad_alloc&) {
    // The exception may have come after some arrays of the block were spooled, so the write is
    // ended and not left open for another try.
    return state_->Fail(OutOfMemory(state_->path));
  }
}

Status FeatureFileWriter::Finish(std::span<const double> time, std::span<const double> f0,
                                 const NoiseState& noise_state) {
  if (state_ == nullptr)
    return Error{ErrorCode::kInvalidArgument, "feature file writer: moved from"};
  if (Status s = state_->Usable(); !s.ok()) return s;
  try {
    // Ends the write in the same way if memory runs out while the entries or the archive are
    // built.
    return state_->Finish(time, f0, noise_state);
  } catch (const std::bad_alloc&) {
    return state_->Fail(OutOfMemory(state_->path));
  }
}

Status SaveFeatures(const Features& features, const std::string& path,
                    const FeatureFileOptions& options) {
  // Unlike FeatureFileWriter, which checks block by block, this checks the whole before a file is
  // created, so refused features never touch the target's folder.
  if (Status s = ValidateFeatures(features); !s.ok()) return NotSaved(path, s.error());
  try {
    // The rows are in memory already: the archive is written straight from them.
    const bool f32 = options.float32;
    // Must be filled in the order spectrogram, aperiodicity, excitation, excitation_half, as the
    // spools are in State::Finish; otherwise the two ways of writing would give different bytes.
    std::vector<OutputEntry> row_arrays;
    row_arrays.push_back(MatrixEntry("spectrogram", features.spectrogram, f32));
    if (features.has_aperiodicity())
      row_arrays.push_back(MatrixEntry("aperiodicity", features.aperiodicity, f32));
    if (features.has_excitation())
      row_arrays.push_back(MatrixEntry("excitation", features.excitation, f32));
    if (!features.excitation_half.empty()) {
      OutputEntry half;
      half.name = "excitation_half.npy";
      half.bytes.header = detail::MakeNpyHeader(NpyType::kInt32, {features.frame_count()});
      // Served from the features' own memory, like the matrices, so features must not change
      // during the call.
      half.bytes.raw = reinterpret_cast<const unsigned char*>(features.excitation_half.data());
      half.bytes.payload_bytes = features.excitation_half.size() * sizeof(int32_t);
      row_arrays.push_back(std::move(half));
    }
    std::vector<OutputEntry> entries = FileEntries(FeatureFileLayoutOf(features), features.time,
                                                   features.f0, row_arrays, features.noise_state);
    // When WriteArchive fails, the destructor of file removes the temporary and an existing target
    // stays as it was.
    Result<detail::AtomicOutputFile> file = detail::AtomicOutputFile::Create(path);
    if (!file.ok()) return file.error();
    return WriteArchive(entries, file.value(), path);
  } catch (const std::bad_alloc&) {
    return OutOfMemory(path);
  }
}

Result<Features> LoadFeatures(const std::string& path) {
  struct stat info;
  // The size from this call is also the bound that ListEntries holds the entries' sizes against.
  if (stat(path.c_str(), &info) != 0)
    return Error{ErrorCode::kIoError, path + ": cannot be opened (" + std::strerror(errno) + ")"};
  if (S_ISDIR(info.st_mode)) return Error{ErrorCode::kIoError, path + ": is a folder"};
  if (!S_ISREG(info.st_mode))
    return Error{ErrorCode::kIoError, path +
                                          ": is not a regular file (a feature file is read "
                                          "by seeking, so pipes are not accepted)"};
  // Tested here to give a plain message of its own instead of one about zip archives.
  if (info.st_size == 0) return Bad(path, "is empty");
  int open_error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &open_error);
  if (archive == nullptr) {
    zip_error_t e;
    // zip_open reports only a number, so an error object is built from it for OpenError to read.
    zip_error_init_with_code(&e, open_error);
    Error error = OpenError(path, &e);
    zip_error_fini(&e);
    return error;
  }
  Result<Features> features = LoadArchive(archive, static_cast<uint64_t>(info.st_size), path);
  // Closes the archive without writing anything, whether the load worked or not. The features hold
  // their own copies of the data by now.
  zip_discard(archive);
  return features;
}

Result<Features> LoadFeaturesFromMemory(const void* data, size_t size, const std::string& name) {
  if (data == nullptr || size == 0) return Bad(name, "is empty");
  zip_error_t error;
  zip_error_init(&error);
  // The 0 tells libzip not to free data: it stays the caller's and must remain valid and unchanged
  // until this function returns.
  zip_source_t* source = zip_source_buffer_create(data, size, 0, &error);
  if (source == nullptr) {
    Error e = OpenError(name, &error);
    zip_error_fini(&error);
    return e;
  }
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (archive == nullptr) {
    // Only a successful open takes over the source, so it has to be freed here.
    zip_source_free(source);
    Error e = OpenError(name, &error);
    zip_error_fini(&error);
    return e;
  }
  // Finished before loading starts; from here on errors come from the archive and its entries.
  zip_error_fini(&error);
  Result<Features> features = LoadArchive(archive, size, name);
  zip_discard(archive);  // frees the source too
  return features;
}

}  // namespace trivox
