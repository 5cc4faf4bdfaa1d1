#include "fft/large_transform.h"

#include <algorithm>
#include <cassert>
#include <cmath>

#include "fft/complex_ops.h"
#include "fft/fft_tables.h"
#include "fft/real_steps_impl.h"
#include "fft/transform_execution.h"

// The reorders and bin-pair helpers of the core, in a namespace of this unit's own.
#define FFT_CORE_IMPL_NAMESPACE large_transform_impl
#include "fft/fft_core_impl.h"

namespace {

using Ops = fft_ops::FastComplexOps;
using Value = Ops::Value;
namespace impl = large_transform_impl;

constexpr int TARGET_BLOCKS = 64;         // core blocks shared out after the widening splits
constexpr int64_t TARGET_RANGES = 64;     // ranges each pass over the array is cut into
constexpr int64_t MIN_PAIR_GRAIN = 4096;  // bin pairs of a real step a range takes at least

int64_t GrainFor(int64_t count, int64_t least) {
  return std::max(least, (count + TARGET_RANGES - 1) / TARGET_RANGES);
}

// The seed layout the bit reversals of n doubles use: m seeds a side, and 16
// middles (wide) or 8.
struct SeedLayout {
  explicit SeedLayout(int n) {
    int l = n / 4;
    while (l > 8) {
      l /= 4;
      m *= 2;
    }
    wide = l == 8;
  }
  int m = 1;
  bool wide = false;
};

// ---- The complex core ----

struct CoreBlock {
  double* start;
  bool shifted;
};

// A block's split step, then its quarters' (plain, shifted, plain, and the
// block's own kind last) down to the leaves: the order the whole core keeps.
void FinishBlock(CoreInstructionSet isa, double* a, int doubles, bool shifted,
                 const TransformPlan& plan) {
  const int k = plan.index_table[0];
  CoreSplitBlock(isa, shifted, a, doubles, k, plan.twiddle_table);
  if (doubles <= impl::LEAF_MAX_DOUBLES) {
    CoreFinishLeafBlock(isa, shifted, a, doubles, k, plan.twiddle_table);
    return;
  }
  const int quarter = doubles / 4;
  FinishBlock(isa, a, quarter, false, plan);
  FinishBlock(isa, a + quarter, quarter, true, plan);
  FinishBlock(isa, a + 2 * quarter, quarter, false, plan);
  FinishBlock(isa, a + 3 * quarter, quarter, shifted, plan);
}

// ForwardCoreBitReversedFrom (or BackwardCoreBitReversedFrom) of n doubles
// from src into data: the first stage by items, then the splits of the blocks
// below it a level at a time until there are TARGET_BLOCKS of them, then each
// block's subtree, the blocks in ranges.
void CoreOnRanges(CoreInstructionSet isa, bool backward, int n, const double* src, double* data,
                  const TransformPlan& plan, const TransformRangeRunner& run) {
  const int k = plan.index_table[0];
  const int items = CoreFirstStageItems(n);
  run(items, GrainFor(items, 1), [&](int64_t begin, int64_t end) {
    CoreFirstStageRange(isa, backward, n, src, data, static_cast<int>(begin), static_cast<int>(end),
                        k, plan.twiddle_table);
  });
  CoreBlock blocks[TARGET_BLOCKS];
  CoreBlock children[TARGET_BLOCKS];
  int doubles = n / 4;
  const bool first_kinds[4] = {false, true, false, false};
  int count = 4;
  for (int i = 0; i < count; ++i) blocks[i] = {data + i * doubles, first_kinds[i]};
  while (4 * count <= TARGET_BLOCKS && doubles > impl::LEAF_MAX_DOUBLES) {
    run(count, 1, [&](int64_t begin, int64_t end) {
      for (int64_t i = begin; i < end; ++i)
        CoreSplitBlock(isa, blocks[i].shifted, blocks[i].start, doubles, k, plan.twiddle_table);
    });
    const int quarter = doubles / 4;
    for (int i = 0; i < count; ++i) {
      children[4 * i] = {blocks[i].start, false};
      children[4 * i + 1] = {blocks[i].start + quarter, true};
      children[4 * i + 2] = {blocks[i].start + 2 * quarter, false};
      children[4 * i + 3] = {blocks[i].start + 3 * quarter, blocks[i].shifted};
    }
    count *= 4;
    doubles = quarter;
    std::copy(children, children + count, blocks);
  }
  run(count, 1, [&](int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end; ++i)
      FinishBlock(isa, blocks[i].start, doubles, blocks[i].shifted, plan);
  });
}

