/*
 * Rates how noisy a band signal is at each frame by predicting the samples of a Hann-weighted
 * window from three samples one pitch period earlier and three one period later; the result is the
 * deviation of the prediction error over that of the signal. MeasureBandAperiodicity takes all
 * frames through one scratch workspace: gather the samples, form the 6 x 6 normal equations,
 * invert them, solve, take the ratio. A near-singular matrix sends the frame to a pivoted QR on
 * the explicit predictor matrix instead. Each frame overwrites the workspace, so threads must not
 * share one.
 */
#include "analysis/band_aperiodicity.h"

#include <algorithm>
#include <cassert>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "common/shared_helpers.h"

namespace {

constexpr double TWO_PI = 6.283185307179586;
// A pivot at or below this fraction of the largest diagonal entry of P^T W P
// means the columns of P are dependent to within rounding (the normal matrix
// squares the conditioning, so real data stays many decades above this).
constexpr double SINGULAR_PIVOT_RATIO = 1e-10;
// In the fallback QR a remaining column norm at or below this fraction of the
// first pivot's norm counts as dependent on the columns already taken.
constexpr double QR_RANK_TOLERANCE = 1e-10;

// Repeats the end samples outside the band: with length 100, index -3 reads sample 0 and 105 reads
// sample 99. Needs length >= 1, since an empty band would still yield index 0.
long long ClampIndex(long long k, int length) {
  return std::max(0LL, std::min(static_cast<long long>(length) - 1, k));
}

// Catches coefficients that overflowed or became NaN even though every pivot passed its test.
bool AllFinite(const double* v, int n) {
  for (int i = 0; i < n; ++i)
    if (!std::isfinite(v[i])) return false;
  return true;
}

}  // namespace

// Half the window in band samples, so that 2 * half + 1 samples span window_ms: 30 ms at 8000 Hz
// gives 30 * 8000 / 2000 = 120, a window of 241 samples.
int HalfWindowLength(int window_ms, double band_fs) {
  return RoundHalfAway(window_ms * band_fs / 2000);
}

// Allocates the buffers without initialising them; MakeHannWeights must run before a frame is
// measured. The caller owns them and hands them back through ReleasePredictionWorkspace.
void CreatePredictionWorkspace(int window_length, PredictionWorkspace* workspace) {
  assert(window_length >= 3 && window_length % 2 == 1);
  const int nw = window_length;
  workspace->window_length = nw;
  workspace->taps_per_side = PREDICTION_TAPS;
  workspace->weights = new double[nw];
  workspace->sqrt_weights = new double[nw];
  workspace->target = new double[nw];
  workspace->predictors = AllocateRowMatrix(nw, PREDICTOR_COUNT);
  workspace->weighted_transpose = AllocateRowMatrix(PREDICTOR_COUNT, nw);
  workspace->normal_matrix = AllocateRowMatrix(PREDICTOR_COUNT, PREDICTOR_COUNT);
  workspace->inverse = AllocateRowMatrix(PREDICTOR_COUNT, PREDICTOR_COUNT);
  workspace->right_side = new double[PREDICTOR_COUNT];
  workspace->coefficients = new double[PREDICTOR_COUNT];
  workspace->prediction = new double[nw];
  workspace->weighted_error = new double[nw];
  workspace->weighted_target = new double[nw];
  workspace->least_squares_columns = AllocateRowMatrix(PREDICTOR_COUNT, nw);
  workspace->least_squares_right_side = new double[nw];
  // Two samples longer than the window, because tap m of row r reads element r + m and the last
  // one is (nw - 1) + 2.
  workspace->lag_samples = new double[nw + 2];
  workspace->lead_samples = new double[nw + 2];
}

// window_length must still hold the value set at creation, as it is the row count used to free the
// predictors. The struct is reset at the end, so its window length and pointers must not be
// reused.
void ReleasePredictionWorkspace(PredictionWorkspace* workspace) {
  const int nw = workspace->window_length;
  delete[] workspace->weights;
  delete[] workspace->sqrt_weights;
  delete[] workspace->target;
  FreeRowMatrix(workspace->predictors, nw);
  FreeRowMatrix(workspace->weighted_transpose, PREDICTOR_COUNT);
  FreeRowMatrix(workspace->normal_matrix, PREDICTOR_COUNT);
  FreeRowMatrix(workspace->inverse, PREDICTOR_COUNT);
  delete[] workspace->right_side;
  delete[] workspace->coefficients;
  delete[] workspace->prediction;
  delete[] workspace->weighted_error;
  delete[] workspace->weighted_target;
  FreeRowMatrix(workspace->least_squares_columns, PREDICTOR_COUNT);
  delete[] workspace->least_squares_right_side;
  delete[] workspace->lag_samples;
  delete[] workspace->lead_samples;
  *workspace = PredictionWorkspace{};
}

