#include "fft/fft_core.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "fft/complex_ops.h"
#include "fft/fft_core_impl.h"
#include "fft/transform_plan.h"
#include "support/fft_reference.h"

namespace {

using fft_reference::DirectDft;
using fft_reference::LongComplex;
using fft_reference::MaxRelativeError;
using fft_reference::RandomValues;

constexpr double MAX_RELATIVE_ERROR = 1e-13;

// The tables of a complex plan of n/2 points: what the core runs on for n doubles.
struct CoreTables {
  std::vector<Complex> in, out;
  TransformPlan plan;
  explicit CoreTables(int n) : in(n / 2), out(n / 2) {
    plan = MakeComplexTransformPlan(n / 2, in.data(), out.data());
  }
  ~CoreTables() { DestroyTransformPlan(&plan); }
  CoreTables(const CoreTables&) = delete;
  CoreTables& operator=(const CoreTables&) = delete;
  void Forward(double* data, int n) const {
    ForwardCore(n, data, plan.index_table, plan.index_table[0], plan.twiddle_table);
  }
  void Backward(double* data, int n) const {
    BackwardCore(n, data, plan.index_table, plan.index_table[0], plan.twiddle_table);
  }
};

std::vector<LongComplex> ToLong(const std::vector<double>& data) {
  std::vector<LongComplex> x(data.size() / 2);
  for (size_t j = 0; j < x.size(); ++j) x[j] = {data[2 * j], data[2 * j + 1]};
  return x;
}

// Every path of the core: 2- and 4-point butterflies, the 8- and 16-point
// reorders, the quarter kernel pass with 8- and 16-point kernels, leaf blocks
// of both sizes, and the depth-first traversal with one and two levels above
// the leaves.
class CoreAgainstDirectDft : public ::testing::TestWithParam<int> {};

TEST_P(CoreAgainstDirectDft, ForwardAndBackwardMatchNaturalOrder) {
  const int n = GetParam();
  CoreTables tables(n);
  const std::vector<double> input = RandomValues(n, 40 + n);

  std::vector<double> forward = input;
  tables.Forward(forward.data(), n);
  const double forward_error =
      MaxRelativeError(forward.data(), DirectDft(ToLong(input), +1, n / 2), n / 2);
  EXPECT_LE(forward_error, MAX_RELATIVE_ERROR) << "n=" << n;

  std::vector<double> backward = input;
  tables.Backward(backward.data(), n);
  const double backward_error =
      MaxRelativeError(backward.data(), DirectDft(ToLong(input), -1, n / 2), n / 2);
  EXPECT_LE(backward_error, MAX_RELATIVE_ERROR) << "n=" << n;
}

TEST_P(CoreAgainstDirectDft, BackwardOfForwardIsHalfNTimesTheInput) {
  const int n = GetParam();
  CoreTables tables(n);
  const std::vector<double> input = RandomValues(n, 90 + n);
  std::vector<double> data = input;
  tables.Forward(data.data(), n);
  tables.Backward(data.data(), n);
  for (int i = 0; i < n; ++i) {
    EXPECT_NEAR(data[i], n / 2 * input[i], MAX_RELATIVE_ERROR * n) << "n=" << n << " i=" << i;
  }
}

INSTANTIATE_TEST_SUITE_P(AllPaths, CoreAgainstDirectDft,
                         ::testing::Values(4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 4096,
                                           8192));

TEST(Core, TwoPointsAreTheSameInBothDirections) {
  CoreTables tables(4);
  double forward[4] = {1.5, -2.0, 0.25, 4.0};
  double backward[4] = {1.5, -2.0, 0.25, 4.0};
  tables.Forward(forward, 4);
  tables.Backward(backward, 4);
  const double expected[4] = {1.75, 2.0, 1.25, -6.0};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(forward[i], expected[i]) << i;
    EXPECT_EQ(backward[i], expected[i]) << i;
  }
}

