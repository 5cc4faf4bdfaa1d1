// The checks of ValidateFeatures in pieces, for a feature file writer that
// receives the parts of the features at different times: the layout first,
// then the rows block by block, then the frame times, F0 and noise state.
// ValidateFeatures applies the same pieces to whole features, so both refuse
// the same values with the same message: a field name, a colon and the
// problem, without a file name. Errors are kInvalidArgument unless noted.
#pragma once

#include <cstdint>

#include "trivox/features.h"
#include "trivox/result.h"

namespace trivox::detail {

// sample_rate within kMinSampleRate..kMaxSampleRate, and fft_size the one it needs.
Status CheckRateAndFftSize(int sample_rate, int fft_size);

// At least one frame and at most 2^31 - 1 (kTooLong beyond).
Status CheckFrameCount(int64_t frames);

// time[k] finite and on the 5 ms grid, f0[k] finite, >= 0 and <= sample_rate / 2,
// for k = 0 .. frames - 1. Both arrays hold `frames` values.
Status CheckTimesAndF0(const double* time, const double* f0, int64_t frames, int sample_rate);

// The non-null arrays of rows: spectrogram values finite and > 0, aperiodicity
// in [0, 1], excitation finite, excitation_half in 1 .. fft_size / 2. Messages
// give the frame as rows.first_frame + the row within the block. Assumes each
// non-null array holds rows.frame_count rows of the widths FrameRows states.
Status CheckFrameRows(const FrameRows& rows, int fft_size);

// The analysis settings a file records are finite and f0_decimation_used is 1..12.
Status CheckAnalysisRecord(const AnalysisSettings& settings, int f0_decimation_used);

// Not all four words zero (such a stream only ever gives zeros).
Status CheckNoiseState(const NoiseState& noise_state);

}  // namespace trivox::detail