// Fills both weight arrays, which depend on the window length alone and so serve every frame of a
// band.
void MakeHannWeights(int half, PredictionWorkspace* workspace) {
  const int nw = workspace->window_length;
  assert(nw == 2 * half + 1);
  double* w = workspace->weights;
  for (int i = 0; i < half; ++i) {
    // Dividing by nw + 1 puts the zeros of the Hann curve one step outside the window, so each
    // sample keeps a positive weight. For half = 2 the weights are 0.25, 0.75, 1, 0.75, 0.25.
    const double v = 0.5 - 0.5 * std::cos(TWO_PI * (i + 1) / (nw + 1));
    w[i] = v;
    w[nw - 1 - i] = v;
  }
  w[half] = 1.0;
  for (int i = 0; i < nw; ++i) workspace->sqrt_weights[i] = std::sqrt(w[i]);
}

// Writes the regression out in full: row r pairs the target at start + r with the samples around
// one period before and after it. With start 100 and period 20, row 0 has target 100 and
// predictors 79..81 and 119..121, each index clamped to the band.
void BuildPredictorMatrix(const double* band, int length, long long start, long long period,
                          PredictionWorkspace* workspace) {
  assert(length >= 1);
  const int nw = workspace->window_length;
  for (int r = 0; r < nw; ++r) {
    const long long centre = start + r;
    workspace->target[r] = band[ClampIndex(centre, length)];
    double* row = workspace->predictors[r];
    for (int m = 0; m < PREDICTION_TAPS; ++m) {
      row[m] = band[ClampIndex(centre - period - 1 + m, length)];
      row[m + PREDICTION_TAPS] = band[ClampIndex(centre + period - 1 + m, length)];
    }
  }
}

// Builds P^T W P and P^T W t from the explicit matrix, so BuildPredictorMatrix and MakeHannWeights
// must have run. FormNormalEquationsFrom gets the same sums without the matrix.
void FormNormalEquations(PredictionWorkspace* workspace) {
  const int nw = workspace->window_length;
  double** p = workspace->predictors;
  double** pw = workspace->weighted_transpose;
  const double* w = workspace->weights;
  const double* t = workspace->target;
  for (int k = 0; k < nw; ++k)
    for (int i = 0; i < PREDICTOR_COUNT; ++i) pw[i][k] = p[k][i] * w[k];

  // One pass over the window; each entry still sums its products in increasing k.
  double normal[PREDICTOR_COUNT][PREDICTOR_COUNT] = {};
  double right[PREDICTOR_COUNT] = {};
  for (int k = 0; k < nw; ++k) {
    const double* row = p[k];
    for (int i = 0; i < PREDICTOR_COUNT; ++i) {
      const double a = pw[i][k];
      for (int j = 0; j < PREDICTOR_COUNT; ++j) normal[i][j] += a * row[j];
      right[i] += a * t[k];
    }
  }
  for (int i = 0; i < PREDICTOR_COUNT; ++i) {
    for (int j = 0; j < PREDICTOR_COUNT; ++j) workspace->normal_matrix[i][j] = normal[i][j];
    workspace->right_side[i] = right[i];
  }
}

// Gauss-Jordan elimination in two sweeps without row exchanges, which suits a weighted normal
// matrix because its pivots are positive unless the columns are dependent. Destroys a. When it
// returns false, b may hold infinities or NaN and must not be used.
bool InvertMatrix(double** a, double** b) {
  constexpr int n = PREDICTOR_COUNT;
  double largest_diagonal = 0.0;
  for (int i = 0; i < n; ++i) largest_diagonal = std::max(largest_diagonal, std::fabs(a[i][i]));
  // Relative to the largest diagonal entry, so the test does not depend on the signal level: a
  // largest entry of 1e4 rejects pivots up to 1e-6. An all-zero matrix gives a limit of 0, and the
  // strict comparison still rejects its zero pivots.
  const double smallest_pivot = SINGULAR_PIVOT_RATIO * largest_diagonal;
  bool usable = std::isfinite(largest_diagonal);

  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) b[i][j] = i == j ? 1.0 : 0.0;

  for (int p = 0; p < n; ++p) {
    const double pivot = a[p][p];
    // std::max above passes over a NaN on the diagonal, so each pivot is tested for finiteness
    // here as well. Elimination goes on after a bad pivot; only the flag records it.
    if (!std::isfinite(pivot) || !(std::fabs(pivot) > smallest_pivot)) usable = false;
    a[p][p] = 1.0;
    // b is still lower triangular in this sweep, so row p has nothing to scale beyond column p.
    for (int k = 0; k <= p; ++k) b[p][k] /= pivot;
    for (int k = p + 1; k < n; ++k) a[p][k] /= pivot;
    for (int q = p + 1; q < n; ++q) {
      // Copied first, because the second loop below starts at k = p and clears a[q][p] itself.
      const double d = a[q][p];
      for (int k = 0; k <= p; ++k) b[q][k] -= d * b[p][k];
      for (int k = p; k < n; ++k) a[q][k] -= d * a[p][k];
    }
  }
  // a is now upper triangular with ones on its diagonal. Clearing column p would not alter the
  // columns to its left, so the factors can be read from a unchanged and only b needs updating.
  for (int p = n - 1; p >= 1; --p) {
    for (int q = 0; q < p; ++q) {
      const double f = a[q][p];
      for (int k = 0; k < n; ++k) b[q][k] -= f * b[p][k];
    }
  }
  return usable;
}

