#include "analysis/f0_refinement.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "common/parallel.h"
#include "common/shared_helpers.h"
#include "fft/transform_plan.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

constexpr double PI = 3.14159265358979323846;

constexpr double SPAN_PERIODS = 3.0;     // the segment spans three start periods
constexpr double QUARTER_PERIOD = 0.25;  // time shift of each segment, in periods
constexpr int FIRST_PASS_HARMONICS = 2;
constexpr int SECOND_PASS_HARMONICS = 6;

// Blackman window coefficients.
constexpr double BLACKMAN_A0 = 0.42;
constexpr double BLACKMAN_A1 = 0.5;
constexpr double BLACKMAN_A2 = 0.08;

double Log2(double v) { return std::log(v) / std::log(2.0); }

// The bin nearest `position` (halves away from zero), when it lies in 0..N/2.
bool HarmonicBin(double position, int fft_size, int* bin) {
  if (!(position > -0.5 && position < fft_size / 2 + 0.5)) return false;
  *bin = RoundHalfAway(position);
  return true;
}

double InstantaneousFrequency(double power, double phase_rate, int k, int fft_size, int fs) {
  return static_cast<double>(k) * fs / fft_size + (phase_rate / power) * fs / (2.0 * PI);
}

// The two-pass harmonic average on bins handed out by `bins`, which has
// Power(k) and PhaseRate(k) for k in 0..fft_size/2.
template <typename Bins>
double AverageHarmonics(const Bins& bins, int fft_size, int fs, double start_f0) {
  // First pass: power weights on harmonics 1 and 2 of the start F0.
  double numerator = 0.0;
  double denominator = 0.0;
  for (int h = 1; h <= FIRST_PASS_HARMONICS; ++h) {
    int k;
    if (!HarmonicBin(h * start_f0 * fft_size / fs, fft_size, &k)) continue;
    const double a = bins.Power(k);
    numerator += a * InstantaneousFrequency(a, bins.PhaseRate(k), k, fft_size, fs) / h;
    denominator += a;
  }
  const double tentative = numerator / denominator;

  // Second pass: magnitude weights on harmonics 1..6 of the tentative F0, added
  // to the first pass's sums.
  for (int h = 1; h <= SECOND_PASS_HARMONICS; ++h) {
    int k;
    if (!HarmonicBin(h * tentative * fft_size / fs, fft_size, &k)) continue;
    const double power = bins.Power(k);
    const double a = std::sqrt(power);
    numerator += a * InstantaneousFrequency(power, bins.PhaseRate(k), k, fft_size, fs);
    denominator += h * a;
  }
  return numerator / denominator;
}

// --- Cosines of the window ---
//
// Eight lanes at a time in the compiler's vector types (split into what the
// processor has: four SSE2 or two AVX2 registers on x86-64, which keeps
// several polynomial chains in flight); the tail goes through the same lanes,
// so every value comes from the same operations wherever it sits in the span.
constexpr int LANE_COUNT = 8;
typedef double Lanes __attribute__((vector_size(LANE_COUNT * sizeof(double))));
typedef int64_t LaneBits __attribute__((vector_size(LANE_COUNT * sizeof(int64_t))));

constexpr double TWO_OVER_PI = 0.63661977236758134308;
// pi / 2 in two parts: the first has 33 significant bits, so its products
// with small quadrant numbers are exact.
constexpr double HALF_PI_HIGH = 1.57079632673412561417e+00;
constexpr double HALF_PI_LOW = 6.07710050650619224932e-11;
constexpr double ROUNDING_SHIFTER = 6755399441055744.0;  // 1.5 * 2^52: adds round to integers

// Taylor coefficients 1/n! with alternating signs.
constexpr double COS_C1 = -1.0 / 2.0;
constexpr double COS_C2 = 1.0 / 24.0;
constexpr double COS_C3 = -1.0 / 720.0;
constexpr double COS_C4 = 1.0 / 40320.0;
constexpr double COS_C5 = -1.0 / 3628800.0;
constexpr double COS_C6 = 1.0 / 479001600.0;
constexpr double COS_C7 = -1.0 / 87178291200.0;
constexpr double COS_C8 = 1.0 / 20922789888000.0;
constexpr double SIN_C1 = -1.0 / 6.0;
constexpr double SIN_C2 = 1.0 / 120.0;
constexpr double SIN_C3 = -1.0 / 5040.0;
constexpr double SIN_C4 = 1.0 / 362880.0;
constexpr double SIN_C5 = -1.0 / 39916800.0;
constexpr double SIN_C6 = 1.0 / 6227020800.0;
constexpr double SIN_C7 = -1.0 / 1307674368000.0;
constexpr double SIN_C8 = 1.0 / 355687428096000.0;

