// Builds .npz archives in memory for the reader tests, independently of the
// writer under test: .npy entries from plain text headers, archives through
// libzip, and byte patches of the zip headers that libzip would never write.
#pragma once

#include <gtest/gtest.h>
#include <zip.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "trivox/features.h"

namespace trivox_test {

// A .npy entry: version `major`.0, the dict text as given, padded to 64 bytes.
inline std::string NpyBytes(const std::string& dict, const std::string& payload, int major = 1) {
  const size_t length_field = major == 1 ? 2 : 4;
  std::string text = dict;
  while ((8 + length_field + text.size() + 1) % 64 != 0) text += ' ';
  text += '\n';
  std::string out = "\x93NUMPY";
  out += static_cast<char>(major);
  out += '\0';
  for (size_t i = 0; i < length_field; ++i)
    out += static_cast<char>((text.size() >> (8 * i)) & 0xff);
  return out + text + payload;
}

inline std::string Dict(const std::string& descr, const std::string& shape,
                        const char* fortran = "False") {
  return "{'descr': '" + descr + "', 'fortran_order': " + fortran + ", 'shape': " + shape + ", }";
}

template <typename T>
std::string Raw(const T* values, size_t count) {
  return std::string(reinterpret_cast<const char*>(values), count * sizeof(T));
}

inline std::string ShapeOf(int64_t rows, int64_t columns = -1) {
  if (columns < 0) return "(" + std::to_string(rows) + ",)";
  return "(" + std::to_string(rows) + ", " + std::to_string(columns) + ")";
}

struct NpzEntry {
  std::string name;
  std::string bytes;
  bool deflate = false;
};

inline void SetEntry(std::vector<NpzEntry>& entries, const std::string& name, std::string bytes) {
  for (NpzEntry& e : entries)
    if (e.name == name) {
      e.bytes = std::move(bytes);
      return;
    }
  entries.push_back({name, std::move(bytes)});
}

inline void RemoveEntry(std::vector<NpzEntry>& entries, const std::string& name) {
  std::erase_if(entries, [&](const NpzEntry& e) { return e.name == name; });
}

inline NpzEntry* FindEntry(std::vector<NpzEntry>& entries, const std::string& name) {
  for (NpzEntry& e : entries)
    if (e.name == name) return &e;
  return nullptr;
}

// The entries a float64 feature file of f holds, written the way numpy writes them.
inline std::vector<NpzEntry> EntriesOf(const trivox::Features& f) {
  const int64_t n = f.frame_count();
  auto i8 = [](int64_t v) { return NpyBytes(Dict("<i8", "()"), Raw(&v, 1)); };
  auto f8 = [](double v) { return NpyBytes(Dict("<f8", "()"), Raw(&v, 1)); };
  std::vector<NpzEntry> e;
  e.push_back({"time.npy", NpyBytes(Dict("<f8", ShapeOf(n)), Raw(f.time.data(), n))});
  e.push_back({"f0.npy", NpyBytes(Dict("<f8", ShapeOf(n)), Raw(f.f0.data(), n))});
  auto matrix = [](const trivox::Matrix& m) {
    return NpyBytes(Dict("<f8", ShapeOf(m.rows(), m.columns())),
                    Raw(m.data(), static_cast<size_t>(m.size())));
  };
  e.push_back({"spectrogram.npy", matrix(f.spectrogram)});
  if (f.has_aperiodicity()) e.push_back({"aperiodicity.npy", matrix(f.aperiodicity)});
  if (f.has_excitation()) e.push_back({"excitation.npy", matrix(f.excitation)});
  if (!f.excitation_half.empty())
    e.push_back({"excitation_half.npy",
                 NpyBytes(Dict("<i4", ShapeOf(n)), Raw(f.excitation_half.data(), n))});
  e.push_back(
      {"noise_state.npy", NpyBytes(Dict("<u4", "(4,)"), Raw(f.noise_state.words.data(), 4))});
  e.push_back({"sample_rate.npy", i8(f.sample_rate)});
  e.push_back({"frame_period_ms.npy", f8(f.frame_period_ms)});
  e.push_back({"fft_size.npy", i8(f.fft_size)});
  e.push_back({"format_version.npy", i8(2)});
  e.push_back({"f0_floor_hz.npy", f8(f.settings.f0_floor_hz)});
  e.push_back({"f0_ceiling_hz.npy", f8(f.settings.f0_ceiling_hz)});
  e.push_back({"bands_per_octave.npy", f8(f.settings.bands_per_octave)});
  e.push_back({"f0_decimation.npy", i8(f.settings.f0_decimation)});
  e.push_back({"f0_decimation_used.npy", i8(f.f0_decimation_used)});
  return e;
}

// Every entry dated 1980-01-01 00:00 (MS-DOS time and date fields), as
// trivox dates its own, so an archive built here can be compared byte for byte.
constexpr zip_uint16_t DOS_TIME_MIDNIGHT = 0;
constexpr zip_uint16_t DOS_DATE_1980_01_01 = (0 << 9) | (1 << 5) | 1;

// A zip archive of the entries, stored or deflated as each asks; dated now,
// or on 1980-01-01 when fixed_date.
inline std::string BuildZip(const std::vector<NpzEntry>& entries, bool fixed_date = false) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  EXPECT_NE(buffer, nullptr);
  zip_source_keep(buffer);
  zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  EXPECT_NE(archive, nullptr);
  for (const NpzEntry& e : entries) {
    zip_source_t* s = zip_source_buffer(archive, e.bytes.data(), e.bytes.size(), 0);
    const zip_int64_t index = zip_file_add(archive, e.name.c_str(), s, ZIP_FL_ENC_UTF_8);
    EXPECT_GE(index, 0) << e.name;
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index),
                             e.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
    if (fixed_date)
      zip_file_set_dostime(archive, static_cast<zip_uint64_t>(index), DOS_TIME_MIDNIGHT,
                           DOS_DATE_1980_01_01, 0);
  }
  EXPECT_EQ(zip_close(archive), 0);
  zip_stat_t st;
  zip_source_stat(buffer, &st);
  std::string bytes(st.size, '\0');
  zip_source_open(buffer);
  EXPECT_EQ(zip_source_read(buffer, bytes.data(), st.size), static_cast<zip_int64_t>(st.size));
  zip_source_close(buffer);
  zip_source_free(buffer);
  zip_error_fini(&error);
  return bytes;
}