TEST(Core, FourPointsShowTheSignOfTheExponent) {
  CoreTables tables(8);
  double forward[8] = {0, 0, 1, 0, 0, 0, 0, 0};
  double backward[8] = {0, 0, 1, 0, 0, 0, 0, 0};
  tables.Forward(forward, 8);
  tables.Backward(backward, 8);
  const double expected_forward[8] = {1, 0, 0, 1, -1, 0, 0, -1};   // 1, i, -1, -i
  const double expected_backward[8] = {1, 0, 0, -1, -1, 0, 0, 1};  // 1, -i, -1, i
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(forward[i], expected_forward[i]) << i;
    EXPECT_EQ(backward[i], expected_backward[i]) << i;
  }
}

// The library runs the core with vector primitives (and AVX split steps where
// the processor has them). Each must give the same bits as the plain scalar
// statement of the same arithmetic, in both directions and on every path.
TEST(Core, VectorPathsAreBitIdenticalToScalarArithmetic) {
  using Scalar = fft_core_detail::GenericSteps<fft_ops::ScalarComplexOps>;
  using Vector = fft_core_detail::GenericSteps<fft_ops::FastComplexOps>;
  for (int n = 4; n <= 16384; n *= 2) {
    CoreTables tables(n);
    const int32_t* index = tables.plan.index_table;
    const int count = index[0];
    const double* table = tables.plan.twiddle_table;
    const std::vector<double> input = RandomValues(n, 60 + n);
    for (bool backward : {false, true}) {
      std::vector<double> scalar = input, vector = input, library = input;
      if (backward) {
        fft_core_detail::BackwardCoreWith<Scalar>(n, scalar.data(), index, count, table);
        fft_core_detail::BackwardCoreWith<Vector>(n, vector.data(), index, count, table);
        tables.Backward(library.data(), n);
      } else {
        fft_core_detail::ForwardCoreWith<Scalar>(n, scalar.data(), index, count, table);
        fft_core_detail::ForwardCoreWith<Vector>(n, vector.data(), index, count, table);
        tables.Forward(library.data(), n);
      }
      EXPECT_EQ(std::memcmp(scalar.data(), vector.data(), sizeof(double) * n), 0)
          << "n=" << n << (backward ? " backward" : " forward");
      EXPECT_EQ(std::memcmp(scalar.data(), library.data(), sizeof(double) * n), 0)
          << "n=" << n << (backward ? " backward" : " forward");
    }
  }
}

// A random input, and a sparse one of mostly signed zeros, as zero-padded
// frames are.
std::vector<std::vector<double>> CoreInputs(int n) {
  std::vector<double> sparse(n);
  const std::vector<double> values = RandomValues(n, 80 + n);
  for (int i = 0; i < n; ++i) sparse[i] = i % 7 == 0 ? values[i] : (i % 2 == 0 ? 0.0 : -0.0);
  return {RandomValues(n, 70 + n), sparse};
}

