// Zero-phase decimation by an integer ratio 2..12.
#pragma once

constexpr int DECIMATION_PAD = 9;  // samples of odd-reflection padding at each end

// Number of samples DecimateSignal writes: floor(signal_length / ratio) + ceil(9 / ratio).
int DecimatedLength(int signal_length, int ratio);

// Third-order recursive low-pass for `ratio` (DC gain 1), zero initial state;
// filters `length` samples of `input` into the distinct array `output`.
// Any ratio outside 2..12 outputs zeros.
void DecimationLowpass(const double* input, int length, int ratio, double* output);

// Pads `signal` by odd reflection, filters it forward and backward twice with
// DecimationLowpass and keeps every ratio-th sample. Requires signal_length >= 10
// and 2 <= ratio <= 12; writes DecimatedLength(signal_length, ratio) doubles.
void DecimateSignal(const double* signal, int signal_length, int ratio, double* decimated);
