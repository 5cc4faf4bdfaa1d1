// Parameter modification between analysis and synthesis: the F0 contour scaled
// by a factor (pitch change) and every envelope row stretched along frequency,
// so a spectral feature at f moves to f * stretch (formant shift). Plain
// functions on the parameter arrays; the accepted factors are the library
// face's business (trivox::PitchScaleRange, trivox::FormantStretchRange).
#pragma once

// The smallest stretch the row stretch can process at fft_size: the fill above
// the stretched Nyquist frequency reads bin trunc(fft_size / 2 * stretch) - 1,
// which must exist. MIN_STRETCH_BINS / fft_size.
constexpr double MIN_STRETCH_BINS = 2.0;
double MinimumFrequencyStretch(int fft_size);

// Highest frequency (Hz) of the stretched source axis,
// ((fft_size / 2 * stretch) / fft_size) * fs; a stretch is usable only while
// this is finite.
double StretchedNyquist(double frequency_stretch, int fft_size, int fs);

// f0[i] = f0[i] * f0_scale for the frame_count values (Hz; unvoiced 0 stays 0).
void ScaleF0Contour(double f0_scale, int frame_count, double* f0);

// Warps every spectrogram row (frame_count rows of FftSizeForSpectrum(fs) / 2 + 1
// positive powers) by frequency_stretch: the log envelope is read at f / stretch
// for every bin frequency f (linear interpolation, extrapolated from the last
// interval), and with a stretch below 1 the bins above the stretched Nyquist
// frequency take the last value below it. A stretch of 1 still takes every row
// through log and exp (with the interpolation's weights, 0 and 1 at the last
// bin, applied without the search). Requires MinimumFrequencyStretch(fft_size)
// <= stretch and a finite StretchedNyquist.
void StretchEnvelopeRows(double frequency_stretch, int fs, int frame_count,
                         double* const* spectrogram);
