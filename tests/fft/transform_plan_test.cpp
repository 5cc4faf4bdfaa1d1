/*
 * Checks FFT plans at power-of-two sizes from 2 to 8192, by accuracy against a long double direct
 * sum and bit for bit against a scalar step-by-step sequence. PlanUnderTest ties a plan to the
 * arrays it points into, fills them from a seed, and offers input, output and expected values in
 * one interleaved layout that the comparisons share. ReferenceSequence borrows the tables of such
 * a plan and redoes the transform with separate steps. The remaining tests build plans directly to
 * cover shared tables, in-place use, untouched or ignored entries, and the fields of the plan
 * record. Plans keep raw pointers, so arrays must have their final size before a plan is made and
 * must live until its last execution.
 */
#include "fft/transform_plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "fft/complex_ops.h"
#include "fft/fft_core.h"
#include "fft/fft_core_impl.h"
#include "fft/fft_tables.h"
#include "fft/real_steps_impl.h"
#include "fft/transform_execution.h"
#include "support/fft_reference.h"

namespace {

using fft_reference::DirectDft;
using fft_reference::LongComplex;
using fft_reference::MaxRelativeError;
using fft_reference::RandomValues;

// The bound on the relative error against the direct sum. The round-trip test multiplies it by N,
// because its results are N times the input.
constexpr double MAX_RELATIVE_ERROR = 1e-13;
// The loops include this value and start at 1, so the sizes are 2, 4, and so on up to 8192.
constexpr int LARGEST_LOG2_SIZE = 13;  // 8192 points
constexpr double PI = 3.14159265358979323846;

enum class Kind { COMPLEX_FORWARD, COMPLEX_BACKWARD, REAL_TO_COMPLEX, COMPLEX_TO_REAL };

// The text becomes part of the parameterised test names, where GoogleTest accepts only letters,
// digits and underscores, so a new kind must keep to these.
const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::COMPLEX_FORWARD:
      return "ComplexForward";
    case Kind::COMPLEX_BACKWARD:
      return "ComplexBackward";
    case Kind::REAL_TO_COMPLEX:
      return "RealToComplex";
    case Kind::COMPLEX_TO_REAL:
      return "ComplexToReal";
  }
  return "";
}

// One plan of any kind with its caller-owned arrays. The input is random and
// the output is prefilled with NaN so that unwritten entries show.
struct PlanUnderTest {
  Kind kind;
  int size;
  std::vector<Complex> complex_in, complex_out;
  std::vector<double> real_in, real_out;
  // Points into the vectors above, so none of them may be resized or reassigned once the
  // constructor has made the plan.
  TransformPlan plan;

