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

// The builds of the core: the generic one (SSE2 where the compiler targets it)
// and, on x86, one for processors with AVX. Both give bit-identical results;
// CORE_AVX may only be asked for where PreferredCoreInstructionSet() gives it.
enum CoreInstructionSet { CORE_GENERIC, CORE_AVX };

// CORE_AVX when the processor and the operating system support AVX.
CoreInstructionSet PreferredCoreInstructionSet();

// ForwardCore without the final bit reversal, for n > 32, reading its input
// from src (n doubles, never written; may equal data) and leaving the result
// in data: point p of data holds X[rev(p)], rev reversing log2(n/2) bits. The
// copy of a plan's input into its work array is folded into the first stage.
void ForwardCoreBitReversedFrom(CoreInstructionSet isa, int n, const double* src, double* data,
                                const int32_t* index_table, int twiddle_count,
                                const double* twiddle_table);

// BackwardCore the same way: point p of data is left holding the conjugate
// of X[rev(p)], X the negative-exponent transform of src.
void BackwardCoreBitReversedFrom(CoreInstructionSet isa, int n, const double* src, double* data,
                                 const int32_t* index_table, int twiddle_count,
                                 const double* twiddle_table);

// ForwardCore for n > 32 from src through work into dst, in natural order:
// src (n doubles, never written; may equal work or dst) is read by the first
// stage, the stages run in work (n doubles), and the kernels store X straight
// to dst (n doubles, apart from work), which folds the bit reversal into
// them. Same bits as ForwardCore. Meant for arrays that stay in cache.
// spread is null or the table of BuildSpreadFactors for n and these tables;
// the AVX build then loads its loops' factors from it (same bits either way).
void ForwardCoreInto(CoreInstructionSet isa, int n, const double* src, double* work, double* dst,
                     int twiddle_count, const double* twiddle_table, const double* spread);

// BackwardCore the same way, dst receiving scale X: the bits of BackwardCore
// followed by a multiplication by scale (none when scale is 1).
void BackwardCoreInto(CoreInstructionSet isa, int n, const double* src, double* work, double* dst,
                      int twiddle_count, const double* twiddle_table, const double* spread,
                      double scale);

// Doubles of the spread-factor table of the Into cores of n doubles (n > 32):
// 0 where the processor has no AVX, which alone reads it.
int SpreadFactorDoubles(int n);

// Fills `spread` (SpreadFactorDoubles(n) doubles) from the twiddle table
// (K = twiddle_count >= n / 4): the first stage's and the split steps' loop
// factors of the AVX build, spread as its registers hold them.
void BuildSpreadFactors(int n, int twiddle_count, const double* twiddle_table, double* spread);

// Point p of dst = point rev(p) of src (n doubles each, n > 32, no overlap):
// the out-of-place BitReverse, for copying out a ForwardCoreBitReversedFrom result.
void GatherBitReversed(int n, const int32_t* index_table, const double* src, double* dst);

// Point p of dst = scale * conj(point rev(p) of src): the out-of-place
// BitReverseConjugate followed by a scaling, for BackwardCoreBitReversedFrom results.
void GatherBitReversedConjugate(int n, const int32_t* index_table, const double* src, double* dst,
                                double scale);

// Moves point p of data[0..n-1] to point rev(p), rev reversing log2(n/2) bits,
// using the seed block of index_table for the largest level below n. n > 32.
void BitReverse(int n, const int32_t* index_table, double* data);

// The permutation of BitReverse with every imaginary part negated, including
// those of the points that stay in place. n > 32.
void BitReverseConjugate(int n, const int32_t* index_table, double* data);

// BitReverseConjugate with every point then multiplied by `scale`: the
// in-place GatherBitReversedConjugate, with the same bits.
void BitReverseConjugateScaled(int n, const int32_t* index_table, double* data, double scale);

// Pieces of ForwardCoreBitReversedFrom and BackwardCoreBitReversedFrom for n >
// 512, so that one large transform can run on several threads: the first
// stage, then below each of its four quarter blocks (plain, shifted, plain,
// plain) the tree of split steps, each block split before its quarters, down
// to leaves of 256 or 512 doubles that CoreFinishLeafBlock completes. Blocks
// that do not contain one another are independent. The operations are those
// of the whole core, so are the bits.

// The first split of data[0..n-1] from src (conjugated when backward) is cut
// into CoreFirstStageItems(n) independent items (offset 0, the groups of four
// offsets, the middle offsets), each reading and writing its own points only;
// CoreFirstStageRange runs items [begin, end). src may equal data.
int CoreFirstStageItems(int n);
void CoreFirstStageRange(CoreInstructionSet isa, bool backward, int n, const double* src,
                         double* data, int begin, int end, int twiddle_count,
                         const double* twiddle_table);

// The split step of the block of `doubles` (>= 256) doubles at `block`.
void CoreSplitBlock(CoreInstructionSet isa, bool shifted, double* block, int doubles,
                    int twiddle_count, const double* twiddle_table);

// Completes a leaf of 256 or 512 doubles whose own split step is done.
void CoreFinishLeafBlock(CoreInstructionSet isa, bool shifted, double* block, int doubles,
                         int twiddle_count, const double* twiddle_table);
