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
// (PrepareContours, LocatePulses) and MakePulseResponse (EnvelopeAtTime,
// AperiodicPowerAtTime, PeriodicResponse, AperiodicResponse, SwapHalves) are its
// steps, public for tests. Noise is drawn from the caller's generator in pulse
// order, continuing from whatever earlier stages drew: the same input and the
// same generator state give the same output.
#pragma once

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
// Draws noise_length samples from noise.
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
// minimum-phase response of envelope * (1 - aperiodic_power), rotated by
// phase_ramp (fft_size / 2 + 1 radians) and centred; all zeros when voiced is 0.
void PeriodicResponse(int fft_size, const double* envelope, const double* aperiodic_power,
                      const double* phase_ramp, ComplexToRealFft* backward_workspace,
                      MinPhaseWorkspace* min_phase_workspace, double* out, double voiced);

// The aperiodic waveform (fft_size doubles, unscaled): noise_length zero-mean
// Gaussian samples (drawn from noise_generator) filtered by the minimum-phase response of envelope
// * aperiodic_power (of the whole envelope when voiced is 0), rotated and centred.
void AperiodicResponse(int noise_length, int fft_size, const double* envelope,
                       const double* aperiodic_power, const double* phase_ramp,
                       RealToComplexFft* forward_workspace, ComplexToRealFft* backward_workspace,
                       MinPhaseWorkspace* min_phase_workspace, double* out, double voiced,
                       NoiseGenerator* noise_generator);

// dst[i] = src[i + n/2] and dst[i + n/2] = src[i], i < n/2 (n even; distinct arrays).
void SwapHalves(const double* src, int n, double* dst);
