#include "driver/pipeline.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/memory_pages.h"
#include "driver/freed_aside.h"
#include "trivox/detail/output_file.h"
#include "trivox/detail/positional.h"
#include "trivox/memory.h"
#include "trivox/trivox.h"
#include "wav_io/wav_reader.h"
#include "wav_io/wav_writer.h"

namespace {

constexpr int MIN_ARGUMENT_COUNT = 2;             // program name + input path
constexpr int MAX_ARGUMENT_COUNT = 6;             // program name + five arguments
constexpr int OUTPUT_ARGUMENT = 2;                // position of the output path
constexpr int F0_SCALE_ARGUMENT = 3;              // read when the count is at least 4
constexpr int STRETCH_ARGUMENT = 4;               // read when the count is at least 5
constexpr int ROAD_ARGUMENT = 5;                  // position of the synthesis-road selector
constexpr int64_t MAX_BUFFER_LENGTH = INT32_MAX;  // sizes are int in every stage interface
constexpr int64_t MIN_APERIODICITY_FRAMES = 2;

constexpr int EXIT_SUCCESS_STATUS = 0;
constexpr int EXIT_FAILURE_STATUS = 1;
constexpr int EXIT_USAGE_STATUS = 2;

// Waits for one key press, unbuffered and unechoed, so that a user who started
// the program from a desktop sees the message. Only an interactive terminal
// waits: a pipe, a file or a closed standard input must never block a batch run.
void WaitForKeyIfInteractive() {
  if (isatty(STDIN_FILENO) != 1) return;
  std::fflush(stdout);
  termios saved;
  const bool have_saved = tcgetattr(STDIN_FILENO, &saved) == 0;
  if (have_saved) {
    termios raw = saved;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    tcsetattr(STDIN_FILENO, TCSANOW, &raw);
  }
  char key;
  const ssize_t got = read(STDIN_FILENO, &key, 1);
  (void)got;  // end of input or an error ends the wait just as a key does
  if (have_saved) tcsetattr(STDIN_FILENO, TCSANOW, &saved);
}

double ReadFactor(const char* text) { return std::strtod(text, nullptr); }

// The lines after a refused or failed read, around a wait for a key on a terminal.
int ReportReadFailure() {
  std::printf("error: File not found.\n");
  WaitForKeyIfInteractive();
  std::printf("error: File not found.\n");
  return EXIT_FAILURE_STATUS;
}

// Prints each stage's timing line as the face reports it, with the section
// title before the first line of the analysis and of the synthesis.
void PrintStage(std::string_view label, int64_t milliseconds) {
  if (label == "TUNO") std::printf("\nAnalysis\n");
  if (label == "VOKRA") std::printf("\nSynthesis\n");
  PrintStageTime(std::string(label).c_str(), milliseconds);
}

// Prints the positional form's line for a failure the face reported after the
// checks above it (only a lack of memory or the aperiodicity road's size limit
// can come back here).
void ReportFaceError(const trivox::Error& error) {
  if (error.code == trivox::ErrorCode::kOutOfMemory)
    std::printf("Not enough memory.\n");
  else if (error.code == trivox::ErrorCode::kTooLong)
    std::printf("File too long for the aperiodicity road.\n");
  else
    std::printf("error: %s.\n", error.message.c_str());
}

// Writes y as a 16-bit WAV file at `path`, whole or not at all: into a
// temporary beside it, renamed onto it only after a complete, closed write.
// Prints "File cannot be opened." or "File cannot be written." on failure.
bool WriteOutput(const char* path, const std::vector<double>& y, int fs) {
  trivox::Result<trivox::detail::AtomicOutputFile> created =
      trivox::detail::AtomicOutputFile::Create(path);
  if (!created.ok()) {
    std::printf("File cannot be opened.\n");
    return false;
  }
  trivox::detail::AtomicOutputFile& output = created.value();
  // WriteWav closes the stream it is given, so it gets a stream of its own on
  // a duplicate descriptor; the temporary is committed after it returns.
  const int descriptor = dup(fileno(output.stream()));
  FILE* stream = descriptor >= 0 ? fdopen(descriptor, "wb") : nullptr;
  if (stream == nullptr) {
    if (descriptor >= 0) close(descriptor);
    std::printf("File cannot be opened.\n");
    return false;
  }
  if (!WriteWav(y.data(), static_cast<int>(y.size()), fs, stream)) {
    output.Discard();
    return false;
  }
  if (!output.Commit().ok()) {
    std::printf("File cannot be written.\n");
    return false;
  }
  return true;
}

// The 16-bit WAV output of WriteOutput, written a run of samples at a time
// as they are made, into the same kind of atomic output file. A failed write
// is kept for Finish, which reports it as WriteOutput would.
class StreamedOutput {
 public:
  // Creates the temporary and writes the header for y_length samples; false
  // when either fails (nothing is left behind then).
  bool Open(const char* path, int y_length, int fs) {
    trivox::Result<trivox::detail::AtomicOutputFile> created =
        trivox::detail::AtomicOutputFile::Create(path);
    if (!created.ok()) return false;
    output_ = std::move(created.value());
    if (!WriteWavHeader(y_length, fs, output_.stream())) {
      output_.Discard();
      return false;
    }
    return true;
  }
  // The next samples of the output.
  void Append(std::span<const double> samples) {
    if (failed_) return;
    FILE* stream = output_.stream();
    failed_ = !WriteWavSamples(samples.data(), static_cast<int>(samples.size()), stream) ||
              std::fflush(stream) != 0;
    // Start writing back what is written so far, so that the sync before the
    // file is put in place has little left to wait for. Only a hint: a failure
    // shows at that sync.
    if (!failed_) sync_file_range(fileno(stream), 0, 0, SYNC_FILE_RANGE_WRITE);
  }
  // Puts the file in place; prints "File cannot be written." and leaves the
  // target untouched when any write failed.
  bool Finish() {
    if (!failed_ && output_.Commit().ok()) return true;
    output_.Discard();
    std::printf("File cannot be written.\n");
    return false;
  }

