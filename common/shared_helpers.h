// Small helpers shared by the driver and every stage: rounding, the spectral
// FFT size and the row matrices that carry per-frame spectra between stages.
#pragma once

// Rounds half away from zero: trunc(v + 0.5) for v > 0, otherwise trunc(v - 0.5).
// Every "round to an integer sample, bin, length or period" uses this rule.
// Assumes the result fits an int.
// Inline: every frame loop calls it per sample.
inline int RoundHalfAway(double v) {
  return v > 0.0 ? static_cast<int>(v + 0.5) : static_cast<int>(v - 0.5);
}

// The FFT length of the spectral envelope, excitation and aperiodicity rows:
// 2^(trunc(ln(fs * 3.0 / 71.0 + 1.0) / ln 2) + 1), evaluated in doubles in that order.
// 512 at 8 and 11.025 kHz, 1024 at 16 and 22.05 kHz, 2048 at 32 to 48 kHz.
// Assumes fs > 0.
int FftSizeForSpectrum(int fs);

// Allocates `rows` row pointers and one separately allocated row of `columns`
// doubles per row (contents uninitialised). Free with FreeRowMatrix.
double** AllocateRowMatrix(int rows, int columns);

// Frees a matrix made by AllocateRowMatrix, row by row, then the pointer array.
// A null matrix is ignored.
void FreeRowMatrix(double** matrix, int rows);

struct Complex;

// Fills out[k] = exp(z[k].re * scale) * (cos(z[k].im * scale), sin(z[k].im * scale))
// for k < count: the complex exponential of the scaled z. Within a few units
// in the last place of the maths library's value; the same doubles on every
// machine and for any split of the array. Non-finite and very large inputs go
// through the maths library. out may be z.
void ComplexExponentials(const Complex* z, double scale, int count, Complex* out);

