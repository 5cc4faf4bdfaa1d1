// The positional form's WAV reader on arbitrary file contents: it either
// refuses the file or returns samples that the file's size can hold, each in
// [-1, 1), with a format it accepts.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "wav_io/wav_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz_support::MemoryFile file("wav_reader_input");
  file.Replace(data, size);
  int fs = 0, bits = 0, length = 0;
  double* samples = ReadWav(file.path().c_str(), &fs, &bits, &length);
  if (samples == nullptr) return 0;
  FUZZ_CHECK(fs >= 1);
  FUZZ_CHECK(bits == 8 || bits == 16 || bits == 24 || bits == 32);
  FUZZ_CHECK(length >= 1);
  FUZZ_CHECK(static_cast<uint64_t>(length) * static_cast<uint64_t>(bits / 8) <= size);
  for (int i = 0; i < length; ++i) FUZZ_CHECK(samples[i] >= -1.0 && samples[i] < 1.0);
  delete[] samples;
  return 0;
}
