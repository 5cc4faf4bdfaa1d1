// The segment halves of the excitation rows when the features do not carry
// them: extraction cut frame k's segment with round(period of f0[k]) samples
// before its pulse, so an unmodified F0 contour gives them back exactly.
#pragma once

#include <cstdint>
#include <vector>

#include "analysis/excitation_extraction.h"
#include "trivox/features.h"

namespace trivox::detail {

// One half per frame from features.f0. Any value gives a half (NaN and values
// at or below 71 Hz read as unvoiced); only the analysis F0 gives the right one.
inline std::vector<int32_t> ExcitationHalvesFromF0(const Features& features) {
  std::vector<int32_t> halves(features.f0.size());
  for (size_t k = 0; k < halves.size(); ++k)
    halves[k] = ExcitationSegmentHalf(features.sample_rate, features.f0[k]);
  return halves;
}

}  // namespace trivox::detail
