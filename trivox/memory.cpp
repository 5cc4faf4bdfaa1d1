#include "trivox/memory.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/shared_helpers.h"

namespace trivox {
namespace {

// The peak of a run is a cost per input sample (the samples, the output and
// the per-sample arrays of analysis and synthesis, on the aperiodicity road
// also its upsampled and warped copies) plus a number of frame rows of
// fft_size / 2 + 1 doubles (the spectrogram and the source matrix, the
// excitation rows being two of them wide) plus a fixed part. Fitted by least
// squares on peak resident memory at 8, 16, 22.05, 44.1, 48, 96 and 192 kHz
// and lowered until no measured run is below its estimate; measured on one
// thread, since every further worker only adds its scratch.
constexpr double kExcitationBytesPerSample = 42.0;
constexpr double kExcitationRowsPerFrame = 2.95;
constexpr double kExcitationFixedBytes = 2e6;
constexpr double kAperiodicityBytesPerSample = 225.0;
constexpr double kAperiodicityRowsPerFrame = 2.0;
constexpr double kAperiodicityFixedBytes = 5e6;

constexpr double kBytesPerMb = 1e6;
constexpr int64_t kBytesPerKb = 1024;  // /proc reports kB of 1024 bytes

// The value in kB of the line starting with `key` in a /proc file, -1 if absent.
int64_t ReadProcKb(const char* path, const char* key) {
  FILE* file = std::fopen(path, "r");
  if (file == nullptr) return -1;
  char line[256];
  int64_t value = -1;
  const size_t key_length = std::strlen(key);
  while (std::fgets(line, sizeof line, file) != nullptr) {
    if (std::strncmp(line, key, key_length) != 0) continue;
    long long kb = 0;
    if (std::sscanf(line + key_length, " %lld", &kb) == 1 && kb >= 0) value = kb;
    break;
  }
  std::fclose(file);
  return value;
}

}  // namespace

int64_t EstimateRunMemory(int64_t input_length, int fs, Road road) {
  const bool aperiodicity = road == Road::kAperiodicity;
  const double row_bytes = (FftSizeForSpectrum(fs) / 2 + 1) * static_cast<double>(sizeof(double));
  const double seconds = static_cast<double>(input_length) / fs;
  const double frames = seconds * 1000.0 / FrameGrid::kPeriodMs + 1.0;  // within one frame
  const double per_sample = aperiodicity ? kAperiodicityBytesPerSample : kExcitationBytesPerSample;
  const double rows = aperiodicity ? kAperiodicityRowsPerFrame : kExcitationRowsPerFrame;
  const double fixed = aperiodicity ? kAperiodicityFixedBytes : kExcitationFixedBytes;
  const double bytes =
      per_sample * static_cast<double>(input_length) + rows * frames * row_bytes + fixed;
  return static_cast<int64_t>(std::min(bytes, static_cast<double>(INT64_MAX / 2)));
}

int64_t EstimateAnalysisMemory(int64_t input_length, int fs, Source sources) {
  // The analysis's own peaks are those of a resynthesis along the road of the
  // costlier source it computes, without the output.
  const Road road = sources == Source::kExcitation ? Road::kExcitation : Road::kAperiodicity;
  return EstimateRunMemory(input_length, fs, road);
}

int64_t UsableMemory() {
  const int64_t available_kb = ReadProcKb("/proc/meminfo", "MemAvailable:");
  int64_t usable = available_kb >= 0 ? available_kb * kBytesPerKb : -1;
  rlimit limit;
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    const int64_t mapped_kb = ReadProcKb("/proc/self/status", "VmSize:");
    const int64_t cap = static_cast<int64_t>(limit.rlim_cur);
    const int64_t room = std::max<int64_t>(0, cap - std::max<int64_t>(0, mapped_kb) * kBytesPerKb);
    usable = usable < 0 ? room : std::min(usable, room);
  }
  return usable;
}

Status CheckMemoryFits(int64_t needed_bytes, int64_t usable_bytes) {
  if (usable_bytes < 0 || needed_bytes <= usable_bytes) return {};
  char line[160];
  std::snprintf(line, sizeof line,
                "Not enough memory: this run needs about %.0f MB, this process may use %.0f MB.",
                needed_bytes / kBytesPerMb, usable_bytes / kBytesPerMb);
  return Error{ErrorCode::kOutOfMemory, line};
}

}  // namespace trivox
