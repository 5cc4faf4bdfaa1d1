// Octave band tree: splits a signal into octave bands by repeated two-band
// splits and measures every band frame by frame (MeasureBandAperiodicity).
// At each level the signal is convolved (in the frequency domain) with a fixed
// 41-tap high-pass and a fixed 37-tap low-pass crossing near a quarter of its
// rate; the high-pass output is decimated by 2 and measured, the low-pass
// output decimated by 2 and split again. The low band left after the last
// split is measured as the lowest band, at the rate of the band above it.
//
// Calling order: AnalyzeBands (or AnalyzeBandsInPlace on a buffer the caller
// fills) does everything; SplitBand and FftConvolve are its steps, public for
// tests. Column k of band_values is the band whose upper edge is
// fs / 2^(number_of_bands - k): the top band (fs/4..fs/2) is the last column.
#pragma once

#include "common/fft_workspaces.h"

constexpr double BAND_BASE_FREQUENCY = 600.0;  // Hz; one band per octave above it
constexpr int FILTER_MARGIN = 82;              // samples of zero margin against wrap-around
constexpr double FILTER_DELAY = 20.5;          // samples, divided by the band rate for `delay`
constexpr int BAND_HIGHPASS_TAP_COUNT = 41;
constexpr int BAND_LOWPASS_TAP_COUNT = 37;

extern const double BAND_HIGHPASS_TAPS[BAND_HIGHPASS_TAP_COUNT];
extern const double BAND_LOWPASS_TAPS[BAND_LOWPASS_TAP_COUNT];

// trunc(ln(fs / 600) / ln 2): 3 at 8 kHz, 4 at 16 kHz, 6 at 44.1 and 48 kHz.
int NumberOfBands(int fs);

// The power of two strictly above n (n >= 1): the FFT size of a level of n samples.
int LevelFftSize(int n);

// The number of samples (signal plus zero margin) the filters get at `level`
// (0 = the first split) for a signal of `length` samples: length + 82 at level 0,
// then RoundHalfAway(n * 0.5) + 82. Short signals grow towards 164.
int BandLevelLength(int length, int level);

// Measures every octave band of `signal` (length >= 1 samples at fs Hz, with
// NumberOfBands(fs) >= 2) at every frame: f0 in Hz (0 = unvoiced), positions in
// seconds on the signal's time axis, window_ms in milliseconds. Writes all
// NumberOfBands(fs) columns of the frame_count rows of band_values. The splits
// run in sequence, each split's transforms and passes over the signal, and
// then each band's frames as soon as the band is made, on `threads` workers
// (0 = every core the process may use), with the same result for every count. Copies the signal
// into a buffer for AnalyzeBandsInPlace.
void AnalyzeBands(const double* signal, int length, int fs, const double* f0, int frame_count,
                  const double* positions, int window_ms, double** band_values, int threads = 1);

// Doubles AnalyzeBandsInPlace needs in its buffer for a signal of `length`
// samples at fs Hz: the largest FFT size N of the splits, plus 2 (a half
// spectrum of N / 2 + 1 bins). N is the power of two above length + 82 (more
// for signals shorter than about 82 samples), so between 1 and 2 times the length.
int BandTreeBufferLength(int length, int fs);

// AnalyzeBands on a signal the caller has put in buffer[0..length-1] of an
// array of BandTreeBufferLength(length, fs) doubles (the rest may hold
// anything), which the splits then overwrite. Memory: besides the buffer, one
// array of the same size and the tables of one in-place FFT plan of the first
// split's size N (N / 2 doubles) at a time; the bands are measured as they
// are made, so none is kept.
void AnalyzeBandsInPlace(double* buffer, int length, int fs, const double* f0, int frame_count,
                         const double* positions, int window_ms, double** band_values,
                         int threads = 1);

// Filters work[0..n-1] (its last FILTER_MARGIN samples zero) with both tables
// by FftConvolve at size N > n: writes the plain causal convolutions
// low[0..n-1] and high[0..n-1] (full rate; both hold N doubles, entries up to
// N-1 are used as scratch) and high_decimated[k] = high[2k], k = 0..ceil(n/2)-1.
// The transforms run one after another on one plan and two half spectra, as in
// AnalyzeBands; each transform's passes and the scaling run on `threads`
// workers, with the same values for every count.
void SplitBand(int n_fft, const double* work, int n, const double* highpass, const double* lowpass,
               double* low, double* high, double* high_decimated, int threads = 1);

// out[0..N-1] = (1/N) * the circular convolution of signal[0..n-1] and
// taps[0..tap_count-1] at size N, through the two workspaces (both of length N).
void FftConvolve(const double* signal, int n, const double* taps, int tap_count, int n_fft,
                 RealToComplexFft* forward_workspace, ComplexToRealFft* backward_workspace,
                 double* out);