 private:
  trivox::detail::AtomicOutputFile output_;
  bool failed_ = false;
};

}  // namespace

bool ArgumentCountIsValid(int argument_count) {
  return argument_count >= MIN_ARGUMENT_COUNT && argument_count <= MAX_ARGUMENT_COUNT;
}

bool UsesAperiodicityRoad(int argument_count, char** arguments) {
  return argument_count == MAX_ARGUMENT_COUNT && arguments[ROAD_ARGUMENT][0] == '1';
}

bool SamplingRateIsSupported(int fs) {
  return fs >= trivox::kMinSampleRate && fs <= trivox::kMaxSampleRate;
}

void PrintStageTime(const char* label, int64_t milliseconds) {
  std::printf("%s: %d [msec]\n", label, static_cast<int>(milliseconds));
}

bool CheckModificationFactors(int argument_count, char** arguments, int fs) {
  if (argument_count > F0_SCALE_ARGUMENT) {
    const double f0_scale = ReadFactor(arguments[F0_SCALE_ARGUMENT]);
    if (!(f0_scale >= 0.0) || std::isinf(f0_scale)) {
      std::printf("error: F0 scale must be a finite number of at least 0.\n");
      return false;
    }
    // Above it the highest F0 passes half the sampling rate: every output
    // sample becomes a pulse, which takes long and means nothing.
    const double largest = trivox::PitchScaleRange(fs).max;
    if (f0_scale > largest) {
      std::printf(
          "error: F0 scale must be at most %g at %d Hz (the highest F0, %g Hz, must stay below "
          "half the sampling rate).\n",
          largest, fs, trivox::kHighestF0Hz);
      return false;
    }
  }
  if (argument_count > STRETCH_ARGUMENT) {
    const double frequency_stretch = ReadFactor(arguments[STRETCH_ARGUMENT]);
    const trivox::FactorRange range = trivox::FormantStretchRange(fs);
    if (!std::isfinite(frequency_stretch) || !(frequency_stretch >= range.min)) {
      std::printf("error: frequency stretch must be a finite number of at least %g.\n", range.min);
      return false;
    }
    if (frequency_stretch > range.max) {
      std::printf("error: frequency stretch is too large.\n");
      return false;
    }
  }
  return true;
}

