// The positional command line, the program's compatibility form:
//   trivox IN.wav [OUT.wav [F0_SCALE [FORMANT_STRETCH [ROAD]]]]
//
// RunPipeline: check the argument count, ReadWav, check the sampling rate, the
// run's sizes and the factors, print the file information, then analyse,
// modify and synthesise through the library face (trivox/trivox.h), printing
// each stage's timing line as the face reports it, and write the output through
// an atomic output file. Exit statuses: 0 success, 1 any refusal or failed read
// or write, 2 a wrong argument count.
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

// Prints the timing line "LABEL: %d [msec]\n" for a stage that took
// `milliseconds`.
void PrintStageTime(const char* label, int64_t milliseconds);

// Returns true when the factors on the command line (arguments[0] is the program
// name; the F0 scale is read when argument_count >= 4, the stretch when >= 5) can
// be applied at sampling rate fs. Otherwise prints one message line on standard
// output and returns false. Factors are read with std::strtod: text that is not
// a number reads as 0. Refused: an F0 scale that is negative, infinite or NaN,
// or above trivox::PitchScaleRange(fs).max; a stretch outside
// trivox::FormantStretchRange(fs).
bool CheckModificationFactors(int argument_count, char** arguments, int fs);
