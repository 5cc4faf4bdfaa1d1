#include "common/gaussian_noise.h"

#include <array>

namespace {

constexpr int XORSHIFT_T_LEFT = 11;  // shifts of the xorshift step
constexpr int XORSHIFT_W_RIGHT = 19;
constexpr int XORSHIFT_T_RIGHT = 8;
constexpr int NOISE_UNIFORM_SHIFT = 4;                 // keeps the top 28 bits of each step
constexpr double NOISE_SCALE = 3.725290298461914e-09;  // 2^-28: a 28-bit sum term to [0, 1)
constexpr double NOISE_OFFSET = 6.0;                   // half the number of terms: mean 0

}  // namespace

double NoiseGenerator::Sample() {
  uint32_t x = state_[0];
  uint32_t y = state_[1];
  uint32_t z = state_[2];
  uint32_t w = state_[3];
  // Twelve 28-bit terms sum below 12 * 2^28 < 2^32, so the unsigned sum never wraps.
  uint32_t sum = 0;
  for (int i = 0; i < NOISE_SUM_TERMS; ++i) {
    const uint32_t t = x ^ (x << XORSHIFT_T_LEFT);
    x = y;
    y = z;
    z = w;
    w = w ^ (w >> XORSHIFT_W_RIGHT) ^ t ^ (t >> XORSHIFT_T_RIGHT);
    sum += w >> NOISE_UNIFORM_SHIFT;
  }
  state_ = {x, y, z, w};
  return sum * NOISE_SCALE - NOISE_OFFSET;
}

namespace {

// The 128-bit state as two words: bits 0..31 x, 32..63 y, 64..95 z, 96..127 w.
struct Bits128 {
  uint64_t low = 0;
  uint64_t high = 0;
  void Xor(const Bits128& other) {
    low ^= other.low;
    high ^= other.high;
  }
  bool Test(int bit) const { return ((bit < 64 ? low >> bit : high >> (bit - 64)) & 1u) != 0; }
};

Bits128 Pack(const NoiseGenerator::State& s) {
  return {uint64_t{s[0]} | (uint64_t{s[1]} << 32), uint64_t{s[2]} | (uint64_t{s[3]} << 32)};
}

NoiseGenerator::State Unpack(const Bits128& b) {
  return {static_cast<uint32_t>(b.low), static_cast<uint32_t>(b.low >> 32),
          static_cast<uint32_t>(b.high), static_cast<uint32_t>(b.high >> 32)};
}

constexpr int STATE_BITS = 128;
constexpr int POWER_COUNT = 64;  // powers 2^0 .. 2^63 of the one-draw matrix

// A linear map of the state, as the images of the 128 unit vectors.
struct StepMatrix {
  std::array<Bits128, STATE_BITS> columns;
  Bits128 Apply(const Bits128& v) const {
    Bits128 result;
    for (int bit = 0; bit < STATE_BITS; ++bit)
      if (v.Test(bit)) result.Xor(columns[bit]);
    return result;
  }
};

// One draw (NOISE_SUM_TERMS xorshift steps) applied to a state; the sum it
// forms does not feed back, so the words alone carry the stream.
Bits128 OneDraw(const Bits128& v) {
  NoiseGenerator generator(Unpack(v));
  generator.Sample();
  return Pack(generator.state());
}

// powers[k] advances the stream by 2^k draws; made once, on first use.
const std::array<StepMatrix, POWER_COUNT>& DrawPowers() {
  static const std::array<StepMatrix, POWER_COUNT> powers = [] {
    std::array<StepMatrix, POWER_COUNT> p;
    for (int bit = 0; bit < STATE_BITS; ++bit) {
      Bits128 unit;
      if (bit < 64)
        unit.low = uint64_t{1} << bit;
      else
        unit.high = uint64_t{1} << (bit - 64);
      p[0].columns[bit] = OneDraw(unit);
    }
    for (int k = 1; k < POWER_COUNT; ++k)
      for (int bit = 0; bit < STATE_BITS; ++bit)
        p[k].columns[bit] = p[k - 1].Apply(p[k - 1].columns[bit]);
    return p;
  }();
  return powers;
}

}  // namespace

void NoiseGenerator::Skip(uint64_t samples) {
  if (samples == 0) return;
  const std::array<StepMatrix, POWER_COUNT>& powers = DrawPowers();
  Bits128 v = Pack(state_);
  for (int k = 0; k < POWER_COUNT; ++k)
    if (((samples >> k) & 1u) != 0) v = powers[k].Apply(v);
  state_ = Unpack(v);
}
