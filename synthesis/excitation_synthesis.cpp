#include "synthesis/excitation_synthesis.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/interpolation.h"
#include "common/parallel.h"
#include "common/shared_helpers.h"

namespace {

constexpr double PI = 3.141592653589793;
constexpr double TWO_PI = 2.0 * PI;
constexpr double EXCITATION_DEFAULT_F0 = 150.0;  // Hz, pulse rate of unvoiced samples
constexpr double VOICING_THRESHOLD = 0.5;        // interpolated voicing above this is voiced
constexpr double PHASE_WRAP_THRESHOLD = PI;      // rad, a jump of the wrapped phase
constexpr double MS_PER_SECOND = 1000.0;

}  // namespace

void ExtendFrameContours(const double* f0, int frame_count, int fs, int y_length,
                         double* sample_times, double* extended_f0, double* extended_voicing) {
  assert(frame_count >= 1);
  for (int k = 0; k < y_length; ++k) sample_times[k] = static_cast<double>(k) / fs;
  for (int i = 0; i < frame_count; ++i) {
    extended_f0[i] = f0[i];
    extended_voicing[i] = f0[i] != 0.0 ? 1.0 : 0.0;
  }
  if (frame_count == 1) {
    extended_f0[1] = extended_f0[0];
    extended_voicing[1] = extended_voicing[0];
    return;
  }
  extended_f0[frame_count] = 2.0 * extended_f0[frame_count - 1] - extended_f0[frame_count - 2];
  extended_voicing[frame_count] =
      2.0 * extended_voicing[frame_count - 1] - extended_voicing[frame_count - 2];
}

int FindPhaseWraps(const double* sample_f0, const double* sample_times, int y_length, int fs,
                   double* pulse_times) {
  if (y_length <= 0) return 0;
  // The running phase and its wrap are carried along instead of stored: same sums, same order.
  double phase = (sample_f0[0] * TWO_PI) / fs;
  double wrapped = std::fmod(phase, TWO_PI);
  int pulse_count = 0;
  for (int k = 0; k + 1 < y_length; ++k) {
    phase = (sample_f0[k + 1] * TWO_PI) / fs + phase;
    const double next_wrapped = std::fmod(phase, TWO_PI);
    if (std::fabs(next_wrapped - wrapped) > PHASE_WRAP_THRESHOLD) {
      pulse_times[pulse_count++] = sample_times[k];
    }
    wrapped = next_wrapped;
  }
  return pulse_count;
}

int ComputeSynthesisPulses(const double* f0, int frame_count, int fs, int y_length,
                           double* pulse_times, double frame_period_s) {
  assert(frame_count >= 1);
  if (y_length <= 0) return 0;
  assert((y_length - 1.0) / fs / frame_period_s < frame_count + 1.0);
  std::vector<double> sample_times(y_length);
  std::vector<double> sample_f0(y_length);
  std::vector<double> sample_voicing(y_length);
  std::vector<double> extended_f0(frame_count + 1);
  std::vector<double> extended_voicing(frame_count + 1);
  ExtendFrameContours(f0, frame_count, fs, y_length, sample_times.data(), extended_f0.data(),
                      extended_voicing.data());
  InterpolateOnGrid(extended_f0.data(), frame_count + 1, sample_times.data(), y_length,
                    sample_f0.data(), 0.0, frame_period_s);
  InterpolateOnGrid(extended_voicing.data(), frame_count + 1, sample_times.data(), y_length,
                    sample_voicing.data(), 0.0, frame_period_s);
  for (int k = 0; k < y_length; ++k) {
    sample_voicing[k] = sample_voicing[k] > VOICING_THRESHOLD ? 1.0 : 0.0;
    if (sample_voicing[k] == 0.0) sample_f0[k] = EXCITATION_DEFAULT_F0;
  }
  return FindPhaseWraps(sample_f0.data(), sample_times.data(), y_length, fs, pulse_times);
}

int FrameOfPulse(double pulse_time, double frame_period) {
  return static_cast<int>(pulse_time / frame_period * MS_PER_SECOND);
}

int NearestFrameOfPulse(double pulse_time, double frame_period, int frame_count) {
  const double position = pulse_time / frame_period * MS_PER_SECOND;
  // Pulses lie inside the output, which ends within the grid; the bound only
  // keeps the conversion defined.
  if (!(position < frame_count)) return frame_count - 1;
  return std::clamp(RoundHalfAway(position), 0, frame_count - 1);
}

void AddPulseResponse(const double* response, int response_length, int64_t start, int64_t y_end,
                      double* y) {
  const int64_t first = std::max<int64_t>(start, 0);
  const int64_t end = std::min<int64_t>(start + response_length, y_end);
  for (int64_t j = first; j < end; ++j) y[j] += response[j - start];
}

