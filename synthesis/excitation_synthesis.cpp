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
#include "common/vector_math.h"
#include "fft/complex_ops.h"

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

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
  double wrapped = RemainderOfTwoPi(phase);
  int pulse_count = 0;
  for (int k = 0; k + 1 < y_length; ++k) {
    phase = (sample_f0[k + 1] * TWO_PI) / fs + phase;
    const double next_wrapped = RemainderOfTwoPi(phase);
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
  if (first >= end) return;
  const double* source = response + (first - start);
  double* target = y + first;
  const int64_t count = end - first;
  // Two samples per register (the complex operations add componentwise).
  using Ops = fft_ops::FastComplexOps;
  int64_t j = 0;
  for (; j + 2 <= count; j += 2)
    Ops::Store(target + j, Ops::Add(Ops::Load(target + j), Ops::Load(source + j)));
  for (; j < count; ++j) target[j] += source[j];
}

namespace {

// BuildPulseResponse writing only pulse_response[0 .. length - 1]
// (length <= fft_size): the samples a placement adds.
void BuildPulseResponseHead(const double* const* spectrogram, const double* const* excitation,
                            int fft_size, int frame, MinPhaseWorkspace* min_phase_workspace,
                            ComplexToRealFft* inverse_fft, int length, double* pulse_response) {
  const int n = fft_size;
  assert(min_phase_workspace->length == n && inverse_fft->length == n && length <= n);
  const double* envelope = spectrogram[frame];
  double* log_amplitude = min_phase_workspace->log_amplitude;
  VectorLog(envelope, n / 2 + 1, log_amplitude);
  for (int j = 0; j <= n / 2; ++j) log_amplitude[j] = 0.5 * log_amplitude[j];
  ComputeMinimumPhaseSpectrum(min_phase_workspace);
  const Complex* m = min_phase_workspace->min_phase;
  const double* q = excitation[frame];
  Complex* product = inverse_fft->half_spectrum;
  // Complex products (a re m - b im m, a im m + b re m) of the row's pairs
  // (a, b); the end bins are real.
  product[0] = {q[0] * m[0].re, 0.0};
  ComplexProducts(q + 1, &m[1].re, n / 2 - 1, &product[1].re);
  product[n / 2] = {q[n - 1] * m[n / 2].re, 0.0};
  ExecuteTransformPlan(inverse_fft->plan);
  // n is a power of two: multiplying by 1 / n gives the quotients exactly.
  const double reciprocal = 1.0 / n;
  const double* signal = inverse_fft->time_signal;
  using Ops = fft_ops::FastComplexOps;
  int i = 0;
  for (; i + 2 <= length; i += 2)
    Ops::Store(pulse_response + i, Ops::Scale(Ops::Load(signal + i), reciprocal));
  for (; i < length; ++i) pulse_response[i] = signal[i] * reciprocal;
}

}  // namespace

void BuildPulseResponse(const double* const* spectrogram, const double* const* excitation,
                        int fft_size, int frame, MinPhaseWorkspace* min_phase_workspace,
                        ComplexToRealFft* inverse_fft, double* pulse_response) {
  BuildPulseResponseHead(spectrogram, excitation, fft_size, frame, min_phase_workspace, inverse_fft,
                         fft_size, pulse_response);
}

namespace {

constexpr int FRAMES_PER_BLOCK = 512;      // frames whose responses are built side by side
constexpr int64_t RESPONSES_PER_TASK = 8;  // responses a worker builds at a time
constexpr int SAMPLES_PER_RUN = 8192;      // output samples a pulse stream scans at a time

}  // namespace

