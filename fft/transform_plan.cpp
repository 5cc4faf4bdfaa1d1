#include "fft/transform_plan.h"

#include <cassert>
#include <cstdint>
#include <new>

#include "fft/complex_ops.h"
#include "fft/fft_core.h"
#include "fft/fft_tables.h"
#include "fft/real_passes.h"
#include "fft/transform_execution.h"

namespace {

using Ops = fft_ops::FastComplexOps;

constexpr int MIN_TRANSFORM_SIZE = 2;
constexpr int SMALLEST_CORE_REAL_SIZE = 4;  // real sizes from here on use the complex core
// From this many doubles on, the core's final bit reversal is folded into the
// copy out (the same values, one pass fewer over the data).
constexpr int FUSED_REORDER_MIN_DOUBLES = 64;
// Up to this many doubles the kernels store straight into natural order
// (the stages then run breadth first, which pays while the arrays stay in cache).
constexpr int KERNELS_INTO_MAX_DOUBLES = 8192;

// Copies `count` doubles (count even) two at a time. The library's block copy
// can be many times slower for some relative placements of the two arrays,
// which made execution times depend on where the caller's arrays happen to lie.
void CopyDoubles(double* dst, const double* src, int64_t count) {
  for (int64_t i = 0; i < count; i += 2) Ops::Store(dst + i, Ops::Load(src + i));
}

// Where the core runs into natural order on the AVX build, the spread
// factors of the loops follow a plan's tables (N/2 doubles): for real plans
// those of the real steps, then those of the core. Only that build reads
// them, and the makers build them wherever it may run, so a run on `isa`
// finds them without asking the processor again.
bool RunsSpread(int core_doubles, CoreInstructionSet isa) {
  return isa == CORE_AVX && core_doubles >= FUSED_REORDER_MIN_DOUBLES &&
         core_doubles <= KERNELS_INTO_MAX_DOUBLES;
}

bool HasSpreadFactors(int core_doubles) {
  return RunsSpread(core_doubles, PreferredCoreInstructionSet());
}

int SpreadDoublesFor(int core_doubles) {
  return HasSpreadFactors(core_doubles) ? SpreadFactorDoubles(core_doubles) : 0;
}

int RealStepDoublesFor(int size) {
  return HasSpreadFactors(size) ? RealStepFactorDoubles(size) : 0;
}

bool IsRealPlan(const TransformPlan& plan) {
  return plan.real_input != nullptr || plan.real_output != nullptr;
}

// The spread factors start on the first cache line boundary after the
// tables' N/2 doubles, so that none of their 256-bit loads straddles two
// lines; SPREAD_PADDING_DOUBLES more doubles in the table make room for it.
constexpr uintptr_t SPREAD_ALIGNMENT_BYTES = 64;
constexpr int SPREAD_PADDING_DOUBLES = SPREAD_ALIGNMENT_BYTES / sizeof(double);

double* SpreadSectionOf(double* twiddle_table, int size) {
  const uintptr_t end = reinterpret_cast<uintptr_t>(twiddle_table + size / 2);
  const uintptr_t skip = (SPREAD_ALIGNMENT_BYTES - end % SPREAD_ALIGNMENT_BYTES) %
                         SPREAD_ALIGNMENT_BYTES;
  return twiddle_table + size / 2 + skip / sizeof(double);
}

const double* SpreadFactorsOf(const TransformPlan& plan, int core_doubles, CoreInstructionSet isa) {
  if (!RunsSpread(core_doubles, isa)) return nullptr;
  const int real_steps = IsRealPlan(plan) ? RealStepFactorDoubles(plan.size) : 0;
  return SpreadSectionOf(plan.twiddle_table, plan.size) + real_steps;
}

const double* RealStepFactorsOf(const TransformPlan& plan, CoreInstructionSet isa) {
  return RunsSpread(plan.size, isa) ? SpreadSectionOf(plan.twiddle_table, plan.size) : nullptr;
}

[[maybe_unused]] bool IsValidSize(int size) {
  return size >= MIN_TRANSFORM_SIZE && (size & (size - 1)) == 0;
}

// Work arrays of the sizes that stay in cache start on a cache line: the
// AVX core moves them 32 bytes at a time, and from a start 16 bytes off a
// line every other access of theirs straddles two lines. Larger ones keep
// the plain allocation: aligned, they raised the peak resident memory of a
// 20 s run past the bound that the memory estimate is tested against.
constexpr std::align_val_t WORK_ALIGNMENT{64};
constexpr int64_t ALIGNED_WORK_MAX_DOUBLES = KERNELS_INTO_MAX_DOUBLES;

double* NewWorkArray(int64_t doubles) {
  if (doubles <= ALIGNED_WORK_MAX_DOUBLES) return new (WORK_ALIGNMENT) double[doubles]();
  return new double[doubles]();
}

// Frees an array of NewWorkArray(doubles).
void DeleteWorkArray(double* work, int64_t doubles) {
  if (doubles <= ALIGNED_WORK_MAX_DOUBLES) {
    ::operator delete[](work, WORK_ALIGNMENT);
  } else {
    delete[] work;
  }
}

// Allocates the owned arrays: work (none for in-place plans), the index table
// (the counts and the seeds of the bit reversal) and the twiddle table of
// `table_doubles` (at least 2). Counts are formed in 64 bits so that a huge
// size asks for an impossible allocation instead of a wrapped, too-small one.
void AllocateOwnedArrays(TransformPlan* plan, int64_t work_doubles, int twiddle_count,
                         int64_t table_doubles) {
  plan->work = work_doubles > 0 ? NewWorkArray(work_doubles) : nullptr;
  plan->index_table = new int32_t[IndexTableLength(twiddle_count)]();
  plan->twiddle_table = new double[table_doubles > 2 ? table_doubles : 2]();
}

TransformPlan MakeRealPlan(int size, int32_t direction, double* real_input, Complex* complex_input,
                           Complex* complex_output, double* real_output, bool in_place) {
  assert(IsValidSize(size));
  TransformPlan plan{};
  plan.size = size;
  plan.direction = direction;
  plan.planning_mode = TRANSFORM_PLANNING_MODE;
  plan.complex_input = complex_input;
  plan.real_input = real_input;
  plan.complex_output = complex_output;
  plan.real_output = real_output;
  // The twiddle section and the cosine section, N/4 doubles each, then the
  // spread factors of the real steps and of the core.
  const int quarter = size / 4;
  const int real_steps = RealStepDoublesFor(size);
  const int spread = SpreadDoublesFor(size);
  const int padding = real_steps + spread > 0 ? SPREAD_PADDING_DOUBLES : 0;
  AllocateOwnedArrays(&plan, in_place ? 0 : size, quarter,
                      2 * int64_t{quarter} + padding + real_steps + spread);
  BuildTwiddleTable(quarter, plan.index_table, plan.twiddle_table);
  plan.index_table[1] = quarter;
  if (quarter > 1) BuildCosineTable(quarter, plan.twiddle_table + quarter);
  double* cosines = plan.twiddle_table + quarter;
  double* factors = SpreadSectionOf(plan.twiddle_table, size);
  if (real_steps > 0) BuildRealStepFactors(size, quarter, cosines, factors);
  if (spread > 0) BuildSpreadFactors(size, quarter, plan.twiddle_table, factors + real_steps);
  return plan;
}

void ComplexForward(const TransformPlan& plan, CoreInstructionSet isa) {
  const int n = plan.size;
  const double* in = reinterpret_cast<const double*>(plan.complex_input);
  double* out = reinterpret_cast<double*>(plan.complex_output);
  if (2 * n >= FUSED_REORDER_MIN_DOUBLES && 2 * n <= KERNELS_INTO_MAX_DOUBLES) {
    // The copy in rides on the first stage, the reordering on the kernels.
    ForwardCoreInto(isa, 2 * n, in, plan.work, out, plan.index_table[0], plan.twiddle_table,
                    SpreadFactorsOf(plan, 2 * n, isa));
    return;
  }
  if (2 * n >= FUSED_REORDER_MIN_DOUBLES) {
    // The copy in rides on the first stage, the reordering on the copy out.
    ForwardCoreBitReversedFrom(isa, 2 * n, in, plan.work, plan.index_table, plan.index_table[0],
                               plan.twiddle_table);
    GatherBitReversed(2 * n, plan.index_table, plan.work, out);
    return;
  }
  CopyDoubles(plan.work, in, 2 * int64_t{n});
  ForwardCore(2 * n, plan.work, plan.index_table, plan.index_table[0], plan.twiddle_table);
  CopyDoubles(out, plan.work, 2 * int64_t{n});
}

void ComplexBackward(const TransformPlan& plan, CoreInstructionSet isa) {
  const int n = plan.size;
  const double* in = reinterpret_cast<const double*>(plan.complex_input);
  double* out = reinterpret_cast<double*>(plan.complex_output);
  if (2 * n >= FUSED_REORDER_MIN_DOUBLES && 2 * n <= KERNELS_INTO_MAX_DOUBLES) {
    BackwardCoreInto(isa, 2 * n, in, plan.work, out, plan.index_table[0], plan.twiddle_table,
                     SpreadFactorsOf(plan, 2 * n, isa), 1.0);
    return;
  }
  if (2 * n >= FUSED_REORDER_MIN_DOUBLES) {
    BackwardCoreBitReversedFrom(isa, 2 * n, in, plan.work, plan.index_table, plan.index_table[0],
                                plan.twiddle_table);
    GatherBitReversedConjugate(2 * n, plan.index_table, plan.work, out, 1.0);
    return;
  }
  CopyDoubles(plan.work, in, 2 * int64_t{n});
  BackwardCore(2 * n, plan.work, plan.index_table, plan.index_table[0], plan.twiddle_table);
  CopyDoubles(out, plan.work, 2 * int64_t{n});
}

void RealToComplex(const TransformPlan& plan, CoreInstructionSet isa) {
  const int n = plan.size;
  const int twiddle_count = plan.index_table[0];
  const int cosine_count = plan.index_table[1];
  double* w = plan.work;
  if (n >= FUSED_REORDER_MIN_DOUBLES && n <= KERNELS_INTO_MAX_DOUBLES) {
    // Copy in with the first stage, reorder with the kernels straight into
    // the output, and run the post-step there.
    double* out = reinterpret_cast<double*>(plan.complex_output);
    ForwardCoreInto(isa, n, plan.real_input, w, out, twiddle_count, plan.twiddle_table,
                    SpreadFactorsOf(plan, n, isa));
    RealForwardPostStepOn(isa, n, out, cosine_count, plan.twiddle_table + twiddle_count,
                          RealStepFactorsOf(plan, isa));
    const double s = out[0] + out[1];
    const double d = out[0] - out[1];
    plan.complex_output[0] = Complex{s, 0.0};
    plan.complex_output[n / 2] = Complex{d, 0.0};
    return;
  }
  if (n >= FUSED_REORDER_MIN_DOUBLES) {
    // Copy in with the first stage; reorder with the post-step, straight into
    // the output, which leaves the points of bins 0 and n/4 as they are.
    ForwardCoreBitReversedFrom(isa, n, plan.real_input, w, plan.index_table, twiddle_count,
                               plan.twiddle_table);
    double* out = reinterpret_cast<double*>(plan.complex_output);
    GatherRealForwardPostStep(isa, n, plan.index_table, w, out, cosine_count,
                              plan.twiddle_table + twiddle_count);
    const double s = out[0] + out[1];
    const double d = out[0] - out[1];
    plan.complex_output[0] = Complex{s, 0.0};
    plan.complex_output[n / 2] = Complex{d, 0.0};
    return;
  }
  CopyDoubles(w, plan.real_input, n);
  if (n > SMALLEST_CORE_REAL_SIZE) {
    ForwardCore(n, w, plan.index_table, twiddle_count, plan.twiddle_table);
    RealForwardPostStep(n, w, cosine_count, plan.twiddle_table + twiddle_count);
  } else if (n == SMALLEST_CORE_REAL_SIZE) {
    ForwardCore(n, w, plan.index_table, twiddle_count, plan.twiddle_table);
  }
  const double s = w[0] + w[1];
  const double d = w[0] - w[1];
  w[0] = s;
  w[1] = d;
  Complex* out = plan.complex_output;
  const int half = n / 2;
  out[0] = Complex{w[0], 0.0};
  CopyDoubles(reinterpret_cast<double*>(out + 1), w + 2, 2 * int64_t{half - 1});
  out[half] = Complex{w[1], 0.0};
}

void ComplexToReal(const TransformPlan& plan, CoreInstructionSet isa) {
  const int n = plan.size;
  const int twiddle_count = plan.index_table[0];
  const int cosine_count = plan.index_table[1];
  const Complex* in = plan.complex_input;
  double* w = plan.work;
  const int half = n / 2;
  if (n > SMALLEST_CORE_REAL_SIZE) {
    // Packing, folding of bins 0 and n/2 and the pre-step in one pass.
    PackRealBackwardPreStep(isa, n, reinterpret_cast<const double*>(in), w, cosine_count,
                            plan.twiddle_table + twiddle_count, RealStepFactorsOf(plan, isa));
    if (n >= FUSED_REORDER_MIN_DOUBLES && n <= KERNELS_INTO_MAX_DOUBLES) {
      BackwardCoreInto(isa, n, w, w, plan.real_output, twiddle_count, plan.twiddle_table,
                       SpreadFactorsOf(plan, n, isa), 2.0);
      return;
    }
    if (n >= FUSED_REORDER_MIN_DOUBLES) {
      BackwardCoreBitReversedFrom(isa, n, w, w, plan.index_table, twiddle_count,
                                  plan.twiddle_table);
      GatherBitReversedConjugate(n, plan.index_table, w, plan.real_output, 2.0);
      return;
    }
    BackwardCore(n, w, plan.index_table, twiddle_count, plan.twiddle_table);
  } else {
    w[0] = in[0].re;
    w[1] = in[half].re;
    CopyDoubles(w + 2, reinterpret_cast<const double*>(in + 1), 2 * int64_t{half - 1});
    const double t = (w[0] - w[1]) * 0.5;
    w[1] = t;
    w[0] = w[0] - t;
    if (n == SMALLEST_CORE_REAL_SIZE) {
      BackwardCore(n, w, plan.index_table, twiddle_count, plan.twiddle_table);
    }
  }
  // 2.0 w[m], two samples at a time.
  double* out = plan.real_output;
  for (int m = 0; m < n; m += 2) Ops::Store(out + m, Ops::Scale(Ops::Load(w + m), 2.0));
}

// RealToComplex on one array of n + 2 doubles: the core runs on the input
// where it lies, the bit reversal and the post-step follow as passes of their
// own (the fused copy out needs a second array), and bin n/2 goes to the two
// doubles past the samples.
void RealToComplexInPlace(const TransformPlan& plan, CoreInstructionSet isa) {
  const int n = plan.size;
  const int twiddle_count = plan.index_table[0];
  const int cosine_count = plan.index_table[1];
  const double* cosines = plan.twiddle_table + twiddle_count;
  double* w = plan.real_input;
  assert(w == reinterpret_cast<double*>(plan.complex_output));
  if (n >= FUSED_REORDER_MIN_DOUBLES) {
    ForwardCoreBitReversedFrom(isa, n, w, w, plan.index_table, twiddle_count, plan.twiddle_table);
    BitReverse(n, plan.index_table, w);
    RealForwardPostStepOn(isa, n, w, cosine_count, cosines, RealStepFactorsOf(plan, isa));
  } else if (n >= SMALLEST_CORE_REAL_SIZE) {
    ForwardCore(n, w, plan.index_table, twiddle_count, plan.twiddle_table);
    if (n > SMALLEST_CORE_REAL_SIZE) RealForwardPostStep(n, w, cosine_count, cosines);
  }
  const double s = w[0] + w[1];
  const double d = w[0] - w[1];
  w[0] = s;
  w[1] = 0.0;
  w[n] = d;
  w[n + 1] = 0.0;
}

// ComplexToReal on one array of n + 2 doubles: bins 0 and n/2 fold into its
// first two doubles, and the pre-step, the core and the reordering with the
// factor 2 run where the spectrum lies.
void ComplexToRealInPlace(const TransformPlan& plan, CoreInstructionSet isa) {
  const int n = plan.size;
  const int twiddle_count = plan.index_table[0];
  const int cosine_count = plan.index_table[1];
  double* w = reinterpret_cast<double*>(plan.complex_input);
  assert(w == plan.real_output);
  if (n > SMALLEST_CORE_REAL_SIZE) {
    // The folding of bins 0 and n/2 and the pre-step, where the spectrum lies.
    PackRealBackwardPreStep(isa, n, w, w, cosine_count, plan.twiddle_table + twiddle_count,
                            RealStepFactorsOf(plan, isa));
    if (n >= FUSED_REORDER_MIN_DOUBLES) {
      BackwardCoreBitReversedFrom(isa, n, w, w, plan.index_table, twiddle_count,
                                  plan.twiddle_table);
      BitReverseConjugateScaled(n, plan.index_table, w, 2.0);
      return;
    }
  } else {
    const double first = w[0];
    const double t = (first - w[n]) * 0.5;  // w[n] is the real part of bin n/2
    w[1] = t;
    w[0] = first - t;
  }
  if (n >= SMALLEST_CORE_REAL_SIZE) {
    BackwardCore(n, w, plan.index_table, twiddle_count, plan.twiddle_table);
  }
  for (int m = 0; m < n; m += 2) Ops::Store(w + m, Ops::Scale(Ops::Load(w + m), 2.0));
}

void RunForwardTransform(const TransformPlan& plan, CoreInstructionSet isa) {
  if (plan.complex_input != nullptr) {
    ComplexForward(plan, isa);
  } else if (plan.work == nullptr) {
    RealToComplexInPlace(plan, isa);
  } else {
    RealToComplex(plan, isa);
  }
}

void RunBackwardTransform(const TransformPlan& plan, CoreInstructionSet isa) {
  if (plan.complex_output != nullptr) {
    ComplexBackward(plan, isa);
  } else if (plan.work == nullptr) {
    ComplexToRealInPlace(plan, isa);
  } else {
    ComplexToReal(plan, isa);
  }
}

}  // namespace

