#include "driver/subcommand_runs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include "common/shared_helpers.h"
#include "driver/freed_aside.h"
#include "trivox/audio_file.h"
#include "trivox/detail/output_file.h"
#include "trivox/detail/positional.h"
#include "trivox/feature_file.h"
#include "trivox/memory.h"
#include "trivox/trivox.h"

namespace trivox_cli {
namespace {

constexpr double SEMITONES_PER_OCTAVE = 12.0;
constexpr char ZIP_MAGIC[] = "PK\x03\x04";
constexpr size_t ZIP_MAGIC_BYTES = 4;

std::string Shown(const std::string& path) { return path == "-" ? "standard input" : path; }

MessageSink message_sink;

void Message(const std::string& line) {
  if (message_sink)
    message_sink(line);
  else
    std::fprintf(stderr, "%s\n", line.c_str());
}

int Fail(const trivox::Error& error) {
  Message(error.message);
  return kExitFailure;
}

// A library message that does not name the file yet gets the file in front.
int FailOn(const std::string& path, const trivox::Error& error) {
  const std::string name = Shown(path);
  if (error.message.rfind(name + ":", 0) == 0) return Fail(error);
  Message(name + ": " + error.message);
  return kExitFailure;
}

int Usage(const std::string& line) {
  Message(line);
  return kExitUsage;
}

void Progress(const RunOptions& run, const std::string& line) {
  if (!run.quiet) Message(line);
}

trivox::StageObserver StageLines(const RunOptions& run) {
  if (run.quiet) return {};
  return [](std::string_view label, int64_t milliseconds) {
    std::fprintf(stderr, "%.*s: %" PRId64 " [msec]\n", static_cast<int>(label.size()), label.data(),
                 milliseconds);
  };
}

std::string Number(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.6g", value);
  return text;
}

std::string Decibels(double peak) {
  if (peak <= 0.0) return "-inf dBFS";
  char text[64];
  std::snprintf(text, sizeof text, "%+.2f dBFS", 20.0 * std::log10(peak));
  return text;
}

// Output checks that need no input data: a missing or unwritable folder, or
// the input file itself.
int CheckOutput(const std::string& output, const std::string& input) {
  if (output == "-") return kExitSuccess;
  const trivox::Status status =
      trivox::detail::CheckOutputPath(output, input == "-" ? std::string() : input);
  return status.ok() ? kExitSuccess : Fail(status.error());
}

trivox::Result<trivox::Audio> ReadInput(const std::string& input, const RunOptions& run,
                                        const trivox::AudioHeaderCheck& check = {}) {
  trivox::ChannelChoice choice;
  choice.channel = run.channel - 1;
  choice.mix = run.mix;
  return trivox::ReadAudio(input, choice, check);
}

// The progress line about the input, once every check has passed.
void DescribeInput(const std::string& input, const trivox::Audio& audio, const RunOptions& run) {
  if (run.audio_seconds != nullptr)
    *run.audio_seconds = static_cast<double>(audio.samples.size()) / audio.sample_rate;
  char line[512];
  std::snprintf(line, sizeof line, "%s: %s, %d Hz, %zu samples (%.3f s)", Shown(input).c_str(),
                audio.format.c_str(), audio.sample_rate, audio.samples.size(),
                static_cast<double>(audio.samples.size()) / audio.sample_rate);
  Progress(run, line);
}

// Refuses, before any analysis, a run whose estimated peak exceeds what this
// process may use, with both figures.
int CheckRunFits(const std::string& input, int64_t needed_bytes) {
  const trivox::Status fits = trivox::CheckMemoryFits(needed_bytes, trivox::UsableMemory());
  return fits.ok() ? kExitSuccess : FailOn(input, fits.error());
}

// Builds the analysis settings and refuses, naming the option, what the
// input's sampling rate rules out. Returns kExitSuccess or the exit status.
int AnalysisSettingsFor(const AnalysisOptions& options, const std::string& input, int fs,
                        const RunOptions& run, trivox::AnalysisSettings* settings) {
  settings->f0_floor_hz = options.f0_floor_hz;
  settings->f0_ceiling_hz = options.f0_ceiling_hz;
  settings->f0_decimation = options.f0_decimation == "auto"
                                ? trivox::AnalysisSettings::kAutoDecimation
                                : std::stoi(options.f0_decimation);
  settings->threads = run.threads;
  const double ceiling_limit = fs / kF0CeilingRateDivisor;
  if (!(options.f0_ceiling_hz < ceiling_limit))
    return Usage(Shown(input) + ": --f0-ceiling " + Number(options.f0_ceiling_hz) +
                 " must be below " + Number(ceiling_limit) + " Hz at " + std::to_string(fs) +
                 " Hz (the sampling rate / 2.4)");
  const trivox::Status status = trivox::CheckAnalysisSettings(*settings, fs);
  if (!status.ok()) return Usage(Shown(input) + ": " + status.error().message);
  return kExitSuccess;
}

trivox::Source SourceNamed(const std::string& name) {
  if (name == "excitation") return trivox::Source::kExcitation;
  if (name == "aperiodicity") return trivox::Source::kAperiodicity;
  return trivox::Source::kBoth;
}

trivox::Road RoadNamed(const std::string& name) {
  return name == "aperiodicity" ? trivox::Road::kAperiodicity : trivox::Road::kExcitation;
}

// The F0 scale that --f0-scale or --semitones asks for (1 when neither).
double PitchScaleOf(const SynthesisOptions& options) {
  if (options.f0_scale) return *options.f0_scale;
  if (options.semitones) return std::pow(2.0, *options.semitones / SEMITONES_PER_OCTAVE);
  return 1.0;
}

// Refuses modification factors the sampling rate rules out, naming the input,
// the option and the accepted range.
int CheckModifications(const SynthesisOptions& options, const std::string& input, int fs) {
  const trivox::FactorRange pitch = trivox::PitchScaleRange(fs);
  const double scale = PitchScaleOf(options);
  const std::string at = " is out of range at " + std::to_string(fs) + " Hz";
  if (!(scale >= pitch.min && scale <= pitch.max)) {
    if (options.semitones)
      return Usage(Shown(input) + ": --semitones " + Number(*options.semitones) + at +
                   " (at most " + Number(SEMITONES_PER_OCTAVE * std::log2(pitch.max)) + ")");
    return Usage(Shown(input) + ": --f0-scale " + Number(scale) + at + " (" + Number(pitch.min) +
                 " to " + Number(pitch.max) + ")");
  }
  if (options.formant_stretch) {
    const trivox::FactorRange stretch = trivox::FormantStretchRange(fs);
    const double x = *options.formant_stretch;
    if (!(x >= stretch.min && x <= stretch.max))
      return Usage(Shown(input) + ": --formant-stretch " + Number(x) + at + " (" +
                   Number(stretch.min) + " to " +
                   Number(std::min(stretch.max, kMaxFormantStretch)) + ")");
  }
  return kExitSuccess;
}

int ApplyModifications(const SynthesisOptions& options, const std::string& input,
                       trivox::Features& features) {
  const double scale = PitchScaleOf(options);
  if (scale != 1.0) {
    const trivox::Status status = trivox::ScalePitch(features, scale);
    if (!status.ok()) return FailOn(input, status.error());
  }
  if (options.formant_stretch && *options.formant_stretch != 1.0) {
    const trivox::Status status = trivox::StretchFormants(features, *options.formant_stretch);
    if (!status.ok()) return FailOn(input, status.error());
  }
  return kExitSuccess;
}

trivox::SampleFormat FormatNamed(const std::string& bits) {
  if (bits == "24") return trivox::SampleFormat::kPcm24;
  if (bits == "32f") return trivox::SampleFormat::kFloat32;
  return trivox::SampleFormat::kPcm16;
}

// The synthesis settings of the options for `road`.
trivox::SynthesisSettings SynthesisSettingsOf(const SynthesisOptions& options, trivox::Road road,
                                              const RunOptions& run) {
  trivox::SynthesisSettings settings;
  // The placement concerns the excitation road only.
  const bool centred = road == trivox::Road::kExcitation && options.pulse_placement == "centred";
  settings.pulse_placement =
      centred ? trivox::PulsePlacement::kCentred : trivox::PulsePlacement::kClassic;
  settings.threads = run.threads;
  return settings;
}

trivox::AudioWriteOptions WriteOptionsOf(const SynthesisOptions& options) {
  trivox::AudioWriteOptions write;
  write.format = FormatNamed(options.bits);
  write.gain_db = options.gain_db;
  return write;
}

// Reports a written output: clipping, and the progress line.
int ReportWritten(const trivox::Result<trivox::AudioWriteReport>& report, size_t samples,
                  const std::string& output, const RunOptions& run) {
  if (!report.ok()) return Fail(report.error());
  const std::string name = output == "-" ? "standard output" : output;
  if (report.value().clipped_samples > 0) {
    // A warning, shown even with -q: the file is complete but not exact.
    Message(name + ": " + std::to_string(report.value().clipped_samples) +
            " samples clipped, peak " + Decibels(report.value().peak) +
            "; use --bits 32f to keep them, or lower the level with --gain");
  }
  Progress(run, "wrote " + name + " (" + std::to_string(samples) + " samples, peak " +
                    Decibels(report.value().peak) + ")");
  return kExitSuccess;
}

// Writes a synthesised output; reports clipping.
int WriteSynthesized(const std::vector<double>& y, int fs, const std::string& output,
                     const SynthesisOptions& options, const RunOptions& run) {
  return ReportWritten(trivox::WriteAudio(output, y, fs, WriteOptionsOf(options)), y.size(), output,
                       run);
}

// Whether the output can be written while the synthesis runs: a regular
// file, or a path with nothing there yet (standard output and pipes are
// written whole at the end).
bool WritesAsItGoes(const std::string& output) {
  if (output == "-") return false;
  struct stat s;
  return stat(output.c_str(), &s) != 0 || S_ISREG(s.st_mode);
}

// Synthesises along the road and writes the output.
int SynthesizeAndWrite(const trivox::Features& features, trivox::Road road,
                       const std::string& input, const std::string& output,
                       const SynthesisOptions& options, const RunOptions& run) {
  trivox::Result<std::vector<double>> y =
      trivox::Synthesize(features, road, SynthesisSettingsOf(options, road, run), StageLines(run));
  if (!y.ok()) return FailOn(input, y.error());
  return WriteSynthesized(y.value(), features.sample_rate, output, options, run);
}

// The road synth takes: the one asked for, or the excitation road when the
// features carry it and the aperiodicity road otherwise.
int ChooseRoad(const trivox::Features& features, const std::string& input,
               const SynthesisOptions& options, trivox::Road* road) {
  if (options.road.empty()) {
    *road = features.has_excitation() ? trivox::Road::kExcitation : trivox::Road::kAperiodicity;
    return kExitSuccess;
  }
  *road = RoadNamed(options.road);
  const bool present =
      *road == trivox::Road::kExcitation ? features.has_excitation() : features.has_aperiodicity();
  if (present) return kExitSuccess;
  const std::string other = *road == trivox::Road::kExcitation ? "aperiodicity" : "excitation";
  Message(input + ": no " + options.road + " rows (analysed with --source " + other +
          "); use --road " + other + ", or analyse with --source " + options.road + " or both");
  return kExitFailure;
}

// A text file written whole or not at all, or standard output.
class TextOutput {
 public:
  explicit TextOutput(const std::string& path) : path_(path) {}
  trivox::Status Open() {
    if (path_.empty() || path_ == "-") {
      stream_ = stdout;
      return trivox::Status();
    }
    trivox::Result<trivox::detail::AtomicOutputFile> file =
        trivox::detail::AtomicOutputFile::Create(path_);
    if (!file.ok()) return file.error();
    file_ = std::move(file.value());
    stream_ = file_.stream();
    return trivox::Status();
  }
  FILE* stream() { return stream_; }
  trivox::Status Close() {
    if (stream_ == stdout) {
      if (std::fflush(stdout) != 0 || std::ferror(stdout))
        return trivox::Error{trivox::ErrorCode::kIoError, "standard output: cannot be written"};
      return trivox::Status();
    }
    return file_.Commit();
  }