  // Each kind fills only the two arrays it uses and leaves the others empty. The 2n random doubles
  // serve as n complex values, or the first n of them as real samples. Vectors are sized before
  // the maker is called, since it is given their data pointers.
  PlanUnderTest(Kind k, int n, unsigned seed) : kind(k), size(n) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<double> values = RandomValues(2 * n, seed);
    switch (kind) {
      case Kind::COMPLEX_FORWARD:
      case Kind::COMPLEX_BACKWARD:
        complex_in.resize(n);
        // Copies raw doubles into the structs, which relies on Complex being exactly two doubles,
        // re then im.
        std::memcpy(complex_in.data(), values.data(), sizeof(Complex) * n);
        complex_out.assign(n, Complex{nan, nan});
        plan = MakeComplexTransformPlan(n, complex_in.data(), complex_out.data());
        // The maker sets the forward direction. Changing the field before execution is enough to
        // get the backward transform, as both directions use the same tables.
        if (kind == Kind::COMPLEX_BACKWARD) plan.direction = TRANSFORM_BACKWARD;
        break;
      case Kind::REAL_TO_COMPLEX:
        real_in.assign(values.begin(), values.begin() + n);
        // The plan writes only bins 0..n/2, but the array has n entries so that writes above the
        // half show up as lost NaNs.
        complex_out.assign(n, Complex{nan, nan});
        plan = MakeRealToComplexPlan(n, real_in.data(), complex_out.data());
        break;
      case Kind::COMPLEX_TO_REAL:
        complex_in.resize(n);
        std::memcpy(complex_in.data(), values.data(), sizeof(Complex) * n);
        real_out.assign(n, nan);
        plan = MakeComplexToRealPlan(n, complex_in.data(), real_out.data());
        break;
    }
  }
  // Runs before the vectors are destroyed, so the plan never outlives the arrays it points to.
  ~PlanUnderTest() { DestroyTransformPlan(&plan); }
  // A copy would hold pointers into the vectors of the first object, and both destructors would
  // destroy the same plan.
  PlanUnderTest(const PlanUnderTest&) = delete;
  PlanUnderTest& operator=(const PlanUnderTest&) = delete;

  // The output as interleaved doubles (real outputs get zero imaginary parts).
  std::vector<double> Output() const {
    // Holds 2 * size doubles for each kind, so that one comparison fits them all: real sample m is
    // at index 2m. For real-to-complex the entries above bin N/2 are included, still as prefilled.
    std::vector<double> out;
    if (kind == Kind::COMPLEX_TO_REAL) {
      for (double v : real_out) out.insert(out.end(), {v, 0.0});
    } else {
      for (const Complex& c : complex_out) out.insert(out.end(), {c.re, c.im});
    }
    return out;
  }

  // The input as doubles: interleaved for complex inputs.
  std::vector<double> Input() const {
    if (kind == Kind::REAL_TO_COMPLEX) return real_in;
    std::vector<double> in;
    for (const Complex& c : complex_in) in.insert(in.end(), {c.re, c.im});
    return in;
  }

  // What the plan must compute, from the direct sum in long double.
  std::vector<LongComplex> Expected() const {
    std::vector<LongComplex> x(size);
    switch (kind) {
      case Kind::COMPLEX_FORWARD:
        for (int j = 0; j < size; ++j) x[j] = {complex_in[j].re, complex_in[j].im};
        // Forward means the positive exponent here, the opposite of the common convention. The
        // last argument is the number of bins wanted.
        return DirectDft(x, +1, size);
      case Kind::COMPLEX_BACKWARD:
        for (int j = 0; j < size; ++j) x[j] = {complex_in[j].re, complex_in[j].im};
        return DirectDft(x, -1, size);
      case Kind::REAL_TO_COMPLEX:
        for (int j = 0; j < size; ++j) x[j] = {real_in[j], 0.0L};
        // Real input gives a conjugate-symmetric spectrum, so bins 0..N/2 carry all of it and the
        // rest are not computed.
        return DirectDft(x, +1, size / 2 + 1);
      case Kind::COMPLEX_TO_REAL:
        // The Hermitian extension of bins 0..N/2; bins 0 and N/2 count as real.
        for (int k = 0; k <= size / 2; ++k) x[k] = {complex_in[k].re, complex_in[k].im};
        x[0].im = 0.0L;
        x[size / 2].im = 0.0L;
        // With N = 8, bins 5, 6 and 7 become the conjugates of bins 3, 2 and 1. With N = 2 the
        // loop is empty, as bins 0 and 1 are the two real ones.
        for (int k = size / 2 + 1; k < size; ++k) x[k] = {x[size - k].re, -x[size - k].im};
        return DirectDft(x, -1, size);
    }
    return {};
  }

  // Limits the accuracy check to entries the plan writes. For real-to-complex with N = 8 these are
  // 5 bins, and the NaNs in bins 5..7 stay out of the error.
  int OutputCount() const { return kind == Kind::REAL_TO_COMPLEX ? size / 2 + 1 : size; }
};

struct SizeAndKind {
  int log2_size;
  Kind kind;
};

// Carries no state of its own; each test instance builds its plan from the parameter.
class TransformAgainstDirectDft : public ::testing::TestWithParam<SizeAndKind> {};

TEST_P(TransformAgainstDirectDft, MatchesWithinRelativeError) {
  const int n = 1 << GetParam().log2_size;
  // The seed depends on the size but not on the kind, so a failing case can be repeated with the
  // same values.
  PlanUnderTest t(GetParam().kind, n, 100 + GetParam().log2_size);
  ExecuteTransformPlan(t.plan);
  // The vector returned by Output() is a temporary that lives until the end of this statement,
  // which is just long enough for the pointer taken from it.
  const double error = MaxRelativeError(t.Output().data(), t.Expected(), t.OutputCount());
  char text[32];
  std::snprintf(text, sizeof(text), "%.3e", error);
  RecordProperty("max_relative_error", text);
  EXPECT_LE(error, MAX_RELATIVE_ERROR) << KindName(GetParam().kind) << " N=" << n;
}