TransformPlan MakeComplexTransformPlan(int size, Complex* complex_input, Complex* complex_output) {
  assert(IsValidSize(size));
  TransformPlan plan{};
  plan.size = size;
  plan.direction = TRANSFORM_FORWARD;
  plan.planning_mode = TRANSFORM_PLANNING_MODE;
  plan.complex_input = complex_input;
  plan.complex_output = complex_output;
  const int spread = SpreadDoublesFor(2 * size);
  const int padding = spread > 0 ? SPREAD_PADDING_DOUBLES : 0;
  AllocateOwnedArrays(&plan, 2 * static_cast<int64_t>(size), size / 2,
                      size / 2 + padding + spread);
  BuildTwiddleTable(size / 2, plan.index_table, plan.twiddle_table);
  if (spread > 0) {
    BuildSpreadFactors(2 * size, size / 2, plan.twiddle_table,
                       SpreadSectionOf(plan.twiddle_table, size));
  }
  return plan;
}

TransformPlan MakeRealToComplexPlan(int size, double* real_input, Complex* complex_output) {
  return MakeRealPlan(size, TRANSFORM_FORWARD, real_input, nullptr, complex_output, nullptr, false);
}

TransformPlan MakeComplexToRealPlan(int size, Complex* complex_input, double* real_output) {
  return MakeRealPlan(size, TRANSFORM_BACKWARD, nullptr, complex_input, nullptr, real_output,
                      false);
}

