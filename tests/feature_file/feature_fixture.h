// Small hand-made features for the feature file tests: every value differs,
// none is exact in float32, and some frames are unvoiced.
#pragma once

#include <cmath>
#include <cstdint>

#include "trivox/features.h"

namespace trivox_test {

constexpr int FIXTURE_RATE = 16000;                       // Hz
constexpr int FIXTURE_FFT_SIZE = 1024;                    // the spectral FFT size at 16 kHz
constexpr double FIXTURE_HALF_RATE = FIXTURE_RATE / 2.0;  // Hz

inline trivox::Features MakeFeatures(int64_t frames = 7,
                                     trivox::Source source = trivox::Source::kBoth) {
  trivox::Features f;
  f.sample_rate = FIXTURE_RATE;
  f.fft_size = FIXTURE_FFT_SIZE;
  f.settings.f0_floor_hz = 71.5;
  f.settings.f0_ceiling_hz = 612.25;
  f.settings.bands_per_octave = 3.0;
  f.settings.f0_decimation = 6;
  f.f0_decimation_used = 6;
  f.noise_state.words = {0x01234567u, 0x89abcdefu, 0xdeadbeefu, 0xfeedf00du};
  for (int64_t k = 0; k < frames; ++k) {
    f.time.push_back(static_cast<double>(k) * 5.0 / 1000.0);
    f.f0.push_back(k % 3 == 2 ? 0.0 : 100.0 + k / 3.0);
  }
  const int64_t half = FIXTURE_FFT_SIZE / 2 + 1;
  f.spectrogram = trivox::Matrix(frames, half);
  for (int64_t k = 0; k < frames; ++k)
    for (int64_t b = 0; b < half; ++b)
      f.spectrogram.row(k)[b] = std::exp(-0.01 * static_cast<double>(b)) / (3.0 + k);
  if (source != trivox::Source::kExcitation) {
    f.aperiodicity = trivox::Matrix(frames, half);
    for (int64_t k = 0; k < frames; ++k)
      for (int64_t b = 0; b < half; ++b)
        f.aperiodicity.row(k)[b] = static_cast<double>((k * 31 + b * 7) % 101) / 100.0 / 1.1;
  }
  if (source != trivox::Source::kAperiodicity) {
    f.excitation = trivox::Matrix(frames, FIXTURE_FFT_SIZE + 1);
    for (int64_t k = 0; k < frames; ++k)
      for (int64_t b = 0; b <= FIXTURE_FFT_SIZE; ++b)
        f.excitation.row(k)[b] =
            std::sin(0.1 * static_cast<double>(b) + static_cast<double>(k)) / 7.0;
    // Not the halves f0 would give, so a file that lost them shows.
    for (int64_t k = 0; k < frames; ++k)
      f.excitation_half.push_back(static_cast<int32_t>(90 + (k * 7) % 400));
  }
  return f;
}

}  // namespace trivox_test
