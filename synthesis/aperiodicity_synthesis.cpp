#include "synthesis/aperiodicity_synthesis.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "common/interpolation.h"
#include "common/parallel.h"
#include "common/shared_helpers.h"
#include "common/vector_math.h"

namespace {

constexpr double TWO_PI = 6.283185307179586;
constexpr double PI = 3.141592653589793;
static_assert(TWO_PI == 2.0 * PI, "the pulse stream's phase wraps use RemainderOfTwoPi");
// Linear power below which a bin is taken as this value before its logarithm:
// an envelope bin of 0 would make the minimum-phase spectrum NaN everywhere.
constexpr double MIN_POWER = 1e-300;

}  // namespace

void HalfLogAmplitudes(const double* power, int n, double* out) {
  // NaN compares false and takes the floor as well.
  for (int k = 0; k < n; ++k) out[k] = power[k] >= MIN_POWER ? power[k] : MIN_POWER;
  VectorLog(out, n, out);
  for (int k = 0; k < n; ++k) out[k] = 0.5 * out[k];
}

namespace {

// Frame interval of a pulse time: lo, hi and the weight of hi.
struct FramePair {
  int lo;
  int hi;
  double r;
};

FramePair FramesAround(double pulse_time, double frame_period_s, int frame_count) {
  const double c = pulse_time / frame_period_s;
  const double last = frame_count - 1;
  const int lo = static_cast<int>(std::min(std::floor(c), last));
  const int hi = static_cast<int>(std::min(std::ceil(c), last));
  return {lo, hi, c - lo};
}

// Draws noise_length values into noise and takes their mean away (summed in
// draw order), so a pulse's noise carries no DC into its response.
void DrawZeroMeanNoise(int noise_length, NoiseGenerator* noise_generator, double* noise) {
  noise_generator->Fill(noise, noise_length);
  double sum = 0.0;
  for (int i = 0; i < noise_length; ++i) sum += noise[i];
  if (noise_length > 0) {
    const double mean = sum / noise_length;
    for (int i = 0; i < noise_length; ++i) noise[i] -= mean;
  }
}

// The radians per bin of the linear phase that moves a response by
// -pulse_offset samples.
double PhaseSlope(double pulse_offset, int fft_size) { return pulse_offset * TWO_PI / fft_size; }

// The bin loops of one pulse, two bins to a register where SSE2 is there; each
// lane does the scalar arithmetic (a - b as a + (-b), which is the same value).

// out[k] = lo[k] * lo_weight + hi[k] * hi_weight, k < n.
void InterpolateRow(const double* lo, const double* hi, double lo_weight, double hi_weight, int n,
                    double* out) {
  int k = 0;
#if defined(__SSE2__)
  const __m128d wl = _mm_set1_pd(lo_weight), wh = _mm_set1_pd(hi_weight);
  for (; k + 2 <= n; k += 2)
    _mm_storeu_pd(out + k, _mm_add_pd(_mm_mul_pd(_mm_loadu_pd(lo + k), wl),
                                      _mm_mul_pd(_mm_loadu_pd(hi + k), wh)));
#endif
  for (; k < n; ++k) out[k] = lo[k] * lo_weight + hi[k] * hi_weight;
}

// out[k] = in[k]^2, k < n (in place allowed).
void SquareRow(const double* in, int n, double* out) {
  int k = 0;
#if defined(__SSE2__)
  for (; k + 2 <= n; k += 2) {
    const __m128d v = _mm_loadu_pd(in + k);
    _mm_storeu_pd(out + k, _mm_mul_pd(v, v));
  }
#endif
  for (; k < n; ++k) out[k] = in[k] * in[k];
}

// out[k] = m[k] * gain, k < n.
void ScaleBins(const Complex* m, double gain, int n, Complex* out) {
  for (int k = 0; k < n; ++k) {
#if defined(__SSE2__)
    _mm_storeu_pd(&out[k].re, _mm_mul_pd(_mm_loadu_pd(&m[k].re), _mm_set1_pd(gain)));
#else
    out[k].re = m[k].re * gain;
    out[k].im = m[k].im * gain;
#endif
  }
}

#if defined(__SSE2__)
// noise * m for one bin: (nz.re m.re - nz.im m.im, nz.re m.im + nz.im m.re).
inline __m128d MultiplyBin(const Complex& m, const Complex& noise) {
  const __m128d r = _mm_loadu_pd(&m.re);
  const __m128d negate_re = _mm_set_pd(0.0, -0.0);
  const __m128d swapped = _mm_shuffle_pd(r, r, 1);  // (m.im, m.re)
  return _mm_add_pd(_mm_mul_pd(_mm_set1_pd(noise.re), r),
                    _mm_xor_pd(_mm_mul_pd(_mm_set1_pd(noise.im), swapped), negate_re));
}
#endif

// out[k] = noise[k] * m[k] (+ out[k] when accumulate), k < n.
void MultiplyBins(const Complex* m, const Complex* noise, int n, bool accumulate, Complex* out) {
#if defined(__SSE2__)
  if (accumulate) {
    for (int k = 0; k < n; ++k)
      _mm_storeu_pd(&out[k].re, _mm_add_pd(_mm_loadu_pd(&out[k].re), MultiplyBin(m[k], noise[k])));
  } else {
    for (int k = 0; k < n; ++k) _mm_storeu_pd(&out[k].re, MultiplyBin(m[k], noise[k]));
  }
#else
  for (int k = 0; k < n; ++k) {
    const double re = noise[k].re * m[k].re - noise[k].im * m[k].im;
    const double im = noise[k].re * m[k].im + noise[k].im * m[k].re;
    out[k].re = accumulate ? out[k].re + re : re;
    out[k].im = accumulate ? out[k].im + im : im;
  }
#endif
}

// out[i] = src[(i + n/2) mod n] * scale, i < n (n even; distinct arrays).
void SwapHalvesScaled(const double* src, int n, double scale, double* out) {
  const int half = n / 2;
  int i = 0;
#if defined(__SSE2__)
  const __m128d g = _mm_set1_pd(scale);
  for (; i + 2 <= half; i += 2) {
    _mm_storeu_pd(out + i, _mm_mul_pd(_mm_loadu_pd(src + half + i), g));
    _mm_storeu_pd(out + half + i, _mm_mul_pd(_mm_loadu_pd(src + i), g));
  }
#endif
  for (; i < half; ++i) {
    out[i] = src[i + half] * scale;
    out[i + half] = src[i] * scale;
  }
}

// out[i] += in[i], i < n: a pulse's response added into the output.
void AddInto(const double* in, long long n, double* out) {
  long long i = 0;
#if defined(__SSE2__)
  for (; i + 2 <= n; i += 2)
    _mm_storeu_pd(out + i, _mm_add_pd(_mm_loadu_pd(out + i), _mm_loadu_pd(in + i)));
#endif
  for (; i < n; ++i) out[i] += in[i];
}

// Per-pulse arrays, set up once per worker: the rows at the pulse time, and
// how much of the forward workspace's input the last pulse left non-zero.
struct PulseScratch {
  explicit PulseScratch(int fft_size)
      : envelope(static_cast<size_t>(fft_size / 2 + 1)),
        aperiodic_power(envelope.size()),
        noise_extent(fft_size) {}
  std::vector<double> envelope, aperiodic_power;
  // The forward input is zero from here on (the transform leaves its input
  // alone): a pulse clears only what the one before wrote beyond its noise.
  int noise_extent;
};

// MakePulseResponse on a worker's scratch. The periodic and aperiodic parts
// are linear in their spectra, so those are summed (the periodic one weighted
// by sqrt(noise_length)) and go through one backward transform; the linear
// phase joins each minimum phase in its exponentials; the rows are
// interpolated once, the aperiodicity only where it is read.
void BuildPulseResponse(int noise_length, const double* const* spectrogram, int fft_size,
                        const double* const* aperiodicity, int frame_count,
                        RealToComplexFft* forward_workspace, ComplexToRealFft* backward_workspace,
                        MinPhaseWorkspace* min_phase_workspace, PulseScratch* scratch,
                        double* response, double voiced, double frame_period_s, double pulse_time,
                        double pulse_offset, NoiseGenerator* noise_generator) {
  assert(noise_length >= 0 && noise_length <= fft_size);
  if (noise_length == 0) {
    // Both parts are weighted by the noise: nothing to add, nothing to draw.
    std::fill(response, response + fft_size, 0.0);
    return;
  }
  const int bins = fft_size / 2 + 1;
  const bool is_voiced = voiced != 0.0;
  double* envelope = scratch->envelope.data();
  double* aperiodic_power = scratch->aperiodic_power.data();
  const FramePair f = FramesAround(pulse_time, frame_period_s, frame_count);
  const double lo_weight = 1.0 - f.r;
  if (f.lo == f.hi) {
    std::copy(spectrogram[f.lo], spectrogram[f.lo] + bins, envelope);
    if (is_voiced) SquareRow(aperiodicity[f.lo], bins, aperiodic_power);
  } else {
    InterpolateRow(spectrogram[f.lo], spectrogram[f.hi], lo_weight, f.r, bins, envelope);
    if (is_voiced) {
      InterpolateRow(aperiodicity[f.lo], aperiodicity[f.hi], lo_weight, f.r, bins, aperiodic_power);
      SquareRow(aperiodic_power, bins, aperiodic_power);
    }
  }

  const double phase_slope = PhaseSlope(pulse_offset, fft_size);
  double* log_amplitude = min_phase_workspace->log_amplitude;
  const Complex* m = min_phase_workspace->min_phase;
  Complex* spectrum = backward_workspace->half_spectrum;
  if (is_voiced) {
    for (int k = 0; k < bins; ++k) log_amplitude[k] = envelope[k] * (1.0 - aperiodic_power[k]);
    HalfLogAmplitudes(log_amplitude, bins, log_amplitude);
    ComputeRotatedMinimumPhaseSpectrum(min_phase_workspace, phase_slope);
    ScaleBins(m, std::sqrt(static_cast<double>(noise_length)), bins, spectrum);
  }

  double* noise = forward_workspace->time_signal;
  DrawZeroMeanNoise(noise_length, noise_generator, noise);
  if (scratch->noise_extent > noise_length)
    std::fill(noise + noise_length, noise + scratch->noise_extent, 0.0);
  scratch->noise_extent = noise_length;
  ExecuteTransformPlan(forward_workspace->plan);

  if (is_voiced) {
    for (int k = 0; k < bins; ++k) log_amplitude[k] = envelope[k] * aperiodic_power[k];
    HalfLogAmplitudes(log_amplitude, bins, log_amplitude);
  } else {
    HalfLogAmplitudes(envelope, bins, log_amplitude);
  }
  ComputeRotatedMinimumPhaseSpectrum(min_phase_workspace, phase_slope);
  MultiplyBins(m, forward_workspace->half_spectrum, bins, is_voiced, spectrum);
  ExecuteTransformPlan(backward_workspace->plan);
  // 1 / fft_size is a power of two: the scaling is exact.
  SwapHalvesScaled(backward_workspace->time_signal, fft_size, 1.0 / fft_size, response);
}

}  // namespace