// The Taylor series of cos r and sin r on z = r * r, per lane.
[[gnu::always_inline]] inline void CosSeries(const Lanes& z, Lanes* cos_r) {
  *cos_r = 1.0 +
           z * (COS_C1 +
                z * (COS_C2 +
                     z * (COS_C3 +
                          z * (COS_C4 + z * (COS_C5 + z * (COS_C6 + z * (COS_C7 + z * COS_C8)))))));
}

[[gnu::always_inline]] inline void SinSeries(const Lanes& r, const Lanes& z, Lanes* sin_r) {
  *sin_r =
      r +
      r * (z *
           (SIN_C1 +
            z * (SIN_C2 +
                 z * (SIN_C3 +
                      z * (SIN_C4 + z * (SIN_C5 + z * (SIN_C6 + z * (SIN_C7 + z * SIN_C8))))))));
}

// cos(angle) per lane for |angle| up to a few turns, within about 2e-16 of
// the exact value: the angle is reduced by the nearest multiple q of pi / 2
// (exactly, in two steps) to |r| <= pi / 4, where Taylor series to r^16 and
// r^17 leave errors below 1e-17; q mod 4 picks cos r, -sin r, -cos r or sin r.
// Neighbouring samples mostly share a quadrant, so a group whose lanes all
// take the same series evaluates only that one; a lane's value comes from
// the same operations either way.
// (Lanes go by reference: wider than the baseline's registers, they would
// otherwise be passed by a different convention than on AVX processors.)
[[gnu::always_inline]] inline void CosineLanes(const Lanes& angle, Lanes* cosine) {
  const Lanes shifted = angle * TWO_OVER_PI + ROUNDING_SHIFTER;
  const Lanes q = shifted - ROUNDING_SHIFTER;
  const Lanes r = (angle - q * HALF_PI_HIGH) - q * HALF_PI_LOW;
  const Lanes z = r * r;
  // The low bits of `shifted` hold q in two's complement. (Casts between
  // vector types of one size reinterpret the bits.)
  const LaneBits quadrant = (LaneBits)shifted & 3;
  const LaneBits odd = -(quadrant & 1);                // all ones: take the sine
  const LaneBits negate = ((quadrant + 1) & 2) << 62;  // sign bit for quadrants 1 and 2
  int64_t odd_lanes = 0;
  for (int l = 0; l < LANE_COUNT; ++l) odd_lanes -= odd[l];
  Lanes cos_r, sin_r;
  LaneBits picked;
  if (odd_lanes == 0) {
    CosSeries(z, &cos_r);
    picked = (LaneBits)cos_r;
  } else if (odd_lanes == LANE_COUNT) {
    SinSeries(r, z, &sin_r);
    picked = (LaneBits)sin_r;
  } else {
    CosSeries(z, &cos_r);
    SinSeries(r, z, &sin_r);
    picked = ((LaneBits)sin_r & odd) | ((LaneBits)cos_r & ~odd);
  }
  *cosine = (Lanes)(picked ^ negate);
}

// Blackman window values A0 + A1 cos(a) + A2 cos(2 a) at the angles
// a = 2 pi tau / window_duration of the sample times tau relative to the
// centre, the double angle's cosine as 2 cos^2 - 1.
[[gnu::always_inline]] inline void BlackmanLanes(const Lanes& sample_time, double frame_time,
                                                 double time_shift, double window_duration,
                                                 Lanes* window) {
  const Lanes tau = sample_time - frame_time - time_shift;
  const Lanes angle = 2.0 * PI * tau / window_duration;
  Lanes c;
  CosineLanes(angle, &c);
  *window = BLACKMAN_A0 + BLACKMAN_A1 * c + BLACKMAN_A2 * (2.0 * (c * c) - 1.0);
}

// Rewrites window[j], the time (sample_index[j] - 1) / fs of each sample used,
// with the window's value there. The angles are those of the plain formula to
// the bit (the same operations on each lane); only their cosines are had
// differently.
[[gnu::always_inline]] inline void BlackmanGroups(int span_length, double frame_time,
                                                  double time_shift, double window_duration,
                                                  double* window) {
  for (int j = 0; j < span_length; j += LANE_COUNT) {
    // The last group repeats the span's last value in its unused lanes.
    Lanes time;
    for (int l = 0; l < LANE_COUNT; ++l) time[l] = window[std::min(j + l, span_length - 1)];
    Lanes w;
    BlackmanLanes(time, frame_time, time_shift, window_duration, &w);
    if (j + LANE_COUNT <= span_length) {
      std::memcpy(window + j, &w, sizeof w);
    } else {
      for (int l = 0; j + l < span_length; ++l) window[j + l] = w[l];
    }
  }
}

