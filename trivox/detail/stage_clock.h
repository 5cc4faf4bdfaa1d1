// The clock of the stage timings handed to a StageObserver.
#pragma once

#include <cstdint>

namespace trivox::detail {

// Milliseconds on a steady clock; only differences of two readings mean anything.
int64_t MillisecondClock();

}  // namespace trivox::detail
