// What the positional command line needs beyond the public face.
#pragma once

#include <span>
#include <vector>

#include "trivox/features.h"
#include "trivox/trivox.h"
#include "trivox/result.h"

namespace trivox::detail {

// StretchFormants as the positional command line has always applied it: the
// same checks, but a stretch of exactly 1 still takes every row through log and
// exp (which rounds some powers by an ulp), so that form's output stays the
// same bytes.
Status StretchFormantsEveryRow(Features& features, double stretch);

// The factors of a resynthesis. stretch_every_row applies the stretch even
// when it is 1, as StretchFormantsEveryRow does.
struct ResynthesisFactors {
  double f0_scale = 1.0;
  double formant_stretch = 1.0;
  bool stretch_every_row = false;
};

// Resynthesize, with the positional command line's choice of stretching.
Result<std::vector<double>> ResynthesizeStream(std::span<const double> samples, int fs,
                                               const AnalysisSettings& analysis, Road road,
                                               const ResynthesisFactors& factors,
                                               const SynthesisSettings& synthesis,
                                               const StageObserver& on_stage);

}  // namespace trivox::detail
