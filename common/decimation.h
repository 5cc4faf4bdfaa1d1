// Zero-phase decimation by an integer ratio 2..12.
//
// DecimateSignal pads the signal by odd reflection, runs DecimationLowpass
// forward and then backward over it (which cancels the filter's phase) and
// keeps every ratio-th sample. Size the output with DecimatedLength first.
#pragma once

#include <functional>
#include <vector>

constexpr int DECIMATION_PAD = 9;  // samples of odd-reflection padding at each end

// Number of samples DecimateSignal writes: floor(signal_length / ratio) + ceil(9 / ratio).
// Requires signal_length >= 0 and 2 <= ratio <= 12.
int DecimatedLength(int signal_length, int ratio);

// Third-order recursive low-pass for `ratio` (DC gain 1, a zero at the input's
// Nyquist frequency), zero initial state; filters `length` samples of `input`
// into the distinct array `output`. Any ratio outside 2..12 outputs zeros.
void DecimationLowpass(const double* input, int length, int ratio, double* output);

// The state of DecimationLowpass for one ratio (2..12) and its step, so a pass
// can run in either direction, in place, or a chunk at a time from a saved
// state: Step(x) returns the output for input x with the same sums in the same
// order as DecimationLowpass. The coefficients are held by value so a local
// state keeps them in registers while the pass writes over its input.
class DecimationLowpassState {
 public:
  explicit DecimationLowpassState(int ratio);
  // Whether the filter's memory (not the coefficients) is the same, bit for bit.
  bool SameState(const DecimationLowpassState& other) const;
  double Step(double input) {
    const double w0 = input + a1_ * w1_ + a2_ * w2_ + a3_ * w3_;
    const double output = b0_ * w0 + b1_ * w1_ + b1_ * w2_ + b0_ * w3_;
    w3_ = w2_;
    w2_ = w1_;
    w1_ = w0;
    return output;
  }

 private:
  double a1_, a2_, a3_;                    // feedback
  double b0_, b1_;                         // symmetric feed-forward: b0, b1, b1, b0
  double w1_ = 0.0, w2_ = 0.0, w3_ = 0.0;  // w[n-1], w[n-2], w[n-3]
};

// Pads `signal` by odd reflection, filters it forward and backward with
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

// DecimatePadded without the caller's copy: reads signal (signal_length >= 10
// samples, left unchanged), writes the padded, forward-filtered signal into
// scratch (signal_length + 2 * DECIMATION_PAD doubles, caller-owned) as the
// pass forms it, and the same DecimatedLength(signal_length, ratio) doubles,
// bit for bit, to decimated. No allocation.
void DecimateFrom(const double* signal, int signal_length, int ratio, double* scratch,
                  double* decimated);

// The signal of a segmented pass: writes samples [begin, end) (0 <= begin <
// end <= the signal's length) to out. Called from several workers at once.
using DecimationSource = std::function<void(int begin, int end, double* out)>;

constexpr int DECIMATION_SEGMENT = 1 << 14;  // signal samples per segment of the segmented passes

// What the forward pass of a segmented decimation leaves for the backward
// one: the filter's exact state at each segment's start (64 bytes per
// DECIMATION_SEGMENT samples) and the edge samples the padding reflects.
struct SegmentedForwardPass {
  int signal_length;
  int ratio;
  std::vector<DecimationLowpassState> starts;
  double head[DECIMATION_PAD + 1];  // signal samples 0 .. 9
  double tail[DECIMATION_PAD + 1];  // signal samples signal_length - 10 .. signal_length - 1
};

// DecimateFrom's forward pass over the signal `source` gives, on `threads`
// workers (0 = every core the process may use), without storing its values:
// the same states, bit for bit, for every count. The pass runs on one run of
// consecutive segments per worker, each run but the first started warm_up
// samples (at most DECIMATION_SEGMENT) early from a zero state. The stable
// recursion reaches the exact state by the run's own start almost always
// with a whole segment of warm-up; the runs are then checked in order, and a
// run whose state differs is redone from the exact state until the two meet.
// Every segment but the first starts on a signal index that is a multiple
// of DECIMATION_SEGMENT, so the source is asked for such ranges (and for the
// ten samples at each end). Requires signal_length >= 10 and 2 <= ratio <= 12.
SegmentedForwardPass ForwardPassInSegments(const DecimationSource& source, int signal_length,
                                           int ratio, int threads,
                                           int warm_up = DECIMATION_SEGMENT);

// The backward pass after ForwardPassInSegments on the same source and
// thread count: writes DecimatedLength(signal_length, ratio) doubles to
// decimated, bit for bit DecimateFrom's, checked the same way from the
// other end. Each segment's forward values are remade from its start state
// into one segment buffer per worker, so no array as long as the signal is
// written.
void BackwardPassInSegments(const SegmentedForwardPass& pass, const DecimationSource& source,
                            double* decimated, int threads, int warm_up = DECIMATION_SEGMENT);

// DecimateFrom without its scratch: both segmented passes over `signal`
// (signal_length >= 10 samples) on `threads` workers, the same
// DecimatedLength(signal_length, ratio) doubles, bit for bit, for every count.
void DecimateInSegments(const double* signal, int signal_length, int ratio, double* decimated,
                        int threads, int warm_up = DECIMATION_SEGMENT);
