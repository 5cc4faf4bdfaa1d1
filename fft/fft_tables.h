// Precomputed tables of the FFT engine and the steps that turn a complex
// transform of N/2 points into a transform of N real samples.
//
// Calling order: a plan maker runs BuildTwiddleTable (which runs
// BuildBitReversalSeeds itself when needed) and, for real plans,
// BuildCosineTable; the real execution paths then run RealForwardPostStep after
// the forward core, or RealBackwardPreStep before the backward core. Every sine
// and cosine of the engine is computed here, at plan time; nothing allocates.
//
// Layout. K = twiddle count, C = cosine count, both powers of two.
// - index_table[0] = K, index_table[1] = C (1 for complex plans), then the
//   bit-reversal seeds: for m = 2, 4, 8, ... entries m..2m-1 hold 8m * rev(k).
// - twiddle_table[0..K-1]: a chain of sub-tables S(h), h = K/2, K/4, ..., 2,
//   S(h) starting at K - 2h and serving a block of 8h doubles. The sub-table for
//   a block of L doubles therefore starts at K - L/4. Smaller sub-tables are
//   copies of the larger ones, so entries at the same angle are bit-identical.
// - twiddle_table[K..K+C-1] (real plans only): the cosine section.
#pragma once

#include <cstdint>
#include <functional>

// Writes index_table[0] = K and index_table[1] = 1 and, when K > 2, the twiddle
// section twiddle_table[0..K-3] (the last two doubles are not written); runs
// BuildBitReversalSeeds when K >= 16. K is 0 or a power of two.
void BuildTwiddleTable(int twiddle_count, int32_t* index_table, double* twiddle_table);

// Writes the sub-tables S(h/2) .. S(2) of a twiddle section whose largest
// sub-table S(h) (h = K / 2, starting at s[0]) is written, by copying its
// values (and reciprocals of them); r is cos(pi / 4). BuildTwiddleTable's last step.
// Each sub-table is read from the one before it, so they go one at a time; the
// groups of one are handed to copy_groups(count, copy), which must call
// copy(begin, end) over [0, count) once in any split (empty: all at once here).
using SubTableCopies =
    std::function<void(int64_t count, const std::function<void(int64_t begin, int64_t end)>& copy)>;
void DeriveSmallerSubTables(int h, double r, double* s, const SubTableCopies& copy_groups = {});

// Entries of index_table that BuildTwiddleTable writes for this twiddle count
// (the counts and the seed levels): far fewer than the plan size.
int IndexTableLength(int twiddle_count);

// Writes the bit-reversal seed levels index_table[2..] needed by the largest
// bit reversal of a plan with this twiddle count (K >= 16).
void BuildBitReversalSeeds(int twiddle_count, int32_t* index_table);

// Fills the C doubles of the cosine section: c[0] = cos(pi/4),
// c[j] = 0.5 cos(2 pi j / N) for 0 < j <= C/2, c[C - j] = 0.5 sin(2 pi j / N) for
// 0 < j < C/2, with N = 4C. Requires C >= 2.
void BuildCosineTable(int cosine_count, double* cosine_table);

// In place on work[0..n-1], which holds the forward transform of the n/2 complex
// points (work[2j], work[2j+1]) in natural order: combines the bin pairs t and
// n/2 - t for 0 < t < n/4 into bins of the real transform. Bins 0 and n/4 are
// left as they are. Requires n >= 8 and C = n/4.
void RealForwardPostStep(int n, double* work, int cosine_count, const double* cosine_table);

// The inverse of RealForwardPostStep (up to a factor 2), run before the
// backward core on a packed half spectrum. Same requirements.
void RealBackwardPreStep(int n, double* work, int cosine_count, const double* cosine_table);
