// A shared module that carries the library, as a language binding would: it
// links trivox_core into position-independent code and exports two plain C
// entry points, which the shared module test loads with dlopen.
#include <algorithm>
#include <cstdint>
#include <span>

#include "trivox/trivox.h"

extern "C" {

// Analyses x (length samples at fs Hz) with the default settings and copies
// up to capacity F0 values into f0. Returns the frame count, or -1.
__attribute__((visibility("default"))) int64_t trivox_module_analyze(const double* x,
                                                                     int64_t length, int fs,
                                                                     double* f0, int64_t capacity) {
  const trivox::Result<trivox::Features> features = trivox::Analyze(
      std::span<const double>(x, static_cast<size_t>(length)), fs, {}, trivox::Source::kExcitation);
  if (!features.ok()) return -1;
  const std::vector<double>& contour = features.value().f0;
  std::copy_n(contour.begin(), std::min<int64_t>(capacity, features.value().frame_count()), f0);
  return features.value().frame_count();
}

// Analyses and resynthesises x along the aperiodicity road, copying up to
// capacity output samples into y. Returns the output length, or -1.
__attribute__((visibility("default"))) int64_t trivox_module_resynthesize(const double* x,
                                                                          int64_t length, int fs,
                                                                          double* y,
                                                                          int64_t capacity) {
  const trivox::Result<trivox::Features> features =
      trivox::Analyze(std::span<const double>(x, static_cast<size_t>(length)), fs, {},
                      trivox::Source::kAperiodicity);
  if (!features.ok()) return -1;
  const trivox::Result<std::vector<double>> out =
      trivox::Synthesize(features.value(), trivox::Road::kAperiodicity);
  if (!out.ok()) return -1;
  const int64_t n = static_cast<int64_t>(out.value().size());
  std::copy_n(out.value().begin(), std::min(capacity, n), y);
  return n;
}

}  // extern "C"
