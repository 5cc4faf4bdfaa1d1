// Bit-for-bit comparisons of features for the feature file tests.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "trivox/features.h"

namespace trivox_test {

// Compares features by their stored bits, so that a round trip which changes the last bit of a
// double is caught. The two SameBits overloads check sizes first and then use memcmp, which tells
// 0.0 from -0.0 and accepts a NaN with the same bits; empty data skips memcmp, as its pointer may
// be null. ExpectSameFeatures builds on them.
inline bool SameBits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// Rows and columns are compared separately, because a 2 by 6 and a 3 by 4 matrix hold equally many
// values.
inline bool SameBits(const trivox::Matrix& a, const trivox::Matrix& b) {
  return a.rows() == b.rows() && a.columns() == b.columns() &&
         (a.size() == 0 ||
          std::memcmp(a.data(), b.data(), static_cast<size_t>(a.size()) * sizeof(double)) == 0);
}

// Every field a feature file keeps, compared exactly.
inline void ExpectSameFeatures(const trivox::Features& a, const trivox::Features& b) {
  // These checks do not stop at a failure, so one run reports each field that differs.
  EXPECT_EQ(a.sample_rate, b.sample_rate);
  EXPECT_EQ(a.frame_period_ms, b.frame_period_ms);
  EXPECT_EQ(a.fft_size, b.fft_size);
  EXPECT_EQ(a.settings.f0_floor_hz, b.settings.f0_floor_hz);
  EXPECT_EQ(a.settings.f0_ceiling_hz, b.settings.f0_ceiling_hz);
  EXPECT_EQ(a.settings.bands_per_octave, b.settings.bands_per_octave);
  EXPECT_EQ(a.settings.f0_decimation, b.settings.f0_decimation);
  EXPECT_EQ(a.f0_decimation_used, b.f0_decimation_used);
  EXPECT_TRUE(SameBits(a.time, b.time));
  EXPECT_TRUE(SameBits(a.f0, b.f0));
  EXPECT_TRUE(SameBits(a.spectrogram, b.spectrogram));
  EXPECT_TRUE(SameBits(a.aperiodicity, b.aperiodicity));
  EXPECT_TRUE(SameBits(a.excitation, b.excitation));
  EXPECT_EQ(a.excitation_half, b.excitation_half);
  EXPECT_EQ(a.noise_state, b.noise_state);
}

}  // namespace trivox_test
