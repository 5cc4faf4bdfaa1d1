#include "analysis/analysis_pulses.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <vector>

#include "common/interpolation.h"
#include "common/shared_helpers.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr double PI = 3.141592653589793;
constexpr double TWO_PI = 2.0 * PI;
constexpr double EXCITATION_DEFAULT_F0 = 150.0;    // Hz, stands in for unvoiced frames
constexpr double PULSE_JUMP_THRESHOLD = PI / 2.0;  // rad, a jump of the wrapped phase
// Samples per phase chunk at least. Each AccumulatePhase call also spends time
// in proportion to the frames (the interpolation sets up every interval), so a
// chunk is never shorter than the contour: that overhead then stays a small
// fraction of the work on the samples.
constexpr int64_t MIN_PHASE_CHUNK = 65536;

bool IsVoiced(double f0) { return f0 != 0.0; }

// times[k] = (first_sample + k) / fs for k < count, two divisions per
// register where the processor has them (the same quotients).
void FillSampleTimes(int first_sample, int count, int fs, double* times) {
  int k = 0;
#if defined(__SSE2__)
  const __m128d rate = _mm_set1_pd(static_cast<double>(fs));
  for (; k + 2 <= count; k += 2) {
    const __m128d index = _mm_set_pd(static_cast<double>(first_sample + k + 1),
                                     static_cast<double>(first_sample + k));
    _mm_storeu_pd(times + k, _mm_div_pd(index, rate));
  }
#endif
  for (; k < count; ++k) times[k] = static_cast<double>(first_sample + k) / fs;
}

// values[k] = ((values[k] * 2.0) * pi) / fs for k < count: each sample
// frequency's phase step, two per register where the processor has them.
void FrequenciesToSteps(int count, int fs, double* values) {
  int k = 0;
#if defined(__SSE2__)
  const __m128d rate = _mm_set1_pd(static_cast<double>(fs));
  for (; k + 2 <= count; k += 2) {
    const __m128d f = _mm_loadu_pd(values + k);
    _mm_storeu_pd(values + k,
                  _mm_div_pd(_mm_mul_pd(_mm_mul_pd(f, _mm_set1_pd(2.0)), _mm_set1_pd(PI)), rate));
  }
#endif
  for (; k < count; ++k) values[k] = ((values[k] * 2.0) * PI) / fs;
}

double F0OrDefault(double f0) { return f0 == 0.0 ? EXCITATION_DEFAULT_F0 : f0; }

}  // namespace

int CountVoicingRuns(const double* f0, int frame_count) {
  assert(frame_count >= 1);
  int changes = 0;
  for (int i = 1; i < frame_count; ++i) {
    if (IsVoiced(f0[i]) != IsVoiced(f0[i - 1])) ++changes;
  }
  return changes + 1;
}

void SplitVoicingRuns(const double* f0, int frame_count, int run_count, int* voicing_run_starts,
                      int* voicing_run_ends) {
  assert(frame_count >= 1 && run_count >= 1);
  voicing_run_starts[0] = 0;
  voicing_run_ends[run_count - 1] = frame_count - 1;
  int next_end = 0;
  int next_start = 1;
  for (int i = 1; i < frame_count; ++i) {
    if (IsVoiced(f0[i]) == IsVoiced(f0[i - 1])) continue;
    assert(next_start < run_count);
    voicing_run_ends[next_end++] = i - 1;
    voicing_run_starts[next_start++] = i;
  }
  assert(next_start == run_count);
}

