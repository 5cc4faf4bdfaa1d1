// The complex core compiled for processors with AVX (x86 only). Same contract
// and bit-identical results as ForwardCore and BackwardCore of fft/fft_core.h,
// which call it when AvxCoreAvailable() is true.
#pragma once

#include <cstdint>

// True when the processor and the operating system support AVX.
bool AvxCoreAvailable();

// The functions below are only to be called when AvxCoreAvailable().

// As ForwardCore / BackwardCore (reorder = true, src == data), or as
// ForwardCoreBitReversedFrom / BackwardCoreBitReversedFrom (reorder = false).
void ForwardCoreAvx(int n, const double* src, double* data, const int32_t* index_table,
                    int twiddle_count, const double* twiddle_table, bool reorder);
void BackwardCoreAvx(int n, const double* src, double* data, const int32_t* index_table,
                     int twiddle_count, const double* twiddle_table, bool reorder);

// As ForwardCoreInto / BackwardCoreInto; spread is null or a table from
// BuildAvxSpreadFactors for this n and twiddle table.
void ForwardCoreIntoAvx(int n, const double* src, double* work, double* dst, int twiddle_count,
                        const double* twiddle_table, const double* spread);
void BackwardCoreIntoAvx(int n, const double* src, double* work, double* dst, int twiddle_count,
                         const double* twiddle_table, const double* spread, double scale);

// Doubles of the spread-factor table of a core of n doubles (n > 32).
int AvxSpreadFactorDoubles(int n);

// Fills `spread` (AvxSpreadFactorDoubles(n) doubles) with the factors of the
// first stage's and the split steps' loops of a core of n doubles, as the AVX
// loops build them from the twiddle table (K = twiddle_count >= n / 4), laid
// out in the order the loops read them.
void BuildAvxSpreadFactors(int n, int twiddle_count, const double* twiddle_table, double* spread);

// As RealForwardPostStep of fft/fft_tables.h; spread is null or a table from
// BuildAvxRealStepFactors for n and this cosine table.
void RealForwardPostStepAvx(int n, double* work, int cosine_count, const double* cosine_table,
                            const double* spread);

// As GatherRealForwardPostStep and PackRealBackwardPreStep of fft/real_passes.h.
void GatherRealForwardPostStepAvx(int n, const int32_t* index_table, const double* src, double* dst,
                                  int cosine_count, const double* cosine_table);
void PackRealBackwardPreStepAvx(int n, const double* in, double* work, int cosine_count,
                                const double* cosine_table, const double* spread);

// Doubles of the real steps' spread-factor table for n real samples (n >= 16).
int AvxRealStepFactorDoubles(int n);

// Fills `spread` (AvxRealStepFactorDoubles(n) doubles) with the factors of
// the real steps' two-pair loop, from the cosine table (C = n / 4), in the
// order the loop reads them.
void BuildAvxRealStepFactors(int n, int cosine_count, const double* cosine_table, double* spread);

// As CoreFirstStageRange, CoreSplitBlock and CoreFinishLeafBlock of fft/fft_core.h.
void CoreFirstStageRangeAvx(bool backward, int n, const double* src, double* data, int begin,
                            int end, int twiddle_count, const double* twiddle_table);
void CoreSplitBlockAvx(bool shifted, double* block, int doubles, int twiddle_count,
                       const double* twiddle_table);
void CoreFinishLeafBlockAvx(bool shifted, double* block, int doubles, int twiddle_count,
                            const double* twiddle_table);
