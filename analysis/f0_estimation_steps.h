// The steps of EstimateF0 (analysis/f0_estimation.h), exposed for testing.
//
// Signal level, in calling order:
//   PrepareBandSpectrum (decimate, remove the mean, low-cut via MakeLowCutFilter)
//   -> per band window: ExtractBandSignal (Nuttall band-pass via FillNuttallWindow)
//   -> InterpolateIntervalMeasures (per measure: AdvanceIntervalSequence,
//      CountCrossingIntervals, MeasureCrossingIntervals, then onto the frames).
// Frame level:
//   ScanBands (per band: the above, then CombineIntervalMeasures per frame,
//   and FoldBandIntoPick in band order) -> CleanF0Contour (SuppressJumps,
//   ErodeVoicedRuns, FindVoicedRunEdges, ExtendRunsForward, ExtendRunsBackward).
//
// All filtering is by products of spectra of one size, estimator_fft_size
// (a power of two larger than the decimated signal plus the longest band
// window), on the tables of one plan. Every whole-signal array is a half
// spectrum of estimator_fft_size + 2 doubles that holds its time signal
// before and after the transforms, which run in place.
#pragma once

#include <cstdint>

#include "fft/complex.h"
#include "fft/transform_plan.h"

constexpr int INTERVAL_MEASURE_COUNT = 4;

// --- Band signals and interval measures ---

// Decimates x (input_length samples) by `ratio` (1 = copy; 2..12 needs
// input_length >= 10) into signal_spectrum, read as estimator_fft_size + 2
// doubles, removes the mean of the first decimated_length samples, zero-pads
// to estimator_fft_size, transforms in place and multiplies by the low-cut
// filter's spectrum: signal_spectrum (estimator_fft_size / 2 + 1 Complex,
// caller-owned) then holds bins 0..estimator_fft_size/2. Returns the
// real-to-complex plan of size estimator_fft_size it used, bound to
// signal_spectrum; the caller shares its tables (ScanBands) and destroys it
// with DestroyTransformPlan. decimated_fs = fs / ratio in Hz. Allocates the
// decimator's scratch (input_length + 18 doubles on one thread; with more,
// the segments of DecimateInSegments), the filter's half spectrum and the
// plan. The filter's spectrum is made beside the decimation on a
// second of `threads` workers (0 = every core the process may use), which
// also share the elementwise loops and the signal's transform; the spectrum
// is the same for every count.
TransformPlan PrepareBandSpectrum(const double* x, int input_length, int decimated_length,
                                  int estimator_fft_size, int ratio, Complex* signal_spectrum,
                                  double decimated_fs, int threads = 1);

// Writes a zero-phase high-pass FIR (a unit impulse minus a unit-sum Hann
// window of `tap_count` taps, odd) into `buffer` (estimator_fft_size doubles) in
// circular layout: the tap at offset m from the centre sits at index m mod N;
// taps that land on the same index (N < tap_count) are added.
void MakeLowCutFilter(int tap_count, int estimator_fft_size, double* buffer);

// Writes `length` values of the four-term Nuttall window, centred, peak 1.0.
void FillNuttallWindow(int length, double* window);

// Band-pass filters the signal whose spectrum is signal_spectrum (bins
// 0..N/2, N = band_plan.size) with a Nuttall window of 4 * half_span taps.
// `band` (N + 2 doubles, caller-owned) holds the window, its spectrum and
// the filtered signal in turn; on return its first decimated_length entries
// are the band signal with the window's delay removed. band_plan is a real
// plan of size N with a work array of its own (MakeRealToComplexPlanSharing
// on the plan PrepareBandSpectrum returned), rebound here for both
// directions: bands may be extracted at the same time on distinct plans.
// Requires decimated_length + 4 * half_span <= N. Allocates nothing.
void ExtractBandSignal(int half_span, const TransformPlan& band_plan,
                       const Complex* signal_spectrum, int decimated_length, double* band);

