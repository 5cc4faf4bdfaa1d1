#include "trivox/trivox.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "analysis/f0_estimation.h"
#include "analysis/f0_refinement.h"
#include "analysis/spectral_envelope.h"
#include "common/gaussian_noise.h"
#include "common/memory_pages.h"
#include "common/parallel.h"
#include "common/shared_helpers.h"
#include "synthesis/parameter_modification.h"
#include "trivox/detail/excitation_half.h"
#include "trivox/detail/positional.h"
#include "trivox/detail/roads.h"
#include "trivox/detail/stage_clock.h"

#ifndef TRIVOX_VERSION
#define TRIVOX_VERSION "0.0.0"
#endif

namespace trivox {
namespace {

static_assert(kHighestF0Hz == HIGHEST_REFINED_F0, "the face's highest F0 is the refinement's");

constexpr int64_t MAX_STAGE_LENGTH = std::numeric_limits<int32_t>::max();  // stages index with int
// Largest sample magnitude analysed (full scale is 1): 120 dB above full
// scale. Far larger finite values overflow the analysis's powers to infinity.
constexpr double MAX_SAMPLE_MAGNITUDE = 1e6;
constexpr int64_t SAMPLE_CHECK_BLOCK = 4096;  // samples tested at a time
constexpr double MIN_F0_FLOOR_HZ = 40.0;
// The refinement starts every voiced frame at 800 Hz at most, so a higher
// ceiling could not be reported.
constexpr double MAX_F0_CEILING_HZ = REFINE_F0_MAX;
constexpr double MIN_BANDS_PER_OCTAVE = 1.0;
constexpr double MAX_BANDS_PER_OCTAVE = 12.0;
constexpr int MIN_DECIMATION = 1;
constexpr int MAX_DECIMATION = 12;
constexpr double MIN_ESTIMATOR_RATE_HZ = 4000.0;  // working rate auto decimation keeps
// The F0 estimator transforms the decimated signal plus its longest band window
// in one power-of-two FFT of at most 2^30 points; its length must stay below.
constexpr double MAX_ESTIMATOR_SPAN = 1073741824.0 - 4096.0;
constexpr int ESTIMATOR_WINDOW_HALF_SPANS = 4;  // longest band window, in half periods
constexpr double HALF_PERIODS_PER_PERIOD = 0.5;

Error Fail(ErrorCode code, const char* format, ...) __attribute__((format(printf, 2, 3)));
Error Fail(ErrorCode code, const char* format, ...) {
  char text[320];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  return Error{code, text};
}

Error OutOfMemory(const char* what) {
  return Fail(ErrorCode::kOutOfMemory, "not enough memory for the %s", what);
}

bool SampleRateIsSupported(int fs) { return fs >= kMinSampleRate && fs <= kMaxSampleRate; }

Status CheckSampleRate(int fs) {
  if (SampleRateIsSupported(fs)) return Status();
  return Fail(ErrorCode::kInvalidArgument, "sampling rate %d Hz is outside %d .. %d Hz", fs,
              kMinSampleRate, kMaxSampleRate);
}

int ResolvedDecimation(const AnalysisSettings& settings, int fs) {
  return settings.f0_decimation == AnalysisSettings::kAutoDecimation ? AutoDecimationRatio(fs)
                                                                     : settings.f0_decimation;
}

// Times a stage and reports it to the observer, when there is one.
class StageTimer {
 public:
  explicit StageTimer(const StageObserver& observer) : observer_(observer) {}
  void Start() { start_ = detail::MillisecondClock(); }
  void Finish(const char* label) const {
    const int64_t end = detail::MillisecondClock();
    if (observer_) observer_(label, end - start_);
  }

 private:
  const StageObserver& observer_;
  int64_t start_ = 0;
};

bool AnalysesSource(Source requested, Source source) {
  return requested == Source::kBoth || requested == source;
}

// Frames analysed and handed on at a time: about 2.5 s, a few MB of rows at
// any rate.
constexpr int STREAM_BLOCK_FRAMES = 512;
// Blocks of rows a run that hands them on holds at once on several threads
// (one of each on one thread): while one block is handed on, the next ones
// are analysed.
constexpr int ENVELOPE_BLOCKS_IN_FLIGHT = 8;
constexpr int SOURCE_BLOCKS_IN_FLIGHT = 4;
// Sets of envelope rows of a run whose source peaks in its whole-input part
// (the band splits): they start only once that part is done.
constexpr int ENVELOPE_BLOCKS_AFTER_A_PEAK = 2;

// The rows of one block as a run makes them. Envelope rows are writable: a
// resynthesis stretches them in place before the synthesis reads them.
struct BlockRows {
  int index;  // blocks count from 0 in frame order
  int first_frame;
  int count;
  double** spectrogram;
  std::array<double**, 2> source;  // per road of the table; null when not analysed
  int32_t* halves;                 // with the excitation rows, else null
};

// Wall-clock time summed over the blocks of a run, reported once per stage.
// Blocks run side by side on several threads, so the sums can exceed the
// run's wall-clock time.
class StageTotals {
 public:
  explicit StageTotals(const StageObserver& observer) : observer_(observer) {}
  void Add(int stage, std::chrono::steady_clock::duration elapsed) {
    totals_[stage].fetch_add(elapsed.count(), std::memory_order_relaxed);
  }
  void Report(int stage, const char* label) const {
    if (observer_)
      observer_(label, std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::duration(totals_[stage].load()))
                           .count());
  }

