// Aperiodicity estimation: one row of fft_size / 2 + 1 values per frame, each in
// [MIN_APERIODICITY, MAX_APERIODICITY], on the spectral grid (bin i at
// i * fs / fft_size Hz). Near 0 means the signal at that frequency is predicted
// by its neighbouring pitch periods; near 1 means it is noise.
//
// The octave bands are measured twice and the smaller value wins at each bin:
// once on a copy of the signal resampled so that its F0 is constant (the lowest
// F0 of the contour), with a window of two such periods, and once on the signal
// itself with a 30 ms window. Band values are spread over the bins by linear
// interpolation of their logarithms.
//
// Calling order: EstimateAperiodicity does everything in one call. For rows
// made a block of frames at a time, MeasureAperiodicityBands once, then
// FillAperiodicityRows for each block, in any order. LowestF0,
// WarpToConstantF0 and BandValuesToSpectrum are steps, public for tests.
#pragma once

#include <vector>

constexpr double LOWEST_F0_FLOOR = 32.0;     // Hz; F0 values at or below it never set lowest_f0
constexpr double LOWEST_F0_CEILING = 200.0;  // Hz; lowest_f0 never exceeds it
constexpr int UNWARPED_WINDOW_MS = 30;       // ms, window of the pass on the signal itself
constexpr double LOG_MIN_APERIODICITY = -21.416413017506358;  // ln(5e-10)

// Fills aperiodicity[0..frame_count-1][0..fft_size/2] from the input x (x_length
// samples at fs Hz), the F0 contour f0 (Hz, 0 = unvoiced, >= 0) and the frame
// times analysis_times (seconds, frame k at k * 5 ms; analysis_times[1] is the
// frame period). Assumes frame_count >= 2, 4000 <= fs <= 192000, fft_size =
// FftSizeForSpectrum(fs) and AperiodicityInputFits. MeasureAperiodicityBands
// and then FillAperiodicityRows on all frames: the memory is the former's.
// Note the argument order: the F0 contour comes before the time axis. The work
// runs on `threads` workers (0 = every core the process may use); the result
// is the same for every count.
void EstimateAperiodicity(const double* x, int x_length, int fs, const double* f0, int frame_count,
                          const double* analysis_times, int fft_size, double** aperiodicity,
                          int threads = 1);

// Everything the rows need beyond each frame's F0: the band values of both
// passes, row-major frame_count x number_of_bands (column k as in
// AnalyzeBands), and the lowest F0 that set the warp.
struct AperiodicityBands {
  int fs = 0;
  int frame_count = 0;
  int number_of_bands = 0;       // NumberOfBands(fs)
  double lowest_f0 = 0.0;        // LowestF0 of the contour, Hz
  std::vector<double> warped;    // the pass on the copy warped to lowest_f0
  std::vector<double> unwarped;  // the pass on the signal itself
};

// Measures both passes over the whole signal; same arguments and assumptions
// as EstimateAperiodicity. The result holds 2 * frame_count * NumberOfBands(fs)
// doubles. The passes run one after the other, so the peak beyond the caller's
// arrays is that of the largest of three phases: the band tree of x beside
// the warp's plan and forward filter (a segment of the resampled signal per
// worker, 128 KiB each); the decimated copy (in the band tree's buffer) plus
// a segment per worker; and the band tree of that copy. A band tree holds 2.5 N doubles
// for N = LevelFftSize(length + 82) of the signal it splits (x, or the warped
// copy, x_length times the mean warping F0 over lowest_f0): N lies between 1
// and 2 times that length, so 20 to 40 bytes per sample of it.
AperiodicityBands MeasureAperiodicityBands(const double* x, int x_length, int fs, const double* f0,
                                           int frame_count, const double* analysis_times,
                                           int threads = 1);

// Fills rows[0..count-1][0..fft_size/2] with the rows of frames first_frame ..
// first_frame + count - 1, bit for bit those EstimateAperiodicity writes for
// them, from `bands` and block_f0[0..count-1], the F0 of those frames (the
// contour bands was measured with). Assumes 0 <= first_frame, count >= 0,
// first_frame + count <= bands.frame_count and fft_size = FftSizeForSpectrum(
// bands.fs). Allocates one row per worker; the rows run on `threads` workers,
// with the same result for every count.
void FillAperiodicityRows(const AperiodicityBands& bands, const double* block_f0, int first_frame,
                          int count, int fft_size, double** rows, int threads = 1);

// True when EstimateAperiodicity's four-fold upsampled lengths for this input
// and contour fit an int: 4 * x_length + 6 samples, and the warped copy, whose
// length is at most that times the largest warping F0 over lowest_f0, with
// the decimator's 2 * DECIMATION_PAD samples of padding.
// Assumes frame_count >= 2 and fs > 0.
bool AperiodicityInputFits(int x_length, const double* f0, int frame_count);

// The smallest F0 above LOWEST_F0_FLOOR, never above LOWEST_F0_CEILING (200 Hz
// when no frame exceeds the floor).
double LowestF0(const double* f0, int frame_count);

// Resamples x along a time axis on which F0 equals lowest_f0 (unvoiced frames
// count as lowest_f0). Allocates *warped_signal_out (floor(U / 4) + 17 doubles,
// U the four-fold upsampled warped length) and *warped_positions_out
// (frame_count doubles: each frame's centre in seconds on the warped axis); the
// caller frees both with delete[]. frame_period in seconds (> 0). Returns the
// warped length floor(U / 4) + 1 in samples at fs Hz. The upsampled signal,
// its warped time and the resampled signal are computed where they are read,
// a segment (DECIMATION_SEGMENT samples) at a time: the decimator's
// zero-phase filter resamples and filters each segment twice, so no array of
// U doubles is needed. Both filter passes run in segments on `threads`
// workers, with the same results for every count.
int WarpToConstantF0(const double* x, int x_length, int fs, const double* f0, int frame_count,
                     double frame_period, double lowest_f0, double** warped_signal_out,
                     double** warped_positions_out, int threads = 1);

// Spreads one frame's number_of_bands band values over out[0..fft_size/2] by
// linear interpolation of logarithms: a knot at 0 Hz carrying
// LOG_MIN_APERIODICITY and one at fs / 2^(number_of_bands - k) * stretch for
// column k. stretch >= 1 keeps every bin inside the knots. A band value of 0 is
// taken as MIN_APERIODICITY. The result is not clamped.
void BandValuesToSpectrum(const double* band_row, int number_of_bands, int fft_size, int fs,
                          double stretch, double* out);
