// A deterministic Gaussian noise stream: a four-word xorshift generator whose
// draws are sums of twelve uniform terms. The spectral envelope draws from it
// first, then the synthesis from aperiodicity, so the number and order of draws
// fix every value.
//
// There is no shared stream: whoever runs a pipeline creates a generator from
// its state words and hands it to the stages that draw, so runs on different
// threads never disturb each other, and a synthesis can continue exactly where
// an analysis left the stream by starting from its saved words.
#pragma once

#include <array>
#include <cstdint>

constexpr int NOISE_SUM_TERMS = 12;  // uniform terms summed per sample

class NoiseGenerator {
 public:
  using State = std::array<uint32_t, 4>;  // the words x, y, z, w in this order

  // The initial state every run starts from.
  static constexpr State kInitialState = {123456789u, 362436069u, 521288629u, 88675123u};

  NoiseGenerator() = default;
  explicit NoiseGenerator(const State& state) : state_(state) {}

  // Returns an approximately standard-normal value in [-6, 6) (the sum of twelve
  // 28-bit uniform numbers, scaled by 2^-28, minus 6) and advances the state by
  // NOISE_SUM_TERMS xorshift steps. No allocation.
  double Sample();

  // Writes the next `count` values of the stream to out[0..count-1] and leaves
  // the state where `count` Sample() calls would: the same values, bit for bit.
  // Long runs are cut into equal pieces drawn side by side, each started by
  // Skip, so the steps of different pieces overlap. No allocation.
  void Fill(double* out, int64_t count);

  // Advances the stream past `samples` draws as if Sample() had been called that
  // many times, in time logarithmic in the count: the xorshift step is linear
  // over GF(2), so the jump applies precomputed powers of its matrix.
  void Skip(uint64_t samples);

  // The current words; a generator made from them continues this stream.
  const State& state() const { return state_; }

 private:
  State state_ = kInitialState;
};
