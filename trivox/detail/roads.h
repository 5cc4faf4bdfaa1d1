// The roads of resynthesis, one table row each: what a road is called, which
// source description it reads, the stage that computes that source during
// analysis, the synthesiser that reads it back and the width of its rows.
// Analyze and Synthesize walk this table, so a third road is one more row.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "common/gaussian_noise.h"
#include "trivox/features.h"
#include "trivox/result.h"

namespace trivox::detail {

// What a source stage reads: the input and the analysis F0. Every array holds
// frame_count values.
struct SourceStageInput {
  const double* x;
  int x_length;
  int fs;
  const double* times;  // seconds
  const double* f0;     // Hz, 0 = unvoiced
  int frame_count;
  int fft_size;
  int threads;  // workers, 0 = every core the process may use
};

// What a source stage works out once for the whole input before any row
// (the excitation's analysis pulses, the aperiodicity's band values).
struct SourcePreparation {
  virtual ~SourcePreparation() = default;
};

// What a synthesis builds from one block's rows ahead of adding them.
struct PreparedFrames {
  virtual ~PreparedFrames() = default;
};

// A road's synthesis, fed with the rows of consecutive frames in order.
class RoadSynthesis {
 public:
  virtual ~RoadSynthesis() = default;
  // Rows of frames [first_frame, first_frame + count) (row r is frame
  // first_frame + r): the envelope, the road's source rows and, for the
  // excitation road, the segment halves (may be null for the classic placement).
  virtual void AddFrames(int first_frame, int count, const double* const* spectrogram,
                         const double* const* source, const int32_t* halves) = 0;
  // A block in three steps, so that most of its work runs beside the blocks
  // before it. StartFrames runs per block in frame order, one call at a
  // time, and needs no rows; PrepareFrames then reads the block's rows and
  // may run for several blocks at once; AddPrepared runs in frame order as
  // AddFrames does. Together they add what AddFrames adds. A road without
  // such a split starts and prepares nothing and adds the rows in AddPrepared.
  // AddPrepared takes back what StartFrames made, to reuse its buffers.
  virtual std::unique_ptr<PreparedFrames> StartFrames(int first_frame, int count);
  virtual void PrepareFrames(const double* const* spectrogram, const double* const* source,
                             const int32_t* halves, PreparedFrames* prepared);
  virtual void AddPrepared(int first_frame, int count, const double* const* spectrogram,
                           const double* const* source, const int32_t* halves,
                           std::unique_ptr<PreparedFrames> prepared);
};

// What a synthesis reads beyond the rows. f0 is the synthesis contour.
struct SynthesisInput {
  const double* f0;
  int frame_count;
  int fft_size;
  int fs;
  int y_length;
  double* y;              // y_length doubles, zeroed by the synthesis
  NoiseGenerator* noise;  // the aperiodicity road draws from it
  const SynthesisSettings* settings;
};

struct RoadRow {
  Road road;
  const char* name;                    // as users write it: "excitation"
  const char* stage_label;             // timing label of the source stage
  Source source;                       // the source description the road reads
  int64_t min_frames;                  // fewest frames the source stage and synthesiser take
  int64_t (*row_width)(int fft_size);  // doubles per source row
  Matrix Features::*rows;              // where the source rows live
  bool has_halves;                     // its rows come with excitation_half
  // Its whole-input part holds arrays the size of the input while it runs,
  // so a resynthesis starts its synthesis (its output array) only after it.
  bool preparation_peaks;
  // The whole-input part of the source stage, or why this input cannot take the road.
  Result<std::unique_ptr<SourcePreparation>> (*prepare)(const SourceStageInput& input);
  // Fills the source rows (row_width(fft_size) doubles each) of frames
  // [first_frame, first_frame + count) and, for a road with halves, their
  // halves; spectrogram holds those frames' envelope rows (row r = frame
  // first_frame + r). Any split of the frames gives the same rows.
  void (*fill_rows)(const SourceStageInput& input, const SourcePreparation& prepared,
                    int first_frame, int count, const double* const* spectrogram, double** rows,
                    int32_t* halves);
  // A synthesis that writes input.y as its rows arrive.
  std::unique_ptr<RoadSynthesis> (*start_synthesis)(const SynthesisInput& input);
};

// Every road, in the order of enum class Road.
std::span<const RoadRow> RoadTable();

// The row of `road`, or null for a value that names no road.
const RoadRow* FindRoadRow(Road road);

}  // namespace trivox::detail
