#include "analysis/excitation_extraction.h"

#include <cassert>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "analysis/analysis_pulses.h"
#include "common/parallel.h"
#include "common/shared_helpers.h"
#include "common/vector_math.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr double PI = 3.141592653589793;
constexpr double EXCITATION_DEFAULT_F0 = 150.0;            // Hz, for frames not above the floor
constexpr double EXCITATION_F0_FLOOR = 71.0;               // Hz
constexpr double NEAREST_PULSE_START_DISTANCE = 100000.0;  // s
constexpr double SINGLE_FRAME_INTERVAL = 0.005;            // s, spacing assumed for one frame
constexpr int64_t FRAMES_PER_TASK = 32;                    // frames a worker takes at a time

// Entry i of the Hann window of `length` points without its zero end points.
double HannWeight(int i, int length) {
  return 0.5 - 0.5 * std::cos(((i + 1.0) * 2.0 * PI) / (length + 1.0));
}

// The Hann windows of the segment lengths met so far, made once per process:
// a window depends on its length alone, and every block of every run reads
// the same few hundred lengths, so they are kept instead of formed per call.
// Entries are written once under the lock and never change or move after.
class HannWindowCache {
 public:
  // Points windows[length] (an array of at least max_length + 1 pointers) at
  // the window of each length of `lengths` (each 1..max_length), making the
  // ones not yet kept.
  static void Find(const std::vector<int>& lengths, int max_length, const double** windows) {
    static HannWindowCache cache;
    const std::lock_guard<std::mutex> lock(cache.mutex_);
    if (cache.windows_.size() < static_cast<size_t>(max_length) + 1)
      cache.windows_.resize(static_cast<size_t>(max_length) + 1);
    for (int length : lengths) {
      std::unique_ptr<double[]>& window = cache.windows_[static_cast<size_t>(length)];
      if (!window) {
        window = std::make_unique<double[]>(static_cast<size_t>(length));
        for (int i = 0; i < length; ++i) window[i] = HannWeight(i, length);
      }
      windows[length] = window.get();
    }
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<double[]>> windows_;  // by length; null until made
};

// The segment windows of a block's frames, one per distinct segment length.
class SegmentWindows {
 public:
  // Windows for every length round(2 * period) of the count frames of f0;
  // lengths must not pass fft_size.
  SegmentWindows(int fs, const double* f0, int count, int fft_size)
      : windows_(static_cast<size_t>(fft_size) + 1, nullptr) {
    std::vector<int> lengths;
    std::vector<bool> seen(static_cast<size_t>(fft_size) + 1, false);
    for (int j = 0; j < count; ++j) {
      const int length = SegmentLength(ExcitationPeriodSamples(fs, f0[j]));
      if (length <= 0 || seen[static_cast<size_t>(length)]) continue;
      assert(length <= fft_size);
      seen[static_cast<size_t>(length)] = true;
      lengths.push_back(length);
    }
    HannWindowCache::Find(lengths, fft_size, windows_.data());
  }

  // The window of a length the constructor saw (null for lengths <= 0).
  const double* For(int length) const {
    if (length <= 0) return nullptr;
    assert(windows_[static_cast<size_t>(length)] != nullptr);
    return windows_[static_cast<size_t>(length)];
  }

  static int SegmentLength(double period_samples) { return RoundHalfAway(period_samples * 2.0); }

 private:
  std::vector<const double*> windows_;  // by length; null when unused
};

}  // namespace