// Gives 4 kinds times 13 sizes, 52 cases.
std::vector<SizeAndKind> AllSizesAndKinds() {
  std::vector<SizeAndKind> cases;
  for (Kind kind : {Kind::COMPLEX_FORWARD, Kind::COMPLEX_BACKWARD, Kind::REAL_TO_COMPLEX,
                    Kind::COMPLEX_TO_REAL}) {
    for (int log2_size = 1; log2_size <= LARGEST_LOG2_SIZE; ++log2_size) {
      cases.push_back({log2_size, kind});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(EveryPowerOfTwo, TransformAgainstDirectDft,
                         ::testing::ValuesIn(AllSizesAndKinds()),
                         [](const ::testing::TestParamInfo<SizeAndKind>& info) {
                           // Gives names such as RealToComplex_1024. They must be unique within
                           // the suite, which kind and size together ensure.
                           return std::string(KindName(info.param.kind)) + "_" +
                                  std::to_string(1 << info.param.log2_size);
                         });

// Executing twice gives bit-identical output and leaves the input as it was:
// the tables are not modified and only work and the output are written.
TEST(TransformPlan, RepeatedExecutionIsBitIdenticalAndKeepsTheInput) {
  for (Kind kind : {Kind::COMPLEX_FORWARD, Kind::COMPLEX_BACKWARD, Kind::REAL_TO_COMPLEX,
                    Kind::COMPLEX_TO_REAL}) {
    for (int log2_size = 1; log2_size <= LARGEST_LOG2_SIZE; ++log2_size) {
      const int n = 1 << log2_size;
      PlanUnderTest t(kind, n, 7);
      const std::vector<double> input = t.Input();
      ExecuteTransformPlan(t.plan);
      const std::vector<double> first = t.Output();
      ExecuteTransformPlan(t.plan);
      const std::vector<double> second = t.Output();
      // Compares bytes rather than values: the untouched real-to-complex entries are NaN, which
      // never equals itself, and a zero that changed sign would pass as equal.
      ASSERT_EQ(std::memcmp(first.data(), second.data(), sizeof(double) * first.size()), 0)
          << KindName(kind) << " N=" << n;
      EXPECT_EQ(t.Input(), input) << KindName(kind) << " N=" << n;
    }
  }
}

// Plans that borrow the tables of another plan must give the same bits as plans with tables of
// their own, in both directions.
TEST(TransformPlan, SharedRealPlansGiveTheOwnPlansBits) {
  for (int log2_size = 1; log2_size <= LARGEST_LOG2_SIZE; ++log2_size) {
    const int n = 1 << log2_size;
    const std::vector<double> real = RandomValues(n, 11);
    // N/2 + 1 bins of two doubles each: N = 8 needs 10 doubles. The imaginary parts of bins 0 and
    // N/2 are random too, as the backward plans ignore them.
    const std::vector<double> packed = RandomValues(2 * (n / 2 + 1), 12);
    std::vector<double> time(n), own_time(n), shared_time(n);
    std::vector<Complex> spectrum(n / 2 + 1), own(n / 2 + 1), shared(n / 2 + 1);
    std::memcpy(time.data(), real.data(), sizeof(double) * n);
    std::memcpy(spectrum.data(), packed.data(), sizeof(Complex) * (n / 2 + 1));
    // The source runs the other direction, so the shared plans read its tables only.
    TransformPlan source = MakeComplexToRealPlan(n, spectrum.data(), own_time.data());
    TransformPlan own_forward = MakeRealToComplexPlan(n, time.data(), own.data());
    TransformPlan forward = MakeRealToComplexPlanSharing(source, time.data(), shared.data());
    TransformPlan backward =
        MakeComplexToRealPlanSharing(source, spectrum.data(), shared_time.data());
    ExecuteTransformPlan(own_forward);
    ExecuteTransformPlan(forward);
    // The source doubles as the backward plan with its own tables, so own_time is the expected
    // result for the shared backward plan run next.
    ExecuteTransformPlan(source);
    ExecuteTransformPlan(backward);
    EXPECT_EQ(std::memcmp(own.data(), shared.data(), sizeof(Complex) * (n / 2 + 1)), 0) << n;
    EXPECT_EQ(std::memcmp(own_time.data(), shared_time.data(), sizeof(double) * n), 0) << n;
    // The sharing plans go first and by their own function, because the tables they read belong to
    // the source and are released only with it.
    DestroySharedPlan(&forward);
    DestroySharedPlan(&backward);
    EXPECT_EQ(forward.work, nullptr);
    DestroyTransformPlan(&own_forward);
    DestroyTransformPlan(&source);
  }
}

// Execution fuses steps (the copy in with the first core stage, the final
// reordering with the copy out and the forward post-step, the packing with
// the backward pre-step) and runs on vector primitives, with AVX where the
// processor has it. None of that may change a bit of what the reference
// sequence gives: copy in, core (natural order), real step, packing, here
// written with the scalar statement of the core and of the real steps.
using ScalarSteps = fft_core_detail::GenericSteps<fft_ops::ScalarComplexOps>;

// Builds the expected output in the layout of PlanUnderTest::Output(), using the tables of the
// plan but not its execution code. It works on a copy of the input and leaves the plan and its
// arrays unchanged, so it can be called before the plan is executed.
std::vector<double> ReferenceSequence(const PlanUnderTest& t) {
  const TransformPlan& p = t.plan;
  const int n = t.size;
  // The index table starts with the lengths of the two tables, and the cosines follow the twiddles
  // in one array. A real plan of size 64 has 16 and 16, so its cosines start at twiddle_table +
  // 16.
  const int count = p.index_table[0];
  const int cosines = p.index_table[1];
  const double* cosine_table = p.twiddle_table + count;
  std::vector<double> w;
  std::vector<double> out;
  switch (t.kind) {
    case Kind::COMPLEX_FORWARD:
    case Kind::COMPLEX_BACKWARD:
      w = t.Input();
      if (t.kind == Kind::COMPLEX_FORWARD) {
        // The core takes its length in doubles, so n complex points are passed as 2 * n. The real
        // kinds below pass n, treating n samples as n/2 complex points.
        fft_core_detail::ForwardCoreWith<ScalarSteps>(2 * n, w.data(), p.index_table, count,
                                                      p.twiddle_table);
      } else {
        fft_core_detail::BackwardCoreWith<ScalarSteps>(2 * n, w.data(), p.index_table, count,
                                                       p.twiddle_table);
      }
      out = w;
      break;
    case Kind::REAL_TO_COMPLEX: {
      w = t.real_in;
      // With n = 2 there is a single complex point and nothing to transform. With n = 4 the core
      // alone already gives bin 1, so the real step starts at n = 8.
      if (n >= 4) {
        fft_core_detail::ForwardCoreWith<ScalarSteps>(n, w.data(), p.index_table, count,
                                                      p.twiddle_table);
      }
      if (n > 4) {
        real_steps_detail::RealStepWith<fft_ops::ScalarComplexOps, false>(n, w.data(), cosines,
                                                                          cosine_table);
      }
      // The first complex value holds the sums of the even and of the odd samples; their sum is
      // bin 0 and their difference is bin N/2. For samples 1, 2, 4, 8 the core gives w = 5, 10,
      // -3, -6, so s = 15, d = -5, and bin 1 is (-3, -6).
      const double s = w[0] + w[1];
      const double d = w[0] - w[1];
      out = t.Output();  // keeps the untouched entries above N/2
      out[0] = s;
      out[1] = 0.0;
      for (int k = 2; k < n; ++k) out[k] = w[k];
      // Bin N/2 sits at double index 2 * (N/2) = n. It travelled in w[1], the place of the
      // imaginary part of bin 0, which is zero for real input.
      out[n] = d;
      out[n + 1] = 0.0;
      break;
    }
    case Kind::COMPLEX_TO_REAL: {
      // Packs N/2 + 1 bins into n doubles: the real part of bin N/2 takes the slot of the
      // imaginary part of bin 0, and neither of those two imaginary parts is read.
      w.assign(n, 0.0);
      w[0] = t.complex_in[0].re;
      w[1] = t.complex_in[n / 2].re;
      for (int k = 1; k < n / 2; ++k) {
        w[2 * k] = t.complex_in[k].re;
        w[2 * k + 1] = t.complex_in[k].im;
      }
      // Undoes the sum and difference of the forward case: from 15 and -5 it gives w[1] = 10 and
      // w[0] = 5. The form of the arithmetic matters, since computing w[0] as half the sum could
      // round differently and break the bit comparison.
      const double half_difference = (w[0] - w[1]) * 0.5;
      w[1] = half_difference;
      w[0] = w[0] - half_difference;
      if (n > 4) {
        real_steps_detail::RealStepWith<fft_ops::ScalarComplexOps, true>(n, w.data(), cosines,
                                                                         cosine_table);
      }
      if (n >= 4) {
        fft_core_detail::BackwardCoreWith<ScalarSteps>(n, w.data(), p.index_table, count,
                                                       p.twiddle_table);
      }
      // The half-length core yields half of the unnormalised result. Continuing the example, 5,
      // 10, -3, -6 becomes 2, 4, 8, 16, and doubling gives 4, 8, 16, 32, which is N = 4 times the
      // samples. Doubling adds no rounding error.
      for (int m = 0; m < n; ++m) out.insert(out.end(), {2.0 * w[m], 0.0});
      break;
    }
  }
  return out;
}

// Every build of the engine the processor supports, every size from 2 to
// 8192, every plan kind, two random inputs each; the input stays as it was.
TEST(TransformPlan, EveryBuildIsBitIdenticalToTheReferenceSequence) {
  std::vector<CoreInstructionSet> builds = {CORE_GENERIC};
  // The AVX build is run only where it is the preferred one, because executing its instructions on
  // a processor without them would end the test program.
  if (PreferredCoreInstructionSet() == CORE_AVX) builds.push_back(CORE_AVX);
  RecordProperty("builds_compared", static_cast<int>(builds.size()));
  for (CoreInstructionSet isa : builds) {
    for (Kind kind : {Kind::COMPLEX_FORWARD, Kind::COMPLEX_BACKWARD, Kind::REAL_TO_COMPLEX,
                      Kind::COMPLEX_TO_REAL}) {
      for (int log2_size = 1; log2_size <= LARGEST_LOG2_SIZE; ++log2_size) {
        for (unsigned seed : {17u, 29u}) {
          const int n = 1 << log2_size;
          PlanUnderTest t(kind, n, seed + log2_size);
          const std::vector<double> input = t.Input();
          // Taken before execution, so for real-to-complex the entries above N/2 are the prefilled
          // NaNs, and the byte comparison also proves that the plan left them alone.
          const std::vector<double> expected = ReferenceSequence(t);
          ExecuteTransformPlanOn(t.plan, isa);
          const std::vector<double> actual = t.Output();
          // Stops the test on a length mismatch, since memcmp below would otherwise read past the
          // shorter vector.
          ASSERT_EQ(actual.size(), expected.size());
          EXPECT_EQ(std::memcmp(actual.data(), expected.data(), sizeof(double) * actual.size()), 0)
              << KindName(kind) << " N=" << n << " build=" << isa << " seed=" << seed;
          EXPECT_EQ(t.Input(), input) << KindName(kind) << " N=" << n << " build=" << isa;
        }
      }
    }
  }
}

// The in-place real plans skip the work array and the fused copies; they must
// still give the reference sequence's bits, on every build and size: on the
// array they were made for, rebound to another one (as one plan serves
// several arrays in turn), and rebound with a borrowed work array, which
// runs the fused passes on input and output in one array. Entries past
// N + 2 stay as they were.
TEST(TransformPlan, InPlaceRealPlansGiveTheReferenceBits) {
  enum class Use { MADE_ON, REBOUND, REBOUND_WITH_WORK };
  std::vector<CoreInstructionSet> builds = {CORE_GENERIC};
  if (PreferredCoreInstructionSet() == CORE_AVX) builds.push_back(CORE_AVX);
  for (CoreInstructionSet isa : builds) {
    for (Kind kind : {Kind::REAL_TO_COMPLEX, Kind::COMPLEX_TO_REAL}) {
      for (int log2_size = 1; log2_size <= LARGEST_LOG2_SIZE; ++log2_size) {
        for (Use use : {Use::MADE_ON, Use::REBOUND, Use::REBOUND_WITH_WORK}) {
          const int n = 1 << log2_size;
          // Supplies only the input and the tables for the reference; its own plan is never
          // executed here.
          PlanUnderTest t(kind, n, 41 + log2_size);
          const std::vector<double> expected = ReferenceSequence(t);
          // The input in the first n (forward) or n + 2 (backward) doubles, a
          // guard after the N + 2 the plan may touch.
          const double guard = -7.25;
          // N/2 + 1 bins take n + 2 doubles, which leaves two guard values at the end. For N = 8
          // the array has 12 doubles and the guards are at 10 and 11.
          std::vector<double> made_on(n + 4, guard), other(n + 4, guard), work(n, guard);
          // In the rebound cases made_on receives no input, so a plan that still used its first
          // array could not give the expected bits.
          std::vector<double>& data = use == Use::MADE_ON ? made_on : other;
          const std::vector<double> input = t.Input();
          if (kind == Kind::REAL_TO_COMPLEX) {
            std::copy(input.begin(), input.end(), data.begin());
          } else {
            std::copy(input.begin(), input.begin() + n + 2, data.begin());
          }
          const bool forward = kind == Kind::REAL_TO_COMPLEX;
          const int32_t direction = forward ? TRANSFORM_FORWARD : TRANSFORM_BACKWARD;
          TransformPlan plan =
              MakeInPlaceRealPlan(n, direction, reinterpret_cast<Complex*>(made_on.data()));
          EXPECT_EQ(plan.work, nullptr);
          Complex* as_complex = reinterpret_cast<Complex*>(data.data());
          // Input and output are the same memory seen as two types. Of the four pointers, the two
          // that don't apply to the direction are null.
          double* real_input = forward ? data.data() : nullptr;
          Complex* complex_input = forward ? nullptr : as_complex;
          Complex* complex_output = forward ? as_complex : nullptr;
          double* real_output = forward ? nullptr : data.data();
          // A plain copy that refers to the same tables as plan. Only plan is destroyed at the end
          // of the loop body, so the tables are released once, and the borrowed work array stays
          // with its vector.
          TransformPlan run = plan;
          if (use == Use::REBOUND) {
            run = RebindRealPlan(plan, direction, real_input, complex_input, complex_output,
                                 real_output);
          } else if (use == Use::REBOUND_WITH_WORK) {
            run = RebindRealPlanWithWork(plan, direction, real_input, complex_input,
                                         complex_output, real_output, work.data());
          }
          ExecuteTransformPlanOn(run, isa);
          const std::string where = std::string(KindName(kind)) + " N=" + std::to_string(n) +
                                    " build=" + std::to_string(isa) +
                                    " use=" + std::to_string(static_cast<int>(use));
          if (forward) {
            EXPECT_EQ(std::memcmp(data.data(), expected.data(), sizeof(double) * (n + 2)), 0)
                << where;
          } else {
            std::vector<double> samples(n);
            // The reference is interleaved with zero imaginary parts, so sample m is at 2m. Only N
            // samples are compared; the two doubles after them held bin N/2 on input.
            for (int m = 0; m < n; ++m) samples[m] = expected[2 * m];
            EXPECT_EQ(std::memcmp(data.data(), samples.data(), sizeof(double) * n), 0) << where;
          }
          EXPECT_EQ(data[n + 2], guard) << where;
          EXPECT_EQ(data[n + 3], guard) << where;
          DestroyTransformPlan(&plan);
        }
      }
    }
  }
}

// Nothing is normalised: a forward and a backward transform multiply by N.
TEST(TransformPlan, ForwardThenBackwardReturnsNTimesTheInput) {
  for (int log2_size = 1; log2_size <= LARGEST_LOG2_SIZE; ++log2_size) {
    const int n = 1 << log2_size;
    const std::vector<double> values = RandomValues(2 * n, 11);

    std::vector<Complex> x(n), spectrum(n), back(n);
    std::memcpy(x.data(), values.data(), sizeof(Complex) * n);
    TransformPlan forward = MakeComplexTransformPlan(n, x.data(), spectrum.data());
    // Making a plan only records the address of spectrum, so this can be done before the data
    // exists, but the forward plan must be executed first.
    TransformPlan backward = MakeComplexTransformPlan(n, spectrum.data(), back.data());
    backward.direction = TRANSFORM_BACKWARD;
    ExecuteTransformPlan(forward);
    ExecuteTransformPlan(backward);
    double complex_error = 0.0;
    for (int j = 0; j < n; ++j) {
      complex_error =
          std::max(complex_error, std::hypot(back[j].re - n * x[j].re, back[j].im - n * x[j].im));
    }
    // The error is absolute while the values have grown by N, so the bound grows too: for N = 8192
    // it is about 8.2e-10.
    EXPECT_LE(complex_error, MAX_RELATIVE_ERROR * n) << "complex N=" << n;
    DestroyTransformPlan(&forward);
    DestroyTransformPlan(&backward);

    std::vector<double> signal(values.begin(), values.begin() + n), restored(n);
    std::vector<Complex> half(n);
    TransformPlan to_spectrum = MakeRealToComplexPlan(n, signal.data(), half.data());
    TransformPlan to_signal = MakeComplexToRealPlan(n, half.data(), restored.data());
    ExecuteTransformPlan(to_spectrum);
    // Works directly on the output of the forward plan: the backward one reads only bins 0..N/2,
    // exactly those that were written.
    ExecuteTransformPlan(to_signal);
    double real_error = 0.0;
    for (int j = 0; j < n; ++j) {
      real_error = std::max(real_error, std::abs(restored[j] - n * signal[j]));
    }
    EXPECT_LE(real_error, MAX_RELATIVE_ERROR * n) << "real N=" << n;
    DestroyTransformPlan(&to_spectrum);
    DestroyTransformPlan(&to_signal);
  }
}

// Small integers are exact in double and these sizes need only additions and subtractions, so
// equality is the right check. For N = 2 the bins are 3 + 5 = 8 and 3 - 5 = -2.
TEST(RealToComplex, SmallestSizesAreExact) {
  std::vector<double> x2 = {3.0, 5.0};
  std::vector<Complex> c2(2);
  TransformPlan p2 = MakeRealToComplexPlan(2, x2.data(), c2.data());
  ExecuteTransformPlan(p2);
  EXPECT_EQ(c2[0].re, 8.0);
  EXPECT_EQ(c2[0].im, 0.0);
  EXPECT_EQ(c2[1].re, -2.0);
  EXPECT_EQ(c2[1].im, 0.0);
  DestroyTransformPlan(&p2);

  // With distinct powers of two each choice of signs gives a different sum, so a swapped sample or
  // a wrong sign cannot go unnoticed.
  std::vector<double> x4 = {1.0, 2.0, 4.0, 8.0};
  std::vector<Complex> c4(4);
  TransformPlan p4 = MakeRealToComplexPlan(4, x4.data(), c4.data());
  ExecuteTransformPlan(p4);
  EXPECT_EQ(c4[0].re, 15.0);
  EXPECT_EQ(c4[0].im, 0.0);
  EXPECT_EQ(c4[1].re, 1.0 - 4.0);  // x0 - x2
  EXPECT_EQ(c4[1].im, 2.0 - 8.0);  // x1 - x3: the positive exponent
  EXPECT_EQ(c4[2].re, 1.0 - 2.0 + 4.0 - 8.0);
  EXPECT_EQ(c4[2].im, 0.0);
  DestroyTransformPlan(&p4);
}

// An impulse at sample 1 gives C[k] = exp(+2 pi i k / N): bin 1 has a positive
// imaginary part, and bins 0 and N/2 have imaginary parts of exactly 0.
TEST(RealToComplex, ImpulseAtSampleOneShowsThePositiveExponent) {
  for (int n : {2, 4, 8, 16, 32, 64, 256, 1024, 4096}) {
    std::vector<double> x(n, 0.0);
    x[1] = 1.0;
    std::vector<Complex> c(n);
    TransformPlan plan = MakeRealToComplexPlan(n, x.data(), c.data());
    ExecuteTransformPlan(plan);
    for (int k = 0; k <= n / 2; ++k) {
      EXPECT_NEAR(c[k].re, std::cos(2.0 * PI * k / n), 1e-15) << "N=" << n << " k=" << k;
      // The reference itself is not exact: std::sin(PI) is about 1.2e-16 rather than 0. The
      // tolerance covers that at bin N/2, while the exact zero is checked separately below.
      EXPECT_NEAR(c[k].im, std::sin(2.0 * PI * k / n), 1e-15) << "N=" << n << " k=" << k;
    }
    // For N = 2, bin 1 is bin N/2 and has no imaginary part, so it says nothing about the sign of
    // the exponent.
    if (n >= 4) {
      EXPECT_GT(c[1].im, 0.99 * std::sin(2.0 * PI / n)) << "N=" << n;
    }
    EXPECT_EQ(c[0].im, 0.0);
    EXPECT_EQ(c[n / 2].im, 0.0);
    DestroyTransformPlan(&plan);
  }
}

TEST(RealToComplex, LeavesOutputAboveHalfUntouched) {
  for (int n : {2, 4, 8, 64, 512, 2048}) {
    std::vector<double> x = RandomValues(n, 3);
    // Ordinary numbers instead of NaN, because EXPECT_EQ on a NaN always fails.
    const Complex sentinel{-123.25, 456.5};
    std::vector<Complex> c(n, sentinel);
    TransformPlan plan = MakeRealToComplexPlan(n, x.data(), c.data());
    ExecuteTransformPlan(plan);
    // For N = 2 this loop is empty: bins 0 and 1 are both written.
    for (int k = n / 2 + 1; k < n; ++k) {
      EXPECT_EQ(c[k].re, sentinel.re) << "N=" << n << " k=" << k;
      EXPECT_EQ(c[k].im, sentinel.im) << "N=" << n << " k=" << k;
    }
    DestroyTransformPlan(&plan);
  }
}

// The imaginary parts of bins 0 and N/2 and every entry above N/2 are not
// read: NaN there would reach every output sample.
TEST(ComplexToReal, IgnoresImaginaryPartsOfBinsZeroAndHalfAndEntriesAbove) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (int n : {2, 4, 8, 16, 64, 512, 4096}) {
    const std::vector<double> values = RandomValues(2 * n, 5);
    std::vector<Complex> clean(n);
    std::memcpy(clean.data(), values.data(), sizeof(Complex) * n);
    clean[0].im = 0.0;
    clean[n / 2].im = 0.0;
    std::vector<Complex> dirty = clean;
    dirty[0].im = nan;
    // A huge finite value instead of NaN: had it entered the sums, it would have swamped samples
    // of ordinary size.
    dirty[n / 2].im = 1e300;
    for (int k = n / 2 + 1; k < n; ++k) dirty[k] = Complex{nan, nan};

    std::vector<double> from_clean(n), from_dirty(n);
    TransformPlan clean_plan = MakeComplexToRealPlan(n, clean.data(), from_clean.data());
    TransformPlan dirty_plan = MakeComplexToRealPlan(n, dirty.data(), from_dirty.data());
    ExecuteTransformPlan(clean_plan);
    ExecuteTransformPlan(dirty_plan);
    EXPECT_EQ(std::memcmp(from_clean.data(), from_dirty.data(), sizeof(double) * n), 0)
        << "N=" << n;
    DestroyTransformPlan(&clean_plan);
    DestroyTransformPlan(&dirty_plan);
  }
}

// The record each maker fills, and destruction clearing the owned arrays only.
TEST(TransformPlan, MakersFillTheRecordForTheirKind) {
  const int n = 64;
  std::vector<Complex> c_in(n), c_out(n);
  std::vector<double> r_in(n), r_out(n);
  struct Case {
    const char* name;
    TransformPlan plan;
    int32_t direction;
    bool complex_in, real_in, complex_out, real_out;
    int32_t twiddle_count, cosine_count;
  };
  // The makers run while this array is initialised, so all three plans exist before the loop
  // destroys them one by one. With n = 64 the complex plan has 32 twiddles and 1 cosine entry, and
  // the real plans have 16 of each.
  Case cases[] = {
      {"complex", MakeComplexTransformPlan(n, c_in.data(), c_out.data()), TRANSFORM_FORWARD, true,
       false, true, false, n / 2, 1},
      {"real to complex", MakeRealToComplexPlan(n, r_in.data(), c_out.data()), TRANSFORM_FORWARD,
       false, true, true, false, n / 4, n / 4},
      {"complex to real", MakeComplexToRealPlan(n, c_in.data(), r_out.data()), TRANSFORM_BACKWARD,
       true, false, false, true, n / 4, n / 4},
  };
  // Iterates by reference so that destruction clears the plan stored in the case. The checks
  // through p read its tables and must come before it.
  for (Case& c : cases) {
    const TransformPlan& p = c.plan;
    EXPECT_EQ(p.size, n) << c.name;
    EXPECT_EQ(p.direction, c.direction) << c.name;
    EXPECT_EQ(p.planning_mode, TRANSFORM_PLANNING_MODE) << c.name;
    EXPECT_EQ(p.complex_input, c.complex_in ? c_in.data() : nullptr) << c.name;
    EXPECT_EQ(p.real_input, c.real_in ? r_in.data() : nullptr) << c.name;
    EXPECT_EQ(p.complex_output, c.complex_out ? c_out.data() : nullptr) << c.name;
    EXPECT_EQ(p.real_output, c.real_out ? r_out.data() : nullptr) << c.name;
    EXPECT_EQ(p.index_table[0], c.twiddle_count) << c.name;
    EXPECT_EQ(p.index_table[1], c.cosine_count) << c.name;
    DestroyTransformPlan(&c.plan);
    EXPECT_EQ(c.plan.work, nullptr);
    EXPECT_EQ(c.plan.index_table, nullptr);
    EXPECT_EQ(c.plan.twiddle_table, nullptr);
    // The input array belongs to the caller, so destruction keeps this pointer and clears only
    // what the plan allocated.
    EXPECT_EQ(c.plan.complex_input, c.complex_in ? c_in.data() : nullptr) << c.name;
  }
}

#ifndef NDEBUG
// Sizes below 2 or not powers of two are refused loudly in debug builds.
TEST(TransformPlanDeathTest, MakersRejectInvalidSizes) {
  std::vector<Complex> c(16);
  std::vector<double> r(16);
  // The first three are below 2, and the others are not powers of two. Each call runs in a child
  // process, so its abort does not end the loop.
  for (int size : {-8, 0, 1, 3, 6, 12}) {
    EXPECT_DEATH(MakeComplexTransformPlan(size, c.data(), c.data()), "") << size;
    EXPECT_DEATH(MakeRealToComplexPlan(size, r.data(), c.data()), "") << size;
    EXPECT_DEATH(MakeComplexToRealPlan(size, c.data(), r.data()), "") << size;
  }
}
#endif

}  // namespace