void BlackmanAtSampleTimesBaseline(int span_length, double frame_time, double time_shift,
                                   double window_duration, double* window) {
  BlackmanGroups(span_length, frame_time, time_shift, window_duration, window);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TRIVOX_REFINE_AVX2 __attribute__((target("avx2")))

TRIVOX_REFINE_AVX2 inline __m256d Splat4(double v) { return _mm256_set1_pd(v); }

// p = z (c + p) on H registers side by side: H chains in flight.
template <int H>
TRIVOX_REFINE_AVX2 inline void SeriesStep(const __m256d* z, double c, __m256d* p) {
  #pragma GCC unroll 4
  for (int h = 0; h < H; ++h) p[h] = _mm256_mul_pd(z[h], _mm256_add_pd(Splat4(c), p[h]));
}

// p = z (c1 + z (c2 + ... + z (c7 + z c8))), the series after its constant
// term, by the steps above from c8 down: the order of CosSeries and SinSeries.
template <int H>
TRIVOX_REFINE_AVX2 inline void SeriesAfterConstant(const __m256d* z, const double (&c)[8],
                                                   __m256d* p) {
  #pragma GCC unroll 4
  for (int h = 0; h < H; ++h) p[h] = _mm256_mul_pd(z[h], Splat4(c[7]));
  #pragma GCC unroll 7
  for (int k = 6; k >= 0; --k) SeriesStep<H>(z, c[k], p);
}

constexpr double COS_SERIES[8] = {COS_C1, COS_C2, COS_C3, COS_C4, COS_C5, COS_C6, COS_C7, COS_C8};
constexpr double SIN_SERIES[8] = {SIN_C1, SIN_C2, SIN_C3, SIN_C4, SIN_C5, SIN_C6, SIN_C7, SIN_C8};

// The Blackman values of H registers of sample times, every lane through
// the very IEEE operations of the baseline path in its order (no fused
// multiply-adds), so the doubles are the same. Each series is evaluated
// when some lane takes it.
template <int H>
TRIVOX_REFINE_AVX2 inline void BlackmanRegisters(const __m256d* time, double frame_time,
                                                 double time_shift, double window_duration,
                                                 __m256d* value) {
  const __m256d frame = _mm256_set1_pd(frame_time);
  const __m256d shift = _mm256_set1_pd(time_shift);
  const __m256d duration = _mm256_set1_pd(window_duration);
  const __m256d rounding = _mm256_set1_pd(ROUNDING_SHIFTER);
  const __m256i low_two_bits = _mm256_set1_epi64x(3);
  const __m256i bit_one = _mm256_set1_epi64x(2);
  const __m256i one = _mm256_set1_epi64x(1);
  __m256d r[H], z[H];
  __m256i quadrant[H];
  int odd_mask = 0;
  #pragma GCC unroll 4
  for (int h = 0; h < H; ++h) {
    const __m256d tau = _mm256_sub_pd(_mm256_sub_pd(time[h], frame), shift);
    const __m256d angle = _mm256_div_pd(_mm256_mul_pd(Splat4(2.0 * PI), tau), duration);
    const __m256d shifted = _mm256_add_pd(_mm256_mul_pd(angle, Splat4(TWO_OVER_PI)), rounding);
    const __m256d q = _mm256_sub_pd(shifted, rounding);
    r[h] = _mm256_sub_pd(_mm256_sub_pd(angle, _mm256_mul_pd(q, Splat4(HALF_PI_HIGH))),
                         _mm256_mul_pd(q, Splat4(HALF_PI_LOW)));
    z[h] = _mm256_mul_pd(r[h], r[h]);
    quadrant[h] = _mm256_and_si256(_mm256_castpd_si256(shifted), low_two_bits);
    odd_mask |= _mm256_movemask_pd(_mm256_castsi256_pd(_mm256_slli_epi64(quadrant[h], 63)))
                << (4 * h);
  }
  constexpr int ALL_ODD = (1 << (4 * H)) - 1;
  __m256d cos_r[H], sin_r[H];
  #pragma GCC unroll 4
  for (int h = 0; h < H; ++h) cos_r[h] = sin_r[h] = _mm256_setzero_pd();
  if (odd_mask != ALL_ODD) {  // some lane takes the cosine series
    __m256d p[H];
    SeriesAfterConstant<H>(z, COS_SERIES, p);
    #pragma GCC unroll 4
    for (int h = 0; h < H; ++h) cos_r[h] = _mm256_add_pd(Splat4(1.0), p[h]);
  }
  if (odd_mask != 0) {  // some lane takes the sine series
    __m256d p[H];
    SeriesAfterConstant<H>(z, SIN_SERIES, p);
    #pragma GCC unroll 4
    for (int h = 0; h < H; ++h) sin_r[h] = _mm256_add_pd(r[h], _mm256_mul_pd(r[h], p[h]));
  }
  #pragma GCC unroll 4
  for (int h = 0; h < H; ++h) {
    // The sign bit of each lane's quadrant parity picks the sine.
    const __m256d odd = _mm256_castsi256_pd(_mm256_slli_epi64(quadrant[h], 63));
    const __m256d picked = _mm256_blendv_pd(cos_r[h], sin_r[h], odd);
    const __m256d negate = _mm256_castsi256_pd(
        _mm256_slli_epi64(_mm256_and_si256(_mm256_add_epi64(quadrant[h], one), bit_one), 62));
    const __m256d c = _mm256_xor_pd(picked, negate);
    const __m256d double_angle =
        _mm256_sub_pd(_mm256_mul_pd(Splat4(2.0), _mm256_mul_pd(c, c)), Splat4(1.0));
    value[h] =
        _mm256_add_pd(_mm256_add_pd(Splat4(BLACKMAN_A0), _mm256_mul_pd(Splat4(BLACKMAN_A1), c)),
                      _mm256_mul_pd(Splat4(BLACKMAN_A2), double_angle));
  }
}

// BlackmanGroups on AVX2 registers: four at a time while they fit (more
// chains in flight), then groups of two, the last one padded as the baseline
// pads it.
TRIVOX_REFINE_AVX2 void BlackmanAtSampleTimesAvx2(int span_length, double frame_time,
                                                  double time_shift, double window_duration,
                                                  double* window) {
  constexpr int WIDE = 16;  // lanes of the four-register groups
  int j = 0;
  for (; j + WIDE <= span_length; j += WIDE) {
    __m256d time[4], value[4];
    #pragma GCC unroll 4
    for (int h = 0; h < 4; ++h) time[h] = _mm256_loadu_pd(window + j + 4 * h);
    BlackmanRegisters<4>(time, frame_time, time_shift, window_duration, value);
    #pragma GCC unroll 4
    for (int h = 0; h < 4; ++h) _mm256_storeu_pd(window + j + 4 * h, value[h]);
  }
  for (; j < span_length; j += LANE_COUNT) {
    const bool full = j + LANE_COUNT <= span_length;
    __m256d time[2], value[2];
    if (full) {
      time[0] = _mm256_loadu_pd(window + j);
      time[1] = _mm256_loadu_pd(window + j + 4);
    } else {
      // The last group repeats the span's last value in its unused lanes.
      alignas(32) double tail[LANE_COUNT];
      for (int l = 0; l < LANE_COUNT; ++l) tail[l] = window[std::min(j + l, span_length - 1)];
      time[0] = _mm256_load_pd(tail);
      time[1] = _mm256_load_pd(tail + 4);
    }
    BlackmanRegisters<2>(time, frame_time, time_shift, window_duration, value);
    if (full) {
      _mm256_storeu_pd(window + j, value[0]);
      _mm256_storeu_pd(window + j + 4, value[1]);
    } else {
      alignas(32) double tail[LANE_COUNT];
      _mm256_store_pd(tail, value[0]);
      _mm256_store_pd(tail + 4, value[1]);
      for (int l = 0; j + l < span_length; ++l) window[j + l] = tail[l];
    }
  }
}

bool HasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#endif

void BlackmanAtSampleTimes(int span_length, double frame_time, double time_shift,
                           double window_duration, double* window) {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  if (HasAvx2()) {
    BlackmanAtSampleTimesAvx2(span_length, frame_time, time_shift, window_duration, window);
    return;
  }
#endif
  BlackmanAtSampleTimesBaseline(span_length, frame_time, time_shift, window_duration, window);
}

}  // namespace

