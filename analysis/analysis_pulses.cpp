#include "analysis/analysis_pulses.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <vector>

#include "common/interpolation.h"
#include "common/parallel.h"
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
// Samples whose phase steps, or whose pulses, a worker forms at a time. The
// second walk starts each piece from the phase the first walk kept before it.
constexpr int64_t PIECE_SAMPLES = 8192;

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

// The contour as AccumulatePhase reads it: interpolated along the frames (0
// read as 150 Hz), or held at its one value for a single frame.
class SampleContour {
 public:
  SampleContour(const double* f0, int frame_count, const double* analysis_times)
      : held_(F0OrDefault(f0[0])) {
    if (frame_count == 1) return;
    std::vector<double> frame_f0(static_cast<size_t>(frame_count));
    for (int i = 0; i < frame_count; ++i) frame_f0[static_cast<size_t>(i)] = F0OrDefault(f0[i]);
    interpolated_.emplace_back(analysis_times, frame_f0.data(), frame_count);
  }
  // The phase steps of samples first .. first + count - 1 into steps, the
  // values AccumulatePhase sums; sample_times is room for count doubles.
  void Steps(int first, int count, int fs, double* sample_times, double* steps) const {
    if (interpolated_.empty()) {
      for (int k = 0; k < count; ++k) steps[k] = held_;
    } else {
      FillSampleTimes(first, count, fs, sample_times);
      interpolated_[0].Evaluate(sample_times, count, steps);
    }
    FrequenciesToSteps(count, fs, steps);
  }

 private:
  double held_;
  std::vector<PiecewiseLinear> interpolated_;  // empty for a single frame
};

// The running sum of AccumulatePhase over steps (in place) of samples
// first_sample .. first_sample + count - 1, phase_before the phase up to the
// sample before (unused when first_sample is 0).
void SumSteps(int first_sample, int count, double phase_before, double* phase) {
  double sum = phase_before;
  int k = 0;
  if (first_sample == 0) {
    sum = phase[0];
    k = 1;
  }
  for (; k < count; ++k) {
    sum = phase[k] + sum;
    phase[k] = sum;
  }
}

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
                                           int phase_chunk, int threads) {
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
  const SampleContour contour(f0, frame_count, analysis_times);
  const int64_t piece_count = (input_length + PIECE_SAMPLES - 1) / PIECE_SAMPLES;

  // First walk: the phase at sample 0, at every anchor and before every
  // piece, in sample order, a chunk at a time: the steps on every worker,
  // then their running sum.
  std::vector<int> by_anchor(run_count);
  std::iota(by_anchor.begin(), by_anchor.end(), 0);
  std::stable_sort(by_anchor.begin(), by_anchor.end(),
                   [&](int a, int b) { return anchors[a] < anchors[b]; });
  std::vector<double> anchor_phases(run_count);
  std::vector<double> piece_before(static_cast<size_t>(piece_count));
  double first_phase = 0.0;
  {
    const int64_t needed = std::max<int64_t>(int64_t{anchors[by_anchor.back()]} + 1,
                                             (piece_count - 1) * PIECE_SAMPLES);
    const int64_t chunk = std::min<int64_t>(
        phase_chunk > 0 ? phase_chunk : std::max<int64_t>(frame_count, MIN_PHASE_CHUNK), needed);
    std::vector<double> chunk_phase(static_cast<size_t>(chunk));
    std::vector<double> sample_times(static_cast<size_t>(chunk));
    double before = 0.0;
    size_t next = 0;
    int64_t next_piece = 1;
    for (int64_t c0 = 0; c0 < needed; c0 += chunk) {
      const int n = static_cast<int>(std::min(chunk, needed - c0));
      ParallelFor(n, threads, PIECE_SAMPLES, [&](int64_t begin, int64_t end, int) {
        contour.Steps(static_cast<int>(c0 + begin), static_cast<int>(end - begin), fs,
                      sample_times.data() + begin, chunk_phase.data() + begin);
      });
      SumSteps(static_cast<int>(c0), n, before, chunk_phase.data());
      if (c0 == 0) first_phase = chunk_phase[0];
      for (; next < by_anchor.size() && anchors[by_anchor[next]] < c0 + n; ++next) {
        anchor_phases[by_anchor[next]] = chunk_phase[anchors[by_anchor[next]] - c0];
      }
      for (; next_piece < piece_count && next_piece * PIECE_SAMPLES - 1 < c0 + n; ++next_piece)
        piece_before[static_cast<size_t>(next_piece)] =
            chunk_phase[next_piece * PIECE_SAMPLES - 1 - c0];
      before = chunk_phase[n - 1];
    }
  }
  std::vector<double> references(run_count);
  for (int r = 0; r < run_count; ++r) {
    references[r] = RunReferencePhase(anchor_phases[r], first_phase);
  }

  // Second walk, the pieces side by side: each forms its phase again from the
  // one kept before it and takes the steps i -> i + 1 with i + 1 in the piece,
  // handed to every run whose interval meets them, runs in order, into a list
  // of its own. The lists joined in piece order hold the pulses in sample order.
  struct PieceWorkspace {
    std::vector<double> phase;  // [0]: the sample before the piece
    std::vector<double> sample_times;
  };
  std::vector<PieceWorkspace> workspaces(static_cast<size_t>(WorkerSlots(threads)));
  std::vector<std::vector<double>> piece_pulses(static_cast<size_t>(piece_count));
  ParallelFor(piece_count, threads, 1, [&](int64_t begin, int64_t end, int slot) {
    PieceWorkspace& w = workspaces[static_cast<size_t>(slot)];
    if (w.phase.empty()) {
      w.phase.resize(PIECE_SAMPLES + 1);
      w.sample_times.resize(PIECE_SAMPLES);
    }
    double* piece_phase = w.phase.data() + 1;
    for (int64_t p = begin; p < end; ++p) {
      const int p0 = static_cast<int>(p * PIECE_SAMPLES);
      const int n = static_cast<int>(std::min<int64_t>(PIECE_SAMPLES, input_length - p0));
      const double before = piece_before[static_cast<size_t>(p)];
      contour.Steps(p0, n, fs, w.sample_times.data(), piece_phase);
      SumSteps(p0, n, before, piece_phase);
      w.phase[0] = before;
      const int window_first = p0 == 0 ? 0 : p0 - 1;
      const double* window = p0 == 0 ? piece_phase : w.phase.data();
      const int step_end = p0 + n - 1;
      // Intervals touch in time order, so both their ends ascend: the runs
      // that meet the piece are consecutive.
      int r = static_cast<int>(std::upper_bound(lasts.begin(), lasts.end(), window_first) -
                               lasts.begin());
      for (; r < run_count && firsts[r] < step_end; ++r)
        PlaceRunPulses(fs, std::max(firsts[r], window_first), std::min(lasts[r], step_end), window,
                       window_first, references[r], &piece_pulses[static_cast<size_t>(p)]);
    }
  });
  size_t total = 0;
  for (const std::vector<double>& found : piece_pulses) total += found.size();
  std::vector<double> pulses;
  pulses.reserve(total);
  for (std::vector<double>& found : piece_pulses) {
    pulses.insert(pulses.end(), found.begin(), found.end());
    std::vector<double>().swap(found);
  }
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
