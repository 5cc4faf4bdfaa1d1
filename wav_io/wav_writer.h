// Writes doubles as a monaural 16-bit integer-PCM RIFF/WAVE file with the
// canonical 44-byte header (no other chunk).
#pragma once

#include <cstdio>

// Writes the header and the `y_length` samples of `y` (nominally in [-1, 1])
// into `file`, an open binary stream at its start, then closes `file` in every
// case. Each sample is y[i] * 32767 truncated toward zero and clipped to
// [-32768, 32767]; NaN is written as 0. `fs` > 0 is the sampling rate in Hz.
// Returns false after printing one message line when the output would not fit
// the 32-bit size fields (nothing is written then) or a write or the close
// fails.
bool WriteWav(const double* y, int y_length, int fs, FILE* file);

// WriteWav in steps, for samples that are made in order: WriteWavHeader once
// for the whole y_length, then WriteWavSamples for consecutive runs that add
// up to y_length, then the caller closes `file`. The bytes are WriteWav's.
// Neither prints or closes anything. WriteWavHeader returns false when the
// output would not fit the 32-bit size fields (nothing is written then) or
// the write fails; WriteWavSamples when a write fails.
bool WriteWavHeader(int y_length, int fs, FILE* file);
bool WriteWavSamples(const double* y, int count, FILE* file);

// The 16-bit value written for one sample.
int SampleTo16Bits(double value);