 private:
  const StageObserver& observer_;
  std::array<std::atomic<std::chrono::steady_clock::rep>, 5> totals_{};
};

constexpr int ENVELOPE_STAGE = 0;
constexpr int FIRST_SOURCE_STAGE = 1;  // one per road of the table
constexpr int SYNTHESIS_STAGE = 3;
constexpr int REFINEMENT_STAGE = 4;

// What a run does with its rows: keep them in the features (Analyze) or hand
// each block on from buffers of its own.
struct RunPlan {
  Source sources = Source::kBoth;
  bool contour_only = false;  // stop after the F0 stages
  bool keep_rows = true;
  // Called once the F0 contour and the sources' whole-input parts are done,
  // before the first block is handed on (blocks may already be analysed): a
  // resynthesis starts its synthesis here, after the analysis's own peak has
  // passed.
  std::function<Status(const Features&)> before_rows;
  // Called with each block once before_rows has returned, one at a time in
  // frame order, each call after the one before: with the block's frames
  // only (null row pointers), as its rows may not be made yet.
  std::function<Status(const BlockRows&)> start_block;
  // Called with each block once its rows are made and start_block has had
  // it, before take_block of that block: on any of the run's threads, for
  // several blocks at once, in any order.
  std::function<Status(const BlockRows&)> prepare_block;
  // Called with each block, one at a time in frame order, on any of the
  // run's threads.
  std::function<Status(const BlockRows&)> take_block;
  // Called after take_block with each block, in frame order, each call after
  // the one before; it may run while take_block has the next blocks.
  std::function<Status(const BlockRows&)> after_take;
};

// Runs the analysis of `plan`, timing stages for on_stage; fills *features
// (the matrices only when plan.keep_rows). The input has passed CheckAnalysisInput.
Status RunAnalysis(std::span<const double> samples, int fs, const AnalysisSettings& settings,
                   const RunPlan& plan, const StageObserver& on_stage, StageTotals* totals,
                   Features* out) {
  const int x_length = static_cast<int>(samples.size());
  const int64_t frame_count = FrameGrid::FrameCount(x_length, fs);
  const int ratio = ResolvedDecimation(settings, fs);

  Features& features = *out;
  features.sample_rate = fs;
  features.frame_period_ms = FrameGrid::kPeriodMs;
  features.fft_size = FftSizeForSpectrum(fs);
  features.settings = settings;
  features.f0_decimation_used = ratio;
  const int frames = static_cast<int>(frame_count);
  const int fft_size = features.fft_size;
  const int bins = fft_size / 2 + 1;
  // A run that keeps its rows has every buffer before the first stage, so a
  // run that cannot fit stops before any work.
  features.time.resize(frames);
  features.f0.resize(frames);
  if (plan.keep_rows && !plan.contour_only) {
    features.spectrogram = Matrix(frames, bins);
    for (const detail::RoadRow& road : detail::RoadTable())
      if (AnalysesSource(plan.sources, road.source))
        features.*road.rows = Matrix(frames, road.row_width(fft_size));
    if (features.has_excitation()) features.excitation_half.resize(frames);
  }
  // The refinement writes the final contour, a block at a time (below).
  std::vector<double> coarse(frames);

  StageTimer timer(on_stage);
  timer.Start();
  EstimateF0(samples.data(), x_length, fs, ratio, features.time.data(), coarse.data(),
             FrameGrid::kPeriodMs, settings.f0_floor_hz, settings.f0_ceiling_hz,
             settings.bands_per_octave, settings.threads);
  timer.Finish("TUNO");
  if (plan.contour_only) {
    timer.Start();
    RefineF0(samples.data(), x_length, fs, features.time.data(), coarse.data(), frames,
             features.f0.data(), settings.threads);
    timer.Finish("Brelko");
    return Status();
  }

  const detail::SourceStageInput input{samples.data(),     x_length, fs,       features.time.data(),
                                       features.f0.data(), frames,   fft_size, settings.threads};
  const std::span<const detail::RoadRow> roads = detail::RoadTable();
  std::array<bool, 2> analysed{};
  for (size_t r = 0; r < roads.size(); ++r)
    analysed[r] = AnalysesSource(plan.sources, roads[r].source);

  const int block_frames = std::min(frames, STREAM_BLOCK_FRAMES);
  const int block_count = (frames + block_frames - 1) / block_frames;
  // Each block's envelope draws from a generator of its own, started where
  // the frames before it leave the stream, so blocks can run in any order.
  std::vector<NoiseGenerator::State> block_noise(static_cast<size_t>(block_count) + 1);
  block_noise[0] = NoiseState{}.words;
  const auto find_next_noise = [&](int b) {  // needs block b's refined contour
    const int first = b * block_frames;
    NoiseGenerator stream(block_noise[static_cast<size_t>(b)]);
    stream.Skip(
        EnvelopeNoiseDraws(fs, features.f0.data() + first, std::min(block_frames, frames - first)));
    block_noise[static_cast<size_t>(b) + 1] = stream.state();
  };

  // A run that keeps its rows writes straight into the features. One that
  // hands them on cycles through a few sets of block buffers, a block filling
  // a set only once the block that held it has been handed on. Envelope rows
  // have more sets than source rows: while the sources' whole-input parts
  // run, the envelopes alone can go ahead.
  // The sets are made while every worker runs: in pages of their own (see
  // PageArray), zero when made as before, without a pass that zeroes them.
  struct EnvelopeBuffers {
    PageArray rows;
    std::vector<double*> pointers;
  };
  struct SourceBuffers {
    std::array<PageArray, 2> rows;
    std::array<std::vector<double*>, 2> pointers;
    std::vector<int32_t> halves;
  };
  const auto row_pointers = [block_frames](PageArray& rows, int64_t width) {
    std::vector<double*> pointers(static_cast<size_t>(block_frames));
    for (int r = 0; r < block_frames; ++r)
      pointers[static_cast<size_t>(r)] = rows.data() + r * width;
    return pointers;
  };
  const int workers = ResolveThreadCount(settings.threads);
  const auto sets_of = [&](int in_flight) {
    return plan.keep_rows ? 0 : std::min(block_count, workers == 1 ? 1 : in_flight);
  };
  // Where a source's whole-input part is the run's peak (the band splits),
  // anything held beside it adds to that peak: a run that hands its rows on
  // starts its envelopes only after it, with fewer sets.
  bool preparation_peaks = false;
  for (size_t r = 0; r < roads.size(); ++r)
    preparation_peaks = preparation_peaks || (analysed[r] && roads[r].preparation_peaks);
  const int envelope_sets =
      sets_of(preparation_peaks ? ENVELOPE_BLOCKS_AFTER_A_PEAK : ENVELOPE_BLOCKS_IN_FLIGHT);
  const int source_sets = sets_of(SOURCE_BLOCKS_IN_FLIGHT);
  std::vector<EnvelopeBuffers> envelope_buffers(static_cast<size_t>(envelope_sets));
  std::vector<SourceBuffers> source_buffers(static_cast<size_t>(source_sets));
  std::vector<double*> kept_spectrogram;
  std::array<std::vector<double*>, 2> kept_source;
  if (plan.keep_rows) {
    kept_spectrogram = features.spectrogram.RowPointers();
    for (size_t r = 0; r < roads.size(); ++r)
      if (analysed[r]) kept_source[r] = (features.*roads[r].rows).RowPointers();
  }
  // The rows of block b: in the features, or in its buffer sets.
  const auto rows_of = [&](int b) {
    const int first = b * block_frames;
    BlockRows block{
        b, first, std::min(block_frames, frames - first), nullptr, {nullptr, nullptr}, nullptr};
    if (plan.keep_rows) {
      block.spectrogram = kept_spectrogram.data() + first;
      for (size_t r = 0; r < roads.size(); ++r) {
        if (!analysed[r]) continue;
        block.source[r] = kept_source[r].data() + first;
        if (roads[r].has_halves) block.halves = features.excitation_half.data() + first;
      }
      return block;
    }
    block.spectrogram = envelope_buffers[static_cast<size_t>(b % envelope_sets)].pointers.data();
    SourceBuffers& sources = source_buffers[static_cast<size_t>(b % source_sets)];
    for (size_t r = 0; r < roads.size(); ++r) {
      if (!analysed[r]) continue;
      block.source[r] = sources.pointers[r].data();
      if (roads[r].has_halves) block.halves = sources.halves.data();
    }
    return block;
  };
  // Sets are made on first use, so that they are not all held before any work.
  const auto make_envelope_buffers = [&](int b) {
    if (plan.keep_rows) return;
    EnvelopeBuffers& set = envelope_buffers[static_cast<size_t>(b % envelope_sets)];
    if (!set.rows.empty()) return;
    set.rows = PageArray(static_cast<size_t>(block_frames) * static_cast<size_t>(bins));
    set.pointers = row_pointers(set.rows, bins);
  };
  const auto make_source_buffers = [&](int b) {
    if (plan.keep_rows) return;
    SourceBuffers& set = source_buffers[static_cast<size_t>(b % source_sets)];
    for (size_t r = 0; r < roads.size(); ++r) {
      if (!analysed[r] || !set.rows[r].empty()) continue;
      const int64_t width = roads[r].row_width(fft_size);
      set.rows[r] = PageArray(static_cast<size_t>(block_frames) * static_cast<size_t>(width));
      set.pointers[r] = row_pointers(set.rows[r], width);
      if (roads[r].has_halves) set.halves.resize(static_cast<size_t>(block_frames));
    }
  };

  // The first failure stops the run: tasks not yet begun do nothing.
  std::atomic<bool> failed{false};
  Status failure;
  std::mutex failure_mutex;
  const auto fail = [&](const Status& status) {
    const std::lock_guard<std::mutex> lock(failure_mutex);
    if (!failed.load()) failure = status;
    failed.store(true);
  };
  const auto timed = [totals](int stage, auto&& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    totals->Add(stage, std::chrono::steady_clock::now() - start);
  };

  // Per block the refined contour and the start of the next block's noise;
  // then the sources' whole-input parts (on the whole contour) and the run's
  // own start; then per block the envelope, the source rows and the hand-on,
  // each block's hand-on after the previous one's. Added in this order, one
  // thread runs them in it, one block at a time.
  TaskGraph graph;
  std::vector<int> refinements(static_cast<size_t>(block_count));
  for (int b = 0; b < block_count; ++b)
    refinements[static_cast<size_t>(b)] = graph.Add([&, b] {
      if (failed.load()) return;
      timed(REFINEMENT_STAGE, [&] {
        const int first = b * block_frames;
        RefineF0(samples.data(), x_length, fs, features.time.data() + first, coarse.data() + first,
                 std::min(block_frames, frames - first), features.f0.data() + first,
                 settings.threads);
      });
    });
  // noise_found[b] finds where block b starts (block_count: where the last ends).
  std::vector<int> noise_found(static_cast<size_t>(block_count) + 1, -1);
  for (int b = 1; b <= block_count; ++b) {
    const int task = graph.Add([&, b] { find_next_noise(b - 1); });
    graph.Order(refinements[static_cast<size_t>(b - 1)], task);
    if (b > 1) graph.Order(noise_found[static_cast<size_t>(b - 1)], task);
    noise_found[static_cast<size_t>(b)] = task;
  }
  const auto after_refinement = [&](int task) {
    for (int r : refinements) graph.Order(r, task);
  };
  std::array<std::unique_ptr<detail::SourcePreparation>, 2> prepared;
  std::vector<int> preparations;
  std::vector<size_t> prepared_roads;
  for (size_t r = 0; r < roads.size(); ++r) {
    if (!analysed[r]) continue;
    prepared_roads.push_back(r);
    // Every block's source rows wait for it: it goes before the envelopes.
    preparations.push_back(graph.Add(
        [&, r] {
          if (failed.load()) return;
          timed(FIRST_SOURCE_STAGE + static_cast<int>(r), [&] {
            // The F0 stages' freed scratch would otherwise stay resident
            // through the peak, in every worker's arena.
            if (roads[r].preparation_peaks) ReleaseFreedHeapPages();
            Result<std::unique_ptr<detail::SourcePreparation>> made = roads[r].prepare(input);
            if (made.ok())
              prepared[r] = std::move(made.value());
            else
              fail(made.error());
          });
        },
        TaskPriority::kHigh));
    after_refinement(preparations.back());
  }
  int started = -1;
  if (plan.before_rows) {
    started = graph.Add(
        [&] {
          if (failed.load()) return;
          if (Status ready = plan.before_rows(features); !ready.ok()) fail(ready);
        },
        TaskPriority::kHigh);
    after_refinement(started);
    for (size_t p = 0; p < preparations.size(); ++p)
      if (roads[prepared_roads[p]].preparation_peaks) graph.Order(preparations[p], started);
  }
  std::vector<int> done(static_cast<size_t>(block_count));  // after it, the block's rows are free
  int after_taken = -1;                                     // the last block's after_take
  int block_started = -1;                                   // the last block's start_block
  // After it no task reads the block's buffer sets any more.
  std::vector<int> finished(static_cast<size_t>(block_count));
  for (int b = 0; b < block_count; ++b) {
    const int envelope = graph.Add([&, b] {
      if (failed.load()) return;
      timed(ENVELOPE_STAGE, [&] {
        make_envelope_buffers(b);
        const BlockRows block = rows_of(b);
        NoiseGenerator noise(block_noise[static_cast<size_t>(b)]);
        EstimateSpectralEnvelope(samples.data(), x_length, fs,
                                 features.time.data() + block.first_frame,
                                 features.f0.data() + block.first_frame, block.count,
                                 block.spectrogram, &noise, settings.threads);
        // noise now stands where block b + 1 starts; block_noise[b + 1] may
        // still be in the making on another worker, so it is not read here.
      });
    });
    if (envelope_sets > 0 && b >= envelope_sets)
      graph.Order(done[static_cast<size_t>(b - envelope_sets)], envelope);
    graph.Order(refinements[static_cast<size_t>(b)], envelope);
    // (Later blocks wait for these blocks' rows, which wait for every preparation.)
    if (preparation_peaks && b < envelope_sets)
      for (size_t p = 0; p < preparations.size(); ++p)
        if (roads[prepared_roads[p]].preparation_peaks) graph.Order(preparations[p], envelope);
    if (b > 0) graph.Order(noise_found[static_cast<size_t>(b)], envelope);
    // A brief preparation (the excitation's pulses) does not hold the
    // envelopes back: they fill the workers the last refinements leave idle,
    // and the preparation, of high priority, takes each worker that comes free.
    const int source = graph.Add([&, b] {
      if (failed.load()) return;
      make_source_buffers(b);
      const BlockRows block = rows_of(b);
      for (size_t r = 0; r < roads.size(); ++r) {
        if (!analysed[r]) continue;
        timed(FIRST_SOURCE_STAGE + static_cast<int>(r), [&] {
          roads[r].fill_rows(input, *prepared[r], block.first_frame, block.count, block.spectrogram,
                             block.source[r], roads[r].has_halves ? block.halves : nullptr);
        });
      }
    });
    graph.Order(envelope, source);
    if (source_sets > 0 && b >= source_sets)
      graph.Order(done[static_cast<size_t>(b - source_sets)], source);
    for (int p : preparations) graph.Order(p, source);
    done[static_cast<size_t>(b)] = source;
    finished[static_cast<size_t>(b)] = source;
    if (!plan.take_block) continue;
    int prepared_block = -1;
    if (plan.start_block) {
      const int start = graph.Add(
          [&, b] {
            if (failed.load()) return;
            // Only the frames: the block's buffer sets may still be in the making.
            const int first = b * block_frames;
            const BlockRows frames_only{
                b,      first, std::min(block_frames, frames - first), nullptr, {nullptr, nullptr},
                nullptr};
            if (Status status = plan.start_block(frames_only); !status.ok()) fail(status);
          },
          TaskPriority::kHigh);
      if (started >= 0) graph.Order(started, start);
      if (block_started >= 0) graph.Order(block_started, start);
      block_started = start;
    }
    if (plan.prepare_block) {
      prepared_block = graph.Add(
          [&, b] {
            if (failed.load()) return;
            if (Status status = plan.prepare_block(rows_of(b)); !status.ok()) fail(status);
          },
          TaskPriority::kHigh);
      graph.Order(source, prepared_block);
      if (started >= 0) graph.Order(started, prepared_block);
      if (block_started >= 0) graph.Order(block_started, prepared_block);
    }
    const int taken = graph.Add(
        [&, b] {
          if (failed.load()) return;
          if (Status status = plan.take_block(rows_of(b)); !status.ok()) fail(status);
        },
        TaskPriority::kHigh);
    graph.Order(source, taken);
    if (prepared_block >= 0) graph.Order(prepared_block, taken);
    if (b > 0) graph.Order(done[static_cast<size_t>(b - 1)], taken);
    if (started >= 0) graph.Order(started, taken);
    done[static_cast<size_t>(b)] = taken;
    finished[static_cast<size_t>(b)] = taken;
    if (!plan.after_take) continue;
    const int after = graph.Add(
        [&, b] {
          if (failed.load()) return;
          if (Status status = plan.after_take(rows_of(b)); !status.ok()) fail(status);
        },
        TaskPriority::kHigh);
    graph.Order(taken, after);
    if (b > 0) graph.Order(after_taken, after);
    after_taken = after;
    finished[static_cast<size_t>(b)] = after;
  }
  // Each buffer set is freed once the last block it holds is done, beside
  // the blocks still running rather than after the run.
  const auto release_after_last_use = [&](int sets, auto release) {
    for (int set = 0; set < sets; ++set) {
      const int last_block = set + (block_count - 1 - set) / sets * sets;
      graph.Order(finished[static_cast<size_t>(last_block)],
                  graph.Add([release, set] { release(static_cast<size_t>(set)); }));
    }
  };
  release_after_last_use(envelope_sets, [&](size_t set) { envelope_buffers[set] = {}; });
  release_after_last_use(source_sets, [&](size_t set) { source_buffers[set] = {}; });
  graph.Run(settings.threads);
  if (failed.load()) return failure;
  features.noise_state.words = block_noise[static_cast<size_t>(block_count)];
  return Status();
}

// Reports the summed stages of a run in pipeline order.
void ReportStageTotals(const StageTotals& totals, Source sources, bool synthesised) {
  totals.Report(REFINEMENT_STAGE, "Brelko");
  totals.Report(ENVELOPE_STAGE, "Vantel");
  const std::span<const detail::RoadRow> roads = detail::RoadTable();
  for (size_t r = 0; r < roads.size(); ++r)
    if (AnalysesSource(sources, roads[r].source))
      totals.Report(FIRST_SOURCE_STAGE + static_cast<int>(r), roads[r].stage_label);
  if (synthesised) totals.Report(SYNTHESIS_STAGE, "VOKRA");
}

// Runs `plan` and reports its summed stages; the features without the rows
// the plan hands on.
Result<Features> RunPlanned(std::span<const double> samples, int fs,
                            const AnalysisSettings& settings, const RunPlan& plan,
                            const StageObserver& on_stage) {
  Features features;
  StageTotals totals(on_stage);
  if (Status run = RunAnalysis(samples, fs, settings, plan, on_stage, &totals, &features);
      !run.ok())
    return run.error();
  if (!plan.contour_only) ReportStageTotals(totals, plan.sources, false);
  return features;
}

Result<Features> AnalyzeChecked(std::span<const double> samples, int fs,
                                const AnalysisSettings& settings, Source sources,
                                const StageObserver& on_stage) {
  RunPlan plan;
  plan.sources = sources;
  return RunPlanned(samples, fs, settings, plan, on_stage);
}

Status CheckAnalysisInput(std::span<const double> samples, int fs, const AnalysisSettings& settings,
                          Source sources) {
  if (Status rate = CheckSampleRate(fs); !rate.ok()) return rate;
  if (sources != Source::kExcitation && sources != Source::kAperiodicity &&
      sources != Source::kBoth)
    return Fail(ErrorCode::kInvalidArgument, "unknown source description %d",
                static_cast<int>(sources));
  if (Status checked = CheckAnalysisSettings(settings, fs); !checked.ok()) return checked;
  if (samples.empty()) return Fail(ErrorCode::kInvalidInput, "no samples to analyse");
  const int64_t length = static_cast<int64_t>(samples.size());
  const int64_t frames = FrameGrid::FrameCount(length, fs);
  if (length > MAX_STAGE_LENGTH || frames > MAX_STAGE_LENGTH ||
      FrameGrid::OutputLength(frames, fs) > MAX_STAGE_LENGTH)
    return Fail(ErrorCode::kTooLong, "input of %lld samples is too long (at most %lld)",
                static_cast<long long>(length), static_cast<long long>(MAX_STAGE_LENGTH));
  // Inputs almost always pass, and the check runs alone before the first
  // stage, so the blocks are tested on every worker: a block is tested
  // without a branch per sample (NaN fails the comparison too), and only the
  // first block that fails is searched for the first sample at fault. A
  // range stops at a failing block, and skips the blocks beyond one found.
  constexpr int64_t BLOCKS_PER_RANGE = 64;
  const int64_t block_count = (length + SAMPLE_CHECK_BLOCK - 1) / SAMPLE_CHECK_BLOCK;
  std::atomic<int64_t> first_outside{block_count};
  ParallelFor(block_count, settings.threads, BLOCKS_PER_RANGE, [&](int64_t begin, int64_t end, int) {
    for (int64_t block = begin; block < end; ++block) {
      if (block >= first_outside.load(std::memory_order_relaxed)) return;
      const int64_t start = block * SAMPLE_CHECK_BLOCK;
      const int64_t stop = std::min(length, start + SAMPLE_CHECK_BLOCK);
      bool outside = false;
      for (int64_t i = start; i < stop; ++i)
        outside |= !(std::fabs(samples[i]) <= MAX_SAMPLE_MAGNITUDE);
      if (!outside) continue;
      int64_t known = first_outside.load(std::memory_order_relaxed);
      while (block < known && !first_outside.compare_exchange_weak(known, block)) {
      }
      return;
    }
  });
  if (first_outside.load() < block_count) {
    const int64_t start = first_outside.load() * SAMPLE_CHECK_BLOCK;
    const int64_t end = std::min(length, start + SAMPLE_CHECK_BLOCK);
    for (int64_t i = start; i < end; ++i) {
      if (!std::isfinite(samples[i]))
        return Fail(ErrorCode::kInvalidInput, "sample %lld is not a finite number",
                    static_cast<long long>(i));
      if (std::fabs(samples[i]) > MAX_SAMPLE_MAGNITUDE)
        return Fail(ErrorCode::kInvalidInput, "sample %lld is %g, beyond +-%g (full scale is 1)",
                    static_cast<long long>(i), samples[i], MAX_SAMPLE_MAGNITUDE);
    }
  }
  for (const detail::RoadRow& road : detail::RoadTable())
    if (AnalysesSource(sources, road.source) && frames < road.min_frames)
      return Fail(ErrorCode::kInvalidInput,
                  "input too short for the %s source (%lld frames of 5 ms needed)%s", road.name,
                  static_cast<long long>(road.min_frames),
                  sources == Source::kBoth ? "; the other source alone takes it" : "");
  // With a small decimation ratio a long input would need an F0 transform
  // beyond what one plan holds.
  const int ratio = ResolvedDecimation(settings, fs);
  const double decimated_rate = static_cast<double>(fs) / ratio;
  const double window_room =
      ESTIMATOR_WINDOW_HALF_SPANS *
      std::floor(decimated_rate / settings.f0_floor_hz * HALF_PERIODS_PER_PERIOD + 1.0);
  if (static_cast<double>(length / ratio + 1) + window_room > MAX_ESTIMATOR_SPAN)
    return Fail(ErrorCode::kTooLong,
                "input of %lld samples is too long for F0 decimation ratio %d (choose a larger "
                "ratio)",
                static_cast<long long>(length), ratio);
  return Status();
}

// What a road needs beyond features that ValidateFeatures accepts: its own
// source rows, its fewest frames and an output length the stages can index.
Status CheckSynthesisShapes(const Features& f, const detail::RoadRow& road) {
  const int64_t frames = f.frame_count();
  if (frames < road.min_frames)
    return Fail(ErrorCode::kInvalidInput,
                "the %s road needs at least %lld frames, features hold %lld", road.name,
                static_cast<long long>(road.min_frames), static_cast<long long>(frames));
  if ((f.*road.rows).empty())
    return Fail(ErrorCode::kInvalidArgument,
                "the features hold no %s rows (analyse with the %s source)", road.name, road.name);
  if (FrameGrid::OutputLength(frames, f.sample_rate) > MAX_STAGE_LENGTH)
    return Fail(ErrorCode::kTooLong, "%lld frames are too many to synthesise",
                static_cast<long long>(frames));
  return Status();
}

Status CheckSynthesisSettings(const SynthesisSettings& settings) {
  if (settings.threads < 0)
    return Fail(ErrorCode::kInvalidArgument, "thread count %d is negative (0 uses every core)",
                settings.threads);
  if (settings.pulse_placement != PulsePlacement::kClassic &&
      settings.pulse_placement != PulsePlacement::kCentred)
    return Fail(ErrorCode::kInvalidArgument, "unknown pulse placement %d",
                static_cast<int>(settings.pulse_placement));
  return Status();
}

// Valid features can still hold values so large (an excitation near the
// double range, say) that the pulse responses overflow; such an output is
// refused rather than handed on with infinities in it.
Status CheckOutputFinite(const std::vector<double>& y, size_t begin, size_t end) {
  for (size_t i = begin; i < end; ++i)
    if (!std::isfinite(y[i]))
      return Fail(ErrorCode::kInvalidArgument,
                  "output sample %zu overflows: the spectrogram or source values are too large "
                  "to synthesise",
                  i);
  return Status();
}

Status CheckOutputFinite(const std::vector<double>& y) { return CheckOutputFinite(y, 0, y.size()); }

Status CheckPitchScale(int fs, double scale) {
  if (Status rate = CheckSampleRate(fs); !rate.ok()) return rate;
  const FactorRange range = PitchScaleRange(fs);
  if (!(scale >= range.min && scale <= range.max))
    return Fail(ErrorCode::kInvalidArgument,
                "F0 scale %g is outside %g .. %g at %d Hz (the highest F0, %g Hz, must not "
                "exceed half the sampling rate)",
                scale, range.min, range.max, fs, HIGHEST_REFINED_F0);
  return Status();
}

Status CheckStretchAt(int fs, double stretch) {
  if (Status rate = CheckSampleRate(fs); !rate.ok()) return rate;
  const FactorRange range = FormantStretchRange(fs);
  if (!(stretch >= range.min && stretch <= range.max))
    return Fail(ErrorCode::kInvalidArgument, "formant stretch %g is outside %g .. %g at %d Hz",
                stretch, range.min, range.max, fs);
  return Status();
}

Status CheckStretch(const Features& features, double stretch) {
  if (Status rate = CheckSampleRate(features.sample_rate); !rate.ok()) return rate;
  const int fft_size = FftSizeForSpectrum(features.sample_rate);
  if (features.fft_size != fft_size || features.spectrogram.columns() != fft_size / 2 + 1 ||
      features.spectrogram.rows() > MAX_STAGE_LENGTH)
    return Fail(ErrorCode::kInvalidInput, "spectrogram rows do not match %d Hz",
                features.sample_rate);
  return CheckStretchAt(features.sample_rate, stretch);
}

void StretchRows(Features& features, double stretch) {
  std::vector<double*> rows = features.spectrogram.RowPointers();
  StretchEnvelopeRows(stretch, features.sample_rate, static_cast<int>(rows.size()), rows.data());
}

}  // namespace

