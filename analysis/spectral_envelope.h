// Spectral envelope: for every frame of the 5 ms grid, a smooth power spectral
// envelope of the signal. Each frame is cut with a pitch-adaptive window three
// periods long, its power spectrum is folded below F0, averaged over a band
// 2 * F0 / 3 wide around every bin and liftered in the cepstral domain.
//
// The steps of a frame, all on the time_signal array of one forward workspace:
//   CutWindowedFrame -> ComputeFramePowerSpectrum -> SmoothPowerSpectrum
//   -> LifterLogSpectrum.
// EstimateSpectralEnvelope runs the same arithmetic on scratch arrays each
// worker sets up once; the single-frame functions below make their scratch
// on every call (for tests and plain loops over frames).
//
// Every frame draws exactly one noise sample per window sample from the
// caller's generator, in index order; the synthesis from aperiodicity draws from
// the same stream afterwards, so these draws fix its output.
//
// All values are linear power in the units of the squared magnitude of the
// unnormalised forward transform of a unit-energy window, except where a log
// (natural) is named. N = fft_size = FftSizeForSpectrum(fs), half = N / 2.
//
// The analysis F0 (current_f0) of a frame must lie above ENVELOPE_F0_FLOOR and
// below fs / 2.4, so that the fold and the mirrored band stay inside bins
// 0..half; the F0 stages never produce more than 960 Hz, which keeps this for
// every rate from 4000 Hz up.
#pragma once

#include <cstdint>

#include "common/fft_workspaces.h"
#include "common/gaussian_noise.h"

constexpr double ENVELOPE_F0_FLOOR = 71.0;     // Hz; frames at or below use the default
constexpr double ENVELOPE_DEFAULT_F0 = 500.0;  // Hz; analysis F0 of unvoiced frames
constexpr double FRAME_NOISE_LEVEL = 1e-15;    // scale of the noise added to each windowed sample
constexpr double LIFTER_Q1 = -0.09;            // coefficient of the recovery lifter

// Fills spectrogram[i][0..half] for i = 0..frame_count-1 with the envelope of
// the frame at analysis_times[i] (seconds) with F0 f0[i] (Hz, 0 = unvoiced).
// x holds x_length >= 1 samples; every row is finite and positive. Draws from
// noise, frame by frame, and leaves it after the last frame's draws. Frames
// run on `threads` workers (0 = every core the process may use); each draws
// the values it would in frame order, so the rows are the same for every count.
void EstimateSpectralEnvelope(const double* x, int x_length, int fs, const double* analysis_times,
                              const double* f0, int frame_count, double** spectrogram,
                              NoiseGenerator* noise, int threads = 1);

// The noise values EstimateSpectralEnvelope draws for these frames (f0 as it
// takes it): one per window sample of every frame, in frame order.
uint64_t EnvelopeNoiseDraws(int fs, const double* f0, int frame_count);

// The F0 a frame is analysed with: f0 itself above ENVELOPE_F0_FLOOR, else
// ENVELOPE_DEFAULT_F0.
double EnvelopeAnalysisF0(double f0);

// Half the window length in samples: RoundHalfAway(fs * 1.5 / current_f0).
// The window covers three periods, 2 * half_width + 1 samples.
int FrameHalfWidth(int fs, double current_f0);

// Number of bins the low-frequency fold reads: 1 + trunc(1.2 * current_f0 * N / fs).
int FoldUpperBin(int fs, int fft_size, double current_f0);

// Number of bins (from 0) the fold adds to: trunc(N * current_f0 / fs) + 1.
int FoldBinCount(int fs, int fft_size, double current_f0);

// Bins mirrored at each end of the spectrum before smoothing:
// trunc(N * current_f0 / fs) + 1.
int MirrorBinCount(int fs, int fft_size, double current_f0);

// Length of the mirrored spectrum: half + 2 * mirror_bins + 1.
int ExtendedLength(int fft_size, int mirror_bins);

// Writes the windowed, mean-removed segment around frame_time (seconds) into
// forward_fft->time_signal[0 .. 2 * FrameHalfWidth(fs, current_f0)]; the other
// entries are not touched. Draws one sample from noise per window sample.
void CutWindowedFrame(const double* x, int x_length, int fs, RealToComplexFft* forward_fft,
                      double current_f0, double frame_time, NoiseGenerator* noise);

// Fills the 2 * half_width + 1 entries of each array: window_offsets[j] =
// j - half_width; sample_indices[j], the sample used at offset j, clamped to
// 0..x_length-1; window[j], a raised cosine three periods of current_f0 long
// with unit energy (sum of squares 1).
void DesignFrameWindow(int half_width, int x_length, int fs, int* window_offsets,
                       int* sample_indices, double* window, double frame_time, double current_f0);

// Zero-pads the segment left by CutWindowedFrame to N, transforms it and
// leaves its power spectrum in time_signal[0..half], with the power reflected
// about current_f0 / 2 added to bins 0 .. FoldBinCount - 1.
void ComputeFramePowerSpectrum(int fs, int fft_size, double current_f0,
                               RealToComplexFft* forward_fft);

// Replaces the power spectrum in time_signal[0..half] by the natural log of its
// mean over a band 2 * current_f0 / 3 wide centred on each bin. The mean is
// kept above the rounding of the running sum it is taken from, so every log is
// finite.
void SmoothPowerSpectrum(int fs, int fft_size, double current_f0, RealToComplexFft* forward_fft);

// From the power spectrum power[0..half], fills mirrored[0..E-1] (power mirrored
// by mirror_bins bins at both ends; entry i stands for (i - mirror_bins) * fs / N
// Hz), cumulative[0..E-1] (its running integral up to each bin's upper edge, Hz
// times power) and query[0..half] (k * fs / N - current_f0 / 3 Hz), where
// E = ExtendedLength(fft_size, mirror_bins).
void BuildSmoothingCumulative(int mirror_bins, int fft_size, double current_f0, int fs,
                              const double* power, double* mirrored, double* cumulative,
                              double* query);

// Lifters the log spectrum in forward_fft->time_signal[0..half] with a sinc and
// a recovery lifter tuned to current_f0 and writes its exponential (linear
// power) to frame_envelope[0..half]. Overwrites time_signal[half+1..N-1].
void LifterLogSpectrum(int fs, int fft_size, RealToComplexFft* forward_fft,
                       ComplexToRealFft* inverse_fft, double* frame_envelope, double current_f0);
