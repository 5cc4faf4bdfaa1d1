/*
 * Ties the two roads' analysis and synthesis stages to one table of settings and function
 * pointers, so a run can drive either road without naming it. For each analysed source a run calls
 * the row's prepare function once on the whole input, then its fill function block by block, with
 * the prepared object read but not changed. The synthesis object takes those rows either through
 * AddFrames alone, or through StartFrames, PrepareFrames and AddPrepared for each block. The
 * excitation road splits its work over those three calls, while the aperiodicity road keeps the
 * base class defaults and does everything when a block is added.
 */
#include "trivox/detail/roads.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

#include "analysis/aperiodicity_estimation.h"
#include "analysis/excitation_extraction.h"
#include "synthesis/aperiodicity_synthesis.h"
#include "synthesis/excitation_synthesis.h"

namespace trivox::detail {
namespace {

// Values per row: an fft_size of 1024 gives 1025 here and 513 from HalfSpectrumWidth. Runs size
// matrices and block buffers with these, so they must match what the fill functions write.
int64_t PackedSpectrumWidth(int fft_size) { return int64_t{fft_size} + 1; }
int64_t HalfSpectrumWidth(int fft_size) { return int64_t{fft_size} / 2 + 1; }

static_assert(std::is_same_v<int32_t, int>, "excitation_half is handed to the stages as int");

// The excitation's whole-input part: the analysis pulses of the whole contour.
struct ExcitationPulses : SourcePreparation {
  std::vector<double> times;
  double frame_interval = 0.0;
};

// Needs the refined F0 of every frame, so the run orders it after all refinement blocks and before
// any block's source rows.
Result<std::unique_ptr<SourcePreparation>> PrepareExcitation(const SourceStageInput& in) {
  auto prepared = std::make_unique<ExcitationPulses>();
  prepared->times =
      FindExcitationPulses(in.x, in.x_length, in.fs, in.times, in.f0, in.frame_count, in.threads);
  prepared->frame_interval = ExcitationFrameInterval(in.times, in.frame_count);
  // The conversion to the base pointer is spelled out because a return allows only one
  // user-defined conversion, and wrapping in Result already is one.
  return std::unique_ptr<SourcePreparation>(std::move(prepared));
}

// The cast relies on the table pairing this function with PrepareExcitation in the same row.
void FillExcitationRows(const SourceStageInput& in, const SourcePreparation& prepared,
                        int first_frame, int count, const double* const* spectrogram, double** rows,
                        int32_t* halves) {
  const auto& pulses = static_cast<const ExcitationPulses&>(prepared);
  // The pulses cover the whole input, so first_frame is passed along to place the block. The
  // contour is advanced to the block, while spectrogram, rows and halves already start at its
  // first frame.
  ExtractExcitationRows(in.x, in.x_length, in.fs, pulses.times.data(),
                        static_cast<int>(pulses.times.size()), pulses.frame_interval, first_frame,
                        count, in.f0 + first_frame, spectrogram, in.fft_size, rows, halves,
                        in.threads);
}

// The aperiodicity's whole-input part: the band values of every frame.
struct BandValues : SourcePreparation {
  AperiodicityBands bands;
};

Result<std::unique_ptr<SourcePreparation>> PrepareAperiodicity(const SourceStageInput& in) {
  // The estimation's upsampled copies grow with the warping F0, known only now.
  if (!AperiodicityInputFits(in.x_length, in.f0, in.frame_count))
    return Error{ErrorCode::kTooLong, "input too long for the aperiodicity source"};
  auto prepared = std::make_unique<BandValues>();
  // Note the argument order: the time axis comes after the contour here.
  prepared->bands = MeasureAperiodicityBands(in.x, in.x_length, in.fs, in.f0, in.frame_count,
                                             in.times, in.threads);
  return std::unique_ptr<SourcePreparation>(std::move(prepared));
}

void FillAperiodicityRowsOf(const SourceStageInput& in, const SourcePreparation& prepared,
                            int first_frame, int count, const double* const*, double** rows,
                            int32_t*) {
  const auto& values = static_cast<const BandValues&>(prepared);
  FillAperiodicityRows(values.bands, in.f0 + first_frame, first_frame, count, in.fft_size, rows,
                       in.threads);
}

struct PreparedExcitation : PreparedFrames {
  ExcitationBlock block;
};

class ExcitationRoadSynthesis : public RoadSynthesis {
 public:
  explicit ExcitationRoadSynthesis(const SynthesisInput& in)
      : centred_(in.settings->pulse_placement == PulsePlacement::kCentred),
        synthesizer_(in.f0, in.frame_count, in.fft_size, in.fs, in.y_length, in.y,
                     FrameGrid::kPeriodMs,
                     centred_ ? ResponsePlacement::kCentred : ResponsePlacement::kClassic,
                     in.settings->threads) {}
  void AddFrames(int first_frame, int count, const double* const* spectrogram,
                 const double* const* source, const int32_t* halves) override {
    // Halves go to the synthesizer only for centred placement; the classic one gets null even when
    // the caller has them.
    synthesizer_.AddFrames(first_frame, count, spectrogram, source, centred_ ? halves : nullptr);
  }
  std::unique_ptr<PreparedFrames> StartFrames(int first_frame, int count) override {
    auto prepared = std::make_unique<PreparedExcitation>();
    synthesizer_.FindBlockPulses(first_frame, count, &prepared->block);
    return prepared;
  }
  // Several blocks may be here at once, so the lock covers only taking a spare buffer and the
  // costly build runs outside it.
  void PrepareFrames(const double* const* spectrogram, const double* const* source,
                     const int32_t* halves, PreparedFrames* prepared) override {
    ExcitationBlock& block = static_cast<PreparedExcitation*>(prepared)->block;
    {
      const std::lock_guard<std::mutex> lock(spare_mutex_);
      if (!spare_.empty()) {
        block.samples = std::move(spare_.back());
        spare_.pop_back();
      }
    }
    synthesizer_.BuildBlock(spectrogram, source, centred_ ? halves : nullptr, &block);
  }
  void AddPrepared(int, int, const double* const*, const double* const*, const int32_t*,
                   std::unique_ptr<PreparedFrames> prepared) override {
    ExcitationBlock& block = static_cast<PreparedExcitation*>(prepared.get())->block;
    // Must come before the samples are moved out below, since it adds the built block to the
    // output.
    synthesizer_.AddBlock(block);
    // Its samples go to a block still to be built: a fresh buffer would be
    // mapped and zeroed anew. Blocks are built at most a few ahead of the
    // adding, so only a few buffers are ever spare.
    const std::lock_guard<std::mutex> lock(spare_mutex_);
    spare_.push_back(std::move(block.samples));
  }

