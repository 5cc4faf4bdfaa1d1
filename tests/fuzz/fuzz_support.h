// Helpers of the fuzz harnesses: a check that aborts (so both libFuzzer and
// the corpus replay report the input), an in-memory file with a path for
// readers that take one, and a reader that takes the harness's choices from
// the front of the input bytes.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// Aborts with the failed condition when it does not hold.
#define FUZZ_CHECK(condition)                                                            \
  do {                                                                                   \
    if (!(condition)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (0)

namespace fuzz_support {

// An anonymous in-memory file reachable by path (/proc/self/fd/N), so a reader
// that opens a path reads the fuzz input without touching the disk.
class MemoryFile {
 public:
  explicit MemoryFile(const char* name) : descriptor_(memfd_create(name, MFD_CLOEXEC)) {
    FUZZ_CHECK(descriptor_ >= 0);
    path_ = "/proc/self/fd/" + std::to_string(descriptor_);
  }
  ~MemoryFile() { close(descriptor_); }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;

  // Makes the file hold exactly the `size` bytes at `data`.
  void Replace(const uint8_t* data, size_t size) {
    FUZZ_CHECK(ftruncate(descriptor_, 0) == 0);
    size_t written = 0;
    while (written < size) {
      const ssize_t n =
          pwrite(descriptor_, data + written, size - written, static_cast<off_t>(written));
      FUZZ_CHECK(n > 0);
      written += static_cast<size_t>(n);
    }
  }
  const std::string& path() const { return path_; }

 private:
  int descriptor_;
  std::string path_;
};

// Takes values from the front of the input; past its end every value reads as 0.
class ByteReader {
 public:
  ByteReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  uint8_t Byte() { return position_ < size_ ? data_[position_++] : 0; }
  uint16_t Uint16() {
    const uint16_t low = Byte();
    return static_cast<uint16_t>(low | (Byte() << 8));
  }
  // The next 8 bytes as a double, any bit pattern (NaN and infinities included).
  double RawDouble() {
    uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) bits |= static_cast<uint64_t>(Byte()) << (8 * i);
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
  }
  // A value in [0, 1] from the next two bytes.
  double Unit() { return Uint16() / 65535.0; }

  const uint8_t* rest() const { return data_ + position_; }
  size_t rest_size() const { return size_ - position_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t position_ = 0;
};

}  // namespace fuzz_support
