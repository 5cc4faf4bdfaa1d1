#include "fft/large_transform.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "common/parallel.h"
#include "fft/fft_core.h"
#include "fft/fft_tables.h"
#include "fft/transform_execution.h"
#include "fft/transform_plan.h"
#include "support/fft_reference.h"

namespace {

using fft_reference::RandomValues;

// The real plan layouts a caller can hand over.
enum class Layout {
  FORWARD_OUT_OF_PLACE,   // real input, separate half spectrum, plan's own work array
  FORWARD_IN_PLACE,       // one array, no work array
  FORWARD_THROUGH_WORK,   // one array, a work array of the caller's
  BACKWARD_OUT_OF_PLACE,  // half spectrum in, separate real output
  BACKWARD_IN_PLACE,
  BACKWARD_THROUGH_WORK,
};

struct LayoutCase {
  const char* name;
  Layout layout;
};

const LayoutCase LAYOUTS[] = {
    {"ForwardOutOfPlace", Layout::FORWARD_OUT_OF_PLACE},
    {"ForwardInPlace", Layout::FORWARD_IN_PLACE},
    {"ForwardThroughWork", Layout::FORWARD_THROUGH_WORK},
    {"BackwardOutOfPlace", Layout::BACKWARD_OUT_OF_PLACE},
    {"BackwardInPlace", Layout::BACKWARD_IN_PLACE},
    {"BackwardThroughWork", Layout::BACKWARD_THROUGH_WORK},
};

// One plan of `layout` on arrays of its own. Run() refills the input from
// `input` (n + 2 doubles), fills everything else with NaN, executes through
// `execute` and returns the n + 2 doubles of the array the output lands in.
class RealPlanRun {
 public:
  RealPlanRun(Layout layout, int n, const std::vector<double>& input)
      : input_(input), data_(n + 2), out_(n + 2), work_(n) {
    Complex* data = reinterpret_cast<Complex*>(data_.data());
    Complex* out = reinterpret_cast<Complex*>(out_.data());
    switch (layout) {
      case Layout::FORWARD_OUT_OF_PLACE:
        plan_ = MakeRealToComplexPlan(n, data_.data(), out);
        result_ = &out_;
        break;
      case Layout::FORWARD_IN_PLACE:
        plan_ = MakeInPlaceRealPlan(n, TRANSFORM_FORWARD, data);
        result_ = &data_;
        break;
      case Layout::FORWARD_THROUGH_WORK:
        tables_ = MakeInPlaceRealPlan(n, TRANSFORM_FORWARD, data);
        plan_ = RebindRealPlanWithWork(tables_, TRANSFORM_FORWARD, data_.data(), nullptr, data,
                                       nullptr, work_.data());
        result_ = &data_;
        break;
      case Layout::BACKWARD_OUT_OF_PLACE:
        plan_ = MakeComplexToRealPlan(n, data, out_.data());
        result_ = &out_;
        break;
      case Layout::BACKWARD_IN_PLACE:
        plan_ = MakeInPlaceRealPlan(n, TRANSFORM_BACKWARD, data);
        result_ = &data_;
        break;
      case Layout::BACKWARD_THROUGH_WORK:
        tables_ = MakeInPlaceRealPlan(n, TRANSFORM_BACKWARD, data);
        plan_ = RebindRealPlanWithWork(tables_, TRANSFORM_BACKWARD, nullptr, data, nullptr,
                                       data_.data(), work_.data());
        result_ = &data_;
        break;
    }
  }
  RealPlanRun(const RealPlanRun&) = delete;
  RealPlanRun& operator=(const RealPlanRun&) = delete;
  ~RealPlanRun() {
    // A rebound plan owns nothing; its source holds the tables.
    DestroyTransformPlan(tables_.index_table != nullptr ? &tables_ : &plan_);
  }

  template <class Execute>
  std::vector<double> Run(const Execute& execute) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::fill(out_.begin(), out_.end(), nan);
    std::fill(work_.begin(), work_.end(), nan);
    std::copy(input_.begin(), input_.end(), data_.begin());
    execute(plan_);
    return *result_;
  }

 private:
  std::vector<double> input_;
  std::vector<double> data_, out_, work_;
  TransformPlan plan_{}, tables_{};
  std::vector<double>* result_ = nullptr;
};

std::vector<CoreInstructionSet> InstructionSets() {
  std::vector<CoreInstructionSet> sets = {CORE_GENERIC};
  if (PreferredCoreInstructionSet() == CORE_AVX) sets.push_back(CORE_AVX);
  return sets;
}

