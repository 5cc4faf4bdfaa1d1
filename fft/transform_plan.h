// FFT plans: discrete Fourier transforms of power-of-two length on doubles.
//
// Calling order: make a plan (binding a length to caller-owned input and
// output arrays), execute it any number of times, destroy it once.
//
// Conventions every caller relies on:
// - Forward transforms use the positive exponent:
//     X[k] = sum_j x[j] * exp(+2*pi*i*j*k/N);
//   backward transforms the negative one.
// - Nothing is normalised: forward then backward multiplies by N.
// - Real-to-complex writes bins 0..N/2 only (imaginary parts of bins 0 and N/2
//   exactly 0.0); entries above N/2 are left untouched.
// - Complex-to-real reads bins 0..N/2 only and ignores the imaginary parts of
//   bins 0 and N/2.
// - Sizes must be powers of two of at least 2 (checked by assert in debug builds).
// - Execution reads the input completely before writing the output, never
//   modifies the input (bar the in-place real plans, whose input is their
//   output), computes no sine or cosine and allocates nothing.
// - A plan is reentrant but not thread-safe (its work array is shared by every
//   execution); copies share the owned arrays, so destroy exactly one copy.
#pragma once

#include <cstdint>

#include "fft/complex.h"

constexpr int32_t TRANSFORM_FORWARD = 1;
constexpr int32_t TRANSFORM_BACKWARD = 2;
constexpr int32_t TRANSFORM_PLANNING_MODE = 3;  // stored by every maker, never consulted

struct TransformPlan {
  int32_t size;             // N: complex points (complex plan) or real samples (real plans)
  int32_t direction;        // TRANSFORM_FORWARD or TRANSFORM_BACKWARD
  int32_t planning_mode;    // TRANSFORM_PLANNING_MODE
  Complex* complex_input;   // complex and complex-to-real plans, else null
  double* real_input;       // real-to-complex plans, else null
  Complex* complex_output;  // complex and real-to-complex plans, else null
  double* real_output;      // complex-to-real plans, else null
  double* work;             // owned: 2N doubles (complex plan), N doubles (real plans) or
                            // null (in-place real plans); on a 64-byte boundary up to
                            // 8192 doubles
  int32_t* index_table;     // owned: [0] twiddle count, [1] cosine count, [2..] seeds;
                            // IndexTableLength(twiddle count) entries
  double* twiddle_table;    // owned: N/2 doubles (at least 2); twiddle section, then the
                            // cosine section of real plans; then, for the sizes whose
                            // core runs into natural order on AVX, its spread factors
                            // from the next 64-byte boundary
};

// Forward complex transform of `size` points: reads input[0..N-1], writes output[0..N-1].
TransformPlan MakeComplexTransformPlan(int size, Complex* complex_input, Complex* complex_output);

// Forward real transform: reads `size` samples, writes bins 0..N/2 of complex_output.
TransformPlan MakeRealToComplexPlan(int size, double* real_input, Complex* complex_output);

// Backward complex-to-real transform: reads bins 0..N/2, writes `size` real samples.
TransformPlan MakeComplexToRealPlan(int size, Complex* complex_input, double* real_output);

// A real plan that transforms `data` (size / 2 + 1 Complex, size + 2
// doubles) where it lies: TRANSFORM_FORWARD reads size samples from it and
// writes bins 0..size/2 over them, TRANSFORM_BACKWARD the reverse. It has no
// work array (work is null), only the tables, N/2 doubles, and gives bit for
// bit what the out-of-place plans give. RebindRealPlan moves it to another
// array, with input and output again the same one.
TransformPlan MakeInPlaceRealPlan(int size, int32_t direction, Complex* data);

// Real plans of the size of `source` (a real-to-complex or complex-to-real
// plan) on a work array of their own and source's tables, which are the same
// for both directions: the results are those of MakeRealToComplexPlan and
// MakeComplexToRealPlan, without building the tables again. Several plans
// sharing one source may run at the same time. The source must outlive them;
// destroy each with DestroySharedPlan.
TransformPlan MakeRealToComplexPlanSharing(const TransformPlan& source, double* real_input,
                                           Complex* complex_output);
TransformPlan MakeComplexToRealPlanSharing(const TransformPlan& source, Complex* complex_input,
                                           double* real_output);

// A real plan of the size of `source` in `direction` (TRANSFORM_FORWARD reads
// real_input into complex_output, TRANSFORM_BACKWARD complex_input into
// real_output) on source's tables and work array: for plans run one after
// another, never at once. An execution reads its whole input into the work
// array before it writes, so input and output may coincide; on an in-place
// source they must. Owns nothing; only `source` is destroyed.
TransformPlan RebindRealPlan(const TransformPlan& source, int32_t direction, double* real_input,
                             Complex* complex_input, Complex* complex_output, double* real_output);

// RebindRealPlan with `work` (N doubles, owned by the caller, apart from the
// input and output) as the work array, so that a plan on an in-place
// source's tables runs the out-of-place passes, which take fewer passes over
// the data. Input and output may coincide. For plans run one after another.
TransformPlan RebindRealPlanWithWork(const TransformPlan& source, int32_t direction,
                                     double* real_input, Complex* complex_input,
                                     Complex* complex_output, double* real_output, double* work);

// Releases the work array of a shared plan (never the tables) and clears `plan`.
void DestroySharedPlan(TransformPlan* plan);

// Runs the plan: forward plans via the forward path, backward plans via the backward path.
void ExecuteTransformPlan(const TransformPlan& plan);

// Releases work, index_table and twiddle_table (in that order) and clears them in `plan`.
// The caller's input and output arrays are not touched.
void DestroyTransformPlan(TransformPlan* plan);