// ---- Bit reversals, by rows x of the seed layout ----

// BitReverseLayout of the core on rows [x_begin, x_end): row x swaps its
// pairs with the rows above it, so rows touch disjoint points.
template <bool kConjugate, bool kScale, int kMiddleBits>
void BitReverseRows(double* a, const int32_t* seeds, int m, int64_t x_begin, int64_t x_end,
                    double scale) {
  constexpr int middles = 1 << kMiddleBits;
  constexpr int shift = kMiddleBits - 2;
  constexpr const int* rev = kMiddleBits == 3 ? impl::REVERSE_3_BITS : impl::REVERSE_4_BITS;
  const int middle_stride = 2 * m;
  for (int x = static_cast<int>(x_begin); x < x_end; ++x) {
    const int high_x = seeds[x] << shift;
    const int diagonal = high_x + 2 * x;
    for (int mid = 0; mid < middles; ++mid) {
      const int partner = rev[mid];
      const int offset = diagonal + mid * middle_stride;
      if (mid < partner) {
        impl::SwapPoints<Ops, kConjugate, kScale>(a, offset, diagonal + partner * middle_stride,
                                                  scale);
      } else if (kConjugate && mid == partner) {
        Ops::Store(a + offset,
                   impl::ConjugateScaled<Ops, kConjugate, kScale>(Ops::Load(a + offset), scale));
      }
    }
    for (int y = x + 1; y < m; ++y) {
      const int first = high_x + 2 * y;
      const int second = (seeds[y] << shift) + 2 * x;
      for (int mid = 0; mid < middles; ++mid) {
        impl::SwapPoints<Ops, kConjugate, kScale>(a, first + mid * middle_stride,
                                                  second + rev[mid] * middle_stride, scale);
      }
    }
  }
}

template <bool kConjugate, bool kScale>
void BitReverseOnRanges(int n, const int32_t* index_table, double* a, double scale,
                        const TransformRangeRunner& run) {
  const SeedLayout layout(n);
  const int m = layout.m;
  // Row x has m - x pairs: short ranges keep the rows' shares even.
  run(m, std::max(1, m / (4 * static_cast<int>(TARGET_RANGES))), [&](int64_t begin, int64_t end) {
    if (layout.wide) {
      BitReverseRows<kConjugate, kScale, 4>(a, index_table + m, m, begin, end, scale);
    } else {
      BitReverseRows<kConjugate, kScale, 3>(a, index_table + m, m, begin, end, scale);
    }
  });
}

// GatherLayout of the core (out of place) on rows [x_begin, x_end).
template <bool kConjugate, bool kScale, int kMiddleBits>
void GatherRows(const double* src, double* dst, const int32_t* seeds, int m, int64_t x_begin,
                int64_t x_end, double scale) {
  constexpr int middles = 1 << kMiddleBits;
  constexpr int shift = kMiddleBits - 2;
  constexpr const int* rev = kMiddleBits == 3 ? impl::REVERSE_3_BITS : impl::REVERSE_4_BITS;
  const int middle_stride = 2 * m;
  for (int x = static_cast<int>(x_begin); x < x_end; ++x) {
    const int high_x = seeds[x] << shift;
    for (int y = 0; y < m; ++y) {
      const int to = high_x + 2 * y;
      const int from = (seeds[y] << shift) + 2 * x;
      for (int mid = 0; mid < middles; ++mid) {
        const Value z = Ops::Load(src + from + rev[mid] * middle_stride);
        Ops::Store(dst + to + mid * middle_stride,
                   impl::ConjugateScaled<Ops, kConjugate, kScale>(z, scale));
      }
    }
  }
}

