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
    ForwardCoreAvx(n, data, index_table, twiddle_count, twiddle_table);
    return;
  }
  fft_core_detail::ForwardCoreWith<GenericSteps>(n, data, index_table, twiddle_count,
                                                 twiddle_table);
}

void BackwardCore(int n, double* data, const int32_t* index_table, int twiddle_count,
                  const double* twiddle_table) {
  if (AvxCoreAvailable()) {
    BackwardCoreAvx(n, data, index_table, twiddle_count, twiddle_table);
    return;
  }
  fft_core_detail::BackwardCoreWith<GenericSteps>(n, data, index_table, twiddle_count,
                                                  twiddle_table);
}

void BitReverse(int n, const int32_t* index_table, double* data) {
  fft_core_detail::BitReverseAny<fft_ops::FastComplexOps, false>(n, index_table, data);
}

void BitReverseConjugate(int n, const int32_t* index_table, double* data) {
  fft_core_detail::BitReverseAny<fft_ops::FastComplexOps, true>(n, index_table, data);
}
