/*
 * Picks, per call, between the AVX build of a real-transform pass and the generic one, which runs
 * the shared templates on the fast complex primitives. The caller names the build in isa; only the
 * two factor-table functions at the end ask the processor itself.
 */
#include "fft/real_passes.h"

#include "fft/complex_ops.h"
#include "fft/fft_core_avx.h"
#include "fft/fft_core_impl.h"
#include "fft/fft_tables.h"

// Takes no spread table: RealToComplex comes here only above 8192 doubles, where plans hold none.
void GatherRealForwardPostStep(CoreInstructionSet isa, int n, const int32_t* index_table,
                               const double* src, double* dst, int cosine_count,
                               const double* cosine_table) {
  if (isa == CORE_AVX) {
    GatherRealForwardPostStepAvx(n, index_table, src, dst, cosine_count, cosine_table);
    return;
  }
  using Pairs = fft_core_detail::GatheredPostPairs<fft_ops::FastComplexOps>;
  fft_core_detail::GatherForwardPostStepWith<Pairs>(n, index_table, src, dst, cosine_count,
                                                    cosine_table);
}

void PackRealBackwardPreStep(CoreInstructionSet isa, int n, const double* in, double* work,
                             int cosine_count, const double* cosine_table, const double* spread) {
  if (isa == CORE_AVX) {
    PackRealBackwardPreStepAvx(n, in, work, cosine_count, cosine_table, spread);
    return;
  }
  using Pairs = fft_core_detail::PackedPrePairs<fft_ops::FastComplexOps>;
  // spread is dropped here, since this build works from the cosine table alone.
  fft_core_detail::PackBackwardPreStepWith<Pairs>(n, in, work, cosine_count, cosine_table);
}

void RealForwardPostStepOn(CoreInstructionSet isa, int n, double* work, int cosine_count,
                           const double* cosine_table, const double* spread) {
  if (isa == CORE_AVX) {
    RealForwardPostStepAvx(n, work, cosine_count, cosine_table, spread);
    return;
  }
  RealForwardPostStep(n, work, cosine_count, cosine_table);
}

// Depends on the processor, not on a run's isa, because SpreadFactorsOf adds this count to find
// the core's factors behind these.
int RealStepFactorDoubles(int n) { return AvxCoreAvailable() ? AvxRealStepFactorDoubles(n) : 0; }

void BuildRealStepFactors(int n, int cosine_count, const double* cosine_table, double* spread) {
  // Same condition as the count above: where that is 0, spread has no room and stays unwritten.
  if (AvxCoreAvailable()) BuildAvxRealStepFactors(n, cosine_count, cosine_table, spread);
}
