// Reads monaural integer-PCM RIFF/WAVE files into doubles.
//
// Only the simple layout is accepted: "RIFF", size, "WAVE", then a 16-byte
// "fmt " chunk (format tag 1, one channel, 8, 16, 24 or 32 bits per sample),
// then any chunks up to the "data" chunk. Calling order inside ReadWav:
// CheckWavHeader, ReadWavFormat, then the samples are decoded. Every refusal
// prints one message line on standard output and yields null / false.
#pragma once

#include <cstdio>

// Reads the file at `path`. Returns a new[]-allocated array of *input_length
// samples in [-1, 1) (the caller frees it with delete[]), or null after printing
// one message line. On success *fs is the sampling rate in Hz (1 .. 2^31 - 1),
// *bits the bits per sample (8, 16, 24 or 32) and *input_length >= 1 the number
// of complete samples present in the data chunk. before_samples, when given,
// is called with the new array and its length before any sample is written
// (a caller may ask for huge pages under it).
double* ReadWav(const char* path, int* fs, int* bits, int* input_length,
                void (*before_samples)(double* samples, int length) = nullptr);

// Reads only the header of the file at `path`: what ReadWav would set, with
// the same messages and refusals short of decoding the samples (so a run can
// be judged before they are read). True on success.
bool ProbeWav(const char* path, int* fs, int* bits, int* input_length);

// Checks "RIFF", skips the RIFF size, checks "WAVE", "fmt ", the fmt size 16,
// format tag 1 and one channel, reading from the start of `file`. Prints the
// message of the first failing check and returns false.
bool CheckWavHeader(FILE* file);

// Continues after the channel count: reads the sampling rate and bits per
// sample, finds the data chunk and sets *input_length to the number of complete
// samples that the chunk declares and the file actually holds. Leaves `file`
// positioned at the first sample. Prints one message line and returns false on
// a refusal.
bool ReadWavFormat(FILE* file, int* fs, int* bits, int* input_length);

// base raised to a signed integer exponent by binary exponentiation; exponent 0
// gives 1.0, a negative exponent 1.0 / base^|exponent|.
double IntegerPower(double base, int exponent);
