#include "common/decimation.h"

#include <algorithm>
#include <cassert>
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

// Samples of the padded signal per segment of DecimateInSegments: a
// segment's forward-filtered values (128 KiB) stay in the cache between the
// worker that makes them and the backward pass that reads them.
constexpr int SEGMENT_SAMPLES = 1 << 14;
// How far ahead of the backward pass its values are prefetched, in samples.
constexpr int PREFETCH_AHEAD = 128;
// Segments remade side by side for one batch of the backward pass, at most.
constexpr int MAX_BATCH_SEGMENTS = 3;

// Calls at(input) for the padded inputs at padded indices [begin, end), in
// order, each formed as DecimateFrom forms it: the odd reflection about
// each end sample in the padding, the signal between.
template <class At>
void ForPaddedInputs(const double* signal, int n, int begin, int end, const At& at) {
  const int head_end = std::min(end, DECIMATION_PAD);
  for (int k = begin; k < head_end; ++k) at(2.0 * signal[0] - signal[DECIMATION_PAD - k]);
  const int body_begin = std::max(begin, DECIMATION_PAD);
  const int body_end = std::min(end, n + DECIMATION_PAD);
  for (int j = body_begin; j < body_end; ++j) at(signal[j - DECIMATION_PAD]);
  const int tail_begin = std::max(begin, n + DECIMATION_PAD);
  for (int j = tail_begin; j < end; ++j) at(2.0 * signal[n - 1] - signal[n - 2 - (j - n - DECIMATION_PAD)]);
}

}  // namespace

void DecimateInSegments(const double* signal, int signal_length, int ratio, double* decimated,
                        int threads) {
  assert(signal_length >= MIN_DECIMATION_LENGTH);
  assert(RatioInRange(ratio));
  const int n = signal_length;
  const int padded_length = n + 2 * DECIMATION_PAD;
  const int segment_count = (padded_length + SEGMENT_SAMPLES - 1) / SEGMENT_SAMPLES;
  const auto segment_begin = [](int segment) { return segment * SEGMENT_SAMPLES; };
  const auto segment_end = [&](int segment) {
    return std::min(padded_length, (segment + 1) * SEGMENT_SAMPLES);
  };

  // The forward pass, keeping only the filter's state where each segment starts.
  std::vector<DecimationLowpassState> starts(static_cast<size_t>(segment_count),
                                             DecimationLowpassState(ratio));
  {
    // A local state, so that it stays in registers within a segment.
    DecimationLowpassState forward(ratio);
    for (int segment = 0; segment < segment_count; ++segment) {
      starts[static_cast<size_t>(segment)] = forward;
      DecimationLowpassState state = forward;
      ForPaddedInputs(signal, n, segment_begin(segment), segment_end(segment),
                      [&state](double input) { state.Step(input); });
      forward = state;
    }
  }

  // The backward pass, segment by segment from the end, over forward values
  // remade from the saved states a batch of segments ahead by the other
  // workers. Two sets of buffers: one batch is remade while the pass reads
  // the previous one.
  const int first_pick = n % ratio + DECIMATION_PAD - 1;
  const int last_segment = segment_count - 1;
  const int first_segment = first_pick / SEGMENT_SAMPLES;
  // Remaking a segment takes about as long as the pass over it, so a few
  // workers keep ahead of the pass; the rest stay free.
  const int batch_segments = std::clamp(ResolveThreadCount(threads) - 1, 1, MAX_BATCH_SEGMENTS);
  const int batch_count = (last_segment - first_segment + batch_segments) / batch_segments;
  std::vector<double> buffers(2 * static_cast<size_t>(batch_segments) * SEGMENT_SAMPLES);
  // Segments last_segment - b * batch_segments down to the batch's lowest, in set b % 2.
  const auto batch_top = [&](int batch) { return last_segment - batch * batch_segments; };
  const auto batch_bottom = [&](int batch) {
    return std::max(first_segment, batch_top(batch) - batch_segments + 1);
  };
  const auto buffer_of = [&](int batch, int segment) {
    return buffers.data() +
           (static_cast<size_t>(batch % 2) * batch_segments + (batch_top(batch) - segment)) *
               SEGMENT_SAMPLES;
  };

  const int pick_count = DecimatedLength(n, ratio);
  int next = pick_count - 1;
  int next_index = first_pick + next * ratio;
  assert(next_index < padded_length);
  DecimationLowpassState backward(ratio);
  TaskGraph graph;
  std::vector<int> remakes, passes;
  for (int batch = 0; batch < batch_count; ++batch) {
    remakes.push_back(graph.Add(
        [&, batch] {
          const int top = batch_top(batch), bottom = batch_bottom(batch);
          ParallelFor(top - bottom + 1, threads, 1, [&](int64_t begin, int64_t end, int) {
            for (int64_t k = begin; k < end; ++k) {
              const int segment = top - static_cast<int>(k);
              DecimationLowpassState state = starts[static_cast<size_t>(segment)];
              double* out = buffer_of(batch, segment);
              ForPaddedInputs(signal, n, segment_begin(segment), segment_end(segment),
                              [&](double input) { *out++ = state.Step(input); });
            }
          });
        },
        TaskPriority::kHigh));
    passes.push_back(graph.Add([&, batch] {
      // Local copies of the pass's state, kept in registers, handed on at the end.
      DecimationLowpassState state = backward;
      int pick = next;
      int pick_index = next_index;
      for (int segment = batch_top(batch); segment >= batch_bottom(batch); --segment) {
        const double* filtered = buffer_of(batch, segment) - segment_begin(segment);
        const int low = std::max(first_pick, segment_begin(segment));
        for (int i = segment_end(segment) - 1; i >= low; --i) {
          // The values were written in another worker's cache: fetched
          // ahead, their loads stay off the filter's chain.
          if (i - PREFETCH_AHEAD >= low) __builtin_prefetch(filtered + (i - PREFETCH_AHEAD));
          const double value = state.Step(filtered[i]);
          if (i == pick_index) {
            decimated[pick--] = value;
            pick_index -= ratio;
          }
        }
      }
      backward = state;
      next = pick;
      next_index = pick_index;
    }));
    graph.Order(remakes[static_cast<size_t>(batch)], passes[static_cast<size_t>(batch)]);
    if (batch >= 1)
      graph.Order(passes[static_cast<size_t>(batch - 1)], passes[static_cast<size_t>(batch)]);
    if (batch >= 2)
      graph.Order(passes[static_cast<size_t>(batch - 2)], remakes[static_cast<size_t>(batch)]);
  }
  graph.Run(threads);
  assert(next == -1);
}