// ExtractBandSignal without the shift, its loops and transforms on `threads`
// workers (0 = every core) with the same values for every count: returns
// band + 2 * half_span, where the decimated_length samples of the band
// signal start.
const double* FilterBandSignal(int half_span, const TransformPlan& band_plan,
                               const Complex* signal_spectrum, int decimated_length, double* band,
                               int threads);

// Finds the negative-going zero crossings of `sequence` (length samples; a
// sample <= 0 after a positive one), locates each by linear interpolation and
// writes, per pair of successive crossings, the midpoint time (s) and the
// reciprocal length (Hz). Sample k of the decimated signal sits at
// (k + 1) / decimated_fs. Returns the number of intervals (0 when fewer than
// two crossings, outputs then untouched); outputs need
// CountCrossingIntervals(sequence, length) doubles.
int MeasureCrossingIntervals(const double* sequence, int length, double decimated_fs,
                             double* interval_times, double* interval_f0s);

// The number of intervals MeasureCrossingIntervals finds, without writing any.
int CountCrossingIntervals(const double* sequence, int length);

// The four interval measures of a band signal, in this order: 0 negative-going
// zero crossings, 1 positive-going zero crossings, 2 peaks, 3 dips. Each reads
// a sequence made in place from the previous one: measure 0 the band signal
// itself (left as it is), 1 its negation, 2 the forward difference v[i] -
// v[i + 1] of the negated signal (whose negative-going crossings are the
// band signal's peaks), 3 that difference negated. Rewrites `sequence` from
// the sequence of measure - 1 to that of `measure` and returns its length:
// decimated_length for measures 0 and 1, decimated_length - 1 for 2 and 3.
int AdvanceIntervalSequence(int measure, double* sequence, int decimated_length);

// Measures the four intervals of band_signal (decimated_length >= 1 doubles,
// overwritten) one after the other, each into arrays of its exact count, and
// interpolates each measure's reciprocal lengths at the frame times (s) into
// measures[k] (frame_count doubles each). Returns false as soon as a measure
// has fewer than three intervals: the band then yields no candidate anywhere
// (measures partly written). The interval arrays of a measure (two of fewer
// than decimated_length / 2 doubles) go to the halves of interval_scratch when
// it is given (decimated_length doubles, apart from the other arrays), which
// spares counting them first; else to the heap, counted.
bool InterpolateIntervalMeasures(double* band_signal, int decimated_length, double decimated_fs,
                                 const double* analysis_times, int frame_count,
                                 double* const measures[INTERVAL_MEASURE_COUNT],
                                 double* interval_scratch = nullptr);

// InterpolateIntervalMeasures bit for bit, on `threads` workers (0 = every
// core), reading band_signal without changing it: each measure's sequence
// is formed value by value as the in-place walk forms it, its crossings are
// counted and then measured in chunks (joined in order), and the measures
// whose intervals fit interval_scratch (decimated_length doubles, required)
// together are taken side by side. Returns false, leaving `measures`
// untouched, when a measure has fewer than three intervals.
bool MeasureIntervalsOnFrames(const double* band_signal, int decimated_length,
                              double decimated_fs, const double* analysis_times, int frame_count,
                              double* const measures[INTERVAL_MEASURE_COUNT],
                              double* interval_scratch, int threads);

// --- Candidates and selection ---

// 2 + floor(log2(f0_max / f0_min) * bands_per_octave), log2 taken as ln / ln 2.
int CountF0Bands(double f0_min, double f0_max, double bands_per_octave);

// band_f0[i] = f0_min * 2^(i / bands_per_octave), i = 0..band_count-1 (Hz).
void FillBandCentres(double f0_min, double bands_per_octave, int band_count, double* band_f0);

// The decimation ratio actually used: requested_ratio clamped to 1..12.
int ClampDecimationRatio(int requested_ratio);

// 2^(floor(log2(decimated_length + 4 * floor(decimated_fs / lowest_band_f0 * 0.5 + 1))) + 1).
int EstimatorFftSize(int decimated_length, double decimated_fs, double lowest_band_f0);