// The cores that run every split step first and store the kernels' points
// straight into natural order must give the bits of the in-place scalar core
// (then scaled, backward), on every build, every size they serve, every
// placement of the input (apart, in the work array and in the output), and
// with their loop factors built in the loops or loaded spread.
TEST(Core, KernelsIntoNaturalOrderGiveTheScalarCoresBits) {
  using Scalar = fft_core_detail::GenericSteps<fft_ops::ScalarComplexOps>;
  using ScalarFinish = fft_core_detail::GenericFinish<fft_ops::ScalarComplexOps>;
  enum class Source { APART, IN_WORK, IN_OUTPUT };
  std::vector<CoreInstructionSet> builds = {CORE_GENERIC};
  if (PreferredCoreInstructionSet() == CORE_AVX) builds.push_back(CORE_AVX);
  for (int n = 64; n <= 16384; n *= 2) {
    CoreTables tables(n);
    const int32_t* index = tables.plan.index_table;
    const int count = index[0];
    const double* table = tables.plan.twiddle_table;
    std::vector<double> spread(SpreadFactorDoubles(n));
    BuildSpreadFactors(n, count, table, spread.data());
    std::vector<const double*> factor_sources = {nullptr};
    if (!spread.empty()) factor_sources.push_back(spread.data());
    for (const std::vector<double>& input : CoreInputs(n)) {
      for (double scale : {0.0, 1.0, 2.0}) {  // 0.0: forward
        const bool backward = scale != 0.0;
        std::vector<double> expected = input;
        if (backward) {
          fft_core_detail::BackwardCoreWith<Scalar>(n, expected.data(), index, count, table);
          if (scale != 1.0) {
            for (double& v : expected) v *= scale;
          }
        } else {
          fft_core_detail::ForwardCoreWith<Scalar>(n, expected.data(), index, count, table);
        }
        // The template itself on the scalar primitives.
        std::vector<double> work(n), out(n);
        if (!backward) {
          fft_core_detail::CoreIntoWith<Scalar, ScalarFinish, false, false>(
              n, input.data(), work.data(), out.data(), count, table, 1.0);
        } else if (scale == 1.0) {
          fft_core_detail::CoreIntoWith<Scalar, ScalarFinish, true, false>(
              n, input.data(), work.data(), out.data(), count, table, 1.0);
        } else {
          fft_core_detail::CoreIntoWith<Scalar, ScalarFinish, true, true>(
              n, input.data(), work.data(), out.data(), count, table, scale);
        }
        EXPECT_EQ(std::memcmp(out.data(), expected.data(), sizeof(double) * n), 0)
            << "scalar template n=" << n << " scale=" << scale;
        for (CoreInstructionSet isa : builds) {
          for (const double* factors : factor_sources) {
            for (Source source : {Source::APART, Source::IN_WORK, Source::IN_OUTPUT}) {
              std::vector<double> apart = input, in_work = input, in_output = input;
              const double* src = source == Source::APART     ? apart.data()
                                  : source == Source::IN_WORK ? in_work.data()
                                                              : in_output.data();
              if (backward) {
                BackwardCoreInto(isa, n, src, in_work.data(), in_output.data(), count, table,
                                 factors, scale);
              } else {
                ForwardCoreInto(isa, n, src, in_work.data(), in_output.data(), count, table,
                                factors);
              }
              EXPECT_EQ(std::memcmp(in_output.data(), expected.data(), sizeof(double) * n), 0)
                  << "n=" << n << " scale=" << scale << " build=" << isa
                  << " spread=" << (factors != nullptr) << " source=" << static_cast<int>(source);
              if (source == Source::APART) {
                EXPECT_EQ(std::memcmp(apart.data(), input.data(), sizeof(double) * n), 0)
                    << "n=" << n << " build=" << isa;
              }
            }
          }
        }
      }
    }
  }
}

int ReverseBits(int value, int bits) {
  int reversed = 0;
  for (int b = 0; b < bits; ++b) reversed |= ((value >> b) & 1) << (bits - 1 - b);
  return reversed;
}

// Point p carries (p, p + 0.5) so that every destination shows its source.
// The sizes cover both swap layouts (3 and 4 middle bits) and several seed levels.
TEST(BitReverse, MovesEveryPointToItsReversedIndex) {
  for (int n : {64, 128, 256, 512, 1024, 2048, 4096, 8192, 16384}) {
    CoreTables tables(n);
    const int points = n / 2;
    const int bits = static_cast<int>(std::log2(points));
    std::vector<double> plain(n), conjugated(n);
    for (int p = 0; p < points; ++p) {
      plain[2 * p] = conjugated[2 * p] = p;
      plain[2 * p + 1] = conjugated[2 * p + 1] = p + 0.5;
    }
    BitReverse(n, tables.plan.index_table, plain.data());
    BitReverseConjugate(n, tables.plan.index_table, conjugated.data());
    for (int p = 0; p < points; ++p) {
      const int q = ReverseBits(p, bits);
      ASSERT_EQ(plain[2 * q], p) << "n=" << n << " p=" << p;
      ASSERT_EQ(plain[2 * q + 1], p + 0.5) << "n=" << n << " p=" << p;
      // Negated for every point, including those that stay in place (0, the last).
      ASSERT_EQ(conjugated[2 * q], p) << "n=" << n << " p=" << p;
      ASSERT_EQ(conjugated[2 * q + 1], -(p + 0.5)) << "n=" << n << " p=" << p;
    }
  }
}

}  // namespace
