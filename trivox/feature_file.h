// Feature files: a numpy .npz archive (a zip of .npy arrays, readable with
// numpy.load) holding one analysis. Arrays: time (frame_count), f0
// (frame_count), spectrogram (frame_count x fft_size/2+1), aperiodicity and/or
// excitation, excitation_half (int32, when present), noise_state (uint32 x 4);
// 0-d scalars: sample_rate, frame_period_ms, fft_size, format_version and the
// analysis settings (f0_floor_hz, f0_ceiling_hz, bands_per_octave,
// f0_decimation, f0_decimation_used).
#pragma once

#include <cstddef>
#include <string>

#include "trivox/features.h"
#include "trivox/result.h"

namespace trivox {

// Raised whenever the layout changes. 2 added excitation_half; a file without
// it (every file of version 1) gets the halves derived from its f0, which is
// right as long as that f0 is the analysis F0 the excitation was cut with.
constexpr int kFeatureFormatVersion = 2;

struct FeatureFileOptions {
  // Store spectrogram, aperiodicity and excitation as float32, rounded to
  // nearest (about half the size). time and f0 always stay float64.
  bool float32 = false;
};

// Writes features to path atomically: a temporary file beside it is renamed
// into place only after a complete, closed write, so a failure leaves no
// partial file and keeps any file that was there. Validates first.
Status SaveFeatures(const Features& features, const std::string& path,
                    const FeatureFileOptions& options = {});

// Reads a feature file. Every name, dtype, shape and size is checked against
// the archive and the other arrays; a damaged or hostile file gives one message
// naming the file (`path`) and the problem, and nothing is allocated beyond
// what the file's size can justify. The result passes ValidateFeatures.
Result<Features> LoadFeatures(const std::string& path);

// The same, from bytes in memory (name is used in messages).
Result<Features> LoadFeaturesFromMemory(const void* data, size_t size, const std::string& name);

}  // namespace trivox
