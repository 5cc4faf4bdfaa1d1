// Fixed-size FFT workspaces: each owns the input and output arrays of one
// transform together with the plan bound to them, so a stage sets one up once
// and reuses it for every frame (fill the input, execute, read the output).
//
// Calling order: SetUp..., any number of executions, Release... once.
// A workspace must not be copied and released twice (plans share their arrays).
// All lengths N are powers of two of at least 2. Array contents are not initialised.
#pragma once

#include <cstdint>

#include "fft/complex.h"
#include "fft/transform_plan.h"

// Forward real transform: fill time_signal[0..N-1], ExecuteTransformPlan(plan),
// read half_spectrum[0..N/2] (unnormalised, positive exponent).
struct RealToComplexFft {
  int32_t length;          // N
  double* time_signal;     // N doubles, the input
  Complex* half_spectrum;  // N allocated; bins 0..N/2 written
  TransformPlan plan;      // MakeRealToComplexPlan(N, time_signal, half_spectrum)
};

// Inverse real transform: fill half_spectrum[0..N/2], ExecuteTransformPlan(plan),
// read time_signal[0..N-1] (unnormalised, negative exponent, Hermitian extension).
struct ComplexToRealFft {
  int32_t length;          // N
  double* time_signal;     // N doubles, the output
  Complex* half_spectrum;  // N allocated; bins 0..N/2 read
  TransformPlan plan;      // MakeComplexToRealPlan(N, half_spectrum, time_signal)
};

// Minimum-phase spectrum from a log-amplitude spectrum (cepstral method).
struct MinPhaseWorkspace {
  int32_t length;            // N
  double* log_amplitude;     // N doubles; caller writes bins 0..N/2 (natural log of an amplitude)
  Complex* min_phase;        // N; bins 0..N/2 hold the result
  Complex* cepstrum_buffer;  // N, working array
  TransformPlan cepstrum_plan;  // MakeRealToComplexPlan(N, log_amplitude, cepstrum_buffer)
  // MakeRealToComplexPlan(N, the first N doubles of cepstrum_buffer, min_phase)
  TransformPlan spectrum_plan;
};

void SetUpRealToComplexFft(int length, RealToComplexFft* workspace);
void SetUpComplexToRealFft(int length, ComplexToRealFft* workspace);
void SetUpMinPhaseWorkspace(int length, MinPhaseWorkspace* workspace);

void ReleaseRealToComplexFft(RealToComplexFft* workspace);
void ReleaseComplexToRealFft(ComplexToRealFft* workspace);
void ReleaseMinPhaseWorkspace(MinPhaseWorkspace* workspace);

// Owning forms of the workspaces for per-worker scratch: set up for `length`
// on construction and released on destruction. Neither copied nor moved, so
// the plans keep pointing at the arrays they were made for.
template <typename Workspace, void (*SetUp)(int, Workspace*), void (*Release)(Workspace*)>
struct OwnedWorkspace : Workspace {
  explicit OwnedWorkspace(int length) : Workspace{} { SetUp(length, this); }
  OwnedWorkspace(const OwnedWorkspace&) = delete;
  OwnedWorkspace& operator=(const OwnedWorkspace&) = delete;
  ~OwnedWorkspace() { Release(this); }
};
using OwnedRealToComplexFft =
    OwnedWorkspace<RealToComplexFft, SetUpRealToComplexFft, ReleaseRealToComplexFft>;
using OwnedComplexToRealFft =
    OwnedWorkspace<ComplexToRealFft, SetUpComplexToRealFft, ReleaseComplexToRealFft>;
using OwnedMinPhaseWorkspace =
    OwnedWorkspace<MinPhaseWorkspace, SetUpMinPhaseWorkspace, ReleaseMinPhaseWorkspace>;

// Reads log_amplitude[0..N/2] and writes min_phase[0..N/2]: |min_phase[k]| =
// exp(log_amplitude[k]) with the minimum phase in the system's sign convention.
// Overwrites log_amplitude[N/2+1..N-1] (even extension). Non-finite logs propagate.
void ComputeMinimumPhaseSpectrum(MinPhaseWorkspace* workspace);

// ComputeMinimumPhaseSpectrum times exp(-i * phase_slope * k) at bin k: the
// minimum-phase spectrum with a linear phase (phase_slope radians per bin)
// taken away, formed in the exponentials. The magnitudes are the plain
// spectrum's bits; the phases agree to rounding.
void ComputeRotatedMinimumPhaseSpectrum(MinPhaseWorkspace* workspace, double phase_slope);
