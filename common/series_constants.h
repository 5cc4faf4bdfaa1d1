// Constants of the lane kernels for exp, log, sin and cos (common/vector_math.cpp
// and the minimum phase's complex exponentials in common/shared_helpers.cpp):
// the argument reductions and the Taylor coefficients. Both kernels read the
// same values, so the same argument reduces and sums alike in either.
#pragma once

namespace series_constants {

inline constexpr double ROUNDING_SHIFT =
    6755399441055744.0;  // 1.5 * 2^52: adding it rounds to an integer
inline constexpr double LN2_HIGH = 6.93147180369123816490e-01;  // ln 2, 32 significant bits
inline constexpr double LN2_LOW = 1.90821492927058770002e-10;   // ln 2 - LN2_HIGH
inline constexpr double LOG2_E = 1.4426950408889634074;
inline constexpr double TWO_OVER_PI = 6.36619772367581382433e-01;
inline constexpr double HALF_PI_1 = 1.57079632673412561417e+00;  // pi / 2, 33 significant bits
inline constexpr double HALF_PI_2 = 6.07710050630396597660e-11;  // the next 33 bits
inline constexpr double HALF_PI_3 = 2.02226624879595063154e-21;  // the rest
inline constexpr double EXP_ARGUMENT_LIMIT = 708.0;  // beyond it 2^k leaves the normal range
inline constexpr double ANGLE_LIMIT = 1.0e5;         // quadrant counts stay below 2^17
inline constexpr int MANTISSA_BITS = 52;

// Taylor coefficients: on the reduced ranges (|r| <= ln 2 / 2 and |r| <= pi / 4)
// the first omitted term lies below 1e-17 of the value.
inline constexpr double EXP_C[] = {1.0,
                                   1.0,
                                   1.0 / 2.0,
                                   1.0 / 6.0,
                                   1.0 / 24.0,
                                   1.0 / 120.0,
                                   1.0 / 720.0,
                                   1.0 / 5040.0,
                                   1.0 / 40320.0,
                                   1.0 / 362880.0,
                                   1.0 / 3628800.0,
                                   1.0 / 39916800.0,
                                   1.0 / 479001600.0,
                                   1.0 / 6227020800.0};
// sin r = r + r z (S[0] + z (S[1] + ...)), z = r^2.
inline constexpr double SIN_C[] = {
    -1.0 / 6.0,        1.0 / 120.0,        -1.0 / 5040.0,          1.0 / 362880.0,
    -1.0 / 39916800.0, 1.0 / 6227020800.0, -1.0 / 1307674368000.0, 1.0 / 355687428096000.0};
// cos r = 1 + z (C[0] + z (C[1] + ...)).
inline constexpr double COS_C[] = {-1.0 / 2.0,
                                   1.0 / 24.0,
                                   -1.0 / 720.0,
                                   1.0 / 40320.0,
                                   -1.0 / 3628800.0,
                                   1.0 / 479001600.0,
                                   -1.0 / 87178291200.0,
                                   1.0 / 20922789888000.0,
                                   -1.0 / 6402373705728000.0};

}  // namespace series_constants