void FindRunAnchors(const double* x, int input_length, int run_count, const int* voicing_run_starts,
                    const int* voicing_run_ends, int fs, const double* f0, int* voicing_run_anchors,
                    double frame_interval) {
  assert(input_length >= 1);
  for (int r = 0; r < run_count; ++r) {
    const int middle = (voicing_run_starts[r] + voicing_run_ends[r] + 1) / 2;
    const double run_f0 = F0OrDefault(f0[middle]);
    assert(std::isfinite(run_f0));
    const int64_t centre = RoundHalfAway((middle + 1) * frame_interval * fs);
    // Once the scan reaches below sample 0 and past the last sample it visits
    // every sample in the same order (clamped ends first and last), so a longer
    // period cannot change the result: limiting it bounds the scan.
    const double scan_limit = static_cast<double>(input_length) + static_cast<double>(centre);
    double period_samples = fs / run_f0;
    if (period_samples > scan_limit) period_samples = scan_limit;
    const int64_t period = RoundHalfAway(period_samples);
    double best_magnitude = 0.0;
    int anchor = 0;
    for (int64_t j = centre - period; j <= centre + period; ++j) {
      int64_t position = j;
      if (position > input_length - 1) position = input_length - 1;
      if (position < 0) position = 0;
      const double magnitude = std::fabs(x[position]);
      if (magnitude > best_magnitude) {
        best_magnitude = magnitude;
        anchor = static_cast<int>(position);
      }
    }
    voicing_run_anchors[r] = anchor;
  }
}

void AccumulatePhase(const double* f0, int frame_count, const double* analysis_times, int fs,
                     int first_sample, int sample_count, double phase_before, double* phase,
                     double* scratch) {
  assert(frame_count >= 1 && first_sample >= 0);
  if (sample_count <= 0) return;
  // The contour read at every sample goes to `phase`, which the running sum
  // then overwrites in place.
  if (frame_count == 1) {
    // One frame has no interval to interpolate along: hold its value.
    const double value = F0OrDefault(f0[0]);
    for (int k = 0; k < sample_count; ++k) phase[k] = value;
  } else {
    double* frame_f0 = scratch;
    double* sample_times = scratch + frame_count;
    for (int i = 0; i < frame_count; ++i) frame_f0[i] = F0OrDefault(f0[i]);
    FillSampleTimes(first_sample, sample_count, fs, sample_times);
    InterpolateAt(analysis_times, frame_f0, frame_count, sample_times, sample_count, phase);
  }
  // The steps first (independent of one another), then their running sum:
  // sample 0 starts it; every later sample adds its step to the one before.
  FrequenciesToSteps(sample_count, fs, phase);
  double sum = phase_before;
  int k = 0;
  if (first_sample == 0) {
    sum = phase[0];
    k = 1;
  }
  for (; k < sample_count; ++k) {
    sum = phase[k] + sum;
    phase[k] = sum;
  }
}

void RunSampleInterval(int fs, int input_length, int run_start, int run_end, double frame_interval,
                       int* first, int* last) {
  // fs * run_start passes 32 bits within an hour at high rates: form it in double.
  *first = RoundHalfAway((static_cast<double>(fs) * run_start) * frame_interval);
  if (*first < 0) *first = 0;
  *last = RoundHalfAway((run_end + 1.0) * fs * frame_interval);
  if (*last > input_length - 1) *last = input_length - 1;
}

double RunReferencePhase(double anchor_phase, double first_phase) {
  const double turns = std::floor(first_phase - ((anchor_phase * 0.5) / PI));
  return anchor_phase - TWO_PI * turns;
}

void PlaceRunPulses(int fs, int begin, int end, const double* phase, int phase_first,
                    double reference, std::vector<double>* pulses) {
  if (begin >= end) return;
  assert(begin >= phase_first);
  // The wrapped phase at i + 1 is the one at i for the next step.
  double wrapped = RemainderOfTwoPi(phase[begin - phase_first] - reference);
  for (int i = begin; i < end; ++i) {
    const double next = RemainderOfTwoPi(phase[i + 1 - phase_first] - reference);
    if (std::fabs(next - wrapped) > PULSE_JUMP_THRESHOLD) {
      pulses->push_back(static_cast<double>(i) / fs);
    }
    wrapped = next;
  }
}

