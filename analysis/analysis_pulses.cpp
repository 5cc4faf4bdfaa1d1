#include "analysis/analysis_pulses.h"

#include <cassert>
#include <cmath>
#include <cstdint>
#include <vector>

#include "common/interpolation.h"
#include "common/shared_helpers.h"

namespace {

constexpr double PI = 3.141592653589793;
constexpr double TWO_PI = 2.0 * PI;
constexpr double EXCITATION_DEFAULT_F0 = 150.0;    // Hz, stands in for unvoiced frames
constexpr double PULSE_JUMP_THRESHOLD = PI / 2.0;  // rad, a jump of the wrapped phase

bool IsVoiced(double f0) { return f0 != 0.0; }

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

void AccumulatePhase(const double* f0, int frame_count, int input_length,
                     const double* analysis_times, int fs, double* phase) {
  assert(frame_count >= 1);
  if (input_length <= 0) return;
  std::vector<double> sample_f0(input_length);
  if (frame_count == 1) {
    // One frame has no interval to interpolate along: hold its value.
    const double value = F0OrDefault(f0[0]);
    for (int k = 0; k < input_length; ++k) sample_f0[k] = value;
  } else {
    std::vector<double> frame_f0(frame_count);
    for (int i = 0; i < frame_count; ++i) frame_f0[i] = F0OrDefault(f0[i]);
    // The sample times live in `phase` until the running sum overwrites them.
    for (int k = 0; k < input_length; ++k) phase[k] = static_cast<double>(k) / fs;
    InterpolateAt(analysis_times, frame_f0.data(), frame_count, phase, input_length,
                  sample_f0.data());
  }
  phase[0] = sample_f0[0] * 2.0 * PI / fs;
  for (int k = 1; k < input_length; ++k) {
    phase[k] = ((sample_f0[k] * 2.0) * PI) / fs + phase[k - 1];
  }
}

int PlaceRunPulses(int fs, int input_length, int run_start, int run_end, int run_anchor,
                   const double* phase, int pulse_count, double* pulse_locations,
                   double frame_interval) {
  assert(run_anchor >= 0 && run_anchor < input_length);
  // fs * run_start passes 32 bits within an hour at high rates: form it in double.
  int first = RoundHalfAway((static_cast<double>(fs) * run_start) * frame_interval);
  if (first < 0) first = 0;
  int last = RoundHalfAway((run_end + 1.0) * fs * frame_interval);
  if (last > input_length - 1) last = input_length - 1;

  const double anchor_phase = phase[run_anchor];
  const double turns = std::floor(phase[0] - ((anchor_phase * 0.5) / PI));
  const double reference = anchor_phase - TWO_PI * turns;
  for (int i = first; i < last; ++i) {
    const double a = std::fmod(phase[i + 1] - reference, TWO_PI);
    const double b = std::fmod(phase[i] - reference, TWO_PI);
    if (std::fabs(a - b) > PULSE_JUMP_THRESHOLD) {
      pulse_locations[pulse_count++] = static_cast<double>(i) / fs;
    }
  }
  return pulse_count;
}

int FindAnalysisPulses(const double* x, int input_length, int fs, const double* f0, int frame_count,
                       const double* analysis_times, double* pulse_locations,
                       double frame_interval) {
  assert(frame_count >= 1);
  if (input_length <= 0) return 0;
  const int run_count = CountVoicingRuns(f0, frame_count);
  std::vector<int> starts(run_count);
  std::vector<int> ends(run_count);
  std::vector<int> anchors(run_count);
  SplitVoicingRuns(f0, frame_count, run_count, starts.data(), ends.data());
  FindRunAnchors(x, input_length, run_count, starts.data(), ends.data(), fs, f0, anchors.data(),
                 frame_interval);

  std::vector<double> phase(input_length);
  AccumulatePhase(f0, frame_count, input_length, analysis_times, fs, phase.data());

  int pulse_count = 0;
  for (int r = 0; r < run_count; ++r) {
    pulse_count = PlaceRunPulses(fs, input_length, starts[r], ends[r], anchors[r], phase.data(),
                                 pulse_count, pulse_locations, frame_interval);
  }
  return pulse_count;
}