namespace detail {

int64_t MillisecondClock() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

Status StretchFormantsEveryRow(Features& features, double stretch) {
  if (Status checked = CheckStretch(features, stretch); !checked.ok()) return checked;
  try {
    StretchRows(features, stretch);
  } catch (const std::bad_alloc&) {
    return OutOfMemory("formant stretch");
  }
  return Status();
}

}  // namespace detail

const char* Version() { return TRIVOX_VERSION; }

Status CheckAnalysisSettings(const AnalysisSettings& settings, int fs) {
  if (Status rate = CheckSampleRate(fs); !rate.ok()) return rate;
  const double ceiling = settings.f0_ceiling_hz;
  const double floor = settings.f0_floor_hz;
  if (!(ceiling <= MAX_F0_CEILING_HZ && ceiling > MIN_F0_FLOOR_HZ))
    return Fail(ErrorCode::kInvalidArgument, "F0 ceiling %g Hz is outside %g .. %g Hz", ceiling,
                MIN_F0_FLOOR_HZ, MAX_F0_CEILING_HZ);
  if (!(floor >= MIN_F0_FLOOR_HZ && floor < ceiling))
    return Fail(ErrorCode::kInvalidArgument,
                "F0 floor %g Hz must be at least %g Hz and below the F0 ceiling (%g Hz)", floor,
                MIN_F0_FLOOR_HZ, ceiling);
  if (!(settings.bands_per_octave >= MIN_BANDS_PER_OCTAVE &&
        settings.bands_per_octave <= MAX_BANDS_PER_OCTAVE))
    return Fail(ErrorCode::kInvalidArgument, "F0 bands per octave %g is outside %g .. %g",
                settings.bands_per_octave, MIN_BANDS_PER_OCTAVE, MAX_BANDS_PER_OCTAVE);
  if (settings.f0_decimation != AnalysisSettings::kAutoDecimation &&
      !(settings.f0_decimation >= MIN_DECIMATION && settings.f0_decimation <= MAX_DECIMATION))
    return Fail(ErrorCode::kInvalidArgument, "F0 decimation ratio %d is outside %d .. %d (or auto)",
                settings.f0_decimation, MIN_DECIMATION, MAX_DECIMATION);
  if (settings.threads < 0)
    return Fail(ErrorCode::kInvalidArgument, "thread count %d is negative (0 uses every core)",
                settings.threads);
  return Status();
}

