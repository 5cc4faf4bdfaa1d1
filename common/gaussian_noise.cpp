#include "common/gaussian_noise.h"

#include <array>

namespace {

constexpr int XORSHIFT_T_LEFT = 11;  // shifts of the xorshift step
constexpr int XORSHIFT_W_RIGHT = 19;
constexpr int XORSHIFT_T_RIGHT = 8;
constexpr int NOISE_UNIFORM_SHIFT = 4;                 // keeps the top 28 bits of each step
constexpr double NOISE_SCALE = 3.725290298461914e-09;  // 2^-28: a 28-bit sum term to [0, 1)
constexpr double NOISE_OFFSET = 6.0;                   // half the number of terms: mean 0

// The xorshift step is w' = Spread(w) ^ Mix(x): Mix(x) folds in the word that
// leaves the state, Spread(w) the newest one.
inline uint32_t Mix(uint32_t v) {
  const uint32_t t = v ^ (v << XORSHIFT_T_LEFT);
  return t ^ (t >> XORSHIFT_T_RIGHT);
}
inline uint32_t Spread(uint32_t v) { return v ^ (v >> XORSHIFT_W_RIGHT); }

static_assert(2 * XORSHIFT_W_RIGHT >= 32, "Spread undoes itself");

}  // namespace

double NoiseGenerator::Sample() {
  uint32_t x = state_[0];
  uint32_t y = state_[1];
  uint32_t z = state_[2];
  uint32_t w = state_[3];
  // Four steps at a time, written out so that each new word depends on the
  // newest old one through a few operations instead of a chain of four steps:
  // Spread is linear and its own inverse (the bits it moves fall off the word
  // when moved twice), so Spread(Spread(w) ^ m) = w ^ Spread(m).
  // Twelve 28-bit terms sum below 12 * 2^28 < 2^32, so the unsigned sum never wraps.
  static_assert(NOISE_SUM_TERMS % 4 == 0, "the terms come in blocks of four steps");
  uint32_t sum = 0;
  for (int block = 0; block < NOISE_SUM_TERMS / 4; ++block) {
    const uint32_t mix_x = Mix(x), mix_y = Mix(y), mix_z = Mix(z), mix_w = Mix(w);
    const uint32_t spread_w = Spread(w);
    const uint32_t odd = Spread(mix_x) ^ mix_y;
    const uint32_t next_x = spread_w ^ mix_x;
    const uint32_t next_y = w ^ odd;
    const uint32_t next_z = next_x ^ Spread(mix_y) ^ mix_z;
    const uint32_t next_w = next_y ^ Spread(mix_z) ^ mix_w;
    sum += (next_x >> NOISE_UNIFORM_SHIFT) + (next_y >> NOISE_UNIFORM_SHIFT) +
           (next_z >> NOISE_UNIFORM_SHIFT) + (next_w >> NOISE_UNIFORM_SHIFT);
    x = next_x;
    y = next_y;
    z = next_z;
    w = next_w;
  }
  state_ = {x, y, z, w};
  return sum * NOISE_SCALE - NOISE_OFFSET;
}

namespace {

// A long run is cut into FILL_GROUPS * FILL_WIDTH pieces drawn side by side:
// each group holds one 32-bit word of FILL_WIDTH pieces, the element-wise
// operators act on all of them at once, and the groups' steps overlap.
constexpr int FILL_WIDTH = 4;
constexpr int FILL_GROUPS = 2;
constexpr int FILL_LANES = FILL_WIDTH * FILL_GROUPS;
// Below this many draws per piece the skips that start the pieces cost more
// than drawing side by side saves.
constexpr int64_t FILL_MIN_PIECE = 64;

using LaneWords = uint32_t __attribute__((vector_size(FILL_WIDTH * sizeof(uint32_t))));

struct LaneGroup {
  LaneWords x, y, z, w;
  // One step of every piece in the group; returns the step's uniform terms.
  LaneWords Step() {
    const LaneWords t = x ^ (x << XORSHIFT_T_LEFT);
    x = y;
    y = z;
    z = w;
    w = w ^ (w >> XORSHIFT_W_RIGHT) ^ t ^ (t >> XORSHIFT_T_RIGHT);
    return w >> NOISE_UNIFORM_SHIFT;
  }
};

}  // namespace

void NoiseGenerator::Fill(double* out, int64_t count) {
  const int64_t piece = count / FILL_LANES;
  if (piece < FILL_MIN_PIECE) {
    for (int64_t i = 0; i < count; ++i) out[i] = Sample();
    return;
  }
  // Piece l holds draws [l * piece, (l + 1) * piece); the draws past the last
  // piece continue from where it ends.
  LaneGroup groups[FILL_GROUPS];
  NoiseGenerator start(state_);
  for (int lane = 0; lane < FILL_LANES; ++lane) {
    if (lane > 0) start.Skip(static_cast<uint64_t>(piece));
    LaneGroup& g = groups[lane / FILL_WIDTH];
    const int k = lane % FILL_WIDTH;
    g.x[k] = start.state_[0];
    g.y[k] = start.state_[1];
    g.z[k] = start.state_[2];
    g.w[k] = start.state_[3];
  }
  for (int64_t i = 0; i < piece; ++i) {
    LaneWords sums[FILL_GROUPS] = {};
    for (int term = 0; term < NOISE_SUM_TERMS; ++term)
      for (int g = 0; g < FILL_GROUPS; ++g) sums[g] += groups[g].Step();
    for (int lane = 0; lane < FILL_LANES; ++lane)
      out[lane * piece + i] =
          sums[lane / FILL_WIDTH][lane % FILL_WIDTH] * NOISE_SCALE - NOISE_OFFSET;
  }
  const LaneGroup& last = groups[FILL_GROUPS - 1];
  constexpr int LAST = FILL_WIDTH - 1;
  state_ = {last.x[LAST], last.y[LAST], last.z[LAST], last.w[LAST]};
  for (int64_t i = FILL_LANES * piece; i < count; ++i) out[i] = Sample();
}

namespace {

// The 128-bit state as two words: bits 0..31 x, 32..63 y, 64..95 z, 96..127 w.
struct Bits128 {
  uint64_t low = 0;
  uint64_t high = 0;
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
  // Masks instead of branches: the bits of a state are as good as random.
  Bits128 Apply(const Bits128& v) const {
    Bits128 result;
    for (int bit = 0; bit < 64; ++bit) {
      const uint64_t low_mask = 0 - ((v.low >> bit) & 1u);
      const uint64_t high_mask = 0 - ((v.high >> bit) & 1u);
      result.low ^= (columns[bit].low & low_mask) ^ (columns[64 + bit].low & high_mask);
      result.high ^= (columns[bit].high & low_mask) ^ (columns[64 + bit].high & high_mask);
    }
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