void SwapHalves(const double* src, int n, double* dst) {
  assert(n % 2 == 0);
  SwapHalvesScaled(src, n, 1.0, dst);
}

void EnvelopeAtTime(int frame_count, const double* const* spectrogram, int fft_size, double* out,
                    double pulse_time, double frame_period_s) {
  const FramePair f = FramesAround(pulse_time, frame_period_s, frame_count);
  const double* row_lo = spectrogram[f.lo];
  const double* row_hi = spectrogram[f.hi];
  for (int k = 0; k <= fft_size / 2; ++k)
    out[k] = f.lo == f.hi ? row_lo[k] : row_lo[k] * (1.0 - f.r) + row_hi[k] * f.r;
}

void AperiodicPowerAtTime(int frame_count, const double* const* aperiodicity, int fft_size,
                          double* out, double pulse_time, double frame_period_s) {
  const FramePair f = FramesAround(pulse_time, frame_period_s, frame_count);
  const double* row_lo = aperiodicity[f.lo];
  const double* row_hi = aperiodicity[f.hi];
  for (int k = 0; k <= fft_size / 2; ++k) {
    const double a = f.lo == f.hi ? row_lo[k] : row_lo[k] * (1.0 - f.r) + row_hi[k] * f.r;
    out[k] = a * a;
  }
}