// Multiplies the inverse by the right side. After a failed inversion the result is meaningless and
// SolveWeightedLeastSquares has to replace it.
void SolveCoefficients(PredictionWorkspace* workspace) {
  for (int i = 0; i < PREDICTOR_COUNT; ++i) {
    double s = 0.0;
    for (int k = 0; k < PREDICTOR_COUNT; ++k)
      s += workspace->inverse[i][k] * workspace->right_side[k];
    workspace->coefficients[i] = s;
  }
}

// Minimises the weighted squared error by Householder QR with column pivoting on the predictors
// themselves, which avoids the squared conditioning of the normal equations. Needs predictors and
// target from BuildPredictorMatrix. Columns found dependent get a coefficient of 0, so a silent
// window yields all zeros.
void SolveWeightedLeastSquares(PredictionWorkspace* workspace) {
  const int nw = workspace->window_length;
  double** columns = workspace->least_squares_columns;
  double* rhs = workspace->least_squares_right_side;
  const double* sw = workspace->sqrt_weights;
  // Scaling each row by the square root of its weight makes the plain sum of squared residuals
  // equal the weighted one.
  for (int j = 0; j < PREDICTOR_COUNT; ++j)
    for (int r = 0; r < nw; ++r) columns[j][r] = workspace->predictors[r][j] * sw[r];
  for (int r = 0; r < nw; ++r) rhs[r] = workspace->target[r] * sw[r];

  int order[PREDICTOR_COUNT];
  for (int j = 0; j < PREDICTOR_COUNT; ++j) order[j] = j;
  double diagonal[PREDICTOR_COUNT] = {};
  double reference = 0.0;
  int rank = 0;
  for (int k = 0; k < PREDICTOR_COUNT && k < nw; ++k) {
    // Take the remaining column with the largest norm below row k.
    int best = k;
    // Below any real norm, so an all-zero column can still be chosen. If every candidate is NaN,
    // none is, and the square root of -1 becomes a NaN that ends the loop below.
    double best_squares = -1.0;
    for (int j = k; j < PREDICTOR_COUNT; ++j) {
      double s = 0.0;
      for (int r = k; r < nw; ++r) s += columns[j][r] * columns[j][r];
      if (s > best_squares) {
        best_squares = s;
        best = j;
      }
    }
    // Exchanges row pointers, not samples. The workspace keeps the new pointer order after the
    // call, which is harmless to the next one because it refills every column.
    std::swap(columns[k], columns[best]);
    std::swap(order[k], order[best]);
    const double norm = std::sqrt(best_squares);
    if (k == 0) reference = norm;
    // The remaining columns are no longer than this one, so once it is negligible they all are. A
    // zero or infinite first norm also stops here and leaves rank at 0.
    if (!(norm > QR_RANK_TOLERANCE * reference) || !std::isfinite(norm)) break;

    // Householder reflection that maps column k below row k onto -sign(x0) * norm.
    double* v = columns[k];
    // The sign opposite to v[k] makes v[k] - alpha a sum of magnitudes, free of cancellation. For
    // the column (3, 4): norm 5, alpha -5, v = (8, 4), beta = 1 / 40, and the reflection takes (3,
    // 4) to (-5, 0).
    const double alpha = v[k] >= 0.0 ? -norm : norm;
    const double beta = 1.0 / (norm * (norm + std::fabs(v[k])));
    v[k] -= alpha;
    for (int j = k + 1; j < PREDICTOR_COUNT; ++j) {
      double s = 0.0;
      for (int r = k; r < nw; ++r) s += v[r] * columns[j][r];
      s *= beta;
      for (int r = k; r < nw; ++r) columns[j][r] -= s * v[r];
    }
    double s = 0.0;
    for (int r = k; r < nw; ++r) s += v[r] * rhs[r];
    s *= beta;
    for (int r = k; r < nw; ++r) rhs[r] -= s * v[r];
    // Kept apart because the reflection vector now occupies column k from row k down, including
    // the place of R's diagonal entry.
    diagonal[k] = alpha;
    rank = k + 1;
  }

  // Back substitution on the leading rank x rank block of R; R[i][j] sits in columns[j][i].
  double z[PREDICTOR_COUNT] = {};
  for (int i = rank - 1; i >= 0; --i) {
    double s = rhs[i];
    for (int j = i + 1; j < rank; ++j) s -= columns[j][i] * z[j];
    z[i] = s / diagonal[i];
  }
  // Undoes the pivoting: z[j] belongs to the predictor that stood at order[j] before the
  // exchanges. Entries from rank onwards are still 0.
  for (int j = 0; j < PREDICTOR_COUNT; ++j) workspace->coefficients[order[j]] = z[j];
}