void GatherConjugateScaledOnRanges(int n, const int32_t* index_table, const double* src,
                                   double* dst, double scale, const TransformRangeRunner& run) {
  const SeedLayout layout(n);
  const int m = layout.m;
  run(m, GrainFor(m, 1), [&](int64_t begin, int64_t end) {
    if (layout.wide) {
      GatherRows<true, true, 4>(src, dst, index_table + m, m, begin, end, scale);
    } else {
      GatherRows<true, true, 3>(src, dst, index_table + m, m, begin, end, scale);
    }
  });
}

// ---- Real post- and pre-steps ----

// GatherPostStepLayoutRows of the core on the even rows x of [x_begin, x_end)
// (x_begin even), bar its last copy (bin M/2), which the caller makes.
template <int kMiddleBits>
void GatherPostStepRows(const double* src, double* dst, const int32_t* seeds, int m, int n,
                        const double* c, int cosine_count, int64_t x_begin, int64_t x_end) {
  impl::GatherPostStepLayoutRows<impl::GatheredPostPairs<Ops>, kMiddleBits>(
      src, dst, seeds, m, n, c, cosine_count, static_cast<int>(x_begin), static_cast<int>(x_end));
}

void GatherPostStepOnRanges(int n, const int32_t* index_table, const double* src, double* dst,
                            int cosine_count, const double* cosines,
                            const TransformRangeRunner& run) {
  const SeedLayout layout(n);
  const int m = layout.m;
  const int pairs = m / 2;  // rows are taken two at a time
  run(pairs, GrainFor(pairs, 1), [&](int64_t begin, int64_t end) {
    if (layout.wide) {
      GatherPostStepRows<4>(src, dst, index_table + m, m, n, cosines, cosine_count, 2 * begin,
                            2 * end);
    } else {
      GatherPostStepRows<3>(src, dst, index_table + m, m, n, cosines, cosine_count, 2 * begin,
                            2 * end);
    }
  });
  impl::GatheredPostPairs<Ops>::Copy(src + 2, dst + n / 2);
}

// RealForwardPostStep (or RealBackwardPreStep) in place on work[0..n-1]: the
// bin pairs (j, n - j), j = 2, 4, .. < n/2, are independent.
template <bool kBackward>
void RealStepOnRanges(int n, double* work, int cosine_count, const double* c,
                      const TransformRangeRunner& run) {
  assert(cosine_count == n / 4);
  const int64_t pairs = n / 4 - 1;  // pair p + 1 at j = 2 (p + 1)
  run(pairs, GrainFor(pairs, MIN_PAIR_GRAIN), [&](int64_t begin, int64_t end) {
    for (int64_t p = begin; p < end; ++p) {
      const int u = static_cast<int>(p) + 1;
      const int j = 2 * u;
      real_steps_detail::RealStepPairAt<Ops, kBackward>(work, j, n - j, u, c, cosine_count);
    }
  });
}

// PackRealBackwardPreStep: the fold of bins 0 and n/2 and the copy of bin
// n/4 here, the bin pairs in ranges.
void PackPreStepOnRanges(int n, const double* in, double* work, int cosine_count, const double* c,
                         const TransformRangeRunner& run) {
  using P = impl::PackedPrePairs<Ops>;
  const int half = n / 2;
  const double first = in[0];
  const double t = (first - in[n]) * 0.5;
  work[1] = t;
  work[0] = first - t;
  const int64_t pairs = half / 2 - 1;
  run(pairs, GrainFor(pairs, MIN_PAIR_GRAIN), [&](int64_t begin, int64_t end) {
    for (int64_t p = begin; p < end; ++p)
      P::One(in, work, 2 * static_cast<int>(p) + 2, n, c, cosine_count);
  });
  P::Copy(in + half, work + half);
}

// ---- The four real paths of transform_plan.cpp ----

