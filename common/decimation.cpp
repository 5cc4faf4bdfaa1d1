#include "common/decimation.h"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "common/parallel.h"

namespace {

constexpr int MIN_DECIMATION_RATIO = 2;
constexpr int MAX_DECIMATION_RATIO = 12;
[[maybe_unused]] constexpr int MIN_DECIMATION_LENGTH =
    DECIMATION_PAD + 1;  // samples the reflection reads

struct LowpassCoefficients {
  double a1, a2, a3;  // feedback
  double b0, b1;      // symmetric feed-forward: b0, b1, b1, b0
};

// One row per ratio 2..12; each has DC gain 1.
constexpr LowpassCoefficients LOWPASS_COEFFICIENTS[] = {
    {0.04115673456775719, -0.42599112459189636, 0.041037215479961225, 0.16797464681802227,
     0.5039239404540667},
    {0.9503937898323742, -0.6742914674152679, 0.15412211621346475, 0.07122194517117864,
     0.2136658355135359},
    {1.4499664446880227, -0.9894349708095058, 0.24578252340690215, 0.03671075033932261,
     0.11013225101796784},
    {1.7610939654280557, -1.2554914843859768, 0.3237186507788215, 0.021334858522387423,
     0.06400457556716227},
    {1.971535274951214, -1.4686795689225347, 0.3893908434965701, 0.013469181309343825,
     0.040407543928031475},
    {2.1225239019534703, -1.6395144861046302, 0.44469707800587366, 0.009036688268160842,
     0.027110064804482525},
    {2.2357462340187593, -1.7780899984041358, 0.4915255536596869, 0.006352276340711199,
     0.019056829022133598},
    {2.323600349175958, -1.8921545617463598, 0.5314892813372907, 0.004633116404138937,
     0.013899349212416812},
    {2.3936475118069387, -1.9873904075111861, 0.5658879979027055, 0.0034818622251927556,
     0.010445586675578267},
    {2.450743295230728, -2.06794904601978, 0.595747744383321, 0.0026822508007163792,
     0.008046752402149138},
    {2.4981398605924205, -2.1368928194784025, 0.6218751381622148, 0.0021097275904709,
     0.0063291827714127},
};
static_assert(sizeof(LOWPASS_COEFFICIENTS) / sizeof(LOWPASS_COEFFICIENTS[0]) ==
              MAX_DECIMATION_RATIO - MIN_DECIMATION_RATIO + 1);

bool RatioInRange(int ratio) {
  return ratio >= MIN_DECIMATION_RATIO && ratio <= MAX_DECIMATION_RATIO;
}

}  // namespace

int DecimatedLength(int signal_length, int ratio) {
  assert(signal_length >= 0);
  assert(RatioInRange(ratio));
  return signal_length / ratio + (DECIMATION_PAD + ratio - 1) / ratio;
}

void DecimationLowpass(const double* input, int length, int ratio, double* output) {
  assert(length >= 0);
  assert(length == 0 || input != output);
  if (!RatioInRange(ratio)) {
    std::fill(output, output + length, 0.0);
    return;
  }
  DecimationLowpassState state(ratio);
  for (int n = 0; n < length; ++n) output[n] = state.Step(input[n]);
}

DecimationLowpassState::DecimationLowpassState(int ratio) {
  assert(RatioInRange(ratio));
  const LowpassCoefficients& c = LOWPASS_COEFFICIENTS[ratio - MIN_DECIMATION_RATIO];
  a1_ = c.a1;
  a2_ = c.a2;
  a3_ = c.a3;
  b0_ = c.b0;
  b1_ = c.b1;
}

namespace {

// The backward pass over the forward-filtered, padded signal (signal_length
// + 2 * DECIMATION_PAD doubles), keeping every ratio-th sample.
void PickBackward(const double* filtered, int signal_length, int ratio, double* decimated) {
  const int n = signal_length;
  const int padded_length = n + 2 * DECIMATION_PAD;
  // Index i + DECIMATION_PAD - 1 is input position i - 1: the first pick sits one
  // sample before position n % ratio, the last ones in the end padding.
  const int first_pick = n % ratio + DECIMATION_PAD - 1;
  const int pick_count = DecimatedLength(n, ratio);
  int next = pick_count - 1;
  int next_index = first_pick + next * ratio;
  assert(next_index < padded_length);
  DecimationLowpassState backward(ratio);
  for (int i = padded_length - 1; i >= first_pick; --i) {
    const double value = backward.Step(filtered[i]);
    if (i == next_index) {
      decimated[next--] = value;
      next_index -= ratio;
    }
  }
  assert(next == -1);
}

}  // namespace