// Sample standard deviation about the mean. It applies no weights itself; callers pass values
// already multiplied by sqrt_weights.
double WeightedDeviation(const double* v, int n) {
  assert(n >= 2);
  double sum = 0.0;
  for (int i = 0; i < n; ++i) sum += v[i];
  const double mean = sum / n;
  double squares = 0.0;
  for (int i = 0; i < n; ++i) squares += (v[i] - mean) * (v[i] - mean);
  return std::sqrt(squares / (n - 1));
}

// Ratio from the explicit matrix: needs predictors, target and coefficients in place. Scaling the
// signal leaves it unchanged up to rounding, and it is not clamped here.
double PredictionErrorRatio(PredictionWorkspace* workspace) {
  const int nw = workspace->window_length;
  const double* a = workspace->coefficients;
  for (int r = 0; r < nw; ++r) {
    const double* row = workspace->predictors[r];
    double p = 0.0;
    for (int m = 0; m < PREDICTOR_COUNT; ++m) p += row[m] * a[m];
    workspace->prediction[r] = p;
    workspace->weighted_error[r] = (workspace->target[r] - p) * workspace->sqrt_weights[r];
    workspace->weighted_target[r] = workspace->target[r] * workspace->sqrt_weights[r];
  }
  // The test below is a negated comparison so that a NaN deviation takes the same exit as a zero
  // one.
  const double signal_deviation = WeightedDeviation(workspace->weighted_target, nw);
  // A silent window has nothing to predict: call it fully aperiodic.
  if (!(signal_deviation > 0.0)) return MAX_APERIODICITY;
  const double ratio = WeightedDeviation(workspace->weighted_error, nw) / signal_deviation;
  return std::isfinite(ratio) ? ratio : MAX_APERIODICITY;
}

