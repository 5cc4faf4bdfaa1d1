// The memory a whole-file run needs and the memory this process may use, so a
// run that cannot fit is refused before any analysis rather than failing after
// minutes of work.
//
//   const trivox::Status fits = trivox::CheckMemoryFits(
//       trivox::EstimateRunMemory(input_length, fs, road), trivox::UsableMemory());
//   if (!fits.ok()) { report(fits.error().message); return; }
#pragma once

#include <cstdint>

#include "trivox/features.h"
#include "trivox/result.h"

namespace trivox {

// Bytes a run at least takes at its peak: reading input_length samples at fs
// Hz, analysing them for `road` and resynthesising them block by block, as the
// positional command line and resynth do. Calibrated on the peak resident
// memory of such runs on speech at 16 and 48 kHz on one core and kept at or
// below each of them, so a run this refuses could not have fitted; the
// aperiodicity road needs more than this where F0 varies widely. Assumes
// input_length >= 0 and fs > 0.
int64_t EstimateRunMemory(int64_t input_length, int fs, Road road);

// The same for an analysis of `sources` written into a feature file as it
// goes (the analyze subcommand): the input and the analysis's own peaks.
int64_t EstimateAnalysisMemory(int64_t input_length, int fs, Source sources);

// Bytes this process may still take: MemAvailable of /proc/meminfo, or less
// when an address-space limit (RLIMIT_AS, `ulimit -v`) leaves less room than
// that beyond the address space already mapped. -1 when neither is known.
int64_t UsableMemory();

// Ok when needed_bytes fits in usable_bytes, or usable_bytes is -1 (unknown).
// Otherwise kOutOfMemory with one line giving both figures in MB.
Status CheckMemoryFits(int64_t needed_bytes, int64_t usable_bytes);

}  // namespace trivox
