// Per-band aperiodicity: how badly a Hann-weighted window of one band signal
// around each frame is predicted from the same signal one pitch period earlier
// and one period later (three taps on each side, weighted least squares). The
// value of a frame is the deviation of the weighted prediction error over the
// deviation of the weighted signal: near 0 for a periodic band, near 1 for noise.
//
// Calling order: MeasureBandAperiodicity does everything for one band. The
// per-frame steps are public for tests, in this order:
//   CreatePredictionWorkspace, MakeHannWeights (once per call), then per frame
//   BuildPredictorMatrix, FormNormalEquations, InvertMatrix, SolveCoefficients,
//   SolveWeightedLeastSquares (only when the elimination is unusable),
//   PredictionErrorRatio; ReleasePredictionWorkspace at the end.
// MeasureFrameAperiodicity gives the values of those steps bit for bit but
// reads the band samples in place of P (P is built only for the fallback).
#pragma once

constexpr double MIN_APERIODICITY = 5e-10;
constexpr double MAX_APERIODICITY = 0.9999999995;  // 1 - 5e-10
constexpr int PREDICTION_TAPS = 3;                 // predictor taps on each side of the target
constexpr int PREDICTOR_COUNT = 2 * PREDICTION_TAPS;

// Work arrays of one call, built for one window length Nw. The weight matrix W
// is diagonal (a Hann window), so only its diagonal is kept. Matrices are arrays
// of row pointers with separately allocated rows.
struct PredictionWorkspace {
  int window_length;                 // Nw = 2 * half + 1
  int taps_per_side;                 // PREDICTION_TAPS
  double* weights;                   // Nw doubles: the diagonal of W
  double* sqrt_weights;              // Nw doubles: square roots of the diagonal
  double* target;                    // Nw doubles: the window t
  double** predictors;               // Nw rows x 6: P, lagged and leading samples
  double** weighted_transpose;       // 6 rows x Nw: P^T W
  double** normal_matrix;            // 6 x 6: P^T W P (destroyed by the inversion)
  double** inverse;                  // 6 x 6: (P^T W P)^-1
  double* right_side;                // 6: P^T W t
  double* coefficients;              // 6: the predictor a
  double* prediction;                // Nw: P a
  double* weighted_error;            // Nw: sqrt(w) (t - P a)
  double* weighted_target;           // Nw: sqrt(w) t
  double** least_squares_columns;    // 6 rows x Nw: sqrt(w) P by columns, for the fallback solve
  double* least_squares_right_side;  // Nw: sqrt(w) t, for the fallback solve
  double* lag_samples;               // Nw + 2: the lagged samples P's rows start at, clamped
  double* lead_samples;              // Nw + 2: the leading samples, clamped
};

// Half window length in band samples: RoundHalfAway(window_ms * band_fs / 2000);
// the window has Nw = 2 * half + 1 samples.
int HalfWindowLength(int window_ms, double band_fs);

// Allocates every array of `workspace` for windows of `window_length` (odd, >= 3) samples.
void CreatePredictionWorkspace(int window_length, PredictionWorkspace* workspace);
void ReleasePredictionWorkspace(PredictionWorkspace* workspace);

// Hann weights without zero end points on the diagonal of W:
// w[i] = 0.5 - 0.5 cos(2 pi (i + 1) / (Nw + 1)) for i < half, mirrored, and w[half] = 1;
// also fills sqrt_weights. Nw = 2 * half + 1 must be the workspace's window length.
void MakeHannWeights(int half, PredictionWorkspace* workspace);

// Fills the target t[r] = band[c(start + r)] and the predictor rows
// P[r][m] = band[c(start + r - period - 1 + m)] (lags period+1, period, period-1) and
// P[r][m + 3] = band[c(start + r + period - 1 + m)] (leads period-1, period, period+1),
// m = 0..2, r = 0..Nw-1, where c() clamps an index to 0..length-1 (ends repeat).
void BuildPredictorMatrix(const double* band, int length, long long start, long long period,
                          PredictionWorkspace* workspace);

// Forms P^T W (6 x Nw), P^T W P (6 x 6) and P^T W t (6) from the diagonal of W.
// Every sum runs over the window index in increasing order; the products that a
// full diagonal matrix would add are exact zeros, so the result is the same.
void FormNormalEquations(PredictionWorkspace* workspace);

// Gauss-Jordan inversion of the 6 x 6 `matrix` into `inverse`, without pivoting,
// in the fixed elimination order (matrix is left upper unit-triangular).
// Returns false when some pivot is zero, not finite, or tiny against the largest
// diagonal entry of the input: the inverse is then unusable (the elimination
// still runs to the end).
bool InvertMatrix(double** matrix, double** inverse);

// coefficients[i] = sum_k inverse[i][k] * right_side[k].
void SolveCoefficients(PredictionWorkspace* workspace);

// Fills coefficients with a least-squares solution of min |sqrt(W) (t - P a)|
// by Householder QR with column pivoting; columns that are dependent on earlier
// ones (to within a relative tolerance) get coefficient 0. Used for the frames
// whose normal matrix is singular or nearly so.
void SolveWeightedLeastSquares(PredictionWorkspace* workspace);

// Fills prediction, weighted_error and weighted_target from the coefficients and
// returns WeightedDeviation(error) / WeightedDeviation(target), or
// MAX_APERIODICITY when the weighted target has zero deviation (digital silence)
// or the ratio is not finite.
double PredictionErrorRatio(PredictionWorkspace* workspace);

// Sample standard deviation of v[0..n-1] (divisor n - 1); n >= 2.
double WeightedDeviation(const double* v, int n);

// The value of one voiced frame (f0 > 0 Hz at `position` s on the band's time
// axis) of the band signal `band` (length >= 1 samples at band_fs Hz), on a
// workspace whose window length and Hann weights are set up for the band.
// Finite and >= 0. Reads the band only, so frames may run on several workspaces at once.
// Leaves coefficients, weighted_error and weighted_target of the frame in the
// workspace; predictors only where the fallback solve ran, prediction never.
double MeasureFrameAperiodicity(const double* band, int length, double f0, double position,
                                double band_fs, double delay, PredictionWorkspace* workspace);

// Measures one band signal `band` (length samples at band_fs Hz) at every frame
// and writes column band_index of band_values (frame_count rows). f0 in Hz
// (0 = unvoiced, which gets MAX_APERIODICITY), positions in seconds on the band's
// time axis, window_ms the window length in milliseconds, delay in seconds.
// Every written value is finite and >= 0 (it may exceed 1: the caller clamps).
void MeasureBandAperiodicity(const double* band, int length, const double* f0,
                             const double* positions, int frame_count, int window_ms,
                             int band_index, double** band_values, double band_fs, double delay);
