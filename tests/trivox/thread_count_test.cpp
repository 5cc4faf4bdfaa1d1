// The whole analysis and both roads give the same bits on every thread count,
// with and without modification factors.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <iterator>
#include <span>
#include <vector>

#include "analysis/spectral_envelope.h"
#include "common/gaussian_noise.h"
#include "support/sunk_rows.h"
#include "support/test_signals.h"
#include "trivox/detail/positional.h"
#include "trivox/trivox.h"

namespace {

using trivox::AnalysisSettings;
using trivox::Features;
using trivox::Matrix;
using trivox::PulsePlacement;
using trivox::Road;
using trivox::SynthesisSettings;

const int THREAD_COUNTS[] = {2, 3, 8, 16};  // each against one thread

// Compares representations, not values: 0.0 and -0.0 count as different, while a NaN matches a NaN
// of the same bits, which == would deny. T must be a plain type without padding, since memcmp
// would read padding bytes too.
template <class T>
bool SameBits(const std::vector<T>& a, const std::vector<T>& b) {
  // memcmp may not be handed the null data of an empty vector.
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

// The shapes are compared first, so a 2 by 6 and a 3 by 4 matrix with the same 12 doubles differ,
// and memcmp never reads past the smaller of two matrices.
bool SameBits(const Matrix& a, const Matrix& b) {
  return a.rows() == b.rows() && a.columns() == b.columns() &&
         (a.empty() ||
          std::memcmp(a.data(), b.data(), static_cast<size_t>(a.size()) * sizeof(double)) == 0);
}

// Runs both sources on the given number of threads. A failed analysis is recorded as a non-fatal
// failure, because gtest's ASSERT macros cannot be used in a function that returns a value. The
// caller then gets empty Features, so a reference must be checked for frames before anything is
// compared with it.
Features Analyse(const std::vector<double>& x, int fs, int threads) {
  AnalysisSettings settings;
  settings.threads = threads;
  trivox::Result<Features> r = trivox::Analyze(x, fs, settings, trivox::Source::kBoth);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
  // The explicit move matters: r.value() inside a conditional expression is an lvalue and would
  // otherwise be copied, matrices included.
  return r.ok() ? std::move(r.value()) : Features();
}

// A failure gives an empty signal. Callers reject an empty reference, and an empty result on
// another thread count then fails SameBits by its size.
std::vector<double> Synthesise(const Features& f, Road road, PulsePlacement placement,
                               int threads) {
  SynthesisSettings settings;
  settings.pulse_placement = placement;
  settings.threads = threads;
  trivox::Result<std::vector<double>> y = trivox::Synthesize(f, road, settings);
  EXPECT_TRUE(y.ok()) << (y.ok() ? "" : y.error().message);
  return y.ok() ? std::move(y.value()) : std::vector<double>();
}

// The one-thread analysis is the reference for each sampling rate. Every track of the result is
// compared bit for bit, so even a sum taken in another order, which may round differently, is
// caught.
TEST(ThreadCount, AnalysisIsTheSameOnEveryCount) {
  for (int fs : {16000, 44100}) {
    const std::vector<double> x = test_signals::MakeSpeechLike(fs, 2.0);
    const Features one = Analyse(x, fs, 1);
    // Without this check two empty analyses would agree on every thread count and the test would
    // prove nothing.
    ASSERT_GT(one.frame_count(), 0);
    for (int threads : THREAD_COUNTS) {
      SCOPED_TRACE(testing::Message() << fs << " Hz, " << threads << " threads");
      const Features many = Analyse(x, fs, threads);
      EXPECT_TRUE(SameBits(many.f0, one.f0));
      EXPECT_TRUE(SameBits(many.spectrogram, one.spectrogram));
      EXPECT_TRUE(SameBits(many.excitation, one.excitation));
      EXPECT_TRUE(SameBits(many.aperiodicity, one.aperiodicity));
      EXPECT_TRUE(SameBits(many.excitation_half, one.excitation_half));
      // The generator's state after the run is part of the result: equal rows with another end
      // state would mean that the random draws were counted differently.
      EXPECT_EQ(many.noise_state, one.noise_state);
    }
  }
}

// Two rates, four factor pairs and three ways give 24 one-thread references, each compared with
// four thread counts. The analysis is made once per rate on one thread, so a difference here comes
// from synthesis alone.
TEST(ThreadCount, BothRoadsAreTheSameOnEveryCountWithAndWithoutFactors) {
  struct Factors {
    double pitch, stretch;
  };
  // 1.7: several pulses per frame; 0.6: pulse intervals beyond some frames.
  const Factors factors[] = {{1.0, 1.0}, {1.7, 1.0}, {0.6, 1.25}, {1.2, 0.8}};
  struct Way {
    Road road;
    PulsePlacement placement;
  };
  const Way ways[] = {{Road::kExcitation, PulsePlacement::kClassic},
                      {Road::kExcitation, PulsePlacement::kCentred},
                      {Road::kAperiodicity, PulsePlacement::kClassic}};
  for (int fs : {16000, 44100}) {
    const std::vector<double> x = test_signals::MakeSpeechLike(fs, 2.0);
    const Features analysed = Analyse(x, fs, 1);
    for (const Factors& c : factors) {
      // The scaling calls below change f in place, so each pair starts from a fresh copy. On a
      // shared object the factors would compound: 1.7 followed by 0.6 would give a pitch factor of
      // 1.02.
      Features f = analysed;
      ASSERT_TRUE(trivox::ScalePitch(f, c.pitch).ok());
      ASSERT_TRUE(trivox::StretchFormants(f, c.stretch).ok());
      for (const Way& way : ways) {
        const std::vector<double> one = Synthesise(f, way.road, way.placement, 1);
        ASSERT_FALSE(one.empty());
        for (int threads : THREAD_COUNTS) {
          SCOPED_TRACE(testing::Message()
                       << fs << " Hz, " << trivox::RoadName(way.road) << " road, placement "
                       << static_cast<int>(way.placement) << ", factors " << c.pitch << " "
                       << c.stretch << ", " << threads << " threads");
          EXPECT_TRUE(SameBits(Synthesise(f, way.road, way.placement, threads), one));
        }
      }
    }
  }
}

// Long enough for more blocks of rows (512 frames each) than a run holds at
// once (eight of envelope rows, four of source rows), so that blocks are
// analysed side by side while earlier ones are handed on: 4800 frames, nine
// whole blocks and a partial one.
constexpr int MANY_BLOCKS_FS = 8000;
// 24 s at 8000 Hz are 192000 samples; over 4800 frames that is one frame per 5 ms. Nine blocks of
// 512 cover 4608 frames and leave 192 for the partial block. A shorter signal would lose the
// overlap of blocks that these tests need.
constexpr double MANY_BLOCKS_SECONDS = 24.0;
// 16: more workers than blocks in flight, so that envelopes of many blocks
// run beside the excitation's pulse search and the last refinements.
const int MANY_BLOCKS_THREADS[] = {1, 2, 3, 8, 16};

// Copies the elements in storage order, so that a matrix can be compared with the plain vectors in
// which the sink gathers its rows.
std::vector<double> Flat(const Matrix& m) {
  return std::vector<double>(m.data(), m.data() + m.size());
}

// Checks four ways to the same result: the analysis kept in memory, the analysis handed to a sink,
// resynthesis in one call, and resynthesis handed on in stretches. Each runs on every count in
// MANY_BLOCKS_THREADS, 1 included, and is held against one-thread references made before the loop.
TEST(ThreadCount, RunsOfManyBlocksAreTheSameOnEveryCount) {
  const int fs = MANY_BLOCKS_FS;
  const std::vector<double> x = test_signals::MakeSpeechLike(fs, MANY_BLOCKS_SECONDS);
  const Features whole = Analyse(x, fs, 1);
  ASSERT_GT(whole.frame_count(), 9 * 512);
  // The envelope in one plain call over every frame, drawing from one
  // generator in frame order: the rows and the stream's end the blocks give.
  {
    Matrix plain(whole.frame_count(), whole.spectrogram.columns());
    std::vector<double*> rows = plain.RowPointers();
    // The generator starts from a default NoiseState. The rows and the end state can match only if
    // the analysis starts from that state too and draws in frame order.
    NoiseGenerator noise(trivox::NoiseState{}.words);
    EstimateSpectralEnvelope(x.data(), static_cast<int>(x.size()), fs, whole.time.data(),
                             whole.f0.data(), static_cast<int>(whole.frame_count()), rows.data(),
                             &noise, 1);
    EXPECT_TRUE(SameBits(plain, whole.spectrogram));
    EXPECT_EQ(noise.state(), whole.noise_state.words);
  }
  struct Way {
    Road road;
    PulsePlacement placement;
    double pitch, stretch;
  };
  const Way ways[] = {{Road::kExcitation, PulsePlacement::kCentred, 1.0, 1.0},
                      {Road::kExcitation, PulsePlacement::kClassic, 1.7, 0.8},
                      {Road::kAperiodicity, PulsePlacement::kClassic, 0.6, 1.25}};
  // staged[w] is the one-thread output of the separate steps for ways[w]: analyse, scale the
  // pitch, stretch the formants, synthesise. The index ties the two arrays together in the loop
  // below.
  std::vector<std::vector<double>> staged;
  for (const Way& way : ways) {
    Features f = whole;
    ASSERT_TRUE(trivox::ScalePitch(f, way.pitch).ok());
    ASSERT_TRUE(trivox::StretchFormants(f, way.stretch).ok());
    staged.push_back(Synthesise(f, way.road, way.placement, 1));
    ASSERT_FALSE(staged.back().empty());
  }
  for (int threads : MANY_BLOCKS_THREADS) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    AnalysisSettings settings;
    settings.threads = threads;
    const Features kept = Analyse(x, fs, threads);
    EXPECT_TRUE(SameBits(kept.spectrogram, whole.spectrogram));
    EXPECT_TRUE(SameBits(kept.excitation, whole.excitation));
    EXPECT_TRUE(SameBits(kept.aperiodicity, whole.aperiodicity));
    EXPECT_TRUE(SameBits(kept.excitation_half, whole.excitation_half));
    EXPECT_EQ(kept.noise_state, whole.noise_state);

    // Handed on block by block, in frame order, one block at a time.
    test_support::SunkRows got;
    // Counts the callers now inside the sink. It is atomic because calls may come from different
    // threads.
    std::atomic<int> inside{0};
    bool overlapped = false;
    const trivox::Result<Features> sunk = trivox::AnalyzeToSink(
        x, fs, settings, trivox::Source::kBoth, [&](const trivox::FrameRows& rows) {
          // inside++ yields the count before this call, so anything but 0 means another call has
          // not returned yet. Once overlapped is set it stays set and the short circuit stops the
          // counting, so inside has a meaning only up to the first overlap.
          overlapped = overlapped || inside++ != 0;
          got.Add(rows, whole.spectrogram.columns(), whole.excitation.columns());
          --inside;
          return trivox::Status();
        });
    ASSERT_TRUE(sunk.ok()) << sunk.error().message;
    EXPECT_FALSE(overlapped);
    EXPECT_EQ(got.next_frame, whole.frame_count());
    // These comparisons go by value, so 0.0 and -0.0 would pass as equal; the strict comparison by
    // bits is the one on the kept features above.
    EXPECT_TRUE(got.spectrogram == Flat(whole.spectrogram));
    EXPECT_TRUE(got.excitation == Flat(whole.excitation));
    EXPECT_TRUE(got.aperiodicity == Flat(whole.aperiodicity));
    EXPECT_TRUE(got.halves == whole.excitation_half);
    EXPECT_EQ(sunk.value().noise_state, whole.noise_state);

    for (size_t w = 0; w < std::size(ways); ++w) {
      SynthesisSettings synthesis;
      synthesis.pulse_placement = ways[w].placement;
      synthesis.threads = threads;
      // Takes the signal straight to the output in one call and must reach the same bits as the
      // separate steps behind staged[w].
      const trivox::Result<std::vector<double>> y = trivox::Resynthesize(
          x, fs, settings, ways[w].road, ways[w].pitch, ways[w].stretch, synthesis);
      ASSERT_TRUE(y.ok()) << y.error().message;
      EXPECT_TRUE(SameBits(y.value(), staged[w])) << trivox::RoadName(ways[w].road) << " " << w;

      // The output handed on as it becomes final, while later blocks are
      // still synthesised: in order, one stretch at a time, the same samples.
      std::vector<double> handed;
      int stretches = 0;
      std::atomic<int> inside{0};
      bool overlapped = false;
      const trivox::Result<std::vector<double>> streamed = trivox::detail::ResynthesizeStream(
          x, fs, settings, ways[w].road,
          trivox::detail::ResynthesisFactors{ways[w].pitch, ways[w].stretch, false}, synthesis, {},
          [&](std::span<const double> samples) {
            overlapped = overlapped || inside++ != 0;
            handed.insert(handed.end(), samples.begin(), samples.end());
            ++stretches;
            --inside;
            return trivox::Status();
          });
      ASSERT_TRUE(streamed.ok()) << streamed.error().message;
      EXPECT_FALSE(overlapped);
      // At least ten stretches must arrive. A run that held the output back and handed it on in
      // one piece at the end would pass the comparison of samples but fail here.
      EXPECT_GT(stretches, 9) << w;
      EXPECT_TRUE(SameBits(handed, staged[w])) << trivox::RoadName(ways[w].road) << " " << w;
      // The stream's return value holds the whole output as well, besides what the callback
      // received.
      EXPECT_TRUE(SameBits(streamed.value(), staged[w])) << w;
    }
  }
}

// A sink that fails ends the run with its own error code and message, and is not called again.
// This must hold on every thread count, even where later blocks are already under way.
TEST(ThreadCount, AFailingSinkStopsTheRunAtItsBlockOnEveryCount) {
  const int fs = MANY_BLOCKS_FS;
  const std::vector<double> x = test_signals::MakeSpeechLike(fs, MANY_BLOCKS_SECONDS);
  constexpr int FAILING_BLOCK = 2;  // blocks after it may already be analysed
  for (int threads : MANY_BLOCKS_THREADS) {
    AnalysisSettings settings;
    settings.threads = threads;
    int calls = 0;
    const trivox::Result<Features> stopped = trivox::AnalyzeToSink(
        x, fs, settings, trivox::Source::kExcitation, [&](const trivox::FrameRows&) {
          // The calls numbered 0 and 1 succeed and number 2 fails, which leaves calls at 3. A
          // fourth call after the failure would make it 4 and fail the check on FAILING_BLOCK + 1.
          if (calls++ < FAILING_BLOCK) return trivox::Status();
          return trivox::Status(trivox::Error{trivox::ErrorCode::kIoError, "disk full"});
        });
    ASSERT_FALSE(stopped.ok()) << threads;
    EXPECT_EQ(stopped.error().code, trivox::ErrorCode::kIoError) << threads;
    EXPECT_EQ(stopped.error().message, "disk full") << threads;
    EXPECT_EQ(calls, FAILING_BLOCK + 1) << threads;

    // A writer of the output that fails stops the resynthesis with its error.
    SynthesisSettings synthesis;
    synthesis.threads = threads;
    // The second callback counts in the same variable, so it must start from zero again.
    calls = 0;
    const trivox::Result<std::vector<double>> unwritten = trivox::detail::ResynthesizeStream(
        x, fs, settings, Road::kExcitation, trivox::detail::ResynthesisFactors{}, synthesis, {},
        [&](std::span<const double>) {
          if (calls++ < FAILING_BLOCK) return trivox::Status();
          return trivox::Status(trivox::Error{trivox::ErrorCode::kIoError, "disk full"});
        });
    ASSERT_FALSE(unwritten.ok()) << threads;
    EXPECT_EQ(unwritten.error().message, "disk full") << threads;
    EXPECT_EQ(calls, FAILING_BLOCK + 1) << threads;
  }
}

}  // namespace
