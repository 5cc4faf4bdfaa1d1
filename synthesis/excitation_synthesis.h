// Synthesis from excitation: a pulse train from the F0 contour (150 Hz where
// unvoiced) and, at every pulse, the inverse transform of the excitation row of
// the frame at or before the pulse multiplied by the minimum-phase spectrum of
// that frame's envelope, overlap-added into the output.
//
// Calling order inside SynthesizeFromExcitation: ComputeSynthesisPulses (which
// calls ExtendFrameContours and FindPhaseWraps), then per pulse FrameOfPulse and
// BuildPulseResponse.
//
// F0 in Hz (0 = unvoiced), times in seconds unless named _ms, envelope rows in
// linear power (fft_size / 2 + 1 doubles), excitation rows in the packed layout
// of analysis/excitation_extraction.h (fft_size + 1 doubles).
#pragma once

#include "common/fft_workspaces.h"

// Writes exactly y_length samples to y. f0 and the row matrices hold frame_count
// frames spaced frame_period milliseconds apart; fft_size = FftSizeForSpectrum(fs).
// Requires the output to end within the frame grid:
// (y_length - 1) / fs <= frame_count * frame_period / 1000.
void SynthesizeFromExcitation(const double* f0, int frame_count, const double* const* spectrogram,
                              const double* const* excitation, int fft_size, int fs, int y_length,
                              double* y, double frame_period);

// Fills pulse_times (capacity y_length doubles) with the sample times k / fs of
// the pulses of the contour read at every output sample; returns their count
// (at most y_length - 1). frame_period_s is the frame spacing in seconds.
int ComputeSynthesisPulses(const double* f0, int frame_count, int fs, int y_length,
                           double* pulse_times, double frame_period_s);

// sample_times[k] = k / fs (y_length doubles); extended_f0 and extended_voicing
// (frame_count + 1 doubles each) are the contour and its 0/1 voicing, each with
// one entry linearly extrapolated from the last two frames. A single-frame
// contour has no slope to extrapolate and is held constant (entry 1 = entry 0).
void ExtendFrameContours(const double* f0, int frame_count, int fs, int y_length,
                         double* sample_times, double* extended_f0, double* extended_voicing);

// Accumulates the phase of sample_f0 (y_length doubles, Hz) and appends
// sample_times[k] to pulse_times wherever the phase wrapped modulo 2 pi jumps by
// more than pi between samples k and k + 1. Returns the number appended.
int FindPhaseWraps(const double* sample_f0, const double* sample_times, int y_length, int fs,
                   double* pulse_times);

// The frame at or before a pulse at pulse_time seconds: trunc(pulse_time /
// frame_period * 1000) with frame_period in milliseconds.
int FrameOfPulse(double pulse_time, double frame_period);

// Fills pulse_response (fft_size doubles) with the inverse transform, divided by
// fft_size, of excitation[frame] times the minimum-phase spectrum of
// spectrogram[frame]. Both workspaces have length fft_size.
void BuildPulseResponse(const double* const* spectrogram, const double* const* excitation,
                        int fft_size, int frame, MinPhaseWorkspace* min_phase_workspace,
                        ComplexToRealFft* inverse_fft, double* pulse_response);