double ClampStartF0(double coarse_f0) {
  if (coarse_f0 > REFINE_F0_MAX) return REFINE_F0_MAX;
  if (coarse_f0 < REFINE_F0_MIN) return REFINE_F0_MIN;
  return coarse_f0;
}

int RefineHalfSpan(int fs, double start_f0) {
  return static_cast<int>(static_cast<double>(fs) * SPAN_PERIODS / start_f0 * 0.5 + 1.0);
}

int RefineFftSize(int span_length) {
  return static_cast<int>(std::pow(2.0, std::floor(Log2(span_length)) + 2.0));
}

double ChooseRefinedF0(double start_f0, double refined) {
  if (!std::isfinite(refined)) return start_f0;
  return std::fabs(refined - start_f0) / start_f0 > REFINE_MAX_CHANGE ? start_f0 : refined;
}

void MakeCentredBlackman(const int* sample_index, int span_length, int fs, double frame_time,
                         double time_shift, double window_duration, double* window) {
  for (int j = 0; j < span_length; ++j) window[j] = (sample_index[j] - 1) / static_cast<double>(fs);
  BlackmanAtSampleTimes(span_length, frame_time, time_shift, window_duration, window);
}

void MakeCentredBlackmanBaseline(const int* sample_index, int span_length, int fs,
                                 double frame_time, double time_shift, double window_duration,
                                 double* window) {
  for (int j = 0; j < span_length; ++j) window[j] = (sample_index[j] - 1) / static_cast<double>(fs);
  BlackmanAtSampleTimesBaseline(span_length, frame_time, time_shift, window_duration, window);
}