void DecimatePadded(double* padded, int signal_length, int ratio, double* decimated) {
  assert(signal_length >= MIN_DECIMATION_LENGTH);
  assert(RatioInRange(ratio));
  const int n = signal_length;
  const int padded_length = n + 2 * DECIMATION_PAD;
  const double* signal = padded + DECIMATION_PAD;

  // Odd reflection about each end sample continues a local straight line, so
  // the filter starts on the signal's trend rather than on a step.
  for (int k = 0; k < DECIMATION_PAD; ++k) padded[k] = 2.0 * signal[0] - signal[DECIMATION_PAD - k];
  for (int k = 0; k < DECIMATION_PAD; ++k)
    padded[n + DECIMATION_PAD + k] = 2.0 * signal[n - 1] - signal[n - 2 - k];

  // Forward in place, then backward: the filter's phase cancels. The backward
  // pass keeps only the samples picked, so no second array is needed.
  DecimationLowpassState forward(ratio);
  for (int i = 0; i < padded_length; ++i) padded[i] = forward.Step(padded[i]);
  PickBackward(padded, n, ratio, decimated);
}

void DecimateFrom(const double* signal, int signal_length, int ratio, double* scratch,
                  double* decimated) {
  assert(signal_length >= MIN_DECIMATION_LENGTH);
  assert(RatioInRange(ratio));
  const int n = signal_length;
  // DecimatePadded's padding and forward pass, the padded signal formed as
  // the pass reads it.
  DecimationLowpassState forward(ratio);
  for (int k = 0; k < DECIMATION_PAD; ++k)
    scratch[k] = forward.Step(2.0 * signal[0] - signal[DECIMATION_PAD - k]);
  for (int i = 0; i < n; ++i) scratch[DECIMATION_PAD + i] = forward.Step(signal[i]);
  for (int k = 0; k < DECIMATION_PAD; ++k)
    scratch[n + DECIMATION_PAD + k] = forward.Step(2.0 * signal[n - 1] - signal[n - 2 - k]);
  PickBackward(scratch, n, ratio, decimated);
}

void DecimateSignal(const double* signal, int signal_length, int ratio, double* decimated) {
  assert(signal_length >= MIN_DECIMATION_LENGTH);
  assert(RatioInRange(ratio));
  // Left uninitialised: the forward pass fills every entry.
  std::unique_ptr<double[]> padded(
      new double[static_cast<size_t>(signal_length) + 2 * DECIMATION_PAD]);
  DecimateFrom(signal, signal_length, ratio, padded.get(), decimated);
}

namespace {

// Signal samples per segment of the segmented passes: the unit of the filter
// states kept and of the forward values remade at a time (128 KiB, which
// stay in the cache of the worker that uses them).
constexpr int SEGMENT_SAMPLES = DECIMATION_SEGMENT;
constexpr int EDGE_SAMPLES = DECIMATION_PAD + 1;  // samples each end's reflection reads
constexpr int SEGMENT_BUFFER = SEGMENT_SAMPLES + 2 * DECIMATION_PAD;  // the longest segment

// The padded signal of a segmented pass cut into segments of SEGMENT_SAMPLES
// signal samples (the first also holds the padding before the signal, the
// last the padding after it), so every segment but the first starts on a
// signal index that is a multiple of SEGMENT_SAMPLES; and the segments into
// one run of consecutive segments per worker.
struct SegmentLayout {
  SegmentLayout(int signal_length, int threads)
      : n(signal_length),
        padded_length(signal_length + 2 * DECIMATION_PAD),
        segment_count((signal_length + SEGMENT_SAMPLES - 1) / SEGMENT_SAMPLES),
        run_count(std::clamp(ResolveThreadCount(threads), 1, segment_count)) {}

  int n;              // signal samples
  int padded_length;  // n + 2 * DECIMATION_PAD
  int segment_count;
  int run_count;

  int Begin(int segment) const {
    return segment == 0 ? 0 : segment * SEGMENT_SAMPLES + DECIMATION_PAD;
  }
  int End(int segment) const {
    return segment + 1 == segment_count ? padded_length : Begin(segment + 1);
  }
  int FirstOfRun(int run) const {
    return static_cast<int>(static_cast<int64_t>(run) * segment_count / run_count);
  }

