// The roads of resynthesis, one table row each: what a road is called, which
// source description it reads, the stage that computes that source during
// analysis, the synthesiser that reads it back and the width of its rows.
// Analyze and Synthesize walk this table, so a third road is one more row.
#pragma once

#include <cstdint>
#include <span>

#include "common/gaussian_noise.h"
#include "trivox/features.h"
#include "trivox/result.h"

namespace trivox::detail {

// What a source stage reads: the input and the analysis so far. Every array
// holds frame_count values; spectrogram holds frame_count rows.
struct SourceStageInput {
  const double* x;
  int x_length;
  int fs;
  const double* times;  // seconds
  const double* f0;     // Hz, 0 = unvoiced
  int frame_count;
  const Matrix* spectrogram;
  int fft_size;
  int threads;  // workers, 0 = every core the process may use
};

struct RoadRow {
  Road road;
  const char* name;                    // as users write it: "excitation"
  const char* stage_label;             // timing label of the source stage
  Source source;                       // the source description the road reads
  int64_t min_frames;                  // fewest frames the source stage and synthesiser take
  int64_t (*row_width)(int fft_size);  // doubles per source row
  Matrix Features::*rows;              // where the source rows live
  // Fills features->*rows (frame_count rows of row_width(fft_size), allocated
  // by the caller) and what else the road's synthesis reads from the analysis
  // (the excitation road: features->excitation_half, also allocated by the
  // caller), or returns why this input cannot take the road.
  Status (*estimate)(const SourceStageInput& input, Features* features);
  // Writes y_length samples into y from whole, checked features, on
  // settings.threads workers (0 = every core the process may use).
  void (*synthesize)(const Features& features, int y_length, double* y, NoiseGenerator* noise,
                     const SynthesisSettings& settings);
};

// Every road, in the order of enum class Road.
std::span<const RoadRow> RoadTable();

// The row of `road`, or null for a value that names no road.
const RoadRow* FindRoadRow(Road road);

}  // namespace trivox::detail