int AutoDecimationRatio(int fs) {
  int ratio = static_cast<int>(fs / MIN_ESTIMATOR_RATE_HZ);
  if (ratio > MAX_DECIMATION) ratio = MAX_DECIMATION;
  return ratio < MIN_DECIMATION ? MIN_DECIMATION : ratio;
}

Result<Features> Analyze(std::span<const double> samples, int fs, const AnalysisSettings& settings,
                         Source sources, const StageObserver& on_stage) {
  if (Status checked = CheckAnalysisInput(samples, fs, settings, sources); !checked.ok())
    return checked.error();
  try {
    return AnalyzeChecked(samples, fs, settings, sources, on_stage);
  } catch (const std::bad_alloc&) {
    return OutOfMemory("analysis");
  }
}

Result<Features> AnalyzeToSink(std::span<const double> samples, int fs,
                               const AnalysisSettings& settings, Source sources,
                               const FrameSink& sink, const StageObserver& on_stage) {
  if (Status checked = CheckAnalysisInput(samples, fs, settings, sources); !checked.ok())
    return checked.error();
  try {
    RunPlan plan;
    plan.sources = sources;
    plan.keep_rows = false;
    const std::span<const detail::RoadRow> roads = detail::RoadTable();
    plan.take_block = [&](const BlockRows& block) {
      // Block buffers are whole matrices, so their first row starts a
      // row-major block.
      FrameRows rows;
      rows.first_frame = block.first_frame;
      rows.frame_count = block.count;
      rows.spectrogram = block.spectrogram[0];
      for (size_t r = 0; r < roads.size(); ++r) {
        if (block.source[r] == nullptr) continue;
        if (roads[r].road == Road::kExcitation) rows.excitation = block.source[r][0];
        if (roads[r].road == Road::kAperiodicity) rows.aperiodicity = block.source[r][0];
      }
      rows.excitation_half = block.halves;
      return sink(rows);
    };
    return RunPlanned(samples, fs, settings, plan, on_stage);
  } catch (const std::bad_alloc&) {
    return OutOfMemory("analysis");
  }
}

