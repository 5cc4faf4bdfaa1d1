// The passes of the real plans that run around the complex core, each fusing
// two steps of the reference sequence into one pass over the data:
// - forward: the copy out of the bit-reversed core result and the forward
//   post-step;
// - backward: the packing of the half spectrum into the work array and the
//   backward pre-step.
// Each gives exactly the bits of the unfused steps (fft/fft_tables.h,
// fft/fft_core.h), on either instruction set of the core.
#pragma once

#include <cstdint>

#include "fft/fft_core.h"

// dst[0..n-1] = RealForwardPostStep(n, natural-order copy of src): src holds
// a ForwardCoreBitReversedFrom result of n doubles (n >= 64), point p
// holding X[rev(p)]; dst must not overlap src. Requires C = n/4.
void GatherRealForwardPostStep(CoreInstructionSet isa, int n, const int32_t* index_table,
                               const double* src, double* dst, int cosine_count,
                               const double* cosine_table);

// work[0..n-1] = what packing bins 0..n/2 of `in` (n + 2 doubles) into work,
// folding bins 0 and n/2 into work[0..1] and RealBackwardPreStep give. in is
// read only unless it equals work: every value is read before its place is
// written, so in == work runs the steps in place. Requires n >= 8 and C = n/4.
// spread is null or the table of BuildRealStepFactors for n and this cosine
// table, from which the AVX build loads its factors (same bits either way).
void PackRealBackwardPreStep(CoreInstructionSet isa, int n, const double* in, double* work,
                             int cosine_count, const double* cosine_table, const double* spread);

// RealForwardPostStep on the chosen build: the same bits on either; spread
// as for PackRealBackwardPreStep.
void RealForwardPostStepOn(CoreInstructionSet isa, int n, double* work, int cosine_count,
                           const double* cosine_table, const double* spread);

// Doubles of the real steps' spread-factor table for n samples (n >= 16): 0
// where the processor has no AVX, which alone reads it.
int RealStepFactorDoubles(int n);

// Fills `spread` (RealStepFactorDoubles(n) doubles) from the cosine table
// (C = n/4): the AVX build's pair-loop factors, spread as its registers hold them.
void BuildRealStepFactors(int n, int cosine_count, const double* cosine_table, double* spread);