void RealToComplexOnRanges(const TransformPlan& plan, CoreInstructionSet isa,
                           const TransformRangeRunner& run) {
  const int n = plan.size;
  double* w = plan.work;
  CoreOnRanges(isa, false, n, plan.real_input, w, plan, run);
  double* out = reinterpret_cast<double*>(plan.complex_output);
  const int twiddle_count = plan.index_table[0];
  GatherPostStepOnRanges(n, plan.index_table, w, out, plan.index_table[1],
                         plan.twiddle_table + twiddle_count, run);
  const double s = out[0] + out[1];
  const double d = out[0] - out[1];
  plan.complex_output[0] = Complex{s, 0.0};
  plan.complex_output[n / 2] = Complex{d, 0.0};
}

void RealToComplexInPlaceOnRanges(const TransformPlan& plan, CoreInstructionSet isa,
                                  const TransformRangeRunner& run) {
  const int n = plan.size;
  double* w = plan.real_input;
  assert(w == reinterpret_cast<double*>(plan.complex_output));
  CoreOnRanges(isa, false, n, w, w, plan, run);
  BitReverseOnRanges<false, false>(n, plan.index_table, w, 1.0, run);
  RealStepOnRanges<false>(n, w, plan.index_table[1], plan.twiddle_table + plan.index_table[0], run);
  const double s = w[0] + w[1];
  const double d = w[0] - w[1];
  w[0] = s;
  w[1] = 0.0;
  w[n] = d;
  w[n + 1] = 0.0;
}

void ComplexToRealOnRanges(const TransformPlan& plan, CoreInstructionSet isa,
                           const TransformRangeRunner& run) {
  const int n = plan.size;
  double* w = plan.work;
  PackPreStepOnRanges(n, reinterpret_cast<const double*>(plan.complex_input), w,
                      plan.index_table[1], plan.twiddle_table + plan.index_table[0], run);
  CoreOnRanges(isa, true, n, w, w, plan, run);
  GatherConjugateScaledOnRanges(n, plan.index_table, w, plan.real_output, 2.0, run);
}

void ComplexToRealInPlaceOnRanges(const TransformPlan& plan, CoreInstructionSet isa,
                                  const TransformRangeRunner& run) {
  const int n = plan.size;
  double* w = reinterpret_cast<double*>(plan.complex_input);
  assert(w == plan.real_output);
  const double first = w[0];
  const double t = (first - w[n]) * 0.5;
  w[1] = t;
  w[0] = first - t;
  RealStepOnRanges<true>(n, w, plan.index_table[1], plan.twiddle_table + plan.index_table[0], run);
  CoreOnRanges(isa, true, n, w, w, plan, run);
  BitReverseOnRanges<true, true>(n, plan.index_table, w, 2.0, run);
}

// ---- Plan tables ----

constexpr int64_t MIN_TABLE_GRAIN = 1024;  // table entries a range computes at least

// DeriveSmallerSubTables with the groups of each sub-table copied in ranges,
// those of fewer than MIN_TABLE_GRAIN groups on the calling thread.
void DeriveSmallerSubTablesOnRanges(int h, double r, double* s, const TransformRangeRunner& run) {
  DeriveSmallerSubTables(
      h, r, s, [&run](int64_t groups, const std::function<void(int64_t begin, int64_t end)>& copy) {
        if (groups < MIN_TABLE_GRAIN)
          copy(0, groups);
        else
          run(groups, GrainFor(groups, MIN_TABLE_GRAIN), copy);
      });
}