void PeriodicResponse(int fft_size, const double* envelope, const double* aperiodic_power,
                      double pulse_offset, ComplexToRealFft* backward_workspace,
                      MinPhaseWorkspace* min_phase_workspace, double* out, double voiced) {
  if (voiced == 0.0) {
    std::fill(out, out + fft_size, 0.0);
    return;
  }
  const int bins = fft_size / 2 + 1;
  double* log_amplitude = min_phase_workspace->log_amplitude;
  for (int k = 0; k < bins; ++k) log_amplitude[k] = envelope[k] * (1.0 - aperiodic_power[k]);
  HalfLogAmplitudes(log_amplitude, bins, log_amplitude);
  ComputeRotatedMinimumPhaseSpectrum(min_phase_workspace, PhaseSlope(pulse_offset, fft_size));
  std::copy(min_phase_workspace->min_phase, min_phase_workspace->min_phase + bins,
            backward_workspace->half_spectrum);
  ExecuteTransformPlan(backward_workspace->plan);
  SwapHalves(backward_workspace->time_signal, fft_size, out);
}

void AperiodicResponse(int noise_length, int fft_size, const double* envelope,
                       const double* aperiodic_power, double pulse_offset,
                       RealToComplexFft* forward_workspace, ComplexToRealFft* backward_workspace,
                       MinPhaseWorkspace* min_phase_workspace, double* out, double voiced,
                       NoiseGenerator* noise_generator) {
  assert(noise_length >= 0 && noise_length <= fft_size);
  double* noise = forward_workspace->time_signal;
  DrawZeroMeanNoise(noise_length, noise_generator, noise);
  std::fill(noise + noise_length, noise + fft_size, 0.0);
  ExecuteTransformPlan(forward_workspace->plan);
  const int bins = fft_size / 2 + 1;
  double* log_amplitude = min_phase_workspace->log_amplitude;
  for (int k = 0; k < bins; ++k)
    log_amplitude[k] = voiced == 0.0 ? envelope[k] : envelope[k] * aperiodic_power[k];
  HalfLogAmplitudes(log_amplitude, bins, log_amplitude);
  ComputeRotatedMinimumPhaseSpectrum(min_phase_workspace, PhaseSlope(pulse_offset, fft_size));
  MultiplyBins(min_phase_workspace->min_phase, forward_workspace->half_spectrum, bins, false,
               backward_workspace->half_spectrum);
  ExecuteTransformPlan(backward_workspace->plan);
  SwapHalves(backward_workspace->time_signal, fft_size, out);
}

