// The feature-file reader on arbitrary bytes: it either refuses them with one
// line of printable ASCII naming the file, or gives features that pass
// ValidateFeatures. Short accepted features are then resynthesised along each
// road they hold rows for (the excitation road with both pulse placements),
// which must give a finite output of the promised length (the aperiodicity
// road may refuse a single frame).
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "trivox/feature_file.h"
#include "trivox/trivox.h"

namespace {

constexpr int64_t MAX_SYNTHESISED_SAMPLES = 16000;  // keeps one input well under a second

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string name = "fuzz.npz";
  const trivox::Result<trivox::Features> features =
      trivox::LoadFeaturesFromMemory(data, size, name);
  if (!features.ok()) {
    const std::string& message = features.error().message;
    FUZZ_CHECK(message.rfind(name, 0) == 0);
    for (const char c : message) FUZZ_CHECK(c >= 0x20 && c < 0x7f);
    return 0;
  }
  const trivox::Features& f = features.value();
  FUZZ_CHECK(trivox::ValidateFeatures(f).ok());

  const int64_t length = trivox::FrameGrid::OutputLength(f.frame_count(), f.sample_rate);
  if (length > MAX_SYNTHESISED_SAMPLES) return 0;
  struct Run {
    trivox::Road road;
    trivox::PulsePlacement placement;  // the centred one reads excitation_half
  };
  const Run runs[] = {{trivox::Road::kExcitation, trivox::PulsePlacement::kClassic},
                      {trivox::Road::kExcitation, trivox::PulsePlacement::kCentred},
                      {trivox::Road::kAperiodicity, trivox::PulsePlacement::kClassic}};
  for (const Run& run : runs) {
    const trivox::Road road = run.road;
    const bool has_rows =
        road == trivox::Road::kAperiodicity ? f.has_aperiodicity() : f.has_excitation();
    if (!has_rows) continue;
    trivox::SynthesisSettings settings;
    settings.threads = 1;
    settings.pulse_placement = run.placement;
    const trivox::Result<std::vector<double>> y = trivox::Synthesize(f, road, settings);
    if (!y.ok()) {
      FUZZ_CHECK(road == trivox::Road::kAperiodicity && f.frame_count() < 2);
      continue;
    }
    FUZZ_CHECK(static_cast<int64_t>(y.value().size()) == length);
    FUZZ_CHECK(
        std::all_of(y.value().begin(), y.value().end(), [](double v) { return std::isfinite(v); }));
  }
  return 0;
}
