// ValidateFeatures: the one check that features are whole and usable, shared by
// the feature file reader, the face and the Python module; in pieces
// (trivox/detail/feature_checks.h) also the feature file writer.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>

#include "common/shared_helpers.h"
#include "trivox/detail/feature_checks.h"
#include "trivox/trivox.h"

namespace trivox {
namespace {

// Frame times may come from numpy (np.arange(n) * 0.005), which differs from
// k * 5 / 1000 by a few ulps; 1 ns is far below a sample period at any rate.
constexpr double TIME_TOLERANCE_S = 1e-9;
constexpr int64_t MAX_FRAMES = std::numeric_limits<int32_t>::max();  // stages index with int
// CheckAnalysisRecord compares against this range but spells it out as text ("1..12") in its
// message, so a change to either bound has to be made there too.
constexpr int MIN_DECIMATION = 1;
constexpr int MAX_DECIMATION = 12;

// Callers return this directly from functions declared to return Status, relying on the implicit
// conversion from Error.
Error Invalid(const std::string& message) { return Error{ErrorCode::kInvalidArgument, message}; }

// Short enough for a message whatever the value (std::to_string prints 1e300
// as 301 digits).
std::string Number(double value) {
  // The longest text "%.9g" gives for a double, such as -1.23456789e-308, is 16 characters plus
  // the terminator, so 32 bytes never truncate.
  char text[32];
  std::snprintf(text, sizeof text, "%.9g", value);
  return text;
}

// Both indices count from zero. Callers pass first_frame plus the index within the block, so the
// row named is that of the whole analysis.
std::string Cell(int64_t row, int64_t column) {
  return "row " + std::to_string(row) + " bin " + std::to_string(column);
}

// Checks a matrix's shape; `what` is its field name.
Status CheckShape(const Matrix& m, const char* what, int64_t frames, int64_t columns,
                  const std::string& columns_reason) {
  if (m.rows() != frames)
    return Invalid(std::string(what) + ": " + std::to_string(m.rows()) + " rows; f0 has " +
                   std::to_string(frames) + " frames");
  if (m.columns() != columns)
    return Invalid(std::string(what) + ": " + std::to_string(m.columns()) + " columns; " +
                   columns_reason + " needs " + std::to_string(columns));
  return Status();
}

}  // namespace

namespace detail {

// Runs before anything sized from fft_size: once it passes, the row widths derived from fft_size
// follow from the sampling rate alone.
Status CheckRateAndFftSize(int sample_rate, int fft_size) {
  if (sample_rate < kMinSampleRate || sample_rate > kMaxSampleRate)
    return Invalid("sample_rate: " + std::to_string(sample_rate) + " Hz is outside " +
                   std::to_string(kMinSampleRate) + ".." + std::to_string(kMaxSampleRate) + " Hz");
  // The range check above comes first, so only supported rates reach this call.
  const int needed = FftSizeForSpectrum(sample_rate);
  if (fft_size != needed)
    return Invalid("fft_size: " + std::to_string(fft_size) + "; sample_rate " +
                   std::to_string(sample_rate) + " Hz needs " + std::to_string(needed));
  return Status();
}

// The count is signed, so a negative one is refused along with zero. Too many frames gets its own
// code, kTooLong, which lets a caller tell an oversized input from a malformed one.
Status CheckFrameCount(int64_t frames) {
  if (frames <= 0) return Invalid("f0: no frames");
  if (frames > MAX_FRAMES)
    return Error{ErrorCode::kTooLong,
                 "f0: " + std::to_string(frames) + " frames; at most 2^31 - 1 are supported"};
  return Status();
}

// Reads `frames` values through both pointers without a bounds check, so the caller must have
// compared the lengths first.
Status CheckTimesAndF0(const double* time, const double* f0, int64_t frames, int sample_rate) {
  // Dividing by 2.0 keeps the half of an odd rate: 11025 Hz gives 5512.5, where integer division
  // would give 5512.
  const double nyquist = sample_rate / 2.0;
  for (int64_t k = 0; k < frames; ++k) {
    const double t = time[k];
    // Same expression as FrameGrid::FrameTime, so a grid made there matches exactly.
    const double expected = static_cast<double>(k) * FrameGrid::kPeriodMs / 1000.0;
    // Has to precede the tolerance test: a NaN time makes that comparison false and would pass as
    // being on the grid.
    if (!std::isfinite(t)) return Invalid("time: frame " + std::to_string(k) + " is not finite");
    if (std::fabs(t - expected) > TIME_TOLERANCE_S)
      return Invalid("time: frame " + std::to_string(k) + " is at " + Number(t) +
                     " s; the 5 ms grid puts it at " + Number(expected) + " s");
    const double v = f0[k];
    // The same trap as for time: NaN is neither below zero nor above the limit, so the two range
    // tests would let it through. Zero passes all three, as unvoiced frames need.
    if (!std::isfinite(v)) return Invalid("f0: frame " + std::to_string(k) + " is not finite");
    if (v < 0.0) return Invalid("f0: frame " + std::to_string(k) + " is negative");
    // Up to fs / 2 itself: a pulse every other sample is still a pulse train,
    // and PitchScaleRange brings the highest analysed F0 exactly there.
    if (v > nyquist)
      return Invalid("f0: frame " + std::to_string(k) + " (" + Number(v) +
                     " Hz) is above half the sampling rate");
  }
  return Status();
}

// Takes either a whole analysis or one block of it. Data is indexed from the start of the block,
// and first_frame only shifts the frame numbers in messages. A null pointer means that kind of row
// is absent and is skipped; a non-null one must cover frame_count full rows.
Status CheckFrameRows(const FrameRows& rows, int fft_size) {
  // Bins from zero to half the sampling rate, both ends included: an fft_size of 1024 gives 513.
  const int64_t half_bins = fft_size / 2 + 1;
  const int64_t first = rows.first_frame;
  if (rows.spectrogram != nullptr) {
    for (int64_t k = 0; k < rows.frame_count; ++k) {
      const double* row = rows.spectrogram + k * half_bins;
      for (int64_t b = 0; b < half_bins; ++b) {
        // Written so that NaN fails too.
        if (!(row[b] > 0.0))
          return Invalid("spectrogram: " + Cell(first + k, b) + " is not positive");
        // Positive infinity passes the test above, so it needs this one.
        if (!std::isfinite(row[b]))
          return Invalid("spectrogram: " + Cell(first + k, b) + " is not finite");
      }
    }
  }
  if (rows.aperiodicity != nullptr) {
    // The negated range test below also refuses NaN, for which both comparisons are false, and
    // infinity, which exceeds 1; no separate finiteness test is needed.
    for (int64_t k = 0; k < rows.frame_count; ++k) {
      const double* row = rows.aperiodicity + k * half_bins;
      for (int64_t b = 0; b < half_bins; ++b)
        if (!(row[b] >= 0.0 && row[b] <= 1.0))
          return Invalid("aperiodicity: " + Cell(first + k, b) + " is outside [0, 1]");
    }
  }
  if (rows.excitation != nullptr) {
    // Excitation rows have their own stride: 1025 values for an fft_size of 1024, against 513 in
    // the other two matrices. Their values may have either sign, so only finiteness is tested.
    const int64_t width = fft_size + 1;
    for (int64_t k = 0; k < rows.frame_count; ++k) {
      const double* row = rows.excitation + k * width;
      for (int64_t b = 0; b < width; ++b)
        if (!std::isfinite(row[b]))
          return Invalid("excitation: row " + std::to_string(first + k) + " value " +
                         std::to_string(b) + " is not finite");
    }
  }
  if (rows.excitation_half != nullptr) {
    // One integer per frame rather than a row. With an fft_size of 1024 the accepted values are 1
    // to 512.
    for (int64_t k = 0; k < rows.frame_count; ++k) {
      const int32_t half = rows.excitation_half[k];
      if (half <= 0)
        return Invalid("excitation_half: frame " + std::to_string(first + k) + " is not positive");
      // A segment is at most fft_size samples long, so its pulse lies in its first half.
      if (half > fft_size / 2)
        return Invalid("excitation_half: frame " + std::to_string(first + k) + " is " +
                       std::to_string(half) + "; fft_size " + std::to_string(fft_size) +
                       " allows at most " + std::to_string(fft_size / 2));
    }
  }
  return Status();
}

// Tests the floor, ceiling and band density for finiteness only, not for range or for their order.
Status CheckAnalysisRecord(const AnalysisSettings& s, int f0_decimation_used) {
  if (!std::isfinite(s.f0_floor_hz)) return Invalid("f0_floor_hz: not finite");
  if (!std::isfinite(s.f0_ceiling_hz)) return Invalid("f0_ceiling_hz: not finite");
  if (!std::isfinite(s.bands_per_octave)) return Invalid("bands_per_octave: not finite");
  if (f0_decimation_used < MIN_DECIMATION || f0_decimation_used > MAX_DECIMATION)
    return Invalid("f0_decimation_used: " + std::to_string(f0_decimation_used) +
                   " is outside 1..12");
  return Status();
}

Status CheckNoiseState(const NoiseState& noise_state) {
  // An all-zero xorshift state only ever yields zeros: the noise would be silence.
  bool any_word = false;
  // One non-zero word is enough, so 0, 0, 0, 1 passes.
  for (uint32_t w : noise_state.words) any_word = any_word || w != 0;
  if (!any_word) return Invalid("noise_state: all four words are zero");
  return Status();
}

}  // namespace detail

// Stops at the first failure. Sizes are all settled before any array is read, because the value
// checks index raw pointers and trust those sizes.
Status ValidateFeatures(const Features& f) {
  if (Status s = detail::CheckRateAndFftSize(f.sample_rate, f.fft_size); !s.ok()) return s;
  const int fft_size = f.fft_size;
  // An exact comparison is enough here, since 5 has an exact floating-point form.
  if (f.frame_period_ms != FrameGrid::kPeriodMs)
    return Invalid("frame_period_ms: " + Number(f.frame_period_ms) +
                   "; trivox frames are 5 ms apart");

  const int64_t frames = f.frame_count();
  if (Status s = detail::CheckFrameCount(frames); !s.ok()) return s;
  if (static_cast<int64_t>(f.time.size()) != frames)
    return Invalid("time: " + std::to_string(f.time.size()) + " values; f0 has " +
                   std::to_string(frames) + " frames");
  const int64_t half_bins = fft_size / 2 + 1;
  const std::string fft_reason = "fft_size " + std::to_string(fft_size);
  if (Status s = CheckShape(f.spectrogram, "spectrogram", frames, half_bins, fft_reason); !s.ok())
    return s;
  // The spectrogram is mandatory, but either source alone will do; each one present is then held
  // to its own width.
  if (!f.has_aperiodicity() && !f.has_excitation())
    return Invalid("features: neither aperiodicity nor excitation rows");
  if (f.has_aperiodicity()) {
    if (Status s = CheckShape(f.aperiodicity, "aperiodicity", frames, half_bins, fft_reason);
        !s.ok())
      return s;
  }
  if (f.has_excitation()) {
    if (Status s = CheckShape(f.excitation, "excitation", frames, fft_size + 1, fft_reason);
        !s.ok())
      return s;
  }
  // An empty vector is accepted because synthesis can derive the halves from f0; a partly filled
  // one is not.
  if (!f.excitation_half.empty() && static_cast<int64_t>(f.excitation_half.size()) != frames)
    return Invalid("excitation_half: " + std::to_string(f.excitation_half.size()) +
                   " values; f0 has " + std::to_string(frames) + " frames");

  if (Status s = detail::CheckTimesAndF0(f.time.data(), f.f0.data(), frames, f.sample_rate);
      !s.ok())
    return s;
  // Presents the whole analysis as a single block that borrows the storage of f, so the same row
  // checks serve both complete features and blocks.
  FrameRows rows;
  rows.frame_count = frames;
  rows.spectrogram = f.spectrogram.data();
  rows.aperiodicity = f.has_aperiodicity() ? f.aperiodicity.data() : nullptr;
  rows.excitation = f.has_excitation() ? f.excitation.data() : nullptr;
  // Null, not data(), marks the absent case: data() of an empty vector may be non-null, and
  // CheckFrameRows would then read past it.
  rows.excitation_half = f.excitation_half.empty() ? nullptr : f.excitation_half.data();
  if (Status s = detail::CheckFrameRows(rows, fft_size); !s.ok()) return s;
  if (Status s = detail::CheckAnalysisRecord(f.settings, f.f0_decimation_used); !s.ok()) return s;
  return detail::CheckNoiseState(f.noise_state);
}

}  // namespace trivox
