#include "common/gaussian_noise.h"

#include <cstdint>

namespace {

// Initial words of the four-word xorshift generator.
constexpr uint32_t NOISE_INITIAL_X = 123456789u;
constexpr uint32_t NOISE_INITIAL_Y = 362436069u;
constexpr uint32_t NOISE_INITIAL_Z = 521288629u;
constexpr uint32_t NOISE_INITIAL_W = 88675123u;
constexpr int XORSHIFT_T_LEFT = 11;  // shifts of the xorshift step
constexpr int XORSHIFT_W_RIGHT = 19;
constexpr int XORSHIFT_T_RIGHT = 8;
constexpr int NOISE_UNIFORM_SHIFT = 4;                 // keeps the top 28 bits of each step
constexpr double NOISE_SCALE = 3.725290298461914e-09;  // 2^-28: a 28-bit sum term to [0, 1)
constexpr double NOISE_OFFSET = 6.0;                   // half the number of terms: mean 0

struct NoiseGeneratorState {
  uint32_t x = NOISE_INITIAL_X;
  uint32_t y = NOISE_INITIAL_Y;
  uint32_t z = NOISE_INITIAL_Z;
  uint32_t w = NOISE_INITIAL_W;
};

thread_local NoiseGeneratorState noise_state;

}  // namespace

double GaussianNoiseSample() {
  NoiseGeneratorState& s = noise_state;
  // Twelve 28-bit terms sum below 12 * 2^28 < 2^32, so the unsigned sum never wraps.
  uint32_t sum = 0;
  for (int i = 0; i < NOISE_SUM_TERMS; ++i) {
    const uint32_t t = s.x ^ (s.x << XORSHIFT_T_LEFT);
    s.x = s.y;
    s.y = s.z;
    s.z = s.w;
    s.w = s.w ^ (s.w >> XORSHIFT_W_RIGHT) ^ t ^ (t >> XORSHIFT_T_RIGHT);
    sum += s.w >> NOISE_UNIFORM_SHIFT;
  }
  return sum * NOISE_SCALE - NOISE_OFFSET;
}

void ResetNoiseGenerator() { noise_state = NoiseGeneratorState{}; }
