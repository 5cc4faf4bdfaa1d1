// Coarse F0 contour of a whole signal on a fixed frame grid.
//
// The signal is decimated, made mean-free and low-cut filtered once; a bank of
// band-pass filters centred on log-spaced candidate F0 values then yields, per
// band and frame, an F0 candidate from the spacing of zero crossings, peaks and
// dips, with a reliability score. Each frame takes the candidate of its most
// reliable band, and the contour is cleaned (jumps and short voiced runs
// removed, voiced runs extended along the candidates).
//
// Calling order: F0FrameCount to size the outputs, then EstimateF0. The
// internal steps are declared in analysis/f0_estimation_steps.h.
#pragma once

// Number of frames EstimateF0 fills for `x_length` samples at `fs` Hz with a
// frame every `frame_period` ms: trunc((x_length / fs) / (frame_period / 1000)) + 1.
// Assumes fs > 0 and frame_period > 0.
int F0FrameCount(int x_length, int fs, double frame_period);

// Estimates the F0 contour of `x` (x_length doubles at fs Hz, any length >= 0).
// requested_ratio: decimation before analysis, clamped to 1..12 (the driver passes 12).
// frame_period in ms (5.0); f0_min, f0_max in Hz (80, 640); bands_per_octave (2.0).
// Fills F0FrameCount(x_length, fs, frame_period) doubles of each output:
// analysis_times[i] = i * frame_period / 1000 s, f0[i] = F0 in Hz of the frame
// centred there, or 0.0 when unvoiced; every non-zero value lies in [f0_min, f0_max].
// Signals too short to analyse come out entirely unvoiced. The bands run on
// up to BandWindowsInFlight (2 to 4) of `threads` workers (0 = every core the
// process may use), with the same contour for every count.
// Memory: on one thread the decimator's copy of x (x_length + 18 doubles;
// with more, segments of it, DecimateInSegments) and, after it,
// arrays of N = EstimatorFftSize doubles (0.67 to 1.33 bytes per input sample
// each at ratio 12, three times that at ratio 4): the signal's half spectrum,
// the plan's tables (1.75 arrays) and work array, and per worker of the band
// scan (two, or more while they take at most 7 bytes per input sample
// between them) a band signal and one transform work array, kept from window
// to window; the work array also holds the intervals being measured. Besides
// these, per band one row of candidates over the frames. At ratio 12 the peak
// is about 9 to 10 bytes per input sample with two workers, up to about 12
// with more.
void EstimateF0(const double* x, int x_length, int fs, int requested_ratio, double* analysis_times,
                double* f0, double frame_period, double f0_min, double f0_max,
                double bands_per_octave, int threads = 1);
