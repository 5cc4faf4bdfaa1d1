// The feature-file reader on arbitrary bytes: it either refuses them with one
// line of printable ASCII naming the file, or gives features that pass
// ValidateFeatures.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "trivox/feature_file.h"
#include "trivox/trivox.h"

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
  FUZZ_CHECK(trivox::ValidateFeatures(features.value()).ok());
  return 0;
}
