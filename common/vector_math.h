// Natural log, exponential, sine and cosine over arrays, for the per-bin loops
// of the frame stages where the maths library's calls dominate.
//
// Each value comes from a fixed sequence of additions, multiplications and
// one division (log), with exact argument reduction and no fused
// multiply-adds, two or four lanes at a time; the array's tail runs through the same
// lanes. So a value does not depend on its place in the array, on the array's
// length or on which instruction set runs (the baseline lanes or AVX2, chosen
// at run time). Values lie within one unit in the last place of the
// library's (sine and cosine below 0.5 in magnitude, near their zeros, within
// 2^-54). Arguments outside a kernel's range (given per function),
// including every non-finite one, get the library's value.
//
// out may equal x; otherwise the arrays must not overlap. count >= 0.
// Nothing is allocated.
#pragma once

// The lanes a kernel runs on. Best picks AVX2 where the processor has it; the
// others are for tests that compare the paths (Avx2 where it is missing runs
// the baseline).
enum class VectorPath { Best, Baseline, Avx2 };

// True when `path` can run on this processor (Best and Baseline always can).
bool VectorPathAvailable(VectorPath path);

// out[k] = ln(x[k]). Positive normal x (DBL_MIN <= x <= DBL_MAX) run on the lanes.
void VectorLog(const double* x, int count, double* out, VectorPath path = VectorPath::Best);

// out[k] = exp(x[k]). |x| <= 708 runs on the lanes (the result stays normal).
void VectorExp(const double* x, int count, double* out, VectorPath path = VectorPath::Best);

// out[k] = sin(x[k]), radians. |x| <= 1e5 runs on the lanes.
void VectorSin(const double* x, int count, double* out, VectorPath path = VectorPath::Best);

// out[k] = cos(x[k]), radians. |x| <= 1e5 runs on the lanes.
void VectorCos(const double* x, int count, double* out, VectorPath path = VectorPath::Best);