int NearestPulseSample(int pulse_count, int fs, double current_time,
                       const double* pulse_locations) {
  if (pulse_count <= 0) return 0;
  // The distances fall (weakly) up to the first pulse at or after current_time and
  // rise from there, so the earliest minimum is that pulse or the start of the
  // plateau just before it. This equals a linear scan that keeps the first strictly
  // smaller distance, at logarithmic cost.
  int low = 0;
  int high = pulse_count;  // first index with pulse_locations[index] >= current_time
  while (low < high) {
    const int mid = low + (high - low) / 2;
    if (pulse_locations[mid] < current_time) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  int best = -1;
  double best_distance = NEAREST_PULSE_START_DISTANCE;
  if (high > 0) {
    int left = high - 1;
    const double left_distance = std::fabs(pulse_locations[left] - current_time);
    while (left > 0 && std::fabs(pulse_locations[left - 1] - current_time) == left_distance) {
      --left;
    }
    if (left_distance < best_distance) {
      best = left;
      best_distance = left_distance;
    }
  }
  if (high < pulse_count) {
    const double right_distance = std::fabs(pulse_locations[high] - current_time);
    if (right_distance < best_distance) best = high;
  }
  if (best < 0) best = 0;
  return RoundHalfAway(pulse_locations[best] * fs);
}

namespace {

// ExtractFrameExcitation on log_amplitude already negated, with
// forward_fft->time_signal known to hold zeros from *zeros_from on; updates
// *zeros_from. The frame loop keeps both across frames: the segment's zero
// tail is then cleared only where an earlier, longer segment wrote (the
// transform never writes its input).
void ExtractRow(const double* x, int input_length, int fs, RealToComplexFft* forward_fft,
                MinPhaseWorkspace* min_phase_workspace, const double* pulse_locations,
                int pulse_count, double* excitation_row, double current_time, double period_samples,
                const double* window, int* zeros_from) {
  const int n = forward_fft->length;
  assert(min_phase_workspace->length == n);
  ComputeMinimumPhaseSpectrum(min_phase_workspace);
  const Complex* inverse = min_phase_workspace->min_phase;

  const int centre = NearestPulseSample(pulse_count, fs, current_time, pulse_locations);
  const int segment_length = RoundHalfAway(period_samples * 2.0);
  assert(segment_length <= n);
  double* segment = forward_fft->time_signal;
  if (segment_length > 0) {
    const int half = RoundHalfAway(period_samples);
    const int64_t first = static_cast<int64_t>(centre) - half;
    if (first >= 0 && first + segment_length <= input_length && window != nullptr) {
      // The whole segment lies in the signal (nearly every frame): no clamping.
      const double* source = x + first;
      int i = 0;
#if defined(__SSE2__)
      for (; i + 2 <= segment_length; i += 2)
        _mm_storeu_pd(segment + i, _mm_mul_pd(_mm_loadu_pd(window + i), _mm_loadu_pd(source + i)));
#endif
      for (; i < segment_length; ++i) segment[i] = window[i] * source[i];
    } else {
      for (int i = 0; i < segment_length; ++i) {
        int64_t index = first + i;
        if (index < 0) index = 0;
        if (index > input_length - 1) index = input_length - 1;
        // An empty signal reads as silence.
        const double sample = input_length > 0 ? x[index] : 0.0;
        const double weight = window != nullptr ? window[i] : HannWeight(i, segment_length);
        segment[i] = weight * sample;
      }
    }
  }
  const int written = segment_length > 0 ? segment_length : 0;
  for (int i = written; i < *zeros_from; ++i) segment[i] = 0.0;
  *zeros_from = written;
  ExecuteTransformPlan(forward_fft->plan);
  const Complex* spectrum = forward_fft->half_spectrum;

  // The end bins' reciprocals are real. The bins between are complex
  // products (re s re i - im s im i, re s im i + im s re i).
  excitation_row[0] = spectrum[0].re * inverse[0].re;
  ComplexProducts(&spectrum[1].re, &inverse[1].re, n / 2 - 1, excitation_row + 1);
  excitation_row[n - 1] = spectrum[n / 2].re * inverse[n / 2].re;
}

}  // namespace

void ExtractFrameExcitation(const double* x, int input_length, int fs,
                            RealToComplexFft* forward_fft, MinPhaseWorkspace* min_phase_workspace,
                            const double* pulse_locations, int pulse_count, double* excitation_row,
                            double current_time, double period_samples, const double* window) {
  const int n = forward_fft->length;
  // The minimum-phase spectrum of the negated log amplitude is the reciprocal
  // of the envelope's (the cepstrum is linear in the log), so the division
  // becomes a product.
  double* log_amplitude = min_phase_workspace->log_amplitude;
  for (int k = 0; k <= n / 2; ++k) log_amplitude[k] = -log_amplitude[k];
  int zeros_from = n;  // nothing is known of the caller's input array
  ExtractRow(x, input_length, fs, forward_fft, min_phase_workspace, pulse_locations, pulse_count,
             excitation_row, current_time, period_samples, window, &zeros_from);
}

double ExcitationPeriodSamples(int fs, double f0_hz) {
  return fs / (f0_hz > EXCITATION_F0_FLOOR ? f0_hz : EXCITATION_DEFAULT_F0);
}

int ExcitationSegmentHalf(int fs, double f0_hz) {
  return RoundHalfAway(ExcitationPeriodSamples(fs, f0_hz));
}

double ExcitationFrameInterval(const double* analysis_times, int frame_count) {
  return frame_count > 1 ? analysis_times[1] - analysis_times[0] : SINGLE_FRAME_INTERVAL;
}

std::vector<double> FindExcitationPulses(const double* x, int x_length, int fs,
                                         const double* analysis_times, const double* f0,
                                         int frame_count, int threads) {
  assert(frame_count >= 1);
  return FindAnalysisPulseTimes(x, x_length, fs, f0, frame_count, analysis_times,
                                ExcitationFrameInterval(analysis_times, frame_count), 0, threads);
}

void ExtractExcitationRows(const double* x, int x_length, int fs, const double* pulse_times,
                           int pulse_count, double frame_interval, int first_frame, int count,
                           const double* f0, const double* const* spectrogram, int fft_size,
                           double** excitation, int* segment_half, int threads) {
  assert(first_frame >= 0 && count >= 0 && fft_size >= 2);
  if (count <= 0) return;
  // One pair of workspaces per worker; frames write only their own rows.
  struct FrameWorkspaces {
    explicit FrameWorkspaces(int size) : min_phase(size), forward(size), zeros_from(size) {}
    OwnedMinPhaseWorkspace min_phase;
    OwnedRealToComplexFft forward;
    int zeros_from;  // the forward input holds zeros from here on
  };
  std::vector<std::unique_ptr<FrameWorkspaces>> workspaces(
      static_cast<size_t>(WorkerSlots(threads)));
  const SegmentWindows windows(fs, f0, count, fft_size);
  ParallelFor(count, threads, FRAMES_PER_TASK, [&](int64_t begin, int64_t end, int slot) {
    std::unique_ptr<FrameWorkspaces>& w = workspaces[static_cast<size_t>(slot)];
    if (!w) w = std::make_unique<FrameWorkspaces>(fft_size);
    for (int64_t j = begin; j < end; ++j) {
      const double period_samples = ExcitationPeriodSamples(fs, f0[j]);
      // The negated log amplitude: its minimum-phase spectrum is the reciprocal one.
      double* log_amplitude = w->min_phase.log_amplitude;
      VectorLog(spectrogram[j], fft_size / 2 + 1, log_amplitude);
      for (int k = 0; k <= fft_size / 2; ++k) log_amplitude[k] = -(0.5 * log_amplitude[k]);
      // The frame's time comes from its index in the whole contour.
      const double current_time = static_cast<double>(first_frame + j) * frame_interval;
      ExtractRow(x, x_length, fs, &w->forward, &w->min_phase, pulse_times, pulse_count,
                 excitation[j], current_time, period_samples,
                 windows.For(SegmentWindows::SegmentLength(period_samples)), &w->zeros_from);
      if (segment_half != nullptr) segment_half[j] = RoundHalfAway(period_samples);
    }
  });
}

void ExtractExcitation(const double* x, int x_length, int fs, const double* analysis_times,
                       const double* f0, int frame_count, const double* const* spectrogram,
                       int fft_size, double** excitation, int* segment_half, int threads) {
  assert(frame_count >= 1 && fft_size >= 2);
  const std::vector<double> pulses =
      FindExcitationPulses(x, x_length, fs, analysis_times, f0, frame_count, threads);
  ExtractExcitationRows(x, x_length, fs, pulses.data(), static_cast<int>(pulses.size()),
                        ExcitationFrameInterval(analysis_times, frame_count), 0, frame_count, f0,
                        spectrogram, fft_size, excitation, segment_half, threads);
}