namespace {

// The band samples one frame reads: P[r][m] = lag[r + m] and P[r][m + 3] =
// lead[r + m] (m = 0..2) and t[r] = target[r], r < Nw, with indices clamped
// as BuildPredictorMatrix clamps them. Inside the band they point into it.
struct FrameSamples {
  // Borrowed, like the other two: valid while the band lives and, for clamped frames, until the
  // workspace is next filled. lag and lead must be readable for Nw + 2 samples, target for Nw.
  const double* lag;
  const double* lead;
  const double* target;
};

FrameSamples GatherFrameSamples(const double* band, int length, long long start, long long period,
                                PredictionWorkspace* workspace) {
  const int nw = workspace->window_length;
  const long long lag_start = start - period - 1;
  const long long lead_start = start + period - 1;
  // The upper end of lag needs no test of its own: for a period >= 0 it lies no further right than
  // that of lead.
  if (lag_start >= 0 && start >= 0 && lead_start + nw + 2 <= length && start + nw <= length)
    return {band + lag_start, band + lead_start, band + start};
  for (int r = 0; r < nw + 2; ++r) {
    workspace->lag_samples[r] = band[ClampIndex(lag_start + r, length)];
    workspace->lead_samples[r] = band[ClampIndex(lead_start + r, length)];
  }
  for (int r = 0; r < nw; ++r) workspace->target[r] = band[ClampIndex(start + r, length)];
  return {workspace->lag_samples, workspace->lead_samples, workspace->target};
}

#if defined(__SSE2__)
// Rows ROW..ROW+2 of P^T W P and of P^T W t, each entry a lane summed over
// increasing k: a_i = P[k][i] * w[k], sum_ij += a_i * P[k][j], with row k of P
// as the pairs (p0 p1) (p2 p3) (p4 p5).
template <int ROW>
void SumThreeRows(const FrameSamples& x, const double* w, int nw,
                  double normal[PREDICTOR_COUNT][PREDICTOR_COUNT], double* right) {
  // ROW picks the half of the matrix to sum: 0 for the lag predictors, 3 for the lead predictors.
  // Both instances must run to fill all six rows.
  static_assert(ROW == 0 || ROW == 3, "two passes of three rows");
  __m128d s00 = _mm_setzero_pd(), s01 = s00, s02 = s00, s10 = s00, s11 = s00, s12 = s00, s20 = s00,
          s21 = s00, s22 = s00, r01 = s00, r2 = s00;
  for (int k = 0; k < nw; ++k) {
    const __m128d p01 = _mm_loadu_pd(x.lag + k);
    // Joins the last lag tap to the first lead tap, one lane at a time, so nothing beyond lag[nw +
    // 1] is read.
    const __m128d p23 = _mm_loadh_pd(_mm_load_sd(x.lag + k + 2), x.lead + k);
    const __m128d p45 = _mm_loadu_pd(x.lead + k + 1);
    const __m128d wk = _mm_set1_pd(w[k]);
    // (a0 a1) and (a2 -) for this pass's rows.
    __m128d a01, a2;
    if (ROW == 0) {
      a01 = _mm_mul_pd(p01, wk);
      // Weights the low lane alone; the upper lane keeps the unweighted p3, which the unpacklo
      // below discards.
      a2 = _mm_mul_sd(p23, wk);
    } else {
      const __m128d a23 = _mm_mul_pd(p23, wk);
      const __m128d a45 = _mm_mul_pd(p45, wk);
      a01 = _mm_shuffle_pd(a23, a45, 1);  // (a3 a4)
      a2 = _mm_unpackhi_pd(a45, a45);     // (a5 a5)
    }
    const __m128d b0 = _mm_unpacklo_pd(a01, a01);
    const __m128d b1 = _mm_unpackhi_pd(a01, a01);
    const __m128d b2 = _mm_unpacklo_pd(a2, a2);
    // The matrix is symmetric, yet both (i, j) and (j, i) are summed: (p_i * w) * p_j and (p_j *
    // w) * p_i can round differently, and mirroring one half could change the last bits against
    // the scalar loop.
    s00 = _mm_add_pd(s00, _mm_mul_pd(b0, p01));
    s01 = _mm_add_pd(s01, _mm_mul_pd(b0, p23));
    s02 = _mm_add_pd(s02, _mm_mul_pd(b0, p45));
    s10 = _mm_add_pd(s10, _mm_mul_pd(b1, p01));
    s11 = _mm_add_pd(s11, _mm_mul_pd(b1, p23));
    s12 = _mm_add_pd(s12, _mm_mul_pd(b1, p45));
    s20 = _mm_add_pd(s20, _mm_mul_pd(b2, p01));
    s21 = _mm_add_pd(s21, _mm_mul_pd(b2, p23));
    s22 = _mm_add_pd(s22, _mm_mul_pd(b2, p45));
    const __m128d tk = _mm_set1_pd(x.target[k]);
    r01 = _mm_add_pd(r01, _mm_mul_pd(a01, tk));
    r2 = _mm_add_pd(r2, _mm_mul_pd(b2, tk));
  }
  _mm_storeu_pd(&normal[ROW][0], s00);
  _mm_storeu_pd(&normal[ROW][2], s01);
  _mm_storeu_pd(&normal[ROW][4], s02);
  _mm_storeu_pd(&normal[ROW + 1][0], s10);
  _mm_storeu_pd(&normal[ROW + 1][2], s11);
  _mm_storeu_pd(&normal[ROW + 1][4], s12);
  _mm_storeu_pd(&normal[ROW + 2][0], s20);
  _mm_storeu_pd(&normal[ROW + 2][2], s21);
  _mm_storeu_pd(&normal[ROW + 2][4], s22);
  _mm_storeu_pd(&right[ROW], r01);
  right[ROW + 2] = _mm_cvtsd_f64(r2);
}
#endif

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TRIVOX_HAVE_AVX_NORMAL_EQUATIONS 1
// Enables AVX for the marked function without requiring it of the rest of the file, so
// HasAvxForNormalEquations must be checked before the call.
#define NORMAL_AVX_TARGET __attribute__((target("avx")))

// Both passes of SumThreeRows on four lanes, in one loop over the window:
// the same products (a_i = P[k][i] * w[k], then a_i * P[k][j]) summed into
// the same entries over increasing k, each row's entries 0..3 in one
// register, entries 4, 5 of rows (0, 1), (2, 3) and (4, 5) in three and the
// right side in two. The samples of each k are loaded once for all six rows.
NORMAL_AVX_TARGET void SumSixRowsAvx(const FrameSamples& x, const double* w, int nw,
                                     double normal[PREDICTOR_COUNT][PREDICTOR_COUNT],
                                     double* right) {
  __m256d s0 = _mm256_setzero_pd(), s1 = s0, s2 = s0, s3 = s0, s4 = s0, s5 = s0;
  __m256d s45_01 = s0, s45_23 = s0, s45_45 = s0;  // entries 4, 5 of row pairs
  __m256d r0123 = s0;                             // right side of rows 0..3
  __m128d r45 = _mm_setzero_pd();                 // right side of rows 4, 5
  for (int k = 0; k < nw; ++k) {
    const __m128d p01 = _mm_loadu_pd(x.lag + k);
    const __m128d p23 = _mm_loadh_pd(_mm_load_sd(x.lag + k + 2), x.lead + k);
    const __m128d p45 = _mm_loadu_pd(x.lead + k + 1);
    const __m256d p0123 = _mm256_insertf128_pd(_mm256_castpd128_pd256(p01), p23, 1);
    const __m256d p4545 = _mm256_insertf128_pd(_mm256_castpd128_pd256(p45), p45, 1);
    const __m256d wk = _mm256_set1_pd(w[k]);
    const __m256d a0123 = _mm256_mul_pd(p0123, wk);  // (a0 a1 a2 a3)
    const __m128d a45 = _mm_mul_pd(p45, _mm256_castpd256_pd128(wk));
    const __m256d a_low = _mm256_permute2f128_pd(a0123, a0123, 0x00);   // (a0 a1 a0 a1)
    const __m256d a_high = _mm256_permute2f128_pd(a0123, a0123, 0x11);  // (a2 a3 a2 a3)
    const __m256d a4545 = _mm256_insertf128_pd(_mm256_castpd128_pd256(a45), a45, 1);
    // Control 0x0 repeats the even element of each half and 0xF the odd one. As a_low holds (a0 a1
    // a0 a1), these give a0 or a1 in all four lanes.
    s0 = _mm256_add_pd(s0, _mm256_mul_pd(_mm256_permute_pd(a_low, 0x0), p0123));
    s1 = _mm256_add_pd(s1, _mm256_mul_pd(_mm256_permute_pd(a_low, 0xF), p0123));
    s2 = _mm256_add_pd(s2, _mm256_mul_pd(_mm256_permute_pd(a_high, 0x0), p0123));
    s3 = _mm256_add_pd(s3, _mm256_mul_pd(_mm256_permute_pd(a_high, 0xF), p0123));
    s4 = _mm256_add_pd(s4, _mm256_mul_pd(_mm256_permute_pd(a4545, 0x0), p0123));
    s5 = _mm256_add_pd(s5, _mm256_mul_pd(_mm256_permute_pd(a4545, 0xF), p0123));
    // Control 0xC takes the even element in the lower half and the odd one in the upper, giving
    // (a0 a0 a1 a1). Multiplied by (p4 p5 p4 p5), it adds to entries 4 and 5 of two rows at once.
    s45_01 = _mm256_add_pd(s45_01, _mm256_mul_pd(_mm256_permute_pd(a_low, 0xC), p4545));
    s45_23 = _mm256_add_pd(s45_23, _mm256_mul_pd(_mm256_permute_pd(a_high, 0xC), p4545));
    s45_45 = _mm256_add_pd(s45_45, _mm256_mul_pd(_mm256_permute_pd(a4545, 0xC), p4545));
    const __m256d tk = _mm256_set1_pd(x.target[k]);
    r0123 = _mm256_add_pd(r0123, _mm256_mul_pd(a0123, tk));
    r45 = _mm_add_pd(r45, _mm_mul_pd(a45, _mm256_castpd256_pd128(tk)));
  }
  _mm256_storeu_pd(&normal[0][0], s0);
  _mm256_storeu_pd(&normal[1][0], s1);
  _mm256_storeu_pd(&normal[2][0], s2);
  _mm256_storeu_pd(&normal[3][0], s3);
  _mm256_storeu_pd(&normal[4][0], s4);
  _mm256_storeu_pd(&normal[5][0], s5);
  // The lower half of each pair register belongs to the even row, the upper half to the odd one.
  _mm_storeu_pd(&normal[0][4], _mm256_castpd256_pd128(s45_01));
  _mm_storeu_pd(&normal[1][4], _mm256_extractf128_pd(s45_01, 1));
  _mm_storeu_pd(&normal[2][4], _mm256_castpd256_pd128(s45_23));
  _mm_storeu_pd(&normal[3][4], _mm256_extractf128_pd(s45_23, 1));
  _mm_storeu_pd(&normal[4][4], _mm256_castpd256_pd128(s45_45));
  _mm_storeu_pd(&normal[5][4], _mm256_extractf128_pd(s45_45, 1));
  _mm256_storeu_pd(right, r0123);
  _mm_storeu_pd(right + 4, r45);
}

bool HasAvxForNormalEquations() {
  // The processor is queried on the first call; C++ initialises a function-local static once even
  // when several threads arrive together.
  static const bool has = __builtin_cpu_supports("avx");
  return has;
}
#endif

// FormNormalEquations' P^T W P and P^T W t from the gathered samples: the
// same products summed in the same order (increasing window index), without
// forming P or P^T W.
void FormNormalEquationsFrom(const FrameSamples& x, PredictionWorkspace* workspace) {
  const int nw = workspace->window_length;
  const double* w = workspace->weights;
  // Left uninitialised because the vector routines store every entry; the scalar branch has to
  // zero both arrays before adding to them.
  double normal[PREDICTOR_COUNT][PREDICTOR_COUNT];
  double right[PREDICTOR_COUNT];
#if defined(TRIVOX_HAVE_AVX_NORMAL_EQUATIONS)
  if (HasAvxForNormalEquations()) {
    SumSixRowsAvx(x, w, nw, normal, right);
  } else {
    SumThreeRows<0>(x, w, nw, normal, right);
    SumThreeRows<3>(x, w, nw, normal, right);
  }
#elif defined(__SSE2__)
  SumThreeRows<0>(x, w, nw, normal, right);
  SumThreeRows<3>(x, w, nw, normal, right);
#else
  for (auto& row : normal)
    for (double& v : row) v = 0.0;
  for (double& v : right) v = 0.0;
  for (int k = 0; k < nw; ++k) {
    const double row[PREDICTOR_COUNT] = {x.lag[k],  x.lag[k + 1],  x.lag[k + 2],
                                         x.lead[k], x.lead[k + 1], x.lead[k + 2]};
    for (int i = 0; i < PREDICTOR_COUNT; ++i) {
      const double a = row[i] * w[k];
      for (int j = 0; j < PREDICTOR_COUNT; ++j) normal[i][j] += a * row[j];
      right[i] += a * x.target[k];
    }
  }
#endif
  // InvertMatrix destroys normal_matrix, so it has to be written afresh for each frame.
  for (int i = 0; i < PREDICTOR_COUNT; ++i) {
    for (int j = 0; j < PREDICTOR_COUNT; ++j) workspace->normal_matrix[i][j] = normal[i][j];
    workspace->right_side[i] = right[i];
  }
}

// PredictionErrorRatio from the gathered samples: the same prediction, error
// and deviations (fills weighted_error and weighted_target, not prediction).
// Each sum still runs over the window in order; the two deviations' sums
// share their loops.
double PredictionErrorRatioFrom(const FrameSamples& x, PredictionWorkspace* workspace) {
  const int nw = workspace->window_length;
  const double* a = workspace->coefficients;
  const double* sw = workspace->sqrt_weights;
  double* error = workspace->weighted_error;
  double* target = workspace->weighted_target;
  int r = 0;
#if defined(__SSE2__)
  const __m128d a0 = _mm_set1_pd(a[0]), a1 = _mm_set1_pd(a[1]), a2 = _mm_set1_pd(a[2]),
                a3 = _mm_set1_pd(a[3]), a4 = _mm_set1_pd(a[4]), a5 = _mm_set1_pd(a[5]);
  // The window length is odd, so the scalar loop below always takes the last sample: for 241
  // samples the pairs cover 0..239 and the loop does 240. The highest lane read, lag[r + 3], stays
  // within nw + 2 samples.
  for (; r + 2 <= nw; r += 2) {
    // Starts from zero and adds the taps in the order of the scalar loop, so both round alike.
    __m128d p = _mm_setzero_pd();
    p = _mm_add_pd(p, _mm_mul_pd(_mm_loadu_pd(x.lag + r), a0));
    p = _mm_add_pd(p, _mm_mul_pd(_mm_loadu_pd(x.lag + r + 1), a1));
    p = _mm_add_pd(p, _mm_mul_pd(_mm_loadu_pd(x.lag + r + 2), a2));
    p = _mm_add_pd(p, _mm_mul_pd(_mm_loadu_pd(x.lead + r), a3));
    p = _mm_add_pd(p, _mm_mul_pd(_mm_loadu_pd(x.lead + r + 1), a4));
    p = _mm_add_pd(p, _mm_mul_pd(_mm_loadu_pd(x.lead + r + 2), a5));
    const __m128d t = _mm_loadu_pd(x.target + r);
    const __m128d w = _mm_loadu_pd(sw + r);
    _mm_storeu_pd(error + r, _mm_mul_pd(_mm_sub_pd(t, p), w));
    _mm_storeu_pd(target + r, _mm_mul_pd(t, w));
  }
#endif
  for (; r < nw; ++r) {
    double p = 0.0;
    p += x.lag[r] * a[0];
    p += x.lag[r + 1] * a[1];
    p += x.lag[r + 2] * a[2];
    p += x.lead[r] * a[3];
    p += x.lead[r + 1] * a[4];
    p += x.lead[r + 2] * a[5];
    error[r] = (x.target[r] - p) * sw[r];
    target[r] = x.target[r] * sw[r];
  }
  // WeightedDeviation of both, side by side.
  double error_sum = 0.0, target_sum = 0.0;
  for (int i = 0; i < nw; ++i) {
    error_sum += error[i];
    target_sum += target[i];
  }
  const double error_mean = error_sum / nw;
  const double target_mean = target_sum / nw;
  double error_squares = 0.0, target_squares = 0.0;
  for (int i = 0; i < nw; ++i) {
    error_squares += (error[i] - error_mean) * (error[i] - error_mean);
    target_squares += (target[i] - target_mean) * (target[i] - target_mean);
  }
  const double signal_deviation = std::sqrt(target_squares / (nw - 1));
  // A silent window has nothing to predict: call it fully aperiodic.
  if (!(signal_deviation > 0.0)) return MAX_APERIODICITY;
  const double ratio = std::sqrt(error_squares / (nw - 1)) / signal_deviation;
  return std::isfinite(ratio) ? ratio : MAX_APERIODICITY;
}

}  // namespace

