// Frame-by-frame correction of a coarse F0 contour from the instantaneous
// frequencies of the harmonics.
//
// Around each voiced frame two Blackman-windowed segments are cut, a quarter
// period before and a quarter period after the frame centre. Their spectra
// with the window and with its derivative give, per bin, a power and a phase
// rate, hence an instantaneous frequency; the frame's F0 becomes a weighted
// average of the harmonics' frequencies divided by their harmonic numbers.
// A correction of more than 20 % is refused. Unvoiced frames stay 0.
//
// Calling order: RefineF0, which per voiced frame and time shift runs
// MakeCentredBlackman and DifferentiateWindow, transforms the windowed
// segments and hands the harmonics' bins to the same average as
// HarmonicFrequencyAverage. RefineFrameF0 is the same for one frame with
// scratch of its own. The steps are declared here for tests.
#pragma once

constexpr double REFINE_F0_MIN = 71.0;     // Hz, lowest start F0 of a voiced frame
constexpr double REFINE_F0_MAX = 800.0;    // Hz, highest start F0 of a voiced frame
constexpr double REFINE_MAX_CHANGE = 0.2;  // largest accepted relative correction
// No refined F0 exceeds this (Hz): the highest start plus the largest correction.
constexpr double HIGHEST_REFINED_F0 = REFINE_F0_MAX * (1.0 + REFINE_MAX_CHANGE);

// Refines the coarse contour f0 (frame_count values in Hz, 0 = unvoiced) of x
// (x_length >= 1 doubles at fs Hz) at the frame times analysis_times (s).
// Writes frame_count doubles to refined_f0 (caller-owned); the inputs are not
// modified. Every voiced frame's result lies within 20 % of its start F0 (the
// coarse F0 clamped to [71, 800] Hz), which it keeps when the correction is
// refused or not finite. Frames run on `threads` workers (0 = every core the
// process may use); the result is the same for every count.
void RefineF0(const double* x, int x_length, int fs, const double* analysis_times, const double* f0,
              int frame_count, double* refined_f0, int threads = 1);

// The coarse F0 clamped to the range the refinement analyses, [71, 800] Hz.
double ClampStartF0(double coarse_f0);

// Half the analysis segment in samples: trunc(fs * 3 / start_f0 * 0.5 + 1).
int RefineHalfSpan(int fs, double start_f0);

// 2^(floor(log2(span_length)) + 2): the next power of two above span_length, doubled.
int RefineFftSize(int span_length);

// `refined` when finite and within 20 % of start_f0 (inclusive), otherwise start_f0.
double ChooseRefinedF0(double start_f0, double refined);

// Refined F0 (Hz) of the frame at frame_time (s), analysed from start_f0 (Hz).
// span_offsets: span_length times (j - half_span) / fs in s; window_duration =
// span_length / fs s; refine_fft_size = RefineFftSize(span_length). Samples
// outside x (input_length >= 1) repeat the first or last sample. The result
// may be non-finite when the analysed segment carries no power.
double RefineFrameF0(const double* x, int input_length, int fs, int refine_fft_size,
                     const double* span_offsets, int span_length, double frame_time,
                     double start_f0, double window_duration);

// Blackman window of span_length values evaluated at the true times of the
// samples used, (sample_index[j] - 1) / fs, relative to frame_time + time_shift.
// Assumes those times lie within about one window_duration of the centre (the
// cosines are evaluated for angles of a few turns at most); the values match
// the plain std::cos formula to a few 1e-16.
void MakeCentredBlackman(const int* sample_index, int span_length, int fs, double frame_time,
                         double time_shift, double window_duration, double* window);

// MakeCentredBlackman on the baseline lanes (SSE2 on x86-64) even where the
// processor has wider ones: for tests, which check that both give the same bits.
void MakeCentredBlackmanBaseline(const int* sample_index, int span_length, int fs,
                                 double frame_time, double time_shift, double window_duration,
                                 double* window);

// derivative = minus the central difference of window (span_length >= 3),
// with one-sided halves at both ends.
void DifferentiateWindow(const double* window, int span_length, double* derivative);

// Amplitude-weighted harmonic average of the instantaneous frequencies
// IF(k) = k fs / N + (phase_rate[k] / power[k]) fs / (2 pi): a first pass over
// harmonics 1-2 of start_f0 with power weights, then harmonics 1-6 of that
// tentative value with magnitude weights, sums carried over. power and
// phase_rate hold bins 0..N/2; harmonics whose bin lies outside them are left out.
double HarmonicFrequencyAverage(const double* power, const double* phase_rate, int fft_size, int fs,
                                double start_f0);