void MakePulseResponse(int noise_length, const double* const* spectrogram, int fft_size,
                       const double* const* aperiodicity, int frame_count,
                       RealToComplexFft* forward_workspace, ComplexToRealFft* backward_workspace,
                       MinPhaseWorkspace* min_phase_workspace, double* response, double voiced,
                       double frame_period_s, double pulse_time, double pulse_offset,
                       NoiseGenerator* noise) {
  PulseScratch scratch(fft_size);
  BuildPulseResponse(noise_length, spectrogram, fft_size, aperiodicity, frame_count,
                     forward_workspace, backward_workspace, min_phase_workspace, &scratch, response,
                     voiced, frame_period_s, pulse_time, pulse_offset, noise);
}

void PrepareContours(const double* f0, int frame_count, int fs, int y_length, double frame_period_s,
                     double* output_sample_times, double* frame_times, double* f0_table,
                     double* voicing_table) {
  assert(frame_count >= 2);
  for (int i = 0; i < y_length; ++i) output_sample_times[i] = static_cast<double>(i) / fs;
  for (int j = 0; j <= frame_count; ++j) frame_times[j] = j * frame_period_s;
  for (int j = 0; j < frame_count; ++j) {
    f0_table[j] = f0[j];
    voicing_table[j] = f0[j] != 0.0 ? 1.0 : 0.0;
  }
  const int n = frame_count;
  f0_table[n] = 2.0 * f0_table[n - 1] - f0_table[n - 2];
  voicing_table[n] = 2.0 * voicing_table[n - 1] - voicing_table[n - 2];
}

int LocatePulses(const double* f0_per_sample, const double* times, int y_length, int fs,
                 double* pulse_times, int* pulse_samples, double* pulse_offsets) {
  double* phase = new double[y_length];
  double* wrapped = new double[y_length];
  for (int i = 0; i < y_length; ++i) {
    const double increment = f0_per_sample[i] * TWO_PI / fs;
    phase[i] = i == 0 ? increment : phase[i - 1] + increment;
    wrapped[i] = std::fmod(phase[i], TWO_PI);
  }
  int count = 0;
  for (int i = 0; i + 1 < y_length; ++i) {
    if (!(std::fabs(wrapped[i + 1] - wrapped[i]) > PI)) continue;
    pulse_times[count] = times[i];
    pulse_samples[count] = RoundHalfAway(fs * times[i]);
    // Where F0 passes through 0 the quotient has no finite value; such a
    // pulse is left on its sample.
    const double offset = (std::fmod(phase[i], PI) - PI) / (f0_per_sample[i] * TWO_PI / fs);
    pulse_offsets[count] = std::isfinite(offset) ? offset : 0.0;
    ++count;
  }
  delete[] phase;
  delete[] wrapped;
  return count;
}

int PlacePulses(const double* f0, int frame_count, int fs, int y_length, double frame_period_s,
                double* pulse_times, int* pulse_samples, double* pulse_offsets, double* voicing,
                double* f0_per_sample) {
  double* times = new double[y_length];
  double* frame_times = new double[frame_count + 1];
  double* f0_table = new double[frame_count + 1];
  double* voicing_table = new double[frame_count + 1];
  PrepareContours(f0, frame_count, fs, y_length, frame_period_s, times, frame_times, f0_table,
                  voicing_table);
  InterpolateAt(frame_times, f0_table, frame_count + 1, times, y_length, f0_per_sample);
  InterpolateAt(frame_times, voicing_table, frame_count + 1, times, y_length, voicing);
  for (int i = 0; i < y_length; ++i) {
    voicing[i] = voicing[i] > VOICING_THRESHOLD ? 1.0 : 0.0;
    if (voicing[i] == 0.0) f0_per_sample[i] = UNVOICED_PULSE_RATE;
  }
  const int count =
      LocatePulses(f0_per_sample, times, y_length, fs, pulse_times, pulse_samples, pulse_offsets);
  delete[] times;
  delete[] frame_times;
  delete[] f0_table;
  delete[] voicing_table;
  return count;
}

namespace {

constexpr int PULSES_PER_BLOCK = 256;      // pulses whose responses are built side by side
constexpr int64_t RESPONSES_PER_TASK = 4;  // responses a worker builds at a time
constexpr int SAMPLES_PER_RUN = 8192;      // output samples a pulse stream scans at a time

}  // namespace

