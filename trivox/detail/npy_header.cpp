/*
 * Turns array descriptions into .npy bytes and reads .npy headers back into checked descriptions.
 * One table ties each element type to its numpy string, byte size and kind, and both directions
 * use it. For writing, MakeNpyHeader builds the padded header, and NpyEntryBytes::CopyOut serves
 * byte ranges of header plus payload, narrowing doubles through ToFloat32 as it goes. For reading,
 * ParseNpyMagic settles the width of the length field, then ParseNpyDict walks the dict with a
 * small cursor and compares the declared shape with the bytes present. Nothing mutable is shared
 * between calls.
 */
#include "trivox/detail/npy_header.h"

#include <algorithm>
#include <cctype>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <optional>

namespace trivox::detail {
namespace {

constexpr std::string_view NPY_MAGIC = "\x93NUMPY";
constexpr size_t NPY_ALIGNMENT = 64;  // bytes; numpy aligns the data start to this
constexpr int NPY_WRITTEN_MAJOR = 1;
constexpr int NPY_MAX_MAJOR = 3;

struct TypeRow {
  NpyType type;
  const char* name;
  size_t size;
  bool is_float;
};
// The reader matches descr against these strings exactly, so a dtype such as '>f8' finds no row
// and is refused. A new NpyType needs its row here, or RowOf falls back to the first one.
constexpr TypeRow TYPE_TABLE[] = {
    {NpyType::kFloat64, "<f8", 8, true}, {NpyType::kFloat32, "<f4", 4, true},
    {NpyType::kInt64, "<i8", 8, false},  {NpyType::kInt32, "<i4", 4, false},
    {NpyType::kUint32, "<u4", 4, false},
};

const TypeRow& RowOf(NpyType type) {
  for (const TypeRow& row : TYPE_TABLE)
    if (row.type == type) return row;
  // Reached only for a value outside the enumerators, since each of them has a row.
  return TYPE_TABLE[0];
}

Error Damaged(const std::string& what) {
  return Error{ErrorCode::kInvalidInput, "has a damaged .npy header (" + what + ")"};
}

// A cursor over the dict text: the small subset of Python literals numpy writes.
class DictReader {
 public:
  explicit DictReader(std::string_view text) : text_(text) {}

  // The cast keeps bytes of 0x80 and above from reaching isspace as negative values, which is
  // undefined.
  void SkipSpace() {
    while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
  }
  // Consumes c if it is the next character after spaces. On a mismatch the spaces stay consumed,
  // which changes nothing because the other readers skip them too.
  bool Take(char c) {
    SkipSpace();
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool AtEnd() {
    SkipSpace();
    return pos_ == text_.size();
  }
  std::optional<std::string> String() {
    SkipSpace();
    if (pos_ >= text_.size() || (text_[pos_] != '\'' && text_[pos_] != '"')) return std::nullopt;
    const char quote = text_[pos_++];
    const size_t start = pos_;
    while (pos_ < text_.size() && text_[pos_] != quote) {
      if (text_[pos_] == '\\') return std::nullopt;  // numpy never escapes in these strings
      ++pos_;
    }
    if (pos_ >= text_.size()) return std::nullopt;
    std::string s(text_.substr(start, pos_ - start));
    ++pos_;
    return s;
  }
  std::optional<bool> Boolean() {
    SkipSpace();
    for (const auto& [word, value] :
         {std::pair<std::string_view, bool>{"True", true}, {"False", false}}) {
      if (text_.substr(pos_, word.size()) == word) {
        pos_ += word.size();
        return value;
      }
    }
    return std::nullopt;
  }
  // A non-negative decimal integer that fits int64; nullopt otherwise.
  // negative is set when a minus sign came first.
  std::optional<int64_t> Integer(bool* negative) {
    // The sign is reported and not applied: "-5" gives 5 with *negative set, so the caller decides
    // what a minus means. That lets "-0" pass as 0.
    SkipSpace();
    *negative = false;
    if (pos_ < text_.size() && text_[pos_] == '-') {
      *negative = true;
      ++pos_;
    }
    const size_t start = pos_;
    uint64_t value = 0;
    constexpr uint64_t LIMIT = static_cast<uint64_t>(INT64_MAX);
    while (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_]))) {
      const uint64_t digit = static_cast<uint64_t>(text_[pos_] - '0');
      // Tests for overflow before multiplying. With 922337203685477580 read so far, a next digit 7
      // compares against (LIMIT - 7) / 10, the same number, and is taken; a digit 8 compares
      // against one less and is refused.
      if (value > (LIMIT - digit) / 10) return std::nullopt;
      value = value * 10 + digit;
      ++pos_;
    }
    if (pos_ == start) return std::nullopt;
    if (pos_ < text_.size() && text_[pos_] == 'L') ++pos_;  // long suffix of old writers
    return static_cast<int64_t>(value);
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace

std::string Printable(std::string_view text, size_t max_bytes) {
  std::string shown;
  // max_bytes counts bytes of the input and not of the result, where one unprintable byte becomes
  // four characters.
  for (size_t i = 0; i < text.size() && i < max_bytes; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7f) {
      shown += static_cast<char>(c);
    } else {
      constexpr char HEX[] = "0123456789abcdef";
      shown += "\\x";
      shown += HEX[c >> 4];
      shown += HEX[c & 0xf];
    }
  }
  if (text.size() > max_bytes) shown += "...";
  return shown;
}

const char* NpyTypeName(NpyType type) { return RowOf(type).name; }
size_t NpyTypeSize(NpyType type) { return RowOf(type).size; }
bool NpyTypeIsFloat(NpyType type) { return RowOf(type).is_float; }

std::string MakeNpyHeader(NpyType type, const std::vector<int64_t>& shape) {
  std::string dict = "{'descr': '";
  dict += NpyTypeName(type);
  dict += "', 'fortran_order': False, 'shape': (";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) dict += ", ";
    dict += std::to_string(shape[i]);
  }
  // Python reads (100) as a plain number; the comma makes it the one-element tuple (100,).
  if (shape.size() == 1) dict += ",";
  dict += "), }";
  // Pad with spaces and end with a newline so the data starts on a 64-byte boundary.
  constexpr size_t PREAMBLE = NPY_MAGIC_BYTES + 2;
  // Example for '<f8' and shape (100,): the dict is 59 characters, so 10 + 59 + 1 = 70 bytes
  // unpadded and 58 spaces bring the header to 128. The outer modulo gives 0 padding, not 64, when
  // the length already fits.
  const size_t unpadded = PREAMBLE + dict.size() + 1;
  const size_t padding = (NPY_ALIGNMENT - unpadded % NPY_ALIGNMENT) % NPY_ALIGNMENT;
  dict.append(padding, ' ');
  dict += '\n';
  std::string header(NPY_MAGIC);
  header += static_cast<char>(NPY_WRITTEN_MAJOR);
  header += static_cast<char>(0);
  // The length counts the padding and the newline, low byte first: 118 in the example above,
  // stored as 118 and 0.
  header += static_cast<char>(dict.size() & 0xff);
  header += static_cast<char>((dict.size() >> 8) & 0xff);
  return header + dict;
}

