// The command-line program: argument handling, the file information, the
// buffers that pass between stages, the fixed stage order and its timing lines.
//
// RunPipeline: check the argument count, ReadWav, print the file information,
// allocate, RunF0Stage, the spectral envelope, RunSourceStage, parameter
// modification, synthesis into y_length samples, WriteWav, free. The small pure
// functions below compute the run's sizes and choices so they can be tested
// alone. Exit statuses: 0 success, 1 any refusal or failed read or write,
// 2 a wrong argument count.
#pragma once

#include <cstdint>

// Runs the whole program on the command line (arguments[0] is the program
// name) and returns the process exit status.
int RunPipeline(int argument_count, char** arguments);

// True for 1 to 5 arguments after the program name (argument_count 2 to 6).
bool ArgumentCountIsValid(int argument_count);

// True exactly when there are five arguments after the program name and the
// fifth begins with the character '1' (the aperiodicity road); otherwise the
// excitation road is taken.
bool UsesAperiodicityRoad(int argument_count, char** arguments);

// True for the sampling rates the analysis serves, 4000 to 192000 Hz.
bool SamplingRateIsSupported(int fs);

// Number of 5 ms frames: trunc((input_length / fs) / 0.005) + 1, the duration
// in seconds taken in doubles. Assumes input_length >= 0 and fs > 0. 64-bit so
// that a caller can see a count beyond the int range.
int64_t FrameCount(int input_length, int fs);

// Number of output samples: trunc((frame_count - 1) * 5.0 / 1000.0 * fs) + 1 in
// doubles in this order. Assumes frame_count >= 1 and fs > 0.
int64_t OutputLength(int64_t frame_count, int fs);

// Milliseconds on a steady clock; only differences of two readings mean anything.
int64_t MillisecondClock();

// Prints the timing line "LABEL: %d [msec]\n" for a stage that started at
// `start_ms` (a MillisecondClock reading) and ended at `end_ms`.
void PrintStageTime(const char* label, int64_t start_ms, int64_t end_ms);

// Prints "\nAnalysis\n", then fills analysis_times (frame_count seconds,
// k * 5 / 1000) and f0 (frame_count values in Hz, 0 = unvoiced) with the coarse
// contour and replaces f0 by its refinement, printing a timing line per stage.
// x holds input_length samples at fs Hz.
void RunF0Stage(const double* x, int input_length, int fs, int frame_count, double* f0,
                double* analysis_times);

// Fills the source description of the road taken and prints its timing line
// (returns true), or prints one message line and returns false when the
// aperiodicity road's buffers for this input would not fit (see
// AperiodicityInputFits):
// aperiodicity (frame_count rows of fft_size / 2 + 1) when use_aperiodicity,
// otherwise excitation (frame_count rows of fft_size + 1), with fft_size =
// FftSizeForSpectrum(fs). The matrix of the other road is not touched and may
// be null. spectrogram holds frame_count rows of fft_size / 2 + 1 powers.
bool RunSourceStage(const double* x, int input_length, int fs, const double* analysis_times,
                    const double* f0, int frame_count, double** spectrogram, bool use_aperiodicity,
                    double** excitation, double** aperiodicity);