Result<Features> AnalyzeF0(std::span<const double> samples, int fs,
                           const AnalysisSettings& settings, const StageObserver& on_stage) {
  // The excitation source takes a single frame: every input with a contour.
  if (Status checked = CheckAnalysisInput(samples, fs, settings, Source::kExcitation);
      !checked.ok())
    return checked.error();
  try {
    RunPlan plan;
    plan.contour_only = true;
    return RunPlanned(samples, fs, settings, plan, on_stage);
  } catch (const std::bad_alloc&) {
    return OutOfMemory("analysis");
  }
}

FactorRange PitchScaleRange(int fs) {
  if (!SampleRateIsSupported(fs)) return {1.0, 0.0};
  // The quotient can round up, so that scaling 960 Hz by it lands a hair above
  // fs / 2 (8000 / 960 * 960 > 8000); step down to the last scale that does not.
  const double nyquist = fs / 2.0;
  double largest = nyquist / HIGHEST_REFINED_F0;
  while (largest * HIGHEST_REFINED_F0 > nyquist) largest = std::nextafter(largest, 0.0);
  return {0.0, largest};
}

FactorRange FormantStretchRange(int fs) {
  if (!SampleRateIsSupported(fs)) return {1.0, 0.0};
  const int fft_size = FftSizeForSpectrum(fs);
  // The stretched Nyquist frequency is stretch * fs / 2; step to the last
  // stretch for which it is finite.
  double largest = std::numeric_limits<double>::max() / fs * 2.0;
  const double infinity = std::numeric_limits<double>::infinity();
  while (!std::isfinite(StretchedNyquist(largest, fft_size, fs)))
    largest = std::nextafter(largest, 0.0);
  while (std::isfinite(StretchedNyquist(std::nextafter(largest, infinity), fft_size, fs)))
    largest = std::nextafter(largest, infinity);
  return {MinimumFrequencyStretch(fft_size), largest};
}