TransformPlan MakeInPlaceRealPlan(int size, int32_t direction, Complex* data) {
  assert(direction == TRANSFORM_FORWARD || direction == TRANSFORM_BACKWARD);
  double* samples = reinterpret_cast<double*>(data);
  return direction == TRANSFORM_FORWARD
             ? MakeRealPlan(size, direction, samples, nullptr, data, nullptr, true)
             : MakeRealPlan(size, direction, nullptr, data, nullptr, samples, true);
}

TransformPlan RebindRealPlan(const TransformPlan& source, int32_t direction, double* real_input,
                             Complex* complex_input, Complex* complex_output, double* real_output) {
  assert(source.real_input != nullptr || source.real_output != nullptr);
  assert(source.index_table != nullptr && source.twiddle_table != nullptr);
  TransformPlan plan = source;
  plan.direction = direction;
  plan.real_input = real_input;
  plan.complex_input = complex_input;
  plan.complex_output = complex_output;
  plan.real_output = real_output;
  return plan;
}

TransformPlan RebindRealPlanWithWork(const TransformPlan& source, int32_t direction,
                                     double* real_input, Complex* complex_input,
                                     Complex* complex_output, double* real_output, double* work) {
  assert(work != nullptr);
  TransformPlan plan =
      RebindRealPlan(source, direction, real_input, complex_input, complex_output, real_output);
  plan.work = work;
  return plan;
}

