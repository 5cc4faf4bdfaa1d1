// Synthesis from aperiodicity: rebuilds a waveform from the F0 contour, the
// power spectral envelope rows and the aperiodicity rows. One pulse is placed
// per period of the running F0 phase (500 pulses a second where the output is
// unvoiced); each pulse adds an fft_size-sample waveform centred on its sample:
// a minimum-phase response of the periodic power envelope * (1 - a^2) plus
// zero-mean Gaussian noise, as long as the interval to the next pulse, filtered
// by the minimum-phase response of envelope * a^2 (the whole envelope when the
// pulse is unvoiced). The parts of a pulse's waveform that fall before the
// first or after the last output sample are dropped.
//
// Calling order: SynthesizeFromAperiodicity does everything. PlacePulses
// (PrepareContours, LocatePulses) and MakePulseResponse are its steps, public
// for tests; MakePulseResponse gives, to rounding, (sqrt(noise_length) *
// PeriodicResponse + AperiodicResponse) / fft_size of the rows that
// EnvelopeAtTime and AperiodicPowerAtTime give, summing the two spectra
// before one backward transform. Noise is drawn from the caller's
// generator in pulse order, continuing from whatever earlier stages drew: the
// same input and the same generator state give the same output.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/fft_workspaces.h"
#include "common/gaussian_noise.h"

constexpr double UNVOICED_PULSE_RATE = 500.0;  // Hz, pulse rate where the output is unvoiced
constexpr double VOICING_THRESHOLD = 0.5;      // interpolated voicing above it counts as voiced

// Writes y[0..y_length-1] (y_length >= 1). f0: frame_count values in Hz (0 =
// unvoiced); spectrogram and aperiodicity: frame_count rows of fft_size / 2 + 1
// doubles (linear power; aperiodicity in [0, 1]); frame j lies at
// j * frame_period milliseconds. Assumes frame_count >= 2, fs >= 4000 and
// fft_size a power of two >= 4. Every output sample is finite for finite rows.
// Draws from noise, pulse by pulse, and leaves it after the last pulse's
// draws. The pulse responses are built on `threads` workers (0 = every core
// the process may use), each with the noise values it would draw in pulse
// order, and added in pulse order: the same output for every count.
void SynthesizeFromAperiodicity(const double* f0, int frame_count, const double* const* spectrogram,
                                const double* const* aperiodicity, int fft_size, int fs,
                                int y_length, double* y, double frame_period, NoiseGenerator* noise,
                                int threads = 1);

// One pulse of the aperiodicity road, as PlacePulses lists it.
struct SynthesisPulse {
  double time;    // seconds
  int sample;     // round(time * fs)
  double offset;  // samples, see LocatePulses
  double voiced;  // the output's voicing (0 or 1) at `sample`
};

// The pulses PlacePulses finds, in time order, a run of output samples at a
// time, without arrays of the output's length. f0 (frame_count >= 2) is copied.
class AperiodicityPulseStream {
 public:
  AperiodicityPulseStream(const double* f0, int frame_count, int fs, int y_length,
                          double frame_period_s);
  ~AperiodicityPulseStream();
  // Appends the pulses of the next run of samples to *pulses; false once every
  // sample has been scanned (nothing appended then).
  bool NextRun(std::vector<SynthesisPulse>* pulses);

 private:
  // The first knot index >= from above `time` (the last index past them all).
  int IntervalEndAt(double time, int from) const;
  double VoicingAt(double time) const;  // 0 or 1 at `time` (seconds)

  int fs_, y_length_;
  // The contours' knots (frame times, seconds), their widths and values.
  std::vector<double> knots_, widths_, f0_table_, voicing_table_;
  std::vector<double> times_, sample_f0_, sample_voicing_, increments_;  // one run
  std::vector<double> phases_, wrapped_phases_;                          // one run
  int interval_end_ = 1;  // the interval the last run ended in
  int next_sample_ = 0;
  // The last sample of the previous run: a pulse sits on it when the phase
  // wraps between it and the next.
  double phase_ = 0.0, wrapped_ = 0.0, f0_before_ = 0.0;
};

// Synthesis from aperiodicity fed with rows as an analysis makes them: each
// call adds the responses of every pulse whose two frames it completes,
// keeping one earlier row, so only one block of rows is ever needed. Feeding
// every frame in one call, or in any split, writes the y (and leaves the noise
// stream where) SynthesizeFromAperiodicity does. y (y_length >= 1 doubles) is
// zeroed here; y and noise must outlive the synthesiser; f0 is copied.
class AperiodicitySynthesizer {
 public:
  AperiodicitySynthesizer(const double* f0, int frame_count, int fft_size, int fs, int y_length,
                          double* y, double frame_period, NoiseGenerator* noise, int threads);
  ~AperiodicitySynthesizer();
  // Rows of frames [first_frame, first_frame + count), continuing the last
  // call's frames; row r of each array is frame first_frame + r.
  void AddFrames(int first_frame, int count, const double* const* spectrogram,
                 const double* const* aperiodicity);

