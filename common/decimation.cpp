#include "common/decimation.h"

#include <algorithm>
#include <cassert>
#include <memory>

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
