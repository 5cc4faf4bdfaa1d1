/*
 * Routes each FFT core operation either to the AVX routines or to the generic templates
 * instantiated with FastComplexOps. ForwardCore and BackwardCore ask for AVX support on each call,
 * while the functions with an isa argument trust the caller's choice, normally obtained once from
 * PreferredCoreInstructionSet. The last part offers the transform in pieces, namely ranges of the
 * first stage, block splits and leaf blocks, so that a caller can schedule them itself. Tables and
 * buffers belong to the caller, and nothing is kept between calls.
 */
#include "fft/fft_core.h"

#include "fft/complex_ops.h"
#include "fft/fft_core_avx.h"
#include "fft/fft_core_impl.h"

namespace {
using GenericSteps = fft_core_detail::GenericSteps<fft_ops::FastComplexOps>;
using GenericFinish = fft_core_detail::GenericFinish<fft_ops::FastComplexOps>;
}  // namespace

// Works in place: data is passed to the AVX routine as both source and destination. The final true
// is the flag that ForwardCoreBitReversedFrom passes as false.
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

// Gives the same choice that ForwardCore makes for itself. The functions taking an isa do not test
// the processor again, so CORE_AVX may be passed to them only where AvxCoreAvailable() holds.
CoreInstructionSet PreferredCoreInstructionSet() {
  return AvxCoreAvailable() ? CORE_AVX : CORE_GENERIC;
}

// Reads src and writes data, so the two may be different buffers, unlike in ForwardCore. A value
// of isa other than CORE_AVX takes the generic path.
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

// Zero without AVX, so the caller need not allocate anything: the generic path of the Into
// functions does not read the spread factors.
int SpreadFactorDoubles(int n) { return AvxCoreAvailable() ? AvxSpreadFactorDoubles(n) : 0; }

// Leaves spread untouched without AVX. With AVX it must have room for SpreadFactorDoubles(n)
// doubles and be filled before ForwardCoreInto or BackwardCoreInto is called with CORE_AVX.
void BuildSpreadFactors(int n, int twiddle_count, const double* twiddle_table, double* spread) {
  if (AvxCoreAvailable()) BuildAvxSpreadFactors(n, twiddle_count, twiddle_table, spread);
}

void ForwardCoreInto(CoreInstructionSet isa, int n, const double* src, double* work, double* dst,
                     int twiddle_count, const double* twiddle_table, const double* spread) {
  if (isa == CORE_AVX) {
    ForwardCoreIntoAvx(n, src, work, dst, twiddle_count, twiddle_table, spread);
    return;
  }
  fft_core_detail::CoreIntoWith<GenericSteps, GenericFinish, false, false>(
      n, src, work, dst, twiddle_count, twiddle_table, 1.0);
}

