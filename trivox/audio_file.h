// Audio files for the subcommands and the Python package: every PCM and float
// WAV layout (WAVE_FORMAT_EXTENSIBLE included), FLAC, Ogg and AIFF in, WAV
// (16- or 24-bit PCM, 32-bit float) out. "-" stands for standard input or
// output where the format allows it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "trivox/result.h"

namespace trivox {

// How several channels become the one channel trivox analyses.
struct ChannelChoice {
  int channel = -1;  // 0-based channel to take; -1: none chosen
  bool mix = false;  // average all channels
};

struct Audio {
  std::vector<double> samples;  // one channel, full scale [-1, 1)
  int sample_rate = 0;          // Hz
  int channels_in_file = 1;
  std::string format;  // e.g. "WAV 16-bit PCM", for `info`
};

// Reads path ("-": standard input). A file of several channels needs a
// ChannelChoice; without one the message says so ("in.wav: 2 channels; trivox
// analyses one channel (use --channel N or --mix)").
// check, when set, is called with the frame count the header declares (0 when
// it declares none) and the rate once the file is open and its layout
// accepted, before any sample is decoded; an error it returns ends the read
// and is returned (a run that cannot fit is refused without reading).
using AudioHeaderCheck = std::function<Status(int64_t frames, int sample_rate)>;
Result<Audio> ReadAudio(const std::string& path, const ChannelChoice& choice = {},
                        const AudioHeaderCheck& check = {});

enum class SampleFormat { kPcm16, kPcm24, kFloat32 };

struct AudioWriteOptions {
  SampleFormat format = SampleFormat::kPcm16;
  double gain_db = 0.0;  // applied before conversion
};

struct AudioWriteReport {
  int64_t clipped_samples = 0;  // samples beyond full scale in a PCM output
  double peak = 0.0;            // largest magnitude after the gain (1.0 = full scale)
};

// Writes one channel at sample_rate to path atomically (temporary file beside
// it, renamed into place after a complete, closed write; "-": standard output).
// NaN writes as 0; PCM clips to full scale and counts what it clipped.
Result<AudioWriteReport> WriteAudio(const std::string& path, std::span<const double> samples,
                                    int sample_rate, const AudioWriteOptions& options = {});

// A WAV file of sample_count samples written a run at a time, for an output
// made in order (a resynthesis hands each finished stretch on): the file
// WriteAudio writes from all the runs at once, byte for byte, put in place
// only by Finish. For a regular file (or a path that does not exist yet);
// standard output and pipes take WriteAudio.
class AudioFileStream {
 public:
  AudioFileStream();
  AudioFileStream(AudioFileStream&& other) noexcept;
  AudioFileStream& operator=(AudioFileStream&& other) noexcept;
  ~AudioFileStream();  // an unfinished file is discarded

  // WriteAudio's refusals, for sample_count samples; creates the temporary.
  static Result<AudioFileStream> Create(const std::string& path, int64_t sample_count,
                                        int sample_rate, const AudioWriteOptions& options = {});
  // Writes the next samples; all of them add up to sample_count at most.
  Status Append(std::span<const double> samples);
  // Once sample_count samples are in: closes, puts the file in place and
  // reports as WriteAudio does. Fewer: refused, and the file is discarded.
  Result<AudioWriteReport> Finish();

 private:
  struct Open;
  std::unique_ptr<Open> open_;
};

}  // namespace trivox
