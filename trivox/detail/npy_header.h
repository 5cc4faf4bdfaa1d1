// The header of a .npy array (numpy's one-array file): a magic string, a
// version, a little-endian length and a Python dict literal giving the element
// type, the order and the shape, padded so the data starts on a 64-byte
// boundary. MakeNpyHeader writes version 1.0 headers; the parsers read
// versions 1, 2 and 3 and the dict forms numpy writes (any spacing, a trailing
// comma, keys in any order).
//
// Reading order: the first NPY_MAGIC_BYTES bytes to ParseNpyMagic, then the
// length field (length_field_bytes, little-endian), then that many dict bytes
// to ParseNpyDict.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "trivox/result.h"

namespace trivox::detail {

// The element types a feature file may hold, all little-endian.
enum class NpyType { kFloat64, kFloat32, kInt64, kInt32, kUint32 };

// The numpy type string ("<f8", "<f4", "<i8", "<i4", "<u4") and the byte size.
const char* NpyTypeName(NpyType type);
size_t NpyTypeSize(NpyType type);
bool NpyTypeIsFloat(NpyType type);

constexpr size_t NPY_MAGIC_BYTES = 8;  // "\x93NUMPY", major and minor version

// Text from a file (an entry name, a dtype, a key) made fit for a message:
// every byte outside printable ASCII is shown as \xNN, so the message stays
// one line, cannot drive a terminal and is valid UTF-8. Beyond max_bytes of
// the text it is cut and ends in "...".
constexpr size_t PRINTABLE_QUOTE_BYTES = 64;  // the most of a file's text a message quotes
std::string Printable(std::string_view text, size_t max_bytes = PRINTABLE_QUOTE_BYTES);

// The complete header (magic to the dict's closing newline) of a C-order array
// of `type` with `shape` (empty for a 0-d scalar). Its length is a multiple of 64.
std::string MakeNpyHeader(NpyType type, const std::vector<int64_t>& shape);

// Doubles narrowed to float32 for a feature file: rounded to nearest, values
// beyond float32's range clamped to its largest, nonzero values that would
// round to 0 kept at its smallest (so a positive power stays positive).
float ToFloat32(double v);

// The bytes of one .npy entry (header, then payload), made on demand from the
// arrays they describe, so an archive is written without a second copy. The
// payload is raw bytes copied as they are, doubles stored as float32, or the
// bytes of a 0-d scalar held here; raw and narrowed must outlive the object.
struct NpyEntryBytes {
  std::string header;                  // from MakeNpyHeader
  const unsigned char* raw = nullptr;  // payload copied as it is
  const double* narrowed = nullptr;    // or payload_bytes / 4 doubles stored as float32
  uint64_t payload_bytes = 0;
  std::vector<unsigned char> scalar;  // or the payload itself

  uint64_t total() const { return header.size() + payload_bytes; }
  // Copies the bytes at [position, position + wanted) that exist into out and
  // returns how many; any range works, whole floats or not. 0 at the end.
  uint64_t CopyOut(uint64_t position, unsigned char* out, uint64_t wanted) const;
};

struct NpyMagic {
  int major_version = 0;
  size_t length_field_bytes = 2;  // 2 for version 1, 4 for versions 2 and 3
};
// Checks the magic string and version. Messages name the problem only.
Result<NpyMagic> ParseNpyMagic(std::string_view first_bytes);

struct NpyHeader {
  NpyType type = NpyType::kFloat64;
  std::vector<int64_t> shape;  // empty for a 0-d array
  uint64_t element_count = 1;  // product of the shape
};

// Parses the dict text of a header. data_bytes is the number of bytes that
// follow the header in the entry: the element count times the type size must
// equal it exactly, which also bounds every dimension by the entry's size.
// Refuses Fortran order, unknown or big-endian types, negative dimensions and
// text that is not a header dict. Messages name the problem only (the caller
// adds the file and array names).
Result<NpyHeader> ParseNpyDict(std::string_view dict, uint64_t data_bytes);

}  // namespace trivox::detail
