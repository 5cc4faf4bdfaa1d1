// In-place complex FFT of n/2 points held as n interleaved doubles
// (re0, im0, re1, im1, ...), n a power of two; the result is left in natural
// order and is not scaled.
//
// The plan execution paths call ForwardCore or BackwardCore on a plan's work
// array: n = 2N for a complex plan of N points, n = N for a real plan of N
// samples. Both read their twiddles from the plan's tables (index_table,
// twiddle_table with twiddle count K) and compute no sine or cosine.
//
// Structure: above 32 doubles a first split step with interpolated odd
// twiddles, then split steps and fixed 8- or 16-point kernels on a tree of
// plain and half-bin-shifted blocks (depth first above 512 doubles, so each
// leaf of at most 512 doubles stays in cache), then a bit reversal.
#pragma once

#include <cstdint>

// X[k] = sum_j x[j] exp(+2 pi i j k / (n/2)), in place on data[0..n-1].
// The tables must come from a plan with K >= n/4 (the sub-table serving n
// doubles and the seeds of its bit reversal then exist).
void ForwardCore(int n, double* data, const int32_t* index_table, int twiddle_count,
                 const double* twiddle_table);

// X[k] = sum_j x[j] exp(-2 pi i j k / (n/2)), in place; same requirements.
void BackwardCore(int n, double* data, const int32_t* index_table, int twiddle_count,
                  const double* twiddle_table);

// ForwardCore without the final bit reversal, for n > 32: point p of data is
// left holding X[rev(p)], rev reversing log2(n/2) bits. For plan execution,
// which reorders while copying out.
void ForwardCoreBitReversed(int n, double* data, const int32_t* index_table, int twiddle_count,
                            const double* twiddle_table);

// BackwardCore without its final conjugating bit reversal, for n > 32: point
// p of data is left holding the conjugate of X[rev(p)].
void BackwardCoreBitReversed(int n, double* data, const int32_t* index_table, int twiddle_count,
                             const double* twiddle_table);

// Point p of dst = point rev(p) of src (n doubles each, n > 32, no overlap):
// the out-of-place BitReverse, for copying out a ForwardCoreBitReversed result.
void GatherBitReversed(int n, const int32_t* index_table, const double* src, double* dst);

// Point p of dst = scale * conj(point rev(p) of src): the out-of-place
// BitReverseConjugate followed by a scaling, for BackwardCoreBitReversed results.
void GatherBitReversedConjugate(int n, const int32_t* index_table, const double* src, double* dst,
                                double scale);

// Moves point p of data[0..n-1] to point rev(p), rev reversing log2(n/2) bits,
// using the seed block of index_table for the largest level below n. n > 32.
void BitReverse(int n, const int32_t* index_table, double* data);

// The permutation of BitReverse with every imaginary part negated, including
// those of the points that stay in place. n > 32.
void BitReverseConjugate(int n, const int32_t* index_table, double* data);
