// What the positional command line needs beyond the public face.
#pragma once

#include <functional>
#include <span>
#include <vector>

#include "trivox/features.h"
#include "trivox/result.h"
#include "trivox/trivox.h"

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

// Output samples that are final, in order: each call continues the last,
// and together they cover the whole output. An error stops the run.
using FinalSamples = std::function<Status(std::span<const double> samples)>;

// Resynthesize, with the positional command line's choice of stretching.
// When on_final is set, it is handed each stretch of the output as soon as no
// later pulse can reach it, on any of the run's threads while later blocks
// are still synthesised (a writer can encode and write the output beside the
// synthesis); the output is returned as well.
Result<std::vector<double>> ResynthesizeStream(std::span<const double> samples, int fs,
                                               const AnalysisSettings& analysis, Road road,
                                               const ResynthesisFactors& factors,
                                               const SynthesisSettings& synthesis,
                                               const StageObserver& on_stage,
                                               const FinalSamples& on_final = {});

}  // namespace trivox::detail