  // Calls body(run, first, last, buffer) for every run on `threads` workers:
  // its segments [first, last) and its own SEGMENT_BUFFER doubles of `buffers`.
  template <class Body>
  void ForEachRun(int threads, std::vector<double>* buffers, const Body& body) const {
    buffers->resize(static_cast<size_t>(run_count) * SEGMENT_BUFFER);
    ParallelFor(run_count, threads, 1, [&](int64_t begin, int64_t end, int) {
      for (int64_t r = begin; r < end; ++r) {
        const int run = static_cast<int>(r);
        body(run, FirstOfRun(run), FirstOfRun(run + 1),
             buffers->data() + static_cast<size_t>(run) * SEGMENT_BUFFER);
      }
    });
  }
};

// Writes the padded inputs at padded indices [begin, end) to out, each
// formed as DecimateFrom forms it: the odd reflection about each end sample
// in the padding, the source's samples between.
void PaddedInputs(const SegmentedForwardPass& pass, const DecimationSource& source, int begin,
                  int end, double* out) {
  const int n = pass.signal_length;
  int p = begin;
  for (; p < std::min(end, DECIMATION_PAD); ++p)
    *out++ = 2.0 * pass.head[0] - pass.head[DECIMATION_PAD - p];
  const int body_end = std::min(end, n + DECIMATION_PAD);
  if (p < body_end) {
    source(p - DECIMATION_PAD, body_end - DECIMATION_PAD, out);
    out += body_end - p;
    p = body_end;
  }
  for (; p < end; ++p)
    *out++ =
        2.0 * pass.tail[DECIMATION_PAD] - pass.tail[DECIMATION_PAD - 1 - (p - n - DECIMATION_PAD)];
}

// Runs `state` over buffer[0..length) without storing.
void StepOver(const double* buffer, int length, DecimationLowpassState* state) {
  DecimationLowpassState local = *state;
  for (int i = 0; i < length; ++i) local.Step(buffer[i]);
  *state = local;
}

// The backward pass over padded indices [low, high] (high first) of one
// segment whose forward values `filtered` holds from index `base` on,
// writing the picks (the indices first_pick + k * ratio) it passes.
void BackwardOverSegment(const double* filtered, int base, int low, int high, int first_pick,
                         int ratio, int pick_count, DecimationLowpassState* state,
                         double* decimated) {
  DecimationLowpassState backward = *state;
  int pick = -1;
  int pick_index = -1;
  if (high >= first_pick) {
    pick = std::min((high - first_pick) / ratio, pick_count - 1);
    pick_index = first_pick + pick * ratio;
  }
  for (int i = high; i >= low; --i) {
    const double value = backward.Step(filtered[i - base]);
    if (i == pick_index) {
      decimated[pick--] = value;
      pick_index -= ratio;
    }
  }
  *state = backward;
}

}  // namespace

bool DecimationLowpassState::SameState(const DecimationLowpassState& other) const {
  return std::memcmp(&w1_, &other.w1_, sizeof(double)) == 0 &&
         std::memcmp(&w2_, &other.w2_, sizeof(double)) == 0 &&
         std::memcmp(&w3_, &other.w3_, sizeof(double)) == 0;
}

SegmentedForwardPass ForwardPassInSegments(const DecimationSource& source, int signal_length,
                                           int ratio, int threads, int warm_up) {
  assert(signal_length >= MIN_DECIMATION_LENGTH);
  assert(RatioInRange(ratio));
  assert(warm_up >= 0 && warm_up <= SEGMENT_SAMPLES);
  const DecimationLowpassState zero(ratio);
  SegmentedForwardPass pass{signal_length, ratio, {}, {}, {}};
  source(0, EDGE_SAMPLES, pass.head);
  source(signal_length - EDGE_SAMPLES, signal_length, pass.tail);
  const SegmentLayout L(signal_length, threads);
  pass.starts.assign(static_cast<size_t>(L.segment_count), zero);
  std::vector<DecimationLowpassState> run_ends(static_cast<size_t>(L.run_count), zero);
  std::vector<double> buffers;
  const auto step_all = [&](DecimationLowpassState* state, int begin, int end, double* buffer) {
    PaddedInputs(pass, source, begin, end, buffer);
    StepOver(buffer, end - begin, state);
  };

  // Each run but the first starts warm_up samples early from a zero state.
  // A stable recursion started so far back almost always reaches the exact
  // state, bit for bit, by the run's start; from there on its states are
  // the exact ones. Each run keeps the state at its segments' starts.
  L.ForEachRun(threads, &buffers, [&](int run, int first, int last, double* buffer) {
    DecimationLowpassState state = zero;
    if (run > 0 && warm_up > 0) step_all(&state, L.Begin(first) - warm_up, L.Begin(first), buffer);
    for (int segment = first; segment < last; ++segment) {
      pass.starts[static_cast<size_t>(segment)] = state;
      step_all(&state, L.Begin(segment), L.End(segment), buffer);
    }
    run_ends[static_cast<size_t>(run)] = state;
  });
  // Checked in order: where a run's state differs from the exact one, its
  // segments are redone from the exact state until the two meet.
  for (int run = 1; run < L.run_count; ++run) {
    DecimationLowpassState exact = run_ends[static_cast<size_t>(run) - 1];
    bool met = false;
    for (int segment = L.FirstOfRun(run); segment < L.FirstOfRun(run + 1); ++segment) {
      met = pass.starts[static_cast<size_t>(segment)].SameState(exact);
      if (met) break;
      pass.starts[static_cast<size_t>(segment)] = exact;
      step_all(&exact, L.Begin(segment), L.End(segment), buffers.data());
    }
    if (!met) run_ends[static_cast<size_t>(run)] = exact;
  }
  return pass;
}