void BackwardCoreInto(CoreInstructionSet isa, int n, const double* src, double* work, double* dst,
                      int twiddle_count, const double* twiddle_table, const double* spread,
                      double scale) {
  if (isa == CORE_AVX) {
    BackwardCoreIntoAvx(n, src, work, dst, twiddle_count, twiddle_table, spread, scale);
    return;
  }
  // The exact comparison is intended: 1.0 selects the instantiation without scaling, and any other
  // value, however close, the one that scales.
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

// The third template flag switches scaling on; the two functions above leave it at its default.
void BitReverseConjugateScaled(int n, const int32_t* index_table, double* data, double scale) {
  fft_core_detail::BitReverseAny<fft_ops::FastComplexOps, true, true>(n, index_table, data, scale);
}

void GatherBitReversed(int n, const int32_t* index_table, const double* src, double* dst) {
  fft_core_detail::GatherBitReversed<fft_ops::FastComplexOps, false, false>(n, index_table, src,
                                                                            dst, 1.0);
}

void GatherBitReversedConjugate(int n, const int32_t* index_table, const double* src, double* dst,
                                double scale) {
  // Chooses between two instantiations as BackwardCoreInto does, so an unscaled gather does not
  // carry the factor.
  if (scale == 1.0) {
    fft_core_detail::GatherBitReversed<fft_ops::FastComplexOps, true, false>(n, index_table, src,
                                                                             dst, 1.0);
  } else {
    fft_core_detail::GatherBitReversed<fft_ops::FastComplexOps, true, true>(n, index_table, src,
                                                                            dst, scale);
  }
}

namespace {

// FirstStage's items begin..end-1: 0 the offset 0, g (1 .. n/32 - 1) the
// group of offsets 2g - 1, 2g and their mirrors, n/32 the middle offsets.
// Each item loads its own neighbours' twiddles, so no state runs between items.
template <class O, bool kConjugate>
void FirstStageItems(const double* in, double* a, int n, const double* s, int begin, int end) {
  using W = typename O::Twiddle;
  // n counts doubles, so a quarter of the data is n / 4 doubles or q complex values. For n = 128,
  // q is 16, quarter is 32 and groups is 3. Items 0 to 4 then cover the offsets 0; 1, 2, 15, 14;
  // 3, 4, 13, 12; 5, 6, 11, 10; and 7, 8, 9, each of the 16 exactly once.
  const int q = n / 8;
  const int quarter = 2 * q;
  const int groups = q / 4 - 1;
  // The first four entries of s hold constants, not twiddles of a group. Group g has its four
  // doubles at s + 4 * g, beginning with g = 1.
  const double r = s[1];
  const double c1 = s[2];
  const double c3 = s[3];
  // The even twiddle just below group g. For g = 1 that is offset 0, whose twiddle is 1 and is not
  // in the table; reading s + 0 would fetch the constants instead.
  auto previous1 = [&](int g) {
    return g == 1 ? O::MakeTwiddle(1.0, 0.0) : O::LoadTwiddle(s + 4 * (g - 1));
  };
  // The same neighbour for the tripled angle, which the table stores with its imaginary part
  // negated.
  auto previous3 = [&](int g) {
    return g == 1 ? O::MakeTwiddle(1.0, 0.0) : O::LoadTwiddleNegatedIm(s + 4 * (g - 1) + 2);
  };
  // No offset belongs to two items, so separate ranges can be processed in any order.
  for (int item = begin; item < end; ++item) {
    if (item == 0) {
      fft_core_detail::PlainButterflyUnit<O, kConjugate>(in, a, quarter);
    } else if (item <= groups) {
      const int g = item;
      const W even1 = O::LoadTwiddle(s + 4 * g);
      const W even3 = O::LoadTwiddleNegatedIm(s + 4 * g + 2);
      // The odd offset 2g - 1 lies midway between 2g - 2 and 2g, so its twiddle is the sum of the
      // two neighbours times a constant. This way the table needs to hold the even ones only.
      const W odd1 = O::Interpolate(c1, previous1(g), even1);
      const W odd3 = O::Interpolate(c3, previous3(g), even3);
      const int t = 2 * g - 1;
      fft_core_detail::PlainButterfly<O, kConjugate>(in, a, quarter, 2 * t, odd1, odd3);
      fft_core_detail::PlainButterfly<O, kConjugate>(in, a, quarter, 2 * t + 2, even1, even3);
      // The mirrored offsets q - t and q - t - 1 reuse the four twiddles just formed, through the
      // identities of MirrorOnce and MirrorTriple. Offsets are doubled because the butterfly
      // counts in doubles.
      fft_core_detail::PlainButterfly<O, kConjugate>(in, a, quarter, 2 * (q - t),
                                                     O::MirrorOnce(odd1), O::MirrorTriple(odd3));
      fft_core_detail::PlainButterfly<O, kConjugate>(in, a, quarter, 2 * (q - t - 1),
                                                     O::MirrorOnce(even1), O::MirrorTriple(even3));
    } else {
      // Complex offset q / 2 is an eighth of a turn, where both parts of the twiddle equal r;
      // three times that angle gives (-r, r).
      const W mid1 = O::MakeTwiddle(r, r);
      const W mid3 = O::MakeTwiddle(-r, r);
      // The lower neighbour is the even twiddle of the last group, at offset q / 2 - 2. With n =
      // 32 there are no groups, and previous1(1) supplies 1.
      const W odd1 = O::Interpolate(c1, previous1(groups + 1), mid1);
      const W odd3 = O::Interpolate(c3, previous3(groups + 1), mid3);
      // q - 2, q and q + 2 are already in doubles: for q = 16 they are the complex offsets 7, 8
      // and 9.
      fft_core_detail::PlainButterfly<O, kConjugate>(in, a, quarter, q - 2, odd1, odd3);
      fft_core_detail::PlainButterfly<O, kConjugate>(in, a, quarter, q, mid1, mid3);
      fft_core_detail::PlainButterfly<O, kConjugate>(in, a, quarter, q + 2, O::MirrorOnce(odd1),
                                                     O::MirrorTriple(odd3));
    }
  }
}

}  // namespace

// Offset 0, the n / 32 - 1 groups and the middle make n / 32 + 1 items; n = 128 gives 5.
int CoreFirstStageItems(int n) { return n / 32 + 1; }

// Processes items begin to end - 1. The stage is complete once the ranges of the calls together
// cover 0 to CoreFirstStageItems(n) - 1, each item once, and later stages must wait for that.
void CoreFirstStageRange(CoreInstructionSet isa, bool backward, int n, const double* src,
                         double* data, int begin, int end, int twiddle_count,
                         const double* twiddle_table) {
  if (isa == CORE_AVX) {
    CoreFirstStageRangeAvx(backward, n, src, data, begin, end, twiddle_count, twiddle_table);
    return;
  }
  const fft_core_detail::Tables tables{twiddle_count, twiddle_table};
  using O = fft_ops::FastComplexOps;
  // The backward direction uses the same twiddles with the conjugating form of the butterflies, so
  // one table serves both.
  if (backward) {
    FirstStageItems<O, true>(src, data, n, tables.SubTable(n), begin, end);
  } else {
    FirstStageItems<O, false>(src, data, n, tables.SubTable(n), begin, end);
  }
}

// Splits one block in place; its size is given in doubles, not in complex values. There is no
// direction argument.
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

// Also in place and sized in doubles. The shifted flag must describe this very block, since it
// selects which kind of block the generic code processes.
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