std::vector<double> FindAnalysisPulseTimes(const double* x, int input_length, int fs,
                                           const double* f0, int frame_count,
                                           const double* analysis_times, double frame_interval,
                                           int phase_chunk) {
  assert(frame_count >= 1);
  if (input_length <= 0) return {};
  const int run_count = CountVoicingRuns(f0, frame_count);
  std::vector<int> starts(run_count);
  std::vector<int> ends(run_count);
  std::vector<int> anchors(run_count);
  SplitVoicingRuns(f0, frame_count, run_count, starts.data(), ends.data());
  FindRunAnchors(x, input_length, run_count, starts.data(), ends.data(), fs, f0, anchors.data(),
                 frame_interval);
  std::vector<int> firsts(run_count);
  std::vector<int> lasts(run_count);
  for (int r = 0; r < run_count; ++r) {
    RunSampleInterval(fs, input_length, starts[r], ends[r], frame_interval, &firsts[r], &lasts[r]);
    // Pulses come out in run order only because the intervals do not overlap.
    assert(r == 0 || firsts[r] >= lasts[r - 1]);
  }

  const int64_t chunk = std::min<int64_t>(
      phase_chunk > 0 ? phase_chunk : std::max<int64_t>(frame_count, MIN_PHASE_CHUNK),
      input_length);
  // Slot 0 carries the last sample of the chunk before, for the step into the next.
  std::vector<double> phase(static_cast<size_t>(chunk) + 1);
  double* chunk_phase = phase.data() + 1;
  std::vector<double> scratch(static_cast<size_t>(frame_count + chunk));

  // First walk: the phase at sample 0 and at every anchor, in sample order.
  std::vector<int> by_anchor(run_count);
  std::iota(by_anchor.begin(), by_anchor.end(), 0);
  std::stable_sort(by_anchor.begin(), by_anchor.end(),
                   [&](int a, int b) { return anchors[a] < anchors[b]; });
  std::vector<double> anchor_phases(run_count);
  double first_phase = 0.0;
  {
    const int64_t needed = int64_t{anchors[by_anchor.back()]} + 1;
    double before = 0.0;
    size_t next = 0;
    for (int64_t c0 = 0; c0 < needed; c0 += chunk) {
      const int n = static_cast<int>(std::min(chunk, needed - c0));
      AccumulatePhase(f0, frame_count, analysis_times, fs, static_cast<int>(c0), n, before,
                      chunk_phase, scratch.data());
      if (c0 == 0) first_phase = chunk_phase[0];
      for (; next < by_anchor.size() && anchors[by_anchor[next]] < c0 + n; ++next) {
        anchor_phases[by_anchor[next]] = chunk_phase[anchors[by_anchor[next]] - c0];
      }
      before = chunk_phase[n - 1];
    }
  }
  std::vector<double> references(run_count);
  for (int r = 0; r < run_count; ++r) {
    references[r] = RunReferencePhase(anchor_phases[r], first_phase);
  }

  // Second walk: the steps i -> i + 1 with i + 1 in the chunk, handed to every
  // run whose interval meets them, runs in order.
  std::vector<double> pulses;
  int r = 0;
  double before = 0.0;
  for (int64_t c0 = 0; c0 < input_length; c0 += chunk) {
    const int n = static_cast<int>(std::min(chunk, input_length - c0));
    AccumulatePhase(f0, frame_count, analysis_times, fs, static_cast<int>(c0), n, before,
                    chunk_phase, scratch.data());
    const int window_first = c0 == 0 ? 0 : static_cast<int>(c0) - 1;
    const double* window = c0 == 0 ? chunk_phase : phase.data();
    const int step_end = static_cast<int>(c0) + n - 1;
    for (; r < run_count; ++r) {
      PlaceRunPulses(fs, std::max(firsts[r], window_first), std::min(lasts[r], step_end), window,
                     window_first, references[r], &pulses);
      if (lasts[r] > step_end) break;
    }
    before = chunk_phase[n - 1];
    phase[0] = before;
  }
  pulses.shrink_to_fit();
  return pulses;
}

int FindAnalysisPulses(const double* x, int input_length, int fs, const double* f0, int frame_count,
                       const double* analysis_times, double* pulse_locations,
                       double frame_interval) {
  const std::vector<double> pulses =
      FindAnalysisPulseTimes(x, input_length, fs, f0, frame_count, analysis_times, frame_interval);
  std::copy(pulses.begin(), pulses.end(), pulse_locations);
  return static_cast<int>(pulses.size());
}
