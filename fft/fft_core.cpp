#include "fft/fft_core.h"

#include "fft/complex_ops.h"
#include "fft/fft_core_avx.h"
#include "fft/fft_core_impl.h"

namespace {
using GenericSteps = fft_core_detail::GenericSteps<fft_ops::FastComplexOps>;
using GenericFinish = fft_core_detail::GenericFinish<fft_ops::FastComplexOps>;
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

void ForwardCoreInto(CoreInstructionSet isa, int n, const double* src, double* work, double* dst,
                     int twiddle_count, const double* twiddle_table) {
  if (isa == CORE_AVX) {
    ForwardCoreIntoAvx(n, src, work, dst, twiddle_count, twiddle_table);
    return;
  }
  fft_core_detail::CoreIntoWith<GenericSteps, GenericFinish, false, false>(
      n, src, work, dst, twiddle_count, twiddle_table, 1.0);
}

void BackwardCoreInto(CoreInstructionSet isa, int n, const double* src, double* work, double* dst,
                      int twiddle_count, const double* twiddle_table, double scale) {
  if (isa == CORE_AVX) {
    BackwardCoreIntoAvx(n, src, work, dst, twiddle_count, twiddle_table, scale);
    return;
  }
  if (scale == 1.0) {
    fft_core_detail::CoreIntoWith<GenericSteps, GenericFinish, true, false>(
        n, src, work, dst, twiddle_count, twiddle_table, 1.0);
  } else {
    fft_core_detail::CoreIntoWith<GenericSteps, GenericFinish, true, true>(
        n, src, work, dst, twiddle_count, twiddle_table, scale);
  }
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
