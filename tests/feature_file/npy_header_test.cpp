// .npy headers and entry bytes: what the writer makes, the parser reads back,
// and an entry gives the same bytes however libzip slices its reads.
#include "trivox/detail/npy_header.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using trivox::detail::NpyType;

// Checks the .npy header writer against its parser, and the entry reader against byte strings
// assembled by hand. The first test takes each header apart in file order: magic, length field,
// then dict. The second rebuilds entries through ReadInPieces at several piece sizes, once
// narrowing doubles to float32 and once copying them raw.
TEST(NpyHeader, WrittenHeadersParseBackAndAlignTheData) {
  struct Case {
    NpyType type;
    std::vector<int64_t> shape;
    uint64_t elements;
  };
  // An empty shape is a scalar and holds one element, while a shape of {0} holds none.
  const Case cases[] = {
      {NpyType::kInt64, {}, 1},
      {NpyType::kFloat64, {7}, 7},
      {NpyType::kFloat32, {12001, 1025}, 12001ull * 1025},
      {NpyType::kUint32, {4}, 4},
      {NpyType::kInt32, {0}, 0},
  };
  for (const Case& c : cases) {
    const std::string header = trivox::detail::MakeNpyHeader(c.type, c.shape);
    EXPECT_EQ(header.size() % 64, 0u);
    EXPECT_EQ(header.back(), '\n');
    trivox::Result<trivox::detail::NpyMagic> magic = trivox::detail::ParseNpyMagic(header);
    ASSERT_TRUE(magic.ok());
    EXPECT_EQ(magic.value().major_version, 1);
    // The length is little-endian in bytes 8 and 9, so 118 is stored as 0x76 0x00. The unsigned
    // casts keep a byte of 0x80 or more from sign-extending.
    const size_t dict_length =
        static_cast<unsigned char>(header[8]) | static_cast<unsigned char>(header[9]) << 8;
    ASSERT_EQ(dict_length + 10, header.size());
    trivox::Result<trivox::detail::NpyHeader> parsed = trivox::detail::ParseNpyDict(
        header.substr(10), c.elements * trivox::detail::NpyTypeSize(c.type));
    ASSERT_TRUE(parsed.ok()) << parsed.error().message;
    EXPECT_EQ(parsed.value().type, c.type);
    EXPECT_EQ(parsed.value().shape, c.shape);
    EXPECT_EQ(parsed.value().element_count, c.elements);
  }
}

// The entry read in pieces of `piece` bytes.
std::string ReadInPieces(const trivox::detail::NpyEntryBytes& entry, uint64_t piece) {
  std::string out;
  std::vector<unsigned char> buffer(piece);
  for (uint64_t position = 0;;) {
    // A short count is accepted, since position advances by n; only a count of 0 ends the loop.
    const uint64_t n = entry.CopyOut(position, buffer.data(), piece);
    if (n == 0) break;
    out.append(reinterpret_cast<const char*>(buffer.data()), n);
    position += n;
  }
  return out;
}

TEST(NpyEntryBytes, AnySlicingGivesTheSameBytes) {
  const std::vector<double> values = {0.1, -2.5e-60, 3.0e300, 1.0 / 3.0, -7.25, 1e-3};
  trivox::detail::NpyEntryBytes narrowed;
  narrowed.header = trivox::detail::MakeNpyHeader(NpyType::kFloat32, {6});
  narrowed.narrowed = values.data();
  // Counts the bytes produced, not those held in values: 6 floats make 24, from 48 bytes of
  // doubles.
  narrowed.payload_bytes = values.size() * sizeof(float);
  std::string expected = narrowed.header;
  for (double v : values) {
    // Uses the library's own conversion, so the comparison tests slicing and not rounding, even
    // for 3.0e300, which exceeds float32's range.
    const float f = trivox::detail::ToFloat32(v);
    expected.append(reinterpret_cast<const char*>(&f), sizeof f);
  }
  trivox::detail::NpyEntryBytes raw;
  raw.header = trivox::detail::MakeNpyHeader(NpyType::kFloat64, {6});
  raw.raw = reinterpret_cast<const unsigned char*>(values.data());
  raw.payload_bytes = values.size() * sizeof(double);
  const std::string expected_raw =
      raw.header + std::string(reinterpret_cast<const char*>(values.data()), raw.payload_bytes);
  // Pieces that start and end inside a float, and one larger than the entry.
  for (uint64_t piece : {1u, 2u, 3u, 5u, 6u, 7u, 63u, 4096u}) {
    EXPECT_EQ(ReadInPieces(narrowed, piece), expected) << piece;
    EXPECT_EQ(ReadInPieces(raw, piece), expected_raw) << piece;
  }
}

}  // namespace
