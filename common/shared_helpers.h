// Small helpers shared by the driver and every stage: rounding, the spectral
// FFT size and the row matrices that carry per-frame spectra between stages.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

// Rounds half away from zero: trunc(v + 0.5) for v > 0, otherwise trunc(v - 0.5).
// Every "round to an integer sample, bin, length or period" uses this rule.
// Assumes the result fits an int.
// Inline: every frame loop calls it per sample.
inline int RoundHalfAway(double v) {
  return v > 0.0 ? static_cast<int>(v + 0.5) : static_cast<int>(v - 0.5);
}

// std::fmod(x, 2 pi) bit for bit (2 pi as the double 2.0 * 3.141592653589793),
// for the per-sample phase wraps of the pulse searches. Inline: the loops call
// it per sample. The remainder of a double by a double is exact, and so is
// this one: the quotient q is formed by a division and corrected by one when
// that rounded across a multiple, and x - q * 2 pi is formed without
// rounding, 2 pi being split into a 33-bit and a 20-bit part whose products
// with q < 2^20 are exact. Larger and non-finite x go to std::fmod.
inline double RemainderOfTwoPi(double x) {
  constexpr double TWO_PI = 2.0 * 3.141592653589793;
  // TWO_PI with its low 20 mantissa bits cleared, and the rest.
  constexpr double TWO_PI_HIGH =
      std::bit_cast<double>(std::bit_cast<uint64_t>(TWO_PI) & ~((uint64_t{1} << 20) - 1));
  constexpr double TWO_PI_LOW = TWO_PI - TWO_PI_HIGH;
  constexpr double QUOTIENT_LIMIT = 1048576.0;  // 2^20
  const double magnitude = std::fabs(x);
  if (!(magnitude < QUOTIENT_LIMIT * TWO_PI)) return std::fmod(x, TWO_PI);
  if (magnitude < TWO_PI) return x;
  double q = std::trunc(magnitude / TWO_PI);
  // Both products are exact, and so are both differences whenever the
  // remainder lies in [0, 2 pi), which the corrections below ensure.
  double r = (magnitude - q * TWO_PI_HIGH) - q * TWO_PI_LOW;
  if (r < 0.0) {
    q -= 1.0;
    r = (magnitude - q * TWO_PI_HIGH) - q * TWO_PI_LOW;
  } else if (r >= TWO_PI) {
    q += 1.0;
    r = (magnitude - q * TWO_PI_HIGH) - q * TWO_PI_LOW;
  }
  return x < 0.0 ? -r : r;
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

// Fills out[2k] + i out[2k + 1] with the complex product of a[2k] + i a[2k + 1]
// and b[2k] + i b[2k + 1] for k < count: real part a.re b.re - a.im b.im,
// imaginary part a.re b.im + a.im b.re, each rounded as written (the same
// doubles on every path). out may be a; otherwise the arrays must not
// overlap. count >= 0.
void ComplexProducts(const double* a, const double* b, int count, double* out);

// Fills times[i] = (first + i) / rate for i < count: the instants of samples
// first .. first + count - 1 at `rate` Hz, the integers converted exactly and
// one rounded division each (the same doubles on every path). Assumes
// |first + i| < 2^53.
void IndexTimes(int64_t first, int count, double rate, double* times);
