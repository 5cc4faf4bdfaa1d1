#include "fft/fft_core.h"

#include "fft/complex_ops.h"
#include "fft/fft_core_avx.h"
#include "fft/fft_core_impl.h"

namespace {
using GenericSteps = fft_core_detail::GenericSteps<fft_ops::FastComplexOps>;
}  // namespace

void ForwardCore(int n, double* data, const int32_t* index_table, int twiddle_count,
                 const double* twiddle_table) {
  if (AvxCoreAvailable()) {
    ForwardCoreAvx(n, data, data, index_table, twiddle_count, twiddle_table, true);
    return;
  }
  fft_core_detail::ForwardCoreWith<GenericSteps>(n, data, index_table, twiddle_count,
                                                 twiddle_table);
}

void BackwardCore(int n, double* data, const int32_t* index_table, int twiddle_count,
                  const double* twiddle_table) {
  if (AvxCoreAvailable()) {
    BackwardCoreAvx(n, data, data, index_table, twiddle_count, twiddle_table, true);
    return;
  }
  fft_core_detail::BackwardCoreWith<GenericSteps>(n, data, index_table, twiddle_count,
                                                  twiddle_table);
}

CoreInstructionSet PreferredCoreInstructionSet() {
  return AvxCoreAvailable() ? CORE_AVX : CORE_GENERIC;
}

void ForwardCoreBitReversedFrom(CoreInstructionSet isa, int n, const double* src, double* data,
                                const int32_t* index_table, int twiddle_count,
                                const double* twiddle_table) {
  if (isa == CORE_AVX) {
    ForwardCoreAvx(n, src, data, index_table, twiddle_count, twiddle_table, false);
    return;
  }
  fft_core_detail::ForwardCoreFromWith<GenericSteps, false>(n, src, data, index_table,
                                                            twiddle_count, twiddle_table);
}

void BackwardCoreBitReversedFrom(CoreInstructionSet isa, int n, const double* src, double* data,
                                 const int32_t* index_table, int twiddle_count,
                                 const double* twiddle_table) {
  if (isa == CORE_AVX) {
    BackwardCoreAvx(n, src, data, index_table, twiddle_count, twiddle_table, false);
    return;
  }
  fft_core_detail::BackwardCoreFromWith<GenericSteps, false>(n, src, data, index_table,
                                                             twiddle_count, twiddle_table);
}

void BitReverse(int n, const int32_t* index_table, double* data) {
  fft_core_detail::BitReverseAny<fft_ops::FastComplexOps, false>(n, index_table, data);
}

void BitReverseConjugate(int n, const int32_t* index_table, double* data) {
  fft_core_detail::BitReverseAny<fft_ops::FastComplexOps, true>(n, index_table, data);
}

void BitReverseConjugateScaled(int n, const int32_t* index_table, double* data, double scale) {
  fft_core_detail::BitReverseAny<fft_ops::FastComplexOps, true, true>(n, index_table, data, scale);
}

void GatherBitReversed(int n, const int32_t* index_table, const double* src, double* dst) {
  fft_core_detail::GatherBitReversed<fft_ops::FastComplexOps, false, false>(n, index_table, src,
                                                                            dst, 1.0);
}

void GatherBitReversedConjugate(int n, const int32_t* index_table, const double* src, double* dst,
                                double scale) {
  if (scale == 1.0) {
    fft_core_detail::GatherBitReversed<fft_ops::FastComplexOps, true, false>(n, index_table, src,
                                                                             dst, 1.0);
  } else {
    fft_core_detail::GatherBitReversed<fft_ops::FastComplexOps, true, true>(n, index_table, src,
                                                                            dst, scale);
  }
}

void CoreFirstStage(CoreInstructionSet isa, bool backward, int n, const double* src, double* data,
                    int twiddle_count, const double* twiddle_table) {
  if (isa == CORE_AVX) {
    CoreFirstStageAvx(backward, n, src, data, twiddle_count, twiddle_table);
    return;
  }
  const fft_core_detail::Tables tables{twiddle_count, twiddle_table};
  if (backward) {
    GenericSteps::First<true>(src, data, n, tables.SubTable(n));
  } else {
    GenericSteps::First<false>(src, data, n, tables.SubTable(n));
  }
}

void CoreSplitBlock(CoreInstructionSet isa, bool shifted, double* block, int doubles,
                    int twiddle_count, const double* twiddle_table) {
  if (isa == CORE_AVX) {
    CoreSplitBlockAvx(shifted, block, doubles, twiddle_count, twiddle_table);
    return;
  }
  const fft_core_detail::Tables tables{twiddle_count, twiddle_table};
  fft_core_detail::SplitStep<GenericSteps>(
      shifted ? fft_core_detail::SHIFTED_BLOCK : fft_core_detail::PLAIN_BLOCK, block, doubles,
      tables);
}

void CoreFinishLeafBlock(CoreInstructionSet isa, bool shifted, double* block, int doubles,
                         int twiddle_count, const double* twiddle_table) {
  if (isa == CORE_AVX) {
    CoreFinishLeafBlockAvx(shifted, block, doubles, twiddle_count, twiddle_table);
    return;
  }
  const fft_core_detail::Tables tables{twiddle_count, twiddle_table};
  fft_core_detail::ProcessLeafBlock<GenericSteps>(
      block, doubles, shifted ? fft_core_detail::SHIFTED_BLOCK : fft_core_detail::PLAIN_BLOCK,
      tables);
}
