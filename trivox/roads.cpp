#include "trivox/detail/roads.h"

#include <array>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "analysis/aperiodicity_estimation.h"
#include "analysis/excitation_extraction.h"
#include "synthesis/aperiodicity_synthesis.h"
#include "synthesis/excitation_synthesis.h"
#include "trivox/detail/excitation_half.h"

namespace trivox::detail {
namespace {

int64_t PackedSpectrumWidth(int fft_size) { return int64_t{fft_size} + 1; }
int64_t HalfSpectrumWidth(int fft_size) { return int64_t{fft_size} / 2 + 1; }

static_assert(std::is_same_v<int32_t, int>, "excitation_half is handed to the stages as int");

Status EstimateExcitationRows(const SourceStageInput& in, Features* features) {
  const std::vector<const double*> spectrogram = in.spectrogram->RowPointers();
  std::vector<double*> out = features->excitation.RowPointers();
  ExtractExcitation(in.x, in.x_length, in.fs, in.times, in.f0, in.frame_count, spectrogram.data(),
                    in.fft_size, out.data(), features->excitation_half.data(), in.threads);
  return Status();
}

Status EstimateAperiodicityRows(const SourceStageInput& in, Features* features) {
  // The estimation's upsampled copies grow with the warping F0, known only now.
  if (!AperiodicityInputFits(in.x_length, in.f0, in.frame_count))
    return Error{ErrorCode::kTooLong, "input too long for the aperiodicity source"};
  std::vector<double*> out = features->aperiodicity.RowPointers();
  // Note the argument order: the time axis comes after the contour here.
  EstimateAperiodicity(in.x, in.x_length, in.fs, in.f0, in.frame_count, in.times, in.fft_size,
                       out.data(), in.threads);
  return Status();
}

void SynthesizeExcitationRoad(const Features& f, int y_length, double* y, NoiseGenerator*,
                              const SynthesisSettings& settings) {
  const std::vector<const double*> spectrogram = f.spectrogram.RowPointers();
  const std::vector<const double*> excitation = f.excitation.RowPointers();
  const bool centred = settings.pulse_placement == PulsePlacement::kCentred;
  // Features built by hand may leave the halves out; their F0 is then taken
  // for the analysis F0 (ScalePitch fills the halves before it scales).
  std::vector<int32_t> derived;
  if (centred && f.excitation_half.empty()) derived = ExcitationHalvesFromF0(f);
  const int32_t* halves = !centred          ? nullptr
                          : derived.empty() ? f.excitation_half.data()
                                            : derived.data();
  SynthesizeFromExcitation(f.f0.data(), static_cast<int>(f.frame_count()), spectrogram.data(),
                           excitation.data(), f.fft_size, f.sample_rate, y_length, y,
                           FrameGrid::kPeriodMs,
                           centred ? ResponsePlacement::kCentred : ResponsePlacement::kClassic,
                           halves, settings.threads);
}

void SynthesizeAperiodicityRoad(const Features& f, int y_length, double* y, NoiseGenerator* noise,
                                const SynthesisSettings& settings) {
  const std::vector<const double*> spectrogram = f.spectrogram.RowPointers();
  const std::vector<const double*> aperiodicity = f.aperiodicity.RowPointers();
  SynthesizeFromAperiodicity(f.f0.data(), static_cast<int>(f.frame_count()), spectrogram.data(),
                             aperiodicity.data(), f.fft_size, f.sample_rate, y_length, y,
                             FrameGrid::kPeriodMs, noise, settings.threads);
}

// The aperiodicity road reads the second frame time and extrapolates its
// contours from the last two frames.
constexpr int64_t APERIODICITY_MIN_FRAMES = 2;

const std::array<RoadRow, 2> ROADS = {{
    {Road::kExcitation, "excitation", "OSMIRA", Source::kExcitation, 1, PackedSpectrumWidth,
     &Features::excitation, EstimateExcitationRows, SynthesizeExcitationRoad},
    {Road::kAperiodicity, "aperiodicity", "FENDRA_AP", Source::kAperiodicity,
     APERIODICITY_MIN_FRAMES, HalfSpectrumWidth, &Features::aperiodicity, EstimateAperiodicityRows,
     SynthesizeAperiodicityRoad},
}};

}  // namespace

std::span<const RoadRow> RoadTable() { return ROADS; }

const RoadRow* FindRoadRow(Road road) {
  for (const RoadRow& row : ROADS)
    if (row.road == road) return &row;
  return nullptr;
}

}  // namespace trivox::detail