void DifferentiateWindow(const double* window, int span_length, double* derivative) {
  assert(span_length >= 3);
  const double* w = window;
  derivative[0] = -w[1] / 2.0;
  for (int j = 1; j < span_length - 1; ++j) derivative[j] = -(w[j + 1] - w[j - 1]) / 2.0;
  derivative[span_length - 1] = w[span_length - 2] / 2.0;
}

// The bins of arrays filled beforehand, as HarmonicFrequencyAverage reads them.
namespace {
struct BinArrays {
  const double* power;
  const double* phase_rate;
  double Power(int k) const { return power[k]; }
  double PhaseRate(int k) const { return phase_rate[k]; }
};
}  // namespace

double HarmonicFrequencyAverage(const double* power, const double* phase_rate, int fft_size, int fs,
                                double start_f0) {
  return AverageHarmonics(BinArrays{power, phase_rate}, fft_size, fs, start_f0);
}

namespace {

constexpr int64_t FRAMES_PER_TASK = 32;       // frames a worker takes at a time
constexpr int SPECTRA_PER_FRAME = 4;          // segment and derivative, for each of the two shifts
constexpr int SAMPLE_TIMES_PER_FILL = 16384;  // sample times worked out at a time

// Scratch arrays of one worker: a forward plan per transform size met so far
// (neighbouring frames mostly share one), the two transform inputs, the four
// half spectra of a frame and the per-frame arrays, grown to the largest
// frame seen. Only the inputs carry from frame to frame, and only their zeros.
class RefineScratch {
 public:
  RefineScratch() = default;
  RefineScratch(const RefineScratch&) = delete;
  RefineScratch& operator=(const RefineScratch&) = delete;
  ~RefineScratch() {
    for (auto& entry : plans_) DestroyTransformPlan(&entry.second);
  }

  // Sizes the arrays for a frame of span_length samples and transform size
  // fft_size, with zeros in both inputs from span_length on.
  void Reserve(int fft_size, int span_length) {
    const size_t bins = static_cast<size_t>(fft_size / 2 + 1);
    for (auto& spectrum : spectra)
      if (spectrum.size() < bins) spectrum.resize(bins);
    const size_t span = static_cast<size_t>(span_length);
    if (window.size() < span) {
      window.resize(span);
      derivative.resize(span);
      span_offsets.resize(span);
      sample_index.resize(span);
    }
    // Grown inputs get zeros; otherwise only what an earlier, longer span
    // wrote past this one is cleared. The transforms never write their input.
    if (windowed.size() < static_cast<size_t>(fft_size)) {
      windowed.resize(static_cast<size_t>(fft_size), 0.0);
      differentiated.resize(static_cast<size_t>(fft_size), 0.0);
    }
    for (int j = span_length; j < written_; ++j) {
      windowed[j] = 0.0;
      differentiated[j] = 0.0;
    }
    written_ = span_length;
  }

  // Transforms the first fft_size values of `input` (one of the inputs above)
  // into bins 0..fft_size/2 of `output`.
  void Transform(int fft_size, const std::vector<double>& input, std::vector<Complex>* output) {
    const TransformPlan& plan = PlanFor(fft_size);
    ExecuteTransformPlan(RebindRealPlan(plan, TRANSFORM_FORWARD, const_cast<double*>(input.data()),
                                        nullptr, output->data(), nullptr));
  }

