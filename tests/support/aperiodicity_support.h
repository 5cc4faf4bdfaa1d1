// Row matrices, frame grids and contours for the aperiodicity tests and benchmark.
#pragma once

#include <vector>

namespace aperiodicity_support {

constexpr double FRAME_PERIOD_S = 0.005;

// frame_count rows of `columns` doubles with a row-pointer view for the stages.
struct Rows {
  Rows(int rows, int columns, double fill = 0.0)
      : data(rows, std::vector<double>(columns, fill)), pointers(rows) {
    for (int i = 0; i < rows; ++i) pointers[i] = data[i].data();
  }
  double** get() { return pointers.data(); }
  const double* const* view() const { return pointers.data(); }
  std::vector<std::vector<double>> data;
  std::vector<double*> pointers;
};

// The driver's frame count for x_length samples at fs: trunc(seconds / 0.005) + 1.
inline int FrameCount(int x_length, int fs) {
  return static_cast<int>((static_cast<double>(x_length) / fs) / FRAME_PERIOD_S) + 1;
}

// Frame k at k * 5 ms.
inline std::vector<double> FrameTimes(int frame_count) {
  std::vector<double> t(frame_count);
  for (int k = 0; k < frame_count; ++k) t[k] = k * 5.0 / 1000.0;
  return t;
}

}  // namespace aperiodicity_support