Status ScalePitch(Features& features, double scale) {
  if (Status checked = CheckPitchScale(features.sample_rate, scale); !checked.ok()) return checked;
  if (features.f0.size() > static_cast<size_t>(MAX_STAGE_LENGTH))
    return Fail(ErrorCode::kTooLong, "%zu frames are too many", features.f0.size());
  if (scale == 1.0) return Status();
  // The excitation rows stay those of the analysis F0: keep the halves they
  // were cut with before the contour they could be derived from changes.
  if (features.has_excitation() && features.excitation_half.empty()) {
    try {
      features.excitation_half = detail::ExcitationHalvesFromF0(features);
    } catch (const std::bad_alloc&) {
      return OutOfMemory("pitch scaling");
    }
  }
  ScaleF0Contour(scale, static_cast<int>(features.f0.size()), features.f0.data());
  return Status();
}

Status StretchFormants(Features& features, double stretch) {
  if (Status checked = CheckStretch(features, stretch); !checked.ok()) return checked;
  if (stretch == 1.0) return Status();
  try {
    StretchRows(features, stretch);
  } catch (const std::bad_alloc&) {
    return OutOfMemory("formant stretch");
  }
  return Status();
}

Result<std::vector<double>> Synthesize(const Features& features, Road road,
                                       const SynthesisSettings& settings,
                                       const StageObserver& on_stage) {
  const detail::RoadRow* row = detail::FindRoadRow(road);
  if (row == nullptr)
    return Fail(ErrorCode::kInvalidArgument, "unknown road %d", static_cast<int>(road));
  if (Status checked = CheckSynthesisSettings(settings); !checked.ok()) return checked.error();
  if (Status shapes = CheckSynthesisShapes(features, *row); !shapes.ok()) return shapes.error();
  if (Status valid = ValidateFeatures(features); !valid.ok()) return valid.error();
  try {
    const int frames = static_cast<int>(features.frame_count());
    const int y_length =
        static_cast<int>(FrameGrid::OutputLength(features.frame_count(), features.sample_rate));
    std::vector<double> y(y_length);
    NoiseGenerator noise(features.noise_state.words);
    // Features built by hand may leave the halves out; their F0 is then taken
    // for the analysis F0 (ScalePitch fills the halves before it scales).
    std::vector<int32_t> derived;
    const bool centred = settings.pulse_placement == PulsePlacement::kCentred;
    if (row->has_halves && centred && features.excitation_half.empty())
      derived = detail::ExcitationHalvesFromF0(features);
    const int32_t* halves = !derived.empty() ? derived.data() : features.excitation_half.data();
    StageTimer timer(on_stage);
    timer.Start();
    const detail::SynthesisInput input{
        features.f0.data(), frames, features.fft_size, features.sample_rate, y_length,
        y.data(),           &noise, &settings};
    const std::vector<const double*> spectrogram = features.spectrogram.RowPointers();
    const std::vector<const double*> source = (features.*row->rows).RowPointers();
    row->start_synthesis(input)->AddFrames(0, frames, spectrogram.data(), source.data(), halves);
    timer.Finish("VOKRA");
    if (Status finite = CheckOutputFinite(y); !finite.ok()) return finite.error();
    return y;
  } catch (const std::bad_alloc&) {
    return OutOfMemory("synthesis");
  }
}

