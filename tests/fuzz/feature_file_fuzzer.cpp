// The feature file reader on arbitrary bytes: it either refuses them with one
// line naming the input, or returns features that pass ValidateFeatures and
// whose arrays the input's size can hold.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "trivox/feature_file.h"
#include "trivox/trivox.h"

namespace {
constexpr uint64_t MAX_DEFLATE_RATIO = 1032;  // the most deflate can expand
constexpr uint64_t SMALLEST_ELEMENT_BYTES = 4;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  trivox::Result<trivox::Features> r = trivox::LoadFeaturesFromMemory(data, size, "fuzz.npz");
  if (!r.ok()) {
    const std::string& message = r.error().message;
    FUZZ_CHECK(message.rfind("fuzz.npz: ", 0) == 0);
    FUZZ_CHECK(message.find('\n') == std::string::npos);
    return 0;
  }
  const trivox::Features& f = r.value();
  FUZZ_CHECK(trivox::ValidateFeatures(f).ok());
  const uint64_t values =
      static_cast<uint64_t>(f.spectrogram.size() + f.aperiodicity.size() + f.excitation.size()) +
      f.f0.size() + f.time.size();
  FUZZ_CHECK(values * SMALLEST_ELEMENT_BYTES <= static_cast<uint64_t>(size) * MAX_DEFLATE_RATIO);
  return 0;
}