namespace {

TransformPlan ShareRealPlanTables(const TransformPlan& source, int32_t direction,
                                  double* real_input, Complex* complex_input,
                                  Complex* complex_output, double* real_output) {
  TransformPlan plan =
      RebindRealPlan(source, direction, real_input, complex_input, complex_output, real_output);
  plan.work = NewWorkArray(source.size);
  return plan;
}

}  // namespace

TransformPlan MakeRealToComplexPlanSharing(const TransformPlan& source, double* real_input,
                                           Complex* complex_output) {
  return ShareRealPlanTables(source, TRANSFORM_FORWARD, real_input, nullptr, complex_output,
                             nullptr);
}

TransformPlan MakeComplexToRealPlanSharing(const TransformPlan& source, Complex* complex_input,
                                           double* real_output) {
  return ShareRealPlanTables(source, TRANSFORM_BACKWARD, nullptr, complex_input, nullptr,
                             real_output);
}

void DestroySharedPlan(TransformPlan* plan) {
  assert(plan != nullptr);
  DeleteWorkArray(plan->work, plan->size);  // a real plan's N doubles
  *plan = TransformPlan{};
}

void ExecuteTransformPlanOn(const TransformPlan& plan, CoreInstructionSet isa) {
  assert(plan.index_table != nullptr && plan.twiddle_table != nullptr);
  assert(plan.work != nullptr || plan.complex_input == nullptr || plan.complex_output == nullptr);
  assert(isa == CORE_GENERIC || PreferredCoreInstructionSet() == CORE_AVX);
  if (plan.direction == TRANSFORM_FORWARD) {
    RunForwardTransform(plan, isa);
  } else {
    RunBackwardTransform(plan, isa);
  }
}

void ExecuteTransformPlan(const TransformPlan& plan) {
  ExecuteTransformPlanOn(plan, PreferredCoreInstructionSet());
}

void DestroyTransformPlan(TransformPlan* plan) {
  assert(plan != nullptr);
  DeleteWorkArray(plan->work, IsRealPlan(*plan) ? plan->size : 2 * int64_t{plan->size});
  plan->work = nullptr;
  delete[] plan->index_table;
  plan->index_table = nullptr;
  delete[] plan->twiddle_table;
  plan->twiddle_table = nullptr;
}
