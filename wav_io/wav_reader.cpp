#include "wav_io/wav_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <new>

namespace {

constexpr int FMT_CHUNK_END = 36;        // bytes: RIFF header (12) + fmt header (8) + payload (16)
constexpr int CHUNK_HEADER_BYTES = 8;    // tag (4) + little-endian size (4)
constexpr int MIN_BITS_PER_SAMPLE = 8;   // bits
constexpr int MAX_BITS_PER_SAMPLE = 32;  // bits
constexpr int READ_BLOCK_BYTES = 49152;  // divisible by every sample width (1 to 4 bytes)
constexpr int64_t MAX_SAMPLE_COUNT = INT32_MAX;

// Reads `count` bytes and compares them with `expected`; a short read fails.
bool ReadAndMatch(FILE* file, const char* expected, int count) {
  unsigned char bytes[4] = {0, 0, 0, 0};
  if (std::fread(bytes, 1, count, file) != static_cast<size_t>(count)) return false;
  return std::memcmp(bytes, expected, count) == 0;
}

bool ReadLittleEndian32(FILE* file, uint32_t* value) {
  unsigned char b[4];
  if (std::fread(b, 1, 4, file) != 4) return false;
  *value = static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
           (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
  return true;
}

// The size of the file in bytes, keeping the current position; -1 when the
// stream cannot seek (a pipe, say).
int64_t FileSizeInBytes(FILE* file) {
  const off_t here = ftello(file);
  if (here < 0 || fseeko(file, 0, SEEK_END) != 0) return -1;
  const off_t end = ftello(file);
  if (fseeko(file, here, SEEK_SET) != 0) return -1;
  return end;
}

// Walks the chunk headers from FMT_CHUNK_END and stops after the first "data"
// header, with the file at its size field. False when the walk runs off the end
// of the file before a "data" tag.
bool WalkToDataChunk(FILE* file, int64_t file_size) {
  int64_t position = FMT_CHUNK_END;
  while (position + CHUNK_HEADER_BYTES <= file_size) {
    if (fseeko(file, static_cast<off_t>(position), SEEK_SET) != 0) return false;
    unsigned char tag[4];
    uint32_t size = 0;
    if (std::fread(tag, 1, 4, file) != 4) return false;
    if (std::memcmp(tag, "data", 4) == 0) return true;
    if (!ReadLittleEndian32(file, &size)) return false;
    // Chunk payloads are padded to an even length.
    position += CHUNK_HEADER_BYTES + static_cast<int64_t>(size) + (size & 1u);
  }
  return false;
}

// Scans bytes from FMT_CHUNK_END for the first occurrence of "data", leaving
// the file just after it. Used for files whose chunk headers do not lead to the
// data chunk.
bool ScanForDataTag(FILE* file) {
  if (fseeko(file, FMT_CHUNK_END, SEEK_SET) != 0) return false;
  unsigned char window[4] = {0, 0, 0, 0};
  int seen = 0;
  int c;
  while ((c = std::fgetc(file)) != EOF) {
    window[0] = window[1];
    window[1] = window[2];
    window[2] = window[3];
    window[3] = static_cast<unsigned char>(c);
    if (++seen >= 4 && std::memcmp(window, "data", 4) == 0) return true;
  }
  return false;
}

// Opens `path` for binary reading ("rb"). A named pipe or socket is not
// opened for reading at all (*is_pipe set, null returned): opening a pipe that
// nobody writes to would block forever, and the reader needs the file size
// anyway. The descriptor is opened non-blocking for that check only.
FILE* OpenForReading(const char* path, bool* is_pipe) {
  *is_pipe = false;
  const int descriptor = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (descriptor < 0) return nullptr;
  struct stat status;
  if (fstat(descriptor, &status) != 0 || S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode)) {
    *is_pipe = true;
    close(descriptor);
    return nullptr;
  }
  const int flags = fcntl(descriptor, F_GETFL);
  if (flags < 0 || fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    close(descriptor);
    return nullptr;
  }
  FILE* file = fdopen(descriptor, "rb");
  if (file == nullptr) close(descriptor);
  return file;
}

}  // namespace

double IntegerPower(double base, int exponent) {
  // 64-bit magnitude so that the most negative int has an absolute value.
  int64_t remaining = exponent < 0 ? -static_cast<int64_t>(exponent) : exponent;
  double result = 1.0;
  while (true) {
    if ((remaining & 1) != 0) result *= base;
    remaining >>= 1;
    if (remaining == 0) break;
    base *= base;
  }
  return exponent < 0 ? 1.0 / result : result;
}

bool CheckWavHeader(FILE* file) {
  if (!ReadAndMatch(file, "RIFF", 4)) {
    std::printf("RIFF error.\n");
    return false;
  }
  unsigned char riff_size[4];
  if (std::fread(riff_size, 1, 4, file) != 4 || !ReadAndMatch(file, "WAVE", 4)) {
    std::printf("WAVE error.\n");
    return false;
  }
  if (!ReadAndMatch(file, "fmt ", 4)) {
    std::printf("fmt error.\n");
    return false;
  }
  if (!ReadAndMatch(file, "\x10\x00\x00\x00", 4)) {
    std::printf("fmt (2) error.\n");
    return false;
  }
  if (!ReadAndMatch(file, "\x01\x00", 2)) {
    std::printf("Format ID error.\n");
    return false;
  }
  if (!ReadAndMatch(file, "\x01\x00", 2)) {
    std::printf("This function cannot support stereo file\n");
    return false;
  }
  return true;
}