// Infinities are clamped like other values beyond the range. NaN fails both comparisons and comes
// out as NaN.
float ToFloat32(double v) {
  // Out-of-range casts are undefined; clamp them, and keep tiny values away
  // from 0 so a float32 file still passes ValidateFeatures.
  if (std::fabs(v) > FLT_MAX) return v > 0 ? FLT_MAX : -FLT_MAX;
  const float f = static_cast<float>(v);
  if (f == 0.0f && v != 0.0) return v > 0 ? FLT_TRUE_MIN : -FLT_TRUE_MIN;
  return f;
}

uint64_t NpyEntryBytes::CopyOut(uint64_t position, unsigned char* out, uint64_t wanted) const {
  uint64_t done = 0;
  // Each pass serves from one region, header or payload. With a 128-byte header, a request for 10
  // bytes at position 126 copies 2 header bytes in the first pass and 8 payload bytes in the
  // second.
  while (done < wanted && position < total()) {
    if (position < header.size()) {
      const uint64_t n = std::min<uint64_t>(wanted - done, header.size() - position);
      std::memcpy(out + done, header.data() + position, n);
      done += n;
      position += n;
      continue;
    }
    const uint64_t offset = position - header.size();
    uint64_t n = std::min<uint64_t>(wanted - done, payload_bytes - offset);
    if (narrowed != nullptr) {
      // Any byte range: a request may start or end inside a float.
      const uint64_t end = offset + n;
      // Alternates between runs of whole floats and pieces of one float. For payload bytes 6 to 13
      // it copies the last 2 bytes of float 1, then all of float 2, then the first 2 bytes of
      // float 3. A float split between two calls is converted in both, with the same result.
      for (uint64_t at = offset; at < end;) {
        unsigned char* to = out + done + (at - offset);
        const uint64_t within = at % sizeof(float);
        if (within == 0 && end - at >= sizeof(float)) {
          const uint64_t first = at / sizeof(float);
          const uint64_t whole = (end - at) / sizeof(float);
          for (uint64_t i = 0; i < whole; ++i) {
            const float f = ToFloat32(narrowed[first + i]);
            std::memcpy(to + i * sizeof(float), &f, sizeof(float));
          }
          at += whole * sizeof(float);
          continue;
        }
        const float f = ToFloat32(narrowed[at / sizeof(float)]);
        const uint64_t take = std::min<uint64_t>(sizeof(float) - within, end - at);
        std::memcpy(to, reinterpret_cast<const unsigned char*>(&f) + within, take);
        at += take;
      }
    } else {
      const unsigned char* from = raw != nullptr ? raw : scalar.data();
      std::memcpy(out + done, from + offset, n);
    }
    done += n;
    position += n;
  }
  return done;
}

