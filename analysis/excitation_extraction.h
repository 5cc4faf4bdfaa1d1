// Excitation extraction: per frame, the spectrum of a two-period segment of the
// speech centred on the pulse nearest the frame time, divided by the
// minimum-phase spectrum of that frame's envelope. Synthesis multiplies it back
// by the minimum-phase spectrum of the (possibly modified) envelope.
//
// Calling order inside ExtractExcitation: FindExcitationPulses once over the
// whole contour, then ExtractExcitationRows over every frame, which calls
// ExtractFrameExcitation per frame (and that NearestPulseSample). A caller that
// works block by block makes the same two calls itself: the pulses once, then
// the rows of each block of frames, in any order and with any block lengths.
//
// Excitation row layout (fft_size + 1 doubles, N = fft_size, Q the excitation):
//   [0] Re Q[0]; [2k - 1] Re Q[k] and [2k] Im Q[k] for k = 1 .. N/2 - 1;
//   [N - 1] Re Q[N/2]; [N] is not written. Im Q[0] and Im Q[N/2] are not stored.
#pragma once

#include <vector>

#include "common/fft_workspaces.h"

// Fills excitation[i] (frame_count caller-allocated rows of fft_size + 1 doubles)
// for every frame. x holds input_length samples at fs Hz; analysis_times (s) and
// f0 (Hz, 0 = unvoiced) hold frame_count values; spectrogram rows hold
// fft_size / 2 + 1 positive powers; fft_size = FftSizeForSpectrum(fs).
// Frame i is taken at i * (analysis_times[1] - analysis_times[0]), or at
// i * 0.005 s for a single-frame contour. When segment_half is not null it
// receives frame_count values: ExcitationSegmentHalf(fs, f0[i]), the index of
// the frame's pulse inside its segment. Frames run on `threads` workers (0 =
// every core the process may use); the rows are the same for every count.
void ExtractExcitation(const double* x, int x_length, int fs, const double* analysis_times,
                       const double* f0, int frame_count, const double* const* spectrogram,
                       int fft_size, double** excitation, int* segment_half = nullptr,
                       int threads = 1);

// The frame spacing in seconds the frame times are formed with:
// analysis_times[1] - analysis_times[0], or 0.005 s for a single-frame contour.
double ExcitationFrameInterval(const double* analysis_times, int frame_count);

// The analysis pulse times (seconds, ascending) of the whole contour, the
// vector sized to their count (at most x_length): what ExtractExcitation
// centres its segments on. Arguments as for ExtractExcitation. Memory grows
// with the frames and the pulses, not with x_length. The search runs on
// `threads` workers (0 = every core the process may use), the same for every count.
std::vector<double> FindExcitationPulses(const double* x, int x_length, int fs,
                                         const double* analysis_times, const double* f0,
                                         int frame_count, int threads = 1);

// Fills the rows of frames first_frame .. first_frame + count - 1 only: bit for
// bit what ExtractExcitation writes for them. pulse_times (pulse_count values)
// come from FindExcitationPulses over the whole contour and frame_interval from
// ExcitationFrameInterval of the whole contour; x is the whole input
// (x_length samples at fs Hz). f0, spectrogram, excitation and segment_half
// hold just the block's frames, index j standing for frame first_frame + j:
// count F0 values (Hz), count spectrogram rows of fft_size / 2 + 1 positive
// powers, count caller-allocated rows of fft_size + 1 doubles, and (when not
// null) count ints ExcitationSegmentHalf(fs, f0[j]). Frame first_frame + j is
// taken at (first_frame + j) * frame_interval s, from its global index, so the
// blocks of a split give the rows of one whole call. Frames run on `threads`
// workers as in ExtractExcitation; each call sets up its own workspaces.
void ExtractExcitationRows(const double* x, int x_length, int fs, const double* pulse_times,
                           int pulse_count, double frame_interval, int first_frame, int count,
                           const double* f0, const double* const* spectrogram, int fft_size,
                           double** excitation, int* segment_half = nullptr, int threads = 1);

// The period in samples a frame of F0 f0_hz (0 = unvoiced) is cut with:
// fs / f0_hz above the 71 Hz floor, else fs / 150.
double ExcitationPeriodSamples(int fs, double f0_hz);

// round(ExcitationPeriodSamples(fs, f0_hz)): the segment starts this many
// samples before its pulse, so the pulse sits at this index of the segment.
int ExcitationSegmentHalf(int fs, double f0_hz);

// Fills one packed row (fft_size + 1 doubles, fft_size = forward_fft->length).
// The caller has written min_phase_workspace->log_amplitude[0 .. N/2] with the
// log amplitude of the frame's envelope (the call negates it in place: the
// row is the segment's spectrum times the reciprocal spectrum). The segment is round(2 *
// period_samples) samples long (at most fft_size), Hann-windowed without its zero end points,
// centred on the nearest pulse, with indices clamped to the signal.
// pulse_locations holds pulse_count ascending times in seconds. window, when
// not null, holds that Hann window's segment-length weights (the same values
// this function forms itself when it is null).
void ExtractFrameExcitation(const double* x, int input_length, int fs,
                            RealToComplexFft* forward_fft, MinPhaseWorkspace* min_phase_workspace,
                            const double* pulse_locations, int pulse_count, double* excitation_row,
                            double current_time, double period_samples,
                            const double* window = nullptr);

// Sample index round(p * fs) of the pulse p nearest current_time (seconds);
// equally distant pulses resolve to the earlier one, and distances of 100000 s
// or more count as none found (pulse 0). 0 when pulse_count <= 0.
// pulse_locations must be ascending; the search is a bisection.
int NearestPulseSample(int pulse_count, int fs, double current_time, const double* pulse_locations);
