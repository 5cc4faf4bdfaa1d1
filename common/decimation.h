// Zero-phase decimation by an integer ratio 2..12.
//
// DecimateSignal pads the signal by odd reflection, runs DecimationLowpass
// forward and backward over it twice (which cancels the filter's phase) and
// keeps every ratio-th sample. Size the output with DecimatedLength first.
#pragma once

constexpr int DECIMATION_PAD = 9;  // samples of odd-reflection padding at each end

// Number of samples DecimateSignal writes: floor(signal_length / ratio) + ceil(9 / ratio).
// Requires signal_length >= 0 and 2 <= ratio <= 12.
int DecimatedLength(int signal_length, int ratio);

// Third-order recursive low-pass for `ratio` (DC gain 1, a zero at the input's
// Nyquist frequency), zero initial state; filters `length` samples of `input`
// into the distinct array `output`. Any ratio outside 2..12 outputs zeros.
void DecimationLowpass(const double* input, int length, int ratio, double* output);

// Pads `signal` by odd reflection, filters it forward and backward twice with
// DecimationLowpass and keeps every ratio-th sample: output k is the filtered
// signal at input position (signal_length % ratio) - 1 + k * ratio, so the first
// and last outputs may fall in the padding. Requires signal_length >= 10 and
// 2 <= ratio <= 12; writes DecimatedLength(signal_length, ratio) doubles.
// Allocates one scratch array of signal_length + 18 doubles.
void DecimateSignal(const double* signal, int signal_length, int ratio, double* decimated);

// DecimateSignal on a signal the caller has laid out at padded[DECIMATION_PAD ..
// DECIMATION_PAD + signal_length) of an array of signal_length + 2 * DECIMATION_PAD
// doubles: fills the padding, overwrites the array with the forward-filtered
// signal and writes the same DecimatedLength(signal_length, ratio) doubles to
// decimated. No allocation: for long signals that one array is the whole cost.
void DecimatePadded(double* padded, int signal_length, int ratio, double* decimated);