namespace {

// f[k] = (f[k] * 2 pi) / fs: quotients that do not depend on one another,
// several to a register (four with AVX2, two on the baseline), the same as
// one at a time.
void PhaseStepsBaseline(int count, int fs, double* f, int k) {
#if defined(__SSE2__)
  const __m128d rate = _mm_set1_pd(static_cast<double>(fs));
  for (; k + 2 <= count; k += 2)
    _mm_storeu_pd(f + k, _mm_div_pd(_mm_mul_pd(_mm_loadu_pd(f + k), _mm_set1_pd(TWO_PI)), rate));
#endif
  for (; k < count; ++k) f[k] = (f[k] * TWO_PI) / fs;
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TRIVOX_SYNTHESIS_AVX2 1

__attribute__((target("avx2"))) int PhaseStepsAvx2(int count, int fs, double* f) {
  const __m256d rate = _mm256_set1_pd(static_cast<double>(fs));
  const __m256d two_pi = _mm256_set1_pd(TWO_PI);
  int k = 0;
  for (; k + 4 <= count; k += 4)
    _mm256_storeu_pd(f + k, _mm256_div_pd(_mm256_mul_pd(_mm256_loadu_pd(f + k), two_pi), rate));
  return k;
}

bool HasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#endif

void PhaseSteps(int count, int fs, double* f) {
  int k = 0;
#if defined(TRIVOX_SYNTHESIS_AVX2)
  if (HasAvx2()) k = PhaseStepsAvx2(count, fs, f);
#endif
  PhaseStepsBaseline(count, fs, f, k);
}

}  // namespace

SynthesisPulseStream::SynthesisPulseStream(const double* f0, int frame_count, int fs, int y_length,
                                           double frame_period_s)
    : fs_(fs),
      y_length_(y_length),
      frame_count_(frame_count),
      frame_period_s_(frame_period_s),
      extended_f0_(static_cast<size_t>(frame_count) + 1),
      extended_voicing_(static_cast<size_t>(frame_count) + 1) {
  assert(frame_count >= 1);
  assert(y_length <= 0 || (y_length - 1.0) / fs / frame_period_s < frame_count + 1.0);
  // The contours only: no sample times are asked for.
  ExtendFrameContours(f0, frame_count, fs, 0, nullptr, extended_f0_.data(),
                      extended_voicing_.data());
}

bool SynthesisPulseStream::NextRun(std::vector<double>* pulse_times) {
  if (next_sample_ >= y_length_) return false;
  // A run reads one sample past its end: the phase jump between two samples
  // is credited to the first.
  const int begin = next_sample_;
  const int end = std::min(y_length_, begin + SAMPLES_PER_RUN);
  const int count = end - begin;
  times_.resize(static_cast<size_t>(count));
  sample_f0_.resize(static_cast<size_t>(count));
  sample_voicing_.resize(static_cast<size_t>(count));
  IndexTimes(begin, count, fs_, times_.data());
  // Both contours on the frame grid at the same times: the grid coordinates
  // once, in place of the times (which are not needed after).
  double* coordinates = times_.data();
  GridCoordinates(times_.data(), count, 0.0, frame_period_s_, coordinates);
  InterpolateAtGridCoordinates(extended_f0_.data(), frame_count_ + 1, coordinates, count,
                               sample_f0_.data());
  InterpolateAtGridCoordinates(extended_voicing_.data(), frame_count_ + 1, coordinates, count,
                               sample_voicing_.data());
  for (int k = 0; k < count; ++k)
    if (!(sample_voicing_[k] > VOICING_THRESHOLD)) sample_f0_[k] = EXCITATION_DEFAULT_F0;
  // Each sample's phase step (f * 2 pi) / fs, in place: they do not depend on
  // one another, so they go ahead of the running sum.
  double* step = sample_f0_.data();
  PhaseSteps(count, fs_, step);
  int k = 0;
  if (begin == 0) {
    phase_ = step[0];
    wrapped_ = RemainderOfTwoPi(phase_);
    k = 1;
  }
  // Sample begin + k follows sample begin + k - 1, whose time is the pulse's.
  for (; k < count; ++k) {
    phase_ = step[k] + phase_;
    const double next_wrapped = RemainderOfTwoPi(phase_);
    if (std::fabs(next_wrapped - wrapped_) > PHASE_WRAP_THRESHOLD)
      pulse_times->push_back(static_cast<double>(begin + k - 1) / fs_);
    wrapped_ = next_wrapped;
  }
  next_sample_ = end;
  return true;
}

// The two workspaces of one worker.
struct ExcitationSynthesizer::Workspaces {
  explicit Workspaces(int size) : min_phase(size), inverse(size) {}
  OwnedMinPhaseWorkspace min_phase;
  OwnedComplexToRealFft inverse;
};

ExcitationSynthesizer::ExcitationSynthesizer(const double* f0, int frame_count, int fft_size,
                                             int fs, int y_length, double* y, double frame_period,
                                             ResponsePlacement placement, int threads)
    : frame_count_(frame_count),
      fft_size_(fft_size),
      fs_(fs),
      y_length_(y_length),
      y_(y),
      frame_period_(frame_period),
      placement_(placement),
      threads_(threads),
      pulses_(f0, frame_count, fs, y_length, frame_period / MS_PER_SECOND),
      workspaces_(static_cast<size_t>(WorkerSlots(threads))) {
  assert(frame_count >= 1 && fft_size >= 2);
  for (int i = 0; i < y_length; ++i) y[i] = 0.0;
}

ExcitationSynthesizer::~ExcitationSynthesizer() = default;

int ExcitationSynthesizer::AddedLength(const int* segment_half, int row) const {
  const int n = fft_size_;
  // Centred: fft_size / 2 samples after the analysis pulse at index half, as
  // far as the response reaches. Classic: the first fft_size / 2 samples.
  if (placement_ == ResponsePlacement::kCentred)
    return static_cast<int>(std::clamp<int64_t>(int64_t{segment_half[row]} + n / 2, 0, n));
  return n / 2;
}

int ExcitationSynthesizer::FrameOf(double t) const {
  return placement_ == ResponsePlacement::kCentred
             ? NearestFrameOfPulse(t, frame_period_, frame_count_)
             : std::clamp(FrameOfPulse(t, frame_period_), 0, frame_count_ - 1);
}

void ExcitationSynthesizer::FindBlockPulses(int first_frame, int count, ExcitationBlock* block) {
  assert(first_frame == next_pulse_frame_ && count >= 1 && first_frame + count <= frame_count_);
  const int end_frame = first_frame + count;
  next_pulse_frame_ = end_frame;
  block->first_frame = first_frame;
  block->count = count;
  block->pulse_times.clear();
  // The frame of a pulse never decreases along the stream.
  while (true) {
    if (pending_start_ == pending_.size()) {
      pending_.clear();
      pending_start_ = 0;
      if (pulses_done_ || !pulses_.NextRun(&pending_)) {
        pulses_done_ = true;
        return;
      }
      continue;
    }
    const double t = pending_[pending_start_];
    if (FrameOf(t) >= end_frame) return;  // its rows come with a later block
    assert(FrameOf(t) >= first_frame);
    ++pending_start_;
    block->pulse_times.push_back(t);
  }
}

void ExcitationSynthesizer::BuildBlock(const double* const* spectrogram,
                                       const double* const* excitation, const int* segment_half,
                                       ExcitationBlock* block) {
  const bool centred = placement_ == ResponsePlacement::kCentred;
  assert(!centred || segment_half != nullptr);
  const int n = fft_size_;
  // A response depends only on its frame, so consecutive pulses sharing a
  // frame (several per frame when F0 is scaled far up) share one response.
  std::vector<int>& rows = block->response_half;  // the responses' rows until they are built
  block->response_of_pulse.clear();
  rows.clear();
  for (double t : block->pulse_times) {
    const int row = FrameOf(t) - block->first_frame;
    if (rows.empty() || rows.back() != row) rows.push_back(row);
    block->response_of_pulse.push_back(static_cast<int>(rows.size()) - 1);
  }
  const size_t responses = rows.size();
  block->response_offset.resize(responses);
  block->response_length.resize(responses);
  int64_t total = 0;
  for (size_t r = 0; r < responses; ++r) {
    block->response_offset[r] = total;
    block->response_length[r] = AddedLength(segment_half, rows[r]);
    total += block->response_length[r];
  }
  // Only ever grown: a block reused for later frames keeps its buffer
  // unzeroed. Grown to the size needed alone, so that no huge page reaches
  // past the responses.
  if (block->samples.size() < static_cast<size_t>(total))
    block->samples = PageArray(static_cast<size_t>(total));
  ParallelFor(static_cast<int64_t>(responses), threads_, RESPONSES_PER_TASK,
              [&](int64_t begin, int64_t stop, int slot) {
                std::unique_ptr<Workspaces>& w = workspaces_[static_cast<size_t>(slot)];
                if (!w) w = std::make_unique<Workspaces>(n);
                for (int64_t r = begin; r < stop; ++r) {
                  const size_t i = static_cast<size_t>(r);
                  BuildPulseResponseHead(spectrogram, excitation, n, rows[i], &w->min_phase,
                                         &w->inverse, block->response_length[i],
                                         block->samples.data() + block->response_offset[i]);
                }
              });
  // The rows are no longer needed: the analysis pulse index of each response
  // (a classic response starts at the pulse itself).
  for (size_t r = 0; r < responses; ++r) rows[r] = centred ? segment_half[rows[r]] : 0;
}

void ExcitationSynthesizer::AddBlock(const ExcitationBlock& block) {
  assert(block.first_frame == next_frame_ && block.first_frame + block.count <= frame_count_);
  next_frame_ = block.first_frame + block.count;
  // The classic layout never writes the last output sample.
  const int64_t y_end = placement_ == ResponsePlacement::kCentred ? y_length_ : y_length_ - 1;
  // In pulse order, so every output sample sums the same values in the same
  // order whatever the thread count and the split of the rows.
  for (size_t p = 0; p < block.pulse_times.size(); ++p) {
    const int pulse = RoundHalfAway(block.pulse_times[p] * fs_);
    const size_t r = static_cast<size_t>(block.response_of_pulse[p]);
    // The analysis pulse sits at index half of a centred response.
    AddPulseResponse(block.samples.data() + block.response_offset[r], block.response_length[r],
                     int64_t{pulse} - block.response_half[r], y_end, y_);
  }
}

void ExcitationSynthesizer::AddFrames(int first_frame, int count, const double* const* spectrogram,
                                      const double* const* excitation, const int* segment_half) {
  assert(first_frame == next_frame_ && count >= 1 && first_frame + count <= frame_count_);
  // A few hundred frames at a time bound the responses held at once.
  for (int done = 0; done < count; done += FRAMES_PER_BLOCK) {
    const int part = std::min(FRAMES_PER_BLOCK, count - done);
    FindBlockPulses(first_frame + done, part, &block_);
    BuildBlock(spectrogram + done, excitation + done,
               segment_half != nullptr ? segment_half + done : nullptr, &block_);
    AddBlock(block_);
  }
}

void SynthesizeFromExcitation(const double* f0, int frame_count, const double* const* spectrogram,
                              const double* const* excitation, int fft_size, int fs, int y_length,
                              double* y, double frame_period, ResponsePlacement placement,
                              const int* segment_half, int threads) {
  assert(frame_count >= 1 && fft_size >= 2);
  if (y_length <= 0) return;
  ExcitationSynthesizer synthesizer(f0, frame_count, fft_size, fs, y_length, y, frame_period,
                                    placement, threads);
  synthesizer.AddFrames(0, frame_count, spectrogram, excitation, segment_half);
}
