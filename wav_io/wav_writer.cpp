/*
 * Turns doubles into a mono 16-bit PCM WAVE stream, either in one call or in steps. WriteWav runs
 * WriteWavHeader and then WriteWavSamples on the same stream, and closes it whatever the outcome.
 * The header carries the final data size and is never patched afterwards, so the full sample count
 * must be known before the first sample is written. Samples pass through SampleTo16Bits and a
 * fixed stack block, so memory use does not grow with length.
 */
#include "wav_io/wav_writer.h"

#include <cassert>
#include <cmath>
#include <cstdint>

namespace {

constexpr int HEADER_BYTES = 44;
constexpr int RIFF_SIZE_BASE = 36;  // bytes of the header after the RIFF size field
constexpr double SAMPLE_SCALE = 32767.0;
constexpr double SAMPLE_MAX = 32767.0;
constexpr double SAMPLE_MIN = -32768.0;
constexpr int WRITE_BLOCK_SAMPLES = 8192;
constexpr uint64_t MAX_SIZE_FIELD = UINT32_MAX;

// Shifting out the low byte first makes the file layout independent of the host's byte order.
void PutLittleEndian(unsigned char* out, uint32_t value, int byte_count) {
  for (int i = 0; i < byte_count; ++i)
    out[i] = static_cast<unsigned char>((value >> (8 * i)) & 0xFF);
}

}  // namespace

int SampleTo16Bits(double value) {
  const double scaled = value * SAMPLE_SCALE;
  if (std::isnan(scaled)) return 0;
  // Clipping before the conversion keeps it defined for any magnitude; for
  // scaled values inside the 16-bit range it equals truncation then clipping.
  if (scaled > SAMPLE_MAX) return static_cast<int>(SAMPLE_MAX);
  if (scaled < SAMPLE_MIN) return static_cast<int>(SAMPLE_MIN);
  // The cast drops the fraction: 0.5 gives 16383.5 and is stored as 16383. An input of -1.0 gives
  // -32767, so -32768 needs an input below -1.
  return static_cast<int>(scaled);
}

bool WriteWavHeader(int y_length, int fs, FILE* file) {
  assert(y_length >= 0 && fs > 0 && file != nullptr);
  const uint64_t data_bytes = 2 * static_cast<uint64_t>(y_length);
  // The sum is 64-bit, so it cannot wrap before the comparison. The largest y_length accepted is
  // 2147483629.
  if (RIFF_SIZE_BASE + data_bytes > MAX_SIZE_FIELD) return false;

  unsigned char header[HEADER_BYTES];
  PutLittleEndian(header + 0, 0x46464952u, 4);  // "RIFF"
  PutLittleEndian(header + 4, static_cast<uint32_t>(RIFF_SIZE_BASE + data_bytes), 4);
  PutLittleEndian(header + 8, 0x45564157u, 4);   // "WAVE"
  PutLittleEndian(header + 12, 0x20746D66u, 4);  // "fmt "
  PutLittleEndian(header + 16, 16, 4);
  PutLittleEndian(header + 20, 1, 2);  // integer PCM
  PutLittleEndian(header + 22, 1, 2);  // one channel
  PutLittleEndian(header + 24, static_cast<uint32_t>(fs), 4);
  PutLittleEndian(header + 28, 2 * static_cast<uint32_t>(fs), 4);  // byte rate
  PutLittleEndian(header + 32, 2, 2);                              // block align
  PutLittleEndian(header + 34, 16, 2);                             // bits per sample
  PutLittleEndian(header + 36, 0x61746164u, 4);                    // "data"
  PutLittleEndian(header + 40, static_cast<uint32_t>(data_bytes), 4);
  return std::fwrite(header, 1, HEADER_BYTES, file) == HEADER_BYTES;
}

bool WriteWavSamples(const double* y, int count, FILE* file) {
  assert(count >= 0 && file != nullptr);
  unsigned char block[2 * WRITE_BLOCK_SAMPLES];
  for (int start = 0; start < count; start += WRITE_BLOCK_SAMPLES) {
    const int n = count - start < WRITE_BLOCK_SAMPLES ? count - start : WRITE_BLOCK_SAMPLES;
    for (int i = 0; i < n; ++i) {
      const int v = SampleTo16Bits(y[start + i]);
      // Going through uint16_t keeps the two's complement bits, so -2 becomes 0xFFFE and is stored
      // as FE FF.
      PutLittleEndian(block + 2 * i, static_cast<uint32_t>(static_cast<uint16_t>(v)), 2);
    }
    const size_t bytes = 2 * static_cast<size_t>(n);
    if (std::fwrite(block, 1, bytes, file) != bytes) return false;
  }
  return true;
}

bool WriteWav(const double* y, int y_length, int fs, FILE* file) {
  assert(y_length >= 0 && fs > 0 && file != nullptr);
  // Tested here as well as in WriteWavHeader so that this refusal gets its own message.
  if (RIFF_SIZE_BASE + 2 * static_cast<uint64_t>(y_length) > MAX_SIZE_FIELD) {
    std::printf("File too long to write.\n");
    std::fclose(file);
    return false;
  }
  // A failed header skips the samples, but control still reaches the close below.
  bool ok = WriteWavHeader(y_length, fs, file) && WriteWavSamples(y, y_length, file);
  // Buffered data reaches the device only at the close, so its result counts too.
  if (std::fclose(file) != 0) ok = false;
  if (!ok) std::printf("File cannot be written.\n");
  return ok;
}
