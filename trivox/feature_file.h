// Feature files: a numpy .npz archive (a zip of .npy arrays, readable with
// numpy.load) holding one analysis. Arrays: time (frame_count), f0
// (frame_count), spectrogram (frame_count x fft_size/2+1), aperiodicity and/or
// excitation, excitation_half (int32, when present), noise_state (uint32 x 4);
// 0-d scalars: sample_rate, frame_period_ms, fft_size, format_version and the
// analysis settings (f0_floor_hz, f0_ceiling_hz, bands_per_octave,
// f0_decimation, f0_decimation_used).
//
// Two ways to write one: SaveFeatures from whole features, or a
// FeatureFileWriter fed the rows as an analysis makes them, which holds no more
// than one block of rows in memory:
//
//   trivox::FeatureFileLayout layout;  // rate, FFT size, frames, sources, settings
//   ...
//   trivox::Result<trivox::FeatureFileWriter> writer =
//       trivox::FeatureFileWriter::Create("speech.npz", layout);
//   for (each block of rows, in frame order)
//     if (Status s = writer.value().Append(rows); !s.ok()) return s;
//   return writer.value().Finish(time, f0, noise_state);
//
// Both give the same bytes for the same features, however the rows are split.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "trivox/features.h"
#include "trivox/result.h"

namespace trivox {

// Raised whenever the layout changes. 2 added excitation_half; a file without
// it (every file of version 1) gets the halves derived from its f0, which is
// right as long as that f0 is the analysis F0 the excitation was cut with.
constexpr int kFeatureFormatVersion = 2;

struct FeatureFileOptions {
  // Store spectrogram, aperiodicity and excitation as float32, rounded to
  // nearest (about half the size). time and f0 always stay float64.
  bool float32 = false;
};

// Writes features to path atomically: a temporary file beside it is renamed
// into place only after a complete, closed write, so a failure leaves no
// partial file and keeps any file that was there. Validates first (a refusal
// reads "PATH: not saved: " and the ValidateFeatures message). Writes the bytes
// a FeatureFileWriter writes for the same features, straight from memory,
// without temporaries for the rows and without a second copy of them.
Status SaveFeatures(const Features& features, const std::string& path,
                    const FeatureFileOptions& options = {});

// What a feature file holds, known before its rows are made.
struct FeatureFileLayout {
  int sample_rate = 0;            // Hz
  int fft_size = 0;               // FftSizeForSpectrum(sample_rate)
  int64_t frame_count = 0;        // rows of every row-wise array, 1 .. 2^31 - 1
  Source source = Source::kBoth;  // aperiodicity rows, excitation rows or both
  // The rows bring excitation_half values too. An analysis gives them with the
  // excitation, so an aperiodicity-only analysis sets this to false.
  bool excitation_half = true;
  AnalysisSettings settings;    // recorded in the file (threads is not)
  int f0_decimation_used = 12;  // the ratio the analysis applied, 1..12
};

// The layout of features that hold their rows: the sources and halves they
// carry, their sizes and settings.
FeatureFileLayout FeatureFileLayoutOf(const Features& features);

// Writes one feature file from rows handed on in frame order. Each row-wise
// array (spectrogram, aperiodicity, excitation, excitation_half) goes as its
// rows arrive into a temporary file of its own with no name, beside the target
// (in $TMPDIR or /tmp for a device or a pipe), so it vanishes with the writer
// however the process ends; Finish builds the archive from them and puts it in
// place as SaveFeatures does. Memory holds one block of rows, not the file;
// the disk needs about twice the file's size until Finish returns.
//
// Calling order: Create, Append for consecutive blocks of frames that cover
// frames 0 .. frame_count - 1, then Finish once. Every call checks what it is
// given as ValidateFeatures would and names the target in its message. The
// first failure ends the write: the temporaries go, a file that was at the
// target stays, and every later call returns that failure again. Destroying
// a writer before Finish succeeded does the same. One thread at a time.
class FeatureFileWriter {
 public:
  FeatureFileWriter(FeatureFileWriter&&) noexcept;
  FeatureFileWriter& operator=(FeatureFileWriter&&) noexcept;
  ~FeatureFileWriter();

  // Checks the layout (kInvalidArgument, or kTooLong beyond 2^31 - 1 frames;
  // "PATH: not saved: ..."), then creates the temporaries (kIoError when the
  // target's folder is missing or not writable, or the target is a folder).
  static Result<FeatureFileWriter> Create(const std::string& path, const FeatureFileLayout& layout,
                                          const FeatureFileOptions& options = {});

  // Writes frames rows.first_frame .. first_frame + frame_count - 1. The block
  // must start where the last one ended (the first at frame 0), stay within
  // the layout's frame count, carry exactly the arrays the layout names, and
  // hold values ValidateFeatures accepts (kInvalidArgument otherwise); a write
  // that fails (a full disk) gives kIoError. A block of 0 frames writes nothing.
  Status Append(const FrameRows& rows);

  // Completes the file: time and f0 hold frame_count values each, noise_state
  // is the noise stream's state after analysis. Refuses (kInvalidArgument) when
  // fewer frames than the layout's were appended or the values would not pass
  // ValidateFeatures; then writes the archive and renames it onto the target.
  Status Finish(std::span<const double> time, std::span<const double> f0,
                const NoiseState& noise_state);

 private:
  struct State;
  explicit FeatureFileWriter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Reads a feature file. Every name, dtype, shape and size is checked against
// the archive and the other arrays; a damaged or hostile file gives one message
// naming the file (`path`) and the problem, and nothing is allocated beyond
// what the file's size can justify. The result passes ValidateFeatures.
Result<Features> LoadFeatures(const std::string& path);

// The same, from bytes in memory (name is used in messages).
Result<Features> LoadFeaturesFromMemory(const void* data, size_t size, const std::string& name);

}  // namespace trivox