 private:
  // Declared before synthesizer_, whose initializer reads it; members are initialized in
  // declaration order.
  bool centred_;
  ExcitationSynthesizer synthesizer_;
  std::mutex spare_mutex_;        // PrepareFrames and AddPrepared may run at once
  std::vector<PageArray> spare_;  // sample buffers of blocks added
};

class AperiodicityRoadSynthesis : public RoadSynthesis {
 public:
  explicit AperiodicityRoadSynthesis(const SynthesisInput& in)
      : synthesizer_(in.f0, in.frame_count, in.fft_size, in.fs, in.y_length, in.y,
                     FrameGrid::kPeriodMs, in.noise, in.settings->threads) {}
  void AddFrames(int first_frame, int count, const double* const* spectrogram,
                 const double* const* source, const int32_t*) override {
    synthesizer_.AddFrames(first_frame, count, spectrogram, source);
  }

 private:
  AperiodicitySynthesizer synthesizer_;
};

}  // namespace

std::unique_ptr<PreparedFrames> RoadSynthesis::StartFrames(int, int) { return nullptr; }

void RoadSynthesis::PrepareFrames(const double* const*, const double* const*, const int32_t*,
                                  PreparedFrames*) {}

// Drops the prepared object and adds the frames directly, so a road that overrides StartFrames to
// prepare work must override this too.
void RoadSynthesis::AddPrepared(int first_frame, int count, const double* const* spectrogram,
                                const double* const* source, const int32_t* halves,
                                std::unique_ptr<PreparedFrames>) {
  AddFrames(first_frame, count, spectrogram, source, halves);
}

namespace {

std::unique_ptr<RoadSynthesis> StartExcitationSynthesis(const SynthesisInput& in) {
  return std::make_unique<ExcitationRoadSynthesis>(in);
}

std::unique_ptr<RoadSynthesis> StartAperiodicitySynthesis(const SynthesisInput& in) {
  return std::make_unique<AperiodicityRoadSynthesis>(in);
}

// The aperiodicity road reads the second frame time and extrapolates its
// contours from the last two frames.
constexpr int64_t APERIODICITY_MIN_FRAMES = 2;

// Callers use a row's position as an index into arrays of two and as an offset to its timing
// stage: rows 0 and 1 take stages 1 and 2, and stage 3 is the synthesis. A third row would need
// those enlarged and renumbered. The two flags are has_halves, then preparation_peaks.
const std::array<RoadRow, 2> ROADS = {{
    {Road::kExcitation, "excitation", "OSMIRA", Source::kExcitation, 1, PackedSpectrumWidth,
     &Features::excitation, true, false, PrepareExcitation, FillExcitationRows,
     StartExcitationSynthesis},
    {Road::kAperiodicity, "aperiodicity", "FENDRA_AP", Source::kAperiodicity,
     APERIODICITY_MIN_FRAMES, HalfSpectrumWidth, &Features::aperiodicity, false, true,
     PrepareAperiodicity, FillAperiodicityRowsOf, StartAperiodicitySynthesis},
}};

}  // namespace

std::span<const RoadRow> RoadTable() { return ROADS; }

// Points into the same array RoadTable exposes, which lets the resynthesis subtract the two to get
// a row's index. Null for a value not in the table, which callers report as an unknown road.
const RoadRow* FindRoadRow(Road road) {
  for (const RoadRow& row : ROADS)
    if (row.road == road) return &row;
  return nullptr;
}

}  // namespace trivox::detail