int RunPipeline(int argument_count, char** arguments) {
  if (!ArgumentCountIsValid(argument_count)) {
    std::printf("error\n");
    return EXIT_USAGE_STATUS;
  }

  int fs = 0;
  int bits = 0;
  int input_length = 0;
  // The header first: every check below, the memory a run needs included,
  // is made before the samples are read.
  if (!ProbeWav(arguments[1], &fs, &bits, &input_length)) return ReportReadFailure();
  if (!SamplingRateIsSupported(fs)) {
    std::printf("Sampling rate %d Hz is not supported (%d to %d Hz).\n", fs, trivox::kMinSampleRate,
                trivox::kMaxSampleRate);
    return EXIT_FAILURE_STATUS;
  }
  const int64_t frames = trivox::FrameGrid::FrameCount(input_length, fs);
  const int64_t output_samples = trivox::FrameGrid::OutputLength(frames, fs);
  if (frames > MAX_BUFFER_LENGTH || output_samples > MAX_BUFFER_LENGTH) {
    std::printf("File too long.\n");
    return EXIT_FAILURE_STATUS;
  }
  const bool use_aperiodicity = UsesAperiodicityRoad(argument_count, arguments);
  if (use_aperiodicity && frames < MIN_APERIODICITY_FRAMES) {
    std::printf("File too short for the aperiodicity road (at least 5 ms).\n");
    return EXIT_FAILURE_STATUS;
  }
  if (!CheckModificationFactors(argument_count, arguments, fs)) return EXIT_FAILURE_STATUS;
  const trivox::Road road =
      use_aperiodicity ? trivox::Road::kAperiodicity : trivox::Road::kExcitation;
  // A run that cannot fit is refused now rather than after minutes of analysis.
  const trivox::Status fits = trivox::CheckMemoryFits(
      trivox::EstimateRunMemory(input_length, fs, road), trivox::UsableMemory());
  if (!fits.ok()) {
    std::printf("%s\n", fits.error().message.c_str());
    return EXIT_FAILURE_STATUS;
  }

  // The samples are the first array of the input's length the run writes,
  // on one thread: on huge pages its first touch takes few faults.
  std::unique_ptr<double[]> x(ReadWav(
      arguments[1], &fs, &bits, &input_length,
      [](double* samples, int length) { AdviseHugePages(samples, sizeof(double) * length); }));
  if (x == nullptr) return ReportReadFailure();

  std::printf("File information\n");
  std::printf("Sampling : %d Hz %d Bit\n", fs, bits);
  std::printf("Length %d [sample]\n", input_length);
  std::printf("Length %f [sec]\n", static_cast<double>(input_length) / fs);

  // Only the road taken gets its source rows, and each block of rows goes to
  // the synthesis as it is made: the run never holds every feature matrix.
  trivox::detail::ResynthesisFactors factors;
  if (argument_count > F0_SCALE_ARGUMENT)
    factors.f0_scale = ReadFactor(arguments[F0_SCALE_ARGUMENT]);
  if (argument_count > STRETCH_ARGUMENT) {
    factors.formant_stretch = ReadFactor(arguments[STRETCH_ARGUMENT]);
    factors.stretch_every_row = true;
  }
  // The output is written as its samples become final, beside the synthesis
  // of the later ones. Where that cannot start (the output cannot be created,
  // or is too long for a WAV header) it is written whole at the end, which
  // prints why it fails.
  StreamedOutput streamed;
  const bool streaming =
      argument_count > OUTPUT_ARGUMENT &&
      streamed.Open(arguments[OUTPUT_ARGUMENT], static_cast<int>(output_samples), fs);
  const trivox::detail::FinalSamples on_final = [&](std::span<const double> samples) {
    streamed.Append(samples);
    return trivox::Status();
  };
  trivox::Result<std::vector<double>> y = trivox::detail::ResynthesizeStream(
      std::span<const double>(x.get(), static_cast<size_t>(input_length)), fs,
      trivox::AnalysisSettings{}, road, factors, trivox::SynthesisSettings{}, PrintStage,
      streaming ? on_final : trivox::detail::FinalSamples{});
  if (!y.ok()) {
    ReportFaceError(y.error());
    return EXIT_FAILURE_STATUS;
  }

  bool written = false;
  if (streaming) {
    // Both arrays are no longer needed: the output is in the file, bar its
    // sync, which their freeing overlaps.
    const trivox_cli::FreedAside freed(std::move(x), std::move(y.value()));
    written = streamed.Finish();
  } else if (argument_count > OUTPUT_ARGUMENT) {
    x.reset();  // the input is no longer needed
    written = WriteOutput(arguments[OUTPUT_ARGUMENT], y.value(), fs);
  } else {
    std::printf("File cannot be opened.\n");
  }
  std::printf("complete.\n");
  return written ? EXIT_SUCCESS_STATUS : EXIT_FAILURE_STATUS;
}
