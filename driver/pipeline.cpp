#include "driver/pipeline.h"

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "analysis/aperiodicity_estimation.h"
#include "analysis/excitation_extraction.h"
#include "analysis/f0_estimation.h"
#include "analysis/f0_refinement.h"
#include "analysis/spectral_envelope.h"
#include "common/gaussian_noise.h"
#include "common/shared_helpers.h"
#include "driver/parameter_modification.h"
#include "synthesis/aperiodicity_synthesis.h"
#include "synthesis/excitation_synthesis.h"
#include "wav_io/wav_reader.h"
#include "wav_io/wav_writer.h"

namespace {

constexpr double FRAME_PERIOD_MS = 5.0;       // ms between analysis frames
constexpr int MIN_ARGUMENT_COUNT = 2;         // program name + input path
constexpr int MAX_ARGUMENT_COUNT = 6;         // program name + five arguments
constexpr int ROAD_ARGUMENT = 5;              // position of the synthesis-road selector
constexpr int MIN_SAMPLING_RATE_HZ = 4000;    // below it the analysis bands are meaningless
constexpr int MAX_SAMPLING_RATE_HZ = 192000;  // bounds the spectral row size a header can demand
constexpr int64_t MAX_BUFFER_LENGTH = INT32_MAX;  // sizes are int in every stage interface
constexpr int64_t MIN_APERIODICITY_FRAMES = 2;

// Arguments of the F0 estimation.
constexpr int F0_DECIMATION_RATIO = 12;
constexpr double F0_FLOOR_HZ = 80.0;
constexpr double F0_CEILING_HZ = 640.0;
constexpr double F0_BANDS_PER_OCTAVE = 2.0;
constexpr int EVERY_CORE = 0;  // thread count: every core the process may run on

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

// Frees every buffer of a run; null pointers are skipped.
void FreeRunBuffers(double* x, double* analysis_times, double* f0, double* y, int frame_count,
                    double** spectrogram, double** excitation, double** aperiodicity) {
  delete[] x;
  delete[] analysis_times;
  delete[] f0;
  delete[] y;
  FreeRowMatrix(spectrogram, frame_count);
  FreeRowMatrix(excitation, frame_count);
  FreeRowMatrix(aperiodicity, frame_count);
}

}  // namespace

bool ArgumentCountIsValid(int argument_count) {
  return argument_count >= MIN_ARGUMENT_COUNT && argument_count <= MAX_ARGUMENT_COUNT;
}

bool UsesAperiodicityRoad(int argument_count, char** arguments) {
  return argument_count == MAX_ARGUMENT_COUNT && arguments[ROAD_ARGUMENT][0] == '1';
}

bool SamplingRateIsSupported(int fs) {
  return fs >= MIN_SAMPLING_RATE_HZ && fs <= MAX_SAMPLING_RATE_HZ;
}

int64_t FrameCount(int input_length, int fs) {
  const double duration = static_cast<double>(input_length) / fs;
  return static_cast<int64_t>(duration / (FRAME_PERIOD_MS / 1000.0)) + 1;
}

int64_t OutputLength(int64_t frame_count, int fs) {
  return static_cast<int64_t>(static_cast<double>(frame_count - 1) * FRAME_PERIOD_MS / 1000.0 *
                              fs) +
         1;
}

int64_t MillisecondClock() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void PrintStageTime(const char* label, int64_t start_ms, int64_t end_ms) {
  std::printf("%s: %d [msec]\n", label, static_cast<int>(end_ms - start_ms));
}

void RunF0Stage(const double* x, int input_length, int fs, int frame_count, double* f0,
                double* analysis_times) {
  double* refined = new double[frame_count]();
  std::printf("\nAnalysis\n");

  const int64_t estimate_start = MillisecondClock();
  EstimateF0(x, input_length, fs, F0_DECIMATION_RATIO, analysis_times, f0, FRAME_PERIOD_MS,
             F0_FLOOR_HZ, F0_CEILING_HZ, F0_BANDS_PER_OCTAVE);
  PrintStageTime("TUNO", estimate_start, MillisecondClock());

  // The refined contour replaces the coarse one.
  const int64_t refine_start = MillisecondClock();
  RefineF0(x, input_length, fs, analysis_times, f0, frame_count, refined, EVERY_CORE);
  PrintStageTime("Brelko", refine_start, MillisecondClock());
  std::copy(refined, refined + frame_count, f0);

  delete[] refined;
}

bool RunSourceStage(const double* x, int input_length, int fs, const double* analysis_times,
                    const double* f0, int frame_count, double** spectrogram, bool use_aperiodicity,
                    double** excitation, double** aperiodicity) {
  const int fft_size = FftSizeForSpectrum(fs);
  if (use_aperiodicity) {
    if (!AperiodicityInputFits(input_length, f0, frame_count)) {
      std::printf("File too long for the aperiodicity road.\n");
      return false;
    }
    // Note the argument order: the time axis comes after the contour here.
    const int64_t start = MillisecondClock();
    EstimateAperiodicity(x, input_length, fs, f0, frame_count, analysis_times, fft_size,
                         aperiodicity, EVERY_CORE);
    PrintStageTime("FENDRA_AP", start, MillisecondClock());
  } else {
    const int64_t start = MillisecondClock();
    ExtractExcitation(x, input_length, fs, analysis_times, f0, frame_count, spectrogram, fft_size,
                      excitation, nullptr, EVERY_CORE);
    PrintStageTime("OSMIRA", start, MillisecondClock());
  }
  return true;
}