// Finds one voiced frame's ratio. With band_fs 8000, f0 200, position 0.5 s and delay 10, the
// period is 40, its half 20 and origin 3990 + 1 = 3991; the first target is sample 3971, predicted
// from 3930..3932 and 4010..4012. f0 must be above 0, as it divides band_fs.
double MeasureFrameAperiodicity(const double* band, int length, double f0, double position,
                                double band_fs, double delay, PredictionWorkspace* workspace) {
  assert(f0 > 0.0);
  const int nw = workspace->window_length;
  // Periods longer than this read only clamped end samples, so capping them
  // changes nothing and keeps the index arithmetic in range.
  const double longest_period = static_cast<double>(length) + nw + 2.0;
  const double period = std::min(band_fs / f0, longest_period);
  const long long tr = RoundHalfAway(period);
  const long long th = RoundHalfAway(0.5 * period);
  // Turns the frame time into a band sample index, less the delay given in band samples.
  const long long origin = RoundHalfAway(position * band_fs - delay) + 1LL;
  const FrameSamples x = GatherFrameSamples(band, length, origin - th, tr, workspace);
  FormNormalEquationsFrom(x, workspace);
  const bool usable = InvertMatrix(workspace->normal_matrix, workspace->inverse);
  SolveCoefficients(workspace);
  if (!usable || !AllFinite(workspace->coefficients, PREDICTOR_COUNT)) {
    // Rare (singular windows): the fallback works on P itself.
    BuildPredictorMatrix(band, length, origin - th, tr, workspace);
    // x remains valid here. For a clamped frame x.target points at workspace->target, which
    // BuildPredictorMatrix has just rewritten, but the same start and clamping give the same
    // values.
    SolveWeightedLeastSquares(workspace);
  }
  return PredictionErrorRatioFrom(x, workspace);
}