Result<NpyMagic> ParseNpyMagic(std::string_view first_bytes) {
  // The size test comes first because bytes 6 and 7 are indexed below.
  if (first_bytes.size() < NPY_MAGIC_BYTES || first_bytes.substr(0, NPY_MAGIC.size()) != NPY_MAGIC)
    return Error{ErrorCode::kInvalidInput, "is not a .npy array (no .npy magic string)"};
  NpyMagic magic;
  magic.major_version = static_cast<unsigned char>(first_bytes[6]);
  const int minor = static_cast<unsigned char>(first_bytes[7]);
  if (magic.major_version < 1 || magic.major_version > NPY_MAX_MAJOR)
    return Error{ErrorCode::kInvalidInput,
                 "has .npy version " + std::to_string(magic.major_version) + "." +
                     std::to_string(minor) + "; trivox reads versions 1 to 3"};
  magic.length_field_bytes = magic.major_version == 1 ? 2 : 4;
  return magic;
}

Result<NpyHeader> ParseNpyDict(std::string_view dict, uint64_t data_bytes) {
  DictReader in(dict);
  if (!in.Take('{')) return Damaged("no dict");
  std::optional<std::string> descr;
  std::optional<bool> fortran;
  std::optional<std::vector<int64_t>> shape;
  bool negative_dimension = false;
  // Testing for '}' at the head of the loop accepts both an empty dict and a comma before the
  // closing brace. An empty dict is then refused for its missing keys.
  while (!in.Take('}')) {
    const std::optional<std::string> key = in.String();
    if (!key || !in.Take(':')) return Damaged("expected a key");
    if (*key == "descr") {
      if (descr) return Damaged("descr twice");
      // numpy writes a structured dtype as a list, not a string, so a failed string read here is
      // reported as one.
      descr = in.String();
      if (!descr)
        return Error{ErrorCode::kInvalidInput,
                     "has a structured dtype; trivox reads plain numeric arrays"};
    } else if (*key == "fortran_order") {
      if (fortran) return Damaged("fortran_order twice");
      fortran = in.Boolean();
      if (!fortran) return Damaged("fortran_order is not True or False");
    } else if (*key == "shape") {
      if (shape) return Damaged("shape twice");
      if (!in.Take('(')) return Damaged("shape is not a tuple");
      std::vector<int64_t> dims;
      while (!in.Take(')')) {
        bool negative = false;
        const std::optional<int64_t> d = in.Integer(&negative);
        if (!d) return Damaged("shape holds a value that is not a dimension");
        // Only remembered here, so that a wrong dtype or Fortran order is reported first.
        negative_dimension = negative_dimension || (negative && *d != 0);
        dims.push_back(*d);
        if (!in.Take(',')) {
          if (!in.Take(')')) return Damaged("shape is not a tuple");
          break;
        }
      }
      shape = std::move(dims);
    } else {
      return Damaged("unknown key '" + Printable(*key) + "'");
    }
    if (!in.Take(',')) {
      if (!in.Take('}')) return Damaged("expected ',' or '}'");
      break;
    }
  }
  // AtEnd skips the padding spaces and the newline that close a header.
  if (!in.AtEnd()) return Damaged("text after the dict");
  if (!descr || !fortran || !shape) return Damaged("descr, fortran_order or shape missing");

  NpyHeader header;
  bool known = false;
  for (const TypeRow& row : TYPE_TABLE) {
    if (*descr == row.name) {
      header.type = row.type;
      known = true;
    }
  }
  if (!known)
    return Error{
        ErrorCode::kInvalidInput,
        "has dtype '" + Printable(*descr) + "'; trivox reads '<f8', '<f4', '<i8', '<i4' and '<u4'"};
  if (*fortran)
    return Error{
        ErrorCode::kInvalidInput,
        "is stored in Fortran order; trivox reads C order (save it through np.ascontiguousarray)"};
  if (negative_dimension) return Damaged("negative dimension");
  header.shape = std::move(*shape);
  uint64_t count = 1;
  bool overflow = false;
  // The overflow flag is sticky: in a shape such as (2^62, 8, 0) the product wraps and then
  // becomes 0, yet the shape is still refused. Dimensions are known to be non-negative here, so
  // the cast keeps their value. An empty shape leaves the count at 1, a scalar.
  for (int64_t d : header.shape)
    overflow = __builtin_mul_overflow(count, static_cast<uint64_t>(d), &count) || overflow;
  uint64_t bytes = 0;
  overflow = __builtin_mul_overflow(count, NpyTypeSize(header.type), &bytes) || overflow;
  if (overflow) {
    std::string shape_text = "(";
    for (size_t i = 0; i < header.shape.size(); ++i)
      shape_text += (i > 0 ? ", " : "") + std::to_string(header.shape[i]);
    return Error{ErrorCode::kInvalidInput, "declares a shape " + shape_text +
                                               (header.shape.size() == 1 ? ",)" : ")") +
                                               " whose size overflows 64 bits"};
  }
  // An exact match is demanded, so a caller may size its buffers from the shape: (100,) of '<f8'
  // passes only with 800 bytes of data.
  if (bytes != data_bytes)
    return Error{ErrorCode::kInvalidInput, "declares " + std::to_string(count) + " elements (" +
                                               std::to_string(bytes) + " bytes) but holds " +
                                               std::to_string(data_bytes) + " bytes of data"};
  header.element_count = count;
  return header;
}

}  // namespace trivox::detail
