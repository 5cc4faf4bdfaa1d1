// The complex value shared by the FFT engine and every stage that reads a spectrum.
#pragma once

// A pair of doubles, real part first; an array of Complex is an interleaved
// array of doubles re0, im0, re1, im1, ...
struct Complex {
  double re;
  double im;
};
static_assert(sizeof(Complex) == 2 * sizeof(double), "Complex must be two packed doubles");