// Fills column band_index of band_values, one row per frame, and touches no other column.
// positions are in seconds on the time axis of the band, which for a resampled signal is the
// resampled one. The workspace is created and released within the call.
void MeasureBandAperiodicity(const double* band, int length, const double* f0,
                             const double* positions, int frame_count, int window_ms,
                             int band_index, double** band_values, double band_fs, double delay) {
  assert(length >= 1 && band_fs > 0.0);
  // The window depends on the band's sampling rate and not on each frame's F0, so one workspace
  // and one set of weights fit all frames.
  const int half = HalfWindowLength(window_ms, band_fs);
  PredictionWorkspace workspace;
  CreatePredictionWorkspace(2 * half + 1, &workspace);
  MakeHannWeights(half, &workspace);
  for (int j = 0; j < frame_count; ++j) {
    assert(f0[j] >= 0.0);
    // An F0 of exactly 0 marks an unvoiced frame: it has no period to predict from and is set to
    // full aperiodicity without reading the band.
    band_values[j][band_index] = f0[j] == 0.0
                                     ? MAX_APERIODICITY
                                     : MeasureFrameAperiodicity(band, length, f0[j], positions[j],
                                                                band_fs, delay, &workspace);
  }
  ReleasePredictionWorkspace(&workspace);
}