  // The times (s - 1) / fs of the samples s in [first, last], as MakeCentredBlackman
  // has them: times[s - *base]. Neighbouring frames share most of their
  // samples, so the times are kept for a stretch of the signal at a time.
  const double* SampleTimes(int first, int last, int fs, int* base) {
    assert(first <= last);
    const int64_t needed = static_cast<int64_t>(last) - first + 1;
    if (first < times_base_ || static_cast<int64_t>(last) - times_base_ >= times_count_) {
      times_count_ = static_cast<int>(std::max<int64_t>(needed, SAMPLE_TIMES_PER_FILL));
      if (sample_times_.size() < static_cast<size_t>(times_count_))
        sample_times_.resize(static_cast<size_t>(times_count_));
      times_base_ = first;
      IndexTimes(first - 1, times_count_, fs, sample_times_.data());
    }
    *base = times_base_;
    return sample_times_.data();
  }

  std::vector<double> window, derivative, span_offsets, windowed, differentiated;
  // span_offsets holds (j - offsets_half_span) / offsets_fs when offsets_half_span >= 0.
  int offsets_half_span = -1;
  int offsets_fs = 0;
  std::vector<int> sample_index;
  std::vector<Complex> spectra[SPECTRA_PER_FRAME];

 private:
  const TransformPlan& PlanFor(int size) {
    for (auto& entry : plans_)
      if (entry.first == size) return entry.second;
    // Bound to the inputs of the moment; every execution rebinds it.
    plans_.emplace_back(size, MakeRealToComplexPlan(size, windowed.data(), spectra[0].data()));
    return plans_.back().second;
  }

  std::vector<std::pair<int, TransformPlan>> plans_;
  int written_ = 0;  // inputs may be non-zero below this index only
  std::vector<double> sample_times_;
  int times_base_ = 0;   // sample index of sample_times_[0]
  int times_count_ = 0;  // valid entries of sample_times_
};

// Power and phase rate of a bin summed over both shifts, from the four half
// spectra (segment, derivative, segment, derivative). The spectra are those
// of the positive exponent; the sums are those of their conjugates, in the
// order of a running sum over the shifts that starts at 0.
class FrameBins {
 public:
  explicit FrameBins(const std::vector<Complex>* spectra) : spectra_(spectra) {}

  double Power(int k) const {
    double power = 0.0;
    for (int s = 0; s < SPECTRA_PER_FRAME; s += 2) {
      const Complex& xk = spectra_[s][k];
      power += xk.re * xk.re + xk.im * xk.im;
    }
    return power;
  }

  // dk.im * xk.re - dk.re * xk.im of the conjugates, which is this exactly.
  double PhaseRate(int k) const {
    double phase_rate = 0.0;
    for (int s = 0; s < SPECTRA_PER_FRAME; s += 2) {
      const Complex& xk = spectra_[s][k];
      const Complex& dk = spectra_[s + 1][k];
      phase_rate += dk.re * xk.im - dk.im * xk.re;
    }
    return phase_rate;
  }

