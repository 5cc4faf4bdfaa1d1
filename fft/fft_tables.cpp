/*
 * Computes the trigonometric and bit-reversal tables at plan time, and forwards the two real steps
 * to one shared template. Only the largest twiddle sub-table calls sine and cosine; the rest are
 * derived from it, so it must be complete before DeriveSmallerSubTables runs. The cosine section
 * is built separately, and the real steps read it at execution time.
 */
#include "fft/fft_tables.h"

#include <cassert>
#include <cmath>

#include "fft/complex_ops.h"
#include "fft/real_steps_impl.h"

namespace {
constexpr int SEED_LEVEL_TWO_OFFSET = 16;  // doubles: 8m * rev(1) for m = 2
constexpr int MIN_SEEDED_TWIDDLE_COUNT = 16;
constexpr int MIN_SEED_LEVEL_SPAN = 32;  // the seed levels grow while the span exceeds this
}  // namespace

void BuildBitReversalSeeds(int twiddle_count, int32_t* index_table) {
  assert(twiddle_count >= MIN_SEEDED_TWIDDLE_COUNT);
  index_table[2] = 0;
  index_table[3] = SEED_LEVEL_TWO_OFFSET;
  int m = 2;
  int l = twiddle_count;
  while (l > MIN_SEED_LEVEL_SPAN) {
    for (int j = m; j < 2 * m; ++j) {
      // Level m fills level 2m: the lower half is four times the old seed, the upper half adds
      // 16m. For K = 64, entries 2..3 = 0, 16 give entries 4..7 = 0, 64, 32, 96.
      const int32_t p = 4 * index_table[j];
      index_table[m + j] = p;
      index_table[2 * m + j] = p + 16 * m;
    }
    m *= 2;
    l /= 4;
  }
}

int IndexTableLength(int twiddle_count) {
  // The counts and level two's seeds take entries 0..3; each further level of
  // BuildBitReversalSeeds doubles the entries written.
  if (twiddle_count < MIN_SEEDED_TWIDDLE_COUNT) return 4;
  // Must follow the loop of BuildBitReversalSeeds step for step, or the seeds overrun the table: K
  // = 64 gives m = 4 and 8 entries.
  int m = 2;
  for (int l = twiddle_count; l > MIN_SEED_LEVEL_SPAN; l /= 4) m *= 2;
  return 2 * m;
}

void DeriveSmallerSubTables(int h, double r, double* s, const SubTableCopies& copy_groups) {
  // Each smaller sub-table holds every other group of the one before it; copying
  // (instead of new cosine calls) keeps equal angles bit-identical across levels.
  int b = 0;
  while (h > 2) {
    const int nb = b + h;
    h /= 2;
    s[nb] = 1.0;
    s[nb + 1] = r;
    if (h == 4) {
      s[nb + 2] = s[b + 4];
      s[nb + 3] = s[b + 5];
    } else if (h > 4) {
      // The angle step doubles as h halves, so the new cos(2d) and cos(6d) are the old cos(4d) and
      // cos(12d), already stored in the old group at j = 4.
      s[nb + 2] = 0.5 / s[b + 4];
      s[nb + 3] = 0.5 / s[b + 6];
      const auto copy = [s, b, nb](int64_t begin, int64_t end) {
        for (int64_t g = begin; g < end; ++g) {  // group g sits at j = 4 (g + 1)
          const int j = 4 * static_cast<int>(g + 1);
          // Reads stay below nb and writes start above it, so the groups can be copied in any
          // order.
          s[nb + j] = s[b + 2 * j];
          s[nb + j + 1] = s[b + 2 * j + 1];
          s[nb + j + 2] = s[b + 2 * j + 2];
          s[nb + j + 3] = s[b + 2 * j + 3];
        }
      };
      const int64_t groups = h / 4 - 1;
      if (copy_groups)
        copy_groups(groups, copy);
      else
        copy(0, groups);
    }
    b = nb;
  }
}

void BuildTwiddleTable(int twiddle_count, int32_t* index_table, double* twiddle_table) {
  index_table[0] = twiddle_count;
  index_table[1] = 1;
  // Leaves before h can be 0 or 1; the counts are already set.
  if (twiddle_count <= 2) return;
  double* s = twiddle_table;
  int h = twiddle_count / 2;
  // The step splits pi/4 into h parts: K = 64 gives h = 32 and d = pi/128.
  const double d = std::atan(1.0) / h;
  const double r = std::cos(d * h);
  s[0] = 1.0;
  s[1] = r;
  if (h == 4) {
    s[2] = std::cos(2.0 * d);
    s[3] = std::sin(2.0 * d);
  } else if (h > 4) {
    BuildBitReversalSeeds(twiddle_count, index_table);
    s[2] = 0.5 / std::cos(2.0 * d);
    s[3] = 0.5 / std::cos(6.0 * d);
    for (int j = 4; j < h; j += 4) {
      s[j] = std::cos(j * d);
      s[j + 1] = std::sin(j * d);
      s[j + 2] = std::cos(3.0 * d * j);
      s[j + 3] = -std::sin(3.0 * d * j);
    }
  }
  DeriveSmallerSubTables(h, r, s);
}

void BuildCosineTable(int cosine_count, double* cosine_table) {
  assert(cosine_count >= 2);
  double* c = cosine_table;
  const int g = cosine_count / 2;
  const double e = std::atan(1.0) / g;
  c[0] = std::cos(e * g);
  // Entry g is where the cosine and sine halves meet, at pi/4, so the loop skips it.
  c[g] = 0.5 * c[0];
  for (int j = 1; j < g; ++j) {
    c[j] = 0.5 * std::cos(j * e);
    // Filled from both ends: with C = 8, j = 1..3 writes entries 1..3 and 7..5.
    c[cosine_count - j] = 0.5 * std::sin(j * e);
  }
}

void RealForwardPostStep(int n, double* work, int cosine_count, const double* cosine_table) {
  real_steps_detail::RealStepWith<fft_ops::FastComplexOps, false>(n, work, cosine_count,
                                                                  cosine_table);
}

void RealBackwardPreStep(int n, double* work, int cosine_count, const double* cosine_table) {
  real_steps_detail::RealStepWith<fft_ops::FastComplexOps, true>(n, work, cosine_count,
                                                                 cosine_table);
}
