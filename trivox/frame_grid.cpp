/*
 * Converts between sample counts, frame counts and seconds in doubles; both counts truncate, then
 * add 1 for the item at time zero.
 */
#include <cmath>
#include <limits>

#include "trivox/features.h"

namespace trivox {
namespace {

constexpr double MS_PER_SECOND = 1000.0;
// Counts beyond it are not representable in the int64_t a caller receives.
constexpr double LARGEST_COUNT = 9.2e18;

int64_t TruncatedCount(double value) {
  // The max() - 1 leaves room for the callers' + 1, which would otherwise overflow.
  return value < LARGEST_COUNT ? static_cast<int64_t>(value)
                               : std::numeric_limits<int64_t>::max() - 1;
}

}  // namespace

int64_t FrameGrid::FrameCount(int64_t input_length, int fs) {
  const double duration = static_cast<double>(input_length) / fs;  // seconds
  return TruncatedCount(duration / (kPeriodMs / MS_PER_SECOND)) + 1;
}

int64_t FrameGrid::OutputLength(int64_t frame_count, int fs) {
  // 16000 samples at 16000 Hz give 201 frames, which give back 16001 samples.
  return TruncatedCount(static_cast<double>(frame_count - 1) * kPeriodMs / MS_PER_SECOND * fs) + 1;
}

double FrameGrid::FrameTime(int64_t k) { return k * kPeriodMs / MS_PER_SECOND; }

}  // namespace trivox
