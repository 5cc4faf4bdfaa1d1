// Parameter modification: the optional command-line factors applied between
// analysis and synthesis. The third argument scales the whole F0 contour (pitch
// change); the fourth stretches every envelope row along frequency, so a
// spectral feature at f moves to f * stretch (formant shift).
//
// Calling order: CheckModificationFactors before any analysis (refuses what
// ModifyParameters cannot process), ModifyParameters after the source stage.
// Factors are read with std::strtod: text that is not a number reads as 0.
#pragma once

// Returns true when the factors on the command line (arguments[0] is the program
// name; the F0 scale is read when argument_count >= 4, the stretch when >= 5) can
// be applied at sampling rate fs. Otherwise prints one message line on standard
// output and returns false. Refused: an F0 scale that is negative, infinite or
// NaN; a stretch that is not finite, not above 0, below 2 / FftSizeForSpectrum(fs),
// or so large that the stretched frequency axis overflows.
bool CheckModificationFactors(int argument_count, char** arguments, int fs);

// Scales f0 (frame_count values, Hz) by the F0 scale and warps every spectrogram
// row (frame_count rows of FftSizeForSpectrum(fs) / 2 + 1 positive powers) by the
// stretch: the log envelope is read at f / stretch for every bin frequency f, and
// with a stretch below 1 the bins above the stretched Nyquist frequency take the
// last value below it. Requires factors accepted by CheckModificationFactors.
void ModifyParameters(int argument_count, char** arguments, int fs, double* f0, int frame_count,
                      double** spectrogram);