 private:
  std::string path_;
  trivox::detail::AtomicOutputFile file_;
  FILE* stream_ = nullptr;
};

void PrintAudioInfo(const std::string& path, const trivox::Audio& audio) {
  std::printf("file: %s\n", Shown(path).c_str());
  std::printf("kind: audio\n");
  std::printf("format: %s\n", audio.format.c_str());
  std::printf("sample rate: %d Hz\n", audio.sample_rate);
  std::printf("channels: %d\n", audio.channels_in_file);
  std::printf("frames: %zu\n", audio.samples.size());
  std::printf("duration: %.3f s\n", static_cast<double>(audio.samples.size()) / audio.sample_rate);
}

void PrintFeatureInfo(const std::string& path, const trivox::Features& f) {
  int64_t voiced = 0;
  double lowest = 0.0;
  double highest = 0.0;
  for (double v : f.f0) {
    if (v <= 0.0) continue;
    lowest = voiced == 0 ? v : std::min(lowest, v);
    highest = std::max(highest, v);
    ++voiced;
  }
  std::string sources;
  if (f.has_excitation()) sources = "excitation";
  if (f.has_aperiodicity()) sources += sources.empty() ? "aperiodicity" : ", aperiodicity";
  const int64_t frames = f.frame_count();
  std::printf("file: %s\n", path.c_str());
  std::printf("kind: features\n");
  std::printf("sample rate: %d Hz\n", f.sample_rate);
  std::printf("frame period: %g ms\n", f.frame_period_ms);
  std::printf("frames: %" PRId64 " (%.3f s)\n", frames, frames > 0 ? f.time.back() : 0.0);
  std::printf("fft size: %d\n", f.fft_size);
  std::printf("sources: %s\n", sources.empty() ? "none" : sources.c_str());
  std::printf("voiced frames: %" PRId64 " (%.1f %%)\n", voiced,
              frames > 0 ? 100.0 * static_cast<double>(voiced) / static_cast<double>(frames) : 0.0);
  if (voiced > 0) std::printf("f0 range: %.2f to %.2f Hz\n", lowest, highest);
  std::printf(
      "analysis: f0 floor %g Hz, ceiling %g Hz, decimation %s (used %d), %g bands per octave\n",
      f.settings.f0_floor_hz, f.settings.f0_ceiling_hz,
      f.settings.f0_decimation == trivox::AnalysisSettings::kAutoDecimation
          ? "auto"
          : std::to_string(f.settings.f0_decimation).c_str(),
      f.f0_decimation_used, f.settings.bands_per_octave);
}

// True for a regular file that begins as a zip archive. Opening without
// blocking and checking the kind first keeps a named pipe from holding the run.
bool StartsLikeZip(const std::string& path) {
  if (path == "-") return false;
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat s;
  char head[ZIP_MAGIC_BYTES] = {};
  const bool zip = fstat(fd, &s) == 0 && S_ISREG(s.st_mode) &&
                   read(fd, head, ZIP_MAGIC_BYTES) == static_cast<ssize_t>(ZIP_MAGIC_BYTES) &&
                   std::memcmp(head, ZIP_MAGIC, ZIP_MAGIC_BYTES) == 0;
  close(fd);
  return zip;
}

// What every analysing subcommand does first: refuse a bad output path, read
// the input and build the settings it accepts. Returns kExitSuccess or the
// exit status (the message printed). output empty: standard output or none.
struct AnalysisInput {
  trivox::Audio audio;
  trivox::AnalysisSettings settings;
};

// The peak a run of `frames` input samples at `fs` Hz needs, in bytes.
using RunMemory = std::function<int64_t(int64_t samples, int fs)>;

int PrepareAnalysis(const std::string& input, const std::string& output,
                    const AnalysisOptions& analysis, const RunOptions& run, AnalysisInput* prepared,
                    const RunMemory& run_memory = {}) {
  if (!output.empty()) {
    if (const int status = CheckOutput(output, input); status != kExitSuccess) return status;
  }
  // A run that cannot fit is refused from the header, before the samples are
  // read; the length read is checked again after.
  trivox::AudioHeaderCheck fits;
  if (run_memory)
    fits = [&](int64_t frames, int fs) -> trivox::Status {
      const trivox::Status status =
          trivox::CheckMemoryFits(run_memory(frames, fs), trivox::UsableMemory());
      if (status.ok()) return status;
      return trivox::Error{status.error().code, Shown(input) + ": " + status.error().message};
    };
  trivox::Result<trivox::Audio> audio = ReadInput(input, run, fits);
  if (!audio.ok()) return Fail(audio.error());
  prepared->audio = std::move(audio.value());
  return AnalysisSettingsFor(analysis, input, prepared->audio.sample_rate, run,
                             &prepared->settings);
}

}  // namespace

void SetMessageSink(MessageSink sink) { message_sink = std::move(sink); }

int RunAnalyze(const std::string& input, std::string output, const AnalysisOptions& analysis,
               const RunOptions& run) {
  if (output.empty()) {
    if (input == "-") return Usage("trivox analyze: reading standard input needs -o FEATS.npz");
    const size_t slash = input.find_last_of('/');
    const size_t dot = input.find_last_of('.');
    output = (dot != std::string::npos && (slash == std::string::npos || dot > slash)
                  ? input.substr(0, dot)
                  : input) +
             ".npz";
  }
  if (output == "-")
    return Usage("trivox analyze: feature files cannot go to standard output (-o)");
  AnalysisInput in;
  const RunMemory memory = [&](int64_t samples, int fs) {
    return trivox::EstimateAnalysisMemory(samples, fs, SourceNamed(analysis.source));
  };
  if (const int status = PrepareAnalysis(input, output, analysis, run, &in, memory);
      status != kExitSuccess)
    return status;
  if (const int status = CheckRunFits(
          input, memory(static_cast<int64_t>(in.audio.samples.size()), in.audio.sample_rate));
      status != kExitSuccess)
    return status;
  DescribeInput(input, in.audio, run);
  // The rows go into the file block by block as the analysis makes them, so
  // an input of any length is analysed in a few MB of rows.
  const int fs = in.audio.sample_rate;
  const trivox::Source sources = SourceNamed(analysis.source);
  trivox::FeatureFileLayout layout;
  layout.sample_rate = fs;
  layout.fft_size = FftSizeForSpectrum(fs);
  layout.frame_count =
      trivox::FrameGrid::FrameCount(static_cast<int64_t>(in.audio.samples.size()), fs);
  layout.source = sources;
  layout.excitation_half = sources != trivox::Source::kAperiodicity;
  layout.settings = in.settings;
  layout.f0_decimation_used = in.settings.f0_decimation == trivox::AnalysisSettings::kAutoDecimation
                                  ? trivox::AutoDecimationRatio(fs)
                                  : in.settings.f0_decimation;
  trivox::FeatureFileOptions file_options;
  file_options.float32 = analysis.float32;
  trivox::Result<trivox::FeatureFileWriter> writer =
      trivox::FeatureFileWriter::Create(output, layout, file_options);
  if (!writer.ok()) return Fail(writer.error());
  bool write_failed = false;
  trivox::Result<trivox::Features> features = trivox::AnalyzeToSink(
      in.audio.samples, fs, in.settings, sources,
      [&](const trivox::FrameRows& rows) {
        trivox::Status appended = writer.value().Append(rows);
        write_failed = !appended.ok();
        return appended;
      },
      StageLines(run));
  if (!features.ok()) {
    // A failed write names the feature file; anything else is about the input.
    return write_failed ? Fail(features.error()) : FailOn(input, features.error());
  }
  const trivox::Features& f = features.value();
  const trivox::Status saved = writer.value().Finish(f.time, f.f0, f.noise_state);
  if (!saved.ok()) return Fail(saved.error());
  Progress(run, "wrote " + output + " (" + std::to_string(f.frame_count()) + " frames)");
  return kExitSuccess;
}

int RunSynth(const std::string& input, const std::string& output, const SynthesisOptions& synthesis,
             const RunOptions& run) {
  // LoadFeatures would look for a file named "-".
  if (input == "-")
    return Usage(
        "trivox synth: a feature file cannot come from standard input (it is read by "
        "seeking); give its path");
  if (const int status = CheckOutput(output, input); status != kExitSuccess) return status;
  trivox::Result<trivox::Features> features = trivox::LoadFeatures(input);
  if (!features.ok()) return FailOn(input, features.error());
  trivox::Features& f = features.value();
  trivox::Road road;
  if (const int status = ChooseRoad(f, input, synthesis, &road); status != kExitSuccess)
    return status;
  if (const int status = CheckModifications(synthesis, input, f.sample_rate);
      status != kExitSuccess)
    return status;
  Progress(run, input + ": " + std::to_string(f.frame_count()) + " frames at " +
                    std::to_string(f.sample_rate) + " Hz, " + trivox::RoadName(road) + " road");
  if (const int status = ApplyModifications(synthesis, input, f); status != kExitSuccess)
    return status;
  return SynthesizeAndWrite(f, road, input, output, synthesis, run);
}

int RunResynth(const std::string& input, const std::string& output, const AnalysisOptions& analysis,
               const SynthesisOptions& synthesis, const RunOptions& run) {
  AnalysisInput in;
  const trivox::Road road = RoadNamed(synthesis.road);
  const RunMemory memory = [&](int64_t samples, int fs) {
    return trivox::EstimateRunMemory(samples, fs, road);
  };
  if (const int status = PrepareAnalysis(input, output, analysis, run, &in, memory);
      status != kExitSuccess)
    return status;
  if (const int status = CheckModifications(synthesis, input, in.audio.sample_rate);
      status != kExitSuccess)
    return status;
  if (const int status = CheckRunFits(
          input, memory(static_cast<int64_t>(in.audio.samples.size()), in.audio.sample_rate));
      status != kExitSuccess)
    return status;
  DescribeInput(input, in.audio, run);
  // Only the source the road reads is computed, and its rows go to the
  // synthesis block by block: no feature matrix is ever held whole. The
  // output file is written as its samples become final.
  const int fs = in.audio.sample_rate;
  const int64_t y_length = trivox::FrameGrid::OutputLength(
      trivox::FrameGrid::FrameCount(static_cast<int64_t>(in.audio.samples.size()), fs), fs);
  trivox::AudioFileStream stream;
  bool streaming = false;
  if (WritesAsItGoes(output)) {
    trivox::Result<trivox::AudioFileStream> created =
        trivox::AudioFileStream::Create(output, y_length, fs, WriteOptionsOf(synthesis));
    if (!created.ok()) return Fail(created.error());
    stream = std::move(created.value());
    streaming = true;
  }
  bool write_failed = false;
  const trivox::detail::FinalSamples on_final = [&](std::span<const double> samples) {
    trivox::Status appended = stream.Append(samples);
    write_failed = !appended.ok();
    return appended;
  };
  trivox::Result<std::vector<double>> y = trivox::detail::ResynthesizeStream(
      in.audio.samples, fs, in.settings, road,
      trivox::detail::ResynthesisFactors{
          PitchScaleOf(synthesis), synthesis.formant_stretch ? *synthesis.formant_stretch : 1.0,
          false},
      SynthesisSettingsOf(synthesis, road, run), StageLines(run),
      streaming ? on_final : trivox::detail::FinalSamples{});
  // A failed write names the output; anything else is about the input.
  if (!y.ok()) return write_failed ? Fail(y.error()) : FailOn(input, y.error());
  if (streaming) {
    // Both arrays are no longer needed: the output is in the file, bar its sync.
    const size_t written = y.value().size();
    const FreedAside freed(std::move(in.audio.samples), std::move(y.value()));
    return ReportWritten(stream.Finish(), written, output, run);
  }
  in.audio.samples = {};  // the input is no longer needed
  return WriteSynthesized(y.value(), fs, output, synthesis, run);
}

int RunF0(const std::string& input, const std::string& output, const AnalysisOptions& analysis,
          const RunOptions& run) {
  AnalysisInput in;
  if (const int status = PrepareAnalysis(input, output, analysis, run, &in); status != kExitSuccess)
    return status;
  DescribeInput(input, in.audio, run);
  // Only the F0 stages run: no envelope or source rows are made.
  trivox::Result<trivox::Features> features =
      trivox::AnalyzeF0(in.audio.samples, in.audio.sample_rate, in.settings, StageLines(run));
  if (!features.ok()) return FailOn(input, features.error());
  TextOutput text(output);
  if (const trivox::Status opened = text.Open(); !opened.ok()) return Fail(opened.error());
  const trivox::Features& f = features.value();
  for (int64_t k = 0; k < f.frame_count(); ++k)
    std::fprintf(text.stream(), "%.3f %.6f\n", f.time[k], f.f0[k]);
  if (const trivox::Status closed = text.Close(); !closed.ok()) return Fail(closed.error());
  return kExitSuccess;
}

int RunInfo(const std::string& input, const RunOptions& run) {
  if (StartsLikeZip(input)) {
    trivox::Result<trivox::Features> features = trivox::LoadFeatures(input);
    if (!features.ok()) return FailOn(input, features.error());
    PrintFeatureInfo(input, features.value());
    return kExitSuccess;
  }
  trivox::ChannelChoice choice;
  choice.channel = run.channel - 1;
  // Any number of channels can be described; the samples read do not matter.
  choice.mix = run.channel == 0;
  trivox::Result<trivox::Audio> audio = trivox::ReadAudio(input, choice);
  if (!audio.ok()) return Fail(audio.error());
  PrintAudioInfo(input, audio.value());
  return kExitSuccess;
}

}  // namespace trivox_cli