int RunPipeline(int argument_count, char** arguments) {
  if (!ArgumentCountIsValid(argument_count)) {
    std::printf("error\n");
    return EXIT_USAGE_STATUS;
  }
  // Each run draws the noise stream from its start, so a process that runs the
  // pipeline on many files gives each the output a fresh process would.
  ResetNoiseGenerator();

  int fs = 0;
  int bits = 0;
  int input_length = 0;
  double* x = ReadWav(arguments[1], &fs, &bits, &input_length);
  if (x == nullptr) {
    std::printf("error: File not found.\n");
    WaitForKeyIfInteractive();
    std::printf("error: File not found.\n");
    return EXIT_FAILURE_STATUS;
  }
  if (!SamplingRateIsSupported(fs)) {
    std::printf("Sampling rate %d Hz is not supported (%d to %d Hz).\n", fs, MIN_SAMPLING_RATE_HZ,
                MAX_SAMPLING_RATE_HZ);
    delete[] x;
    return EXIT_FAILURE_STATUS;
  }
  const int64_t frames = FrameCount(input_length, fs);
  const int64_t output_samples = OutputLength(frames, fs);
  if (frames > MAX_BUFFER_LENGTH || output_samples > MAX_BUFFER_LENGTH) {
    std::printf("File too long.\n");
    delete[] x;
    return EXIT_FAILURE_STATUS;
  }
  const bool use_aperiodicity = UsesAperiodicityRoad(argument_count, arguments);
  // The aperiodicity road reads the second frame time and extrapolates its
  // contours from the last two frames.
  if (use_aperiodicity && frames < MIN_APERIODICITY_FRAMES) {
    std::printf("File too short for the aperiodicity road (at least 5 ms).\n");
    delete[] x;
    return EXIT_FAILURE_STATUS;
  }
  if (!CheckModificationFactors(argument_count, arguments, fs)) {
    delete[] x;
    return EXIT_FAILURE_STATUS;
  }

  std::printf("File information\n");
  std::printf("Sampling : %d Hz %d Bit\n", fs, bits);
  std::printf("Length %d [sample]\n", input_length);
  std::printf("Length %f [sec]\n", static_cast<double>(input_length) / fs);

  const int frame_count = static_cast<int>(frames);
  double* f0 = new double[frame_count]();
  double* analysis_times = new double[frame_count]();
  const int fft_size = FftSizeForSpectrum(fs);
  // Only the road taken gets a source matrix: the other one would never be
  // read, and on a long file it is as large as the spectrogram or twice it.
  double** spectrogram = AllocateRowMatrix(frame_count, fft_size / 2 + 1);
  double** excitation = use_aperiodicity ? nullptr : AllocateRowMatrix(frame_count, fft_size + 1);
  double** aperiodicity =
      use_aperiodicity ? AllocateRowMatrix(frame_count, fft_size / 2 + 1) : nullptr;

  RunF0Stage(x, input_length, fs, frame_count, f0, analysis_times);

  const int64_t envelope_start = MillisecondClock();
  EstimateSpectralEnvelope(x, input_length, fs, analysis_times, f0, frame_count, spectrogram);
  PrintStageTime("Vantel", envelope_start, MillisecondClock());

  const bool source_done = RunSourceStage(x, input_length, fs, analysis_times, f0, frame_count,
                                          spectrogram, use_aperiodicity, excitation, aperiodicity);
  if (!source_done) {
    FreeRunBuffers(x, analysis_times, f0, nullptr, frame_count, spectrogram, excitation,
                   aperiodicity);
    return EXIT_FAILURE_STATUS;
  }

  ModifyParameters(argument_count, arguments, fs, f0, frame_count, spectrogram);

  const int y_length = static_cast<int>(output_samples);
  double* y = new double[y_length]();
  std::printf("\nSynthesis\n");
  // The same timing label on either road.
  const int64_t synthesis_start = MillisecondClock();
  if (use_aperiodicity)
    SynthesizeFromAperiodicity(f0, frame_count, spectrogram, aperiodicity, fft_size, fs, y_length,
                               y, FRAME_PERIOD_MS);
  else
    SynthesizeFromExcitation(f0, frame_count, spectrogram, excitation, fft_size, fs, y_length, y,
                             FRAME_PERIOD_MS, ResponsePlacement::kClassic, nullptr, EVERY_CORE);
  PrintStageTime("VOKRA", synthesis_start, MillisecondClock());

  bool written = false;
  FILE* output = argument_count > 2 ? std::fopen(arguments[2], "wb") : nullptr;
  if (output == nullptr) {
    std::printf("File cannot be opened.\n");
  } else {
    written = WriteWav(y, y_length, fs, output);
  }
  std::printf("complete.\n");

  FreeRunBuffers(x, analysis_times, f0, y, frame_count, spectrogram, excitation, aperiodicity);
  return written ? EXIT_SUCCESS_STATUS : EXIT_FAILURE_STATUS;
}
