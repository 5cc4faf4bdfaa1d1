// Synthesis from excitation: a pulse train from the F0 contour (150 Hz where
// unvoiced) and, at every pulse, the inverse transform of one frame's excitation
// row multiplied by the minimum-phase spectrum of that frame's envelope,
// overlap-added into the output.
//
// Two placements of each pulse response:
//   classic  the frame at or before the pulse; the response is added from the
//            pulse on (its first fft_size / 2 samples, never at the last output
//            sample). The analysis pulse inside the response then lands `half`
//            samples late, and the frame is half a frame early on average.
//   centred  the nearest frame; the response is added from pulse - half, where
//            half is the index its frame's segment holds the analysis pulse at,
//            so that pulse lands on the synthesis pulse. Samples that would fall
//            outside the output are dropped.
//
// Calling order inside SynthesizeFromExcitation: ComputeSynthesisPulses (which
// calls ExtendFrameContours and FindPhaseWraps), then per pulse FrameOfPulse or
// NearestFrameOfPulse, BuildPulseResponse and AddPulseResponse.
//
// F0 in Hz (0 = unvoiced), times in seconds unless named _ms, envelope rows in
// linear power (fft_size / 2 + 1 doubles), excitation rows in the packed layout
// of analysis/excitation_extraction.h (fft_size + 1 doubles).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/fft_workspaces.h"
#include "common/memory_pages.h"

enum class ResponsePlacement { kClassic, kCentred };

// Writes exactly y_length samples to y. f0 and the row matrices hold frame_count
// frames spaced frame_period milliseconds apart; fft_size = FftSizeForSpectrum(fs).
// Requires the output to end within the frame grid:
// (y_length - 1) / fs <= frame_count * frame_period / 1000.
// kCentred also reads segment_half: frame_count values from ExtractExcitation,
// each in 0 .. fft_size / 2 (the analysis F0's, not a modified contour's).
// The pulse responses are built on `threads` workers (0 = every core the
// process may use) and added in pulse order: the same output for every count.
void SynthesizeFromExcitation(const double* f0, int frame_count, const double* const* spectrogram,
                              const double* const* excitation, int fft_size, int fs, int y_length,
                              double* y, double frame_period,
                              ResponsePlacement placement = ResponsePlacement::kClassic,
                              const int* segment_half = nullptr, int threads = 1);

// The synthesis pulses of a contour in time order, found a run of output
// samples at a time: the times ComputeSynthesisPulses lists, without arrays of
// the output's length. f0 (frame_count >= 1 values) is copied.
class SynthesisPulseStream {
 public:
  SynthesisPulseStream(const double* f0, int frame_count, int fs, int y_length,
                       double frame_period_s);
  // Appends the pulses of the next run of samples to *pulse_times; false once
  // every sample has been scanned (nothing appended then).
  bool NextRun(std::vector<double>* pulse_times);

 private:
  int fs_, y_length_, frame_count_;
  double frame_period_s_;
  std::vector<double> extended_f0_, extended_voicing_;
  std::vector<double> times_, sample_f0_, sample_voicing_;  // one run
  int next_sample_ = 0;                                     // first sample of the next run
  double phase_ = 0.0, wrapped_ = 0.0;
};

// The responses of one block of frames, built before they are added: the
// building needs only the block's rows, the adding the blocks before it.
struct ExcitationBlock {
  int first_frame = 0;
  int count = 0;
  std::vector<double> pulse_times;       // the block's pulses, in time order
  std::vector<int> response_of_pulse;    // per pulse: its entry in the responses
  std::vector<int64_t> response_offset;  // per response: where it starts in samples
  std::vector<int> response_length;      // per response: the samples it adds
  std::vector<int> response_half;        // per response: its analysis pulse index
  PageArray samples;                     // the responses, one after another
};

// Synthesis from excitation fed with rows as an analysis makes them: each
// block of frames adds the responses of every pulse whose frame it holds, so
// only one block of rows is ever needed. Feeding every frame in one call, or
// in any split, writes the y of SynthesizeFromExcitation. y (y_length doubles)
// is zeroed here and must outlive the synthesiser; f0 is copied.
class ExcitationSynthesizer {
 public:
  ExcitationSynthesizer(const double* f0, int frame_count, int fft_size, int fs, int y_length,
                        double* y, double frame_period, ResponsePlacement placement, int threads);
  ~ExcitationSynthesizer();
  // Rows of frames [first_frame, first_frame + count), continuing the last
  // call's frames; row r of each array is frame first_frame + r.
  // segment_half is read by kCentred only.
  void AddFrames(int first_frame, int count, const double* const* spectrogram,
                 const double* const* excitation, const int* segment_half);
  // A block in three steps, for AddFrames's work to run beside the blocks
  // before it. FindBlockPulses moves the pulses of frames [first_frame,
  // first_frame + count) into *block; blocks come in frame order, continuing
  // the frames found so far, one call at a time. BuildBlock then fills the
  // block's responses from its rows, as AddFrames reads them: it reads no
  // output, so blocks may be built at once on several threads, in any order,
  // while earlier ones are added. AddBlock adds them in pulse order, blocks
  // in frame order continuing the frames added so far.
  void FindBlockPulses(int first_frame, int count, ExcitationBlock* block);
  void BuildBlock(const double* const* spectrogram, const double* const* excitation,
                  const int* segment_half, ExcitationBlock* block);
  void AddBlock(const ExcitationBlock& block);

 private:
  struct Workspaces;
  int FrameOf(double pulse_time) const;
  // Samples of a response the placement adds, for row `row` of the call's rows.
  int AddedLength(const int* segment_half, int row) const;
  int frame_count_, fft_size_, fs_, y_length_;
  double* y_;
  double frame_period_;
  ResponsePlacement placement_;
  int threads_;
  int next_frame_ = 0;        // the first frame AddBlock has not added
  int next_pulse_frame_ = 0;  // the first frame FindBlockPulses has not found
  SynthesisPulseStream pulses_;
  std::vector<double> pending_;  // pulses found but not yet moved into a block
  size_t pending_start_ = 0;
  bool pulses_done_ = false;
  std::vector<std::unique_ptr<Workspaces>> workspaces_;
  ExcitationBlock block_;  // AddFrames's
};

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

// The frame nearest a pulse at pulse_time seconds: round(pulse_time /
// frame_period * 1000) (halves away from zero), clamped to 0 .. frame_count - 1.
int NearestFrameOfPulse(double pulse_time, double frame_period, int frame_count);

// Fills pulse_response (fft_size doubles) with the inverse transform, divided by
// fft_size, of excitation[frame] times the minimum-phase spectrum of
// spectrogram[frame]. Both workspaces have length fft_size.
void BuildPulseResponse(const double* const* spectrogram, const double* const* excitation,
                        int fft_size, int frame, MinPhaseWorkspace* min_phase_workspace,
                        ComplexToRealFft* inverse_fft, double* pulse_response);

// Adds response[r] to y[start + r] for r in 0 .. response_length - 1 wherever
// 0 <= start + r < y_end (y_end <= the length of y); the rest is dropped.
// response and y must not overlap.
void AddPulseResponse(const double* response, int response_length, int64_t start, int64_t y_end,
                      double* y);
