// What the positional command line needs beyond the public face.
#pragma once

#include "trivox/features.h"
#include "trivox/result.h"

namespace trivox::detail {

// StretchFormants as the positional command line has always applied it: the
// same checks, but a stretch of exactly 1 still takes every row through log and
// exp (which rounds some powers by an ulp), so that form's output stays the
// same bytes.
Status StretchFormantsEveryRow(Features& features, double stretch);

}  // namespace trivox::detail
