// The complex core compiled for processors with AVX (x86 only). Same contract
// and bit-identical results as ForwardCore and BackwardCore of fft/fft_core.h,
// which call it when AvxCoreAvailable() is true.
#pragma once

#include <cstdint>

// True when the processor and the operating system support AVX.
bool AvxCoreAvailable();

// As ForwardCore / BackwardCore, or with reorder = false as
// ForwardCoreBitReversed / BackwardCoreBitReversed; only to be called when
// AvxCoreAvailable().
void ForwardCoreAvx(int n, double* data, const int32_t* index_table, int twiddle_count,
                    const double* twiddle_table, bool reorder);
void BackwardCoreAvx(int n, double* data, const int32_t* index_table, int twiddle_count,
                     const double* twiddle_table, bool reorder);