// Zip header fields, as offsets into the central (C) and local (L) headers.
struct ZipField {
  size_t central;
  size_t local;
  size_t bytes;
};
constexpr ZipField ZIP_FLAGS = {8, 6, 2};
constexpr ZipField ZIP_METHOD = {10, 8, 2};
constexpr ZipField ZIP_COMPRESSED_SIZE = {20, 18, 4};
constexpr ZipField ZIP_SIZE = {24, 22, 4};

inline uint64_t GetLe(const std::string& z, size_t at, size_t bytes) {
  uint64_t v = 0;
  for (size_t i = bytes; i-- > 0;) v = v << 8 | static_cast<unsigned char>(z[at + i]);
  return v;
}
inline void PutLe(std::string& z, size_t at, size_t bytes, uint64_t v) {
  for (size_t i = 0; i < bytes; ++i) z[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// Calls visit(central_offset, local_offset) for the entry named `name`,
// walking the central directory from the end record (no archive comment).
template <typename Visit>
void ForEntry(std::string& z, const std::string& name, Visit visit) {
  constexpr size_t END_RECORD_BYTES = 22;
  ASSERT_GE(z.size(), END_RECORD_BYTES);
  const size_t end = z.size() - END_RECORD_BYTES;
  ASSERT_EQ(GetLe(z, end, 4), 0x06054b50u);
  const uint64_t count = GetLe(z, end + 10, 2);
  size_t at = static_cast<size_t>(GetLe(z, end + 16, 4));
  for (uint64_t i = 0; i < count; ++i) {
    ASSERT_EQ(GetLe(z, at, 4), 0x02014b50u);
    const size_t name_length = GetLe(z, at + 28, 2);
    const size_t next = at + 46 + name_length + GetLe(z, at + 30, 2) + GetLe(z, at + 32, 2);
    if (z.compare(at + 46, name_length, name) == 0 && name_length == name.size()) {
      visit(at, static_cast<size_t>(GetLe(z, at + 42, 4)));
      return;
    }
    at = next;
  }
  FAIL() << "no entry " << name;
}

// Sets a field of the named entry in both its central and local headers.
inline void PatchField(std::string& z, const std::string& name, ZipField field, uint64_t value) {
  ForEntry(z, name, [&](size_t central, size_t local) {
    PutLe(z, central + field.central, field.bytes, value);
    PutLe(z, local + field.local, field.bytes, value);
  });
}

inline uint64_t FieldOf(std::string& z, const std::string& name, ZipField field) {
  uint64_t v = 0;
  ForEntry(z, name,
           [&](size_t central, size_t) { v = GetLe(z, central + field.central, field.bytes); });
  return v;
}

// Renames an entry in place (same length), which libzip would refuse to do
// when the new name exists.
inline void PatchName(std::string& z, const std::string& name, const std::string& new_name) {
  ASSERT_EQ(name.size(), new_name.size());
  ForEntry(z, name, [&](size_t central, size_t local) {
    z.replace(central + 46, name.size(), new_name);
    z.replace(local + 30, name.size(), new_name);
  });
}

// Offset in z of the first byte of the named entry's data.
inline size_t DataOffset(std::string& z, const std::string& name) {
  size_t offset = 0;
  ForEntry(z, name, [&](size_t, size_t local) {
    offset = local + 30 + GetLe(z, local + 26, 2) + GetLe(z, local + 28, 2);
  });
  return offset;
}

}  // namespace trivox_test