// For each band (ascending) fills candidates[b][i] (Hz or 0) for the
// frame_count frames at analysis_times (s), and best_f0[i], the candidate of
// the band with the smallest score deviation / (candidate + 1e-12) in frame i,
// ties to the lower band. Bands whose windows round to the same half-span
// share one extraction and one set of measures. At most windows_in_flight
// (2 to 4) band windows are held at a time, one per worker on up to that many
// of the `threads` workers (0 = every core the process may use), and each
// window's transforms and crossing scans run on all `threads`; the rows are
// the same for every count of either.
// Each worker allocates its band array and transform work array once and
// reuses them for every window it takes; the work array also holds the
// intervals, and the measure rows lie in the window's candidate and score rows.
// `tables` is the plan PrepareBandSpectrum returned.
void ScanBands(const TransformPlan& tables, const Complex* signal_spectrum, int decimated_length,
               double decimated_fs, const double* band_f0, int band_count,
               const double* analysis_times, int frame_count, double f0_min, double f0_max,
               double* const* candidates, double* best_f0, int threads = 1,
               int windows_in_flight = 2);

// Band windows ScanBands may hold at once for an input of input_length
// samples: two, or up to four while their arrays (two of estimator_fft_size
// doubles each) take at most 7 bytes per input sample between them, as at
// high sampling rates, where the decimated signal is short beside the input.
int BandWindowsInFlight(int estimator_fft_size, int input_length);

// One frame: the mean of the four measure values q (Hz) is the candidate and
// their standard deviation (divisor 3) its deviation; a mean outside
// [band_centre / 2, band_centre] or [f0_min, f0_max] is rejected (candidate 0,
// deviation REJECTED_DEVIATION).
void CombineIntervalMeasures(const double q[INTERVAL_MEASURE_COUNT], double band_centre,
                             double f0_min, double f0_max, double* candidate, double* deviation);

// Folds the candidate and score rows of `band` (frame_count doubles each) into
// the running pick: band 0 sets best_f0 and best_score, a later band takes a
// frame only with a strictly smaller score. Folding the bands in ascending
// order picks per frame the candidate of the smallest score, ties to the
// lower band.
void FoldBandIntoPick(const double* candidate, const double* score, int band, int frame_count,
                      double* best_f0, double* best_score);

// --- Contour cleaning ---

// 2 * floor(1000 / frame_period / f0_min + 0.5) + 1 frames (7 for 5 ms and 80 Hz).
int GuardFrames(double frame_period, double f0_min);

// Writes the cleaned contour f0 (frame_count doubles) from best_f0 and the
// band_count x frame_count candidates; frame_period in ms, f0_min in Hz.
void CleanF0Contour(int band_count, const double* const* candidates, const double* best_f0,
                    int frame_count, double* f0, double frame_period, double f0_min);

// step1: best_f0 without its first and last guard_frames frames and without
// any frame whose relative change from the previous frame is not strictly
// below relative_tolerance.
void SuppressJumps(const double* best_f0, int frame_count, int guard_frames,
                   double relative_tolerance, double* step1);

// step2: step1 with every frame cleared whose neighbourhood of
// (guard_frames - 1) / 2 frames on each side holds an unvoiced frame.
void ErodeVoicedRuns(const double* step1, int frame_count, int guard_frames, double* step2);

// Lists the first and last frames of the voiced runs of `contour` (frames
// 1..frame_count-1 are examined), each in increasing order; run_starts and
// run_ends need frame_count entries.
void FindVoicedRunEdges(const double* contour, int frame_count, int* run_starts, int* start_count,
                        int* run_ends, int* end_count);

// Extends each run forward from its end (in place on `contour`) as long as a
// candidate of the next frame lies within relative_tolerance (inclusive) of
// the half-step linear prediction; an extension may run into the next run.
void ExtendRunsForward(const double* const* candidates, int band_count, const int* run_ends,
                       int end_count, int frame_count, double relative_tolerance, double* contour);

// The mirror of ExtendRunsForward from each run start, last run first; frame 0
// is never filled.
void ExtendRunsBackward(const double* const* candidates, int band_count, const int* run_starts,
                        int start_count, int frame_count, double relative_tolerance,
                        double* contour);
