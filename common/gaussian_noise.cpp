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

// A long run is cut into FILL_LANES pieces drawn side by side: GROUPS
// registers of WIDTH lanes each hold one 32-bit word of that many pieces,
// the element-wise operators act on all of them at once, and the groups'
// steps overlap. The words stay in registers for the whole run. The
// baseline runs two groups of four lanes, AVX2 one of eight: more pieces
// would cost more in the skips that start them than they save.
constexpr int FILL_LANES = 8;
// Below this many draws per piece the skips that start the pieces cost more
// than drawing side by side saves.
constexpr int64_t FILL_MIN_PIECE = 64;

template <int WIDTH>
struct FillLanes {
  typedef uint32_t Words __attribute__((vector_size(WIDTH * sizeof(uint32_t))));
  typedef double Values __attribute__((vector_size(WIDTH * sizeof(double))));
};

// One xorshift step of every lane, adding the step's uniform terms to *sum.
// The words stay in the caller's variables (registers), renamed by the step.
template <class Words>
[[gnu::always_inline]] inline void LaneStep(Words& x, Words& y, Words& z, Words& w, Words* sum) {
  const Words t = x ^ (x << XORSHIFT_T_LEFT);
  x = y;
  y = z;
  z = w;
  w = (w ^ (w >> XORSHIFT_W_RIGHT)) ^ (t ^ (t >> XORSHIFT_T_RIGHT));
  *sum += w >> NOISE_UNIFORM_SHIFT;
}

// Draws piece values for each of the GROUPS * WIDTH pieces, piece l
// starting from starts[l] and writing out[l * piece ...]; leaves the last
// piece's end state in *last.
template <int WIDTH, int GROUPS>
[[gnu::always_inline]] inline void FillPieces(const NoiseGenerator::State* starts, int64_t piece,
                                              double* out, NoiseGenerator::State* last) {
  using Words = typename FillLanes<WIDTH>::Words;
  using Values = typename FillLanes<WIDTH>::Values;
  static_assert(WIDTH * GROUPS == FILL_LANES, "one piece per lane");
  Words x[GROUPS], y[GROUPS], z[GROUPS], w[GROUPS];
  for (int g = 0; g < GROUPS; ++g)
    for (int k = 0; k < WIDTH; ++k) {
      const NoiseGenerator::State& s = starts[g * WIDTH + k];
      x[g][k] = s[0];
      y[g][k] = s[1];
      z[g][k] = s[2];
      w[g][k] = s[3];
    }
  for (int64_t i = 0; i < piece; ++i) {
    Words sums[GROUPS] = {};
#pragma GCC unroll 16
    for (int term = 0; term < NOISE_SUM_TERMS; ++term)
#pragma GCC unroll 4
      for (int g = 0; g < GROUPS; ++g) LaneStep(x[g], y[g], z[g], w[g], &sums[g]);
#pragma GCC unroll 4
    for (int g = 0; g < GROUPS; ++g) {
      // The conversion of a 32-bit word to a double is exact.
      const Values values = __builtin_convertvector(sums[g], Values) * NOISE_SCALE - NOISE_OFFSET;
#pragma GCC unroll 8
      for (int k = 0; k < WIDTH; ++k) out[(g * WIDTH + k) * piece + i] = values[k];
    }
  }
  constexpr int LAST_GROUP = GROUPS - 1, LAST = WIDTH - 1;
  *last = {x[LAST_GROUP][LAST], y[LAST_GROUP][LAST], z[LAST_GROUP][LAST], w[LAST_GROUP][LAST]};
}

void FillPiecesBaseline(const NoiseGenerator::State* starts, int64_t piece, double* out,
                        NoiseGenerator::State* last) {
  FillPieces<4, 2>(starts, piece, out, last);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TRIVOX_NOISE_AVX2 1
__attribute__((target("avx2"))) void FillPiecesAvx2(const NoiseGenerator::State* starts,
                                                    int64_t piece, double* out,
                                                    NoiseGenerator::State* last) {
  FillPieces<8, 1>(starts, piece, out, last);
}

bool HasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#endif

}  // namespace

void NoiseGenerator::Fill(double* out, int64_t count) {
  const int64_t piece = count / FILL_LANES;
  if (piece < FILL_MIN_PIECE) {
    for (int64_t i = 0; i < count; ++i) out[i] = Sample();
    return;
  }
  // Piece l holds draws [l * piece, (l + 1) * piece); the draws past the last
  // piece continue from where it ends.
  State starts[FILL_LANES];
  NoiseGenerator start(state_);
  for (int lane = 0; lane < FILL_LANES; ++lane) {
    if (lane > 0) start.Skip(static_cast<uint64_t>(piece));
    starts[lane] = start.state_;
  }
#if defined(TRIVOX_NOISE_AVX2)
  if (HasAvx2())
    FillPiecesAvx2(starts, piece, out, &state_);
  else
#endif
    FillPiecesBaseline(starts, piece, out, &state_);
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