bool ReadWavFormat(FILE* file, int* fs, int* bits, int* input_length) {
  uint32_t raw_fs = 0;
  if (!ReadLittleEndian32(file, &raw_fs) || raw_fs == 0 || raw_fs > INT32_MAX) {
    std::printf("Sampling rate error.\n");
    return false;
  }
  unsigned char skipped[6];
  unsigned char bits_field[2];
  if (std::fread(skipped, 1, 6, file) != 6 || std::fread(bits_field, 1, 2, file) != 2) {
    std::printf("Bits per sample error (8, 16, 24 or 32 only).\n");
    return false;
  }
  // Only the low byte of the field counts.
  const int bits_per_sample = bits_field[0];
  if (bits_per_sample < MIN_BITS_PER_SAMPLE || bits_per_sample > MAX_BITS_PER_SAMPLE ||
      bits_per_sample % 8 != 0) {
    std::printf("Bits per sample error (8, 16, 24 or 32 only).\n");
    return false;
  }

  const int64_t file_size = FileSizeInBytes(file);
  if (file_size < 0) {
    std::printf("File size cannot be determined.\n");
    return false;
  }
  if (!WalkToDataChunk(file, file_size) && !ScanForDataTag(file)) {
    std::printf("data error.\n");
    return false;
  }
  uint32_t data_size = 0;
  if (!ReadLittleEndian32(file, &data_size)) {
    std::printf("data error.\n");
    return false;
  }
  const off_t data_start = ftello(file);
  if (data_start < 0) {
    std::printf("File size cannot be determined.\n");
    return false;
  }

  // Only complete samples that are both declared and present are read.
  int64_t data_bytes = file_size - static_cast<int64_t>(data_start);
  if (static_cast<int64_t>(data_size) < data_bytes) data_bytes = data_size;
  const int64_t sample_count = data_bytes / (bits_per_sample / 8);
  if (sample_count < 1) {
    std::printf("data error (no complete sample).\n");
    return false;
  }
  if (sample_count > MAX_SAMPLE_COUNT) {
    std::printf("File too long.\n");
    return false;
  }
  *fs = static_cast<int>(raw_fs);
  *bits = bits_per_sample;
  *input_length = static_cast<int>(sample_count);
  return true;
}

namespace {

// Opens path and reads its header: the file positioned at the first sample,
// or null after printing one message line.
FILE* OpenWav(const char* path, int* fs, int* bits, int* input_length) {
  bool is_pipe = false;
  FILE* file = OpenForReading(path, &is_pipe);
  if (is_pipe) {
    std::printf("File size cannot be determined.\n");
    return nullptr;
  }
  if (file == nullptr) {
    std::printf("File not found.\n");
    return nullptr;
  }
  if (!CheckWavHeader(file) || !ReadWavFormat(file, fs, bits, input_length)) {
    std::fclose(file);
    return nullptr;
  }
  return file;
}

}  // namespace

bool ProbeWav(const char* path, int* fs, int* bits, int* input_length) {
  FILE* file = OpenWav(path, fs, bits, input_length);
  if (file == nullptr) return false;
  std::fclose(file);
  return true;
}

double* ReadWav(const char* path, int* fs, int* bits, int* input_length,
                void (*before_samples)(double* samples, int length)) {
  int file_fs = 0;
  int file_bits = 0;
  int length = 0;
  FILE* file = OpenWav(path, &file_fs, &file_bits, &length);
  if (file == nullptr) return nullptr;
  double* x = new (std::nothrow) double[length];
  if (x == nullptr) {
    std::printf("Not enough memory for the samples.\n");
    std::fclose(file);
    return nullptr;
  }
  if (before_samples != nullptr) before_samples(x, length);

  const int bytes_per_sample = file_bits / 8;
  const double full_scale = IntegerPower(2.0, file_bits - 1);
  unsigned char block[READ_BLOCK_BYTES];
  const int samples_per_block = READ_BLOCK_BYTES / bytes_per_sample;
  int done = 0;
  while (done < length) {
    const int count = length - done < samples_per_block ? length - done : samples_per_block;
    const size_t wanted = static_cast<size_t>(count) * bytes_per_sample;
    if (std::fread(block, 1, wanted, file) != wanted) {
      std::printf("File read error.\n");
      delete[] x;
      std::fclose(file);
      return nullptr;
    }
    if (file_bits == 16) {
      // The rule below for two bytes in one step the compiler can vectorise:
      // the same integer, so the same quotient.
      for (int i = 0; i < count; ++i) {
        const int value =
            static_cast<int16_t>(static_cast<uint16_t>(block[2 * i] | (block[2 * i + 1] << 8)));
        x[done + i] = value / full_scale;
      }
      done += count;
      continue;
    }
    for (int i = 0; i < count; ++i) {
      const unsigned char* b = block + static_cast<size_t>(i) * bytes_per_sample;
      if (file_bits == 8) {
        x[done + i] = (b[0] - 128) / 128.0;
        continue;
      }
      // Two's complement: the sign bit is cleared before the bytes are combined
      // (most significant first) and its weight subtracted afterwards.
      const bool negative = (b[bytes_per_sample - 1] & 0x80) != 0;
      double value = 0.0;
      for (int k = bytes_per_sample - 1; k >= 0; --k) {
        const int byte = (k == bytes_per_sample - 1) ? (b[k] & 0x7F) : b[k];
        value = value * 256.0 + byte;
      }
      if (negative) value -= full_scale;
      x[done + i] = value / full_scale;
    }
    done += count;
  }
  std::fclose(file);
  *fs = file_fs;
  *bits = file_bits;
  *input_length = length;
  return x;
}