bool SameBits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// Ranges run one after another on the calling thread, last first: a pass
// that leans on the order of its ranges gives other values.
void RunBackwards(int64_t count, int64_t grain,
                  const std::function<void(int64_t begin, int64_t end)>& body) {
  const int64_t last = (count - 1) / grain * grain;
  for (int64_t begin = last; begin >= 0; begin -= grain)
    body(begin, std::min(count, begin + grain));
}

TransformRangeRunner OnThreads(int threads) {
  return [threads](int64_t count, int64_t grain,
                   const std::function<void(int64_t begin, int64_t end)>& body) {
    ParallelFor(count, threads, grain, [&](int64_t begin, int64_t end, int) { body(begin, end); });
  };
}

// Every layout, at sizes around and above the threshold (both seed layouts of
// the bit reversal: n / 4 an even and an odd power of two), on every build of
// the core and with ranges run backwards or on 2, 3, 8 and 16 threads, gives
// the bits of the plain execution.
TEST(ExecuteTransformPlanOnRanges, SameBitsAsThePlainExecution) {
  const int sizes[] = {LARGE_TRANSFORM_MIN_SIZE / 2, LARGE_TRANSFORM_MIN_SIZE,
                       2 * LARGE_TRANSFORM_MIN_SIZE, 1 << 20};
  struct Runner {
    std::string name;
    TransformRangeRunner run;
  };
  std::vector<Runner> runners = {{"backwards", RunBackwards}};
  for (int threads : {2, 3, 8, 16})
    runners.push_back({std::to_string(threads) + " threads", OnThreads(threads)});
  unsigned seed = 1;
  for (const LayoutCase& layout : LAYOUTS) {
    for (int n : sizes) {
      RealPlanRun plan(layout.layout, n, RandomValues(n + 2, ++seed));
      for (CoreInstructionSet isa : InstructionSets()) {
        const std::vector<double> expected =
            plan.Run([&](const TransformPlan& p) { ExecuteTransformPlanOn(p, isa); });
        for (const Runner& runner : runners) {
          SCOPED_TRACE(std::string(layout.name) + " n=" + std::to_string(n) +
                       " isa=" + std::to_string(isa) + " " + runner.name);
          const std::vector<double> got = plan.Run(
              [&](const TransformPlan& p) { ExecuteTransformPlanOnRanges(p, isa, runner.run); });
          EXPECT_TRUE(SameBits(got, expected));
        }
      }
    }
  }
}

// The plan made in ranges has the plain plan's fields and tables, bit for
// bit, in both directions and with ranges run backwards or on 8 threads.
TEST(MakeInPlaceRealPlanOnRanges, SameTablesAsThePlainPlan) {
  const TransformRangeRunner runners[] = {RunBackwards, OnThreads(8)};
  for (int n : {LARGE_TRANSFORM_MIN_SIZE, 2 * LARGE_TRANSFORM_MIN_SIZE, 1 << 21}) {
    std::vector<Complex> data(n / 2 + 1);
    for (int32_t direction : {TRANSFORM_FORWARD, TRANSFORM_BACKWARD}) {
      TransformPlan plain = MakeInPlaceRealPlan(n, direction, data.data());
      for (const TransformRangeRunner& run : runners) {
        SCOPED_TRACE(testing::Message() << "n=" << n << " direction " << direction);
        TransformPlan made = MakeInPlaceRealPlanOnRanges(n, direction, data.data(), run);
        EXPECT_EQ(made.size, plain.size);
        EXPECT_EQ(made.direction, plain.direction);
        EXPECT_EQ(made.planning_mode, plain.planning_mode);
        EXPECT_EQ(made.complex_input, plain.complex_input);
        EXPECT_EQ(made.real_input, plain.real_input);
        EXPECT_EQ(made.complex_output, plain.complex_output);
        EXPECT_EQ(made.real_output, plain.real_output);
        EXPECT_EQ(made.work, nullptr);
        const int index_entries = IndexTableLength(n / 4);
        EXPECT_EQ(std::memcmp(made.index_table, plain.index_table, index_entries * sizeof(int32_t)),
                  0);
        EXPECT_EQ(std::memcmp(made.twiddle_table, plain.twiddle_table, (n / 2) * sizeof(double)),
                  0);
        DestroyTransformPlan(&made);
      }
      DestroyTransformPlan(&plain);
    }
  }
}

}  // namespace