void BuildPulseResponse(const double* const* spectrogram, const double* const* excitation,
                        int fft_size, int frame, MinPhaseWorkspace* min_phase_workspace,
                        ComplexToRealFft* inverse_fft, double* pulse_response) {
  const int n = fft_size;
  assert(min_phase_workspace->length == n && inverse_fft->length == n);
  const double* envelope = spectrogram[frame];
  for (int j = 0; j <= n / 2; ++j)
    min_phase_workspace->log_amplitude[j] = 0.5 * std::log(envelope[j]);
  ComputeMinimumPhaseSpectrum(min_phase_workspace);
  const Complex* m = min_phase_workspace->min_phase;
  const double* q = excitation[frame];
  Complex* product = inverse_fft->half_spectrum;
  product[0] = {q[0] * m[0].re, 0.0};
  for (int k = 1; k < n / 2; ++k) {
    const double a = q[2 * k - 1];
    const double b = q[2 * k];
    product[k] = {a * m[k].re - b * m[k].im, b * m[k].re + a * m[k].im};
  }
  product[n / 2] = {q[n - 1] * m[n / 2].re, 0.0};
  ExecuteTransformPlan(inverse_fft->plan);
  for (int i = 0; i < n; ++i) pulse_response[i] = inverse_fft->time_signal[i] / n;
}

namespace {

constexpr int PULSES_PER_BLOCK = 512;      // pulses whose responses are built side by side
constexpr int64_t RESPONSES_PER_TASK = 8;  // responses a worker builds at a time

// The two workspaces of one worker.
struct ResponseWorkspaces {
  explicit ResponseWorkspaces(int size) : min_phase(size), inverse(size) {}
  OwnedMinPhaseWorkspace min_phase;
  OwnedComplexToRealFft inverse;
};

}  // namespace

void SynthesizeFromExcitation(const double* f0, int frame_count, const double* const* spectrogram,
                              const double* const* excitation, int fft_size, int fs, int y_length,
                              double* y, double frame_period, ResponsePlacement placement,
                              const int* segment_half, int threads) {
  assert(frame_count >= 1 && fft_size >= 2);
  if (y_length <= 0) return;
  for (int i = 0; i < y_length; ++i) y[i] = 0.0;

  std::vector<double> pulse_times(y_length);
  const int pulse_count = ComputeSynthesisPulses(f0, frame_count, fs, y_length, pulse_times.data(),
                                                 frame_period / MS_PER_SECOND);

  const bool centred = placement == ResponsePlacement::kCentred;
  assert(!centred || segment_half != nullptr);
  // The classic layout never writes the last output sample.
  const int64_t y_end = centred ? y_length : y_length - 1;
  auto frame_of = [&](double t) {
    return centred ? NearestFrameOfPulse(t, frame_period, frame_count)
                   : std::clamp(FrameOfPulse(t, frame_period), 0, frame_count - 1);
  };

  // Block by block: the responses of the block's frames are built on the
  // workers, then added in pulse order, so every output sample sums the same
  // values in the same order whatever the thread count. A response depends
  // only on its frame, so consecutive pulses sharing a frame (several per
  // frame when F0 is scaled far up) share one response.
  std::vector<std::unique_ptr<ResponseWorkspaces>> workspaces(
      static_cast<size_t>(WorkerSlots(threads)));
  std::vector<int> block_frames;    // the distinct frames of the block, in pulse order
  std::vector<int> pulse_response;  // per pulse of the block: its entry in block_frames
  block_frames.reserve(PULSES_PER_BLOCK);
  pulse_response.reserve(PULSES_PER_BLOCK);
  std::vector<double> responses(static_cast<size_t>(PULSES_PER_BLOCK) * fft_size);
  for (int block_start = 0; block_start < pulse_count; block_start += PULSES_PER_BLOCK) {
    const int block_end = std::min(pulse_count, block_start + PULSES_PER_BLOCK);
    block_frames.clear();
    pulse_response.clear();
    for (int p = block_start; p < block_end; ++p) {
      const int frame = frame_of(pulse_times[p]);
      if (block_frames.empty() || block_frames.back() != frame) block_frames.push_back(frame);
      pulse_response.push_back(static_cast<int>(block_frames.size()) - 1);
    }
    ParallelFor(static_cast<int64_t>(block_frames.size()), threads, RESPONSES_PER_TASK,
                [&](int64_t begin, int64_t end, int slot) {
                  std::unique_ptr<ResponseWorkspaces>& w = workspaces[static_cast<size_t>(slot)];
                  if (!w) w = std::make_unique<ResponseWorkspaces>(fft_size);
                  for (int64_t r = begin; r < end; ++r)
                    BuildPulseResponse(spectrogram, excitation, fft_size,
                                       block_frames[static_cast<size_t>(r)], &w->min_phase,
                                       &w->inverse, responses.data() + r * fft_size);
                });
    for (int p = block_start; p < block_end; ++p) {
      const int pulse = RoundHalfAway(pulse_times[p] * fs);
      const int r = pulse_response[static_cast<size_t>(p - block_start)];
      const int frame = block_frames[static_cast<size_t>(r)];
      const double* response = responses.data() + static_cast<int64_t>(r) * fft_size;
      if (centred) {
        // The analysis pulse sits at index half of the response; keep fft_size / 2
        // samples after it, as far as the response reaches.
        const int64_t half = segment_half[frame];
        const int64_t length = std::clamp<int64_t>(half + fft_size / 2, 0, fft_size);
        AddPulseResponse(response, static_cast<int>(length), int64_t{pulse} - half, y_end, y);
      } else {
        AddPulseResponse(response, fft_size / 2, pulse, y_end, y);
      }
    }
  }
}
