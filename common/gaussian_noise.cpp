#include "common/gaussian_noise.h"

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