 private:
  struct Workspaces;
  bool NextPulseKnown();  // the pulse after the first pending one is found, or there is none
  int frame_count_, fft_size_, y_length_;
  double* y_;
  double frame_period_s_;
  NoiseGenerator* noise_;
  int threads_;
  int next_frame_ = 0;
  AperiodicityPulseStream pulses_;
  std::vector<SynthesisPulse> pending_;
  size_t pending_start_ = 0;
  bool pulses_done_ = false;
  // Row pointers by frame: the rows of the current call and the kept copy of
  // the row before them; null elsewhere.
  std::vector<const double*> spectrogram_rows_, aperiodicity_rows_;
  std::vector<double> kept_spectrogram_, kept_aperiodicity_;
  std::vector<std::unique_ptr<Workspaces>> workspaces_;
  std::vector<SynthesisPulse> block_;  // the pulses whose responses are built together
  // Draws before each pulse of block_ since the block's first, and the total last.
  std::vector<int64_t> noise_starts_;
  std::vector<double> responses_;
};

// wrapped[i] = RemainderOfTwoPi(phases[i]) (std::fmod(phases[i], 2 pi)) bit
// for bit, for i < count: the pulse stream's phase wraps, several at a time
// where the processor allows.
void WrapPhases(const double* phases, int count, double* wrapped);

// Fills the pulse lists (each sized y_length) and the per-sample f0_per_sample
// (Hz; UNVOICED_PULSE_RATE where unvoiced) and voicing (0 or 1), and returns the
// number of pulses. frame_period_s in seconds.
int PlacePulses(const double* f0, int frame_count, int fs, int y_length, double frame_period_s,
                double* pulse_times, int* pulse_samples, double* pulse_offsets, double* voicing,
                double* f0_per_sample);

// The tables PlacePulses interpolates: output_sample_times[i] = i / fs
// (y_length doubles); frame_times[j] = j * frame_period_s, f0_table[j] = f0[j]
// and voicing_table[j] = (f0[j] != 0) for j < frame_count, each with one more
// entry extrapolated linearly from the last two frames (frame_count + 1 doubles).
void PrepareContours(const double* f0, int frame_count, int fs, int y_length, double frame_period_s,
                     double* output_sample_times, double* frame_times, double* f0_table,
                     double* voicing_table);

// Runs the phase of f0_per_sample (Hz, y_length samples at fs) and puts a pulse
// on every sample i < y_length - 1 after which the wrapped phase jumps by more
// than pi. Fills pulse_times (from times, seconds), pulse_samples and
// pulse_offsets (minus the fraction of a sample by which the phase crossing
// follows the pulse sample; 0 where that is not finite). Returns the count.
int LocatePulses(const double* f0_per_sample, const double* times, int y_length, int fs,
                 double* pulse_times, int* pulse_samples, double* pulse_offsets);

// The fft_size-sample waveform of one pulse at pulse_time seconds (frame rows
// interpolated linearly, the last row used beyond the last frame), delayed by
// -pulse_offset samples and centred at index fft_size / 2; noise_length
// (0..fft_size) noise samples; voiced 0 or 1. All three workspaces have length
// fft_size. Writes response[0..fft_size-1]; all zeros when noise_length is 0.
// Draws noise_length samples from noise. Sets up its pulse arrays per call
// (the synthesiser keeps them per worker instead).
void MakePulseResponse(int noise_length, const double* const* spectrogram, int fft_size,
                       const double* const* aperiodicity, int frame_count,
                       RealToComplexFft* forward_workspace, ComplexToRealFft* backward_workspace,
                       MinPhaseWorkspace* min_phase_workspace, double* response, double voiced,
                       double frame_period_s, double pulse_time, double pulse_offset,
                       NoiseGenerator* noise);

// out[0..fft_size/2] = the envelope rows interpolated linearly to pulse_time.
void EnvelopeAtTime(int frame_count, const double* const* spectrogram, int fft_size, double* out,
                    double pulse_time, double frame_period_s);

// out[0..fft_size/2] = the square of the aperiodicity rows interpolated to pulse_time.
void AperiodicPowerAtTime(int frame_count, const double* const* aperiodicity, int fft_size,
                          double* out, double pulse_time, double frame_period_s);

// The periodic waveform (fft_size doubles, unscaled by 1 / fft_size): the
// minimum-phase response of envelope * (1 - aperiodic_power), delayed by
// -pulse_offset samples and centred; all zeros when voiced is 0.
void PeriodicResponse(int fft_size, const double* envelope, const double* aperiodic_power,
                      double pulse_offset, ComplexToRealFft* backward_workspace,
                      MinPhaseWorkspace* min_phase_workspace, double* out, double voiced);

// The aperiodic waveform (fft_size doubles, unscaled): noise_length zero-mean
// Gaussian samples (drawn from noise_generator) filtered by the minimum-phase response of envelope
// * aperiodic_power (of the whole envelope when voiced is 0), delayed and centred alike.
void AperiodicResponse(int noise_length, int fft_size, const double* envelope,
                       const double* aperiodic_power, double pulse_offset,
                       RealToComplexFft* forward_workspace, ComplexToRealFft* backward_workspace,
                       MinPhaseWorkspace* min_phase_workspace, double* out, double voiced,
                       NoiseGenerator* noise_generator);

// out[k] = 0.5 ln(max(power[k], 1e-300)) for k < n (NaN counts as below the
// floor) by VectorLog: within one unit in the last place, the same double for
// a value wherever it sits in the array and on every instruction set. out may be power.
void HalfLogAmplitudes(const double* power, int n, double* out);

// dst[i] = src[i + n/2] and dst[i + n/2] = src[i], i < n/2 (n even; distinct arrays).
void SwapHalves(const double* src, int n, double* dst);