namespace detail {

Result<std::vector<double>> ResynthesizeStream(std::span<const double> samples, int fs,
                                               const AnalysisSettings& analysis, Road road,
                                               const ResynthesisFactors& factors,
                                               const SynthesisSettings& synthesis,
                                               const StageObserver& on_stage,
                                               const FinalSamples& on_final) {
  const RoadRow* row = FindRoadRow(road);
  if (row == nullptr)
    return Fail(ErrorCode::kInvalidArgument, "unknown road %d", static_cast<int>(road));
  if (Status checked = CheckSynthesisSettings(synthesis); !checked.ok()) return checked.error();
  if (Status checked = CheckAnalysisInput(samples, fs, analysis, row->source); !checked.ok())
    return checked.error();
  if (Status scale = CheckPitchScale(fs, factors.f0_scale); !scale.ok()) return scale.error();
  if (Status stretch = CheckStretchAt(fs, factors.formant_stretch); !stretch.ok())
    return stretch.error();
  const bool stretches = factors.formant_stretch != 1.0 || factors.stretch_every_row;
  try {
    const int64_t frames = FrameGrid::FrameCount(static_cast<int64_t>(samples.size()), fs);
    const int y_length = static_cast<int>(FrameGrid::OutputLength(frames, fs));
    std::vector<double> y;
    std::vector<double> f0;  // the synthesis contour
    NoiseGenerator noise;
    std::unique_ptr<RoadSynthesis> synthesis_run;
    StageTotals totals(on_stage);
    RunPlan plan;
    plan.sources = row->source;
    plan.keep_rows = false;
    plan.before_rows = [&](const Features& analysed) {
      f0 = analysed.f0;
      if (factors.f0_scale != 1.0)
        ScaleF0Contour(factors.f0_scale, static_cast<int>(f0.size()), f0.data());
      // The synthesis continues the noise stream where the whole envelope
      // leaves it, before the envelope has drawn.
      noise.Skip(EnvelopeNoiseDraws(fs, analysed.f0.data(), static_cast<int>(analysed.f0.size())));
      y.reserve(static_cast<size_t>(y_length));
      AdviseHugePages(y.data(), y.capacity() * sizeof(double));
      y.resize(static_cast<size_t>(y_length));
      const SynthesisInput input{
          f0.data(), static_cast<int>(f0.size()), analysed.fft_size, fs, y_length, y.data(), &noise,
          &synthesis};
      synthesis_run = row->start_synthesis(input);
      return Status();
    };
    const size_t road_index = static_cast<size_t>(row - RoadTable().data());
    // Per block what the synthesis builds from the block's rows alone, from
    // its preparation until its hand-on.
    std::vector<std::unique_ptr<PreparedFrames>> prepared(
        static_cast<size_t>((frames + STREAM_BLOCK_FRAMES - 1) / STREAM_BLOCK_FRAMES));
    plan.start_block = [&](const BlockRows& block) {
      const auto start = std::chrono::steady_clock::now();
      prepared[static_cast<size_t>(block.index)] =
          synthesis_run->StartFrames(block.first_frame, block.count);
      totals.Add(SYNTHESIS_STAGE, std::chrono::steady_clock::now() - start);
      return Status();
    };
    plan.prepare_block = [&](const BlockRows& block) {
      const auto start = std::chrono::steady_clock::now();
      if (stretches)
        StretchEnvelopeRows(factors.formant_stretch, fs, block.count, block.spectrogram);
      synthesis_run->PrepareFrames(block.spectrogram, block.source[road_index], block.halves,
                                   prepared[static_cast<size_t>(block.index)].get());
      totals.Add(SYNTHESIS_STAGE, std::chrono::steady_clock::now() - start);
      return Status();
    };
    plan.take_block = [&](const BlockRows& block) {
      const auto start = std::chrono::steady_clock::now();
      synthesis_run->AddPrepared(block.first_frame, block.count, block.spectrogram,
                                 block.source[road_index], block.halves,
                                 std::move(prepared[static_cast<size_t>(block.index)]));
      totals.Add(SYNTHESIS_STAGE, std::chrono::steady_clock::now() - start);
      return Status();
    };
    // Output samples handed to on_final so far. Every pulse of a later block
    // lies after the last frame of the blocks taken, and its response starts
    // at most fft_size / 2 samples before it: the samples up to a frame
    // before that, less a whole fft_size, are final.
    int64_t handed = 0;
    const int fft_size = FftSizeForSpectrum(fs);
    if (on_final)
      plan.after_take = [&](const BlockRows& block) -> Status {
        const int64_t end_frame = int64_t{block.first_frame} + block.count;
        int64_t final_end = y_length;
        if (end_frame < frames) {
          const double last_frame_time = (end_frame - 1) * FrameGrid::kPeriodMs / 1000.0;
          final_end = static_cast<int64_t>(std::floor(last_frame_time * fs)) - fft_size;
          final_end = std::clamp<int64_t>(final_end, handed, y_length);
        }
        if (final_end == handed) return Status();
        if (Status finite =
                CheckOutputFinite(y, static_cast<size_t>(handed), static_cast<size_t>(final_end));
            !finite.ok())
          return finite;
        const std::span<const double> stretch(y.data() + handed,
                                              static_cast<size_t>(final_end - handed));
        handed = final_end;
        return on_final(stretch);
      };
    Features features;
    if (Status run = RunAnalysis(samples, fs, analysis, plan, on_stage, &totals, &features);
        !run.ok())
      return run.error();
    ReportStageTotals(totals, row->source, true);
    // A run that handed its output on has checked every sample of it.
    if (!on_final)
      if (Status finite = CheckOutputFinite(y); !finite.ok()) return finite.error();
    return y;
  } catch (const std::bad_alloc&) {
    return OutOfMemory("resynthesis");
  }
}

}  // namespace detail

Result<std::vector<double>> Resynthesize(std::span<const double> samples, int fs,
                                         const AnalysisSettings& analysis, Road road,
                                         double f0_scale, double formant_stretch,
                                         const SynthesisSettings& synthesis,
                                         const StageObserver& on_stage) {
  return detail::ResynthesizeStream(samples, fs, analysis, road,
                                    detail::ResynthesisFactors{f0_scale, formant_stretch, false},
                                    synthesis, on_stage);
}

const char* RoadName(Road road) {
  const detail::RoadRow* row = detail::FindRoadRow(road);
  return row != nullptr ? row->name : "unknown";
}

Source SourceOfRoad(Road road) {
  const detail::RoadRow* row = detail::FindRoadRow(road);
  return row != nullptr ? row->source : Source::kBoth;
}

}  // namespace trivox
