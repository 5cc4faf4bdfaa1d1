// Plan execution on a chosen build of the complex core and the real passes.
// ExecuteTransformPlan runs plans on PreferredCoreInstructionSet(); the tests
// run every plan on each build the processor supports and hold them to the
// same bits.
#pragma once

#include "fft/fft_core.h"
#include "fft/transform_plan.h"

// As ExecuteTransformPlan, with the core and the real passes of `isa`
// (CORE_AVX only where PreferredCoreInstructionSet() gives it).
void ExecuteTransformPlanOn(const TransformPlan& plan, CoreInstructionSet isa);