 private:
  const std::vector<Complex>* spectra_;
};

// Fills sample_index[j] = RoundHalfAway((span_offsets[j] + frame_time +
// time_shift) * fs), the sample each span entry reads, for j < span_length;
// true when they run consecutively (sample_index[0] + j).
bool SpanIndicesBaseline(const double* span_offsets, int span_length, double frame_time,
                         double time_shift, int fs, int* sample_index) {
  bool consecutive = true;
  for (int j = 0; j < span_length; ++j) {
    sample_index[j] = RoundHalfAway((span_offsets[j] + frame_time + time_shift) * fs);
    consecutive = consecutive && sample_index[j] == sample_index[0] + j;
  }
  return consecutive;
}

// windowed[j] = xs[j] * window[j] and differentiated[j] = xs[j] times
// DifferentiateWindow's derivative, for span_length >= 3 contiguous samples xs.
void CutSpanBaseline(const double* xs, const double* window, int span_length, double* windowed,
                     double* differentiated) {
  const int end = span_length - 1;
  windowed[0] = xs[0] * window[0];
  differentiated[0] = xs[0] * (-window[1] / 2.0);
  for (int j = 1; j < end; ++j) {
    windowed[j] = xs[j] * window[j];
    differentiated[j] = xs[j] * (-(window[j + 1] - window[j - 1]) / 2.0);
  }
  windowed[end] = xs[end] * window[end];
  differentiated[end] = xs[end] * (window[end - 1] / 2.0);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// The same on AVX2 registers: the same IEEE operations per entry (halving is
// exact, so / 2 and * 0.5 agree) and the conversions truncate as the casts do.
TRIVOX_REFINE_AVX2 bool SpanIndicesAvx2(const double* span_offsets, int span_length,
                                        double frame_time, double time_shift, int fs,
                                        int* sample_index) {
  const __m256d frame = _mm256_set1_pd(frame_time);
  const __m256d shift = _mm256_set1_pd(time_shift);
  const __m256d rate = _mm256_set1_pd(static_cast<double>(fs));
  const __m256d zero = _mm256_setzero_pd();
  const __m256d half = _mm256_set1_pd(0.5);
  const __m256d minus_half = _mm256_set1_pd(-0.5);
  int j = 0;
  __m128i mismatch = _mm_setzero_si128();
  if (span_length >= 4) {
    const int first = RoundHalfAway((span_offsets[0] + frame_time + time_shift) * fs);
    __m128i expected = _mm_add_epi32(_mm_set1_epi32(first), _mm_setr_epi32(0, 1, 2, 3));
    for (; j + 4 <= span_length; j += 4) {
      const __m256d v = _mm256_mul_pd(
          _mm256_add_pd(_mm256_add_pd(_mm256_loadu_pd(span_offsets + j), frame), shift), rate);
      // v > 0: v + 0.5, otherwise v - 0.5, then truncated.
      const __m256d rounded =
          _mm256_add_pd(v, _mm256_blendv_pd(minus_half, half, _mm256_cmp_pd(v, zero, _CMP_GT_OQ)));
      const __m128i index = _mm256_cvttpd_epi32(rounded);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(sample_index + j), index);
      mismatch = _mm_or_si128(mismatch, _mm_xor_si128(index, expected));
      expected = _mm_add_epi32(expected, _mm_set1_epi32(4));
    }
  }
  bool consecutive = _mm_testz_si128(mismatch, mismatch) != 0;
  for (; j < span_length; ++j) {
    sample_index[j] = RoundHalfAway((span_offsets[j] + frame_time + time_shift) * fs);
    consecutive = consecutive && sample_index[j] == sample_index[0] + j;
  }
  return consecutive;
}

TRIVOX_REFINE_AVX2 void CutSpanAvx2(const double* xs, const double* window, int span_length,
                                    double* windowed, double* differentiated) {
  const int end = span_length - 1;
  windowed[0] = xs[0] * window[0];
  differentiated[0] = xs[0] * (-window[1] / 2.0);
  const __m256d minus_half = _mm256_set1_pd(-0.5);
  int j = 1;
  for (; j + 4 <= end; j += 4) {
    const __m256d v = _mm256_loadu_pd(xs + j);
    _mm256_storeu_pd(windowed + j, _mm256_mul_pd(v, _mm256_loadu_pd(window + j)));
    // -(w[j + 1] - w[j - 1]) / 2 as (w[j + 1] - w[j - 1]) * -0.5: the same double.
    const __m256d difference =
        _mm256_sub_pd(_mm256_loadu_pd(window + j + 1), _mm256_loadu_pd(window + j - 1));
    _mm256_storeu_pd(differentiated + j, _mm256_mul_pd(v, _mm256_mul_pd(difference, minus_half)));
  }
  for (; j < end; ++j) {
    windowed[j] = xs[j] * window[j];
    differentiated[j] = xs[j] * (-(window[j + 1] - window[j - 1]) / 2.0);
  }
  windowed[end] = xs[end] * window[end];
  differentiated[end] = xs[end] * (window[end - 1] / 2.0);
}
#endif

bool SpanIndices(const double* span_offsets, int span_length, double frame_time, double time_shift,
                 int fs, int* sample_index) {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  if (HasAvx2())
    return SpanIndicesAvx2(span_offsets, span_length, frame_time, time_shift, fs, sample_index);
#endif
  return SpanIndicesBaseline(span_offsets, span_length, frame_time, time_shift, fs, sample_index);
}

void CutSpan(const double* xs, const double* window, int span_length, double* windowed,
             double* differentiated) {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  if (HasAvx2()) {
    CutSpanAvx2(xs, window, span_length, windowed, differentiated);
    return;
  }
#endif
  CutSpanBaseline(xs, window, span_length, windowed, differentiated);
}

double RefineFrameWithScratch(const double* x, int input_length, int fs, int fft_size,
                              const double* span_offsets, int span_length, double frame_time,
                              double start_f0, double window_duration, RefineScratch* scratch) {
  assert(input_length >= 1 && 2 * span_length < fft_size);
  scratch->Reserve(fft_size, span_length);
  int* sample_index = scratch->sample_index.data();
  double* window = scratch->window.data();
  double* derivative = scratch->derivative.data();
  double* windowed = scratch->windowed.data();
  double* differentiated = scratch->differentiated.data();

  const double time_shifts[2] = {-QUARTER_PERIOD / start_f0, QUARTER_PERIOD / start_f0};
  for (int shift = 0; shift < 2; ++shift) {
    const double time_shift = time_shifts[shift];
    const bool consecutive =
        SpanIndices(span_offsets, span_length, frame_time, time_shift, fs, sample_index);
    // The indices do not decrease along the span.
    const int first = sample_index[0];
    const int last = sample_index[span_length - 1];
    int base;
    const double* times = scratch->SampleTimes(first, last, fs, &base);
    if (consecutive) {
      std::memcpy(window, times + (first - base),
                  sizeof(double) * static_cast<size_t>(span_length));
    } else {
      for (int j = 0; j < span_length; ++j) window[j] = times[sample_index[j] - base];
    }
    BlackmanAtSampleTimes(span_length, frame_time, time_shift, window_duration, window);
    if (first >= 1 && last <= input_length && consecutive) {
      // The whole span lies in the signal, sample after sample (nearly every
      // frame): no clamping, and the derivative taken on the way.
      CutSpan(x + (first - 1), window, span_length, windowed, differentiated);
    } else if (first >= 1 && last <= input_length) {
      const int end = span_length - 1;
      double v = x[sample_index[0] - 1];
      windowed[0] = v * window[0];
      differentiated[0] = v * (-window[1] / 2.0);
      for (int j = 1; j < end; ++j) {
        v = x[sample_index[j] - 1];
        windowed[j] = v * window[j];
        differentiated[j] = v * (-(window[j + 1] - window[j - 1]) / 2.0);
      }
      v = x[sample_index[end] - 1];
      windowed[end] = v * window[end];
      differentiated[end] = v * (window[end - 1] / 2.0);
    } else {
      DifferentiateWindow(window, span_length, derivative);
      // Samples outside the signal repeat its first or last sample.
      for (int j = 0; j < span_length; ++j) {
        int s = sample_index[j] - 1;
        s = s < 0 ? 0 : (s > input_length - 1 ? input_length - 1 : s);
        windowed[j] = x[s] * window[j];
        differentiated[j] = x[s] * derivative[j];
      }
    }
    scratch->Transform(fft_size, scratch->windowed, &scratch->spectra[2 * shift]);
    scratch->Transform(fft_size, scratch->differentiated, &scratch->spectra[2 * shift + 1]);
  }
  // Only the harmonics' bins are read, so only they are summed.
  return AverageHarmonics(FrameBins(scratch->spectra), fft_size, fs, start_f0);
}

// The refined F0 of voiced frame i, on the worker's scratch.
double RefineOneFrame(const double* x, int x_length, int fs, double frame_time, double coarse_f0,
                      RefineScratch* scratch) {
  const double start_f0 = ClampStartF0(coarse_f0);
  const int half_span = RefineHalfSpan(fs, start_f0);
  const int span_length = 2 * half_span + 1;
  const int refine_fft_size = RefineFftSize(span_length);
  scratch->Reserve(refine_fft_size, span_length);
  double* span_offsets = scratch->span_offsets.data();
  // Neighbouring frames mostly share their half span, and so their offsets.
  if (half_span != scratch->offsets_half_span || fs != scratch->offsets_fs) {
    IndexTimes(-half_span, span_length, fs, span_offsets);
    scratch->offsets_half_span = half_span;
    scratch->offsets_fs = fs;
  }
  const double window_duration = span_length / static_cast<double>(fs);
  // A transform's tables depend on its size alone, so a plan kept from an
  // earlier frame gives the results of one set up for this frame.
  const double refined =
      RefineFrameWithScratch(x, x_length, fs, refine_fft_size, span_offsets, span_length,
                             frame_time, start_f0, window_duration, scratch);
  return ChooseRefinedF0(start_f0, refined);
}

}  // namespace

double RefineFrameF0(const double* x, int input_length, int fs, int refine_fft_size,
                     const double* span_offsets, int span_length, double frame_time,
                     double start_f0, double window_duration) {
  RefineScratch scratch;
  return RefineFrameWithScratch(x, input_length, fs, refine_fft_size, span_offsets, span_length,
                                frame_time, start_f0, window_duration, &scratch);
}

void RefineF0(const double* x, int x_length, int fs, const double* analysis_times, const double* f0,
              int frame_count, double* refined_f0, int threads) {
  std::vector<RefineScratch> scratch(static_cast<size_t>(WorkerSlots(threads)));
  ParallelFor(frame_count, threads, FRAMES_PER_TASK, [&](int64_t begin, int64_t end, int slot) {
    for (int64_t i = begin; i < end; ++i)
      refined_f0[i] = f0[i] == 0.0 ? 0.0
                                   : RefineOneFrame(x, x_length, fs, analysis_times[i], f0[i],
                                                    &scratch[static_cast<size_t>(slot)]);
  });
}