void BackwardPassInSegments(const SegmentedForwardPass& pass, const DecimationSource& source,
                            double* decimated, int threads, int warm_up) {
  assert(warm_up >= 0 && warm_up <= SEGMENT_SAMPLES);
  const int n = pass.signal_length;
  const int ratio = pass.ratio;
  const SegmentLayout L(n, threads);
  assert(static_cast<int>(pass.starts.size()) == L.segment_count);
  const DecimationLowpassState zero(ratio);
  // The first pick lies in the padding or just past it: in segment 0.
  const int first_pick = n % ratio + DECIMATION_PAD - 1;
  const int pick_count = DecimatedLength(n, ratio);
  std::vector<DecimationLowpassState> tops(static_cast<size_t>(L.segment_count), zero);
  std::vector<DecimationLowpassState> run_bottoms(static_cast<size_t>(L.run_count), zero);
  std::vector<double> buffers;
  // Remakes the forward values of `segment` below index `top` into `buffer`
  // and runs the backward pass over them; `pick` false runs it without
  // writing picks.
  const auto backward_over = [&](int segment, int top, double* buffer,
                                 DecimationLowpassState* state, bool pick) {
    const int base = L.Begin(segment);
    PaddedInputs(pass, source, base, top, buffer);
    DecimationLowpassState forward = pass.starts[static_cast<size_t>(segment)];
    for (int i = 0; i < top - base; ++i) buffer[i] = forward.Step(buffer[i]);
    const int low = std::max(first_pick, base);
    if (pick) {
      BackwardOverSegment(buffer, base, low, top - 1, first_pick, ratio, pick_count, state,
                          decimated);
      return;
    }
    DecimationLowpassState backward = *state;
    for (int i = top - 1; i >= low; --i) backward.Step(buffer[i - base]);
    *state = backward;
  };

  // The same way from the other end: each run but the last starts warm_up
  // samples above its own from a zero state. Each run keeps its state at its
  // segments' tops and writes the picks of its own segments.
  L.ForEachRun(threads, &buffers, [&](int run, int first, int last, double* buffer) {
    DecimationLowpassState state = zero;
    if (run + 1 < L.run_count && warm_up > 0)
      backward_over(last, L.Begin(last) + std::min(warm_up, L.End(last) - L.Begin(last)), buffer,
                    &state, false);
    for (int segment = last - 1; segment >= first; --segment) {
      tops[static_cast<size_t>(segment)] = state;
      backward_over(segment, L.End(segment), buffer, &state, true);
    }
    run_bottoms[static_cast<size_t>(run)] = state;
  });
  for (int run = L.run_count - 2; run >= 0; --run) {
    const int first = L.FirstOfRun(run);
    const int last = L.FirstOfRun(run + 1);
    DecimationLowpassState exact = run_bottoms[static_cast<size_t>(run) + 1];
    bool met = false;
    for (int segment = last - 1; segment >= first; --segment) {
      met = tops[static_cast<size_t>(segment)].SameState(exact);
      if (met) break;
      backward_over(segment, L.End(segment), buffers.data(), &exact, true);
    }
    if (!met) run_bottoms[static_cast<size_t>(run)] = exact;
  }
}

void DecimateInSegments(const double* signal, int signal_length, int ratio, double* decimated,
                        int threads, int warm_up) {
  const DecimationSource source = [signal](int begin, int end, double* out) {
    std::copy(signal + begin, signal + end, out);
  };
  const SegmentedForwardPass pass =
      ForwardPassInSegments(source, signal_length, ratio, threads, warm_up);
  BackwardPassInSegments(pass, source, decimated, threads, warm_up);
}