AperiodicityPulseStream::AperiodicityPulseStream(const double* f0, int frame_count, int fs,
                                                 int y_length, double frame_period_s)
    : fs_(fs),
      y_length_(y_length),
      knots_(static_cast<size_t>(frame_count) + 1),
      widths_(static_cast<size_t>(frame_count)),
      f0_table_(knots_.size()),
      voicing_table_(knots_.size()) {
  assert(frame_count >= 2);
  // The contours only: no sample times are asked for.
  PrepareContours(f0, frame_count, fs, 0, frame_period_s, nullptr, knots_.data(), f0_table_.data(),
                  voicing_table_.data());
  FirstDifference(knots_.data(), frame_count + 1, widths_.data());
}

AperiodicityPulseStream::~AperiodicityPulseStream() = default;

namespace {

// One interval of the contours for a run of sample times: each reads
// (table[end] - table[end - 1]) * s + table[end - 1] with
// s = (time - knot) / width, rounded as written, as PiecewiseLinear reads
// them. Fills f0 (UNVOICED_PULSE_RATE where unvoiced), voicing (0 or 1)
// and the phase increments f0 * 2 pi / fs.
struct ContourInterval {
  double knot, width;
  double f0_start, f0_rise, voicing_start, voicing_rise;
};

void ReadContours(const ContourInterval& c, const double* times, int count, double fs, double* f0,
                  double* voicing, double* increments) {
  for (int i = 0; i < count; ++i) {
    const double s = (times[i] - c.knot) / c.width;
    const double v = c.voicing_rise * s + c.voicing_start;
    voicing[i] = v > VOICING_THRESHOLD ? 1.0 : 0.0;
    f0[i] = voicing[i] == 0.0 ? UNVOICED_PULSE_RATE : c.f0_rise * s + c.f0_start;
    increments[i] = f0[i] * TWO_PI / fs;
  }
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TRIVOX_HAVE_AVX_PULSE_STREAM 1
#define PULSE_STREAM_AVX_TARGET __attribute__((target("avx")))

// ReadContours four samples at a time: its two divisions per sample are independent.
PULSE_STREAM_AVX_TARGET void ReadContoursAvx(const ContourInterval& c, const double* times,
                                             int count, double fs, double* f0, double* voicing,
                                             double* increments) {
  const __m256d knot = _mm256_set1_pd(c.knot), width = _mm256_set1_pd(c.width);
  const __m256d f0_start = _mm256_set1_pd(c.f0_start), f0_rise = _mm256_set1_pd(c.f0_rise);
  const __m256d v_start = _mm256_set1_pd(c.voicing_start);
  const __m256d v_rise = _mm256_set1_pd(c.voicing_rise);
  const __m256d threshold = _mm256_set1_pd(VOICING_THRESHOLD), one = _mm256_set1_pd(1.0);
  const __m256d unvoiced = _mm256_set1_pd(UNVOICED_PULSE_RATE);
  const __m256d two_pi = _mm256_set1_pd(TWO_PI), fs4 = _mm256_set1_pd(fs);
  int i = 0;
  for (; i + 4 <= count; i += 4) {
    const __m256d s = _mm256_div_pd(_mm256_sub_pd(_mm256_loadu_pd(times + i), knot), width);
    const __m256d v = _mm256_add_pd(_mm256_mul_pd(v_rise, s), v_start);
    const __m256d voiced = _mm256_cmp_pd(v, threshold, _CMP_GT_OQ);
    const __m256d f =
        _mm256_blendv_pd(unvoiced, _mm256_add_pd(_mm256_mul_pd(f0_rise, s), f0_start), voiced);
    _mm256_storeu_pd(voicing + i, _mm256_and_pd(voiced, one));
    _mm256_storeu_pd(f0 + i, f);
    _mm256_storeu_pd(increments + i, _mm256_div_pd(_mm256_mul_pd(f, two_pi), fs4));
  }
  ReadContours(c, times + i, count - i, fs, f0 + i, voicing + i, increments + i);
}

bool HasAvxForPulseStream() {
  static const bool has = __builtin_cpu_supports("avx");
  return has;
}
#endif

}  // namespace

namespace {

void WrapPhasesPlainly(const double* phases, int count, double* wrapped) {
  for (int i = 0; i < count; ++i) wrapped[i] = RemainderOfTwoPi(phases[i]);
}

#ifdef TRIVOX_HAVE_AVX_PULSE_STREAM
// (magnitude - quotient * high) - quotient * low, per lane.
PULSE_STREAM_AVX_TARGET inline __attribute__((always_inline)) __m256d RemainderAfter(
    __m256d magnitude, __m256d quotient, __m256d high, __m256d low) {
  return _mm256_sub_pd(_mm256_sub_pd(magnitude, _mm256_mul_pd(quotient, high)),
                       _mm256_mul_pd(quotient, low));
}

// RemainderOfTwoPi four phases at a time, with its operations: the quotient
// by a division and a truncation, the remainder against 2 pi split into a
// 33-bit and a 20-bit part, one correction either way, the sign of the
// phase. A group with a phase at or above 2^20 * 2 pi (or not finite) goes
// to RemainderOfTwoPi whole.
PULSE_STREAM_AVX_TARGET void WrapPhasesAvx(const double* phases, int count, double* wrapped) {
  const double two_pi_high =
      std::bit_cast<double>(std::bit_cast<uint64_t>(TWO_PI) & ~((uint64_t{1} << 20) - 1));
  const __m256d two_pi = _mm256_set1_pd(TWO_PI), high = _mm256_set1_pd(two_pi_high);
  const __m256d low = _mm256_set1_pd(TWO_PI - two_pi_high);
  const __m256d limit = _mm256_set1_pd(1048576.0 * TWO_PI), one = _mm256_set1_pd(1.0);
  const __m256d sign = _mm256_set1_pd(-0.0), zero = _mm256_setzero_pd();
  int i = 0;
  for (; i + 4 <= count; i += 4) {
    const __m256d x = _mm256_loadu_pd(phases + i);
    const __m256d magnitude = _mm256_andnot_pd(sign, x);
    if (_mm256_movemask_pd(_mm256_cmp_pd(magnitude, limit, _CMP_NLT_UQ)) != 0) {
      WrapPhasesPlainly(phases + i, 4, wrapped + i);
      continue;
    }
    const __m256d q =
        _mm256_round_pd(_mm256_div_pd(magnitude, two_pi), _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    __m256d r = RemainderAfter(magnitude, q, high, low);
    const __m256d below = _mm256_cmp_pd(r, zero, _CMP_LT_OQ);
    const __m256d above = _mm256_andnot_pd(below, _mm256_cmp_pd(r, two_pi, _CMP_GE_OQ));
    r = _mm256_blendv_pd(r, RemainderAfter(magnitude, _mm256_sub_pd(q, one), high, low), below);
    r = _mm256_blendv_pd(r, RemainderAfter(magnitude, _mm256_add_pd(q, one), high, low), above);
    const __m256d negative = _mm256_cmp_pd(x, zero, _CMP_LT_OQ);
    r = _mm256_blendv_pd(r, _mm256_xor_pd(r, sign), negative);
    const __m256d inside = _mm256_cmp_pd(magnitude, two_pi, _CMP_LT_OQ);
    _mm256_storeu_pd(wrapped + i, _mm256_blendv_pd(r, x, inside));
  }
  WrapPhasesPlainly(phases + i, count - i, wrapped + i);
}
#endif

}  // namespace

void WrapPhases(const double* phases, int count, double* wrapped) {
#ifdef TRIVOX_HAVE_AVX_PULSE_STREAM
  if (HasAvxForPulseStream()) {
    WrapPhasesAvx(phases, count, wrapped);
    return;
  }
#endif
  WrapPhasesPlainly(phases, count, wrapped);
}

int AperiodicityPulseStream::IntervalEndAt(double time, int from) const {
  const int last = static_cast<int>(knots_.size()) - 1;
  int end = from;
  while (end < last && !(knots_[end] > time)) ++end;
  return end;
}

double AperiodicityPulseStream::VoicingAt(double time) const {
  const int last = static_cast<int>(knots_.size()) - 1;
  const int end = std::min(
      last,
      static_cast<int>(std::upper_bound(knots_.begin() + 1, knots_.end(), time) - knots_.begin()));
  const double s = (time - knots_[end - 1]) / widths_[end - 1];
  const double v = (voicing_table_[end] - voicing_table_[end - 1]) * s + voicing_table_[end - 1];
  return v > VOICING_THRESHOLD ? 1.0 : 0.0;
}

bool AperiodicityPulseStream::NextRun(std::vector<SynthesisPulse>* pulses) {
  if (next_sample_ >= y_length_) return false;
  const int begin = next_sample_;
  const int end = std::min(y_length_, begin + SAMPLES_PER_RUN);
  const int count = end - begin;
  times_.resize(static_cast<size_t>(count));
  sample_f0_.resize(static_cast<size_t>(count));
  sample_voicing_.resize(static_cast<size_t>(count));
  increments_.resize(static_cast<size_t>(count));
  const double fs = fs_;
#ifdef TRIVOX_HAVE_AVX_PULSE_STREAM
  const bool avx = HasAvxForPulseStream();
  auto read = avx ? ReadContoursAvx : ReadContours;
#else
  auto read = ReadContours;
#endif
  IndexTimes(begin, count, fs, times_.data());
  // The contours' intervals in order: a run of samples shares each one.
  const int last = static_cast<int>(knots_.size()) - 1;
  for (int i = 0; i < count;) {
    interval_end_ = IntervalEndAt(times_[i], interval_end_);
    const int j = interval_end_;
    int run_end = i + 1;
    if (j == last) {
      run_end = count;
    } else {
      while (run_end < count && knots_[j] > times_[run_end]) ++run_end;
    }
    const ContourInterval interval{
        knots_[j - 1],         widths_[j - 1],
        f0_table_[j - 1],      f0_table_[j] - f0_table_[j - 1],
        voicing_table_[j - 1], voicing_table_[j] - voicing_table_[j - 1]};
    read(interval, times_.data() + i, run_end - i, fs, sample_f0_.data() + i,
         sample_voicing_.data() + i, increments_.data() + i);
    i = run_end;
  }
  // The voicing of a pulse is read at its rounded sample, which lies in this
  // run but for rounding at its edges; those few are evaluated alone.
  auto voicing_at = [&](int sample) {
    if (sample >= begin && sample < end) return sample_voicing_[sample - begin];
    return VoicingAt(static_cast<double>(sample) / fs_);
  };
  // The unwrapped phase is a running sum; its wraps are independent.
  phases_.resize(static_cast<size_t>(count));
  wrapped_phases_.resize(static_cast<size_t>(count));
  double phase = phase_;
  for (int i = 0; i < count; ++i) {
    phase = begin + i == 0 ? increments_[i] : phase + increments_[i];
    phases_[i] = phase;
  }
  WrapPhases(phases_.data(), count, wrapped_phases_.data());
  for (int i = 0; i < count; ++i) {
    const double wrapped = wrapped_phases_[i];
    // Sample begin + i - 1 carries a pulse when the wrapped phase jumps after it.
    if (begin + i > 0 && std::fabs(wrapped - wrapped_) > PI) {
      const double time = static_cast<double>(begin + i - 1) / fs_;
      const int sample = RoundHalfAway(fs_ * time);
      // Where F0 passes through 0 the quotient has no finite value; such a
      // pulse is left on its sample.
      const double offset = (std::fmod(phase_, PI) - PI) / (f0_before_ * TWO_PI / fs_);
      pulses->push_back({time, sample, std::isfinite(offset) ? offset : 0.0, voicing_at(sample)});
    }
    phase_ = phases_[i];
    wrapped_ = wrapped;
    f0_before_ = sample_f0_[i];
  }
  next_sample_ = end;
  return true;
}

// The workspaces of one worker, and the noise stream where its last range of
// pulses left it: a range that starts there continues it instead of skipping.
struct AperiodicitySynthesizer::Workspaces {
  explicit Workspaces(int size) : min_phase(size), backward(size), forward(size), scratch(size) {}
  OwnedMinPhaseWorkspace min_phase;
  OwnedComplexToRealFft backward;
  OwnedRealToComplexFft forward;
  PulseScratch scratch;
  NoiseGenerator noise;
  int64_t noise_continues_at = -1;  // the pulse of the block whose draws `noise` starts
};

AperiodicitySynthesizer::AperiodicitySynthesizer(const double* f0, int frame_count, int fft_size,
                                                 int fs, int y_length, double* y,
                                                 double frame_period, NoiseGenerator* noise,
                                                 int threads)
    : frame_count_(frame_count),
      fft_size_(fft_size),
      y_length_(y_length),
      y_(y),
      frame_period_s_(frame_period / 1000.0),
      noise_(noise),
      threads_(threads),
      pulses_(f0, frame_count, fs, y_length, frame_period / 1000.0),
      spectrogram_rows_(static_cast<size_t>(frame_count), nullptr),
      aperiodicity_rows_(static_cast<size_t>(frame_count), nullptr),
      kept_spectrogram_(static_cast<size_t>(fft_size / 2 + 1)),
      kept_aperiodicity_(static_cast<size_t>(fft_size / 2 + 1)),
      workspaces_(static_cast<size_t>(WorkerSlots(threads))) {
  assert(frame_count >= 2 && fs >= 4000 && y_length >= 1 && fft_size >= 4);
  for (int i = 0; i < y_length; ++i) y[i] = 0.0;
}

AperiodicitySynthesizer::~AperiodicitySynthesizer() = default;

bool AperiodicitySynthesizer::NextPulseKnown() {
  while (pending_.size() - pending_start_ < 2 && !pulses_done_) {
    if (pending_start_ > 0) {
      pending_.erase(pending_.begin(),
                     pending_.begin() + static_cast<std::ptrdiff_t>(pending_start_));
      pending_start_ = 0;
    }
    if (!pulses_.NextRun(&pending_)) pulses_done_ = true;
  }
  return pending_.size() - pending_start_ >= 1;
}

void AperiodicitySynthesizer::AddFrames(int first_frame, int count,
                                        const double* const* spectrogram,
                                        const double* const* aperiodicity) {
  assert(first_frame == next_frame_ && count >= 1 && first_frame + count <= frame_count_);
  const int end_frame = first_frame + count;
  next_frame_ = end_frame;
  const int bins = fft_size_ / 2 + 1;
  for (int r = 0; r < count; ++r) {
    spectrogram_rows_[static_cast<size_t>(first_frame + r)] = spectrogram[r];
    aperiodicity_rows_[static_cast<size_t>(first_frame + r)] = aperiodicity[r];
  }

  // A pulse reads the frames on either side of it and draws noise up to the
  // next pulse. Block by block, in pulse order: the draw counts give each
  // pulse's place in the noise stream, so a worker starts a run of pulses by
  // skipping the stream ahead to it (the values are those of drawing in
  // order); the responses are then added in pulse order, so every output
  // sample sums the same values in the same order whatever the thread count
  // and the split of the rows.
  const int last_frame = frame_count_ - 1;
  while (true) {
    block_.clear();
    noise_starts_.clear();
    int64_t draws = 0;
    while (static_cast<int>(block_.size()) < PULSES_PER_BLOCK && NextPulseKnown()) {
      const SynthesisPulse& pulse = pending_[pending_start_];
      const double c = pulse.time / frame_period_s_;
      const int hi = static_cast<int>(std::min(std::ceil(c), static_cast<double>(last_frame)));
      if (hi >= end_frame) break;  // its rows come with a later call
      const bool has_next = pending_.size() - pending_start_ >= 2;
      const int interval = has_next ? pending_[pending_start_ + 1].sample - pulse.sample : 0;
      noise_starts_.push_back(draws);
      draws += std::min(interval, fft_size_);
      block_.push_back(pulse);
      ++pending_start_;
    }
    if (block_.empty()) break;
    noise_starts_.push_back(draws);
    const int block_size = static_cast<int>(block_.size());
    responses_.resize(block_.size() * static_cast<size_t>(fft_size_));
    const NoiseGenerator::State block_noise = noise_->state();
    for (std::unique_ptr<Workspaces>& w : workspaces_)
      if (w) w->noise_continues_at = -1;
    ParallelFor(
        block_size, threads_, RESPONSES_PER_TASK, [&](int64_t begin, int64_t end, int slot) {
          std::unique_ptr<Workspaces>& w = workspaces_[static_cast<size_t>(slot)];
          if (!w) w = std::make_unique<Workspaces>(fft_size_);
          if (w->noise_continues_at != begin) {
            w->noise = NoiseGenerator(block_noise);
            w->noise.Skip(static_cast<uint64_t>(noise_starts_[static_cast<size_t>(begin)]));
          }
          for (int64_t r = begin; r < end; ++r) {
            const SynthesisPulse& pulse = block_[static_cast<size_t>(r)];
            const int noise_length = static_cast<int>(noise_starts_[static_cast<size_t>(r) + 1] -
                                                      noise_starts_[static_cast<size_t>(r)]);
            BuildPulseResponse(noise_length, spectrogram_rows_.data(), fft_size_,
                               aperiodicity_rows_.data(), frame_count_, &w->forward, &w->backward,
                               &w->min_phase, &w->scratch, responses_.data() + r * fft_size_,
                               pulse.voiced, frame_period_s_, pulse.time, pulse.offset, &w->noise);
          }
          w->noise_continues_at = end;
        });
    noise_->Skip(static_cast<uint64_t>(draws));
    for (int p = 0; p < block_size; ++p) {
      const double* response = responses_.data() + static_cast<int64_t>(p) * fft_size_;
      // Only the part of the response that falls inside the output is added:
      // the overhang beyond either end would otherwise have to go somewhere, and
      // piled onto an end sample it is heard as a click.
      const long long origin = static_cast<long long>(block_[p].sample) - fft_size_ / 2;
      const long long first = std::max(0LL, -origin);
      const long long last = std::min(static_cast<long long>(fft_size_), y_length_ - origin);
      AddInto(response + first, last - first, y_ + origin + first);
    }
  }

  // The next call's first pulses may still read this call's last row.
  if (first_frame > 0) {
    spectrogram_rows_[static_cast<size_t>(first_frame - 1)] = nullptr;
    aperiodicity_rows_[static_cast<size_t>(first_frame - 1)] = nullptr;
  }
  for (int r = 0; r + 1 < count; ++r) {
    spectrogram_rows_[static_cast<size_t>(first_frame + r)] = nullptr;
    aperiodicity_rows_[static_cast<size_t>(first_frame + r)] = nullptr;
  }
  std::copy(spectrogram[count - 1], spectrogram[count - 1] + bins, kept_spectrogram_.begin());
  std::copy(aperiodicity[count - 1], aperiodicity[count - 1] + bins, kept_aperiodicity_.begin());
  spectrogram_rows_[static_cast<size_t>(end_frame - 1)] = kept_spectrogram_.data();
  aperiodicity_rows_[static_cast<size_t>(end_frame - 1)] = kept_aperiodicity_.data();
}

void SynthesizeFromAperiodicity(const double* f0, int frame_count, const double* const* spectrogram,
                                const double* const* aperiodicity, int fft_size, int fs,
                                int y_length, double* y, double frame_period, NoiseGenerator* noise,
                                int threads) {
  assert(frame_count >= 2 && fs >= 4000 && y_length >= 1 && fft_size >= 4);
  AperiodicitySynthesizer synthesizer(f0, frame_count, fft_size, fs, y_length, y, frame_period,
                                      noise, threads);
  synthesizer.AddFrames(0, frame_count, spectrogram, aperiodicity);
}
