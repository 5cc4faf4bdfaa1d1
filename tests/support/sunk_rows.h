// Collects the blocks AnalyzeToSink hands on, so a test can compare their
// concatenation with the matrices of one whole analysis.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "trivox/trivox.h"

namespace test_support {

struct SunkRows {
  std::vector<double> spectrogram, aperiodicity, excitation;
  std::vector<int32_t> halves;
  int64_t next_frame = 0;  // the first frame the next block must start at
  int blocks = 0;

  // Appends one block's rows (both sources present), checking it follows the last.
  void Add(const trivox::FrameRows& rows, int64_t bins, int64_t excitation_columns) {
    EXPECT_EQ(rows.first_frame, next_frame);
    next_frame += rows.frame_count;
    ++blocks;
    spectrogram.insert(spectrogram.end(), rows.spectrogram,
                       rows.spectrogram + rows.frame_count * bins);
    aperiodicity.insert(aperiodicity.end(), rows.aperiodicity,
                        rows.aperiodicity + rows.frame_count * bins);
    excitation.insert(excitation.end(), rows.excitation,
                      rows.excitation + rows.frame_count * excitation_columns);
    halves.insert(halves.end(), rows.excitation_half, rows.excitation_half + rows.frame_count);
  }
};

}  // namespace test_support
