// The whole pipeline through the face on short inputs: the sampling rate, the
// road, the pulse placement, both factors and the samples all come from the
// input bytes. Whatever the face accepts must run to the end and give an
// output of the promised length with no NaN or infinity in it; whatever it
// refuses must be refused with a message.
//
// Input layout: rate index, road and placement bits, sample encoding, then a
// pitch scale and a formant stretch (see Factor), then the samples (16-bit
// little-endian, or raw doubles when the encoding byte is odd).
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <vector>

#include "fuzz_support.h"
#include "trivox/trivox.h"

namespace {

constexpr int SAMPLE_RATES_HZ[] = {4000, 8000, 11025, 16000, 22050, 44100, 48000, 96000, 192000};
constexpr size_t MAX_SAMPLES = 4800;  // 0.3 s at 16 kHz: keeps one input well under a second
constexpr double PCM16_SCALE = 1.0 / 32768.0;
constexpr double SMALLEST_SPREAD_FACTOR = 1e-3;  // spread range of the logarithmic choice
constexpr double LARGEST_SPREAD_FACTOR = 1e3;

// A factor: usually inside `range` (its two ends, 1, or spread logarithmically
// across it), sometimes any bit pattern, so refusals are exercised too.
double Factor(fuzz_support::ByteReader& in, trivox::FactorRange range) {
  const uint8_t mode = in.Byte();
  switch (mode % 8) {
    case 0:
      return in.RawDouble();
    case 1:
      return range.min;
    case 2:
      return range.max;
    case 3:
      return 1.0;
    default: {
      const double lo = std::max(range.min, SMALLEST_SPREAD_FACTOR);
      const double hi = std::min(range.max, LARGEST_SPREAD_FACTOR);
      return lo * std::pow(hi / lo, in.Unit());
    }
  }
}

std::vector<double> Samples(fuzz_support::ByteReader& in, bool raw_doubles) {
  std::vector<double> samples;
  const size_t width = raw_doubles ? 8 : 2;
  const size_t count = std::min(in.rest_size() / width, MAX_SAMPLES);
  samples.reserve(count);
  for (size_t i = 0; i < count; ++i)
    samples.push_back(raw_doubles ? in.RawDouble()
                                  : static_cast<int16_t>(in.Uint16()) * PCM16_SCALE);
  return samples;
}

bool InRange(double factor, trivox::FactorRange range) {
  return factor >= range.min && factor <= range.max;  // false for NaN
}

bool AllFinite(const std::vector<double>& values) {
  return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::ByteReader in(data, size);
  const int fs = SAMPLE_RATES_HZ[in.Byte() % std::size(SAMPLE_RATES_HZ)];
  const uint8_t choices = in.Byte();
  const trivox::Road road = choices & 1 ? trivox::Road::kAperiodicity : trivox::Road::kExcitation;
  trivox::SynthesisSettings synthesis;
  synthesis.pulse_placement =
      choices & 2 ? trivox::PulsePlacement::kCentred : trivox::PulsePlacement::kClassic;
  synthesis.threads = 1;
  const bool raw_doubles = in.Byte() & 1;
  const trivox::FactorRange pitch_range = trivox::PitchScaleRange(fs);
  const trivox::FactorRange stretch_range = trivox::FormantStretchRange(fs);
  const double pitch_scale = Factor(in, pitch_range);
  const double formant_stretch = Factor(in, stretch_range);
  const std::vector<double> samples = Samples(in, raw_doubles);

  trivox::AnalysisSettings analysis;
  analysis.threads = 1;
  trivox::Result<trivox::Features> features =
      trivox::Analyze(samples, fs, analysis, trivox::SourceOfRoad(road));
  if (!features.ok()) {
    FUZZ_CHECK(!features.error().message.empty());
    return 0;
  }
  FUZZ_CHECK(AllFinite(samples));
  FUZZ_CHECK(trivox::ValidateFeatures(features.value()).ok());

  // Each modification accepts exactly the factors inside its published range.
  const trivox::Status scaled = trivox::ScalePitch(features.value(), pitch_scale);
  FUZZ_CHECK(scaled.ok() == InRange(pitch_scale, pitch_range));
  const trivox::Status stretched = trivox::StretchFormants(features.value(), formant_stretch);
  FUZZ_CHECK(stretched.ok() == InRange(formant_stretch, stretch_range));
  if (!scaled.ok() || !stretched.ok()) {
    FUZZ_CHECK(!(scaled.ok() ? stretched : scaled).error().message.empty());
    return 0;
  }
  FUZZ_CHECK(trivox::ValidateFeatures(features.value()).ok());

  const trivox::Result<std::vector<double>> y =
      trivox::Synthesize(features.value(), road, synthesis);
  if (!y.ok()) std::fprintf(stderr, "Synthesize refused: %s\n", y.error().message.c_str());
  FUZZ_CHECK(y.ok());
  FUZZ_CHECK(static_cast<int64_t>(y.value().size()) ==
             trivox::FrameGrid::OutputLength(features.value().frame_count(), fs));
  FUZZ_CHECK(AllFinite(y.value()));
  return 0;
}
