#include "trivox/memory.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/shared_helpers.h"

namespace trivox {
namespace {

// The peak of a run is a cost per input sample (the samples and the output,
// or the F0 stages' arrays while they run; no road keeps every row, each
// block of rows goes to the synthesis), plus one block of rows and a fixed
// part (code, libraries, worker scratch). On the aperiodicity road the peak
// is a band split, of the signal or of its warped copy (longer by the ratio
// of the mean to the lowest F0, unknown here), whose arrays and transform
// tables grow with its transform size N, the power of two above the length
// plus the filter margin: 1 to 2 times the length, so part of the cost is
// counted per point of the signal's N. Fitted on peak resident memory of the
// positional form on 20 s and 10 min of speech at 16 and 48 kHz on one core,
// and lowered until no measured run is below its estimate. Runs on several
// threads add each worker's scratch and hold up to eight envelope and four
// source sets of block rows at once (19 to 22 bytes per sample measured on
// the default road on 8 threads); beside the band split they hold the
// workers' band scratch and, in an analysis of both sources, the excitation's
// pulse search (on 10 min at 16 kHz, 7 MB above one thread on the
// aperiodicity road at 15 threads, 7 to 11 MB for both sources at 2 to 15),
// so for them the estimate is a lower bound.
constexpr double kExcitationBytesPerSample = 16.0;
constexpr double kExcitationFixedBytes = 5.3e6;  // per-worker noise and window tables included
constexpr double kAperiodicityBytesPerSample = 19.0;
constexpr double kAperiodicityBytesPerTransformPoint = 4.0;
constexpr double kAperiodicityFixedBytes = 4e6;
constexpr int64_t kBandFilterMargin = 82;  // samples of zero margin of a band split
// Frames of one block of rows (trivox.cpp) and their rows in envelope rows:
// the envelope and the source's (two on the excitation road, one on the
// aperiodicity road), and scratch that grows with the transform size: as much
// again on the aperiodicity road, about a row and a half on the excitation
// road (its pulse responses keep only the half they add).
constexpr double kBlockFrames = 512.0;
constexpr double kExcitationBlockRows = 4.5;
constexpr double kAperiodicityBlockRows = 4.0;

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
  const double per_sample = aperiodicity ? kAperiodicityBytesPerSample : kExcitationBytesPerSample;
  const double fixed = aperiodicity ? kAperiodicityFixedBytes : kExcitationFixedBytes;
  const double block =
      kBlockFrames * row_bytes * (aperiodicity ? kAperiodicityBlockRows : kExcitationBlockRows);
  double bytes = per_sample * static_cast<double>(input_length) + block + fixed;
  if (aperiodicity) {
    double transform_size = 2.0;
    while (transform_size <= static_cast<double>(input_length + kBandFilterMargin))
      transform_size *= 2.0;
    bytes += kAperiodicityBytesPerTransformPoint * transform_size;
  }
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