// BuildTwiddleTable for K >= 32: the largest sub-table's groups in ranges,
// the smaller ones copied from it as BuildTwiddleTable copies them.
void BuildTwiddleTableOnRanges(int twiddle_count, int32_t* index_table, double* s,
                               const TransformRangeRunner& run) {
  index_table[0] = twiddle_count;
  index_table[1] = 1;
  int h = twiddle_count / 2;
  assert(h > 4);
  const double d = std::atan(1.0) / h;
  const double r = std::cos(d * h);
  s[0] = 1.0;
  s[1] = r;
  BuildBitReversalSeeds(twiddle_count, index_table);
  s[2] = 0.5 / std::cos(2.0 * d);
  s[3] = 0.5 / std::cos(6.0 * d);
  const int64_t groups = h / 4 - 1;  // group g at j = 4 (g + 1)
  run(groups, GrainFor(groups, MIN_TABLE_GRAIN), [&](int64_t begin, int64_t end) {
    for (int64_t g = begin; g < end; ++g) {
      const int j = 4 * static_cast<int>(g + 1);
      s[j] = std::cos(j * d);
      s[j + 1] = std::sin(j * d);
      s[j + 2] = std::cos(3.0 * d * j);
      s[j + 3] = -std::sin(3.0 * d * j);
    }
  });
  DeriveSmallerSubTablesOnRanges(h, r, s, run);
  s[twiddle_count - 2] = 0.0;  // never written by BuildTwiddleTable either
  s[twiddle_count - 1] = 0.0;
}

// BuildCosineTable with its entries in ranges.
void BuildCosineTableOnRanges(int cosine_count, double* c, const TransformRangeRunner& run) {
  const int g = cosine_count / 2;
  const double e = std::atan(1.0) / g;
  c[0] = std::cos(e * g);
  c[g] = 0.5 * c[0];
  run(g - 1, GrainFor(g - 1, MIN_TABLE_GRAIN), [&](int64_t begin, int64_t end) {
    for (int j = static_cast<int>(begin) + 1; j < end + 1; ++j) {
      c[j] = 0.5 * std::cos(j * e);
      c[cosine_count - j] = 0.5 * std::sin(j * e);
    }
  });
}

}  // namespace

TransformPlan MakeInPlaceRealPlanOnRanges(int size, int32_t direction, Complex* data,
                                          const TransformRangeRunner& run) {
  if (size < LARGE_TRANSFORM_MIN_SIZE) return MakeInPlaceRealPlan(size, direction, data);
  assert((size & (size - 1)) == 0);
  assert(direction == TRANSFORM_FORWARD || direction == TRANSFORM_BACKWARD);
  double* samples = reinterpret_cast<double*>(data);
  const bool forward = direction == TRANSFORM_FORWARD;
  TransformPlan plan{};
  plan.size = size;
  plan.direction = direction;
  plan.planning_mode = TRANSFORM_PLANNING_MODE;
  plan.complex_input = forward ? nullptr : data;
  plan.real_input = forward ? samples : nullptr;
  plan.complex_output = forward ? data : nullptr;
  plan.real_output = forward ? nullptr : samples;
  const int quarter = size / 4;
  plan.index_table = new int32_t[IndexTableLength(quarter)]();
  // Every entry is written below, the first writes in ranges too.
  plan.twiddle_table = new double[2 * static_cast<size_t>(quarter)];
  BuildTwiddleTableOnRanges(quarter, plan.index_table, plan.twiddle_table, run);
  plan.index_table[1] = quarter;
  BuildCosineTableOnRanges(quarter, plan.twiddle_table + quarter, run);
  return plan;
}

void ExecuteTransformPlanOnRanges(const TransformPlan& plan, CoreInstructionSet isa,
                                  const TransformRangeRunner& run) {
  const bool forward = plan.direction == TRANSFORM_FORWARD;
  const bool complex_plan =
      forward ? plan.complex_input != nullptr : plan.complex_output != nullptr;
  if (complex_plan || plan.size < LARGE_TRANSFORM_MIN_SIZE) {
    ExecuteTransformPlanOn(plan, isa);
    return;
  }
  if (forward) {
    if (plan.work == nullptr) {
      RealToComplexInPlaceOnRanges(plan, isa, run);
    } else {
      RealToComplexOnRanges(plan, isa, run);
    }
  } else if (plan.work == nullptr) {
    ComplexToRealInPlaceOnRanges(plan, isa, run);
  } else {
    ComplexToRealOnRanges(plan, isa, run);
  }
}
